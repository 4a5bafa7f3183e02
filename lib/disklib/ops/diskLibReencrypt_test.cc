// Re-keying the data keys of encrypted disks and re-encrypting their
// descriptors: afterwards the disk opens with the new key only.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dataKeys.h"
#include "diskLibFileTestFixture.h"
#include "diskLibMaint.h"
#include "keySafe.h"
#include "logCapture.h"

namespace {

TEST(DiskLibReencryptTest, RefusesBeforeInitAndForHandleThatIsNotOpen) {
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_ReencryptDescriptor(NULL, NULL)), DISKLIBERR_NOINIT);
  ASSERT_TRUE(DiskLib_Init());
  testSupport::LogCapture logs;
  EXPECT_EQ(DiskLib_ReencryptDescriptor(NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_TRUE(logs.Logged("DISKLIB-LIB   : incorrect ReencryptDescriptor operation\n"));
  DiskLib_Exit();
}

class DiskKeysTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    oldRing_ = MakeRing("old pass");
    newRing_ = MakeRing("new pass");
  }
  void TearDown() override {
    KeySafeUserRing_Destroy(oldRing_);
    KeySafeUserRing_Destroy(newRing_);
    DiskLibFileTest::TearDown();
  }

  static KeySafeUserRing *MakeRing(const char *passphrase) {
    KeySafeUserRing *ring = NULL;
    EXPECT_EQ(KeySafeUserRing_Create(&ring), 0u);
    EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, passphrase), 0u);
    return ring;
  }

  // A monolithic sparse disk `name`, its data encrypted for `ring` when
  // one is given.
  void CreateSparse(const std::string &name, KeySafeUserRing *ring) {
    DiskLibCryptoCreateParam *crypto = NULL;
    if (ring != NULL) {
      crypto = DiskLibCryptoCreateParam_Create(TRUE);
      ASSERT_NE(crypto, nullptr);
      DiskLibCryptoCreateParam_SetUserRing(crypto, ring);
    }
    DiskLibCreateParam p = {};
    p.adapterType = ADAPTER_LSILOGIC;
    p.type = CREATETYPE_MONOLITHICSPARSE;
    p.cryptoType = crypto;
    std::string path = Path(name.c_str());
    p.u.monoSparse = {path.c_str(), kSectors, 128, DISKLIB_COMP_NONE};
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    DiskLibCryptoCreateParam_Destroy(crypto);
  }

  DiskLibError Open(const std::string &name, uint32 flags, KeySafeUserRing *ring, DiskHandle *h) {
    *h = NULL;
    return DiskLib_Open(Path(name.c_str()).c_str(), flags, ring, h);
  }

  // A new disk `name` (see CreateSparse) opened writable with `ring`.
  DiskHandle CreateAndOpen(const std::string &name, KeySafeUserRing *ring) {
    CreateSparse(name, ring);
    DiskHandle h = NULL;
    EXPECT_EQ(Open(name, 0, ring, &h), 0u);
    return h;
  }

  static std::vector<uint8> ReadDisk(DiskHandle h) {
    std::vector<uint8> data(kSectors * 512);
    EXPECT_EQ(DiskLib_Read(h, 0, kSectors, data.data(), NULL, NULL), 0u);
    return data;
  }

  static void Fill(DiskHandle h, SectorType start, SectorType n, uint8 byte) {
    std::vector<uint8> data(n * 512, byte);
    ASSERT_EQ(DiskLib_Write(h, start, n, data.data(), NULL, NULL), 0u);
  }

  static constexpr SectorType kSectors = 4096;
  KeySafeUserRing *oldRing_ = NULL;
  KeySafeUserRing *newRing_ = NULL;
};

TEST_F(DiskKeysTest, RekeyedDiskOpensWithTheNewKeyOnly) {
  DiskHandle h = CreateAndOpen("d.vmdk", oldRing_);
  ASSERT_NE(h, nullptr);
  Fill(h, 3, 200, 0x5A);
  std::vector<uint8> before = ReadDisk(h);
  testSupport::LogCapture logs;
  ASSERT_EQ(DiskLib_Rekey(h, newRing_), 0u);
  EXPECT_TRUE(logs.Logged("DISKLIB-LIB   : Rekey chain "));
  // The open disk goes on with its keys.
  Fill(h, 500, 1, 0x33);
  std::fill_n(before.begin() + 500 * 512, 512, 0x33);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("d.vmdk", 0, oldRing_, &h)), DISKLIBERR_NEEDKEY);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("d.vmdk", 0, NULL, &h)), DISKLIBERR_NEEDKEY);
  ASSERT_EQ(Open("d.vmdk", DISKLIB_OPEN_READ_ONLY, newRing_, &h), 0u);
  std::vector<uint8> after = ReadDisk(h);
  EXPECT_TRUE(after == before);
  // A read-only disk is not re-keyed.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Rekey(h, oldRing_)), DISKLIBERR_RDONLY);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// The keys of an encrypted parent are sealed into the child: after the
// child is re-keyed, the whole chain opens with the new ring.
TEST_F(DiskKeysTest, RekeyedChildCarriesTheParentsKeysForTheNewRing) {
  DiskHandle parent = CreateAndOpen("p.vmdk", oldRing_);
  ASSERT_NE(parent, nullptr);
  Fill(parent, 0, 300, 0x11);
  std::string childPath = Path("c.vmdk");
  DiskLibCreateParam p = {};
  ASSERT_EQ(DiskLib_CreateCreateParam(parent, childPath.c_str(), &p), 0u);
  DiskLibCryptoCreateParam *crypto = DiskLibCryptoCreateParam_Create(TRUE);
  ASSERT_NE(crypto, nullptr);
  crypto->cipher = NULL;
  DiskLibCryptoCreateParam_SetUserRing(crypto, oldRing_);
  p.cryptoType = crypto;
  ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
  DiskLibCryptoCreateParam_Destroy(crypto);
  ASSERT_EQ(DiskLib_Close(parent), 0u);

  DiskHandle child = NULL;
  ASSERT_EQ(Open("c.vmdk", DISKLIB_OPEN_FOLLOW_PARENTS, oldRing_, &child), 0u);
  Fill(child, 100, 10, 0x22);
  std::vector<uint8> before = ReadDisk(child);
  ASSERT_EQ(DiskLib_Rekey(child, newRing_), 0u);
  ASSERT_EQ(DiskLib_Close(child), 0u);

  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("c.vmdk", DISKLIB_OPEN_FOLLOW_PARENTS, oldRing_, &child)),
            DISKLIBERR_NEEDKEY);
  ASSERT_EQ(Open("c.vmdk", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY, newRing_, &child),
            0u);
  EXPECT_TRUE(ReadDisk(child) == before);
  ASSERT_EQ(DiskLib_Close(child), 0u);
}

TEST_F(DiskKeysTest, RekeyOfAPlainDiskIsRefused) {
  DiskHandle h = CreateAndOpen("plain.vmdk", NULL);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Rekey(h, newRing_)), DISKLIBERR_NOTENCRYPTED);
  KeySafeUserRing *empty = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&empty), 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Rekey(h, empty)), DISKLIBERR_NOKEY);
  KeySafeUserRing_Destroy(empty);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskKeysTest, DescriptorStoredPlainWithoutARing) {
  DiskHandle h = CreateAndOpen("e.vmdk", NULL);
  ASSERT_NE(h, nullptr);
  Fill(h, 7, 3, 0x77);
  std::vector<uint8> before = ReadDisk(h);
  ASSERT_EQ(DiskLib_ReencryptDescriptor(h, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_NE(ReadAll(Path("e.vmdk")).find("createType=\"monolithicSparse\""), std::string::npos);
  ASSERT_EQ(Open("e.vmdk", DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  EXPECT_TRUE(ReadDisk(h) == before);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
