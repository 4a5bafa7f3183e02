// The clustered-file-system extent kinds: refused on this host.

#include "zorbStub.h"

#include "diskLibResult.h"
#include "doNothing.h"
#include "log.h"
#include "extentKinds.h"

DiskLibError ZorbExtentStubOpen(uint32, DiskLibPermission, const char *, const char *, size_t,
                                uint64, uint64, CryptoSectorCipherCtx *, DiskLibObject **) {
  Warning("ZorbExtentOpen: Zorb not supported on this product.\n");
  return Fail(DISKLIBERR_NOTSUPPORTED);
}

DiskLibError ZorbExtentStubIsCreateParamValid(const DiskLibExtentCreateParam *) {
  return Fail(DISKLIBERR_NOTSUPPORTED);
}

DiskLibError ZorbExtentStubWriteDescriptorLine(const DiskLibExtentCreateParam *, const char *,
                                               char **text) {
  *text = NULL;
  Log("ZorbExtentWriteDescriptorLine: Zorb not supported on this product.\n");
  return Fail(DISKLIBERR_NOTSUPPORTED);
}

Bool ZorbExtentIsLegacyDisk(AIOHandle) {
  return FALSE;
}

Bool ZorbSparseIsLegacyDisk(AIOHandle) {
  return FALSE;
}

Bool ZorbRDMIsLegacyMapping(const char *) {
  return FALSE;
}

int ZorbFlatGetAioOpenFlags(uint32) {
  return 0;
}

void *ZorbFlatAllocateFileHandle(void) {
  return NULL;
}

DiskLibError ZorbFlatGetFileHandle(const char *, void **) {
  return Success();
}

DiskLibError ZorbFlatSetFileLengthArgs(void *, uint64) {
  return Success();
}

namespace {

// The table of every refused kind: it opens and creates nothing (no
// descriptor line either); the slots of open extents are empty, since no
// extent of these kinds exists, also those whose default does nothing.
constexpr ExtentInterface ZorbTable(const char *name) {
  return {
      .name = name,
      .Open = ZorbExtentStubOpen,
      .IsCreateParamValid = ZorbExtentStubIsCreateParamValid,
      .WriteDescriptorLine = ZorbExtentStubWriteDescriptorLine,
      .Periodic = nullptr,
      .InvalidateSectorChunks = nullptr,
      .GetAllocatedSectorChunks = nullptr,
  };
}

}  // namespace

const ExtentInterface zorbLegacySparseExtentInterface = ZorbTable("zorbLegacySparse");
const ExtentInterface zorbLegacyRDMExtentInterface = ZorbTable("zorbLegacyRDM");
const ExtentInterface zorbLegacyExtentInterface = ZorbTable("zorbLegacy");
const ExtentInterface zorbFlatDeltaExtentInterface = ZorbTable("zorbFlatDelta");
const ExtentInterface zorbRawExtentInterface = ZorbTable("zorbRaw");
const ExtentInterface zorbRDMExtentInterface = ZorbTable("zorbRDM");
const ExtentInterface zorbSparseExtentInterface = ZorbTable("zorbSparse");
const ExtentInterface zorbExtentInterface = ZorbTable("zorb");

void ZorbExtentRegister(void) {
  const struct {
    DiskLibExtentType type;
    const ExtentInterface *table;
  } kKinds[] = {
      {TYPE_ZORB, &zorbExtentInterface},
      {TYPE_LEGACYZORB, &zorbLegacyExtentInterface},
      {TYPE_ZORBSPARSE, &zorbSparseExtentInterface},
      {TYPE_ZORB_RDM, &zorbRDMExtentInterface},
      {TYPE_ZORB_RAW, &zorbRawExtentInterface},
      {TYPE_ZORB_FLATDELTA, &zorbFlatDeltaExtentInterface},
      {TYPE_LEGACYZORB_SPARSE, &zorbLegacySparseExtentInterface},
      {TYPE_LEGACYZORB_RDM, &zorbLegacyRDMExtentInterface},
  };
  for (const auto &k : kKinds) {
    DiskLibRegisterExtentKind({.type = k.type, .table = k.table});
  }
}
