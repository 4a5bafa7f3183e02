/*
 * Looks up extent types and checks that known kinds give their own tables, that TYPE_THIRDPARTY
 * gives NULL and that a type past it ends the process.
 */
#include "linkInt.h"

#include <gtest/gtest.h>

#include "flatExtent.h"
#include "sparseExtent.h"
#include "zeroExtent.h"

namespace {

TEST(ExtentTypeMapTest, BuiltKindsHaveTheirTables) {
  const struct {
    DiskLibExtentType type;
    const ExtentInterface *table;
    const char *name;
  } kCases[] = {
      {TYPE_SPARSE, &sparseExtentInterface, "sparse"},
      {TYPE_FLAT, &flatExtentInterface, "flat"},
      {TYPE_ZERO, &zeroExtentInterface, "Zero"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiskLinkExtentInterface(c.type), c.table);
    // The address pins the slot in the map, the name the table's own content.
    EXPECT_STREQ(DiskLinkExtentInterface(c.type)->name, c.name);
  }
}

TEST(ExtentTypeMapTest, KindsWithoutATableGiveNull) {
  EXPECT_EQ(DiskLinkExtentInterface(TYPE_VPCSPARSE), nullptr);
  EXPECT_EQ(DiskLinkExtentInterface(TYPE_THIRDPARTY), nullptr);
}

// The call runs in a child process, so its exit leaves the other tests running.
TEST(ExtentTypeMapDeathTest, TypeBeyondTheListIsAProgramError) {
  // Panic reports on stdout and exits with 255.
  EXPECT_EXIT((void)DiskLinkExtentInterface((DiskLibExtentType)(TYPE_THIRDPARTY + 1)),
              ::testing::ExitedWithCode(255), "");
}

}  // namespace
