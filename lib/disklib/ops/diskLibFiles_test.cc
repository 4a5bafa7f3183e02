// Unlink, rename, reparent, extent listing, check and repair of disks on
// real files.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "diskLibMaint.h"
#include "fileOpsTestFixture.h"
#include "legacyDiskTestUtil.h"
#include "logCapture.h"

namespace {

// The descriptor comes first, then its three extents in order.
const std::vector<std::string> kSplitFiles = {"split.dsk", "split-f001.dsk", "split-f002.dsk",
                                              "split-f003.dsk"};

// Runs `op` while `path` is held open and locked: by another process with
// `otherProcess`, else by another handle of this one.
int RunWhileLocked(const std::string &path, bool otherProcess,
                   const std::function<DiskLibError()> &op) {
  DiskHandle h = NULL;
  EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, NULL, &h), 0u);
  // With `otherProcess` it is `op` that runs in the child, while the lock stays with this process.
  // Both ways reduce the error to its type, and callers take any nonzero value as a refusal.
  int status = otherProcess ? testSupport::RunInChild([&] { return (int)DISKLIB_ERROR_TYPE(op()); })
                            : (int)DISKLIB_ERROR_TYPE(op());
  EXPECT_EQ(DiskLib_Close(h), 0u);
  return status;
}

/*
 * Unlink.
 */
TEST_F(FileOpsTest, UnlinkOfSplitDiskDeletesEveryExtentAndTheDescriptor) {
  MakeSplitFlat();
  // A bystander in the same directory, which the unlink must not touch.
  WriteFile(Path("other.dsk"), "keep");
  EXPECT_EQ(DiskLib_Unlink(Path("split.dsk").c_str(), NULL), 0u);
  for (const std::string &f : kSplitFiles) {
    EXPECT_FALSE(Exists(Path(f))) << f;
  }
  EXPECT_TRUE(Exists(Path("other.dsk")));
}

TEST_F(FileOpsTest, UnlinkDeletesTheGenerationFile) {
  std::string name = Path("g.dsk");
  ASSERT_EQ(CreateSparse(name, CREATETYPE_MONOLITHICSPARSE, 2048, TRUE), 0u);
  // Checked before the unlink, since otherwise its absence afterwards would prove nothing.
  ASSERT_TRUE(Exists(Path("g-gen.dsk")));
  EXPECT_EQ(DiskLib_Unlink(name.c_str(), NULL), 0u);
  EXPECT_FALSE(Exists(name));
  EXPECT_FALSE(Exists(Path("g-gen.dsk")));
}

TEST_F(FileOpsTest, UnlinkRefusesBadNamesAndMissingDisks) {
  EXPECT_EQ(DiskLib_Unlink(NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_NE(DiskLib_Unlink(Path("missing.dsk").c_str(), NULL), 0u);
  // Last, because after this the library refuses every call with NOINIT, even before it looks at
  // the name.
  DiskLib_Exit();
  EXPECT_EQ(DiskLib_Unlink(Path("missing.dsk").c_str(), NULL), (DiskLibError)DISKLIBERR_NOINIT);
}

// The ops that change a disk's files or descriptor must not touch a disk
// that another process holds open.
TEST_F(FileOpsTest, OperationsLeaveADiskHeldOpenElsewhereAlone) {
  MakeSplitFlat();
  // 192 sectors match the split disk's three extents of 64.
  MakeFlatDisk("parent.dsk", "monolithicFlat", {"parent-flat.dsk"}, 192);
  std::string disk = Path("split.dsk");
  // The descriptor's bytes, compared after each case to show that no refused call rewrote it.
  std::string before = ReadFile(disk);
  struct Case {
    const char *what;
    bool otherProcess;
    std::function<DiskLibError()> op;
  } cases[] = {
      {"unlink", true, [&] { return DiskLib_Unlink(disk.c_str(), NULL); }},
      {"unlink", false, [&] { return DiskLib_Unlink(disk.c_str(), NULL); }},
      {"reparent", false,
       [&] { return DiskLib_Reparent(disk.c_str(), Path("parent.dsk").c_str(), NULL); }},
      {"rename", false,
       [&] { return DiskLib_Rename(disk.c_str(), Path("moved.dsk").c_str(), NULL); }},
      // The results are never read: the open fails first.
      {"repair", false,
       [&] {
         int marker = 0;
         DiskLibConsistencyError r = {};
         // Both fields are needed to reach the open: without needsRepair or with a NULL internal,
         // DiskLib_Repair returns success at once and the lock would never be tried.
         r.needsRepair = TRUE;
         r.internal = &marker;
         return DiskLib_Repair(disk.c_str(), NULL, &r);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Any error will do here; what counts is that the call is refused and the files below are
    // unchanged.
    EXPECT_NE(RunWhileLocked(disk, c.otherProcess, c.op), 0);
    for (const std::string &f : kSplitFiles) {
      EXPECT_TRUE(Exists(Path(f))) << f;
    }
    EXPECT_EQ(ReadFile(disk), before);
  }
}

/*
 * Rename.
 */
TEST_F(FileOpsTest, RenameOfSplitFlatMovesEveryExtentThenTheDescriptor) {
  MakeSplitFlat();
  // Read before the rename, so that the contents can be compared through the new name.
  std::string data = ReadDisk("split.dsk");
  ASSERT_EQ(DiskLib_Rename(Path("split.dsk").c_str(), Path("new.dsk").c_str(), NULL), 0u);
  for (const std::string &f : kSplitFiles) {
    EXPECT_FALSE(Exists(Path(f))) << f;
  }
  for (const char *f : {"new-f001.dsk", "new-f002.dsk", "new-f003.dsk"}) {
    EXPECT_TRUE(Exists(Path(f))) << f;
  }
  std::string text = ReadFile(Path("new.dsk"));
  // The descriptor must name the moved extents in their old order, by bare file name and with
  // unchanged sizes and offsets.
  EXPECT_NE(text.find("RW 64 FLAT \"new-f001.dsk\" 0\nRW 64 FLAT \"new-f002.dsk\" 0\n"
                      "RW 64 FLAT \"new-f003.dsk\" 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(ReadDisk("new.dsk"), data);
}

TEST_F(FileOpsTest, RenameOfMonolithicFlatIntoAnotherDirectoryKeepsTheData) {
  MakeFlatDisk("mono.dsk", "monolithicFlat", {"mono-flat.dsk"}, 100);
  std::string data = ReadDisk("mono.dsk");
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(DiskLib_Rename(Path("mono.dsk").c_str(), Path("sub/b.dsk").c_str(), NULL), 0u);
  EXPECT_FALSE(Exists(Path("mono.dsk")));
  EXPECT_FALSE(Exists(Path("mono-flat.dsk")));
  // The extent follows the descriptor into its new directory and takes its name from the new one:
  // b.dsk gives b-flat.dsk.
  EXPECT_TRUE(Exists(Path("sub/b-flat.dsk")));
  EXPECT_EQ(ReadDisk("sub/b.dsk"), data);
}

// The second name tried is that of the last extent. A rename that looked at each target only when
// its turn came would already have moved the first two extents, so all targets have to be checked
// up front.
TEST_F(FileOpsTest, RenameOntoExistingNamesIsRefusedBeforeAnyFileMoves) {
  MakeSplitFlat();
  for (const char *existing : {"new.dsk", "new-f003.dsk"}) {
    SCOPED_TRACE(existing);
    WriteFile(Path(existing), "someone else's");
    EXPECT_EQ(DiskLib_Rename(Path("split.dsk").c_str(), Path("new.dsk").c_str(), NULL),
              (DiskLibError)DISKLIBERR_FILEEXISTS);
    for (const std::string &f : kSplitFiles) {
      EXPECT_TRUE(Exists(Path(f))) << f;
    }
    EXPECT_EQ(ReadFile(Path(existing)), "someone else's");
    // Removed so that the next round meets only its own obstacle.
    unlink(Path(existing).c_str());
  }
}

TEST_F(FileOpsTest, RenameRefusesCustomDisksAndBadNames) {
  MakeFlatDisk("custom.dsk", "custom", {"custom-a.dsk"}, 8);
  // The type alone is the reason for the refusal: the disk exists and the target name is free.
  EXPECT_EQ(DiskLib_Rename(Path("custom.dsk").c_str(), Path("x.dsk").c_str(), NULL),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_TRUE(Exists(Path("custom-a.dsk")));
  EXPECT_EQ(DiskLib_Rename(NULL, "x", NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_Rename("x", NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
}

// An extent that cannot be moved (here: it is copied to a full file system
// and the copy fails) puts the extents already moved back.
TEST_F(FileOpsTest, FailedExtentMovePutsBackTheExtentsAlreadyMoved) {
  // Each extent is 64 sectors, or 32 KiB. The first fits into 48 KiB, but the second would bring
  // the total to 64 KiB, so the move fails with one extent already across.
  testSupport::TmpfsMount small("48k");
  if (!small.mounted()) {
    GTEST_SKIP() << small.whyNot();
  }
  MakeSplitFlat();
  std::string data = ReadDisk("split.dsk");
  std::string dest = small.path() + "/new.dsk";
  EXPECT_NE(DiskLib_Rename(Path("split.dsk").c_str(), dest.c_str(), NULL), 0u);
  for (const std::string &f : kSplitFiles) {
    EXPECT_TRUE(Exists(Path(f))) << f;
  }
  // The extent that did arrive must not stay behind at the destination.
  EXPECT_FALSE(Exists(small.path() + "/new-f001.dsk"));
  EXPECT_FALSE(Exists(dest));
  // The files being back is not enough; the descriptor must still match them so that the old name
  // reads as before.
  EXPECT_EQ(ReadDisk("split.dsk"), data);
}

/*
 * Reparent.
 */
TEST_F(FileOpsTest, ReparentStoresTheNameAloneOnlyForTheSameDirectory) {
  MakeFlatDisk("parent.dsk", "monolithicFlat", {"parent-flat.dsk"}, 8);
  // Both calls succeed only where file names are case sensitive, which this test needs.
  ASSERT_EQ(mkdir(Path("Other").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
  // The child starts with parent CID 0000002a and the hint old.dsk, so a change of either can be
  // seen in its descriptor.
  MakeFlatDisk("other/child.dsk", "monolithicFlat", {"other/child-flat.dsk"}, 8, "0000002a",
               "old.dsk");
  struct Case {
    std::string parent;
    std::string hint;
  } cases[] = {
      {Path("other/p.dsk"), "p.dsk"},
      // Directories that differ in letter case are different directories.
      {Path("Other/p.dsk"), Path("Other/p.dsk")},
      {Path("parent.dsk"), Path("parent.dsk")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.parent);
    // No disk exists at other/p.dsk or Other/p.dsk: reparenting only rewrites the child's hint and
    // does not open the parent.
    ASSERT_EQ(DiskLib_Reparent(Path("other/child.dsk").c_str(), c.parent.c_str(), NULL), 0u);
    std::string text = ReadFile(Path("other/child.dsk"));
    EXPECT_NE(text.find("parentFileNameHint=\"" + c.hint + "\""), std::string::npos) << text;
    // Only the hint changes; the parent CID stays what it was.
    EXPECT_NE(text.find("parentCID=0000002a"), std::string::npos) << text;
  }
  EXPECT_EQ(DiskLib_Reparent(NULL, "p", NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_Reparent("c", NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
}

/*
 * Extents.
 */
void CollectExtent(void *state, const char *name, int numExtents, int index) {
  // Notes each call as "name index/count", so that one comparison of the list covers names, order,
  // numbering and total. `name` must not be NULL, as a std::string is built from it.
  auto *out = static_cast<std::vector<std::string> *>(state);
  out->push_back(std::string(name) + " " + std::to_string(index) + "/" +
                 std::to_string(numExtents));
}

TEST_F(FileOpsTest, EnumExtentsListsTheExtentFilesInOrder) {
  MakeSplitFlat();
  std::vector<std::string> seen;
  ASSERT_EQ(DiskLib_EnumExtents(Path("split.dsk").c_str(), NULL, CollectExtent, &seen), 0u);
  // The names come back with the disk's directory, although the descriptor holds them bare.
  EXPECT_EQ(seen, (std::vector<std::string>{Path("split-f001.dsk") + " 0/3",
                                            Path("split-f002.dsk") + " 1/3",
                                            Path("split-f003.dsk") + " 2/3"}));
  EXPECT_EQ(DiskLib_EnumExtents(Path("split.dsk").c_str(), NULL, NULL, NULL),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_EnumExtents(NULL, NULL, CollectExtent, &seen), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(FileOpsTest, ExtentsOfAChildAreItsOwnLinksOnly) {
  MakeFlatDisk("parent.dsk", "monolithicFlat", {"parent-flat.dsk"}, 8);
  // NO_IO opens do not follow parents: a one-link chain even for a child.
  MakeFlatDisk("child.dsk", "monolithicFlat", {"child-flat.dsk"}, 8, "0000002a", "parent.dsk");
  std::vector<std::string> seen;
  // Had the parent been opened too, the chain would have two links and the call would fail with
  // INVAL instead of listing extents.
  EXPECT_EQ(DiskLib_EnumExtents(Path("child.dsk").c_str(), NULL, CollectExtent, &seen), 0u);
  EXPECT_EQ(seen.size(), 1u);
}

/*
 * Check and repair.
 */
TEST_F(FileOpsTest, CheckOfASoundDiskFindsNothingToRepair) {
  MakeSplitFlat();
  DiskLibConsistencyError *results = NULL;
  ASSERT_EQ(DiskLib_Check(Path("split.dsk").c_str(), NULL, &results), 0u);
  ASSERT_NE(results, nullptr);
  EXPECT_FALSE(results->needsRepair);
  // A sound disk yields a result structure without internal results, which is why the repair below
  // returns success without doing anything.
  EXPECT_EQ(results->internal, nullptr);
  EXPECT_EQ(DiskLib_Repair(Path("split.dsk").c_str(), NULL, results), 0u);
  DiskLib_CheckResultsFree(results);
  DiskLib_CheckResultsFree(NULL);
  EXPECT_EQ(DiskLib_Check(Path("split.dsk").c_str(), NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  // `results` still holds the pointer freed above. DiskLib_Check clears it before it opens the
  // disk, so a failed check leaves NULL and not the old address.
  EXPECT_NE(DiskLib_Check(Path("missing.dsk").c_str(), NULL, &results), 0u);
  EXPECT_EQ(results, nullptr);
}

TEST_F(FileOpsTest, RepairWithoutNeedSucceedsWithoutOpeningAndUnrepairableIsRefused) {
  int marker = 0;
  DiskLibConsistencyError r = {};
  // With internal set and needsRepair still FALSE, the first call depends on that flag alone. The
  // pointer is only compared with NULL, never followed.
  r.internal = &marker;
  // The disk does not exist, so success shows that no open was tried.
  EXPECT_EQ(DiskLib_Repair(Path("missing.dsk").c_str(), NULL, &r), 0u);
  EXPECT_EQ(DiskLib_Repair(Path("missing.dsk").c_str(), NULL, NULL), 0u);
  r.needsRepair = TRUE;
  r.unrepairable = TRUE;
  testSupport::LogCapture log;
  // The missing disk would fail to open anyway; the error type together with the logged line shows
  // that the refusal came before the open.
  EXPECT_EQ(DiskLib_Repair(Path("missing.dsk").c_str(), NULL, &r), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Can't repair unrepairable disk\n"));
}

/*
 * Performance hints.
 */
TEST_F(FileOpsTest, PerformanceHintOutsideTheFourValuesOrOnAClosedHandleIsRefused) {
  MakeSplitFlat();
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(Path("split.dsk").c_str(), 0, NULL, &h), 0u);
  // Relies on the hints being consecutive values, with DISKLIB_SYNC the last; 4 is the first one
  // past it.
  for (int hint = DISKLIB_NORMAL_USAGE; hint <= DISKLIB_SYNC; hint++) {
    EXPECT_EQ(DiskLib_SetPerformanceHint(h, (DiskLibPerformanceHint)hint), 0u);
  }
  EXPECT_EQ(DiskLib_SetPerformanceHint(h, (DiskLibPerformanceHint)4),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // The handle is used after its close on purpose: the call has to recognise this and answer
  // INVAL.
  EXPECT_EQ(DiskLib_SetPerformanceHint(h, DISKLIB_SYNC), (DiskLibError)DISKLIBERR_INVAL);
}

// Creates a sparse disk `path` of `type` with some data; returns its
// contents.
std::string MakeSparse(const std::string &path, DiskLibCreateType type, SectorType capacity) {
  EXPECT_EQ(FileOpsTest::CreateSparse(path, type, capacity), 0u);
  DiskHandle h = NULL;
  EXPECT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
  // What was never written must read as zeros, so the expected contents start out that way.
  std::string data(capacity * 512, '\0');
  std::string piece(16 * 512, 'x');
  // Writes 16 sectors close to the end and leaves the last four untouched. With a capacity of 4096
  // these are sectors 4076 to 4091; with 5000 they are 4980 to 4995, which lie in the last extent
  // when extents hold 2048 sectors.
  EXPECT_EQ(
      DiskLib_Write(h, capacity - 20, 16, reinterpret_cast<uint8 *>(piece.data()), NULL, NULL), 0u);
  data.replace((capacity - 20) * 512, piece.size(), piece);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  return data;
}

TEST_F(FileOpsTest, RenameOfMonolithicSparseRewritesItsEmbeddedDescriptor) {
  std::string data = MakeSparse(Path("mono.dsk"), CREATETYPE_MONOLITHICSPARSE, 4096);
  ASSERT_EQ(DiskLib_Rename(Path("mono.dsk").c_str(), Path("renamed.dsk").c_str(), NULL), 0u);
  EXPECT_FALSE(Exists(Path("mono.dsk")));
  EXPECT_TRUE(ReadDisk("renamed.dsk") == data);
  // The descriptor lies inside the extent file, so the whole file is searched for the extent line
  // with the new name.
  std::string file = ReadFile(Path("renamed.dsk"));
  EXPECT_NE(file.find("SPARSE \"renamed.dsk\""), std::string::npos);
}

TEST_F(FileOpsTest, SplitSparseRenamesEveryExtentAndUnlinkDeletesThemAll) {
  // 5000 sectors at 2048 per extent give extents of 2048, 2048 and 904 sectors, hence the files
  // s001 to s003.
  diskLibMiscOptions.twoGBSparseExtentSize = 2048;
  std::string data = MakeSparse(Path("s.dsk"), CREATETYPE_2GBMAXEXTENTSPARSE, 5000);
  ASSERT_TRUE(Exists(Path("s-s003.dsk")));
  ASSERT_EQ(DiskLib_Rename(Path("s.dsk").c_str(), Path("t.dsk").c_str(), NULL), 0u);
  for (const char *f : {"s.dsk", "s-s001.dsk", "s-s002.dsk", "s-s003.dsk"}) {
    EXPECT_FALSE(Exists(Path(f))) << f;
  }
  EXPECT_TRUE(ReadDisk("t.dsk") == data);
  // Unlinked under the new name, so the extents are found only if the rename updated the
  // descriptor.
  ASSERT_EQ(DiskLib_Unlink(Path("t.dsk").c_str(), NULL), 0u);
  for (const char *f : {"t.dsk", "t-s001.dsk", "t-s002.dsk", "t-s003.dsk"}) {
    EXPECT_FALSE(Exists(Path(f))) << f;
  }
}

// Where a rename puts each type's files: the extents that take the new
// name, and those of the types that keep their extents where they are.
TEST_F(FileOpsTest, RenameLaysOutEachTypesFilesUnderTheNewName) {
  struct Case {
    const char *type;
    std::vector<std::string> extents;  // of the disk "a.dsk"
    std::vector<std::string> moved;    // the extents' names after the rename to "b.dsk"
  };
  const Case cases[] = {
      {"monolithicFlat", {"a-flat.dsk"}, {"b-flat.dsk"}},
      {"twoGbMaxExtentFlat", {"a-f001.dsk", "a-f002.dsk"}, {"b-f001.dsk", "b-f002.dsk"}},
      {"zorb", {"a-flat.dsk"}, {"b-flat.dsk"}},
      {"zorbSparse", {"a-delta.dsk"}, {"b-delta.dsk"}},
      {"zorbRawDeviceMap", {"a-rdm.dsk"}, {"b-rdm.dsk"}},
      {"zorbPassthroughRawDeviceMap", {"a-rdmp.dsk"}, {"b-rdmp.dsk"}},
      {"zorbFlatDelta", {"a-flatdelta.dsk"}, {"b-flatdelta.dsk"}},
      {"partitionedDevice",
       {"a-pt.dsk", "dev.img", "a-pt.dsk"},
       {"b-pt.dsk", "dev.img", "b-pt.dsk"}},
      {"fullDevice", {"dev.img"}, {"dev.img"}},
      {"zorbRaw", {"dev.img"}, {"dev.img"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // A new directory for each case, as all of them use the names a.dsk and b.dsk.
    testSupport::TempDir dir;
    auto at = [&](const std::string &name) { return dir.File(name); };
    // A file named by two extents holds them one after the other, as the
    // table copies of a partitioned device do: two writers of the same
    // bytes are no disk.
    std::map<std::string, int> uses;
    std::vector<std::string> offsets;
    for (const std::string &e : c.extents) {
      // Counts the earlier uses of the file, 8 sectors each. The partitioned device's a-pt.dsk,
      // dev.img, a-pt.dsk get the offsets 0, 0 and 8, and `uses` ends as the number of extents in
      // each file.
      offsets.push_back(std::to_string(8 * uses[e]++));
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.extents.size(); i++) {
      // The file is made long enough for all its extents: a-pt.dsk, used twice, gets 16 sectors.
      // It is then written twice with the same contents, which does no harm.
      WriteFile(at(c.extents[i]), Pattern(0, 8 * uses[c.extents[i]]));
      lines.push_back("RW 8 FLAT \"" + c.extents[i] + "\" " + offsets[i]);
    }
    WriteFile(at("a.dsk"), Descriptor(c.type, lines));
    ASSERT_EQ(DiskLib_Rename(at("a.dsk").c_str(), at("b.dsk").c_str(), NULL), 0u);
    EXPECT_FALSE(Exists(at("a.dsk")));
    std::string text = ReadFile(at("b.dsk"));
    std::string expected;
    for (size_t i = 0; i < c.moved.size(); i++) {
      EXPECT_TRUE(Exists(at(c.moved[i]))) << c.moved[i];
      // Device files keep their name, so only extents that were renamed must be gone from the old
      // one.
      if (c.moved[i] != c.extents[i]) {
        EXPECT_FALSE(Exists(at(c.extents[i]))) << c.extents[i];
      }
      // `uses` is keyed by the old name, so the length is looked up there while the contents are
      // read from the new one.
      EXPECT_EQ(ReadFile(at(c.moved[i])), Pattern(0, 8 * uses[c.extents[i]])) << c.moved[i];
      expected += "RW 8 FLAT \"" + c.moved[i] + "\" " + offsets[i] + "\n";
    }
    // All extent lines are searched for as one block, which also fixes their order and shows that
    // the offsets were kept.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

// A legacy sparse disk has no descriptor: its member files take the new
// name.
TEST_F(FileOpsTest, RenameOfLegacySparseMovesItsMembers) {
  std::string name = Path("old.dsk");
  // A fatal failure inside the helper ends only the helper; the wrapper makes it end this test
  // too.
  ASSERT_NO_FATAL_FAILURE(sparseTest::MakeLegacyDisk(name, 4096));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, NULL, &h), 0u);
  std::string piece = Pattern(0, 8);
  EXPECT_EQ(DiskLib_Write(h, 100, 8, reinterpret_cast<uint8 *>(piece.data()), NULL, NULL), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // Read after the write was closed and before the rename, so that the comparison below includes
  // the written sectors.
  std::string data = ReadDisk("old.dsk");
  ASSERT_EQ(DiskLib_Rename(name.c_str(), Path("new.dsk").c_str(), NULL), 0u);
  EXPECT_FALSE(Exists(name));
  // Without a descriptor, the file under the disk's own name is itself a member and must move like
  // one.
  EXPECT_TRUE(Exists(Path("new.dsk")));
  EXPECT_TRUE(ReadDisk("new.dsk") == data);
}

}  // namespace
