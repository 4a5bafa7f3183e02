// Remote disks: the names their descriptors hold (extents, parents,
// devices) resolve against the descriptor's URL only. A stand-in "Http"
// manager serves the files of a local directory, so that what would reach
// the local file system instead is seen.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "descriptor.h"
#include "diskLibFileTestFixture.h"
#include "logCapture.h"

namespace {

using testSupport::LogCapture;

constexpr char kServer[] = "http://test";
std::string servedRoot;  // the directory that http://test/ serves

// The "Http" stand-in: the fake manager on the served file of the URL.
AIOMgrError ServedOpen(AIOMgr *mgr, AIOHandle h, const char *url, AIOMgrOpenFlags flags,
                       AIOOpenAction action) {
  if (strncmp(url, kServer, sizeof kServer - 1) != 0) {
    return AIOMgr_MakeErrorFromSystem(ENOENT);
  }
  std::string path = servedRoot + (url + sizeof kServer - 1);
  return gFakeAIOMgr.Open(mgr, h, path.c_str(), flags, action);
}

const AIOMgrInterface servedHttpMgr = [] {
  AIOMgrInterface t = gFakeAIOMgr;
  t.name = "Http";
  t.Open = ServedOpen;
  return t;
}();

class DescriptorRemoteTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&servedHttpMgr));
    servedRoot = dir_.path() + "/srv";
    ASSERT_EQ(mkdir(servedRoot.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (handle_ != NULL) {
      EXPECT_EQ(DiskLib_Close(handle_), 0u);
    }
    DiskLibFileTest::TearDown();
  }

  // Writes `bytes` to the served file `name`, or to the local `path`.
  static void Serve(const std::string &name, const std::string &bytes) {
    Put(servedRoot + "/" + name, bytes);
  }
  static void Put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A descriptor of one flat extent of 8 sectors with `line` after its
  // kind word, and the given identity lines.
  static std::string Descriptor(const std::string &line, const std::string &identity) {
    return "# Disk DescriptorFile\nversion=1\n" + identity +
           "createType=\"monolithicFlat\"\nRW 8 FLAT " + line + "\n";
  }
  static std::string Root(const std::string &line) {
    return Descriptor(line, "CID=0000abcd\nparentCID=ffffffff\n");
  }
  static std::string Child(const std::string &line, const std::string &parent) {
    return Descriptor(line,
                      "CID=00001234\nparentCID=0000abcd\nparentFileNameHint=\"" + parent + "\"\n");
  }

  DiskLibError Open(const std::string &url) {
    return DiskLib_Open(url.c_str(), DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_FOLLOW_PARENTS, NULL,
                        &handle_);
  }

  std::vector<uint8> ReadSector(SectorType sector) {
    std::vector<uint8> buf(512);
    EXPECT_EQ(DiskLib_Read(handle_, sector, 1, buf.data(), NULL, NULL), 0u);
    return buf;
  }

  DiskHandle handle_ = NULL;
};

TEST(DescriptorRemoteResolve, NamesStayOnTheServer) {
  const struct {
    const char *descriptor;
    const char *name;
    const char *want;  // NULL: refused
  } kCases[] = {
      {"http://h:8080/d/disk.vd", "x.vd", "http://h:8080/d/x.vd"},
      {"http://h/d/disk.vd", "sub/x.vd", "http://h/d/sub/x.vd"},
      {"http://h/disk.vd", "../x.vd", "http://h/../x.vd"},
      {"http://h/d/disk.vd", "http://o/x.vd", "http://o/x.vd"},
      {"http://h/d/disk.vd", "/etc/passwd", NULL},
      {"http://h/d/disk.vd", "/", NULL},
      // A URL without a directory has nothing to join a name to.
      {"http://h", "x.vd", NULL},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.descriptor) + " " + c.name);
    std::string full = "unchanged";
    EXPECT_EQ(DescriptorRemoteResolve(c.descriptor, c.name, &full), c.want != NULL);
    EXPECT_EQ(full, c.want != NULL ? c.want : "unchanged");
  }
  // Both readings of an extent line's name must stay on the server.
  EXPECT_EQ(DescriptorCheckRemoteExtent("http://h/d.vd", 0, NULL), 0u);
  EXPECT_EQ(DescriptorCheckRemoteExtent("http://h/d.vd", 0, "\"x.vd\" 0"), 0u);
  EXPECT_EQ(DescriptorCheckRemoteExtent("http://h/d.vd", 0, "\"x.vd\" 0 \"y\""), 0u);
  for (const char *line : {"\"/etc/x\" 0", "\"/etc/x\" \"y\""}) {
    SCOPED_TRACE(line);
    LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorCheckRemoteExtent("http://h/d.vd", 3, line)),
              DISKLIBERR_FILENOPERMISSION);
    EXPECT_TRUE(log.Logged("extent 3 of a remote descriptor names a local file")) << log.logs();
  }
}

TEST_F(DescriptorRemoteTest, ExtentsResolveAgainstTheUrl) {
  std::string served(4096, 'S');
  Serve("data.vd", served);
  Serve("disk.vd", Root("\"data.vd\" 0"));
  ASSERT_EQ(Open(std::string(kServer) + "/disk.vd"), 0u);
  EXPECT_EQ(ReadSector(0), std::vector<uint8>(512, 'S'));
}

TEST_F(DescriptorRemoteTest, ExtentNamingALocalFileIsRefused) {
  // A local file the server must never reach, named by its full path, by
  // the legacy plain form and behind a name the kinds read otherwise.
  Put(Path("secret.vd"), std::string(4096, 'L'));
  const std::string secret = Path("secret.vd");
  const struct {
    const char *what;
    std::string text;
  } kCases[] = {
      {"normal", Root("\"" + secret + "\" 0")},
      {"legacy plain", "DRIVETYPE ide\nACCESS \"" + secret + "\" 0 8\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    Serve("disk.vd", c.text);
    LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(std::string(kServer) + "/disk.vd")),
              DISKLIBERR_FILENOPERMISSION);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_TRUE(log.Logged("of a remote descriptor names a local file")) << log.logs();
  }
}

TEST_F(DescriptorRemoteTest, GenerationFileOfARemoteDescriptorIsRefused) {
  Put(Path("local.gen"), std::string(4096, 'G'));
  Serve("data.vd", std::string(4096, 'S'));
  Serve("disk.vd", Root("\"data.vd\" 0") + "genFilePath=\"" + Path("local.gen") + "\"\n");
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(std::string(kServer) + "/disk.vd")),
            DISKLIBERR_FILENOPERMISSION);
  EXPECT_TRUE(log.Logged("a remote descriptor names a generation file of this host")) << log.logs();
  EXPECT_EQ(ReadAll(Path("local.gen")), std::string(4096, 'G'));
}

TEST_F(DescriptorRemoteTest, LegacyDeviceOfARemoteDescriptorIsRefused) {
  Put(Path("device"), std::string(4096, 'D'));
  Serve("disk.vd", "DEVICE " + Path("device") + "\nACCESS 0 7\n");
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(std::string(kServer) + "/disk.vd")),
            DISKLIBERR_FILENOPERMISSION);
  EXPECT_TRUE(log.Logged("A remote descriptor names a local device.")) << log.logs();
}

TEST_F(DescriptorRemoteTest, ParentResolvesAgainstTheUrl) {
  // The parent, named relative to the child, is the server's.
  Serve("parent-data.vd", std::string(4096, 'P'));
  Serve("parent.vd", Root("\"parent-data.vd\" 0"));
  Serve("child-data.vd", std::string(4096, 'C'));
  Serve("child.vd", Child("\"child-data.vd\" 0", "parent.vd"));
  ASSERT_EQ(Open(std::string(kServer) + "/child.vd"), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(handle_, &info), 0u);
  EXPECT_EQ(info->numLinks, 2);
  EXPECT_EQ(info->CID, 0x1234u);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(ReadSector(0), std::vector<uint8>(512, 'C'));
}

TEST_F(DescriptorRemoteTest, ParentNamedByALocalPathIsRefused) {
  // A disk of this host that a remote child names as its parent.
  Put(Path("local-data.vd"), std::string(4096, 'L'));
  Put(Path("local.vd"), Root("\"local-data.vd\" 0"));
  Serve("child-data.vd", std::string(4096, 'C'));
  Serve("child.vd", Child("\"child-data.vd\" 0", Path("local.vd")));
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(std::string(kServer) + "/child.vd")),
            DISKLIBERR_FILENOPERMISSION);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_TRUE(log.Logged("names a local parent \"" + Path("local.vd") + "\"")) << log.logs();
}

}  // namespace
