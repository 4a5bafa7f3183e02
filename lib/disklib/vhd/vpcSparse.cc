// Dynamic VHD images: reads by block, each allocated block's bitmap loaded
// once and kept until the extent closes; writes are refused.

#include "vpcSparse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "byteOrder.h"
#include "diskLibResult.h"
#include "doNothing.h"
#include "fileIO.h"
#include "log.h"
#include "util.h"
#include "extentKinds.h"

namespace {

struct VpcSparseExtent {
  VpcExtent common;
  VpcSparseHeader header;  // footer copy and dynamic header
  uint32 numSectorsPerClump;
  uint32 clumpCount;
  VpcClumpTableEntry *clumpTable;  // clumpCount entries
};

VpcSparseExtent *AsSparse(DiskLibObject *extent) {
  return reinterpret_cast<VpcSparseExtent *>(extent);
}

// One pending bitmap read and the part of a request that waits for it.
struct LoadSectorMapParams {
  DiskLibObject *chainObj = NULL;
  DiskLibObject *linkObj = NULL;
  VpcSparseExtent *vpcExtent = NULL;
  VMIOVec *iov = NULL;  // the waiting part (owned)
  CompletionRecord *completionRecord = NULL;
  const VpcProcessChunkSpecial *processSpecial = NULL;
  uint8 *databuf = NULL;  // kVpcBitmapSize bytes
  uint32 tableIndex = 0;
  uint32 numBytesToRead = 0;
  Token *token = NULL;
  Bool isRWvInt = FALSE;  // the part goes back to VpcSparseExtentRWvInt, else it is read
  Bool readCache = FALSE;
};

// One pending data read of a part of one block.
struct ClumpReadParams {
  VpcSparseExtent *vpcExtent;
  VMIOVec *iov;                        // the part (owned)
  CompletionRecord *completionRecord;  // the caller's
  CompletionRecord cr;                 // the read's own
};

const uint8 kZeroSector[DISKLIB_SECTOR_SIZE] = {};

// The sectors that remain in the block of `sector` from `sector` on.
SectorType SectorsLeftInClump(SectorType sector) {
  return kVpcSectorsPerClump - sector % kVpcSectorsPerClump;
}

// Cuts the next part, up to the end of its block, off `rest`.
VMIOVec *NextPart(VMIOVec *rest) {
  SectorType n = std::min(rest->numSectors, SectorsLeftInClump(rest->startSector));
  return IOV_Split(rest, n, DISKLIB_SECTOR_SIZE);
}

// Hands `part` to the special processor or the link; a refusal that handed
// nothing down is counted off the record here.
void VpcSparseExtentProcessChunk(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                                 VMIOVec *part, CompletionRecord *cr, DiskLibDataContent content,
                                 Token *token, const VpcProcessChunkSpecial *processSpecial,
                                 Bool readCache) {
  uint64 bytes = part->numBytes;
  DiskLibError err =
      processSpecial != NULL
          ? processSpecial->Process(chain, link, extent, part, cr, content, token, readCache)
          : DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(link, chain, extent, part, cr, content,
                                                          token, readCache);
  if (!IsAsync(err)) {
    DiskLinkCompletionRecordUpdate(cr, bytes, err);
  }
}

void ReadPart(VpcSparseExtent *e, VMIOVec *part, CompletionRecord *cr);
void VpcSparseExtentLoadSectorMapDone(void *data, AIOMgrRequestId, uint64 bytesProcessed,
                                      AIOMgrError err);

// Queues the read of block `index`'s bitmap; `p` (filled but for the
// buffer) goes with it and is freed when it arrives.
void LoadSectorMap(LoadSectorMapParams *p) {
  p->databuf = static_cast<uint8 *>(Util_SafeMalloc(kVpcBitmapSize));
  p->numBytesToRead = kVpcBitmapSize;
  struct iovec entry = {p->databuf, kVpcBitmapSize};
  VpcSparseExtent *e = p->vpcExtent;
  uint64 offset = (uint64)e->clumpTable[p->tableIndex].clumpOffset * DISKLIB_SECTOR_SIZE;
  AIOMgrError err = AIOMgr_Queue(e->common.aioHandle, &entry, 1, OP_READ, offset, p->numBytesToRead,
                                 0, VpcSparseExtentLoadSectorMapDone, p);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    // Refused at once: the completion was not called.
    VpcSparseExtentLoadSectorMapDone(
        p, 0, 0, AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : err);
  }
}

void VpcSparseExtentLoadSectorMapDone(void *data, AIOMgrRequestId, uint64 bytesProcessed,
                                      AIOMgrError err) {
  LoadSectorMapParams *p = static_cast<LoadSectorMapParams *>(data);
  VpcSparseExtent *e = p->vpcExtent;
  if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS && bytesProcessed < p->numBytesToRead) {
    err = AIOMgr_MakeErrorFromFileIO(FILEIO_READ_ERROR_EOF);
  }
  if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS) {
    // Another request may have loaded the same bitmap meanwhile.
    VpcClumpTableEntry *entry = &e->clumpTable[p->tableIndex];
    if (entry->clumpMap == NULL) {
      entry->clumpMap = p->databuf;
    } else {
      free(p->databuf);
    }
    if (p->isRWvInt) {
      (void)VpcSparseExtentRWvInt(&e->common.hdr, p->linkObj, p->chainObj, p->iov,
                                  p->completionRecord, p->token, p->processSpecial, p->readCache);
    } else {
      ReadPart(e, p->iov, p->completionRecord);
    }
  } else {
    Log("%s: \"%s\" : failed to load sector map cache entry %d.\n", kVpcSparseLogPrefix,
        e->common.backingFile, (int)p->tableIndex);
    uint64 bytes = p->iov->numBytes;
    IOV_Free(p->iov);
    free(p->databuf);
    DiskLinkCompletionRecordUpdate(p->completionRecord, bytes, DiskLib_MakeErrorFromAIOMgr(err));
  }
  delete p;
}

// A part read into the caller's buffers is done: the sectors whose bitmap
// bit is clear become zeros, then the part counts off the caller's record.
void VpcSparseExtentClumpReadDone(void *data, DiskLibError err) {
  ClumpReadParams *p = static_cast<ClumpReadParams *>(data);
  VMIOVec *part = p->iov;
  if (DiskLib_IsSuccess(err)) {
    const VpcClumpTableEntry &entry =
        p->vpcExtent->clumpTable[VpcSparseGetClumpIndex(part->startSector)];
    SectorType first = part->startSector % kVpcSectorsPerClump;
    for (SectorType i = 0; i < part->numSectors; i++) {
      SectorType s = first + i;
      if ((entry.clumpMap[s / 8] & (0x80 >> (s % 8))) == 0) {
        (void)IOV_WriteBufToIovPlus(kZeroSector, sizeof kZeroSector, part->entries,
                                    part->numEntries, i * DISKLIB_SECTOR_SIZE);
      }
    }
  }
  CompletionRecord *cr = p->completionRecord;
  uint64 bytes = part->numBytes;
  IOV_Free(part);
  free(p);
  DiskLinkCompletionRecordUpdate(cr, bytes, err);
}

// Reads `part` (the callee's; inside one block) into its buffers.
void ReadPart(VpcSparseExtent *e, VMIOVec *part, CompletionRecord *cr) {
  uint64 index = VpcSparseGetClumpIndex(part->startSector);
  switch (VpcSparseGetClumpStatus(&e->common.hdr, index)) {
    case CLUMP_ABSENT: {
      // Only a read-cache fill spans blocks that the request itself did
      // not read here; nothing is stored for them.
      uint64 bytes = part->numBytes;
      IOV_Zero(part);
      IOV_Free(part);
      DiskLinkCompletionRecordUpdate(cr, bytes, Success());
      return;
    }
    case SECTOR_MAP_ABSENT: {
      LoadSectorMap(new LoadSectorMapParams{.vpcExtent = e,
                                            .iov = part,
                                            .completionRecord = cr,
                                            .tableIndex = (uint32)index,
                                            .isRWvInt = FALSE});
      return;
    }
    case SECTOR_MAP_PRESENT:
      break;
  }
  ClumpReadParams *p = static_cast<ClumpReadParams *>(Util_SafeCalloc(1, sizeof(ClumpReadParams)));
  p->vpcExtent = e;
  p->iov = part;
  p->completionRecord = cr;
  p->cr.numBytes = part->numBytes;
  p->cr.currentError = Success();
  p->cr.cb = VpcSparseExtentClumpReadDone;
  p->cr.cbData = p;
  uint64 sector =
      (uint64)e->clumpTable[index].clumpOffset + 1 + part->startSector % kVpcSectorsPerClump;
  DiskLinkSafeQueue(e->common.aioHandle, part, sector * DISKLIB_SECTOR_SIZE, &p->cr);
}

// Checks the checksums of the footer copy and of the whole dynamic header,
// which the probe read only in part. On failure *reason names the
// structure.
DiskLibError CheckHeaders(AIOHandle handle, const VpcSparseHeader &header, uint64 fileSize,
                          const char **reason) {
  if (!header.footer.checksumHolds) {
    *reason = "Footer copy checksum mismatch: the footer copy is damaged.";
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  if (fileSize < kVpcDynamicHeaderOffset + kVpcDynamicHeaderFullSize) {
    *reason = "Dynamic header beyond the end of the file.";
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  std::vector<uint8> bytes(kVpcDynamicHeaderFullSize);
  DiskLibError err =
      VpcUtilRWBlock(handle, kVpcDynamicHeaderOffset, bytes.data(), bytes.size(), TRUE);
  if (!DiskLib_IsSuccess(err)) {
    *reason = "Failed to read the dynamic header.";
    return err;
  }
  if (!VpcUtilDynamicHeaderChecksumHolds(bytes.data())) {
    *reason = "Dynamic header checksum mismatch: the dynamic header is damaged.";
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  return Success();
}

// Checks where the allocated blocks of `entries` lie: each block (its
// bitmap sector and data) after the footer copy, the dynamic header and the
// table (which ends at sector `firstDataSector`), before the footer at the
// end of the file, and apart from every other block. A block that met the
// metadata or another block would read that as its data.
const char *CheckBlockPlaces(const VpcClumpTableEntry *entries, uint32 count,
                             uint64 firstDataSector, uint64 fileSize) {
  const uint64 blockSectors = 1 + kVpcSectorsPerClump;
  std::vector<uint64> starts;
  for (uint32 i = 0; i < count; i++) {
    uint64 sector = entries[i].clumpOffset;
    if (sector == kVpcClumpUnallocated) {
      continue;
    }
    if (sector < firstDataSector) {
      return "Block table entry inside the footer copy, the dynamic header or the table.";
    }
    uint64 endByte = (sector + blockSectors) * DISKLIB_SECTOR_SIZE;
    if (endByte > fileSize) {
      return "Block table entry beyond the end of the file.";
    }
    if (endByte > fileSize - kVpcFooterSize) {
      return "Block table entry over the footer at the end of the file.";
    }
    starts.push_back(sector);
  }
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); i++) {
    if (starts[i] < starts[i - 1] + blockSectors) {
      return "Block table entries overlap: two blocks share sectors of the file.";
    }
  }
  return NULL;
}

// Checks the header and the block table against the file and reads the
// table. On failure *reason says why.
DiskLibError LoadClumpTable(AIOHandle handle, const VpcSparseHeader &header, uint64 fileSize,
                            VpcClumpTableEntry **table, const char **reason) {
  if (header.tableOffset != kVpcTableOffset || header.blockSize != kVpcBlockSize) {
    *reason = "Unsupported block table position or block size.";
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  uint64 tableBytes = (uint64)header.clumpCount * kVpcTableEntrySize;
  if (tableBytes > fileSize || header.tableOffset > fileSize - tableBytes) {
    *reason = "Block table beyond the end of the file.";
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  SectorType capacity = header.footer.capacityBytesAgain / DISKLIB_SECTOR_SIZE;
  if (capacity > (SectorType)header.clumpCount * kVpcSectorsPerClump) {
    *reason = "Capacity beyond the block table.";
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  std::vector<uint8> bytes(tableBytes);
  DiskLibError err = VpcUtilRWBlock(handle, header.tableOffset, bytes.data(), bytes.size(), TRUE);
  if (!DiskLib_IsSuccess(err)) {
    *reason = "Failed to read the block table.";
    return err;
  }
  std::unique_ptr<VpcClumpTableEntry, FreeWith<free>> entries(static_cast<VpcClumpTableEntry *>(
      Util_SafeCalloc(std::max<uint32>(header.clumpCount, 1), sizeof(VpcClumpTableEntry))));
  for (uint32 i = 0; i < header.clumpCount; i++) {
    entries.get()[i].clumpOffset = ByteOrder_GetBE32(&bytes[i * kVpcTableEntrySize]);
  }
  // The table is padded to whole sectors; blocks follow it.
  uint64 firstDataSector =
      (header.tableOffset + tableBytes + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
  const char *misplaced =
      CheckBlockPlaces(entries.get(), header.clumpCount, firstDataSector, fileSize);
  if (misplaced != NULL) {
    *reason = misplaced;
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  *table = entries.release();
  return Success();
}

DiskLibError VpcSparseExtentOpen(uint32 openFlags, DiskLibPermission, const char *line,
                                 const char *directory, size_t upperSize, uint64 offset, uint64,
                                 CryptoSectorCipherCtx *, DiskLibObject **extent) {
  std::string fullName;
  AIOHandle handle = NULL;
  uint64 fileSize = 0;
  VpcSparseHeader header;
  DiskLibError err = VpcUtilOpenImage(
      kVpcSparseLogPrefix, openFlags, line, directory,
      [&](AIOHandle h, Bool *found) {
        return VpcSparseExtentHeaderReadFromHandle(h, &header, found);
      },
      &fullName, &handle, &fileSize);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  VpcClumpTableEntry *table = NULL;
  const char *reason = "";
  err = CheckHeaders(handle, header, fileSize, &reason);
  if (DiskLib_IsSuccess(err)) {
    err = LoadClumpTable(handle, header, fileSize, &table, &reason);
  }
  if (!DiskLib_IsSuccess(err)) {
    return VpcUtilRefuseImage(kVpcSparseLogPrefix, fullName, handle, err, reason);
  }

  VpcSparseExtent *sparse = reinterpret_cast<VpcSparseExtent *>(DiskLibObjectAlloc(
      DISKLIB_OBJECT_EXTENT, sizeof(VpcSparseExtent), upperSize, &vpcSparseExtentInterface));
  VpcUtilInitExtent(&sparse->common, fullName, directory, handle, offset, openFlags,
                    header.footer.capacityBytesAgain / DISKLIB_SECTOR_SIZE);
  sparse->common.lastSector = fileSize / DISKLIB_SECTOR_SIZE;
  sparse->header = header;
  sparse->numSectorsPerClump = kVpcSectorsPerClump;
  sparse->clumpCount = header.clumpCount;
  sparse->clumpTable = table;
  *extent = &sparse->common.hdr;
  return Success();
}

DiskLibError VpcSparseExtentClose(DiskLibObject *extent) {
  VpcSparseExtent *sparse = AsSparse(extent);
  for (uint32 i = 0; i < sparse->clumpCount; i++) {
    free(sparse->clumpTable[i].clumpMap);
  }
  free(sparse->clumpTable);
  VpcUtilCloseExtent(&sparse->common);
  DiskLibObjectFree(extent);
  return Success();
}

DiskLibError VpcSparseExtentRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                                VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) {
  return VpcSparseExtentRWvInt(extent, link, chain, iov, cr, token, NULL, readCache);
}

DiskLibError VpcSparseExtentDoRWv(DiskLibObject *extent, DiskLibObject *, VMIOVec *iov,
                                  CompletionRecord *cr) {
  if (!iov->read) {
    return Fail(DISKLIBERR_RDONLY);
  }
  // The caller frees its vector when this returns; the parts live on.
  VMIOVec *rest = IOV_Duplicate(iov);
  while (rest->numSectors > 0) {
    ReadPart(AsSparse(extent), NextPart(rest), cr);
  }
  IOV_Free(rest);
  return Async();
}

DiskLibError VpcSparseExtentGetInfo(DiskLibObject *extent, ExtentInfo **info) {
  return VpcUtilGetInfo(extent, TYPE_VPCSPARSE, info);
}

constexpr auto VpcSparseExtentSetInfo = VpcUtilSetInfo;
constexpr auto VpcSparseExtentGetLegacyInfo = VpcUtilGetLegacyInfo;
constexpr auto VpcSparseExtentWait = VpcUtilWait;
constexpr auto VpcSparseExtentGetAllocatedSectorChunks = VpcUtilGetAllocatedSectorChunks;

}  // namespace

DiskLibError VpcSparseExtentHeaderReadFromHandle(AIOHandle handle, VpcSparseHeader *header,
                                                 Bool *isSparse) {
  return VpcUtilReadHeader(
      handle, kVpcSparseHeaderSize, FALSE,
      [header](const uint8 *bytes) {
        VpcSparseHeader decoded;
        VpcUtilDecodeSparseHeader(bytes, &decoded);
        if (!VpcUtilIsFooterOfType(decoded.footer, kVpcDiskTypeDynamic) ||
            memcmp(decoded.sparseSig, kVpcDynamicCookie, sizeof kVpcDynamicCookie) != 0) {
          return FALSE;
        }
        *header = decoded;
        return TRUE;
      },
      isSparse);
}

Bool VpcSparseExtentIsSparseExtent(AIOHandle handle, uint32 *numDisks, uint32 *numExtents) {
  VpcSparseHeader header;
  return VpcUtilIsKind(
      handle,
      [&](AIOHandle h, Bool *found) {
        return VpcSparseExtentHeaderReadFromHandle(h, &header, found);
      },
      numDisks, numExtents);
}

VpcClumpStatus VpcSparseGetClumpStatus(DiskLibObject *extent, uint64 index) {
  const VpcSparseExtent *sparse = AsSparse(extent);
  if (index >= sparse->clumpCount ||
      sparse->clumpTable[index].clumpOffset == kVpcClumpUnallocated) {
    return CLUMP_ABSENT;
  }
  return sparse->clumpTable[index].clumpMap == NULL ? SECTOR_MAP_ABSENT : SECTOR_MAP_PRESENT;
}

DiskLibError VpcSparseExtentRWvInt(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                                   VMIOVec *iov, CompletionRecord *cr, Token *token,
                                   const VpcProcessChunkSpecial *processSpecial, Bool readCache) {
  if (!iov->read) {
    return VpcUtilRefuseWrite(iov, cr);
  }
  VpcSparseExtent *sparse = AsSparse(extent);
  while (iov->numSectors > 0) {
    uint64 index = VpcSparseGetClumpIndex(iov->startSector);
    VMIOVec *part = NextPart(iov);
    switch (VpcSparseGetClumpStatus(extent, index)) {
      case CLUMP_ABSENT:
        VpcSparseExtentProcessChunk(extent, link, chain, part, cr, CONTENT_NOT_HERE, token,
                                    processSpecial, readCache);
        break;
      case SECTOR_MAP_ABSENT: {
        LoadSectorMap(new LoadSectorMapParams{.chainObj = chain,
                                              .linkObj = link,
                                              .vpcExtent = sparse,
                                              .iov = part,
                                              .completionRecord = cr,
                                              .processSpecial = processSpecial,
                                              .tableIndex = (uint32)index,
                                              .token = token,
                                              .isRWvInt = TRUE,
                                              .readCache = readCache});
        break;
      }
      case SECTOR_MAP_PRESENT:
        VpcSparseExtentProcessChunk(extent, link, chain, part, cr, CONTENT_HERE, token,
                                    processSpecial, readCache);
        break;
    }
  }
  IOV_Free(iov);
  return Async();
}

DiskLibError VpcSparseRWBlock(DiskLibObject *extent, uint64 offset, void *buf, size_t size,
                              Bool read) {
  return VpcUtilRWBlock(VpcExtentOf(extent)->aioHandle, offset, buf, size, read);
}

const ExtentInterface vpcSparseExtentInterface = {
    .name = "vpcSparse",
    .Open = VpcSparseExtentOpen,
    .Close = VpcSparseExtentClose,
    .RWv = VpcSparseExtentRWv,
    .DoRWv = VpcSparseExtentDoRWv,
    .GetInfo = VpcSparseExtentGetInfo,
    .SetInfo = VpcSparseExtentSetInfo,
    .GetLegacyInfo = VpcSparseExtentGetLegacyInfo,
    .Wait = VpcSparseExtentWait,
    .GetAllocatedSectorChunks = VpcSparseExtentGetAllocatedSectorChunks,
};

void VpcSparseExtentRegister(void) {
  DiskLibRegisterExtentKind({.type = TYPE_VPCSPARSE, .table = &vpcSparseExtentInterface});
}
