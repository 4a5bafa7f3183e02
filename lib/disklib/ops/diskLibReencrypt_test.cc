// Re-keying the data keys of encrypted disks and re-encrypting their
// descriptors: afterwards the disk opens with the new key only.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "byteOrder.h"
#include "dataKeys.h"
#include "diskLib.h"
#include "diskLibFileTestFixture.h"
#include "diskLibMaint.h"
#include "keySafeTestUtil.h"
#include "keySafe.h"
#include "logCapture.h"

namespace {

// Changes the keys of real disk files and judges the result by which rings open them afterwards.
// The descriptor tests also look at the raw bytes on disk, while the re-key tests compare the
// whole disk content read before and after. A handle is closed before its file is examined or
// opened again with another ring. This first test needs the library uninitialised at its start, so
// it expects NOINIT before its own DiskLib_Init and pairs that call with DiskLib_Exit.
TEST(DiskLibReencryptTest, RefusesBeforeInitAndForHandleThatIsNotOpen) {
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_ReencryptDescriptor(NULL, NULL)), DISKLIBERR_NOINIT);
  ASSERT_TRUE(DiskLib_Init());
  testSupport::LogCapture logs;
  EXPECT_EQ(DiskLib_ReencryptDescriptor(NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_TRUE(logs.Logged("DISKLIB-LIB   : incorrect ReencryptDescriptor operation\n"));
  DiskLib_Exit();
}

using keySafeTest::PassRing;
using keySafeTest::RingPtr;

// The helpers take full paths, and Reencrypt and Use each open and close a handle of their own, so
// a test can read the file's bytes between calls.
class DiskLibReencryptFileTest : public DiskLibFileTest {
 protected:
  // A monolithic sparse disk, or a flat one with a descriptor of its own.
  void Make(const std::string &name, bool sparse) {
    DiskLibCreateParam p = {};
    p.adapterType = ADAPTER_IDE;
    if (sparse) {
      p.type = CREATETYPE_MONOLITHICSPARSE;
      p.u.monoSparse.fileName = name.c_str();
      p.u.monoSparse.capacity = 2048;
      p.u.monoSparse.grainSize = 128;
    } else {
      p.type = CREATETYPE_MONOLITHICFLAT;
      p.u.monoFlat.descriptorFile = name.c_str();
      p.u.monoFlat.capacity = 2048;
      p.u.monoFlat.allocType = DISKLIB_ALLOC_ON_DEMAND;
    }
    ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  }
  // openRing opens the disk as it is now and newRing is what its descriptor is stored for: NULL
  // then a ring encrypts it, a ring then NULL turns it back to text. An error from the open is
  // returned before anything is re-encrypted.
  DiskLibError Reencrypt(const std::string &name, KeySafeUserRing *openRing,
                         KeySafeUserRing *newRing) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), 0, openRing, &h);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    err = DiskLib_ReencryptDescriptor(h, newRing);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return err;
  }
  // Opens, writes a sector, reads it back and closes.
  DiskLibError Use(const std::string &name, KeySafeUserRing *ring) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), 0, ring, &h);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    // `in` starts as zeros, so the 0x5A bytes must come from the disk.
    std::vector<uint8> out(512, 0x5A), in(512);
    EXPECT_EQ(DiskLib_Write(h, 7, 1, out.data(), NULL, NULL), 0u);
    EXPECT_EQ(DiskLib_Read(h, 7, 1, in.data(), NULL, NULL), 0u);
    EXPECT_EQ(in, out);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return err;
  }
};

TEST_F(DiskLibReencryptFileTest, DescriptorIsEncryptedForTheRingAndBackToText) {
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "embedded" : "file of its own");
    std::string name = Path(sparse ? "s.dsk" : "f.dsk");
    Make(name, sparse);
    std::string before = ReadAll(name);
    RingPtr ring = PassRing("pw");
    ASSERT_EQ(Reencrypt(name, NULL, ring.get()), 0u);

    std::string bytes = ReadAll(name);
    // An embedded descriptor starts behind the header sector, at byte 512; one in its own file
    // starts at byte 0.
    size_t at = sparse ? 512 : 0;
    EXPECT_EQ(bytes.find("createType"), std::string::npos);
    EXPECT_EQ(ByteOrder_GetLE32(reinterpret_cast<const uint8 *>(bytes.data()) + at), 24u);
    // The adapter type stays readable without a key, as "ide" and 13 NULs. The explicit length of
    // 16 keeps the string from ending at the first NUL.
    EXPECT_EQ(bytes.substr(at + 4, 16), std::string("ide\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    if (sparse) {
      // Only the area changes.
      EXPECT_EQ(bytes.size(), before.size());
      EXPECT_EQ(bytes.substr(0, 512), before.substr(0, 512));
      // One header sector and 20 descriptor sectors make 21, so everything from byte 10752 on must
      // be as before. This has to be compared before Use() writes to the disk.
      EXPECT_EQ(bytes.substr(21 * 512), before.substr(21 * 512));
    }

    // No ring and a ring with the wrong passphrase give the same error, and Use() returns it
    // before writing anything.
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Use(name, NULL)), DISKLIBERR_NEEDKEY);
    RingPtr other = PassRing("other");
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Use(name, other.get())), DISKLIBERR_NEEDKEY);
    EXPECT_EQ(Use(name, ring.get()), 0u);

    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring.get(), &h), 0u);
    DiskLibInfo *info = NULL;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    EXPECT_TRUE(info->encryptedDesc);
    DiskLib_FreeInfo(info);
    ASSERT_EQ(DiskLib_Close(h), 0u);

    // Back to text.
    ASSERT_EQ(Reencrypt(name, ring.get(), NULL), 0u);
    EXPECT_NE(ReadAll(name).find("createType"), std::string::npos);
    EXPECT_EQ(Use(name, NULL), 0u);
  }
}

class DiskKeysTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    oldRingPtr_ = PassRing("old pass");
    newRingPtr_ = PassRing("new pass");
    // These plain pointers are borrowed; the RingPtr members own the rings and keep them alive for
    // the whole test.
    oldRing_ = oldRingPtr_.get();
    newRing_ = newRingPtr_.get();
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
    // 4096 sectors in grains of 128 give 32 grains. `path` must live until DiskLib_Create returns,
    // as the parameter only points to its text.
    p.u.monoSparse = {path.c_str(), kSectors, 128, DISKLIB_COMP_NONE};
    // EXPECT rather than ASSERT, so that a failed create still reaches the line that frees the
    // crypto parameter.
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    DiskLibCryptoCreateParam_Destroy(crypto);
  }

  DiskLibError Open(const std::string &name, uint32 flags, KeySafeUserRing *ring, DiskHandle *h) {
    *h = NULL;
    // The temporary string from Path() lives until the call returns, which keeps its pointer
    // valid.
    return DiskLib_Open(Path(name.c_str()).c_str(), flags, ring, h);
  }

  // A new disk `name` (see CreateSparse) opened writable with `ring`.
  DiskHandle CreateAndOpen(const std::string &name, KeySafeUserRing *ring) {
    CreateSparse(name, ring);
    DiskHandle h = NULL;
    // ASSERT cannot be used in a function that returns a value, so a failed open comes back as
    // NULL and the callers check for it.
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
  RingPtr oldRingPtr_;
  RingPtr newRingPtr_;
  KeySafeUserRing *oldRing_ = NULL;
  KeySafeUserRing *newRing_ = NULL;
};

TEST_F(DiskKeysTest, RekeyedDiskOpensWithTheNewKeyOnly) {
  DiskHandle h = CreateAndOpen("d.vd", oldRing_);
  ASSERT_NE(h, nullptr);
  // Sectors 3 to 202 cross a grain boundary: 3 to 127 lie in the first grain, 128 to 202 in the
  // second.
  Fill(h, 3, 200, 0x5A);
  std::vector<uint8> before = ReadDisk(h);
  testSupport::LogCapture logs;
  ASSERT_EQ(DiskLib_Rekey(h, newRing_), 0u);
  EXPECT_TRUE(logs.Logged("DISKLIB-LIB   : Rekey chain "));
  // The open disk goes on with its keys.
  Fill(h, 500, 1, 0x33);
  // Applies the write made after the re-key to the earlier snapshot. Sector 500 lies in the grain
  // of sectors 384 to 511, which the first Fill did not touch, so a newly written grain is checked
  // too.
  std::fill_n(before.begin() + 500 * 512, 512, 0x33);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("d.vd", 0, oldRing_, &h)), DISKLIBERR_NEEDKEY);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("d.vd", 0, NULL, &h)), DISKLIBERR_NEEDKEY);
  ASSERT_EQ(Open("d.vd", DISKLIB_OPEN_READ_ONLY, newRing_, &h), 0u);
  std::vector<uint8> after = ReadDisk(h);
  EXPECT_TRUE(after == before);
  // A read-only disk is not re-keyed.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Rekey(h, oldRing_)), DISKLIBERR_RDONLY);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// The keys of an encrypted parent are sealed into the child: after the
// child is re-keyed, the whole chain opens with the new ring.
TEST_F(DiskKeysTest, RekeyedChildCarriesTheParentsKeysForTheNewRing) {
  DiskHandle parent = CreateAndOpen("p.vd", oldRing_);
  ASSERT_NE(parent, nullptr);
  Fill(parent, 0, 300, 0x11);
  std::string childPath = Path("c.vd");
  DiskLibCreateParam p = {};
  ASSERT_EQ(DiskLib_CreateCreateParam(parent, childPath.c_str(), &p), 0u);
  DiskLibCryptoCreateParam *crypto = DiskLibCryptoCreateParam_Create(TRUE);
  ASSERT_NE(crypto, nullptr);
  crypto->cipher = NULL;
  DiskLibCryptoCreateParam_SetUserRing(crypto, oldRing_);
  p.cryptoType = crypto;
  // The child is created from the open parent, which is closed only afterwards.
  ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
  DiskLibCryptoCreateParam_Destroy(crypto);
  ASSERT_EQ(DiskLib_Close(parent), 0u);

  DiskHandle child = NULL;
  ASSERT_EQ(Open("c.vd", DISKLIB_OPEN_FOLLOW_PARENTS, oldRing_, &child), 0u);
  // The child covers sectors 100 to 109 of the parent's 0 to 299, so the snapshot holds 0x11, then
  // 0x22, then 0x11 again, and reading it needs the data of both links.
  Fill(child, 100, 10, 0x22);
  std::vector<uint8> before = ReadDisk(child);
  ASSERT_EQ(DiskLib_Rekey(child, newRing_), 0u);
  ASSERT_EQ(DiskLib_Close(child), 0u);

  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("c.vd", DISKLIB_OPEN_FOLLOW_PARENTS, oldRing_, &child)),
            DISKLIBERR_NEEDKEY);
  ASSERT_EQ(Open("c.vd", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY, newRing_, &child),
            0u);
  EXPECT_TRUE(ReadDisk(child) == before);
  ASSERT_EQ(DiskLib_Close(child), 0u);
}

TEST_F(DiskKeysTest, RekeyOfAPlainDiskIsRefused) {
  DiskHandle h = CreateAndOpen("plain.vd", NULL);
  ASSERT_NE(h, nullptr);
  // newRing_ holds a key, so the call passes the ring check in DiskLib_Rekey and is refused
  // further down.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Rekey(h, newRing_)), DISKLIBERR_NOTENCRYPTED);
  KeySafeUserRing *empty = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&empty), 0u);
  // On the same plain disk an empty ring gives NOKEY instead, because the ring is checked before
  // the chain is asked.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Rekey(h, empty)), DISKLIBERR_NOKEY);
  KeySafeUserRing_Destroy(empty);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskKeysTest, DescriptorStoredPlainWithoutARing) {
  DiskHandle h = CreateAndOpen("e.vd", NULL);
  ASSERT_NE(h, nullptr);
  Fill(h, 7, 3, 0x77);
  std::vector<uint8> before = ReadDisk(h);
  // A plain descriptor with a NULL ring is not an error: it is stored as text again and the data
  // stays as it was.
  ASSERT_EQ(DiskLib_ReencryptDescriptor(h, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_NE(ReadAll(Path("e.vd")).find("createType=\"monolithicSparse\""), std::string::npos);
  ASSERT_EQ(Open("e.vd", DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  EXPECT_TRUE(ReadDisk(h) == before);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
