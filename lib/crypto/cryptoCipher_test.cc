/*
 * These tests pin down the cipher registry and the way the library releases memory. The registry
 * tests walk allCiphers beside a table of expected entries and try names that must not be found.
 * The memory tests install a release hook that notes the size of each buffer and whether it was
 * zero, then free buffers, strings and a whole key. The notes go into one global vector, which a
 * scoped recorder clears when it takes over the hook.
 */
#include "cryptoCipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto.h"
#include "cryptoKey.h"
#include "cryptoMemInt.h"
#include "cryptoRegistry.h"

namespace {

TEST(CryptoCipherTest, RegistryEntriesInOrderWithTheirSizesAndSlots) {
  const struct {
    const char *name;
    CryptoCipher_Type type;
    uint32 ivSize;
    uint32 keySize;
  } kEntries[] = {
      {"AES-128", CRYPTO_CIPHER_SYMMETRIC, 16, 16},
      {"AES-192", CRYPTO_CIPHER_SYMMETRIC, 16, 24},
      {"AES-256", CRYPTO_CIPHER_SYMMETRIC, 16, 32},
      {"RSA-512", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
      {"RSA-1024", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
      {"RSA-2048", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
      {"RSA-4096", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  // Walks allCiphers in step with the expected table, so an entry added, dropped or moved in the
  // registry fails here.
  size_t i = 0;
  for (const auto &e : kEntries) {
    SCOPED_TRACE(e.name);
    const CryptoCipher *c = allCiphers[i++];
    ASSERT_NE(c, nullptr);
    const CryptoCipher *found = NULL;
    ASSERT_EQ(CryptoCipher_FromString(e.name, &found), (CryptoError)CRYPTO_ERROR_SUCCESS);
    // Compares addresses: the lookup must return the registry's own entry, not an equal copy.
    EXPECT_EQ(found, c);
    EXPECT_STREQ(CryptoCipher_ToString(c), e.name);
    EXPECT_EQ(CryptoCipher_GetType(c), e.type);
    EXPECT_EQ(CryptoCipher_GetIVSize(c), e.ivSize);
    EXPECT_EQ(c->keySize, e.keySize);

    // Which slots are filled follows from the type alone. Apart from the three key slots that both
    // types have, each slot belongs to exactly one of them.
    bool symmetric = e.type == CRYPTO_CIPHER_SYMMETRIC;
    EXPECT_NE(c->InitKey, nullptr);
    EXPECT_NE(c->GenerateKey, nullptr);
    EXPECT_NE(c->FreeKey, nullptr);
    EXPECT_EQ(c->GetPublicKey != NULL, !symmetric);
    EXPECT_EQ(c->ECBEncrypt != NULL, symmetric);
    EXPECT_EQ(c->ECBDecrypt != NULL, symmetric);
    EXPECT_EQ(c->PKEncrypt != NULL, !symmetric);
    EXPECT_EQ(c->PKDecrypt != NULL, !symmetric);
    EXPECT_EQ(c->Sign != NULL, !symmetric);
    EXPECT_EQ(c->Verify != NULL, !symmetric);
    EXPECT_EQ(c->ImportKey != NULL, !symmetric);
    EXPECT_EQ(c->ExportKey != NULL, !symmetric);
    EXPECT_EQ(c->CBCEncrypt != NULL, symmetric);
    EXPECT_EQ(c->CBCDecrypt != NULL, symmetric);
    EXPECT_EQ(c->CTRCrypt != NULL, symmetric);
  }
  // After seven entries i is 7, which must be the terminator; an eighth cipher would show up here.
  EXPECT_EQ(allCiphers[i], nullptr);
}

TEST(CryptoCipherTest, NamesAreCaseSensitiveAndUnknownNamesFail) {
  for (const char *name : {"aes-128", "AES128", "AES-128 ", "", "DES", "RSA-1536"}) {
    SCOPED_TRACE(name);
    // Starting from a valid pointer shows that a failed lookup clears the output instead of
    // leaving the old value.
    const CryptoCipher *c = allCiphers[0];
    EXPECT_EQ(CryptoCipher_FromString(name, &c), (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    EXPECT_EQ(c, nullptr);
  }
  const CryptoCipher *c = allCiphers[0];
  // A NULL name is handled like an unknown one and not as an invalid call.
  EXPECT_EQ(CryptoCipher_FromString(NULL, &c), (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(c, nullptr);
}

TEST(CryptoCipherTest, EmptyRegistryMeansNoCryptography) {
  const CryptoCipher *const empty[] = {NULL};
  const CryptoCipher *c = allCiphers[0];
  // With no entries, the caller's own error code comes back in place of the unknown-algorithm one.
  EXPECT_EQ(CryptoRegistryFind(empty, "AES-128", &c, CRYPTO_ERROR_NO_CRYPTO),
            (CryptoError)CRYPTO_ERROR_NO_CRYPTO);
  EXPECT_EQ(c, nullptr);
}

TEST(CryptoMemTest, NullIsIgnoredAndFipsModeStaysOff) {
  Crypto_Free(NULL, 10);
  Crypto_FreeString(NULL);
  EXPECT_FALSE(CryptoFips_FipsModeEnabled());
  // A request to enable the mode returns false, and the check after the callback registration
  // confirms that the mode is still off.
  EXPECT_FALSE(CryptoFips_EnableFipsMode());
  CryptoFips_RegisterLibraryCallbacks(NULL);
  EXPECT_FALSE(CryptoFips_FipsModeEnabled());
}

// What the release hook saw: each buffer's size and whether all its bytes
// were zero when it was handed to the allocator.
struct Released {
  size_t size;
  bool zero;
};
// Global because the hook is a plain function pointer and has no argument through which to pass a
// recorder.
std::vector<Released> released;

// Must read the bytes while the buffer is still allocated, which is why the finding is stored as a
// flag and not looked up later.
void RecordRelease(const void *buf, size_t size) {
  const uint8 *p = static_cast<const uint8 *>(buf);
  released.push_back({size, std::all_of(p, p + size, [](uint8 b) { return b == 0; })});
}

// Records the releases of its scope.
class ReleaseRecorder {
 public:
  ReleaseRecorder() {
    // Drops what an earlier test recorded before the hook goes in, so counts start from zero.
    released.clear();
    previous_ = CryptoMemSetReleaseHook(RecordRelease);
  }
  // Puts back the hook that was there before, so later tests do not go on recording.
  ~ReleaseRecorder() { CryptoMemSetReleaseHook(previous_); }
  ReleaseRecorder(const ReleaseRecorder &) = delete;
  ReleaseRecorder &operator=(const ReleaseRecorder &) = delete;

 private:
  CryptoMemReleaseHook previous_;
};

TEST(CryptoMemTest, FreedBuffersAndStringsAreZeroedBeforeTheyAreReleased) {
  ReleaseRecorder recorder;
  uint8 *buf = static_cast<uint8 *>(Crypto_Alloc(32));
  ASSERT_NE(buf, nullptr);
  // Filled with a nonzero value, so that zeros seen at release can only come from the wipe.
  memset(buf, 0xAB, 32);
  Crypto_Free(buf, 32);
  // strdup allocates with malloc, so this also shows that Crypto_FreeString accepts such strings.
  char *s = strdup("secret");
  ASSERT_NE(s, nullptr);
  Crypto_FreeString(s);
  // Exactly one release for each call, in call order, which the indexes below rely on.
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].size, 32u);
  EXPECT_TRUE(released[0].zero);
  // The string's six characters and its terminator.
  EXPECT_EQ(released[1].size, 7u);
  EXPECT_TRUE(released[1].zero);
}

TEST(CryptoMemTest, AFreedKeyLeavesNoKeyBytesBehind) {
  const CryptoCipher *cipher = NULL;
  ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), (CryptoError)CRYPTO_ERROR_SUCCESS);
  uint8 bytes[32];
  memset(bytes, 0x5A, sizeof bytes);
  CryptoKey *key = NULL;
  ASSERT_EQ(CryptoKey_Create(cipher, bytes, sizeof bytes, &key), (CryptoError)CRYPTO_ERROR_SUCCESS);
  uint8 block[16] = {0};
  // Uses the key once before freeing it, so whatever the key sets up for encryption is there to be
  // released as well.
  ASSERT_EQ(CryptoKey_ECBEncrypt(key, block, block, sizeof block),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  // Installed only now, so that buffers released while the key was created and used are not
  // counted.
  ReleaseRecorder recorder;
  CryptoKey_Free(key);
  // The key's own copy of its bytes (with the terminator it keeps) is among
  // the buffers released, and every one of them was zeroed.
  EXPECT_TRUE(std::any_of(released.begin(), released.end(),
                          [](const Released &r) { return r.size == sizeof bytes + 1; }));
  // Covers the other buffers too, whatever their size, because they may hold material derived from
  // the key.
  for (const Released &r : released) {
    EXPECT_TRUE(r.zero) << r.size << " bytes released unzeroed";
  }
}

}  // namespace
