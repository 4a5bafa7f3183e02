// VHD images (the published Virtual Hard Disk format), read only: the
// layout this library reads and the routines the fixed and dynamic kinds
// share.
//
// Every multi-byte number of the format is big-endian. A fixed image is the
// disk's bytes followed by a 512-byte footer. A dynamic image begins with a
// copy of the footer and a 512-byte dynamic header, followed by the block
// allocation table; each allocated block is one sector of bitmap (bit 7 of
// byte 0 stands for the block's sector 0; a clear bit reads as zeros)
// followed by the block's data sectors. Only the fields below are read;
// the footer and the dynamic header each carry a checksum, which an image
// must hold to be read.
#ifndef DISKLIB_VPC_UTIL_H
#define DISKLIB_VPC_UTIL_H

#include <functional>
#include <string>

#include "diskGeometry.h"
#include "diskLibInt.h"

struct LegacyInfo;

/*
 * The footer (VpcFlatHeader): at the end of a fixed image, and copied at
 * byte 0 of a dynamic one.
 */
constexpr size_t kVpcFooterSize = 512;
constexpr char kVpcFooterCookie[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
constexpr size_t kVpcFooterCookieOffset = 0;
constexpr size_t kVpcFooterOriginalSizeOffset = 40;  // bytes; not used
constexpr size_t kVpcFooterCurrentSizeOffset = 48;   // bytes: the disk's capacity
constexpr size_t kVpcFooterDiskTypeOffset = 60;
constexpr size_t kVpcFooterChecksumOffset = 64;
constexpr uint32 kVpcDiskTypeFixed = 2;
constexpr uint32 kVpcDiskTypeDynamic = 3;
static_assert(kVpcFooterSize == DISKLIB_SECTOR_SIZE);

/*
 * The dynamic header, at byte 512 of a dynamic image (offsets below are
 * from the start of the file). The probe reads its first 512 bytes with
 * the footer copy; the whole header, which its checksum covers, is 1024
 * bytes.
 */
constexpr size_t kVpcDynamicHeaderOffset = 512;
constexpr size_t kVpcDynamicHeaderSize = 512;
constexpr size_t kVpcDynamicHeaderFullSize = 1024;
constexpr size_t kVpcSparseHeaderSize = kVpcDynamicHeaderOffset + kVpcDynamicHeaderSize;
constexpr char kVpcDynamicCookie[8] = {'c', 'x', 's', 'p', 'a', 'r', 's', 'e'};
constexpr size_t kVpcDynamicCookieOffset = 512;
constexpr size_t kVpcTableOffsetOffset = 528;      // 8 bytes: the table's byte offset
constexpr size_t kVpcClumpCountOffset = 540;       // 4 bytes: table entries (blocks)
constexpr size_t kVpcBlockSizeOffset = 544;        // 4 bytes: data bytes per block
constexpr size_t kVpcDynamicChecksumOffset = 548;  // 4 bytes
static_assert(kVpcSparseHeaderSize == 1024);
static_assert(kVpcDynamicHeaderOffset + kVpcDynamicHeaderFullSize == 1536);

// The only table position and block size this reader supports: the table
// right after the dynamic header.
constexpr uint64 kVpcTableOffset = kVpcDynamicHeaderOffset + kVpcDynamicHeaderFullSize;
constexpr uint32 kVpcSectorsPerClump = 4096;
constexpr uint32 kVpcBlockSize = kVpcSectorsPerClump * DISKLIB_SECTOR_SIZE;
static_assert(kVpcBlockSize == 2 * 1024 * 1024);
// Each block's bitmap sector: one bit per data sector.
constexpr size_t kVpcBitmapSize = DISKLIB_SECTOR_SIZE;
static_assert(kVpcBitmapSize * 8 == kVpcSectorsPerClump);
// A table entry is the sector of the block's bitmap, or this.
constexpr uint32 kVpcClumpUnallocated = 0xFFFFFFFF;
constexpr size_t kVpcTableEntrySize = 4;

// The footer's fields as this library uses them.
struct VpcFlatHeader {
  char connectixSig[8];       // "conectix"
  uint64 capacityBytes;       // the original size (bytes 40-47); not used
  uint64 capacityBytesAgain;  // the current size (bytes 48-55): the capacity
  uint32 diskType;            // 2 fixed, 3 dynamic, 4 differencing
  Bool checksumHolds;         // the stored checksum is that of the 512 bytes
};

// The footer copy and dynamic header at the start of a dynamic image.
struct VpcSparseHeader {
  VpcFlatHeader footer;
  char sparseSig[8];   // "cxsparse"
  uint64 tableOffset;  // bytes
  uint32 clumpCount;   // table entries
  uint32 blockSize;    // data bytes per block
};

// Decoding of the 512 footer bytes at `p`, and of the 1024 bytes at the
// start of a dynamic image.
void VpcUtilDecodeFooter(const uint8 *p, VpcFlatHeader *header);
void VpcUtilDecodeSparseHeader(const uint8 *p, VpcSparseHeader *header);
// TRUE when the decoded footer says "conectix" and its type is `diskType`.
[[nodiscard]] Bool VpcUtilIsFooterOfType(const VpcFlatHeader &header, uint32 diskType);

// The checksum of a structure of `size` bytes at `p` whose own checksum
// field (4 bytes) is at `checksumOffset`: the ones' complement of the sum
// of every other byte.
[[nodiscard]] uint32 VpcUtilChecksum(const uint8 *p, size_t size, size_t checksumOffset);
// Whether the 512 bytes at `p` are a footer, whatever its disk type: the
// cookie, and a checksum that holds. No file that ends with such bytes, or
// begins with them, holds descriptor text.
[[nodiscard]] Bool VpcUtilIsFooter(const uint8 *p);
// Whether the checksum of the 1024-byte dynamic header at `p` holds.
[[nodiscard]] Bool VpcUtilDynamicHeaderChecksumHolds(const uint8 *p);

// The value of a big-endian field that was loaded as a number in the host's
// order (byte order reversed on this little-endian host).
[[nodiscard]] uint32 VpcUtilReverseBigEndianUint32(uint32 value);
[[nodiscard]] uint64 VpcUtilReverseBigEndianUint64(uint64 value);

// The cylinders, heads and sectors shown for `capacity` sectors.
void VpcUtilCalcGeometry(SectorType capacity, DiskGeometry *geo);

// The header probes of both kinds: reads the `size` bytes of the file that
// hold the kind's header (the first ones, or with `atEnd` the last ones)
// and hands them to `decode`, which answers whether they are of the kind;
// that answer is *found. A file shorter than `size` is DISKLIBERR_INVAL; a
// size or read failure DISKLIBERR_IOMGR.
[[nodiscard]] DiskLibError VpcUtilReadHeader(AIOHandle handle, size_t size, Bool atEnd,
                                             const std::function<Bool(const uint8 *)> &decode,
                                             Bool *found);
// A probe of a kind: reads the kind's header from the open file and sets
// its Bool argument when the file is of the kind.
using VpcProbe = std::function<DiskLibError(AIOHandle, Bool *)>;
// TRUE when `probe` finds its kind; then *numDisks and *numExtents are 1.
// A probe error gives FALSE.
[[nodiscard]] Bool VpcUtilIsKind(AIOHandle handle, const VpcProbe &probe, uint32 *numDisks,
                                 uint32 *numExtents);

// One synchronous transfer of `size` bytes at byte `offset`;
// DISKLIBERR_IOMGR on failure.
[[nodiscard]] DiskLibError VpcUtilRWBlock(AIOHandle handle, uint64 offset, void *buf, size_t size,
                                          Bool read);

/*
 * What both kinds share.
 */

// The first fields of both kinds' records.
struct VpcExtent {
  DiskLibObject hdr;
  char *backingFile;  // the full name
  char *basePath;
  AIOHandle aioHandle;
  uint64 lastSector;  // the file's size in sectors (read by the dynamic kind only)
  uint64 offset;      // first sector of the extent in its link
  uint32 flags;       // disk open flags
  SectorType capacity;
};

inline VpcExtent *VpcExtentOf(DiskLibObject *extent) {
  return reinterpret_cast<VpcExtent *>(extent);
}

// The log prefix of each kind.
constexpr const char kVpcFlatLogPrefix[] = "DISKLIB-VPCFLAT";
constexpr const char kVpcSparseLogPrefix[] = "DISKLIB-VPCSPARSE";

// The first steps of both kinds' Open: takes the file name from the extent
// `line` (between its first and last double quote), makes the full name
// (the name itself when `directory` is empty, the name is a full path or
// begins with "http://", else joined to `directory` with "/"), opens it for
// reading, reads its header with `probe` (not of the kind:
// DISKLIBERR_INVALIDDISK) and its size. Failures are logged (with
// `prefix`) and returned; nothing stays open.
[[nodiscard]] DiskLibError VpcUtilOpenImage(const char *prefix, uint32 openFlags, const char *line,
                                            const char *directory, const VpcProbe &probe,
                                            std::string *fullName, AIOHandle *handle,
                                            uint64 *fileSize);
// Refuses an image that VpcUtilOpenImage opened: closes it, logs `reason`
// and returns `err`.
[[nodiscard]] DiskLibError VpcUtilRefuseImage(const char *prefix, const std::string &fullName,
                                              AIOHandle handle, DiskLibError err,
                                              const char *reason);

// Fills the shared fields of a new record.
void VpcUtilInitExtent(VpcExtent *e, const std::string &fullName, const char *directory,
                       AIOHandle handle, uint64 offset, uint32 openFlags, SectorType capacity);
// Closes the file and frees the shared fields (not the record).
void VpcUtilCloseExtent(VpcExtent *e);

// The shared slots: GetInfo (of kind `type`), SetInfo, GetLegacyInfo, Wait.
[[nodiscard]] DiskLibError VpcUtilGetInfo(DiskLibObject *extent, DiskLibExtentType type,
                                          ExtentInfo **info);
[[nodiscard]] DiskLibError VpcUtilSetInfo(DiskLibObject *extent, const ExtentInfo *info);
[[nodiscard]] DiskLibError VpcUtilGetLegacyInfo(DiskLibObject *extent, LegacyInfo *info);
[[nodiscard]] Bool VpcUtilWait(DiskLibObject *extent);

// The chunk slots: an image keeps no chunks this library can list or drop,
// so both refuse with DISKLIBERR_INVAL, as the kinds without chunks
// refuse to drop them; reporting no chunk would say the image holds no
// data.
[[nodiscard]] DiskLibError VpcUtilGetAllocatedSectorChunks(DiskLibObject *extent, uint64 chunkSize,
                                                           BitVector *bitVector, uint64 *overhead);

// A refused write: its bytes are counted off `cr` with DISKLIBERR_RDONLY
// and `iov` (the callee's) freed; DISKLIBERR_ASYNC.
[[nodiscard]] DiskLibError VpcUtilRefuseWrite(VMIOVec *iov, CompletionRecord *cr);

#endif
