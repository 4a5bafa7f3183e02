#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "descriptorTestFixture.h"
#include "logCapture.h"

namespace {

const char kEmbeddedText[] = "# Disk DescriptorFile\n"
                             "version=1\n"
                             "CID=0000002a\n"
                             "parentCID=ffffffff\n"
                             "createType=\"monolithicSparse\"\n"
                             "\n"
                             "# Extent description\n"
                             "RW 2048 SPARSE \"renamed.dsk\"\n"
                             "\n"
                             "# The Disk Data Base \n"
                             "#DDB\n"
                             "\n"
                             "ddb.adapterType = \"ide\"\n";

class DescriptorEmbeddedTest : public DescriptorTest {
 protected:
  std::string path_ = Path("mono.dsk");
};

TEST_F(DescriptorEmbeddedTest, AreaReadsExactlyItsLines) {
  // One sector: the zero fill after the text is shorter than a line, and
  // the metadata after the area holds no line end.
  for (uint64 sectors : {1u, 20u}) {
    SCOPED_TRACE(sectors);
    WriteSparseFile(path_, sectors, kEmbeddedText);
    ASSERT_EQ(Open(path_), 0u);
    EXPECT_EQ(desc_->type, DESCRIPTOR_NORMAL);
    EXPECT_EQ(desc_->offset, 512u);
    EXPECT_EQ(desc_->length, sectors * 512);
    EXPECT_EQ(desc_->CID, 42u);
    EXPECT_FALSE(desc_->hasChanged);
    ASSERT_EQ(desc_->numExtents, 1);
    char **ids = DDBEnumerate(desc_->ddb);
    ASSERT_NE(ids[0], nullptr);
    EXPECT_STREQ(ids[0], "adapterType");
    EXPECT_EQ(ids[1], nullptr);
    free(ids[0]);
    free(ids);
    // The extent is the file itself, whatever the line said.
    ASSERT_EQ(fakeExtents.opens.size(), 1u);
    EXPECT_EQ(fakeExtents.opens[0].extentLine, "\"mono.dsk\"");
    Close();
    fakeExtents.opens.clear();
  }
}

TEST_F(DescriptorEmbeddedTest, LastLineWithoutLineEndEndsAtTheZeroFill) {
  WriteSparseFile(path_, 2, "version=1\nRW 8 SPARSE \"x\"\nddb.last = \"yes\"");
  ASSERT_EQ(Open(path_), 0u);
  char *v = DDBGet(desc_->ddb, "last");
  EXPECT_STREQ(v, "yes");
  free(v);
  EXPECT_EQ(desc_->createType, CREATETYPE_MONOLITHICSPARSE);
}

TEST_F(DescriptorEmbeddedTest, LineRunningPastTheAreaIsDropped) {
  // A full area whose last line has no end: it runs into the metadata.
  std::string text = "version=1\nRW 8 SPARSE \"x\"\n";
  text += "ddb.cut = \"" + std::string(512 - text.size() - 11, 'c');
  ASSERT_EQ(text.size(), 512u);
  WriteSparseFile(path_, 1, text);
  ASSERT_EQ(Open(path_), 0u);
  char *v = DDBGet(desc_->ddb, "cut");
  EXPECT_EQ(v, nullptr);
  free(v);
}

TEST_F(DescriptorEmbeddedTest, LongLineInsideTheAreaIsReadWhole) {
  std::string value(2100, 'x');
  WriteSparseFile(path_, 8, "version=1\nddb.x = \"" + value + "\"\nRW 8 SPARSE \"x\"\n");
  ASSERT_EQ(Open(path_), 0u);
  char *v = DDBGet(desc_->ddb, "x");
  EXPECT_EQ(std::string(v != NULL ? v : ""), value);
  free(v);
}

TEST_F(DescriptorEmbeddedTest, OverlongLineInsideTheTextFailsTheOpen) {
  WriteSparseFile(path_, 140,
                  "version=1\nddb.x = \"" + std::string(kDescriptorMaxLineLength, 'x') +
                      "\"\nRW 8 SPARSE \"x\"\n");
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(path_)), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("Failed to parse embedded descriptor file in normal mode"));
}

TEST_F(DescriptorEmbeddedTest, ShorterRewriteLeavesNoTraceOfTheLongerText) {
  std::string longText = kEmbeddedText;
  longText += "comment = \"" + std::string(600, 'L') + "\"\n";  // dropped at rewrite
  WriteSparseFile(path_, 4, longText);
  std::string before = ReadFile(path_);
  ASSERT_EQ(Open(path_), 0u);
  desc_->hasChanged = TRUE;
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);

  std::string expectedText = "# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=ffffffff\n"
                             "createType=\"monolithicSparse\"\n\n# Extent description\n"
                             "RW 2048 SPARSE \"mono.dsk\"\n"
                             "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n";
  std::string after = ReadFile(path_);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));  // header untouched
  std::string area = after.substr(512, 4 * 512);
  EXPECT_EQ(area, expectedText + std::string(4 * 512 - expectedText.size(), '\0'));
  EXPECT_EQ(after.substr(5 * 512), before.substr(5 * 512));  // metadata untouched

  // And it reads back the same.
  Close();
  ASSERT_EQ(Open(path_), 0u);
  EXPECT_EQ(desc_->CID, 42u);
}

TEST_F(DescriptorEmbeddedTest, TextLongerThanTheAreaIsRefusedBeforeTheFileIsTouched) {
  WriteSparseFile(path_, 1, kEmbeddedText);
  std::string before = ReadFile(path_);
  ASSERT_EQ(Open(path_), 0u);
  ASSERT_EQ(DescriptorDBSet(desc_, "big", std::string(400, 'b').c_str()), 0u);
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_INVAL);
  EXPECT_TRUE(desc_->hasChanged);
  EXPECT_TRUE(log.Logged("does not fit its area of 512 bytes"));
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(DescriptorEmbeddedTest, WriteFromBufferRefusesAnOversizedText) {
  WriteSparseFile(path_, 1, "");
  std::string before = ReadFile(path_);
  std::string text(513, 't');
  EXPECT_EQ(DISKLIB_ERROR_TYPE(
                DescriptorWriteFromBuffer(path_.c_str(), 512, 512, text.data(), text.size())),
            DISKLIBERR_INVAL);
  EXPECT_EQ(ReadFile(path_), before);
  // Exactly the area's length fits.
  text.resize(512);
  EXPECT_EQ(DescriptorWriteFromBuffer(path_.c_str(), 512, 512, text.data(), text.size()), 0u);
  EXPECT_EQ(ReadFile(path_).substr(512, 512), text);
}

TEST_F(DescriptorEmbeddedTest, SparseExtentWithoutAreaIsNoDisk) {
  WriteSparseFile(path_, 0, "");
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(path_)), DISKLIBERR_INVALIDDISK);
}

TEST_F(DescriptorEmbeddedTest, AreaBeyondTheEndOfTheFileIsNoDisk) {
  WriteSparseFile(path_, 4, kEmbeddedText);
  std::string bytes = ReadFile(path_);
  WriteFile(path_, bytes.substr(0, 1024));
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(path_)), DISKLIBERR_INVALIDDISK);
}

// Rewrites cut short: the writer stops (as a crashed one would) before each
// of its writes, with every multiple of 512 bytes of that write through.
class EmbeddedRewriteCutTest : public DescriptorEmbeddedTest {
 protected:
  static constexpr uint64 kAreaSectors = 20;

  void SetUp() override {
    DescriptorEmbeddedTest::SetUp();
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    simple_ = diskLibMiscOptions.defaultSimpleAioMgr;
  }
  void TearDown() override {
    diskLibMiscOptions.defaultSimpleAioMgr = simple_;
    DescriptorEmbeddedTest::TearDown();
    AIOMgr_Init();
    FakeAIOMgr_Reset();
  }

  // The sizes of the writes the area's rewrite makes.
  static std::vector<uint64> *writes() {
    static std::vector<uint64> sizes;
    return &sizes;
  }
  static void Observe(AIOMgrOpType op, uint64, uint64 numBytes) {
    if (op == OP_WRITE) {
      writes()->push_back(numBytes);
    }
  }

  // Rewrites the area of the file, holding `before`, to `after` through
  // the fake manager, which stops the writer at write `crashAt` (0: never)
  // with `tear` bytes of it through.
  DiskLibError Rewrite(const std::string &before, const std::string &after, uint32 crashAt,
                       uint64 tear) {
    WriteFile(path_, before);
    FakeAIOMgr_Reset();
    fakeAIOMgrControl.crashAtWrite = crashAt;
    fakeAIOMgrControl.crashTearBytes = tear;
    fakeAIOMgrControl.observe = Observe;
    writes()->clear();
    diskLibMiscOptions.defaultSimpleAioMgr = "Fake";
    DiskLibError err = DescriptorWriteFromBuffer(path_.c_str(), 512, kAreaSectors * 512,
                                                 after.data(), after.size());
    diskLibMiscOptions.defaultSimpleAioMgr = simple_;
    return err;
  }

  // The area of the file as its readers see it, and what a rewrite left.
  std::string InEffect(DescriptorRewriteState *state) {
    std::string area = ReadFile(path_).substr(512, kAreaSectors * 512);
    *state = DescriptorResolveEmbeddedArea(&area);
    return area.substr(0, DescriptorEmbeddedContentLength(area));
  }

  const char *simple_ = NULL;
};

std::string TextOf(const std::string &cid, const std::string &keys) {
  return "# Disk DescriptorFile\nversion=1\nCID=" + cid +
         "\nparentCID=ffffffff\ncreateType=\"monolithicSparse\"\nencryptionKeys=\"" + keys +
         "\"\n# Extent description\nRW 2048 SPARSE \"mono.dsk\"\n\n# The Disk Data Base \n#DDB\n\n"
         "ddb.adapterType = \"ide\"\nddb.geometry.cylinders = \"2\"\n";
}

std::string PackagesOf(size_t size, char fill) {
  return descriptorTest::Package(std::string(24, 'h')) + descriptorTest::Package("safe") +
         descriptorTest::Package(std::string(size, fill));
}

TEST_F(EmbeddedRewriteCutTest, OldOrNewContentIsInEffectAtEveryPoint) {
  const struct {
    const char *what;
    std::string before;
    std::string after;
  } cases[] = {
      {"keys for more users", TextOf("0000002a", std::string(500, 'k')),
       TextOf("0000002a", std::string(3600, 'K'))},
      {"keys for fewer users", TextOf("0000002a", std::string(3600, 'K')),
       TextOf("0000002a", std::string(500, 'k'))},
      {"a new content id", TextOf("0000002a", std::string(1500, 'k')),
       TextOf("0000002b", std::string(1500, 'k'))},
      // The bytes that change lie in two sectors of the file (the area
      // starts at its second sector).
      {"a change across a sector boundary", std::string(505, 'a') + "0000002a\n",
       std::string(505, 'a') + "1000002b\n"},
      {"a line added in the first sector", "version=1\nCID=0000002a\n",
       "version=1\nCID=0000002a\nddb.adapterType = \"ide\"\n"},
      {"text encrypted", TextOf("0000002a", std::string(1500, 'k')), PackagesOf(2500, 'c')},
      {"encrypted as text again", PackagesOf(2500, 'c'), TextOf("0000002a", std::string(900, 'k'))},
      {"encrypted again", PackagesOf(2500, 'c'), PackagesOf(2510, 'd')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string area = c.before + std::string(kAreaSectors * 512 - c.before.size(), '\0');
    std::string before;
    WriteSparseFile(path_, kAreaSectors, "");
    before = ReadFile(path_).replace(512, area.size(), area);
    ASSERT_EQ(Rewrite(before, c.after, 0, 0), 0u);
    std::vector<uint64> sizes = *writes();
    DescriptorRewriteState state;
    ASSERT_EQ(InEffect(&state), c.after);
    EXPECT_EQ(state, DESCRIPTOR_REWRITE_NONE);
    // A change within one sector is one write in place; any other goes
    // through the record first.
    bool oneSector = c.after.size() < 512 || std::string(c.what) == "a new content id";
    ASSERT_EQ(sizes.size() == 1, oneSector) << sizes.size();

    for (uint32 at = 1; at <= sizes.size(); at++) {
      for (uint64 tear = 0; tear < sizes[at - 1]; tear += 512) {
        SCOPED_TRACE("stopped before write " + std::to_string(at) + " with " +
                     std::to_string(tear) + " bytes through");
        EXPECT_NE(Rewrite(before, c.after, at, tear), 0u);
        std::string now = InEffect(&state);
        ASSERT_TRUE(now == c.before || now == c.after);
        EXPECT_TRUE(state != DESCRIPTOR_REWRITE_NEW || now == c.after);
        EXPECT_TRUE(state != DESCRIPTOR_REWRITE_OLD || now == c.before);
        // Written again (what the open's next write does), the area holds
        // the content in effect and zeros.
        std::string whole = ReadFile(path_);
        ASSERT_EQ(DescriptorWriteFromBuffer(path_.c_str(), 512, kAreaSectors * 512, now.data(),
                                            now.size()),
                  0u);
        std::string done = ReadFile(path_);
        EXPECT_TRUE(done.substr(512, kAreaSectors * 512) ==
                    now + std::string(kAreaSectors * 512 - now.size(), '\0'));
        EXPECT_TRUE(done.substr(0, 512) == whole.substr(0, 512));
        EXPECT_TRUE(done.substr((kAreaSectors + 1) * 512) ==
                    whole.substr((kAreaSectors + 1) * 512));
      }
    }
  }
}

// The open reads what a whole record holds, says so, and its next write
// completes the rewrite.
TEST_F(EmbeddedRewriteCutTest, OpenReadsTheNewTextOfACutRewriteAndTheNextWriteCompletesIt) {
  std::string text = kEmbeddedText;
  std::string next = text;
  next.replace(next.find("0000002a"), 8, "0000002b");
  // A line that takes the text past its first sector: the change does not
  // lie within one sector.
  next += "ddb.comment = \"" + std::string(600, 'c') + "\"\n";
  WriteSparseFile(path_, kAreaSectors, text);
  std::string before = ReadFile(path_);
  // Stopped before the new sectors reach their place.
  ASSERT_EQ(Rewrite(before, next, 0, 0), 0u);
  std::vector<uint64> sizes = *writes();
  // The record's header and sectors, the sectors in place, the header
  // cleared, the rest of the area cleared.
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_NE(Rewrite(before, next, 3, 0), 0u);

  testSupport::LogCapture log;
  ASSERT_EQ(Open(path_), 0u);
  EXPECT_EQ(desc_->CID, 0x2bu);
  EXPECT_EQ(desc_->rewriteState, DESCRIPTOR_REWRITE_NEW);
  EXPECT_TRUE(desc_->hasChanged);
  EXPECT_TRUE(log.Logged("a rewrite of the embedded descriptor was cut short; its new text is in "
                         "effect.\n"));
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  Close();
  ASSERT_EQ(Open(path_), 0u);
  EXPECT_EQ(desc_->CID, 0x2bu);
  EXPECT_EQ(desc_->rewriteState, DESCRIPTOR_REWRITE_NONE);
  EXPECT_FALSE(desc_->hasChanged);
  std::string area = ReadFile(path_).substr(512, kAreaSectors * 512);
  EXPECT_EQ(area.find_first_not_of('\0', area.find('\0')), std::string::npos);

  // Stopped inside the record: the old text stands.
  Close();
  std::string other = text;
  other.replace(other.find("0000002a"), 8, "0000002c");
  other += "ddb.comment = \"" + std::string(600, 'd') + "\"\n";
  EXPECT_NE(Rewrite(ReadFile(path_), other, 2, 0), 0u);
  ASSERT_EQ(Open(path_), 0u);
  EXPECT_EQ(desc_->CID, 0x2bu);
  EXPECT_EQ(desc_->rewriteState, DESCRIPTOR_REWRITE_OLD);
}

// A rewrite needs room past both texts for the sectors it changes; without
// it the area is left as it was.
TEST_F(EmbeddedRewriteCutTest, TextWithoutRoomForASafeRewriteIsRefused) {
  std::string text = TextOf("0000002a", std::string(6000, 'k'));
  WriteSparseFile(path_, kAreaSectors, text);
  std::string before = ReadFile(path_);
  // Only the content id changes: one sector and the record's header fit.
  std::string next = text;
  next.replace(next.find("0000002a"), 8, "0000002b");
  ASSERT_EQ(Rewrite(before, next, 0, 0), 0u);
  // Every sector changes: they do not fit twice.
  next = TextOf("0000002a", std::string(6000, 'K'));
  testSupport::LogCapture log;
  std::string now = ReadFile(path_);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Rewrite(now, next, 0, 0)), DISKLIBERR_INVAL);
  EXPECT_TRUE(writes()->empty());
  EXPECT_EQ(ReadFile(path_), now);
  EXPECT_TRUE(log.Logged("leaves no room in its area of 10240 bytes to be rewritten safely"));
}

}  // namespace
