// Dynamic VHD images: a table of 2 MiB blocks, each with a bitmap of the
// sectors it holds. Read only.
//
// A read is cut at block boundaries. An unallocated block's part is not
// here (the parent's data or zeros); an allocated block's part is here once
// its bitmap is loaded (one asynchronous read of the bitmap sector, which
// the part waits for), and its sectors whose bit is clear read as zeros.
#ifndef DISKLIB_VPC_SPARSE_H
#define DISKLIB_VPC_SPARSE_H

#include "vpcUtil.h"

extern const ExtentInterface vpcSparseExtentInterface;

// Registers the kind with the core (DiskLibRegisterAll calls it).
void VpcSparseExtentRegister(void);

// Reads the first 1024 bytes of the open file. A dynamic image ("conectix"
// at byte 0 with type 3, "cxsparse" at byte 512) gives *isSparse TRUE and
// the decoded header in *header; any other file gives success and
// *isSparse FALSE. A file under 1024 bytes is DISKLIBERR_INVAL; a size or
// read failure DISKLIBERR_IOMGR.
[[nodiscard]] DiskLibError VpcSparseExtentHeaderReadFromHandle(AIOHandle handle,
                                                               VpcSparseHeader *header,
                                                               Bool *isSparse);
// TRUE when the file is a dynamic image; it is then one disk of one extent
// (*numDisks and *numExtents 1). A probe error gives FALSE.
[[nodiscard]] Bool VpcSparseExtentIsSparseExtent(AIOHandle handle, uint32 *numDisks,
                                                 uint32 *numExtents);

enum VpcClumpStatus {
  CLUMP_ABSENT = 0,        // unallocated block
  SECTOR_MAP_ABSENT = 1,   // allocated, bitmap not loaded
  SECTOR_MAP_PRESENT = 2,  // allocated, bitmap loaded
};

// One entry of the block table.
struct VpcClumpTableEntry {
  uint32 clumpOffset;  // sector of the block's bitmap, or kVpcClumpUnallocated
  uint8 *clumpMap;     // the bitmap once loaded (kVpcBitmapSize bytes), else NULL
};

enum ProcessSpecialType {
  PROCESS_DEFRAG = 0,
  PROCESS_SHRINK = 1,
};

// Takes the parts of a read instead of the link when given.
struct VpcProcessChunkSpecial {
  ProcessSpecialType type;
  DiskLibProcessRWvFn Process;
};

// The block holding extent sector `sector`.
[[nodiscard]] inline uint64 VpcSparseGetClumpIndex(SectorType sector) {
  return sector / kVpcSectorsPerClump;
}
// The state of block `index` of the open extent; a block beyond the table
// is absent.
[[nodiscard]] VpcClumpStatus VpcSparseGetClumpStatus(DiskLibObject *extent, uint64 index);

// The RWv slot with a special processor (or NULL): splits `iov` (the
// callee's) at block boundaries and hands each part on as it becomes
// known; a write is refused (DISKLIBERR_RDONLY through `cr`).
// DISKLIBERR_ASYNC.
[[nodiscard]] DiskLibError VpcSparseExtentRWvInt(DiskLibObject *extent, DiskLibObject *link,
                                                 DiskLibObject *chain, VMIOVec *iov,
                                                 CompletionRecord *cr, Token *token,
                                                 const VpcProcessChunkSpecial *processSpecial,
                                                 Bool readCache);

// One synchronous transfer of `size` bytes at byte `offset` of the extent's
// file; DISKLIBERR_IOMGR on failure.
[[nodiscard]] DiskLibError VpcSparseRWBlock(DiskLibObject *extent, uint64 offset, void *buf,
                                            size_t size, Bool read);

#endif
