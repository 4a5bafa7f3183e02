// Encrypted disks of every create type through the whole-disk operations:
// new disks read zeros until written, clones into them reproduce their
// source in every sector, grows never leave them in the clear, and a disk
// whose descriptor lost its keys is refused and kept as it is.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "encryptedDiskTestFixture.h"
#include "logCapture.h"

namespace {

constexpr SectorType kCapacity = 2560;  // three extents of the split types
constexpr SectorType kGrain = 128;

std::string PatternOf(SectorType sector, SectorType count) {
  std::string s(count * 512, '\0');
  for (size_t i = 0; i < s.size(); i++) {
    s[i] = (char)(((sector + i / 512) * 13 + i * 5 + 3) & 0xFF);
  }
  return s;
}

// The create types that take encrypted data.
struct Kind {
  const char *what;
  DiskLibCreateType type;
  Bool prealloc;
};

const Kind kKinds[] = {
    {"monolithic sparse", CREATETYPE_MONOLITHICSPARSE, FALSE},
    {"split sparse", CREATETYPE_2GBMAXEXTENTSPARSE, FALSE},
    {"monolithic flat, preallocated", CREATETYPE_MONOLITHICFLAT, TRUE},
    {"monolithic flat, on demand", CREATETYPE_MONOLITHICFLAT, FALSE},
    {"split flat, preallocated", CREATETYPE_2GBMAXEXTENTFLAT, TRUE},
    {"split flat, on demand", CREATETYPE_2GBMAXEXTENTFLAT, FALSE},
};

class EncryptedDiskOpsTest : public EncryptedDiskFileTest {
 protected:
  void SetUp() override {
    EncryptedDiskFileTest::SetUp();
    diskLibMiscOptions.twoGBSparseExtentSize = 1024;
    diskLibMiscOptions.twoGBFlatExtentSize = 1024;
  }

  // Every file of the test directory with its bytes.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir_.path().c_str());
    for (dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
      if (e->d_name[0] != '.') {
        files[e->d_name] = ReadAll(Path(e->d_name));
      }
    }
    if (d != NULL) {
      closedir(d);
    }
    return files;
  }

  static void Overwrite(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Writes `data` at `sector` of the open disk and into `model`.
  static void Write(DiskHandle h, SectorType sector, std::string data, std::string *model) {
    ASSERT_EQ(DiskLib_Write(h, sector, data.size() / 512, reinterpret_cast<uint8 *>(data.data()),
                            NULL, NULL),
              0u);
    model->replace(sector * 512, data.size(), data);
  }

  // A plain disk `name` of kCapacity sectors (BusLogic, so that a legacy
  // clone can be asked for) of `type` that holds the pattern in every other
  // grain, zeros written over one grain and nothing else; its bytes.
  std::string MakeHalfEmpty(const std::string &name, DiskLibCreateType type) {
    DiskLibCreateParam p = Param(type, name, kCapacity, TRUE);
    p.cryptoType = NULL;
    p.adapterType = ADAPTER_BUSLOGIC;
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    std::string model(kCapacity * 512, '\0');
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(name.c_str(), 0, NULL, &h), 0u);
    for (SectorType s = 0; s < kCapacity; s += 2 * kGrain) {
      Write(h, s, PatternOf(s, kGrain), &model);
    }
    Write(h, 3 * kGrain, std::string(kGrain * 512, '\0'), &model);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return model;
  }

  // Whether the disk `name` wants its key: it does not open without a ring.
  static bool WantsKey(const std::string &name) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h);
    if (h != NULL) {
      (void)DiskLib_Close(h);
    }
    return DISKLIB_ERROR_TYPE(err) == DISKLIBERR_NEEDKEY;
  }
};

// Flat files made on demand are holes, and zeros decrypt to other bytes:
// every kind is filled (or left sparse) so that it reads zeros.
TEST_F(EncryptedDiskOpsTest, NewDiskOfEveryTypeReadsZerosUntilWritten) {
  int i = 0;
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    std::string name = Path(("new" + std::to_string(i++) + ".vd").c_str());
    DiskLibCreateParam p = Param(k.type, name, kCapacity, k.prealloc);
    testSupport::LogCapture log;
    ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u) << log.logs();
    EXPECT_TRUE(ReadDisk(name, ring_) == std::string(kCapacity * 512, '\0'));
    EXPECT_TRUE(WantsKey(name));
  }
}

// A legacy sparse set has no descriptor to keep keys in, and a flat extent
// over a file that exists already would read its old bytes decrypted: both
// are refused before anything is made or changed.
TEST_F(EncryptedDiskOpsTest, KindsThatCannotHoldEncryptedDataAreRefused) {
  std::string legacy = Path("legacy.vd");
  DiskLibCreateParam p = Param(CREATETYPE_LEGACYSPARSE, legacy, kCapacity, FALSE);
  p.adapterType = ADAPTER_BUSLOGIC;
  EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
  EXPECT_TRUE(Files().empty());

  std::string data = Path("old-data.vd");
  Overwrite(data, PatternOf(0, kCapacity));
  std::string descriptor = Path("custom.vd");
  DiskLibExtentCreateParam e = {};
  e.backingFile = data.c_str();
  e.perm = PERM_RW;
  e.length = kCapacity;
  e.type = TYPE_FLAT;
  e.u.flat.create = FALSE;
  e.u.flat.allocType = DISKLIB_ALLOC_ON_DEMAND;
  p = Param(CREATETYPE_CUSTOM);
  p.u.custom.descriptorFile = descriptor.c_str();
  p.u.custom.numExtents = 1;
  p.u.custom.extent = &e;
  testSupport::LogCapture log;
  EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
  EXPECT_TRUE(log.Logged("cannot be encrypted.\n")) << log.logs();
  EXPECT_TRUE(Files() ==
              (std::map<std::string, std::string>{{"old-data.vd", PatternOf(0, kCapacity)}}));
}

// A clone into an encrypted destination once skipped the zero grains of its
// source, which a destination made on demand then read as other bytes.
TEST_F(EncryptedDiskOpsTest, CloneOfAHalfEmptyDiskIntoEveryEncryptedTypeReadsTheSame) {
  struct Source {
    const char *name;
    DiskLibCreateType type;
  } const sources[] = {{"sparse.vd", CREATETYPE_MONOLITHICSPARSE},
                       {"flat.vd", CREATETYPE_MONOLITHICFLAT}};
  for (const Source &source : sources) {
    SCOPED_TRACE(source.name);
    std::string srcName = Path(source.name);
    std::string model = MakeHalfEmpty(srcName, source.type);
    DiskHandle src = NULL;
    ASSERT_EQ(DiskLib_Open(srcName.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &src), 0u);
    int i = 0;
    for (const Kind &k : kKinds) {
      SCOPED_TRACE(k.what);
      std::string name = Path(("copy" + std::to_string(i++) + "-" + source.name).c_str());
      DiskLibCreateParam p = Param(k.type, name, 1, k.prealloc);
      testSupport::LogCapture log;
      ASSERT_EQ(DiskLib_Clone(src, &p, NULL, NULL), 0u) << log.logs();
      EXPECT_TRUE(ReadDisk(name, ring_) == model);
      EXPECT_TRUE(WantsKey(name));
    }

    // An encrypted legacy copy is refused, and leaves nothing behind.
    std::map<std::string, std::string> before = Files();
    std::string legacy = Path("legacy.vd");
    DiskLibCreateParam p = Param(CREATETYPE_LEGACYSPARSE, legacy, 1, FALSE);
    EXPECT_EQ(DiskLib_Clone(src, &p, NULL, NULL), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
    EXPECT_TRUE(Files() == before);
    EXPECT_EQ(DiskLib_Close(src), 0u);
  }
}

// The holes of an encrypted flat file read as other bytes (a disk made
// before its creation filled it, or a hole punched later): a clone copies
// what the source reads there, and does not take the hole for zeros.
TEST_F(EncryptedDiskOpsTest, CloneOfAnEncryptedFlatSourceCopiesWhatItsHolesRead) {
  std::string srcName = Path("e.vd");
  DiskLibCreateParam p = Param(CREATETYPE_MONOLITHICFLAT, srcName, kCapacity, FALSE);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  int fd = open(Path("e-flat.vd").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 64 * 1024, 256 * 1024), 0);
  close(fd);
  std::string source = ReadDisk(srcName, ring_);
  ASSERT_NE(source.substr(64 * 1024, 256 * 1024), std::string(256 * 1024, '\0'));

  DiskHandle src = NULL;
  ASSERT_EQ(DiskLib_Open(srcName.c_str(), DISKLIB_OPEN_READ_ONLY, ring_, &src), 0u);
  std::string copyName = Path("copy.vd");
  DiskLibCreateParam copy = Param(CREATETYPE_MONOLITHICFLAT, copyName, 1, FALSE);
  copy.cryptoType = NULL;
  ASSERT_EQ(DiskLib_Clone(src, &copy, NULL, NULL), 0u);
  EXPECT_EQ(DiskLib_Close(src), 0u);
  EXPECT_TRUE(ReadDisk(copyName, NULL) == source);
}

// A grow once copied an encrypted monolithic sparse disk into a plain one
// that took its place. Every kind is refused and left as it was: data,
// keys and descriptor.
TEST_F(EncryptedDiskOpsTest, GrowOfAnEncryptedDiskIsRefusedAndLeavesItAsItWas) {
  struct Case {
    const char *what;
    DiskLibCreateType type;
    Bool prealloc;
    Bool descriptorOnly;  // plain data under an encrypted descriptor
  };
  std::vector<Case> cases;
  for (const Kind &k : kKinds) {
    cases.push_back({k.what, k.type, k.prealloc, FALSE});
  }
  cases.push_back({"monolithic sparse, descriptor", CREATETYPE_MONOLITHICSPARSE, FALSE, TRUE});
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = Path(("grow" + std::to_string(i++) + ".vd").c_str());
    DiskLibCreateParam p = Param(c.type, name, kCapacity, c.prealloc);
    if (c.descriptorOnly) {
      p.cryptoType = NULL;
    }
    ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    std::string model(kCapacity * 512, '\0');
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, c.descriptorOnly ? NULL : ring_, &h), 0u);
    Write(h, 0, PatternOf(0, 64), &model);
    if (c.descriptorOnly) {
      ASSERT_EQ(DiskLib_ReencryptDescriptor(h, ring_), 0u);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    std::map<std::string, std::string> before = Files();

    testSupport::LogCapture log;
    EXPECT_EQ(DiskLib_Grow(name.c_str(), ring_, 2 * kCapacity, NULL, NULL),
              (DiskLibError)DISKLIBERR_NOTSUPPORTED);
    EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Encrypted disks cannot be grown.\n")) << log.logs();
    EXPECT_TRUE(Files() == before);
    EXPECT_TRUE(ReadDisk(name, ring_) == model);
    EXPECT_TRUE(WantsKey(name));
  }
}

// An encrypted child of a plain disk, combined into it, would leave what
// the child holds in the clear in the parent's file: the combine is
// refused with an error that says the destination is not encrypted, and
// the files stay as they are. Both disks still read as before.
TEST_F(EncryptedDiskOpsTest, CombineOfAnEncryptedChildIntoItsPlainParentIsRefused) {
  std::string parentName = Path("plain.vd");
  std::string model = MakeHalfEmpty(parentName, CREATETYPE_MONOLITHICSPARSE);
  std::string childName = Path("child.vd");
  DiskHandle parent = NULL;
  ASSERT_EQ(DiskLib_Open(parentName.c_str(), DISKLIB_OPEN_NO_IO, NULL, &parent), 0u);
  DiskLibCreateParam p = {};
  ASSERT_EQ(DiskLib_CreateCreateParam(parent, childName.c_str(), &p), 0u);
  p.cryptoType = crypto_;
  ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
  ASSERT_EQ(DiskLib_Close(parent), 0u);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(childName.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, ring_, &h), 0u);
  Write(h, kGrain, PatternOf(7 * kGrain, kGrain), &model);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  std::map<std::string, std::string> before = Files();
  const std::string secret = PatternOf(7 * kGrain, kGrain);
  ASSERT_EQ(before["plain.vd"].find(secret), std::string::npos);

  ASSERT_EQ(DiskLib_Open(childName.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, ring_, &h), 0u);
  testSupport::LogCapture log;
  DiskLibError err = DiskLib_SyncCombine(h, 0, 2, NULL, NULL);
  EXPECT_EQ(err, (DiskLibError)DISKLIBERR_NOTENCRYPTED);
  EXPECT_STREQ(DiskLib_Err2String(err), "Not an encrypted disk");
  EXPECT_TRUE(log.Logged(" is encrypted and " + parentName +
                         " is not: merged into it, the data would be kept in the clear.\n"))
      << log.logs();
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_TRUE(Files() == before);
  EXPECT_EQ(ReadAll(parentName).find(secret), std::string::npos);
  ASSERT_EQ(DiskLib_Open(childName.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY,
                         ring_, &h),
            0u);
  std::string back(model.size(), '\0');
  ASSERT_EQ(DiskLib_Read(h, 0, kCapacity, reinterpret_cast<uint8 *>(back.data()), NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_TRUE(back == model);
}

// A descriptor that keeps its key id but lost its sealed keys (the line
// gone, or its name damaged) once opened with no key at all: reads gave
// the ciphertext, writes stored plaintext, and the first write rewrote the
// descriptor without the damaged line. It is refused in every open mode,
// and its files stay as they are.
TEST_F(EncryptedDiskOpsTest, DescriptorThatLostItsKeysIsRefusedAndKeptAsItIs) {
  struct Damage {
    const char *what;
    bool dropLine;  // else the key name is damaged
  } const damages[] = {{"line lost", true}, {"name damaged", false}};
  struct DiskKind {
    const char *what;
    DiskLibCreateType type;
    const char *descriptorFile;  // the file holding the descriptor
  } const kinds[] = {{"own descriptor file", CREATETYPE_MONOLITHICFLAT, "k0.vd"},
                     {"embedded descriptor", CREATETYPE_MONOLITHICSPARSE, "k1.vd"}};
  for (const DiskKind &k : kinds) {
    for (const Damage &d : damages) {
      SCOPED_TRACE(std::string(k.what) + ", " + d.what);
      std::string name = Path(k.descriptorFile);
      DiskLibCreateParam p = Param(k.type, name, kCapacity, FALSE);
      ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
      DiskHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
      std::string model(kCapacity * 512, '\0');
      Write(h, 0, PatternOf(0, 8), &model);
      ASSERT_EQ(DiskLib_Close(h), 0u);

      // The damage keeps the length of the text (an embedded area keeps
      // its place): a lost line becomes a comment of its length.
      std::string bytes = ReadAll(name);
      size_t at = bytes.find("encryptionKeys=\"");
      ASSERT_NE(at, std::string::npos);
      if (d.dropLine) {
        size_t end = bytes.find('\n', at);
        bytes.replace(at, end - at, "#" + std::string(end - at - 1, ' '));
      } else {
        bytes[at + strlen("encryptionKeys") - 1] = 'z';
      }
      Overwrite(name, bytes);
      std::map<std::string, std::string> before = Files();

      for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READ_ONLY, (uint32)DISKLIB_OPEN_NO_IO}) {
        for (KeySafeUserRing *ring : {ring_, (KeySafeUserRing *)NULL}) {
          SCOPED_TRACE(testing::Message() << "flags " << flags << (ring ? " ring" : " no ring"));
          h = NULL;
          // The key safe's own error: no repair can bring the keys back.
          EXPECT_EQ(DiskLib_Open(name.c_str(), flags, ring, &h),
                    DiskLib_MakeError(DISKLIBERR_KEYSAFE, KEYSAFE_ERROR_EMPTY));
          if (h != NULL) {
            // What an opened disk did: a write, and its descriptor rewritten.
            std::string data = PatternOf(9, 1);
            (void)DiskLib_Write(h, 9, 1, reinterpret_cast<uint8 *>(data.data()), NULL, NULL);
            (void)DiskLib_Close(h);
          }
        }
      }
      EXPECT_TRUE(Files() == before);
      for (const auto &f : Files()) {
        ASSERT_EQ(unlink(Path(f.first.c_str()).c_str()), 0);
      }
    }
  }
}

}  // namespace
