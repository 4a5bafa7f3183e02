// The clustered-file-system extent kinds, which this host refuses: their
// tables open nothing (DISKLIBERR_NOTSUPPORTED), and the probes and
// helpers other kinds call find nothing.
#ifndef DISKLIB_ZORB_STUB_H
#define DISKLIB_ZORB_STUB_H

#include "diskLibInt.h"

extern const ExtentInterface zorbExtentInterface;              // TYPE_ZORB
extern const ExtentInterface zorbLegacyExtentInterface;        // TYPE_LEGACYZORB
extern const ExtentInterface zorbSparseExtentInterface;        // TYPE_ZORBSPARSE
extern const ExtentInterface zorbRDMExtentInterface;           // TYPE_ZORB_RDM
extern const ExtentInterface zorbRawExtentInterface;           // TYPE_ZORB_RAW
extern const ExtentInterface zorbFlatDeltaExtentInterface;     // TYPE_ZORB_FLATDELTA
extern const ExtentInterface zorbLegacySparseExtentInterface;  // TYPE_LEGACYZORB_SPARSE
extern const ExtentInterface zorbLegacyRDMExtentInterface;     // TYPE_LEGACYZORB_RDM

// Registers the eight kinds with the core (DiskLibRegisterAll calls it).
void ZorbExtentRegister(void);

// The Open slot of the eight tables: warns "ZorbExtentOpen: Zorb not
// supported on this product." and returns DISKLIBERR_NOTSUPPORTED.
[[nodiscard]] DiskLibError ZorbExtentStubOpen(uint32 openFlags, DiskLibPermission perm,
                                              const char *extentLine, const char *directory,
                                              size_t upperSize, uint64 startSector, uint64 length,
                                              CryptoSectorCipherCtx *cipherCtx,
                                              DiskLibObject **extent);
// Their IsCreateParamValid slot: DISKLIBERR_NOTSUPPORTED.
[[nodiscard]] DiskLibError ZorbExtentStubIsCreateParamValid(
    const DiskLibExtentCreateParam *createParam);
// Their WriteDescriptorLine slot, which growing a disk of a clustered create
// type reaches: no line; DISKLIBERR_NOTSUPPORTED.
[[nodiscard]] DiskLibError ZorbExtentStubWriteDescriptorLine(
    const DiskLibExtentCreateParam *createParam, const char *directory, char **text);

// The legacy disk probes of descriptor detection: FALSE.
[[nodiscard]] Bool ZorbExtentIsLegacyDisk(AIOHandle aioHandle);
[[nodiscard]] Bool ZorbSparseIsLegacyDisk(AIOHandle aioHandle);
[[nodiscard]] Bool ZorbRDMIsLegacyMapping(const char *fileName);

// Flat files on the clustered file system: no open flags of their own (0),
// no file handle (NULL); getting a handle succeeds and leaves
// *fileHandle untouched, setting a file length succeeds and does nothing.
[[nodiscard]] int ZorbFlatGetAioOpenFlags(uint32 diskOpenFlags);
[[nodiscard]] void *ZorbFlatAllocateFileHandle(void);
[[nodiscard]] DiskLibError ZorbFlatGetFileHandle(const char *fileName, void **fileHandle);
[[nodiscard]] DiskLibError ZorbFlatSetFileLengthArgs(void *fileHandle, uint64 length);

#endif
