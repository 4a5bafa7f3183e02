// Child disks made on top of disks on real files.

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "dataKeys.h"
#include "keySafe.h"
#include "fileOpsTestFixture.h"
#include "legacyDiskTestUtil.h"
#include "logCapture.h"

namespace {

// Makes small parent disks on disk, creates children of them, and checks the returned errors, the
// logged messages, the descriptor text and which files exist afterwards. The usual path is to open
// a parent, fill a parameter block with DiskLib_CreateCreateParam, pass it to DiskLib_CreateChild,
// then reopen the child with its parents. Several tests fill the block by hand to reach refusals
// that the normal path does not produce. The fixture keeps one flat parent open throughout a test,
// and its other fields describe the latest child made through its helper. Capacities and offsets
// are in 512-byte sectors, so 2048 is 1 MiB.
constexpr SectorType kCapacity = 2048;

// Every test starts with parent_ open on a flat disk. MakeChild leaves name_ and param_ behind for
// the checks, and ChildText reads whatever file name_ names at that moment.
class ChildTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    MakeFlatDisk("parent.dsk", "monolithicFlat", {"parent-flat.dsk"}, kCapacity);
    // Flags of 0 open this one link for writing, which the first test needs when it changes the
    // parent behind the child's back.
    ASSERT_EQ(DiskLib_Open(Path("parent.dsk").c_str(), 0, NULL, &parent_), 0u);
  }
  void TearDown() override {
    // A test that closes the parent itself must set parent_ to NULL, or the handle would be closed
    // twice here.
    if (parent_ != NULL) {
      EXPECT_EQ(DiskLib_Close(parent_), 0u);
    }
    FileOpsTest::TearDown();
  }

  // A monolithic sparse child `name` of the parent with grain size 0.
  DiskLibError MakeChild(const std::string &name) {
    // The parameter block keeps a pointer to the characters of this string, not a copy, so the
    // path is stored in the fixture, where it lives as long as param_.
    name_ = Path(name);
    DiskLibCreateParam p = {};
    EXPECT_EQ(DiskLib_CreateCreateParam(parent_, name_.c_str(), &p), 0u);
    EXPECT_EQ(p.type, CREATETYPE_MONOLITHICSPARSE);
    // 0 asks DiskLib_CreateChild to choose the grain size. It writes its choice back into the
    // block, which the first test sees as 128.
    p.u.monoSparse.grainSize = 0;
    DiskLibError err = DiskLib_CreateChild(parent_, &p);
    // Copied after the call, because the creation fills in the grain size, capacity and adapter
    // type.
    param_ = p;
    return err;
  }

  // Returns the part of the child file that holds its embedded descriptor: up to 20 sectors (10240
  // bytes) starting at sector 1, after the header sector.
  std::string ChildText() {
    std::string file = ReadFile(name_);
    // substr throws when the start lies past the end, so a short or missing child gives an empty
    // text and the caller's find fails as an ordinary expectation.
    return file.size() > 512 ? file.substr(512, 20 * 512) : "";
  }

  DiskHandle parent_ = NULL;
  DiskLibCreateParam param_ = {};
  std::string name_;
};

TEST_F(ChildTest, ChildReadsTheParentKeepsItsOwnWritesAndNoticesAChangedParent) {
  ASSERT_EQ(MakeChild("child.dsk"), 0u);
  EXPECT_EQ(param_.u.monoSparse.grainSize, 128u);
  EXPECT_EQ(param_.u.monoSparse.capacity, kCapacity);
  EXPECT_EQ(param_.adapterType, ADAPTER_IDE);
  EXPECT_NE(ChildText().find("parentFileNameHint=\"parent.dsk\""), std::string::npos)
      << ChildText();
  // The child records the content id its parent had at creation. The last step of this test
  // depends on that record going stale.
  EXPECT_NE(ChildText().find("parentCID=0000002a"), std::string::npos) << ChildText();
  EXPECT_NE(ChildText().find("createType=\"monolithicSparse\""), std::string::npos);

  DiskHandle child = NULL;
  ASSERT_EQ(DiskLib_Open(name_.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &child), 0u);
  std::string data(kCapacity * 512, '\0');
  ASSERT_EQ(DiskLib_Read(child, 0, kCapacity, reinterpret_cast<uint8 *>(data.data()), NULL, NULL),
            0u);
  // A new child holds no data of its own, so the whole range has to come from the parent.
  EXPECT_TRUE(data == Pattern(0, kCapacity));
  std::string mine(8 * 512, 'c');
  // Sectors 100 to 107 lie inside the first grain (0 to 127), so this write covers only part of a
  // grain.
  ASSERT_EQ(DiskLib_Write(child, 100, 8, reinterpret_cast<uint8 *>(mine.data()), NULL, NULL), 0u);
  std::string back(8 * 512, '\0');
  ASSERT_EQ(DiskLib_Read(child, 100, 8, reinterpret_cast<uint8 *>(back.data()), NULL, NULL), 0u);
  EXPECT_TRUE(back == mine);
  EXPECT_EQ(DiskLib_Close(child), 0u);
  // Reads the parent's extent file directly, to show that the write through the child did not
  // reach it.
  EXPECT_TRUE(ReadFile(Path("parent-flat.dsk")) == Pattern(0, kCapacity));

  // The parent written on its own takes a new content id.
  ASSERT_EQ(DiskLib_Write(parent_, 5, 1, reinterpret_cast<uint8 *>(mine.data()), NULL, NULL), 0u);
  EXPECT_EQ(DiskLib_Close(parent_), 0u);
  // Tells TearDown that the handle is already closed.
  parent_ = NULL;
  // The child still records 0000002a, which no longer matches the parent, so opening the chain
  // must fail. No handle results, and nothing is closed afterwards.
  EXPECT_EQ(
      DISKLIB_ERROR_TYPE(DiskLib_Open(name_.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &child)),
      DISKLIBERR_CID_MISMATCH);
}

// A bare file name is only right as a hint when child and parent share a directory. The first test
// covers that case; here the directories differ, so the full path must be stored.
TEST_F(ChildTest, HintIsTheNameAloneOnlyInTheParentsExactDirectory) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(MakeChild("sub/child.dsk"), 0u);
  std::string full = Path("parent.dsk");
  EXPECT_NE(ChildText().find("parentFileNameHint=\"" + full + "\""), std::string::npos)
      << ChildText();

  // The same directory reached through a name that differs in letter case
  // is another directory on this file system.
  std::string upper = dir_.path();
  // Finds the last component of the test directory's path, so that only its first letter changes
  // and the new directory becomes a sibling of the old one.
  size_t slash = upper.rfind('/');
  upper[slash + 1] = (char)toupper(upper[slash + 1]);
  // The check is skipped when the letter has no other upper case form, or when mkdir fails, as it
  // does on a file system that ignores case, where the name already exists.
  if (upper != dir_.path() && mkdir(upper.c_str(), 0755) == 0) {
    // Set by hand, since MakeChild would put the child under the test directory; ChildText reads
    // through name_.
    name_ = upper + "/child.dsk";
    DiskLibCreateParam p = {};
    ASSERT_EQ(DiskLib_CreateCreateParam(parent_, name_.c_str(), &p), 0u);
    ASSERT_EQ(DiskLib_CreateChild(parent_, &p), 0u);
    EXPECT_NE(ChildText().find("parentFileNameHint=\"" + full + "\""), std::string::npos)
        << ChildText();
    // This directory lies outside the test directory, so it is removed here, file first because
    // rmdir needs it empty.
    unlink(name_.c_str());
    rmdir(upper.c_str());
  }
}

TEST_F(ChildTest, CreateParamFollowsTheParentType) {
  DiskLibCreateParam p;
  std::string name = Path("c.dsk");
  // Filled with junk so that the null and FALSE checks below pass only if the call really writes
  // those fields.
  memset(&p, 0xAB, sizeof p);
  ASSERT_EQ(DiskLib_CreateCreateParam(parent_, name.c_str(), &p), 0u);
  EXPECT_EQ(p.type, CREATETYPE_MONOLITHICSPARSE);
  // Compares pointers, not text: the block borrows the caller's string, which must outlive it.
  EXPECT_EQ(p.u.monoSparse.fileName, name.c_str());
  EXPECT_EQ(p.u.monoSparse.grainSize, diskLibMiscOptions.redoGrainSize);
  EXPECT_EQ(p.cryptoType, nullptr);
  EXPECT_FALSE(p.genLink);

  MakeFlatDisk("split.dsk", "twoGbMaxExtentFlat", {"split-f001.dsk"}, kCapacity);
  DiskHandle split = NULL;
  ASSERT_EQ(DiskLib_Open(Path("split.dsk").c_str(), 0, NULL, &split), 0u);
  // The same block is used again without clearing, so each call must replace what the previous
  // parent type left in it.
  ASSERT_EQ(DiskLib_CreateCreateParam(split, name.c_str(), &p), 0u);
  EXPECT_EQ(p.type, CREATETYPE_2GBMAXEXTENTSPARSE);
  EXPECT_EQ(DiskLib_Close(split), 0u);

  // A fatal failure inside a helper only returns from the helper; this wrapper stops the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(sparseTest::MakeLegacyDisk(Path("legacy.dsk"), 4032));
  DiskHandle legacy = NULL;
  ASSERT_EQ(DiskLib_Open(Path("legacy.dsk").c_str(), 0, NULL, &legacy), 0u);
  ASSERT_EQ(DiskLib_CreateCreateParam(legacy, name.c_str(), &p), 0u);
  EXPECT_EQ(p.type, CREATETYPE_LEGACYSPARSE);
  EXPECT_EQ(p.u.legacySparse.fileName, name.c_str());
  EXPECT_FALSE(p.u.legacySparse.dynamicAllocGT);
  EXPECT_EQ(DiskLib_Close(legacy), 0u);
  EXPECT_EQ(DiskLib_CreateCreateParam(NULL, name.c_str(), &p), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(ChildTest, RefusalsCreateNothing) {
  std::string name = Path("c.dsk");
  struct Case {
    const char *what;
    DiskLibCreateType type;
    DiskLibErrorType expected;
    // The number in "makes no sense" is the requested child type. In "Invalid child type" it is 3
    // for two different children, which matches the parent's type: the first row shows that
    // monolithicFlat prints as 3.
    const char *logged;
  } cases[] = {
      {"flat child", CREATETYPE_MONOLITHICFLAT, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Child type makes no sense (3)\n"},
      {"legacy child of a current parent", CREATETYPE_LEGACYSPARSE, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Invalid child type (3)\n"},
      {"legacy clustered child", CREATETYPE_LEGACYZORB_SPARSE, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Invalid child type (3)\n"},
      {"out of range", (DiskLibCreateType)77, DISKLIBERR_INVAL,
       "DISKLIB-LIB   : Child type makes no sense (77)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DiskLibCreateParam p = {};
    p.type = c.type;
    p.u.monoSparse.fileName = name.c_str();
    // A new capture for each case keeps one case's messages from satisfying the next.
    testSupport::LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_CreateChild(parent_, &p)), c.expected);
    EXPECT_TRUE(log.Logged(c.logged)) << log.logs();
    EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Failed to create link: "));
    EXPECT_FALSE(Exists(name));
  }
  DiskLibCreateParam p = {};
  // The type is acceptable here, so the missing file name is what causes the refusal.
  p.type = CREATETYPE_MONOLITHICSPARSE;
  EXPECT_EQ(DiskLib_CreateChild(parent_, &p), (DiskLibError)DISKLIBERR_INVAL);  // no name
  EXPECT_EQ(DiskLib_CreateChild(NULL, &p), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_CreateChild(parent_, NULL), (DiskLibError)DISKLIBERR_INVAL);
}

struct LoopCase {
  const char *what;
  // Disks made of one flat extent each: name, parent hint ("" for none).
  std::vector<std::pair<std::string, std::string>> disks;
  const char *child;
  // The result of opening differs by kind of loop, while creating a child gives
  // DISKLIBERR_TOOMANYREDO for every row.
  DiskLibErrorType open;  // opening "a.vd" with its parents
};

// Hints are relative to the directory of the disk that holds them, so sub/c.vd names its parent as
// ../a.vd. In the last row c.vd does not exist yet: opening fails on the missing parent, and the
// loop would only close once the child was made.
const LoopCase kLoops[] = {
    {"a disk that is its own parent", {{"a.vd", "a.vd"}}, "c.vd", DISKLIBERR_INVALIDDISK},
    {"two disks", {{"a.vd", "b.vd"}, {"b.vd", "a.vd"}}, "c.vd", DISKLIBERR_TOOMANYREDO},
    {"three disks",
     {{"a.vd", "b.vd"}, {"b.vd", "sub/c.vd"}, {"sub/c.vd", "../a.vd"}},
     "c.vd",
     DISKLIBERR_TOOMANYREDO},
    {"other spellings of the names",
     {{"a.vd", "./b.vd"}, {"b.vd", "sub/../a.vd"}},
     "c.vd",
     DISKLIBERR_TOOMANYREDO},
    {"a loop through the child to be made",
     {{"a.vd", "b.vd"}, {"b.vd", "c.vd"}},
     "c.vd",
     DISKLIBERR_OPENPARENT},
};

// A child of a disk whose chain of parents loops could never be opened:
// it is refused before anything is made, also when the disk is open
// without its parents (which is how the disk creation tool opens it).
TEST_F(ChildTest, ChildOfAChainThatLoopsIsRefusedAndNothingIsMade) {
  // Must exist even for rows with no disk in it, because the path sub/../a.vd resolves only
  // through a real directory.
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  for (const LoopCase &c : kLoops) {
    SCOPED_TRACE(c.what);
    for (const auto &[name, hint] : c.disks) {
      // Each round writes its disks over those of the same name from the round before, which is
      // why the handle is closed at the end of the loop body.
      MakeFlatDisk(name, "monolithicFlat", {name + "-flat"}, kCapacity, "0000002a", hint);
    }
    DiskHandle h = NULL;
    EXPECT_EQ(
        DISKLIB_ERROR_TYPE(DiskLib_Open(
            Path("a.vd").c_str(), DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY, NULL, &h)),
        c.open);
    // Opening without the parents succeeds although the chain loops, so the refusal below has to
    // come from DiskLib_CreateChild following the hints itself.
    ASSERT_EQ(
        DiskLib_Open(Path("a.vd").c_str(), DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY, NULL, &h),
        0u);
    std::string child = Path(c.child);
    DiskLibCreateParam p = {};
    p.type = CREATETYPE_MONOLITHICSPARSE;
    p.u.monoSparse.fileName = child.c_str();
    testSupport::LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_CreateChild(h, &p)), DISKLIBERR_TOOMANYREDO);
    EXPECT_TRUE(log.Logged("DISKLIB-CHAIN : The chain loops: ")) << log.logs();
    EXPECT_FALSE(Exists(child));
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
}

// The counterpart of the loop test: gone.vd is never made, and a chain that merely breaks off is
// no reason to refuse a child.
TEST_F(ChildTest, ChildOfADiskWhoseParentIsMissingIsStillMade) {
  MakeFlatDisk("a.vd", "monolithicFlat", {"a.vd-flat"}, kCapacity, "0000002a", "gone.vd");
  DiskHandle h = NULL;
  ASSERT_EQ(
      DiskLib_Open(Path("a.vd").c_str(), DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY, NULL, &h),
      0u);
  std::string child = Path("c.vd");
  DiskLibCreateParam p = {};
  // Only the type and file name are set; the zeroed rest is left for the creation to fill in.
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse.fileName = child.c_str();
  EXPECT_EQ(DiskLib_CreateChild(h, &p), 0u);
  EXPECT_TRUE(Exists(child));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(ChildTest, GenerationTrackingNeedsTheWholeChainAndOneGenerationFile) {
  DiskLibCreateParam p = {};
  std::string name = Path("c.dsk");
  ASSERT_EQ(DiskLib_CreateCreateParam(parent_, name.c_str(), &p), 0u);
  p.genLink = TRUE;
  // This parent has no parent of its own, so its chain is complete and the refusal concerns
  // generation tracking itself. The same request succeeds later on a parent that was created with
  // a generation file.
  EXPECT_EQ(DiskLib_CreateChild(parent_, &p), (DiskLibError)DISKLIBERR_INVGENCREATE);

  MakeFlatDisk("orphan.dsk", "monolithicFlat", {"orphan-flat.dsk"}, kCapacity, "0000002a",
               "parent.dsk");
  DiskHandle orphan = NULL;
  // The disk names a parent but is opened without it, so the open chain is incomplete, which gives
  // a different error from the one above.
  ASSERT_EQ(DiskLib_Open(Path("orphan.dsk").c_str(), 0, NULL, &orphan), 0u);
  EXPECT_EQ(DiskLib_CreateChild(orphan, &p), (DiskLibError)DISKLIBERR_INVGENCREATEOPENCHAIN);
  EXPECT_EQ(DiskLib_Close(orphan), 0u);
  EXPECT_FALSE(Exists(name));
}

// The data key set of an encrypted child holds references to the parent's
// keys: it is gone after every outcome, also a refusal.
TEST_F(ChildTest, EncryptedChildNeedsAKeyAndNeverKeepsAKeySet) {
  // Serves only as a non-null address. It cannot work as a cipher, so the call has to refuse
  // before encrypting anything.
  int fakeCipher = 0;
  KeySafeUserRing *ring = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  DiskLibCryptoCreateParam crypto = {};
  crypto.encryptData = TRUE;
  crypto.cipher = reinterpret_cast<const CryptoCipher *>(&fakeCipher);
  DiskLibCreateParam p = {};
  std::string name = Path("c.dsk");
  ASSERT_EQ(DiskLib_CreateCreateParam(parent_, name.c_str(), &p), 0u);
  p.cryptoType = &crypto;
  // Runs once with no key ring and once with a ring that has had no key added; both must end in
  // the same error.
  for (KeySafeUserRing *r : {(KeySafeUserRing *)NULL, ring}) {
    crypto.userRing = r;
    // Made anew each round, because the call releases the set and clears the pointer. The ring
    // stays with the test, which destroys it after the loop.
    crypto.dataKeys = DiskLibDataKeysCreate();  // left over from elsewhere
    EXPECT_EQ(DiskLib_CreateChild(parent_, &p), (DiskLibError)DISKLIBERR_NOKEY);
    EXPECT_EQ(crypto.dataKeys, nullptr);
    EXPECT_FALSE(Exists(name));
  }
  KeySafeUserRing_Destroy(ring);
}

TEST_F(ChildTest, CleanUpByNameRemovesEverySplitExtentAndReportsMissingOnes) {
  std::string name = Path("c.dsk");
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_2GBMAXEXTENTSPARSE;
  p.u.twoGBSparse.descriptorFile = name.c_str();
  // One sector more than two full extents needs a third, so the clean-up looks for c-s001.dsk to
  // c-s003.dsk.
  p.u.twoGBSparse.capacity = diskLibMiscOptions.twoGBSparseExtentSize * 2 + 1;
  // The contents are arbitrary, since the clean-up derives the names from the parameter block and
  // never needs valid disks. The second extent is left out on purpose.
  WriteFile(name, "d");
  WriteFile(Path("c-s001.dsk"), "1");
  WriteFile(Path("c-s003.dsk"), "3");
  testSupport::LogCapture log;
  // The result reports the clean-up, not the error passed in: the missing extent gives
  // DISKLIBERR_FILENOTFOUND, and the single-file case below, with nothing missing, gives 0.
  EXPECT_EQ(
      DiskLibCreateChildUnlink(&p, name.c_str(), DiskLib_MakeError(DISKLIBERR_TOOMANYOPENFILES, 0)),
      (DiskLibError)DISKLIBERR_FILENOTFOUND);
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Did not find file during clean-up '" +
                         Path("c-s002.dsk") + "'.\n"));
  // The gap at the second extent must not stop the loop, so the third has to be gone too.
  for (const char *f : {"c.dsk", "c-s001.dsk", "c-s003.dsk"}) {
    EXPECT_FALSE(Exists(Path(f))) << f;
  }
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse.fileName = name.c_str();
  WriteFile(name, "m");
  EXPECT_EQ(
      DiskLibCreateChildUnlink(&p, name.c_str(), DiskLib_MakeError(DISKLIBERR_TOOMANYOPENFILES, 0)),
      0u);
  EXPECT_FALSE(Exists(name));
}

// The generation-link flag reaches the child that is built: a child of a
// generation-tracked parent gets its own generation file.
TEST_F(ChildTest, GenerationTrackedChildGetsItsOwnGenerationFile) {
  std::string parentName = Path("gp.dsk");
  ASSERT_EQ(CreateSparse(parentName, CREATETYPE_MONOLITHICSPARSE, kCapacity, TRUE), 0u);
  // Confirms that the parent really is tracked, otherwise the rest would test nothing.
  ASSERT_TRUE(Exists(Path("gp-gen.dsk")));
  DiskHandle genParent = NULL;
  ASSERT_EQ(DiskLib_Open(parentName.c_str(), 0, NULL, &genParent), 0u);
  std::string name = Path("gc.dsk");
  DiskLibCreateParam p = {};
  ASSERT_EQ(DiskLib_CreateCreateParam(genParent, name.c_str(), &p), 0u);
  p.genLink = TRUE;
  ASSERT_EQ(DiskLib_CreateChild(genParent, &p), 0u);
  EXPECT_TRUE(Exists(Path("gc-gen.dsk")));
  EXPECT_EQ(DiskLib_Close(genParent), 0u);
  DiskHandle child = NULL;
  // Opening the whole chain shows that the tracked child and parent are accepted together, not
  // just that the files exist.
  ASSERT_EQ(DiskLib_Open(name.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &child), 0u);
  EXPECT_EQ(DiskLib_Close(child), 0u);
}

TEST_F(ChildTest, LegacyChildOfALegacyParentKeepsTheParentsCapacity) {
  std::string parentName = Path("legacy.dsk");
  ASSERT_NO_FATAL_FAILURE(sparseTest::MakeLegacyDisk(parentName, 4096, ADAPTER_BUSLOGIC));
  DiskHandle legacy = NULL;
  ASSERT_EQ(DiskLib_Open(parentName.c_str(), 0, NULL, &legacy), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(legacy, &info), 0u);
  // Taken from the open parent rather than assumed to be the 4096 requested, since the child has
  // to match what the parent reports.
  SectorType capacity = info->capacity;
  // The caller frees each info block, so the capacity is copied out first and the pointer can be
  // used again for the child.
  DiskLib_FreeInfo(info);
  std::string name = Path("lc.dsk");
  DiskLibCreateParam p = {};
  ASSERT_EQ(DiskLib_CreateCreateParam(legacy, name.c_str(), &p), 0u);
  ASSERT_EQ(DiskLib_CreateChild(legacy, &p), 0u);
  EXPECT_EQ(p.adapterType, ADAPTER_BUSLOGIC);
  EXPECT_EQ(p.u.legacySparse.capacity, capacity);
  EXPECT_EQ(DiskLib_Close(legacy), 0u);
  DiskHandle child = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &child), 0u);
  ASSERT_EQ(DiskLib_GetInfo(child, &info), 0u);
  EXPECT_EQ(info->capacity, capacity);
  // The child and its one parent.
  EXPECT_EQ(info->numLinks, 2);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(DiskLib_Close(child), 0u);
}

}  // namespace
