// Generation files: per-chunk generation numbers of a link, used to tell
// which chunks of a cached parent a child has changed.
#ifndef DISKLIB_GEN_FILE_H
#define DISKLIB_GEN_FILE_H

#include <vector>

#include "diskLibInt.h"

struct GenFile;

struct ChunkInfo {
  uint32 chunkNum;
  uint16 genNum;
};

// The exchange array of chunk numbers and their generation numbers.
struct DiskLibGenChunks {
  std::vector<ChunkInfo> chunks;
};

[[nodiscard]] DiskLibError GenFileCreate(const char *path);
[[nodiscard]] DiskLibError GenFileOpen(const char *path, GenFile **genFile);
void GenFileClose(GenFile *genFile);
[[nodiscard]] DiskLibError GenFileGenerationRW(GenFile *genFile, Bool read,
                                               DiskLibGenChunks *chunks);
[[nodiscard]] DiskLibError GenFileGetModifiedChunks(GenFile *childFile, GenFile *parentFile,
                                                    Bool *flag, uint64 *chunkSize,
                                                    DiskLibGenChunks **chunks);
void GenFilePrintInMemoryGenFile(GenFile *genFile);
[[nodiscard]] DiskLibError GenFilePrintOnDiskGenFile(GenFile *genFile);

#endif
