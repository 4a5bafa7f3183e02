// Generation files. Their format is not built yet: creating and opening one
// is refused, so no link has a generation file.

#include "genFile.h"

namespace {

DiskLibError NotBuilt() {
  return DiskLib_MakeError(DISKLIBERR_GENFILE, 0);
}

}  // namespace

DiskLibError GenFileCreate(const char *path) {
  (void)path;
  return NotBuilt();
}

DiskLibError GenFileOpen(const char *path, GenFile **genFile) {
  (void)path;
  (void)genFile;
  return NotBuilt();
}

void GenFileClose(GenFile *genFile) {
  (void)genFile;
}

DiskLibError GenFileGenerationRW(GenFile *genFile, Bool read, DiskLibGenChunks *chunks) {
  (void)genFile;
  (void)read;
  (void)chunks;
  return NotBuilt();
}

DiskLibError GenFileGetModifiedChunks(GenFile *childFile, GenFile *parentFile, Bool *flag,
                                      uint64 *chunkSize, DiskLibGenChunks **chunks) {
  (void)childFile;
  (void)parentFile;
  (void)flag;
  (void)chunkSize;
  (void)chunks;
  return NotBuilt();
}

void GenFilePrintInMemoryGenFile(GenFile *genFile) {
  (void)genFile;
}

DiskLibError GenFilePrintOnDiskGenFile(GenFile *genFile) {
  (void)genFile;
  return NotBuilt();
}
