// Encrypted descriptors: the stored packages byte by byte, the size limits,
// opening with and without the right keys, and the embedded area.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "byteFields.h"
#include "crypto.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "descriptorTestFixture.h"
#include "keySafeTestUtil.h"
#include "keySafe.h"
#include "logCapture.h"

namespace {

// The values are chosen to be looked for later: the adapter, the version 4 and the CID turn up in
// clear in the first package, while the word createType must not show in the ciphertext.
const char kText[] = "# Disk DescriptorFile\n"
                     "version=1\n"
                     "CID=12345678\n"
                     "parentCID=ffffffff\n"
                     "createType=\"monolithicFlat\"\n"
                     "RW 100 FLAT \"f.dsk\" 0\n"
                     "\n"
                     "ddb.adapterType = \"lsilogic\"\n"
                     "ddb.virtualHWVersion = \"4\"\n";

// The largest region the tests expect to be read, 16777216 bytes. One byte more must be refused.
constexpr uint64 k16MiB = 16 * 1024 * 1024;

using keySafeTest::PassRing;
using keySafeTest::RingPtr;

using descriptorTest::Package;

using testSupport::GetLE32;

// Tests open a plain descriptor into desc_ and extents_, then call Encrypt, which seals a fresh
// key for ring_ and leaves it in key_. Decrypt works with that same key, so it is only useful
// after Encrypt, whereas OpenWith has to recover the key through the ring it is handed.
class DescriptorEncryptedTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    ring_ = PassRing("the passphrase");
  }
  void TearDown() override {
    CryptoKey_Free(key_);
    DescriptorTest::TearDown();
  }

  // Closes the current descriptor first, so what desc_ shows afterwards was read back from the
  // file. The data keys live only for the duration of the open, and no descriptor opened here is
  // expected to yield a sector cipher context.
  DiskLibError OpenWith(const std::string &path, KeySafeUserRing *ring) {
    Close();
    CryptoSectorCipherCtx *cipherCtx = NULL;
    DiskLibDataKeys *keys = DiskLibDataKeysCreate();
    DiskLibError err = DescriptorOpen(path.c_str(), &desc_, 0, ring, keys, &extents_, &cipherCtx);
    DiskLibDataKeysDestroy(keys);
    EXPECT_EQ(cipherCtx, nullptr);
    return err;
  }

  // Turns the open descriptor into an encrypted one under a new key sealed
  // for the ring (the key stays in key_), and stores it.
  DiskLibError Encrypt() {
    KeySafe *safe = NULL;
    EXPECT_EQ(KeySafe_Seal(ring_.get(), &key_, NULL, NULL, &safe), 0u);
    // The safe is handed to the descriptor and not released here; later writes through desc_ rely
    // on it still being there.
    desc_->encDescKeySafe = safe;
    desc_->type = DESCRIPTOR_ENCRYPTED;
    // The fields above are assigned directly, so the change flag is raised by hand before writing.
    desc_->hasChanged = TRUE;
    return DescriptorWrite(desc_, extents_);
  }

  // What the key decrypts the third package to.
  std::string Decrypt(const std::string &cipherText) {
    // A failed decryption comes back as a marker string instead of stopping the test, so the
    // caller's comparison fails and shows it.
    const CryptoKeyedHash *hmac = NULL;
    EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac), 0u);
    uint8 *plain = NULL;
    size_t size = 0;
    if (CryptoKey_DecryptWithMAC(key_, hmac, reinterpret_cast<const uint8 *>(cipherText.data()),
                                 cipherText.size(), &plain, &size) != CRYPTO_ERROR_SUCCESS) {
      return "(does not decrypt)";
    }
    std::string out(reinterpret_cast<char *>(plain), size);
    // The size passed is one more than the plaintext length; that extra byte is left out of the
    // returned string.
    Crypto_Free(plain, size + 1);
    return out;
  }

  // Composes from the live desc_, so it matches the stored text only while the descriptor is
  // unchanged since the last write.
  std::string RewriteText() {
    DynBuf b;
    DynBuf_Init(&b);
    EXPECT_EQ(ComposeNormalDescFile(desc_, &b), 0u);
    std::string out(static_cast<char *>(DynBuf_Get(&b)), DynBuf_GetSize(&b));
    DynBuf_Destroy(&b);
    return out;
  }

  RingPtr ring_;
  CryptoKey *key_ = NULL;
};

TEST_F(DescriptorEncryptedTest, StoredFormIsThreePackages) {
  WriteFile(Path("d"), kText);
  ASSERT_EQ(Open(Path("d")), 0u);
  ASSERT_EQ(Encrypt(), 0u);
  std::string bytes = ReadFile(Path("d"));

  // Package 1: 24 clear bytes: "lsilogic" zero-filled to 16, hardware
  // version 4, CID 0x12345678.
  ASSERT_GE(bytes.size(), 32u);
  // Each package is a 32-bit little-endian length followed by that many bytes. The first therefore
  // fills bytes 0 to 27, the second's length sits at 28 and its data starts at 32.
  EXPECT_EQ(GetLE32(bytes, 0), 24u);
  EXPECT_EQ(bytes.substr(4, 16), std::string("lsilogic\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(GetLE32(bytes, 20), 4u);
  EXPECT_EQ(GetLE32(bytes, 24), 0x12345678u);
  // Package 2: the key safe's text with its NUL.
  uint32 safeSize = GetLE32(bytes, 28);
  // The extra 4 bytes guarantee that the third package's length can be read below.
  ASSERT_GE(bytes.size(), 32u + safeSize + 4);
  char *exported = NULL;
  size_t exportedSize = 0;
  ASSERT_EQ(KeySafe_Export(desc_->encDescKeySafe, &exported, &exportedSize), 0u);
  EXPECT_EQ(bytes.substr(32, safeSize), std::string(exported, exportedSize));
  EXPECT_EQ(bytes[32 + safeSize - 1], '\0');
  Crypto_FreeString(exported);
  // Package 3, the last bytes of the file: the rewrite text encrypted with
  // MAC under the sealed key.
  uint32 cipherSize = GetLE32(bytes, 32 + safeSize);
  // Exact equality means that a standalone file has no padding after the third package, unlike an
  // embedded area.
  EXPECT_EQ(bytes.size(), 32u + safeSize + 4 + cipherSize);
  std::string cipherText = bytes.substr(36 + safeSize, cipherSize);
  EXPECT_EQ(Decrypt(cipherText), RewriteText());
  EXPECT_EQ(cipherText.find("createType"), std::string::npos);
}

TEST_F(DescriptorEncryptedTest, OpensOnlyWithAKeyThatUnlocksIt) {
  WriteFile(Path("d"), kText);
  ASSERT_EQ(Open(Path("d")), 0u);
  ASSERT_EQ(Encrypt(), 0u);
  Close();

  ASSERT_EQ(OpenWith(Path("d"), ring_.get()), 0u);
  EXPECT_EQ(desc_->type, DESCRIPTOR_ENCRYPTED);
  EXPECT_EQ(desc_->CID, 0x12345678u);
  ASSERT_EQ(desc_->numExtents, 1);
  // The access, size and type have been parsed off "RW 100 FLAT", leaving just the file name and
  // offset.
  EXPECT_STREQ(desc_->extentDescriptor[0].extentLine, "\"f.dsk\" 0");
  ASSERT_NE(desc_->encDescKeySafe, nullptr);
  // The safe stays unlocked: a change is stored encrypted again.
  ASSERT_EQ(DescriptorDBSet(desc_, "toolsVersion", "9"), 0u);
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  ASSERT_EQ(OpenWith(Path("d"), ring_.get()), 0u);
  // DDBGet returns an allocated string that the caller must free.
  char *tools = DDBGet(desc_->ddb, "toolsVersion");
  EXPECT_STREQ(tools, "9");
  free(tools);
  Close();

  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenWith(Path("d"), NULL)), DISKLIBERR_NEEDKEY);
  RingPtr wrong = PassRing("another passphrase");
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenWith(Path("d"), wrong.get())), DISKLIBERR_NEEDKEY);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR:DescriptorOpenEncrypted: KeySafe_Unlock failed\n"));

  std::string bytes = ReadFile(Path("d"));
  // Flips one bit inside the third package's ciphertext. The lengths and the key safe stay intact,
  // so the safe still unlocks and the failure comes from the MAC check.
  bytes[bytes.size() - 5] ^= 1;
  WriteFile(Path("d"), bytes);
  // Compares the whole error, including the crypto code packed into it, where the checks above
  // look at the kind alone.
  EXPECT_EQ(OpenWith(Path("d"), ring_.get()),
            DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_OPERATION_FAILED));
  EXPECT_TRUE(
      log.Logged("DISKLIB-DSCPTR:DescriptorOpenEncrypted: CryptoKey_DecryptWithMAC failed\n"));
  EXPECT_EQ(desc_, nullptr);
}

TEST_F(DescriptorEncryptedTest, WritingWithoutItsKeySafeIsReadOnly) {
  WriteFile(Path("d"), kText);
  ASSERT_EQ(Open(Path("d")), 0u);
  // The type changes but no key safe is attached, so there is no key to encrypt with. The write
  // must fail and not fall back to storing plain text.
  desc_->type = DESCRIPTOR_ENCRYPTED;
  desc_->hasChanged = TRUE;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_RDONLY);
  EXPECT_EQ(ReadFile(Path("d")), kText);
}

TEST_F(DescriptorEncryptedTest, EmbeddedAreaHoldsThePackagesThenZeros) {
  WriteSparseFile(Path("s"), 20, "version=1\nCID=00000007\nRW 2048 SPARSE \"s\"\n");
  ASSERT_EQ(Open(Path("s")), 0u);
  ASSERT_EQ(Encrypt(), 0u);
  std::string bytes = ReadFile(Path("s"));
  // One header sector, 20 descriptor sectors and one trailing sector filled with 0xEE make 22. The
  // trailing sector shows whether the write ran past the area.
  ASSERT_EQ(bytes.size(), 22u * 512);
  EXPECT_EQ(bytes.substr(21 * 512), std::string(512, '\xEE'));
  EXPECT_EQ(GetLE32(bytes, 512), 24u);
  // Skips the 4-byte length, then 16 bytes of adapter and 4 of version, landing at byte 536.
  EXPECT_EQ(GetLE32(bytes, 512 + 4 + 20), 7u);  // the CID
  uint32 safeSize = GetLE32(bytes, 512 + 28);
  uint32 cipherSize = GetLE32(bytes, 512 + 32 + safeSize);
  size_t end = 512 + 36 + safeSize + cipherSize;
  ASSERT_LE(end, 21u * 512);
  // The area ends at 21 * 512 = 10752; everything from the last package up to there must be zero.
  EXPECT_EQ(bytes.substr(end, 21 * 512 - end), std::string(21 * 512 - end, '\0'));

  ASSERT_EQ(OpenWith(Path("s"), ring_.get()), 0u);
  EXPECT_EQ(desc_->type, DESCRIPTOR_ENCRYPTED);
  EXPECT_EQ(desc_->offset, 512u);
  // The length is that of the whole area, 10240 bytes, not the sum of the packages.
  EXPECT_EQ(desc_->length, 20u * 512);
  EXPECT_EQ(desc_->CID, 7u);
}

TEST_F(DescriptorEncryptedTest, PackagesThatDoNotFitTheAreaAreRefusedBeforeWriting) {
  // A one-sector area offers 512 bytes, too few for the header, the key safe and the encrypted
  // text together.
  WriteSparseFile(Path("s"), 1, "version=1\nRW 2048 SPARSE \"s\"\n");
  std::string before = ReadFile(Path("s"));
  ASSERT_EQ(Open(Path("s")), 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Encrypt()), DISKLIBERR_INVAL);
  EXPECT_EQ(ReadFile(Path("s")), before);
  // The change has not been stored, so the flag must stay raised.
  EXPECT_TRUE(desc_->hasChanged);
}

TEST_F(DescriptorEncryptedTest, RegionsUpTo16MiBAreRead) {
  // Only the framing has to be valid: "safe" is no real key safe, but nothing here tries to unlock
  // it. The three packages take 28 + 8 + 5 = 41 bytes, and zeros fill the rest of the region.
  std::string packages = Package(std::string(24, 'h')) + Package("safe") + Package("c");
  for (uint64 size : {k16MiB, k16MiB + 1}) {
    SCOPED_TRACE(size);
    std::string bytes = packages + std::string(size - packages.size(), '\0');
    WriteFile(Path("e"), bytes);
    // Type and length start at values the successful case must overwrite.
    DescriptorType type = DESCRIPTOR_THIRDPARTY;
    uint64 offset = 1, length = 1;
    DiskLibError err = DescriptorDetermineType(Path("e").c_str(), 0, &type, &offset, &length);
    if (size == k16MiB) {
      EXPECT_EQ(err, 0u);
      EXPECT_EQ(type, DESCRIPTOR_ENCRYPTED);
      EXPECT_EQ(length, k16MiB);
    } else {
      // The same limit surfaces as a different error in each call: an invalid disk from kind
      // detection, and not an encrypted descriptor from the direct read.
      EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_INVALIDDISK);
    }

    AIOHandle h = NULL;
    ASSERT_EQ(AIOMgr_Open(&h, Path("e").c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Simple"), 0u);
    uint8 header[DESCRIPTOR_NOIOINFO_SIZE] = {};
    testSupport::LogCapture log;
    // Asks for the clear header alone; the outputs for the other packages are passed as NULL.
    err = ReadEncryptedDescriptorFromAIO(h, 0, size, header, NULL, NULL, NULL);
    if (size == k16MiB) {
      EXPECT_EQ(err, 0u);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(header), sizeof header), std::string(24, 'h'));
    } else {
      EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NOTENCDESC);
      EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: Encrypted descriptor "
                             "above max size\n"));
    }
    AIOMgr_Close(h);
  }
}

// What the reader refuses as above 16 MiB is never written: the file keeps
// what it held.
TEST_F(DescriptorEncryptedTest, PackagesAbove16MiBAreRefusedBeforeWriting) {
  WriteFile(Path("d"), kText);
  ASSERT_EQ(Open(Path("d")), 0u);
  ASSERT_EQ(Encrypt(), 0u);
  std::string before = ReadFile(Path("d"));
  // The value alone is 16 MiB, so the packages exceed the limit whatever else the descriptor
  // holds.
  ASSERT_EQ(DescriptorDBSet(desc_, "big", std::string(k16MiB, 'b').c_str()), 0u);
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_INVAL);
  EXPECT_TRUE(log.Logged("is above max size.\n"));
  // Compared as a bool, so a mismatch does not print file contents that could run to many
  // megabytes.
  EXPECT_TRUE(ReadFile(Path("d")) == before);
  EXPECT_TRUE(desc_->hasChanged);
}

// The cut package announces 9 bytes but supplies 2. Its literal needs the explicit size 6, since
// the zero bytes in the length would otherwise end the string early.
TEST_F(DescriptorEncryptedTest, DamagedPackagesNeedRepair) {
  const struct {
    const char *what;
    std::string bytes;
    // Whether the third package is requested. The first two cases must fail even without asking
    // for it.
    bool askCipher;
    DiskLibErrorType kind;
  } cases[] = {
      {"header of 23 bytes", Package(std::string(23, 'h')) + Package("s"), false,
       DISKLIBERR_NEEDSREPAIR},
      {"second package cut", Package(std::string(24, 'h')) + std::string("\x09\0\0\0ab", 6), false,
       DISKLIBERR_NEEDSREPAIR},
      {"no third package", Package(std::string(24, 'h')) + Package("s"), true,
       DISKLIBERR_NEEDSREPAIR},
      {"complete", Package(std::string(24, 'h')) + Package("s") + Package("xyz"), true,
       DISKLIBERR_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("e"), c.bytes);
    AIOHandle h = NULL;
    ASSERT_EQ(AIOMgr_Open(&h, Path("e").c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Simple"), 0u);
    // Both outputs start with junk, so the checks after a failure prove that the reader resets
    // them.
    uint8 *cipher = reinterpret_cast<uint8 *>(1);
    size_t cipherSize = 99;
    DiskLibError err = ReadEncryptedDescriptorFromAIO(h, 0, c.bytes.size(), NULL, NULL,
                                                      c.askCipher ? &cipher : NULL, &cipherSize);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), c.kind);
    if (c.kind == DISKLIBERR_SUCCESS) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(cipher), cipherSize), "xyz");
      // On success the buffer belongs to the caller.
      free(cipher);
    } else {
      EXPECT_EQ(cipherSize, 0u);
      if (c.askCipher) {
        EXPECT_EQ(cipher, nullptr);
      }
    }
    AIOMgr_Close(h);
  }
}

TEST_F(DescriptorEncryptedTest, ClearHeaderCutsTheAdapterAndDefaultsTheVersion) {
  DescriptorInfo *d = DescriptorCreate("x");
  d->CID = 0xA1B2C3D4;
  // Left uninitialized, so the zeros expected below must have been written by ComposeNoIOInfo.
  uint8 header[DESCRIPTOR_NOIOINFO_SIZE];
  {
    testSupport::LogCapture log;
    ComposeNoIOInfo(d, header);
    EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get adapterType\n"));
    EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get hwVersion\n"));
  }
  // With no adapter and no version set: 16 zero bytes, the default version 3, then CID 0xA1B2C3D4
  // with its lowest byte first.
  const uint8 expectEmpty[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
                                 0, 0, 0, 0, 3, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(memcmp(header, expectEmpty, 24), 0);
  DDBSet(d->ddb, "adapterType", "%s", "0123456789abcdefXYZ");
  DDBSet(d->ddb, "virtualHWVersion", "%s", "7");
  ComposeNoIOInfo(d, header);
  // The 19-character adapter is cut to 16 and fills its field with no terminating NUL, hence the
  // explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(header), 16), "0123456789abcdef");
  EXPECT_EQ(header[16], 7);
  DescriptorFree(d);
}

}  // namespace
