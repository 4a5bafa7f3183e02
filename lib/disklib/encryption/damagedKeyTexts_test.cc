// Encrypted disks made through the library whose key texts are damaged
// afterwards: opening them reports the key safe or crypto error that fits
// the damage, never a lack of memory or a repair that cannot help, and
// never after a key derivation that a damaged text drags out.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptoError.h"
#include "cryptoTestUtil.h"
#include "diskLibFileTestFixture.h"
#include "diskLibOps.h"
#include "keySafe.h"
#include "sparseFormat.h"
#include "sparseTestUtil.h"

namespace {

class DamagedKeyTextsTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0u);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring_, "damaged texts"), 0u);
  }
  void TearDown() override {
    KeySafeUserRing_Destroy(ring_);
    DiskLibFileTest::TearDown();
  }

  DiskLibError OpenAndClose(const std::string &name) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), 0, ring_, &h);
    if (DiskLib_IsSuccess(err)) {
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
    return err;
  }

  KeySafeUserRing *ring_ = NULL;
};

// The English text of an error.
std::string TextOf(DiskLibError error) {
  return DiskLib_Err2String(error);
}

// A flat disk whose data is encrypted: its descriptor, a file of its own,
// holds the sealed data keys on its encryptionKeys line.
TEST_F(DamagedKeyTextsTest, DamagedEncryptionKeysAreAKeySafeError) {
  std::string name = Path("f.vd");
  std::unique_ptr<DiskLibCryptoCreateParam, decltype(&DiskLibCryptoCreateParam_Destroy)> crypto(
      DiskLibCryptoCreateParam_Create(TRUE), &DiskLibCryptoCreateParam_Destroy);
  ASSERT_NE(crypto, nullptr);
  DiskLibCryptoCreateParam_SetUserRing(crypto.get(), ring_);
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_MONOLITHICFLAT;
  p.cryptoType = crypto.get();
  p.u.monoFlat.descriptorFile = name.c_str();
  p.u.monoFlat.capacity = 2048;
  DiskLibError made = DiskLib_Create(&p, NULL, NULL);
  ASSERT_EQ(made, 0u) << TextOf(made);
  ASSERT_EQ(OpenAndClose(name), 0u);

  const std::string original = ReadAll(name);
  // The key safe: a list of one pair whose last field is the Base64 of the
  // sealed keys, closed by the pair's and the list's parentheses.
  size_t end = original.find("))\"");
  ASSERT_NE(end, std::string::npos) << original;
  size_t b64 = original.rfind(',', end) + 1;
  ASSERT_LT(b64 + 4, end);
  ASSERT_NE(original.find("rounds%3d1000"), std::string::npos) << original;

  const DiskLibError kLocatorError = DiskLib_MakeError(DISKLIBERR_KEYSAFE, KEYSAFE_ERROR_LOCATOR);
  const struct {
    const char *what;
    size_t at;
    size_t length;
    const char *replacement;
  } cases[] = {
      {"locked data that is not Base64", b64 + 4, 1, "*"},
      {"pair that is not closed", end, 1, ""},
      {"keyed hash that is not known", original.rfind("HMAC%2dSHA%2d1", b64),
       strlen("HMAC%2dSHA%2d1"), "HMAC%2dMD9"},
      // Refused as it is read, not after minutes of key derivation.
      {"passphrase that asks for 2147483647 rounds", original.find("rounds%3d1000") + 9, 4,
       "2147483647"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = original;
    damaged.replace(c.at, c.length, c.replacement);
    ASSERT_NE(damaged, original);
    cryptoTest::WriteFile(name, damaged);
    DiskLibError err = OpenAndClose(name);
    EXPECT_EQ(err, kLocatorError) << TextOf(err);
    EXPECT_EQ(TextOf(err), "Key locator error");
  }
  cryptoTest::WriteFile(name, original);
  EXPECT_EQ(OpenAndClose(name), 0u);
}

// A monolithic sparse disk whose embedded descriptor is encrypted: a
// ciphertext that fails its MAC is a crypto failure.
TEST_F(DamagedKeyTextsTest, EncryptedDescriptorThatFailsItsMACIsACryptoError) {
  std::string name = Path("m.vd");
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse.fileName = name.c_str();
  p.u.monoSparse.capacity = 2048;
  p.u.monoSparse.grainSize = 128;
  DiskLibError made = DiskLib_Create(&p, NULL, NULL);
  ASSERT_EQ(made, 0u) << TextOf(made);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  ASSERT_EQ(DiskLib_ReencryptDescriptor(h, ring_), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(OpenAndClose(name), 0u);

  // The area holds three packages, each a 4-byte length and its bytes; the
  // third is the encrypted text. One bit of it is flipped.
  std::vector<uint8> file = sparseTest::ReadFileBytes(name);
  uint64 area = sparseTest::GetLE64(file, kSparseOffDescriptorOffset) * 512;
  uint64 pos = area;
  for (int package = 0; package < 2; package++) {
    pos += 4 + sparseTest::GetLE32(file, pos);
  }
  uint32 cipherSize = sparseTest::GetLE32(file, pos);
  ASSERT_GT(cipherSize, 16u);
  sparseTest::SetByte(name, pos + 4 + cipherSize / 2, file[pos + 4 + cipherSize / 2] ^ 0x10);

  DiskLibError err = OpenAndClose(name);
  EXPECT_EQ(err, DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_OPERATION_FAILED))
      << TextOf(err);
  EXPECT_EQ(TextOf(err), "Cryptographic operation failed");
}

}  // namespace
