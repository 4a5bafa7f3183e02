/*
 * Checks the registry that maps each extent type to its table and hooks, and the record of host
 * service calls. The look-ups trigger registration themselves, so no test sets the library up
 * first. The registry is shared by the whole process, so the test that swaps a kind must put the
 * real record back before others rely on it. Out-of-range types end the process and are therefore
 * tried in death tests.
 */
#include "extentKinds.h"

#include <gtest/gtest.h>

#include "blklstExtent.h"
#include "diskLibDevice.h"
#include "linkInt.h"
#include "zorbSparse.h"

namespace {

// The registry is filled on first use, without DiskLib_Init.
TEST(ExtentKindRegistryTest, EveryKindAndServiceIsRegisteredOnFirstUse) {
  for (int t = 0; t < TYPE_THIRDPARTY; t++) {
    SCOPED_TRACE(t);
    const DiskLibExtentKind &kind = DiskLibExtentKindOf((DiskLibExtentType)t);
    EXPECT_EQ(kind.type, (DiskLibExtentType)t);
    EXPECT_NE(kind.table, nullptr);
    // Both look-ups must agree, as the table is stored twice: in the kind's record and in the
    // interface array.
    EXPECT_EQ(kind.table, DiskLinkExtentInterface((DiskLibExtentType)t));
  }
  const DiskLibHostServices &s = DiskLibHostServicesOf();
  EXPECT_EQ(s.CheckOpenedDisk, DiskLibPartitionedDeviceSanity);
  EXPECT_EQ(s.GetPartitionList, DiskLibGetPartitionList);
  EXPECT_EQ(s.OpenCowHierarchy, ZorbSparse_OpenCowHierarchy);
  EXPECT_EQ(s.CloseCowHierarchy, ZorbSparse_CloseCowHierarchy);
  EXPECT_EQ(s.CombineClustered, ZorbSparseExtentCombine);
}

TEST(ExtentKindRegistryTest, OnlyTheBlockListKindHasItsHooks) {
  for (int t = 0; t < TYPE_THIRDPARTY; t++) {
    SCOPED_TRACE(t);
    const DiskLibExtentKind &kind = DiskLibExtentKindOf((DiskLibExtentType)t);
    EXPECT_EQ(kind.NameForLog != nullptr, t == TYPE_BLKLST);
    EXPECT_EQ(kind.BlockListHandle != nullptr, t == TYPE_BLKLST);
  }
  EXPECT_EQ(DiskLibExtentKindOf(TYPE_BLKLST).BlockListHandle, BlklstExtentGetHandle);
}

TEST(ExtentKindRegistryTest, NamesAreLoggedWithoutTheirSecrets) {
  const struct {
    const char *name;
    const char *shown;
  } kCases[] = {
      {"blklst://d@host?user/secret", "blklst://d@host?user/****"},
      {"BLKLST://d@host?u/pw", "BLKLST://d@host?u/****"},
      {"blklst://d@host?user", "blklst://d@host?user"},
      {"/dir/x?y/z.vd", "/dir/x?y/z.vd"},
      {"", ""},
  };
  // Only what follows the slash after the user is masked. The scheme matches in either case and
  // keeps its spelling, and a path holding both "?" and "/" but no scheme stays whole.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiskLibNameForLog(c.name), c.shown);
  }
  EXPECT_EQ(DiskLibNameForLog(nullptr), "(null)");
}

// A kind registered again replaces the first record, table and hooks; the
// test puts the real one back.
TEST(ExtentKindRegistryTest, ASecondRegistrationReplacesTheFirst) {
  // A copy, not a reference: the look-up returns the registry's own entry, which the next
  // registration overwrites.
  const DiskLibExtentKind saved = DiskLibExtentKindOf(TYPE_NBD);
  const ExtentInterface fake = {.name = "fakeNbd"};
  DiskLibRegisterExtentKind({.type = TYPE_NBD, .table = &fake, .NameForLog = [](const char *) {
                               return std::string("hidden");
                             }});
  EXPECT_EQ(DiskLinkExtentInterface(TYPE_NBD), &fake);
  EXPECT_EQ(DiskLibNameForLog("nbd://x"), "hidden");
  // The registry still points at the local table, so this must run before the test returns. The
  // checks above are EXPECTs, which do not leave the test early on failure.
  DiskLibRegisterExtentKind(saved);
  EXPECT_EQ(DiskLinkExtentInterface(TYPE_NBD), saved.table);
  EXPECT_EQ(DiskLibNameForLog("nbd://x"), "nbd://x");
}

TEST(ExtentKindRegistryDeathTest, TypesBeyondTheKindsAreProgramErrors) {
  // The statement runs in a child process, so this one survives the exit. The empty pattern
  // accepts whatever is printed.
  EXPECT_EXIT((void)DiskLibExtentKindOf(TYPE_THIRDPARTY), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(DiskLibRegisterExtentKind({.type = TYPE_THIRDPARTY, .table = nullptr}),
              ::testing::ExitedWithCode(255), "");
}

}  // namespace
