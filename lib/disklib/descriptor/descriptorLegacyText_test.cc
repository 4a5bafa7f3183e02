// Legacy text descriptors: plain disks of files and raw-device disks of
// sector ranges, their failures, and the rewrite of their version lines.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "descriptorTestFixture.h"
#include "logCapture.h"
#include "partitionImages.h"

namespace {

// Both helpers read through desc_, the descriptor that Open leaves behind, without checking it.
// Call them only after an Open that was asserted to succeed, since a refused text leaves desc_
// null.
class DescriptorLegacyTextTest : public DescriptorTest {
 protected:
  // The string from DDBGet is copied and freed here, so callers own nothing. A missing entry comes
  // back as "(none)", which lets a test expect absence with the same comparison it uses for
  // values.
  std::string Value(const char *id) {
    char *v = DDBGet(desc_->ddb, id);
    std::string s = v != NULL ? v : "(none)";
    free(v);
    return s;
  }
  // Holds copies, not pointers into the descriptor, and the defaulted comparison lets a test match
  // a whole vector at once, so a missing, extra or reordered extent fails too.
  struct Entry {
    DiskLibExtentType type;
    DiskLibPermission perm;
    SectorType size;
    std::string line;
    bool operator==(const Entry &) const = default;
  };
  // A NULL extentLine becomes "(null)", because building a std::string from a null pointer is
  // undefined.
  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    for (int i = 0; i < desc_->numExtents; i++) {
      const ExtentDescriptor &e = desc_->extentDescriptor[i];
      out.push_back({e.type, e.perm, e.size, e.extentLine != NULL ? e.extentLine : "(null)"});
    }
    return out;
  }
};

// The irregularities matter to the tests that use this text: one CRLF line end, a quoted name with
// a blank beside an unquoted one, and version lines apart from each other. The files cover sectors
// 0 to 99 and 100 to 149, which together make the capacity of 150.
const char kPlain[] = "#vm|VERSION 3\n"
                      "# a plain disk of two files\n"
                      "\n"
                      "DRIVETYPE scsi\n"
                      "CYLINDERS 10\r\n"
                      "HEADS 16\n"
                      "SECTORS 63\n"
                      "#vm|CAPACITY 150\n"
                      "ACCESS \"first file.dsk\" 0 100\n"
                      "#vm|TOOLSVERSION 7\n"
                      "RDONLY second.dsk 100 50\n";

TEST_F(DescriptorLegacyTextTest, PlainDiskOpensAsFlatFiles) {
  WriteFile(Path("plain.txt"), kPlain);
  ASSERT_EQ(Open(Path("plain.txt")), 0u);
  EXPECT_EQ(desc_->type, DESCRIPTOR_LEGACY);
  // The 100 in the second line is the file's place in the disk, not an offset into the file, so
  // both extent lines end in 0. Names come out quoted even where the text had no quotes.
  EXPECT_EQ(Entries(), (std::vector<Entry>{{TYPE_FLAT, PERM_RW, 100, "\"first file.dsk\" 0 "},
                                           {TYPE_FLAT, PERM_RDONLY, 50, "\"second.dsk\" 0 "}}));
  EXPECT_EQ(desc_->createType, CREATETYPE_LEGACYPLAIN);
  EXPECT_EQ(desc_->CID, 0u);
  EXPECT_EQ(desc_->parentCID, DISKLIB_NO_PARENT_CID);
  EXPECT_EQ(Value("virtualHWVersion"), "3");
  EXPECT_EQ(Value("toolsVersion"), "7");
  EXPECT_EQ(Value("adapterType"), "buslogic");
  EXPECT_EQ(Value("geometry.cylinders"), "10");
  EXPECT_EQ(Value("geometry.heads"), "16");
  EXPECT_EQ(Value("geometry.sectors"), "63");
  // The extents open in order, at their first sectors, relative to the
  // descriptor's directory.
  ASSERT_EQ(fakeExtents.opens.size(), 2u);
  // The second extent starts where the first one's 100 sectors end. The size assertion above must
  // stay ahead of this, or opens[1] could index past the end.
  EXPECT_EQ(fakeExtents.opens[1].startSector, 100u);
  EXPECT_EQ(fakeExtents.opens[1].directory, dir_.path());
  EXPECT_EQ(fakeExtents.opens[1].perm, PERM_RDONLY);
}

TEST_F(DescriptorLegacyTextTest, OtherDriveTypesAreIde) {
  WriteFile(Path("p"), "DRIVETYPE whatever\nACCESS a 0 1\n");
  ASSERT_EQ(Open(Path("p")), 0u);
  EXPECT_EQ(Value("adapterType"), "ide");
  // With no VERSION line in the text, the database gets no entry at all rather than a default.
  EXPECT_EQ(Value("virtualHWVersion"), "(none)");
}

// A text that must be refused: what labels the case in failure output, and reason is the logged
// explanation without its line end.
struct BadText {
  const char *what;
  std::string text;
  const char *reason;
};

// The error code is the same for all these cases, so only the logged reason shows that a text was
// refused for the fault it was built to have.
TEST_F(DescriptorLegacyTextTest, MalformedTextsAreInvalidDisksWithTheirReasons) {
  const std::string longName(1025, 'n');
  // Files must follow each other without holes: in the first case a covers sectors 0 to 99, so b
  // would have to start at 100 and 101 is refused. Give a new case just one fault, or another
  // check may answer first.
  const BadText cases[] = {
      {"gap between files", "DRIVETYPE ide\nACCESS a 0 100\nACCESS b 101 5\n",
       "Bad format in descriptor line."},
      {"first file not at 0", "DRIVETYPE ide\nACCESS a 5 100\n", "Bad format in descriptor line."},
      {"file of 0 sectors", "DRIVETYPE ide\nACCESS a 0 0\n", "Bad format in descriptor line."},
      {"negative size", "DRIVETYPE ide\nACCESS a 0 -4\n", "Bad format in descriptor line."},
      {"capacity of 0", "DRIVETYPE ide\nCAPACITY 0\nACCESS a 0 1\n", "Capacity of 0 sectors."},
      {"unknown access", "DRIVETYPE ide\nWRITE a 0 1\n", "Unknown permStr."},
      {"no-access in a plain disk", "DRIVETYPE ide\nNO_ACCESS a 0 1\n", "Unknown permStr."},
      {"numbers missing", "DRIVETYPE ide\nACCESS a 0\n", "Wrong format in descriptor line."},
      {"name missing", "DRIVETYPE ide\nACCESS \"a\"\n", "Wrong format in descriptor line."},
      {"name too long", "DRIVETYPE ide\nACCESS " + longName + " 0 1\n",
       "Wrong format in descriptor line."},
      {"no extent", "DRIVETYPE ide\n# nothing\n", "No extent."},
      // Numbers are wholly numbers, never read by their prefix.
      {"size with letters", "DRIVETYPE ide\nACCESS a 0 2A48\n", "Wrong format in descriptor line."},
      {"third number", "DRIVETYPE ide\nACCESS a 0 5 7\n", "Wrong format in descriptor line."},
      {"version with letters", "DRIVETYPE ide\n#vm|VERSION 4abc\nACCESS a 0 1\n",
       "Bad number in descriptor line."},
      {"tools version of two numbers", "DRIVETYPE ide\n#vm|TOOLSVERSION 7 8\nACCESS a 0 1\n",
       "Bad number in descriptor line."},
      {"cylinders with letters", "DRIVETYPE ide\nCYLINDERS 10x\nACCESS a 0 1\n",
       "Bad number in descriptor line."},
      {"capacity in hexadecimal", "DRIVETYPE ide\nCAPACITY 0x10\nACCESS a 0 1\n",
       "Bad number in descriptor line."},
      {"range before the device", "ACCESS 0 10\nDEVICE /dev/null\n", "Device not found."},
      {"device name too long", "DEVICE /dev/" + std::string(60, 'd') + "\nACCESS 0 1\n",
       "Extent name too long."},
  };
  for (const BadText &c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so that a reason logged for an earlier text cannot satisfy the
    // check for this one.
    testSupport::LogCapture log;
    WriteFile(Path("bad"), c.text);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("bad"))), DISKLIBERR_INVALIDDISK);
    EXPECT_TRUE(log.Logged(std::string("DISKLIB-DSCPTR: Failed to parse in legacy mode : ") +
                           c.reason + "\n"))
        << log.logs();
    // A refused text must leave neither a descriptor nor an open extent behind.
    EXPECT_EQ(desc_, nullptr);
    EXPECT_EQ(fakeExtents.open, 0);
  }
}

TEST_F(DescriptorLegacyTextTest, TooManyFilesAreRefused) {
  std::string text = "DRIVETYPE ide\n";
  // The bound is inclusive, which makes 10001 lines. Line i places one sector at sector i, so the
  // files join without gaps and their number is the only thing to object to.
  for (int i = 0; i <= 10000; i++) {
    text += "ACCESS f " + std::to_string(i) + " 1\n";
  }
  WriteFile(Path("many"), text);
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("many"))), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("Failed to parse in legacy mode : Too many extents.\n"));
}

TEST_F(DescriptorLegacyTextTest, ADeviceWithoutFactsFailsWithTheirError) {
  // The text names itself as the device: the path exists but is an ordinary file. The lines are
  // well formed, so the failure carries the device error and not the invalid-disk error of a bad
  // text.
  WriteFile(Path("raw"), "DEVICE " + Path("raw") + "\nACCESS 0 1\n");
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("raw"))), DISKLIBERR_INVALIDDEVICE);
  EXPECT_TRUE(log.Logged("Failed to parse in legacy mode : Couldn't get Device Facts\n"));
}

TEST(DescriptorParseLineLegacyTest, SplitsTheLineIntoItsParts) {
  // With plain set, a name stands between the access word and the two numbers; without it the
  // numbers follow directly. NO_ACCESS_X is accepted because splitting does not judge the access
  // word. Quotes around a name are removed, and tabs separate as blanks do.
  const struct {
    const char *line;
    Bool plain;
    Bool ok;
    const char *perm;
    const char *name;
    int64 first, second;
  } cases[] = {
      {"  ACCESS\t\"a b\"  1 2", TRUE, TRUE, "ACCESS", "a b", 1, 2},
      {"RDONLY name\t3\t4\n", TRUE, TRUE, "RDONLY", "name", 3, 4},
      {"NO_ACCESS_X 7 9", FALSE, TRUE, "NO_ACCESS_X", NULL, 7, 9},
      {"ACCESS", TRUE, FALSE, NULL, NULL, 0, 0},
      {"ACCESS name", TRUE, FALSE, NULL, NULL, 0, 0},
      {"ACCESS name 1", TRUE, FALSE, NULL, NULL, 0, 0},
      {"ACCESS 1 x", FALSE, FALSE, NULL, NULL, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Starting from a non-null value proves that a failed call itself sets the pointers to NULL.
    // These starting values are never real memory, so they must not be freed or read.
    char *perm = reinterpret_cast<char *>(1);
    char *name = reinterpret_cast<char *>(1);
    int64 first = -1, second = -1;
    // A range line has no name to return, so NULL is passed in its place.
    ASSERT_EQ(
        DescriptorParseLineLegacy(c.line, c.plain, &perm, c.plain ? &name : NULL, &first, &second),
        c.ok);
    if (!c.ok) {
      EXPECT_EQ(perm, nullptr);
      if (c.plain) {
        EXPECT_EQ(name, nullptr);
      }
      continue;
    }
    EXPECT_STREQ(perm, c.perm);
    if (c.plain) {
      EXPECT_STREQ(name, c.name);
      // On success the strings belong to the caller, so both name and perm are freed here; on
      // failure they are NULL and nothing is left to free.
      free(name);
    }
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    free(perm);
  }
}

TEST_F(DescriptorLegacyTextTest, RewriteChangesOnlyTheVersionLines) {
  WriteFile(Path("plain.txt"), kPlain);
  ASSERT_EQ(Open(Path("plain.txt")), 0u);
  ASSERT_EQ(DescriptorDBSet(desc_, "virtualHWVersion", "4"), 0u);
  ASSERT_EQ(DescriptorDBSet(desc_, "toolsVersion", "8"), 0u);
  // Another name keeps the file: only the inode changes.
  ASSERT_EQ(link(Path("plain.txt").c_str(), Path("old").c_str()), 0);
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  // The version lines leave their old places and are written at the end with the new values, while
  // the other lines keep their order. The CRLF after CYLINDERS 10 comes out as a plain LF.
  EXPECT_EQ(ReadFile(Path("plain.txt")), "# a plain disk of two files\n"
                                         "\n"
                                         "DRIVETYPE scsi\n"
                                         "CYLINDERS 10\n"
                                         "HEADS 16\n"
                                         "SECTORS 63\n"
                                         "#vm|CAPACITY 150\n"
                                         "ACCESS \"first file.dsk\" 0 100\n"
                                         "RDONLY second.dsk 100 50\n"
                                         "#vm|VERSION 4\n"
                                         "#vm|TOOLSVERSION 8\n");
  // Replaced, not written into: the old inode still holds the old text.
  EXPECT_EQ(ReadFile(Path("old")), kPlain);
  EXPECT_FALSE(desc_->hasChanged);
  // And it opens again the same.
  ASSERT_EQ(Open(Path("plain.txt")), 0u);
  EXPECT_EQ(desc_->numExtents, 2);
  EXPECT_EQ(Value("virtualHWVersion"), "4");
}

TEST_F(DescriptorLegacyTextTest, FailedRewriteLeavesTheWholeOldText) {
  WriteFile(Path("plain.txt"), kPlain);
  ASSERT_EQ(Open(Path("plain.txt")), 0u);
  ASSERT_EQ(DescriptorDBSet(desc_, "virtualHWVersion", "4"), 0u);
  // The new text cannot be written whole: the file system refuses its
  // 41st byte.
  int status = testSupport::RunWithFileSizeLimit(40, [&] {
    return DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)) != DISKLIBERR_SUCCESS ? 0 : 1;
  });
  if (status == testSupport::kChildCannotSetUp) {
    GTEST_SKIP() << "no file size limit";
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(Path("plain.txt")), kPlain);
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename());
  }
  // The descriptor must be the only entry left in the directory, so a failed write may not leave a
  // partial new file beside it.
  EXPECT_EQ(left, std::vector<std::string>{"plain.txt"});
}

TEST_F(DescriptorLegacyTextTest, RewriteWithoutVersionsDropsTheirLines) {
  WriteFile(Path("p"), "#vm|VERSION 3\nDRIVETYPE ide\nACCESS a 0 1\n");
  ASSERT_EQ(Open(Path("p")), 0u);
  // DDBSet is handed only the database and cannot mark the descriptor, so hasChanged is raised by
  // hand before the write.
  DDBSet(desc_->ddb, "virtualHWVersion", "%s", "5");
  desc_->hasChanged = TRUE;
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  // The old VERSION line is gone from the top and the new value stands at the end. No TOOLSVERSION
  // line appears, since that entry was never set.
  EXPECT_EQ(ReadFile(Path("p")), "DRIVETYPE ide\nACCESS a 0 1\n#vm|VERSION 5\n");
}

TEST_F(DescriptorLegacyTextTest, RewriteOfATextThatChangedFailsAndKeepsIt) {
  // In the first case an extent follows the overlong line: a rewrite that took the unreadable line
  // for the end of the text would silently lose b. The second text is in the normal key=value
  // form.
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"a line too long to read",
       std::string("DRIVETYPE ide\nACCESS a 0 1\n#") + std::string(5000, 'x') + "\nACCESS b 1 1\n"},
      {"no longer legacy", "version=1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("p"), "DRIVETYPE ide\nACCESS a 0 1\n");
    ASSERT_EQ(Open(Path("p")), 0u);
    // The text is exchanged while the descriptor is open, so the rewrite meets something other
    // than what was parsed.
    WriteFile(Path("p"), c.text);
    desc_->hasChanged = TRUE;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_INVALIDDISK);
    EXPECT_EQ(ReadFile(Path("p")), c.text);
    // The flag stays up after the failure, so the change still counts as unwritten.
    EXPECT_TRUE(desc_->hasChanged);
    Close();
  }
}

// Raw-device disks need a block device: a loop device over a small image.
class DescriptorLegacyRawTest : public DescriptorLegacyTextTest {
 protected:
  // Counted in sectors of 512 bytes, which makes the image 2 MiB.
  static constexpr SectorType kCapacity = 4096;
  // The base set-up runs first because Path is needed for the image. Without a loop device the
  // skip happens here, so the test bodies do not run and can rely on dev_ being set.
  void SetUp() override {
    DescriptorLegacyTextTest::SetUp();
    WriteFile(Path("dev.img"), std::string(kCapacity * 512, '\0'));
    loop_ = std::make_unique<testSupport::LoopDevice>(Path("dev.img"));
    if (loop_->path().empty()) {
      GTEST_SKIP() << loop_->whyNot();
    }
    dev_ = loop_->path();
  }
  // The loop device is released last, so it is still attached while the base class tears down.
  // This also runs after a skipped set-up.
  void TearDown() override {
    DescriptorLegacyTextTest::TearDown();
    loop_.reset();
  }
  std::string dev_;
  std::unique_ptr<testSupport::LoopDevice> loop_;
};

TEST_F(DescriptorLegacyRawTest, RangesWithHolesGetNoAccessGaps) {
  WriteFile(Path("raw"), "#vm|VERSION 3\nDEVICE " + dev_ +
                             "\nACCESS 100 199\nrdonly 200 299\nNO_ACCESS 500 999\n");
  ASSERT_EQ(Open(Path("raw")), 0u);
  EXPECT_EQ(desc_->type, DESCRIPTOR_LEGACY);
  const std::string q = "\"" + dev_ + "\" ";
  // Ranges name their first and last sectors, both included, so 100 to 199 is 100 sectors. The
  // holes 0 to 99, 300 to 499 and 1000 to 4095 become no-access extents of 100, 200 and 3096
  // sectors. The hole at 300 is not merged with the NO_ACCESS range after it. Unlike plain files,
  // the offset in each line is the sector on the device.
  EXPECT_EQ(Entries(),
            (std::vector<Entry>{{TYPE_FLAT, PERM_NOACCESS, 100, q + "0 "},
                                {TYPE_FLAT, PERM_RW, 100, q + "100 "},
                                {TYPE_FLAT, PERM_RDONLY, 100, q + "200 "},
                                {TYPE_FLAT, PERM_NOACCESS, 200, q + "300 "},
                                {TYPE_FLAT, PERM_NOACCESS, 500, q + "500 "},
                                {TYPE_FLAT, PERM_NOACCESS, kCapacity - 1000, q + "1000 "}}));
  EXPECT_EQ(desc_->createType, CREATETYPE_LEGACYSAFERAW);
  // The adapter follows the device's interconnect: a loop device hangs on
  // no ATA bus, so it is no IDE device wherever sysfs shows where it hangs
  // (a device whose interconnect cannot be told counts as IDE).
  struct stat st;
  ASSERT_EQ(stat(dev_.c_str(), &st), 0);
  std::string sysfs = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                      std::to_string(minor(st.st_rdev));
  EXPECT_EQ(Value("adapterType"), access(sysfs.c_str(), F_OK) == 0 ? "buslogic" : "ide");
  EXPECT_NE(Value("geometry.cylinders"), "(none)");
  EXPECT_NE(Value("geometry.biosSectors"), "(none)");

  // The rewrite of a raw text keeps its device and range lines.
  ASSERT_EQ(DescriptorDBSet(desc_, "toolsVersion", "2"), 0u);
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  // The no-access extents made for the holes do not reach the text, and the lower-case rdonly is
  // kept as it was written.
  EXPECT_EQ(ReadFile(Path("raw")), "DEVICE " + dev_ +
                                       "\nACCESS 100 199\nrdonly 200 299\nNO_ACCESS 500 999\n"
                                       "#vm|VERSION 3\n#vm|TOOLSVERSION 2\n");
}

TEST_F(DescriptorLegacyRawTest, OverlappingOrReversedRangesAreRefused) {
  // In the first case the second range starts at 50, inside 0 to 99; in the second the last
  // sector, 5, lies before the first, 10. The two faults have different reasons.
  const BadText cases[] = {
      {"overlap", "DEVICE " + dev_ + "\nACCESS 0 99\nACCESS 50 60\n",
       "Bad offset in descriptor line."},
      {"last before first", "DEVICE " + dev_ + "\nACCESS 10 5\n", "Bad format in descriptor line."},
  };
  for (const BadText &c : cases) {
    SCOPED_TRACE(c.what);
    testSupport::LogCapture log;
    WriteFile(Path("raw"), c.text);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("raw"))), DISKLIBERR_INVALIDDISK);
    EXPECT_TRUE(log.Logged(std::string("Failed to parse in legacy mode : ") + c.reason));
  }
}

}  // namespace
