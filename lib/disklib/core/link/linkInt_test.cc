/*
 * Checks the lookup from extent type to operations table through DiskLinkExtentInterface. The
 * types of the table-driven test must each give the exact table object of their kind,
 * TYPE_THIRDPARTY gives NULL, and a value past it ends the process. No test registers the kinds
 * itself, as the lookup does so when needed.
 */
#include "linkInt.h"

#include <gtest/gtest.h>

#include "blklstExtent.h"
#include "flatExtent.h"
#include "nbdExtent.h"
#include "sparseExtent.h"
#include "vpcFlat.h"
#include "vpcSparse.h"
#include "zeroExtent.h"
#include "zorbStub.h"

namespace {

TEST(ExtentTypeMapTest, EveryKindHasItsTable) {
  const struct {
    DiskLibExtentType type;
    const ExtentInterface *table;
    const char *name;
  } kCases[] = {
      {TYPE_SPARSE, &sparseExtentInterface, "sparse"},
      {TYPE_FLAT, &flatExtentInterface, "flat"},
      {TYPE_ZERO, &zeroExtentInterface, "Zero"},
      {TYPE_ZORB, &zorbExtentInterface, "zorb"},
      {TYPE_VPCSPARSE, &vpcSparseExtentInterface, "vpcSparse"},
      {TYPE_NBD, &nbdExtentInterface, "nbd"},
      {TYPE_VPCFLAT, &vpcFlatExtentInterface, "vpcFlat"},
      {TYPE_LEGACYZORB, &zorbLegacyExtentInterface, "zorbLegacy"},
      {TYPE_ZORBSPARSE, &zorbSparseExtentInterface, "zorbSparse"},
      {TYPE_BLKLST, &blklstExtentInterface, "blklst"},
      {TYPE_ZORB_RDM, &zorbRDMExtentInterface, "zorbRDM"},
      {TYPE_ZORB_RAW, &zorbRawExtentInterface, "zorbRaw"},
      {TYPE_ZORB_FLATDELTA, &zorbFlatDeltaExtentInterface, "zorbFlatDelta"},
      {TYPE_LEGACYZORB_SPARSE, &zorbLegacySparseExtentInterface, "zorbLegacySparse"},
      {TYPE_LEGACYZORB_RDM, &zorbLegacyRDMExtentInterface, "zorbLegacyRDM"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiskLinkExtentInterface(c.type), c.table);
    // The pointer check alone would pass if the expected table were listed under the wrong label;
    // the name stored in the table ties the two together.
    EXPECT_STREQ(DiskLinkExtentInterface(c.type)->name, c.name);
  }
}

// NULL is a normal answer here, unlike the panic for the next higher value.
TEST(ExtentTypeMapTest, ThirdPartyKindHasNoTable) {
  EXPECT_EQ(DiskLinkExtentInterface(TYPE_THIRDPARTY), nullptr);
}

TEST(ExtentTypeMapDeathTest, TypeBeyondTheListIsAProgramError) {
  // Panic reports on stdout and exits with 255.
  EXPECT_EXIT((void)DiskLinkExtentInterface((DiskLibExtentType)(TYPE_THIRDPARTY + 1)),
              ::testing::ExitedWithCode(255), "");
}

}  // namespace
