// The fixture of tests on encrypted disks made of real files: a user key
// ring of one passphrase and a crypto parameter of the default cipher
// sealed for it, and create parameters of every create type that takes
// them.
#ifndef DISKLIB_ENCRYPTED_DISK_TEST_FIXTURE_H
#define DISKLIB_ENCRYPTED_DISK_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "dataKeys.h"
#include "diskLibFileTestFixture.h"
#include "diskLibOps.h"
#include "keySafe.h"

class EncryptedDiskFileTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0u);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring_, "disk pass"), 0u);
    crypto_ = DiskLibCryptoCreateParam_Create(TRUE);
    ASSERT_NE(crypto_, nullptr);
    DiskLibCryptoCreateParam_SetUserRing(crypto_, ring_);
  }
  void TearDown() override {
    DiskLibCryptoCreateParam_Destroy(crypto_);
    KeySafeUserRing_Destroy(ring_);
    DiskLibFileTest::TearDown();
  }

  // A create parameter of `type` with the test's crypto parameter.
  DiskLibCreateParam Param(DiskLibCreateType type) {
    DiskLibCreateParam p = {};
    p.adapterType = ADAPTER_LSILOGIC;
    p.type = type;
    p.cryptoType = crypto_;
    return p;
  }

  // A create parameter of `type` naming the disk `name` (which must outlive
  // it) of `capacity` sectors: 128-sector grains for the sparse types, and
  // zero preallocation or allocation on demand (`prealloc`) for the flat
  // ones.
  DiskLibCreateParam Param(DiskLibCreateType type, const std::string &name, SectorType capacity,
                           Bool prealloc) {
    DiskLibCreateParam p = Param(type);
    switch (type) {
      case CREATETYPE_MONOLITHICSPARSE:
        p.u.monoSparse = {name.c_str(), capacity, 128, DISKLIB_COMP_NONE};
        break;
      case CREATETYPE_2GBMAXEXTENTSPARSE:
        p.u.twoGBSparse = {name.c_str(), capacity, 128, DISKLIB_COMP_NONE};
        break;
      case CREATETYPE_MONOLITHICFLAT:
        p.u.monoFlat = {name.c_str(), capacity,
                        prealloc ? DISKLIB_ALLOC_ZERO_PREALLOC : DISKLIB_ALLOC_ON_DEMAND, NULL};
        break;
      case CREATETYPE_2GBMAXEXTENTFLAT:
        p.u.twoGBFlat = {name.c_str(), capacity, prealloc};
        break;
      default:
        p.u.legacySparse = {name.c_str(), capacity, FALSE};
        break;
    }
    return p;
  }

  // Every sector of the disk `name` opened (read-only) with `ring`.
  static std::string ReadDisk(const std::string &name, KeySafeUserRing *ring) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(name.c_str(), DISKLIB_OPEN_READ_ONLY, ring, &h), 0u) << name;
    if (h == NULL) {
      return "";
    }
    DiskLibInfo *info = NULL;
    EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
    std::string data(info != NULL ? info->capacity * 512 : 0, '\0');
    DiskLib_FreeInfo(info);
    EXPECT_EQ(
        DiskLib_Read(h, 0, data.size() / 512, reinterpret_cast<uint8 *>(data.data()), NULL, NULL),
        0u);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return data;
  }

  KeySafeUserRing *ring_ = NULL;
  DiskLibCryptoCreateParam *crypto_ = NULL;
};

#endif
