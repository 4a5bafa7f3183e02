// Stand-in for the descriptor reader and writer until the descriptor module
// lands.

#include <cstdlib>

#include "ddb.h"
#include "descriptor.h"

// Fails on every call and leaves outDescFile, extents and cipherCtx untouched, so a caller must
// not read them as results.
DiskLibError DescriptorOpen(const char *fileName, DescriptorInfo **outDescFile,
                            uint32 diskOpenFlags, KeySafeUserRing *userRing,
                            DiskLibDataKeys *dataKeys, LinkExtent **extents,
                            CryptoSectorCipherCtx **cipherCtx) {
  (void)fileName;
  (void)outDescFile;
  (void)diskOpenFlags;
  (void)userRing;
  (void)dataKeys;
  (void)extents;
  (void)cipherCtx;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

// Succeeds only when there is nothing to write. A changed descriptor is refused and keeps
// hasChanged set; descFile must not be NULL.
DiskLibError DescriptorWrite(DescriptorInfo *descFile, LinkExtent *extents) {
  (void)extents;
  if (!descFile->hasChanged) {
    return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
  }
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

// Frees the descriptor with all it owns, so its strings must come from malloc or strdup. NULL is
// accepted.
void DescriptorFree(DescriptorInfo *descFile) {
  if (descFile == NULL) {
    return;
  }
  // The extent lines go first, since they are reached through the array freed next.
  for (int i = 0; i < descFile->numExtents; i++) {
    free(descFile->extentDescriptor[i].extentLine);
  }
  free(descFile->extentDescriptor);
  free(descFile->parentFileNameHint);
  free(descFile->fileName);
  free(descFile->genFilePath);
  DDBDestroy(descFile->ddb);
  free(descFile);
}

DiskLibError DiskLinkWriteDescriptor(const DiskLibCreateParam *createParam,
                                     CryptoSectorCipherCtx *cipherCtx, const char *genFile) {
  (void)createParam;
  (void)cipherCtx;
  (void)genFile;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
