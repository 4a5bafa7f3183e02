// Whatever the library stores in a descriptor it reads back: each call
// that makes the text longer (a database value, a parent hint, a child's
// hint, sealed data keys for many users, the descriptor turned into text
// again) either leaves a disk that opens with the right keys and shows the
// change, or fails and leaves every file of the disk as it was.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diskLibMaint.h"
#include "encryptedDiskTestFixture.h"
#include "keySafeTestUtil.h"

namespace {

using keySafeTest::RingPtr;

constexpr SectorType kCapacity = 2048;  // two extents of the split types
constexpr SectorType kDataSector = 1500;

struct Kind {
  const char *what;
  DiskLibCreateType type;
};

// The create types whose descriptor is text: embedded in the extent, or a
// file of its own.
const Kind kKinds[] = {
    {"monolithic sparse", CREATETYPE_MONOLITHICSPARSE},
    {"split sparse", CREATETYPE_2GBMAXEXTENTSPARSE},
    {"monolithic flat", CREATETYPE_MONOLITHICFLAT},
    {"split flat", CREATETYPE_2GBMAXEXTENTFLAT},
};

std::string DataSector() {
  std::string s(512, '\0');
  for (size_t i = 0; i < s.size(); i++) {
    s[i] = (char)((i * 11 + 5) & 0xFF);
  }
  return s;
}

// A ring of the passphrases `names`.
RingPtr RingOf(const std::vector<std::string> &names) {
  RingPtr ring = keySafeTest::NewRing();
  for (const std::string &n : names) {
    EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), n.c_str()), 0u);
  }
  return ring;
}

std::vector<std::string> KeyNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    names.push_back("user key " + std::to_string(i));
  }
  return names;
}

class DescriptorBoundTest : public EncryptedDiskFileTest {
 protected:
  void SetUp() override {
    EncryptedDiskFileTest::SetUp();
    diskLibMiscOptions.twoGBSparseExtentSize = 1024;
    diskLibMiscOptions.twoGBFlatExtentSize = 1024;
  }

  // Every file below `root` with its bytes, by path.
  static void Files(const std::string &root, std::map<std::string, std::string> *files) {
    DIR *d = opendir(root.c_str());
    for (dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
      std::string name = e->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      std::string path = root + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Files(path, files);
      } else {
        (*files)[path] = ReadAll(path);
      }
    }
    if (d != NULL) {
      closedir(d);
    }
  }
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    Files(dir_.path(), &files);
    return files;
  }

  // An encrypted disk `name` of `kind` for the test's ring, holding the
  // data sector.
  void Make(const Kind &kind, const std::string &name) {
    DiskLibCreateParam p = Param(kind.type, name, kCapacity, FALSE);
    ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
    std::string data = DataSector();
    ASSERT_EQ(DiskLib_Write(h, kDataSector, 1, reinterpret_cast<uint8 *>(data.data()), NULL, NULL),
              0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  // Opens `name` with `ring` (and openFlags_): its error, and the data
  // sector when it opened.
  DiskLibError Reopen(const std::string &name, KeySafeUserRing *ring, std::string *data,
                      const std::function<void(DiskHandle)> &look = nullptr) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), DISKLIB_OPEN_READ_ONLY | openFlags_, ring, &h);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    data->assign(512, '\0');
    err = DiskLib_Read(h, kDataSector, 1, reinterpret_cast<uint8 *>(data->data()), NULL, NULL);
    if (look) {
      look(h);
    }
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return err;
  }

  // Runs `call` on the disk `name` opened with `ring`, then closes it. A
  // call that fails leaves every file of the test as it was; one that
  // succeeds leaves a disk that `expect` finds as it must be.
  void Expect(const std::string &what, const std::string &name, KeySafeUserRing *ring,
              const std::function<DiskLibError(DiskHandle)> &call,
              const std::function<void()> &expect) {
    SCOPED_TRACE(what);
    std::map<std::string, std::string> before = Files();
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring, &h), 0u);
    DiskLibError err = call(h);
    DiskLibError closeErr = DiskLib_Close(h);
    if (!DiskLib_IsSuccess(err)) {
      EXPECT_EQ(closeErr, 0u);
      EXPECT_TRUE(Files() == before) << "a refused call changed the disk";
      return;
    }
    EXPECT_EQ(closeErr, 0u);
    expect();
  }

  uint32 openFlags_ = 0;

  // The disk opens with `ring` and holds its data; `look` sees it open.
  void ExpectOpens(const std::string &name, KeySafeUserRing *ring,
                   const std::function<void(DiskHandle)> &look = nullptr) {
    std::string data;
    EXPECT_EQ(Reopen(name, ring, &data, look), 0u);
    EXPECT_TRUE(data == DataSector());
  }
};

TEST_F(DescriptorBoundTest, DatabaseValuesAndHintsReadBackOrAreRefused) {
  int n = 0;
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    for (size_t size : {2040u, 9000u, 70000u}) {
      std::string name = Path(("db" + std::to_string(n++) + ".vd").c_str());
      Make(k, name);
      std::string value(size, 'v');
      Expect(
          "DBSet of " + std::to_string(size) + " bytes", name, ring_,
          [&](DiskHandle h) { return DiskLib_DBSet(h, "long", value.c_str()); },
          [&]() {
            ExpectOpens(name, ring_, [&](DiskHandle h) { EXPECT_EQ(DBValue(h, "long"), value); });
          });

      std::string hint(size + 60, 'h');
      Expect(
          "SetInfo of a hint of " + std::to_string(hint.size()) + " bytes", name, ring_,
          [&](DiskHandle h) {
            DiskLibInfo *info = NULL;
            DiskLibError err = DiskLib_GetInfo(h, &info);
            if (DiskLib_IsSuccess(err)) {
              free(info->parentFileNameHint);
              info->parentFileNameHint = strdup(hint.c_str());
              err = DiskLib_SetInfo(h, info);
            }
            DiskLib_FreeInfo(info);
            return err;
          },
          [&]() {
            ExpectOpens(name, ring_, [&](DiskHandle h) {
              DiskLibInfo *info = NULL;
              ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
              EXPECT_EQ(std::string(info->parentFileNameHint != NULL ? info->parentFileNameHint
                                                                     : "(none)"),
                        hint);
              DiskLib_FreeInfo(info);
            });
          });
    }
  }
}

// A child in another directory names its parent by the parent's full path,
// as long as an extent's name may be (under 1024 characters).
TEST_F(DescriptorBoundTest, ChildWithALongHintReadsItsParentOrIsNotMade) {
  std::string deep = dir_.path();
  for (char c = 'a'; deep.size() < 940; c++) {
    deep += "/" + std::string(std::min<size_t>(200, 940 - deep.size()), c);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  openFlags_ = DISKLIB_OPEN_FOLLOW_PARENTS;
  int n = 0;
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    std::string parent = deep + "/parent" + std::to_string(n) + ".vd";
    std::string child = Path(("child" + std::to_string(n++) + ".vd").c_str());
    Make(k, parent);
    std::map<std::string, std::string> before = Files();
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(parent.c_str(), 0, ring_, &h), 0u);
    DiskLibCreateParam p = {};
    ASSERT_EQ(DiskLib_CreateCreateParam(h, child.c_str(), &p), 0u);
    p.cryptoType = crypto_;
    DiskLibError err = DiskLib_CreateChild(h, &p);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    if (!DiskLib_IsSuccess(err)) {
      EXPECT_TRUE(Files() == before) << "a child that was not made left files";
      continue;
    }
    ExpectOpens(child, ring_, [&](DiskHandle c) {
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DiskLib_GetInfo(c, &info), 0u);
      EXPECT_EQ(info->numLinks, 2);
      DiskLib_FreeInfo(info);
    });
  }
}

// The sealed data keys grow with every user they are sealed for.
TEST_F(DescriptorBoundTest, RekeyForManyUsersReadsBackOrIsRefused) {
  int n = 0;
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    for (int users : {1, 4, 5, 10, 60}) {
      std::string name = Path(("rekey" + std::to_string(n++) + ".vd").c_str());
      Make(k, name);
      std::vector<std::string> keys = KeyNames(users);
      RingPtr newRing = RingOf(keys);
      Expect(
          "rekey for " + std::to_string(users) + " users", name, ring_,
          [&](DiskHandle h) { return DiskLib_Rekey(h, newRing.get()); },
          [&]() {
            ExpectOpens(name, RingOf({keys.front()}).get());
            ExpectOpens(name, RingOf({keys.back()}).get());
            std::string data;
            EXPECT_EQ(DISKLIB_ERROR_TYPE(Reopen(name, ring_, &data)), DISKLIBERR_NEEDKEY);
          });
    }
  }
}

// Encrypted, the descriptor holds the keys of six users; stored as text
// again, it still must.
TEST_F(DescriptorBoundTest, DescriptorStoredAsTextAgainReadsBackOrIsRefused) {
  int n = 0;
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    std::string name = Path(("text" + std::to_string(n++) + ".vd").c_str());
    Make(k, name);
    std::vector<std::string> keys = KeyNames(6);
    RingPtr dataRing = RingOf(keys);
    RingPtr both = RingOf({"disk pass", keys.back()});
    // Each step is checked on the disk the steps before it left.
    Expect(
        "descriptor encrypted", name, ring_,
        [&](DiskHandle h) { return DiskLib_ReencryptDescriptor(h, ring_); },
        [&]() { ExpectOpens(name, ring_); });
    Expect(
        "rekey for six users", name, ring_,
        [&](DiskHandle h) { return DiskLib_Rekey(h, dataRing.get()); },
        [&]() { ExpectOpens(name, both.get()); });
    Expect(
        "descriptor stored as text", name, both.get(),
        [&](DiskHandle h) { return DiskLib_ReencryptDescriptor(h, NULL); },
        [&]() {
          ExpectOpens(name, RingOf({keys.front()}).get());
          ExpectOpens(name, RingOf({keys.back()}).get());
        });
  }
}

}  // namespace
