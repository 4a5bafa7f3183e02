// What the operations on whole disks (diskLibOps.h) share inside the
// library: the clone's progress and its grow form, the rename with
// replacement, the child's crypto set-up and clean-up, and small helpers.
#ifndef DISKLIB_FILE_OPS_H
#define DISKLIB_FILE_OPS_H

#include <string>

#include "diskLibCreate.h"
#include "diskLibOps.h"
#include "diskLibInfo.h"
#include "linkInt.h"
#include "progress.h"

/*
 * Clone.
 */

// The progress of a clone that first creates its destination: the creation
// and the copy fill one bar when the creation reported progress.
struct CloneProgressData {
  DiskLibProgressFunc progress;  // the caller's, or NULL
  void *progressData;
  Bool creating;  // the destination is still being created
  Bool showedProgressDuringCreate;
  SectorType createMax;
};

// The progress function of a clone's creation and copy (`data` is a
// CloneProgressData). TRUE without a caller's function.
[[nodiscard]] Bool DiskLibCloneProgress(void *data, SectorType pos, SectorType max);

// DiskLib_Clone; with `trustCapacity` the parameter's capacity is kept.
[[nodiscard]] DiskLibError DiskLibCloneGrow(DiskHandle srcHandle, DiskLibCreateParam *param,
                                            DiskLibProgressFunc progressFunc, void *progressData,
                                            Bool trustCapacity);

/*
 * Grow.
 */

// "%.1f Gb", "%lld Mb" or "%lld Kb" of `bytes`, into `text`.
void DiskLibPrintSize(uint64 bytes, char *text, size_t textSize);

/*
 * Files.
 */

// DiskLib_Rename; with `replace` a monolithic sparse disk takes the place
// of an existing `destFileName` in one rename (the descriptor inside the
// source is rewritten first, naming the generation file `genFilePath` as
// the descriptor stores it, or none for NULL). Other types are refused
// with `replace`.
[[nodiscard]] DiskLibError DiskLibRenameInt(const char *srcFileName, const char *destFileName,
                                            KeySafeUserRing *userRing, Bool replace,
                                            const char *genFilePath);

/*
 * Child disks.
 */

// Chooses the cipher of an encrypted child and collects into a new data
// key set in the crypto parameter the keys of every encrypted link of the
// parent's chain. A child that is not encrypted is refused with
// DISKLIBERR_NOKEYOVERRIDE when a link of the chain is encrypted; an
// encrypted one with DISKLIBERR_NEEDKEY when an encrypted link of the
// chain was opened without its key (the child could not carry it).
[[nodiscard]] DiskLibError DiskLibCreateChildCrypto(DiskHandle parent,
                                                    DiskLibCreateParam *createParam);
// Removes a child whose linking failed with failError.
[[nodiscard]] DiskLibError DiskLibCreateChildUnlink(const DiskLibCreateParam *createParam,
                                                    const char *fileName, DiskLibError failError);

/*
 * Helpers shared by the operations above.
 */

// An open disk of exactly one link and that link's chain information,
// closed and freed by the destructor.
class DiskLibOneLink {
 public:
  DiskLibOneLink() = default;
  DiskLibOneLink(const DiskLibOneLink &) = delete;
  DiskLibOneLink &operator=(const DiskLibOneLink &) = delete;
  ~DiskLibOneLink();
  // Opens fileName with `flags` and reads its chain information; a chain
  // that does not hold exactly one link is DISKLIBERR_INVAL.
  [[nodiscard]] DiskLibError Open(const char *fileName, uint32 flags, KeySafeUserRing *userRing);
  // Closes the disk (the information stays); the close's result.
  [[nodiscard]] DiskLibError Close();
  DiskHandle handle() const { return handle_; }
  DiskLinkInfo *link() const { return info_->linkInfo[0]; }

 private:
  DiskHandle handle_ = NULL;
  DiskChainInfo *info_ = NULL;
};

// The file name part of a path ("" when there is none).
[[nodiscard]] std::string DiskLibBaseName(const char *path);
// The directory part of the full path of `path` ("" when there is none).
[[nodiscard]] std::string DiskLibFullDirectory(const char *path);

#endif
