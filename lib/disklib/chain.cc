// The chain object. Not built yet: opening a disk is refused.

#include "diskLibInt.h"

namespace {

DiskLibError ChainOpen(const char *fileName, uint32 openFlags, size_t upperSize,
                       KeySafeUserRing *userRing, DiskLibObject **chain) {
  (void)fileName;
  (void)openFlags;
  (void)upperSize;
  (void)userRing;
  (void)chain;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

}  // namespace

const ChainInterface chainInterface = {
    .name = "chain",
    .Open = ChainOpen,
};
