// Chains two of whose links reach the same file: a link that writes bytes
// another link uses is refused when the chain opens or is attached (each
// link keeps its own tables in memory); read-only chains and links over
// files of their own open.

#include <gtest/gtest.h>

#include <string>

#include "fileOpsTestFixture.h"
#include "logCapture.h"

namespace {

constexpr SectorType kCap = 2048;

class ChainSharedFilesTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    // A split sparse parent p.vd (its data in p-s001.vd) holding sectors
    // of 'a', a monolithic flat disk f.vd (f-flat.vd), and a child c.vd of
    // the parent (its data in c-s001.vd).
    ASSERT_EQ(CreateSparse(Path("p.vd"), CREATETYPE_2GBMAXEXTENTSPARSE, kCap), 0u);
    DiskHandle p = Open("p.vd", 0);
    ASSERT_NE(p, nullptr);
    std::string data(10 * 512, 'a');
    ASSERT_EQ(DiskLib_Write(p, 0, 10, reinterpret_cast<uint8 *>(data.data()), NULL, NULL), 0u);
    DiskLibCreateParam child = {};
    std::string childPath = Path("c.vd");
    ASSERT_EQ(DiskLib_CreateCreateParam(p, childPath.c_str(), &child), 0u);
    ASSERT_EQ(DiskLib_CreateChild(p, &child), 0u);
    ASSERT_EQ(DiskLib_Close(p), 0u);
    ASSERT_TRUE(Exists(Path("c-s001.vd")));

    DiskLibCreateParam flat = {};
    flat.type = CREATETYPE_MONOLITHICFLAT;
    flat.adapterType = ADAPTER_IDE;
    std::string flatPath = Path("f.vd");
    flat.u.monoFlat = {flatPath.c_str(), kCap, DISKLIB_ALLOC_ZERO_PREALLOC, NULL};
    ASSERT_EQ(DiskLib_Create(&flat, NULL, NULL), 0u);
  }

  DiskHandle Open(const std::string &name, uint32 flags) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, NULL, &h), 0u) << name;
    return h;
  }
  // Replaces `from` by `to` in the descriptor `name`.
  void Edit(const std::string &name, const std::string &from, const std::string &to) {
    std::string text = ReadFile(Path(name));
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    WriteFile(Path(name), text.replace(at, from.size(), to));
  }
  // The extent line of the descriptor `name` (its only one).
  std::string ExtentLine(const std::string &name) {
    std::string text = ReadFile(Path(name));
    size_t at = text.find("\nRW ");
    EXPECT_NE(at, std::string::npos) << text;
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }
};

TEST_F(ChainSharedFilesTest, LinkThatWritesAnotherLinksFileIsRefused) {
  struct Case {
    const char *what;
    const char *disk;  // whose descriptor the case edits
    const char *to;    // its new extent line
    const char *file;  // the file two links reach
  } cases[] = {
      {"a child whose extent is its parent's file", "c.vd", "RW 2048 SPARSE \"p-s001.vd\"",
       "p-s001.vd"},
      {"a parent that names its child's file", "p.vd", "RW 2048 SPARSE \"c-s001.vd\"", "c-s001.vd"},
      {"a child whose flat extent writes the bytes of another disk its parent reads", "c.vd",
       "RW 8 FLAT \"p-s001.vd\" 0\nRW 2040 ZERO", "p-s001.vd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string descriptor = ReadFile(Path(c.disk));
    Edit(c.disk, ExtentLine(c.disk), c.to);
    std::string before = ReadFile(Path(c.file));
    {
      testSupport::LogCapture log;
      DiskHandle h = NULL;
      EXPECT_EQ(DISKLIB_ERROR_TYPE(
                    DiskLib_Open(Path("c.vd").c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h)),
                DISKLIBERR_INVALIDDISK);
      EXPECT_EQ(h, nullptr);
      EXPECT_TRUE(log.Logged("would write bytes of")) << log.logs();
    }
    EXPECT_TRUE(ReadFile(Path(c.file)) == before);
    // Links opened on their own and attached are refused alike.
    DiskHandle parent = Open("p.vd", 0);
    DiskHandle child = Open("c.vd", 0);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Attach(parent, child)), DISKLIBERR_INVALIDDISK);
    EXPECT_EQ(DiskLib_Close(child), 0u);
    EXPECT_EQ(DiskLib_Close(parent), 0u);
    // Read only, nothing is written: the chain opens.
    DiskHandle h = Open("c.vd", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY);
    EXPECT_NE(h, nullptr);
    if (h != NULL) {
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
    EXPECT_TRUE(ReadFile(Path(c.file)) == before);
    WriteFile(Path(c.disk), descriptor);
  }
  // A chain whose links keep to their own files opens and reads the
  // parent's data.
  DiskHandle h = Open("c.vd", DISKLIB_OPEN_FOLLOW_PARENTS);
  ASSERT_NE(h, nullptr);
  std::string sector(512, '\0');
  ASSERT_EQ(DiskLib_Read(h, 9, 1, reinterpret_cast<uint8 *>(sector.data()), NULL, NULL), 0u);
  EXPECT_EQ(sector, std::string(512, 'a'));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(ChainSharedFilesTest, FlatLinksOverSeparateBytesOfOneFileOpen) {
  // The child's flat extent writes the second half of f-flat.vd, the
  // parent's reads its first half.
  Edit("f.vd", ExtentLine("f.vd"), "RW 1024 FLAT \"f-flat.vd\" 0");
  std::string parentText = ReadFile(Path("f.vd"));
  size_t cid = parentText.find("\nCID=");
  ASSERT_NE(cid, std::string::npos);
  std::string cidValue = parentText.substr(cid + 5, 8);
  WriteFile(Path("g.vd"),
            Descriptor("custom", {"RW 1024 FLAT \"f-flat.vd\" 1024"}, cidValue, "f.vd"));
  DiskHandle h = Open("g.vd", DISKLIB_OPEN_FOLLOW_PARENTS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // Over one sector in common they clash.
  WriteFile(Path("g.vd"),
            Descriptor("custom", {"RW 1024 FLAT \"f-flat.vd\" 1023"}, cidValue, "f.vd"));
  testSupport::LogCapture log;
  h = NULL;
  EXPECT_EQ(
      DISKLIB_ERROR_TYPE(DiskLib_Open(Path("g.vd").c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h)),
      DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("would write bytes of")) << log.logs();
}

}  // namespace
