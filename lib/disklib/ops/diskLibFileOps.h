// Operations on whole disks by name or by handle: clone, grow, unlink,
// rename, reparent, listing the extent files, check and repair; and the
// creation of child disks on top of an open disk.
//
// Every operation returns a DiskLibError and fails with DISKLIBERR_NOINIT
// before DiskLib_Init. `userRing` unlocks encrypted disks, or is NULL.
#ifndef DISKLIB_FILE_OPS_H
#define DISKLIB_FILE_OPS_H

#include <string>

#include "diskLibCreate.h"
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

// Copies the open disk `srcHandle` into a new disk of the same capacity
// described by `destCreateParam` (whose capacity is set to the source's).
// The destination gets the source's content id. A destination that was
// created is deleted again when a later step fails or is cancelled.
[[nodiscard]] DiskLibError DiskLib_Clone(DiskHandle srcHandle, DiskLibCreateParam *destCreateParam,
                                         DiskLibProgressFunc progressFunc, void *progressData);
// Whether a legacy sparse clone of `srcHandle` can hold the source's
// capacity (a legacy sparse destination takes whole cylinders of the
// source's adapter, at least the source's capacity). TRUE also when the
// handle cannot be asked: the clone then reports the failure.
[[nodiscard]] Bool DiskLibLegacyCloneHolds(DiskHandle srcHandle);
// DiskLib_Clone; with `trustCapacity` the parameter's capacity is kept.
[[nodiscard]] DiskLibError DiskLibCloneGrow(DiskHandle srcHandle, DiskLibCreateParam *param,
                                            DiskLibProgressFunc progressFunc, void *progressData,
                                            Bool trustCapacity);

/*
 * Grow.
 */

// Enlarges the disk `fileName` to newCapacity sectors (rounded up to the
// grain of sparse disks). A monolithic sparse disk is copied into a
// temporary disk that then replaces it in one rename: a failure leaves the
// disk as it was.
[[nodiscard]] DiskLibError DiskLib_Grow(const char *fileName, KeySafeUserRing *userRing,
                                        SectorType newCapacity, DiskLibProgressFunc progressFunc,
                                        void *progressData);
// "%.1f Gb", "%lld Mb" or "%lld Kb" of `bytes`, into `text`.
void DiskLibPrintSize(uint64 bytes, char *text, size_t textSize);

/*
 * Files.
 */

// Deletes the disk's extent files (for the types that own them), its
// partition table copy, its generation file and its descriptor. Deleting
// goes on past a failure; the last failure is returned. A disk that another
// handle holds open (locked) is not touched.
[[nodiscard]] DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserRing *userRing);

// Renames the disk's files to the names that belong to `destFileName`:
// the extent files first, then the new descriptor is written and the old
// one removed. A failing step puts back what was renamed. Names that exist
// already are refused (DISKLIBERR_FILEEXISTS) before any file is touched,
// as is a disk whose descriptor is encrypted inside its extent
// (DISKLIBERR_NOTSUPPORTED).
[[nodiscard]] DiskLibError DiskLib_Rename(const char *srcFileName, const char *destFileName,
                                          KeySafeUserRing *userRing);
// DiskLib_Rename; with `replace` a monolithic sparse disk takes the place
// of an existing `destFileName` in one rename (the descriptor inside the
// source is rewritten first). Other types are refused with `replace`.
[[nodiscard]] DiskLibError DiskLibRenameInt(const char *srcFileName, const char *destFileName,
                                            KeySafeUserRing *userRing, Bool replace);

// Stores a new parent file name hint in the child: the parent's file name
// alone when both lie in the same directory (compared exactly), else the
// parent's full path. Content ids are not touched.
[[nodiscard]] DiskLibError DiskLib_Reparent(const char *childFileName,
                                            const char *parentFileNameHint,
                                            KeySafeUserRing *userRing);

typedef void (*DiskLibEnumCallBack)(void *callbackState, const char *extentFileName, int numExtents,
                                    int index);
// Calls `callback` once per extent file of the disk, in order.
[[nodiscard]] DiskLibError DiskLib_EnumExtents(const char *fileName, KeySafeUserRing *userRing,
                                               DiskLibEnumCallBack callback, void *callbackState);

/*
 * Check and repair.
 */

// Checks the disk. On success *results is a new record (free it with
// DiskLib_CheckResultsFree); on failure it is NULL.
[[nodiscard]] DiskLibError DiskLib_Check(const char *fileName, KeySafeUserRing *userRing,
                                         DiskLibConsistencyError **results);
// Repairs what DiskLib_Check found; success at once when nothing needs it.
[[nodiscard]] DiskLibError DiskLib_Repair(const char *fileName, KeySafeUserRing *userRing,
                                          DiskLibConsistencyError *results);
// NULL does nothing.
void DiskLib_CheckResultsFree(DiskLibConsistencyError *results);

/*
 * Child disks.
 */

// Fills *createParam (cleared first) for a child named fileName of the open
// disk `parent`, choosing the child's type from the parent's. The strings
// the record points at are `fileName` itself.
[[nodiscard]] DiskLibError DiskLib_CreateCreateParam(DiskHandle parent, const char *fileName,
                                                     DiskLibCreateParam *createParam);
// Creates the child described by createParam and links it to `parent`.
// Fills in the record's adapter type, capacity and (when 0) grain size; an
// encrypted child's crypto parameter gets a cipher (its data key set is
// made and destroyed again inside the call). A child whose linking fails is
// deleted again.
[[nodiscard]] DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *createParam);
// Chooses the cipher of an encrypted child and collects into a new data
// key set in the crypto parameter the keys of every encrypted link of the
// parent's chain. Nothing to do for a child that is not encrypted.
[[nodiscard]] DiskLibError DiskLibCreateChildCrypto(DiskHandle parent,
                                                    DiskLibCreateParam *createParam);
// Removes a child whose linking failed with failError.
[[nodiscard]] DiskLibError DiskLibCreateChildUnlink(const DiskLibCreateParam *createParam,
                                                    const char *fileName, DiskLibError failError);

/*
 * Helpers shared by the operations above.
 */

// The first name field of a create parameter (descriptor or file name),
// or NULL.
[[nodiscard]] const char *DiskLibCreateParamName(const DiskLibCreateParam *param);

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
