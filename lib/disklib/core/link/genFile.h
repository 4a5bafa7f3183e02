// Generation files: per-chunk generation numbers of a link, used to tell
// which chunks of a cached parent a child has changed.
//
// The file (all integers little-endian, kGenFileSize bytes):
//   0     4  version: "1" and three zero bytes
//   4     8  chunk size (written as 0: the chunks are kGenFileChunkSectors)
//   12    4  size of a generation number (written as 0)
//   16    4  largest chunk table offset (written as 0)
//   20 4096  chunk directory: 1024 uint32 file offsets of chunk tables, 0 when
//            the table is absent
//   4116     1024 chunk tables of 512 uint16 generation numbers each; table d
//            lies at 4116 + 1024 * d
// Chunk n (sectors 128 n to 128 n + 127) is entry n % 512 of table n / 512;
// a chunk whose table is absent has generation 0.
#ifndef DISKLIB_GEN_FILE_H
#define DISKLIB_GEN_FILE_H

#include <vector>

#include "diskLibInt.h"
#include "fileIO.h"

constexpr uint64 kGenFileOffVersion = 0;
constexpr uint64 kGenFileVersionSize = 4;
constexpr uint64 kGenFileOffChunkSize = 4;
constexpr uint64 kGenFileOffGenNumSize = 12;
constexpr uint64 kGenFileOffMaxCTBaseOffset = 16;
constexpr uint64 kGenFileOffCD = 20;
constexpr uint32 kGenFileCDEntries = 1024;
constexpr uint64 kGenFileCDSize = uint64{kGenFileCDEntries} * 4;
constexpr uint64 kGenFileOffCT = kGenFileOffCD + kGenFileCDSize;
constexpr uint32 kGenFileCTEntries = 512;
constexpr uint64 kGenFileCTSize = uint64{kGenFileCTEntries} * 2;
constexpr uint64 kGenFileCTAreaSize = kGenFileCDEntries * kGenFileCTSize;
constexpr uint64 kGenFileSize = kGenFileOffCT + kGenFileCTAreaSize;
constexpr uint32 kGenFileMaxChunks = kGenFileCDEntries * kGenFileCTEntries;
constexpr uint64 kGenFileChunkSectors = 128;
// The largest capacity, in sectors, whose every chunk has a place.
constexpr uint64 kGenFileMaxCapacity = uint64(kGenFileMaxChunks) * kGenFileChunkSectors;
static_assert(kGenFileOffCT == 4116);
static_assert(kGenFileSize == 1052692);
static_assert(kGenFileMaxCapacity == uint64(1) << 26);

// The version a generation file of this build carries.
#define GENFILE_VERSION "1"

struct GenFile;

struct ChunkInfo {
  uint32 chunkNum;
  uint16 genNum;
};

// The exchange array of chunk numbers and their generation numbers.
struct DiskLibGenChunks {
  std::vector<ChunkInfo> chunks;
};

// TRUE when every chunk of a disk of `capacity` sectors has a place in a
// generation file. Links of larger disks cannot carry one.
[[nodiscard]] Bool GenFileCapacityFits(uint64 capacity);

// Creates a new generation file at `path`: the version, then zeros up to
// kGenFileSize. An existing file, or a file that cannot be given its size,
// is DISKLIBERR_GENFILE; open and write failures are FileIO errors. A failed
// create removes what it made.
[[nodiscard]] DiskLibError GenFileCreate(const char *path);

// Opens `path` read-write and reads it whole into memory. A file of the
// wrong size, version or chunk size, or whose directory points anywhere but
// at the tables' fixed places, is DISKLIBERR_GENFILE (logged); read failures
// are FileIO errors. On failure nothing stays open and *genFile is
// untouched. The caller closes the result with GenFileClose.
[[nodiscard]] DiskLibError GenFileOpen(const char *path, GenFile **genFile);

// Closes the file and frees the record. NULL is ignored.
void GenFileClose(GenFile *genFile);

// Reading fills each item's genNum from memory (0 when its table is absent)
// and never touches the file. Writing stores each item's genNum and writes
// the tables it touched, then, when it gave a table its place, the
// directory: the directory never points at a table not yet written. The
// first write error is returned; what was not written stays pending and is
// written by the next write. A chunk number without a place in the file is
// DISKLIBERR_GENFILE before anything changes.
[[nodiscard]] DiskLibError GenFileGenerationRW(GenFile *genFile, Bool read,
                                               DiskLibGenChunks *chunks);

// Compares a child's numbers with its parent's. On entry *flag says whether
// to collect the stale chunks. Collecting: *chunkSize is the child's stored
// chunk size (0 for a file that does not state it) and *chunks a new array
// (delete) of the stale chunks with genNum 0. Not collecting: *chunks is
// NULL and *flag says whether any chunk is stale. A chunk is stale when its
// table is only in the child, or when both hold it and the child's number is
// not 0 and below the parent's. A NULL file is DISKLIBERR_GENFILE.
[[nodiscard]] DiskLibError GenFileGetModifiedChunks(GenFile *childFile, GenFile *parentFile,
                                                    Bool *flag, uint64 *chunkSize,
                                                    DiskLibGenChunks **chunks);

// Log listings of the non-zero numbers, from memory or from the file. The
// on-disk one returns the first read error, after logging its end line.
void GenFilePrintInMemoryGenFile(GenFile *genFile);
[[nodiscard]] DiskLibError GenFilePrintOnDiskGenFile(GenFile *genFile);

// Header readers. `buffer` receives the kGenFileVersionSize stored bytes;
// an expected version longer than 3 characters or a stored one whose first
// 3 characters differ from it is DISKLIBERR_GENFILE. Read errors are FileIO
// errors.
[[nodiscard]] DiskLibError GenFileGetVerifyVersion(FileIODescriptor *fd, const char *expected,
                                                   char *buffer);
[[nodiscard]] DiskLibError GenFileGetChunkSize(FileIODescriptor *fd, uint64 *chunkSize);
[[nodiscard]] DiskLibError GenFileGetGenNumSize(FileIODescriptor *fd, uint32 *genNumSize);
[[nodiscard]] uint64 GenFileGetCDOffset(void);
// Where a file offset inside the table area lies in the in-memory tables.
[[nodiscard]] uint64 GenFileFileToMemBufOffset(uint64 offset);

#endif
