// The disk library's public interface: library start and stop, disk handles,
// sector requests, error values and texts, and the library's tunables.
//
// The library runs on one thread. Requests complete in callbacks that run
// while somebody waits (DiskLib_Wait, or DiskLib_RWv without a callback).
#ifndef DISKLIB_H
#define DISKLIB_H

#include "aioMgr.h"
#include "basicTypes.h"
#include "diskLibCreateType.h"
#include "fileIO.h"
#include "iovector.h"

/*
 * Error values.
 *
 * A DiskLibError keeps its kind in bits 0-7. The bits above carry the code
 * of the layer that failed underneath: a FileIOResult from bit 12 for
 * DISKLIBERR_FILEIO, a host errno from bit 16 for DISKLIBERR_SYSTEM, and for
 * every other kind a code from bit 8 (the whole I/O manager error for
 * DISKLIBERR_IOMGR, the client code for DISKLIBERR_NBD, the lower layer's
 * code for crypto, key safe, zlib, block list and third-party errors; 0 for
 * kinds without one). Callers test an error by its kind only.
 */
typedef uint32 DiskLibError;

enum DiskLibErrorType {
  DISKLIBERR_SUCCESS = 0,
  DISKLIBERR_INVAL = 1,
  DISKLIBERR_NOINIT = 2,
  DISKLIBERR_ASYNC = 3,
  DISKLIBERR_NOIO = 4,
  DISKLIBERR_PARTIALCHAIN = 5,
  DISKLIBERR_RDONLY = 6,
  DISKLIBERR_IOMGR = 7,
  DISKLIBERR_FILEIO = 8,
  DISKLIBERR_SYSTEM = 9,
  DISKLIBERR_CRYPTO = 10,
  DISKLIBERR_KEYSAFE = 11,
  DISKLIBERR_ZLIB = 12,
  DISKLIBERR_TOOBIGFORFS = 13,
  DISKLIBERR_NOSPACE = 14,
  DISKLIBERR_NEEDSREPAIR = 15,
  DISKLIBERR_INVALIDDISK = 16,
  DISKLIBERR_PERMISSIONS = 17,
  DISKLIBERR_OUTOFRANGE = 18,
  DISKLIBERR_CID_MISMATCH = 19,
  DISKLIBERR_CANTSHRINK = 20,
  DISKLIBERR_INVALIDDEVICE = 21,
  DISKLIBERR_PARTMISMATCH = 22,
  DISKLIBERR_UNSUPPORTEDDISKVERSION = 23,
  DISKLIBERR_UNSUPPORTEDFEATURE = 24,
  DISKLIBERR_OPENPARENT = 25,
  DISKLIBERR_NOTSUPPORTED = 26,
  DISKLIBERR_FILENOTFOUND = 27,
  DISKLIBERR_NEEDKEY = 28,
  DISKLIBERR_NOKEYOVERRIDE = 29,
  DISKLIBERR_NOTENCRYPTED = 30,
  DISKLIBERR_NOKEY = 31,
  DISKLIBERR_INVALIDPARTITIONTABLE = 32,
  DISKLIBERR_NOTNORMAL = 33,
  DISKLIBERR_NOTENCDESC = 34,
  DISKLIBERR_CANCELLED = 35,
  DISKLIBERR_NBD = 36,
  DISKLIBERR_NOTZORB = 37,
  DISKLIBERR_BLKLST = 38,
  DISKLIBERR_RAWTOOBIG = 39,
  DISKLIBERR_FILENOPERMISSION = 40,
  DISKLIBERR_FILEEXISTS = 41,
  DISKLIBERR_TOOMANYOPENFILES = 42,
  DISKLIBERR_TOOMANYREDO = 43,
  DISKLIBERR_RAWTOOSMALL = 44,
  DISKLIBERR_INVALIDCHAIN = 45,
  DISKLIBERR_THIRDPARTY = 46,
  DISKLIBERR_NAMETOOLONG = 47,
  DISKLIBERR_CMPRDONLY = 48,
  DISKLIBERR_CANTCMP = 49,
  DISKLIBERR_CMPUNSUP = 50,
  DISKLIBERR_INVALIDMULTIWRITER = 51,
  DISKLIBERR_GENFILE = 52,
  DISKLIBERR_INVCHILDGEN = 53,
  DISKLIBERR_INVGENATTACH = 54,
  DISKLIBERR_INVGENCREATE = 55,
  DISKLIBERR_INVGENCREATEOPENCHAIN = 56,
  DISKLIBERR_UPDATEGEN = 57,
  DISKLIBERR_LAST = 58,  // not a kind
};

// Codes of the third-party image layer (kind DISKLIBERR_THIRDPARTY).
enum V2IErr {
  V2IERR_SUCCESS = 0,
  V2IERR_NOT_IMPLEMENTED = 1,
  V2IERR_NOT_INITIALIZED = 2,
  V2IERR_DLL_LOAD_FAILED = 3,
  V2IERR_OUT_OF_MEMORY = 4,
  V2IERR_API_NOT_FOUND = 5,
  V2IERR_INVALID_INPUT = 6,
  V2IERR_MULTIPLE_DISKS = 7,
  V2IERR_LAYOUT_CREATION = 8,
  V2IERR_CHARSET = 9,
  V2IERR_NO_WRITE = 10,
  V2IERR_SYSTEM = 11,
  V2IERR_V2ILIB = 12,
  V2IERR_DLL_VERSION_ERROR = 13,
};

// The kind of an error.
#define DISKLIB_ERROR_TYPE(err) ((DiskLibErrorType)((err)&0xFF))
#define DiskLib_IsSuccess(err) (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_SUCCESS)

// The error of `type` with the lower layer's code `ext`. I/O manager, FileIO,
// system and network block device kinds go through their own makers below;
// every other kind gives (ext << 8) | type. (DISKLIBERR_SUCCESS, 0) is 0.
[[nodiscard]] DiskLibError DiskLib_MakeError(DiskLibErrorType type, uint32 ext);
// FILEIO_SUCCESS gives success; FILEIO_ERROR the system error of the current
// errno (EIO when errno is 0: a failure never becomes success); a missing
// file, an existing file and a refused permission their own kinds; any other
// result (r << 12) | DISKLIBERR_FILEIO.
[[nodiscard]] DiskLibError DiskLib_MakeErrorFromFileIO(FileIOResult r);
// A host errno. ENOENT, EACCES, EEXIST and EMFILE map to their own kinds;
// others give (e << 16) | DISKLIBERR_SYSTEM. This is only called for a
// failure, so an errno of 0 gives the error of EIO, never success.
[[nodiscard]] DiskLibError DiskLib_MakeErrorFromSystem(int e);
// An I/O manager error, by its low four bits: success; the system or FileIO
// error it carries (errno 0 counts as EIO); the network block device error of
// the whole word; read-only gives DISKLIBERR_RDONLY; anything else
// (a << 8) | DISKLIBERR_IOMGR.
[[nodiscard]] DiskLibError DiskLib_MakeErrorFromAIOMgr(AIOMgrError a);
// (n << 8) | DISKLIBERR_NBD.
[[nodiscard]] DiskLibError DiskLib_MakeErrorFromNBD(uint32 n);

// The kind's name without its "DISKLIBERR_" prefix; "UNKNOWN" above 57.
const char *DiskLib_Err2Name(DiskLibError err);
// The error's localisable text with its message ID (or the lower layer's
// text). Constant; never NULL.
const char *DiskLib_Err2MsgString(DiskLibError err);
// The English text: DiskLib_Err2MsgString without its message ID. Points
// into constant text (or the host's errno text); nothing is allocated.
const char *DiskLib_Err2String(DiskLibError err);

/*
 * Disk handles and requests.
 */
struct DiskLibHandleInt;
typedef DiskLibHandleInt *DiskHandle;
struct KeySafeUserRing;

// Content ids and data key ids of a disk's links.
typedef uint32 DiskContentID;
typedef uint32 DiskKeyID;

// The create type named `name` (any letter case). A name that matches no
// type (or NULL) is logged and gives CREATETYPE_LAST, which the caller must
// treat as an invalid disk. The types and their names: diskLibCreateType.h.
[[nodiscard]] DiskLibCreateType DiskLibStr2CreateType(const char *name);

// Open flags.
#define DISKLIB_OPEN_NO_IO 0x01
#define DISKLIB_OPEN_FOLLOW_PARENTS 0x02
#define DISKLIB_OPEN_READ_ONLY 0x04
#define DISKLIB_OPEN_LOCK 0x08
#define DISKLIB_OPEN_BUFFERED 0x10
#define DISKLIB_OPEN_SYNC 0x20
#define DISKLIB_OPEN_READ_CACHE 0x80

typedef void (*DiskLibCompletionCB)(void *cbData, DiskLibError err);

// Reference-counted start: the first call (and the first after the last
// DiskLib_Exit) restores the option defaults and starts the I/O managers.
// FALSE when the start fails; the call then leaves the library not
// initialised, so the next call starts over.
[[nodiscard]] Bool DiskLib_Init(void);
// Matches one DiskLib_Init; the last one closes every handle still open.
void DiskLib_Exit(void);

// Opens the disk `fileName` and its parents as asked by `openFlags`. The
// user ring (or NULL) unlocks encrypted disks. On success *handle receives
// the new handle; on failure it is not written.
[[nodiscard]] DiskLibError DiskLib_Open(const char *fileName, uint32 openFlags,
                                        KeySafeUserRing *userRing, DiskHandle *handle);
// Closes the disk. Called from a callback of a synchronous maintenance
// operation on the same handle (diskLibMaint.h), it cancels a running
// combine and the handle is closed when the operation returns.
[[nodiscard]] DiskLibError DiskLib_Close(DiskHandle handle);
// Puts the parent's chain underneath the child's; on success the parent
// handle no longer exists.
[[nodiscard]] DiskLibError DiskLib_Attach(DiskHandle parent, DiskHandle child);

// Encrypts the descriptor of every link of the open disk for `userRing`,
// or stores it plain when `userRing` is NULL. DISKLIBERR_INVAL for a handle
// that is not open.
[[nodiscard]] DiskLibError DiskLib_ReencryptDescriptor(DiskHandle handle,
                                                       KeySafeUserRing *userRing);

// Reads or writes the sectors of `iov`. With a callback the result is always
// a DISKLIBERR_ASYNC value and `cb` receives the real result exactly once,
// possibly before the call returns. Without one the call waits and returns
// the result. The caller's vector need not outlive the call. The handle is
// not looked up; a NULL handle or vector is DISKLIBERR_INVAL.
DiskLibError DiskLib_RWv(DiskHandle handle, VMIOVec *iov, DiskLibCompletionCB cb, void *cbData);
// DiskLib_RWv of one flat buffer of numSectors x 512 bytes.
DiskLibError DiskLib_Read(DiskHandle handle, SectorType startSector, SectorType numSectors,
                          uint8 *buffer, DiskLibCompletionCB cb, void *cbData);
DiskLibError DiskLib_Write(DiskHandle handle, SectorType startSector, SectorType numSectors,
                           uint8 *buffer, DiskLibCompletionCB cb, void *cbData);
// Returns when the handle's chain has nothing outstanding.
[[nodiscard]] DiskLibError DiskLib_Wait(DiskHandle handle);
// Runs queued background work of every open handle, newest first.
void DiskLib_Periodic(void);

/*
 * Library options: one global record, read where each value is used.
 * DiskLib_Init copies the defaults over it on every start.
 */
enum DiskLibGTCacheMode {
  DIRECT_MAPPED = 0,
  FULLY_ASSOCIATIVE = 1,
};

enum DiskLibMetaDataWritePolicyType {
  DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE = 0,
  DISKLIB_WRITE_METADATA_ON_FLUSH = 1,
  DISKLIB_WRITE_METADATA_ON_GT_CHANGE = 2,
  DISKLIB_WRITE_METADATA_ON_N_CHANGES = 3,
  DISKLIB_WRITE_METADATA_PERIODIC = 4,
};

// Sizes are in 512-byte sectors unless stated. Strings are constant text
// nobody frees.
struct DiskLibMiscOptions {
  SectorType flatAllocWriteSize;       // zero-write chunk preallocating flat extents
  SectorType createSpaceSafetyMargin;  // added to every free-space requirement
  SectorType defaultEmbeddedDescSize;  // embedded descriptor area of monolithic sparse
  SectorType twoGBSparseExtentSize;    // largest extent of a split sparse disk
  SectorType twoGBFlatExtentSize;      // largest extent of a split flat disk
  uint32 defaultGTEsPerGT;             // grain table entries per grain table
  DiskLibGTCacheMode gtCacheMode;
  int32 gtCacheSize;                // not read
  const char *defaultSimpleAioMgr;  // I/O manager of buffered opens
  const char *defaultUnbufAioMgr;   // I/O manager of other opens
  const char *tmpShrinkDefragExtension;
  const char *altShrinkDefragDirectory;
  Bool diskLocking;  // DISKLIB_OPEN_LOCK really locks
  Bool redundantGrainMetadata;
  int32 maxUnsyncedWrites;
  Bool disableSparseChecker;
  Bool ignorePermissions;
  int32 traceLevel;  // request tracing, 0 (off) to 5
  uint32 dataCachePageSize;
  uint32 dataCacheMinReadAheadSize;
  uint32 dataCacheMaxReadAheadSize;
  uint32 dataCacheMaxSeqRA;
  uint32 dataCacheMaxRABusyCnt;
  int32 dataCacheUseExtraRA;
  uint32 dataCacheSeqThreshold;
  SectorType dataCacheMaxSize;  // 0: no data cache
  uint32 dataCacheUpdateFrequency;
  int32 bufferedMigrate;  // bit 0: clone destinations open buffered
  DiskLibMetaDataWritePolicyType gtWritePolicy;
  DiskLibMetaDataWritePolicyType rgtWritePolicy;
  int32 maxChangesBeforeFlush;
  DiskLibMetaDataWritePolicyType bigJobGTWritePolicy;
  DiskLibMetaDataWritePolicyType bigJobRGTWritePolicy;
  int32 bigJobMaxChangesBeforeFlush;
  int32 bigJobMaxDirtyGTEs;  // not read
  Bool grainCoalescing;
  int32 maxNumGrainsCoalesced;
  uint32 sparseRFPWriteSizeThreshold;  // shorter sparse writes take the small path
  int32 cloneNumSectors;
  const char *defaultCipherName;
  uint32 sparseSplitStress;  // 0, or the largest piece of a sparse request
  Bool legacyCheckerTolerateHoles;
  uint32 redoGrainSize;
  Bool sparseOpenForceCheck;
  Bool sparseMaxFileSizeCheck;
  uint32 combineSize;
};

extern DiskLibMiscOptions diskLibMiscOptions;
extern const DiskLibMiscOptions defaultDiskLibMiscOptions;

// How a sparse extent stores its grains.
enum DiskLibCompressAlgorithm : uint32 {  // files may carry other values
  DISKLIB_COMP_NONE = 0,
  DISKLIB_COMP_DEFLATE = 1,
};

// Extent kinds, as descriptor lines name them. TYPE_THIRDPARTY has no
// extent table: it only comes from descriptor lines.
enum DiskLibExtentType {
  TYPE_SPARSE = 0,
  TYPE_FLAT = 1,
  TYPE_ZERO = 2,
  TYPE_ZORB = 3,
  TYPE_VPCSPARSE = 4,
  TYPE_NBD = 5,
  TYPE_VPCFLAT = 6,
  TYPE_LEGACYZORB = 7,
  TYPE_ZORBSPARSE = 8,
  TYPE_BLKLST = 9,
  TYPE_ZORB_RDM = 10,
  TYPE_ZORB_RAW = 11,
  TYPE_ZORB_FLATDELTA = 12,
  TYPE_LEGACYZORB_SPARSE = 13,
  TYPE_LEGACYZORB_RDM = 14,
  TYPE_THIRDPARTY = 15,
};

// The layout of a new sparse extent file.
enum SparseLegacyType {
  SLTYPE_NOLEGACY = 1,  // current format
  SLTYPE_LEGACY = 2,    // legacy format
};

// The header facts of a new legacy sparse file.
struct LegacyCreateMagic {
  Bool isRoot;
  const char *driveType;  // "ide", "scsi" or empty
  uint32 virtualHWVersion;
  uint32 toolsVersion;
  uint32 generation;
  union {
    struct {
      uint32 cylinders;
      uint32 heads;
      uint32 sectors;
    } root;
    struct {
      uint32 parentGeneration;
      char parentFileName[1024];
    } child;
  } u;
  uint32 diskNum;
  uint32 numDisks;
  uint32 totalCapacity;
  uint32 singleCOWDiskSize;
};

enum DiskLibAllocateType {
  DISKLIB_ALLOC_ZERO_PREALLOC = 0,
  DISKLIB_ALLOC_ON_DEMAND = 1,
  DISKLIB_ALLOC_ZORB_NONZERO_PREALLOC = 2,
  DISKLIB_ALLOC_ZORB_SCRUBBED_PREALLOC = 3,
};

// One extent of a disk to create.
struct DiskLibExtentCreateParam {
  const char *backingFile;
  int perm;  // DiskLibPermission
  SectorType length;
  DiskLibExtentType type;
  union {
    struct {
      Bool create;
      SectorType backingFileOffset;
      DiskLibAllocateType allocType;
      Bool createZeroSize;
    } flat;
    struct {
      SectorType grainSize;
      SectorType embeddedDescSize;  // 0: no embedded descriptor
      SparseLegacyType slt;
      LegacyCreateMagic *legacyMagic;
      Bool dynamicAllocGT;
      DiskLibCompressAlgorithm compressAlgorithm;
    } sparse;
    int32 zero;
    struct {
      Bool skipCreate;
      Bool allocateOnDemand;
      Bool scrubbedPreallocated;
      uint32 cowGran;
      const char *devicePath;
      Bool growDisk;
    } zorb;
  } u;
};

// The result of a consistency check.
struct DiskLibConsistencyError {
  Bool needsRepair;
  Bool unrepairable;
  Bool scary;
  Bool tooManyErrors;
  SectorType numSectorsLost;
  SectorType numSectorsPossiblyLost;
  void *internal;
};

#endif
