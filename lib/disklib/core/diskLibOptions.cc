// The library's tunables and their defaults.

#include "diskLib.h"

// The two extent sizes count 512-byte sectors: 2047 MiB times 2048 sectors per MiB is 4192256, and
// 2047.75 MiB gives 4193792, which is 512 sectors short of 2 GiB. The bigJob entries put off
// metadata writes until a flush and allow 1000 changes before one, against 5 otherwise. Designated
// initializers must follow the order of the struct's fields, and a field left out becomes zero.
const DiskLibMiscOptions defaultDiskLibMiscOptions = {
    .flatAllocWriteSize = 128,
    .createSpaceSafetyMargin = 8192,
    .defaultEmbeddedDescSize = 20,
    .twoGBSparseExtentSize = 4192256,  // 2047 MiB
    .twoGBFlatExtentSize = 4193792,    // 2047.75 MiB
    .defaultGTEsPerGT = 512,
    .gtCacheMode = DIRECT_MAPPED,
    .gtCacheSize = 0,
    .defaultSimpleAioMgr = "Simple",
    .defaultUnbufAioMgr = "Unbuf",
    .tmpShrinkDefragExtension = ".dfgshkgrw-tmp",
    .altShrinkDefragDirectory = ".",
    .diskLocking = TRUE,
    .redundantGrainMetadata = TRUE,
    .maxUnsyncedWrites = 64,
    .disableSparseChecker = FALSE,
    .ignorePermissions = FALSE,
    .traceLevel = 0,
    .dataCachePageSize = 8,
    .dataCacheMinReadAheadSize = 0,
    .dataCacheMaxReadAheadSize = 512,
    .dataCacheMaxSeqRA = 0,
    .dataCacheMaxRABusyCnt = 1,
    .dataCacheUseExtraRA = 1,
    .dataCacheSeqThreshold = 8,
    .dataCacheMaxSize = 2048,
    .dataCacheUpdateFrequency = 10000,
    .bufferedMigrate = 3,
    .gtWritePolicy = DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE,
    .rgtWritePolicy = DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE,
    .maxChangesBeforeFlush = 5,
    .bigJobGTWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH,
    .bigJobRGTWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH,
    .bigJobMaxChangesBeforeFlush = 1000,
    .bigJobMaxDirtyGTEs = 1000,
    .grainCoalescing = TRUE,
    .maxNumGrainsCoalesced = 10,
    .sparseRFPWriteSizeThreshold = 32,
    .cloneNumSectors = 128,
    .defaultCipherName = "AES-128",
    .sparseSplitStress = 0,
    .legacyCheckerTolerateHoles = TRUE,
    .redoGrainSize = 128,
    .sparseOpenForceCheck = FALSE,
    .sparseMaxFileSizeCheck = TRUE,
    .combineSize = 1280,
};

// The modifiable copy; changing it leaves the defaults above intact. It must stay below them so
// that they are initialized first.
DiskLibMiscOptions diskLibMiscOptions = defaultDiskLibMiscOptions;
