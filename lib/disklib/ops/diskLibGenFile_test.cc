// The generation file of a disk is the one beside its descriptor, found
// from there whatever the working directory: opening, writing, deleting,
// renaming and growing the disk reach that file and never another one of
// the same name in the working directory.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "file.h"
#include "fileOpsTestFixture.h"
#include "chainInt.h"
#include "genFile.h"

namespace {

// The working directory for as long as it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string &dir) {
    EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~WorkingDirectory() { EXPECT_EQ(chdir(saved_), 0); }
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;

 private:
  char saved_[PATH_MAX] = {};
};

constexpr SectorType kCapacity = 4096;
const std::string kDecoy = "the working directory's own d-gen.vd";

struct Where {
  const char *what;
  const char *cwd;   // below the test directory ("" for itself)
  const char *name;  // of the disk X/d.vd, as given from there ("" for its full path)
};

const Where kWheres[] = {
    {"from the disk's parent", "", "X/d.vd"},
    {"from the disk's directory", "X", "d.vd"},
    {"from another directory", "Y", ""},
};

const DiskLibCreateType kTypes[] = {CREATETYPE_MONOLITHICSPARSE, CREATETYPE_2GBMAXEXTENTSPARSE};

class GenFileOpsTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    diskLibMiscOptions.twoGBSparseExtentSize = 2048;
  }

  // A fresh X/d.vd of `type` with its generation file, the directories Y
  // and Z, and a decoy generation file of the same name in the test
  // directory and in Y.
  void Make(DiskLibCreateType type) {
    for (const char *d : {"X", "Y", "Z"}) {
      if (Exists(Path(d))) {
        ASSERT_TRUE(File_DeleteDirectoryTree(Path(d).c_str()));
      }
      ASSERT_EQ(mkdir(Path(d).c_str(), 0755), 0);
    }
    {
      // Made from its parent, as "X/d.vd".
      WorkingDirectory cwd(dir_.path());
      ASSERT_EQ(CreateSparse("X/d.vd", type, kCapacity, TRUE), 0u);
    }
    for (const char *decoy : {"d-gen.vd", "Y/d-gen.vd"}) {
      WriteFile(Path(decoy), kDecoy);
    }
  }

  static std::string NameFrom(const Where &w, const std::string &full) {
    return w.name[0] != '\0' ? w.name : full;
  }

  // The decoys are as they were.
  void ExpectDecoysUntouched() {
    for (const char *decoy : {"d-gen.vd", "Y/d-gen.vd"}) {
      EXPECT_EQ(ReadFile(Path(decoy)), kDecoy) << decoy;
    }
  }

  // Opens `name` writable: its error, and the generation file it uses.
  static DiskLibError OpenGen(const std::string &name, std::string *gen,
                              const std::function<void(DiskHandle)> &use = nullptr) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), 0, NULL, &h);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    DiskLibObject *link = ChainOf(h->hdr)->chainLinkList->hdr;
    *gen = LinkOf(link)->genFilePath != NULL ? LinkOf(link)->genFilePath : "";
    if (use) {
      use(h);
    }
    return DiskLib_Close(h);
  }
};

TEST_F(GenFileOpsTest, CreationStoresTheNameBesideTheDescriptor) {
  for (DiskLibCreateType type : kTypes) {
    SCOPED_TRACE(type);
    Make(type);
    EXPECT_TRUE(Exists(Path("X/d-gen.vd")));
    EXPECT_NE(ReadFile(Path("X/d.vd")).find("genFilePath=\"d-gen.vd\""), std::string::npos);
  }
}

TEST_F(GenFileOpsTest, OpenAndWriteUseTheFileBesideTheDescriptor) {
  for (DiskLibCreateType type : kTypes) {
    for (const Where &w : kWheres) {
      SCOPED_TRACE(std::string(w.what) + ", type " + std::to_string(type));
      Make(type);
      std::string before = ReadFile(Path("X/d-gen.vd"));
      WorkingDirectory cwd(Path(w.cwd));
      std::string gen;
      ASSERT_EQ(OpenGen(NameFrom(w, Path("X/d.vd")), &gen,
                        [](DiskHandle h) {
                          std::string data(512, 'w');
                          EXPECT_EQ(DiskLib_Write(h, 300, 1, reinterpret_cast<uint8 *>(data.data()),
                                                  NULL, NULL),
                                    0u);
                        }),
                0u);
      EXPECT_TRUE(File_IsSameFile(gen.c_str(), Path("X/d-gen.vd").c_str())) << gen;
      EXPECT_NE(ReadFile(Path("X/d-gen.vd")), before);  // the write raised a number
      ExpectDecoysUntouched();
    }
  }
}

TEST_F(GenFileOpsTest, UnlinkDeletesTheFileBesideTheDescriptor) {
  for (DiskLibCreateType type : kTypes) {
    for (const Where &w : kWheres) {
      SCOPED_TRACE(std::string(w.what) + ", type " + std::to_string(type));
      Make(type);
      WorkingDirectory cwd(Path(w.cwd));
      ASSERT_EQ(DiskLib_Unlink(NameFrom(w, Path("X/d.vd")).c_str(), NULL), 0u);
      EXPECT_FALSE(Exists(Path("X/d-gen.vd")));
      EXPECT_FALSE(Exists(Path("X/d.vd")));
      ExpectDecoysUntouched();
    }
  }
}

TEST_F(GenFileOpsTest, RenameMovesTheFileWithTheDisk) {
  for (DiskLibCreateType type : kTypes) {
    for (const Where &w : kWheres) {
      for (const char *to : {"X/e.vd", "Z/e.vd"}) {
        SCOPED_TRACE(std::string(w.what) + " to " + to + ", type " + std::to_string(type));
        Make(type);
        std::string numbers = ReadFile(Path("X/d-gen.vd"));
        WorkingDirectory cwd(Path(w.cwd));
        std::string dest = w.name[0] != '\0' && std::string(w.cwd).empty() ? to : Path(to);
        ASSERT_EQ(DiskLib_Rename(NameFrom(w, Path("X/d.vd")).c_str(), dest.c_str(), NULL), 0u);
        std::string moved = Path(std::string(to).substr(0, 2) + "e-gen.vd");
        EXPECT_FALSE(Exists(Path("X/d-gen.vd")));
        EXPECT_EQ(ReadFile(moved), numbers);
        EXPECT_NE(ReadFile(Path(to)).find("genFilePath=\"e-gen.vd\""), std::string::npos);
        std::string gen;
        ASSERT_EQ(OpenGen(Path(to), &gen), 0u);
        EXPECT_TRUE(File_IsSameFile(gen.c_str(), moved.c_str())) << gen;
        ExpectDecoysUntouched();
      }
    }
  }
}

TEST_F(GenFileOpsTest, GrowKeepsTheFileOrIsRefused) {
  for (DiskLibCreateType type : kTypes) {
    for (const Where &w : kWheres) {
      SCOPED_TRACE(std::string(w.what) + ", type " + std::to_string(type));
      Make(type);
      std::string numbers = ReadFile(Path("X/d-gen.vd"));
      WorkingDirectory cwd(Path(w.cwd));
      std::string name = NameFrom(w, Path("X/d.vd"));
      ASSERT_EQ(DiskLib_Grow(name.c_str(), NULL, 2 * kCapacity, NULL, NULL), 0u);
      EXPECT_NE(ReadFile(Path("X/d.vd")).find("genFilePath=\"d-gen.vd\""), std::string::npos);
      EXPECT_EQ(ReadFile(Path("X/d-gen.vd")), numbers);
      std::string gen;
      ASSERT_EQ(OpenGen(name, &gen), 0u);
      EXPECT_TRUE(File_IsSameFile(gen.c_str(), Path("X/d-gen.vd").c_str())) << gen;

      // A size the generation file cannot cover is refused, the disk as
      // it was.
      std::string descriptor = ReadFile(Path("X/d.vd"));
      EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Grow(name.c_str(), NULL, 1ull << 27, NULL, NULL)),
                DISKLIBERR_GENFILE);
      EXPECT_EQ(ReadFile(Path("X/d.vd")), descriptor);
      ExpectDecoysUntouched();
    }
  }
}

// Disks made before stored the name as their creator gave it, relative to
// the creator's working directory: the file beside the descriptor is found.
TEST_F(GenFileOpsTest, NameStoredFromTheCreatorsDirectoryFindsTheFileBeside) {
  diskLibMiscOptions.twoGBSparseExtentSize = 2048;
  Make(CREATETYPE_2GBMAXEXTENTSPARSE);
  std::string text = ReadFile(Path("X/d.vd"));
  size_t at = text.find("genFilePath=\"d-gen.vd\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 22, "genFilePath=\"X/d-gen.vd\"");
  WriteFile(Path("X/d.vd"), text);
  for (const Where &w : kWheres) {
    SCOPED_TRACE(w.what);
    WorkingDirectory cwd(Path(w.cwd));
    std::string gen;
    ASSERT_EQ(OpenGen(NameFrom(w, Path("X/d.vd")), &gen), 0u);
    EXPECT_TRUE(File_IsSameFile(gen.c_str(), Path("X/d-gen.vd").c_str())) << gen;
  }
}

}  // namespace

namespace {

// A type whose rename moves only its descriptor (its extents, devices
// elsewhere, keep their names) takes its generation file along, into
// another directory too.
TEST_F(GenFileOpsTest, RenameOfADescriptorOnlyTypeMovesTheFileWithTheDisk) {
  for (const char *to : {"W/e.vd", "Z/e.vd"}) {
    SCOPED_TRACE(to);
    // X's extents stand for the devices; the descriptor and its generation
    // file lie in W.
    Make(CREATETYPE_2GBMAXEXTENTSPARSE);
    if (Exists(Path("W"))) {
      ASSERT_TRUE(File_DeleteDirectoryTree(Path("W").c_str()));
    }
    ASSERT_EQ(mkdir(Path("W").c_str(), 0755), 0);
    ASSERT_EQ(rename(Path("X/d-gen.vd").c_str(), Path("W/d-gen.vd").c_str()), 0);
    std::string text = ReadFile(Path("X/d.vd"));
    for (const auto &[from, by] :
         {std::pair<std::string, std::string>{"createType=\"twoGbMaxExtentSparse\"",
                                              "createType=\"fullDevice\""},
          {"\"d-s001.vd\"", "\"" + Path("X/d-s001.vd") + "\""},
          {"\"d-s002.vd\"", "\"" + Path("X/d-s002.vd") + "\""}}) {
      size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from << " in " << text;
      text.replace(at, from.size(), by);
    }
    WriteFile(Path("W/d.vd"), text);
    std::string numbers = ReadFile(Path("W/d-gen.vd"));
    ASSERT_EQ(DiskLib_Rename(Path("W/d.vd").c_str(), Path(to).c_str(), NULL), 0u);
    std::string moved = Path(std::string(to).substr(0, 2) + "e-gen.vd");
    EXPECT_FALSE(Exists(Path("W/d-gen.vd")));
    EXPECT_TRUE(ReadFile(moved) == numbers);
    std::string gen;
    ASSERT_EQ(OpenGen(Path(to), &gen), 0u);
    EXPECT_TRUE(File_IsSameFile(gen.c_str(), moved.c_str())) << gen;
    EXPECT_TRUE(Exists(Path("X/d-s001.vd")));
    ExpectDecoysUntouched();
  }
}

}  // namespace
