// Links: one descriptor and the extents it lists, one disk of a chain; the
// list nodes by which chains hold links (links hold extents through
// LinkExtent, diskLibInt.h); and the map from extent type to the kind's
// operations table, which the descriptor reader and the extent kinds share.
#ifndef DISKLIB_LINK_INT_H
#define DISKLIB_LINK_INT_H

#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "blockList.h"
#include "descriptor.h"
#include "diskLibInfo.h"
#include "diskLibInt.h"
#include "extentInfo.h"
#include "util.h"

static_assert(DESCRIPTOR_UUID_SIZE == DISKLIB_UUID_SIZE);

// The table of each extent type below TYPE_THIRDPARTY; each kind fills its
// own entry when it registers (DiskLibRegisterExtentKind, extentKinds.h).
// An entry still NULL is a kind this build cannot open. Tests put their
// fake kinds here.
extern const ExtentInterface *diskLibExtentInterfaces[TYPE_THIRDPARTY];

// The table of `type`, or NULL for TYPE_THIRDPARTY and for a kind without
// one; the kinds are registered first when they are not yet. A value
// above TYPE_THIRDPARTY is a program error (not-reached panic).
[[nodiscard]] const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type);

struct GenFile;

// The chain's node of a link (the link's upper node).
struct ChainLink {
  DiskLibObject *hdr;  // the link
  ChainLink *next;     // towards the base; NULL at the base
};

#define DISKLIB_LINK_POOL_ENTRIES 128

struct Link {
  DiskLibObject hdr;
  LinkExtent *linkExtentList;
  uint64 capacity;             // sectors: the sum of the extents' lengths
  DescriptorInfo *descriptor;  // owned
  char *genFilePath;           // owned, or NULL
  GenFile *genFileShadow;      // or NULL
  uint32 openFlags;
  Bool cidHasChanged;                // took a new content id since it was opened
  CryptoSectorCipherCtx *cipherCtx;  // one reference held, or NULL
  BlkList_Handle blklstHandle;       // a block-list link's map, else NULL
  PoolCtx freeIOVec;                 // entry arrays of DISKLIB_LINK_POOL_ENTRIES entries
};

struct DiskLinkInfo {
  char *descriptorFileName;
  char *genFileName;
  SectorType capacity;
  uint64 spaceUsed;  // bytes
  DiskLibCreateType createType;
  char *parentFileNameHint;
  DiskContentID CID;
  DiskContentID parentCID;
  DiskKeyID keyID;
  int32 numExtents;
  ExtentInfo **extentInfo;
  CryptoSectorCipherCtx *cipherCtx;  // one reference held, or NULL
  void *fileHandles;
  Bool encryptedDesc;
  Bool encryptedData;
  char uuid[DISKLIB_UUID_SIZE];
};

struct DiskChainInfo {
  int numLinks;
  Bool complete;
  DiskLinkInfo **linkInfo;  // top link first
};

extern const LinkInterface linkInterface;
extern const LinkInterface blklstLinkInterface;

// How links read and write their descriptors; tests put in-memory ones here.
struct DiskLinkDescriptorOps {
  DiskLibError (*Open)(const char *fileName, DescriptorInfo **outDescFile, uint32 diskOpenFlags,
                       KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys,
                       DiskLibObject **newExtentObjList, CryptoSectorCipherCtx **cipherCtx);
  DiskLibError (*Write)(DescriptorInfo *descFile, DiskLibObject *extentObjList);
  void (*Free)(DescriptorInfo *descFile);
};
extern const DiskLinkDescriptorOps diskLinkFileDescriptorOps;
extern const DiskLinkDescriptorOps *diskLinkDescriptorOps;

// A new content id: the low 32 bits of the time-stamp counter XOR its high
// 32 bits, drawn again while it is 0 or DISKLIB_NO_PARENT_CID.
[[nodiscard]] DiskContentID DiskLibNewContentID(void);

static inline Link *LinkOf(DiskLibObject *obj) {
  return reinterpret_cast<Link *>(obj);
}
static inline ChainLink *ChainLinkOf(DiskLibObject *link) {
  return static_cast<ChainLink *>(link->clientData);
}
static inline LinkExtent *LinkExtentOf(DiskLibObject *extent) {
  return static_cast<LinkExtent *>(extent->clientData);
}
// The extent list as the descriptor reader hands it over (the first extent
// object, or NULL) and back.
static inline LinkExtent *LinkExtentListOf(DiskLibObject *firstExtent) {
  return firstExtent == NULL ? NULL : LinkExtentOf(firstExtent);
}
static inline DiskLibObject *ExtentObjListOf(LinkExtent *first) {
  return first == NULL ? NULL : first->hdr;
}
// Closes every extent of the list from `first` on (none for NULL): the last
// failing extent's error, or success.
[[nodiscard]] DiskLibError LinkExtentListClose(LinkExtent *first);

// The link slots (see LinkInterface for the contracts).
[[nodiscard]] DiskLibError DiskLinkOpen(const char *fileName, uint32 openFlags, size_t upperSize,
                                        KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys,
                                        DiskLibObject **link, Bool *isGenLink);
[[nodiscard]] DiskLibError DiskLinkClose(DiskLibObject *link);
// Closes every extent of the list; the last failing extent's error.
[[nodiscard]] DiskLibError DiskLinkCloseExtents(LinkExtent *extents);
void DiskLinkPrint(DiskLibObject *link);
[[nodiscard]] Bool DiskLinkIsAttachPossible(DiskLibObject *parent, DiskLibObject *child);
// A combine into a base ends by giving the base the content id of the top
// combined link, then the link just above the base the matching parent id:
// two writes to two files. Whether it ended between them: `child` names
// another id than `parent` shows, and that is the id of one of `atOrAbove`
// (`child` and the links above it), which nothing but a finished combine
// gives a link below. `*shown` is the id `parent` shows.
[[nodiscard]] Bool DiskLinkIsCombinedParent(DiskLibObject *parent, DiskLibObject *child,
                                            std::span<DiskLibObject *const> atOrAbove,
                                            DiskContentID *shown);
// Makes `child` name `parentCID` as its parent's id; also in its descriptor
// where `persist`, whether or not it was opened writable.
[[nodiscard]] DiskLibError DiskLinkSetParentCID(DiskLibObject *child, DiskContentID parentCID,
                                                Bool persist);
[[nodiscard]] DiskLibError DiskLinkGetInfo(DiskLibObject *link, DiskLinkInfo **info);
[[nodiscard]] DiskLibError DiskLinkSetInfo(DiskLibObject *link, const DiskLinkInfo *info);
void DiskLinkFreeInfo(DiskLinkInfo *info);
[[nodiscard]] DiskLibError DiskLinkDDBGet(DiskLibObject *link, const char *id, char **value);
[[nodiscard]] DiskLibError DiskLinkDDBSet(DiskLibObject *link, const char *id, const char *value);
[[nodiscard]] char **DiskLinkDDBEnumerate(DiskLibObject *link);
[[nodiscard]] DiskLibError DiskLinkRekey(DiskLibObject *link, DiskLibObject *chain,
                                         DiskLibDataKeys *dataKeys, KeySafeUserRing *newUserRing);
[[nodiscard]] DiskLibError DiskLinkReencryptDescriptor(DiskLibObject *link,
                                                       KeySafeUserRing *userRing);
[[nodiscard]] DiskLibError DiskLinkEnsureGenAware(const char *fileName, uint32 openFlags,
                                                  KeySafeUserRing *userRing);
[[nodiscard]] DiskLibError DiskLinkCreateGenFile(const char *name, char **genPath);
[[nodiscard]] DiskLibError DiskLinkGenerationRW(DiskLibObject *link, Bool read,
                                                DiskLibGenChunks *chunks);
void DiskLinkPrintInMemoryGenFile(DiskLibObject *link);
[[nodiscard]] DiskLibError DiskLinkPrintOnDiskGenFile(DiskLibObject *link);
[[nodiscard]] DiskLibError DiskLinkCheckOrInvalidateGenCache(DiskLibObject *parentLink,
                                                             DiskLibObject *childLink,
                                                             ProgressRecord *progress, Bool now);
[[nodiscard]] DiskLibError DiskLinkIsCreateParamValid(const DiskLibCreateParam *createParam);
[[nodiscard]] DiskLibError DiskLinkCreateSpaceRequired(const DiskLibCreateParam *createParam,
                                                       DiskLibSpaceRequestList *list, Bool *fits);
[[nodiscard]] DiskLibError DiskLinkCreate(const DiskLibCreateParam *createParam,
                                          DiskLibProgressFunc progressFunc, void *progressData);
// Deletes what a successful DiskLinkCreate of `createParam` made: the
// extent files it created (regular files only), the descriptor file and
// the generation file. For a creation whose later steps failed.
void DiskLinkDeleteCreation(const DiskLibCreateParam *createParam);
[[nodiscard]] DiskLibError DiskLinkGrow(DiskLibObject *link, DiskLibExtentCreateParam *extents,
                                        int numExtents, DiskAdapterType adapterType,
                                        Bool growExtent, DiskLibProgressFunc progressFunc,
                                        void *progressData);

// The request path.
[[nodiscard]] DiskLibError DiskLinkRWv(DiskLibObject *link, DiskLibObject *chain, VMIOVec *iov,
                                       CompletionRecord *cr, Token *token, Bool newCIDOnWrite,
                                       Bool readCache);
[[nodiscard]] DiskLibError DiskLinkProcessRWv(DiskLibObject *link, DiskLibObject *chain,
                                              DiskLibObject *extent, VMIOVec *iov,
                                              CompletionRecord *cr, DiskLibDataContent content,
                                              Token *token, Bool readCache);
[[nodiscard]] DiskLibError DiskLinkDoRWv(DiskLibObject *link, DiskLibObject *chain,
                                         DiskLibObject *extent, VMIOVec *iov, CompletionRecord *cr);

// Maintenance that fans out to the extents.
[[nodiscard]] DiskLibError DiskLinkGetFragmentation(DiskLibObject *link, uint32 *fragmented,
                                                    uint32 *allocated);
[[nodiscard]] DiskLibError DiskLinkDefragment(DiskLibObject *link, ProgressRecord *progress,
                                              DiskLibCompletionCB cb, void *cbData);
[[nodiscard]] DiskLibError DiskLinkShrink(DiskLibObject *link, DiskLibProgressFunc progressFunc,
                                          void *progressData, DiskLibCompletionCB cb, void *cbData,
                                          ShrinkMode mode);
[[nodiscard]] Bool DiskLinkGetWorkNeeded(WorkOperation op, DiskLibObject *link, uint64 *work);
[[nodiscard]] DiskLibError DiskLinkCheck(DiskLibObject *link, DiskLibConsistencyError *consistency,
                                         void **priv);
[[nodiscard]] DiskLibError DiskLinkRepair(DiskLibObject *link, void *priv);
[[nodiscard]] Bool DiskLinkWait(DiskLibObject *link);
[[nodiscard]] DiskLibError DiskLinkSetPerformanceHint(DiskLibObject *link,
                                                      DiskLibPerformanceHint hint);
void DiskLinkPeriodic(DiskLibObject *link);
[[nodiscard]] DiskLibError DiskLinkInvalidateSectorChunks(DiskLibObject *link, uint64 chunkSize,
                                                          ProgressRecord *progress,
                                                          BitVector *bitVector);
[[nodiscard]] DiskLibError DiskLinkGetAllocatedSectorChunks(DiskLibObject *link, uint64 chunkSize,
                                                            BitVector *bitVector, uint64 *overhead);

// Renaming: gives the link's extents the file names of `info` and its
// descriptor the generation file path `genFilePath` (NULL: as it is), in
// memory only, and returns in *text the descriptor text that names them.
// The descriptor the link was opened from is not rewritten. Only the plain
// text form can be renamed (else DISKLIBERR_NOTSUPPORTED, before anything
// is changed), and only over extents that can state their descriptor line.
[[nodiscard]] DiskLibError DiskLinkRenamedDescriptor(DiskLibObject *link, const DiskLinkInfo *info,
                                                     const char *genFilePath, std::string *text);

#endif
