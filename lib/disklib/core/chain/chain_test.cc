// Opening chains, information, the disk database on a handle.

#include <cstdlib>
#include <cstring>

#include "chainTestFixture.h"
#include "dataKeys.h"
#include "ddb.h"

namespace {

// Setting "a" again must change its value without moving it: the ids were added as a, b, c and are
// listed as c, b, a. The value of "c" lies above the largest signed 32-bit number, so a signed
// conversion would show.
TEST(DDBTest, NewestFirstUpdatesInPlaceAndReadsUnsigned) {
  DDB *ddb = DDBCreate();
  DDBSet(ddb, "a", "%s", "1");
  DDBSet(ddb, "b", "%s", "2");
  DDBSet(ddb, "c", "%u", 3000000000u);
  DDBSet(ddb, "a", "%s", "16heads");
  char **ids = DDBEnumerate(ddb);
  ASSERT_STREQ(ids[0], "c");
  EXPECT_STREQ(ids[1], "b");
  EXPECT_STREQ(ids[2], "a");
  EXPECT_EQ(ids[3], nullptr);
  // Each id is an allocation of its own, as is the array that holds them.
  for (char **p = ids; *p != NULL; p++) {
    free(*p);
  }
  free(ids);
  uint32 v = 0;
  EXPECT_TRUE(DDBGetUint32(ddb, "c", &v));
  EXPECT_EQ(v, 3000000000u);
  EXPECT_TRUE(DDBGetUint32(ddb, "a", &v));
  // Only the leading digits of "16heads" are read; the rest is ignored.
  EXPECT_EQ(v, 16u);
  EXPECT_FALSE(DDBGetUint32(ddb, "A", &v));  // ids are case-sensitive
  EXPECT_EQ(DDBGet(ddb, "missing"), nullptr);
  DDBDestroy(ddb);
}

using ChainOpenTest = ChainFixture;

// The handle is opened writable, yet only the top link is: the two links below it get the
// read-only flag. Node 3 is NULL because the list ends at the base, and the chain counts as
// complete since that base has no parent.
TEST_F(ChainOpenTest, ThreeLinksOpenWithParentsReadOnly) {
  MakeThree();
  DiskHandle h = Open("/d/top");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(LinkOf(Node(h, 0)->hdr)->openFlags & DISKLIB_OPEN_READ_ONLY);
  EXPECT_TRUE(LinkOf(Node(h, 1)->hdr)->openFlags & DISKLIB_OPEN_READ_ONLY);
  EXPECT_TRUE(LinkOf(Node(h, 2)->hdr)->openFlags & DISKLIB_OPEN_READ_ONLY);
  EXPECT_EQ(Node(h, 3), nullptr);
  EXPECT_TRUE(ChainOf(h->hdr)->complete);

  DiskLibInfo *info = NULL;
  ASSERT_EQ(Kind(DiskLib_GetInfo(h, &info)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(info->capacity, 4096u);
  EXPECT_EQ(info->numLinks, 3);
  // The content ID is the top link's, while the parent ID two lines down comes from the other end
  // of the chain.
  EXPECT_EQ(info->CID, 0x300u);
  EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID);  // the bottom link's
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  EXPECT_FALSE(info->bottomEmpty);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// The base and top get different create types so that the answer shows which link it came from.
// Opened alone, the top is also the bottom and reports sparse; with its parents open, the flat
// base decides.
TEST_F(ChainOpenTest, InfoFieldsComeFromTopAndBottom) {
  MakeThree();
  memStore.disks["/d/base"].createType = CREATETYPE_MONOLITHICFLAT;
  memStore.disks["/d/top"].createType = CREATETYPE_MONOLITHICSPARSE;
  DiskHandle h = Open("/d/top", 0);  // the top link alone
  DiskLibInfo *info = NULL;
  ASSERT_EQ(Kind(DiskLib_GetInfo(h, &info)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(info->numLinks, 1);
  // With one link open, the parent ID and hint are those the top stores for its unopened parent.
  EXPECT_EQ(info->parentCID, 0x200u);
  EXPECT_STREQ(info->parentFileNameHint, "/d/mid");
  EXPECT_EQ(info->createType, CREATETYPE_MONOLITHICSPARSE);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);

  h = Open("/d/top");
  ASSERT_EQ(Kind(DiskLib_GetInfo(h, &info)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(info->createType, CREATETYPE_MONOLITHICFLAT);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// Child and parent ID are both 0x100, which marks a child whose content has not changed since it
// was made. Flags of 0 leave the base unopened, so the child is the bottom link that bottomEmpty
// speaks of.
TEST_F(ChainOpenTest, OneLinkBottomEmptyWhenCIDEqualsParentCID) {
  memStore.Add("/d/base", {64}, 0x100);
  memStore.Add("/d/child", {64}, 0x100, 0x100, "base");
  DiskHandle h = Open("/d/child", 0);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(Kind(DiskLib_GetInfo(h, &info)), DISKLIBERR_SUCCESS);
  EXPECT_TRUE(info->bottomEmpty);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// One broken chain and the error its opening must give. `setUp` is a plain function pointer, so
// the lambdas in the table cannot capture anything; they fill the global store when the test runs.
// `name` becomes part of the test's name and must be unique and free of spaces.
struct BadChainCase {
  const char *name;
  void (*setUp)();
  DiskLibErrorType expected;
};

const BadChainCase kBadChains[] = {
    {"ParentCIDMismatchIsCIDMismatch",
     [] {
       // The top expects a parent with ID 0x999, but the base carries 0x100.
       memStore.Add("/d/base", {64}, 0x100);
       memStore.Add("/d/top", {64}, 0x300, 0x999, "base");
     },
     DISKLIBERR_CID_MISMATCH},
    {"CapacityMismatchIsCIDMismatch",
     [] {
       // The IDs agree here, so the differing sizes, 32 and 64 sectors, are the only reason left
       // to refuse the chain.
       memStore.Add("/d/base", {32}, 0x100);
       memStore.Add("/d/top", {64}, 0x300, 0x100, "base");
     },
     DISKLIBERR_CID_MISMATCH},
    {"MissingParentIsOpenParent", [] { memStore.Add("/d/top", {64}, 0x300, 0x100, "gone"); },
     DISKLIBERR_OPENPARENT},
    {"SelfParentIsInvalidDisk", [] { memStore.Add("/d/top", {64}, 0x300, 0x300, "top"); },
     DISKLIBERR_INVALIDDISK},
    // Following the parents of a chain that loops would never end.
    {"ParentLoopIsTooManyRedo",
     [] {
       // Each disk names the other as its parent with the matching ID and the same size. No
       // pairwise check can fail, so only a bound on the number of links ends the walk.
       memStore.Add("/d/a", {64}, 0x100, 0x300, "top");
       memStore.Add("/d/top", {64}, 0x300, 0x100, "a");
     },
     DISKLIBERR_TOOMANYREDO},
    {"LongerParentLoopIsTooManyRedo",
     [] {
       // The loop runs between mid and base and never returns to the top, so comparing each parent
       // with the disk first opened would not find it.
       memStore.Add("/d/top", {64}, 0x300, 0x200, "mid");
       memStore.Add("/d/mid", {64}, 0x200, 0x100, "base");
       memStore.Add("/d/base", {64}, 0x100, 0x200, "mid");
     },
     DISKLIBERR_TOOMANYREDO},
    {"DirectoryComparisonIsCaseSensitive",
     [] { memStore.Add("/d/top", {64}, 0x300, 0x300, "/D/top"); }, DISKLIBERR_OPENPARENT},
    {"ZeroLengthExtentIsInvalidDisk",
     [] {
       // The first extent is valid; the empty second one alone must make the disk invalid.
       memStore.Add("/d/top", {64, 0}, 0x300);
     },
     DISKLIBERR_INVALIDDISK},
};

// Combines the in-memory store's fixture with the table, so that each row runs as a test of its
// own.
class BadChainTest : public ChainFixture, public ::testing::WithParamInterface<BadChainCase> {};

TEST_P(BadChainTest, OpenFailsAndClosesWhatItOpened) {
  // The store must be filled before the open, which reads the descriptors from it.
  GetParam().setUp();
  DiskHandle h = NULL;
  // Parents must be followed here, since most rows are broken only in the step from a child to its
  // parent.
  EXPECT_EQ(Kind(DiskLib_Open("/d/top", DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h)),
            GetParam().expected);
  EXPECT_EQ(h, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Chains, BadChainTest, ::testing::ValuesIn(kBadChains),
                         [](const auto &info) { return std::string(info.param.name); });

using ChainDBTest = ChainFixture;

// The database needs the whole chain: with only the top open, both reading and writing are
// refused, even for a key that the top itself holds.
TEST_F(ChainDBTest, PartialChainRefusesAndParentValuesAreFound) {
  MakeThree();
  memStore.disks["/d/base"].ddb = {{"adapterType", "ide"}, {"geometry.heads", "16abc"}};
  memStore.disks["/d/top"].ddb = {{"adapterType", "lsilogic"}};
  DiskHandle h = Open("/d/top", 0);
  char *value = NULL;
  EXPECT_EQ(Kind(DiskLib_DBGet(h, "adapterType", &value)), DISKLIBERR_PARTIALCHAIN);
  EXPECT_EQ(Kind(DiskLib_DBSet(h, "x", "1")), DISKLIBERR_PARTIALCHAIN);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);

  h = Open("/d/top");
  ASSERT_EQ(Kind(DiskLib_DBGet(h, "adapterType", &value)), DISKLIBERR_SUCCESS);
  // Both top and base have this key, and the value nearest to the top wins.
  EXPECT_STREQ(value, "lsilogic");
  free(value);
  uint32 heads = 0;
  // The top lacks this key, so the search goes on down to the base, where "16abc" again counts as
  // 16.
  EXPECT_TRUE(DiskLibDBGetUint32(h, "geometry.heads", &heads));
  EXPECT_EQ(heads, 16u);
  // A missing key is no error for DBGet, which succeeds with a NULL value; the numeric getter
  // reports it as FALSE.
  ASSERT_EQ(Kind(DiskLib_DBGet(h, "missing", &value)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(DiskLibDBGetUint32(h, "missing", &heads));
  EXPECT_FALSE(DiskLibIsThinProv(h));

  char **ids = DiskLib_DBEnum(h);
  int n = 0;
  for (char **p = ids; *p != NULL; p++, n++) {
    free(*p);
  }
  free(ids);
  // The three are adapterType from the top and again from the base, and geometry.heads from the
  // base.
  EXPECT_EQ(n, 3);  // duplicates kept
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// Three geometry values and then thinProvisioned make four entries. The later change of
// geometry.heads must neither add a fifth nor move it to the front, so it keeps index 2. The
// cylinder count exceeds the signed 32-bit range to check that it survives the trip through text.
TEST_F(ChainDBTest, SetWritesTheTopDescriptorAndGeometryRoundTrips) {
  MakeThree();
  DiskHandle h = Open("/d/top");
  DiskGeometry g = {3000000000u, 255, 63};
  ASSERT_EQ(Kind(DiskLibSetGeometry(h, &g, FALSE)), DISKLIBERR_SUCCESS);
  DiskGeometry back = {};
  ASSERT_EQ(Kind(DiskLibGetGeometry(h, &back, FALSE)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(back.cylinders, 3000000000u);
  EXPECT_EQ(back.heads, 255u);
  // Only the geometry for FALSE was stored, so asking for the other one fails.
  EXPECT_EQ(Kind(DiskLibGetGeometry(h, &back, TRUE)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_DBSet(h, "thinProvisioned", "1")), DISKLIBERR_SUCCESS);
  EXPECT_TRUE(DiskLibIsThinProv(h));
  ASSERT_EQ(Kind(DiskLib_DBSet(h, "geometry.heads", "16")), DISKLIBERR_SUCCESS);
  const MemDisk &top = memStore.disks["/d/top"];
  ASSERT_EQ(top.ddb.size(), 4u);  // updated in place, newest first
  EXPECT_EQ(top.ddb[0].first, "thinProvisioned");
  EXPECT_EQ(top.ddb[2].first, "geometry.heads");
  EXPECT_EQ(top.ddb[2].second, "16");
  // Database writes must not reach the parents.
  EXPECT_TRUE(memStore.disks["/d/base"].ddb.empty());
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// A NULL hint in SetInfo means "leave as it is", not "clear": the new CID is stored while "/d/mid"
// stays.
TEST_F(ChainDBTest, SetInfoKeepsHintOnNullAndReturnsExtentErrors) {
  MakeThree();
  DiskHandle h = Open("/d/top", 0);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(Kind(DiskLib_GetInfo(h, &info)), DISKLIBERR_SUCCESS);
  // The string is freed by hand because setting the pointer to NULL would otherwise lose it;
  // DiskLib_FreeInfo later releases the rest.
  free(info->parentFileNameHint);
  info->parentFileNameHint = NULL;
  info->CID = 0x777;
  ASSERT_EQ(Kind(DiskLib_SetInfo(h, info)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(memStore.disks["/d/top"].CID, 0x777u);
  EXPECT_EQ(memStore.disks["/d/top"].parentHint, "/d/mid");
  // The injected failure must come back to the caller, and the stored CID must remain 0x777
  // instead of becoming 0x888.
  memStore.Extent("/d/top").setInfoError = DiskLib_MakeErrorFromSystem(EIO);
  info->CID = 0x888;
  EXPECT_EQ(Kind(DiskLib_SetInfo(h, info)), DISKLIBERR_SYSTEM);
  EXPECT_EQ(memStore.disks["/d/top"].CID, 0x777u);
  DiskLib_FreeInfo(info);
  // Cleared so that the injected error cannot affect the close.
  memStore.Extent("/d/top").setInfoError = 0;
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// The new ID must differ from the old 0x300 and also avoid 0 and the value that stands for "no
// parent". The handle and the stored descriptor must agree on it afterwards.
TEST_F(ChainDBTest, UpdateContentIDStoresANewId) {
  MakeThree();
  DiskHandle h = Open("/d/top");
  ASSERT_EQ(Kind(DiskLib_UpdateContentID(h)), DISKLIBERR_SUCCESS);
  DiskContentID cid = 0;
  ASSERT_EQ(Kind(DiskLib_GetContentID(h, &cid)), DISKLIBERR_SUCCESS);
  EXPECT_NE(cid, 0x300u);
  EXPECT_NE(cid, 0u);
  EXPECT_NE(cid, DISKLIB_NO_PARENT_CID);
  EXPECT_EQ(memStore.disks["/d/top"].CID, cid);
  EXPECT_EQ(Kind(DiskLib_GetContentID(h, NULL)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// Three refusals in turn: the writable top is not encrypted, the parent is open read-only, and an
// encrypted top is given an empty key set.
TEST_F(ChainDBTest, RekeyRefusesUnencryptedAndKeylessLinks) {
  MakeThree();
  DiskHandle h = Open("/d/top");
  ChainLink *top = Node(h, 0);
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  EXPECT_EQ(Kind(DiskLinkRekey(top->hdr, h->hdr, keys, NULL)), DISKLIBERR_NOTENCRYPTED);
  EXPECT_EQ(Kind(DiskLinkRekey(Node(h, 1)->hdr, h->hdr, keys, NULL)), DISKLIBERR_RDONLY);
  DiskLibDataKeysDestroy(keys);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  // Set between the two opens, so that the second handle meets an encrypted disk.
  memStore.disks["/d/top"].encrypted = TRUE;
  h = Open("/d/top");
  keys = DiskLibDataKeysCreate();
  EXPECT_EQ(Kind(DiskLinkRekey(Node(h, 0)->hdr, h->hdr, keys, NULL)), DISKLIBERR_NEEDKEY);
  DiskLibDataKeysDestroy(keys);
  EXPECT_EQ(Kind(DiskLinkGrow(Node(h, 0)->hdr, NULL, 0, ADAPTER_IDE, FALSE, NULL, NULL)),
            DISKLIBERR_NOTSUPPORTED);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

}  // namespace

namespace {

// Consistency checks of a chain: each link's extents are checked, the
// results kept when any part found something, handed back to the parts
// that made them for a repair, and freed whole, on every path.
class ChainCheckTest : public ChainFixture {
 protected:
  // The count covers results from all extents. Checking it after each test catches a leak on
  // failure paths too, where a test holds no pointer it could free.
  void TearDown() override {
    EXPECT_EQ(MemExtentData::liveCheckResults, 0);
    ChainFixture::TearDown();
  }
  // The findings are reset first, so needsRepair tells of this check alone.
  DiskLibError Check(DiskHandle h, void **priv) {
    consistency_ = DiskLibConsistencyError{};
    return DISKLIB_SLOT(ChainInterface, h->hdr, Check)(h->hdr, &consistency_, priv);
  }
  DiskLibError Repair(DiskHandle h, void *priv) {
    return DISKLIB_SLOT(ChainInterface, h->hdr, Repair)(h->hdr, priv);
  }
  // The free slot takes only the results; the handle serves to find the interface.
  void Free(DiskHandle h, void *priv) {
    DISKLIB_SLOT(ChainInterface, h->hdr, CheckResultsFree)(priv);
  }
  DiskLibConsistencyError consistency_{};
};

// A clean check hands back NULL, so this test has nothing to free.
TEST_F(ChainCheckTest, NothingFoundGivesNoResults) {
  memStore.Add("/d/base", {64, 64}, 0x100);
  DiskHandle h = Open("/d/base");
  void *priv = NULL;
  EXPECT_EQ(Kind(Check(h, &priv)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(priv, nullptr);
  EXPECT_FALSE(consistency_.needsRepair);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// Only the middle of three extents finds something. Its result must return to that extent, so the
// repair counts are 0, 1, 0; handing results out by their position among the findings would repair
// extent 0 instead.
TEST_F(ChainCheckTest, ResultsGoBackToTheExtentThatFoundThem) {
  memStore.Add("/d/base", {64, 64, 64}, 0x100);
  memStore.Extent("/d/base", 1).checkFinds = TRUE;
  DiskHandle h = Open("/d/base");
  void *priv = NULL;
  ASSERT_EQ(Kind(Check(h, &priv)), DISKLIBERR_SUCCESS);
  ASSERT_NE(priv, nullptr);
  EXPECT_TRUE(consistency_.needsRepair);
  EXPECT_EQ(MemExtentData::liveCheckResults, 1);
  EXPECT_EQ(Kind(Repair(h, priv)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(memStore.Extent("/d/base", 0).repairs, 0);
  EXPECT_EQ(memStore.Extent("/d/base", 1).repairs, 1);
  EXPECT_EQ(memStore.Extent("/d/base", 2).repairs, 0);
  // Repair leaves the results alive; freeing them remains the caller's task.
  Free(h, priv);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// Two links have findings while the base fails. The error discards everything: the caller gets
// NULL, and the count in TearDown shows that the results already made were freed.
TEST_F(ChainCheckTest, AFailingPartFreesWhatOthersFound) {
  MakeThree();
  memStore.Extent("/d/top").checkFinds = TRUE;
  memStore.Extent("/d/mid").checkFinds = TRUE;
  memStore.Extent("/d/base").checkError = DiskLib_MakeError(DISKLIBERR_NOIO, 0);
  DiskHandle h = Open("/d/top");
  void *priv = NULL;
  EXPECT_EQ(Kind(Check(h, &priv)), DISKLIBERR_NOIO);
  EXPECT_EQ(priv, nullptr);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// Checking a read-only parent is allowed, repairing it is not. The top's repair has been done by
// the time mid refuses, and it is not undone.
TEST_F(ChainCheckTest, ReadOnlyParentRefusesItsRepair) {
  MakeThree();
  memStore.Extent("/d/top").checkFinds = TRUE;
  memStore.Extent("/d/mid").checkFinds = TRUE;
  DiskHandle h = Open("/d/top");
  void *priv = NULL;
  ASSERT_EQ(Kind(Check(h, &priv)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(MemExtentData::liveCheckResults, 2);
  EXPECT_EQ(Kind(Repair(h, priv)), DISKLIBERR_RDONLY);
  EXPECT_EQ(memStore.Extent("/d/top").repairs, 1);
  EXPECT_EQ(memStore.Extent("/d/mid").repairs, 0);
  // Results must be freed after a failed repair as well.
  Free(h, priv);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

}  // namespace
