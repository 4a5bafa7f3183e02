// The fixture of the whole-disk operation tests: the library started, a
// temporary directory, and hand-made disks of flat extents (descriptor text
// and data files written directly) whose sectors hold a known pattern.
#ifndef FILE_OPS_TEST_FIXTURE_H
#define FILE_OPS_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diskLibFileOps.h"
#include "hostFaults.h"

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
  }

  std::string Path(const std::string &name) const { return dir_.File(name); }

  static void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
  static uint64 FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64)st.st_size : 0;
  }

  // The byte `i` of sector `sector` of the pattern every test disk holds.
  static char PatternByte(uint64 sector, size_t i) {
    return (char)((sector * 31 + i * 7 + 1) & 0xFF);
  }
  static std::string Pattern(uint64 firstSector, uint64 numSectors) {
    std::string s(numSectors * 512, '\0');
    for (size_t i = 0; i < s.size(); i++) {
      s[i] = PatternByte(firstSector + i / 512, i % 512);
    }
    return s;
  }

  // A descriptor text of `createType` with the given extent lines.
  static std::string Descriptor(const std::string &createType,
                                const std::vector<std::string> &extentLines,
                                const std::string &parentCID = "ffffffff",
                                const std::string &parentHint = "") {
    std::string text = "# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=" + parentCID +
                       "\ncreateType=\"" + createType + "\"\n";
    if (!parentHint.empty()) {
      text += "parentFileNameHint=\"" + parentHint + "\"\n";
    }
    text += "\n# Extent description\n";
    for (const std::string &line : extentLines) {
      text += line + "\n";
    }
    return text + "\n#DDB\n\nddb.adapterType = \"buslogic\"\nddb.toolsVersion = \"7\"\n";
  }

  // A disk `name` of flat extents of `sectors` each, in files named by
  // `extentNames` (paths below the test directory, in the disk's own
  // directory), holding the pattern.
  void MakeFlatDisk(const std::string &name, const std::string &createType,
                    const std::vector<std::string> &extentNames, uint64 sectors,
                    const std::string &parentCID = "ffffffff", const std::string &parentHint = "") {
    std::vector<std::string> lines;
    for (size_t i = 0; i < extentNames.size(); i++) {
      WriteFile(Path(extentNames[i]), Pattern(i * sectors, sectors));
      std::string base = extentNames[i].substr(extentNames[i].rfind('/') + 1);
      lines.push_back("RW " + std::to_string(sectors) + " FLAT \"" + base + "\" 0");
    }
    WriteFile(Path(name), Descriptor(createType, lines, parentCID, parentHint));
  }

  // A split flat disk "split.dsk" of three extents of `sectors` each.
  void MakeSplitFlat(uint64 sectors = 64) {
    MakeFlatDisk("split.dsk", "twoGbMaxExtentFlat",
                 {"split-f001.dsk", "split-f002.dsk", "split-f003.dsk"}, sectors);
  }

 public:
  // Creates a monolithic or split sparse disk `path` with 128-sector grains.
  static DiskLibError CreateSparse(const std::string &path, DiskLibCreateType type,
                                   SectorType capacity, Bool genLink = FALSE) {
    DiskLibCreateParam p = {};
    p.type = type;
    p.adapterType = ADAPTER_IDE;
    p.genLink = genLink;
    if (type == CREATETYPE_MONOLITHICSPARSE) {
      p.u.monoSparse = {path.c_str(), capacity, 128, DISKLIB_COMP_NONE};
    } else {
      p.u.twoGBSparse = {path.c_str(), capacity, 128, DISKLIB_COMP_NONE};
    }
    return DiskLib_Create(&p, NULL, NULL);
  }

 protected:
  // Reads the whole disk `name` (opened read-only on its own).
  std::string ReadDisk(const std::string &name) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
    if (h == NULL) {
      return "";
    }
    DiskLibInfo *info = NULL;
    EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
    std::string data(info->capacity * 512, '\0');
    EXPECT_EQ(
        DiskLib_Read(h, 0, info->capacity, reinterpret_cast<uint8 *>(data.data()), NULL, NULL), 0u);
    DiskLib_FreeInfo(info);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return data;
  }

  testSupport::TempDir dir_;
};

#endif
