/*
 * Checks symmetric keys from creation to release: reference counts, the ECB, CBC and CTR modes,
 * encrypt-with-MAC blobs, and the text form with or without a password. A typical test builds a
 * key with MakeKey, lets a KeyPtr hold the reference, runs an operation and compares the bytes
 * with a published vector, a second implementation or the original input. Failure tests also look
 * at the error code, at what the call leaves in its outputs and, where the message is predictable,
 * at the captured log. CBC calls rewrite the IV they are given, so the tests copy or reset it
 * wherever the starting value is needed again.
 */
#include "cryptoKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoTestUtil.h"
#include "logCapture.h"

namespace {

using cryptoTest::Bytes;
using cryptoTest::FromHex;
using cryptoTest::KeyPtr;
using cryptoTest::MakeKey;
using cryptoTest::Pattern;
using cryptoTest::ToHex;
typedef cryptoTest::OutBytes Out;
using cryptoTest::OutText;

// Typed as the functions' return type, so EXPECT_EQ compares two values of one type; the failure
// codes are cast for the same effect.
const CryptoError kOK = CRYPTO_ERROR_SUCCESS;

// 00 01 02 ... 0f.
Bytes CountingBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    b[i] = (uint8)i;
  }
  return b;
}

TEST(CryptoKeyLifeTest, CreateCopiesTheBytesAndFreeReleasesOnTheLastReference) {
  Bytes bytes = CountingBytes(16);
  KeyPtr key = MakeKey("AES-128", bytes);
  ASSERT_TRUE(key);
  const uint8 *data;
  size_t size;
  CryptoKey_GetKeyData(key.get(), &data, &size);
  // A different address with equal contents shows that the key holds its own copy, so the caller
  // may change or release its buffer afterwards.
  EXPECT_NE(data, bytes.data());
  EXPECT_EQ(Bytes(data, data + size), bytes);
  EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(key.get())), "AES-128");
  EXPECT_FALSE(CryptoKey_HasPrivateKey(key.get()));
  ASSERT_IS_KEY(key.get());

  // Cloned twice: the first two frees only drop references (ASan reports
  // a use after free otherwise), the third (by KeyPtr) releases it.
  EXPECT_EQ(CryptoKey_Clone(key.get()), key.get());
  EXPECT_EQ(CryptoKey_Clone(key.get()), key.get());
  // Creation counts as one reference, so two clones make 3 and the two frees below bring it back
  // to 1.
  EXPECT_EQ(key->refCount, 3u);
  CryptoKey_Free(key.get());
  CryptoKey_Free(key.get());
  EXPECT_EQ(key->refCount, 1u);
  // NULL has to be accepted, so that cleanup code can free a key that was never made.
  CryptoKey_Free(NULL);
}

TEST(CryptoKeyLifeTest, CreateWithTheWrongKeySizeFailsAndLeavesNoKey) {
  const CryptoCipher *aes;
  ASSERT_EQ(CryptoCipher_FromString("AES-256", &aes), kOK);
  Bytes bytes = CountingBytes(16);
  // A junk pointer to start with: finding nullptr afterwards proves that the failed call itself
  // cleared the output. With NULL here the check would pass even if Create left it alone.
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CryptoKey_Create(aes, bytes.data(), bytes.size(), &key),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(key, nullptr);
}

TEST(CryptoKeyLifeTest, GenerateMakesFreshKeysOfTheCipherSize) {
  for (const char *name : {"AES-128", "AES-192", "AES-256"}) {
    SCOPED_TRACE(name);
    const CryptoCipher *aes;
    ASSERT_EQ(CryptoCipher_FromString(name, &aes), kOK);
    CryptoKey *a = NULL, *b = NULL;
    ASSERT_EQ(CryptoKey_Generate(aes, &a), kOK);
    ASSERT_EQ(CryptoKey_Generate(aes, &b), kOK);
    EXPECT_EQ(a->keyDataSize, aes->keySize);
    // Two random 16-byte keys are equal with a chance of 1 in 2^128, so a match would mean that
    // the generator repeats itself.
    EXPECT_NE(Bytes(a->keyData, a->keyData + a->keyDataSize),
              Bytes(b->keyData, b->keyData + b->keyDataSize));
    CryptoKey_Free(a);
    CryptoKey_Free(b);
  }
}

TEST(CryptoKeyLifeTest, PublicKeyOfASymmetricKeyIsTheSameKey) {
  KeyPtr key = MakeKey("AES-128", CountingBytes(16));
  ASSERT_TRUE(key);
  CryptoKey *pub = NULL;
  ASSERT_EQ(CryptoKey_GetPublicKey(key.get(), &pub), kOK);
  EXPECT_EQ(pub, key.get());
  // The returned pointer carries a reference of its own, 1 becoming 2, so the caller frees it like
  // any other key even though it is the same object.
  EXPECT_EQ(key->refCount, 2u);
  CryptoKey_Free(pub);
}

// SP 800-38A F.2.1 (CBC-AES128.Encrypt), first two blocks.
const char kSpKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kSpIV[] = "000102030405060708090a0b0c0d0e0f";
const char kSpPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
const char kSpCipher[] = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";

TEST(CryptoKeyModeTest, ECBTakesExactlyOneBlock) {
  KeyPtr key = MakeKey("AES-128", FromHex(kSpKey));
  ASSERT_TRUE(key);
  Bytes in = FromHex(kSpPlain);
  Bytes out(32);
  // Size 0 succeeds with nothing to do. 24 is no multiple of 16, and 32 is refused although it is
  // two whole blocks.
  EXPECT_EQ(CryptoKey_ECBEncrypt(key.get(), in.data(), out.data(), 0), kOK);
  EXPECT_EQ(CryptoKey_ECBEncrypt(key.get(), in.data(), out.data(), 24),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(CryptoKey_ECBDecrypt(key.get(), in.data(), out.data(), 32),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  // F.1.1 ECB-AES128.Encrypt, block 1.
  ASSERT_EQ(CryptoKey_ECBEncrypt(key.get(), in.data(), out.data(), 16), kOK);
  EXPECT_EQ(ToHex(out.data(), 16), "3ad77bb40d7a3660a89ecaf32466ef97");
  // Input and output are the same buffer here, so this also covers decryption in place.
  ASSERT_EQ(CryptoKey_ECBDecrypt(key.get(), out.data(), out.data(), 16), kOK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(in.begin(), in.begin() + 16));
}

TEST(CryptoKeyModeTest, CBCChainsThroughTheIVAcrossCalls) {
  KeyPtr key = MakeKey("AES-128", FromHex(kSpKey));
  ASSERT_TRUE(key);
  Bytes iv = FromHex(kSpIV);
  Bytes in = FromHex(kSpPlain);
  Bytes out(32);
  // The first call leaves its ciphertext block in iv, and the second picks the chain up from
  // there. The two 16-byte calls therefore give the same 32 bytes as the vector, which encrypts
  // both blocks in one run.
  ASSERT_EQ(CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, in.data(), out.data(), 16), kOK);
  ASSERT_EQ(CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, in.data() + 16, out.data() + 16, 16),
            kOK);
  EXPECT_EQ(ToHex(out), kSpCipher);
  // Two hex digits make a byte, so position 32 is byte 16: iv must end as the second, and last,
  // ciphertext block.
  EXPECT_EQ(ToHex(iv), std::string(kSpCipher).substr(32));

  // Encryption has overwritten iv, so it is set back before decrypting. The decryption is in
  // place, where a ciphertext block must be kept until the next block has been chained with it.
  iv = FromHex(kSpIV);
  ASSERT_EQ(CryptoKey_CBCDecrypt(key.get(), iv.data(), 16, out.data(), out.data(), 32), kOK);
  EXPECT_EQ(ToHex(out), kSpPlain);
}

TEST(CryptoKeyModeTest, CBCWithAWrongIVOrTextSizeLogsAndZeroesTheOutput) {
  KeyPtr key = MakeKey("AES-128", FromHex(kSpKey));
  ASSERT_TRUE(key);
  // Each row breaks one rule and keeps the other: an IV of 8 bytes with a good text of 16, or a
  // text of 20 bytes with a good IV, once per direction.
  const struct {
    bool encrypt;
    size_t ivSize;
    size_t size;
    const char *line;
  } kCases[] = {
      {true, 8, 16, "CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 8)\n"},
      {false, 8, 16, "CryptoKey_CBCDecrypt: wrong IV size (expected 16 bytes, got 8)\n"},
      {true, 16, 20,
       "CryptoKey_CBCEncrypt: text size (20 bytes) not a multiple of block size (16 bytes)\n"},
      {false, 16, 20,
       "CryptoKey_CBCDecrypt: text size (20 bytes) not a multiple of block size (16 bytes)\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.line);
    testSupport::LogCapture log;
    // The buffer is a full 16 bytes whatever ivSize claims. The output starts as 0xAA, so zeroes
    // found later were written by the failing call, over the full text size and not just over
    // whole blocks.
    Bytes iv(16, 1);
    Bytes in(c.size, 2);
    Bytes out(c.size, 0xAA);
    auto fn = c.encrypt ? CryptoKey_CBCEncrypt : CryptoKey_CBCDecrypt;
    EXPECT_EQ(fn(key.get(), iv.data(), c.ivSize, in.data(), out.data(), c.size),
              (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_EQ(out, Bytes(c.size, 0));
    EXPECT_TRUE(log.Logged(c.line)) << log.logs();
  }
}

// A cipher that is AES-128 without its CBC and CTR slots: the key layer's
// own modes run on its ECB slot.
CryptoCipher EcbOnlyAES() {
  const CryptoCipher *aes;
  EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), kOK);
  // Works on a copy of the struct, as clearing the slots through the registered cipher would
  // change AES-128 for the other tests too.
  CryptoCipher c = *aes;
  c.CBCEncrypt = NULL;
  c.CBCDecrypt = NULL;
  c.CTRCrypt = NULL;
  return c;
}

TEST(CryptoKeyModeTest, ModesWithoutCipherSlotsMatchTheSlotsInPlaceAndAcrossCalls) {
  // Static, so the cipher outlives the key that is created from its address.
  static const CryptoCipher ecbOnly = EcbOnlyAES();
  Bytes keyBytes = Pattern(16, 1);
  KeyPtr slots = MakeKey("AES-128", keyBytes);
  CryptoKey *generic = NULL;
  ASSERT_EQ(CryptoKey_Create(&ecbOnly, keyBytes.data(), keyBytes.size(), &generic), kOK);
  // From here the KeyPtr owns the key; the raw pointer stays in use as a shorter name for it.
  KeyPtr genericKey(generic);
  ASSERT_TRUE(slots);

  Bytes plain = Pattern(96, 2);
  Bytes iv1 = Pattern(16, 3), iv2 = iv1;
  // a receives the output of one 96-byte call, while b starts as the plaintext and is encrypted in
  // place in two halves of 48 bytes, three blocks each.
  Bytes a(96), b = plain;
  ASSERT_EQ(CryptoKey_CBCEncrypt(slots.get(), iv1.data(), 16, plain.data(), a.data(), 96), kOK);
  ASSERT_EQ(CryptoKey_CBCEncrypt(generic, iv2.data(), 16, b.data(), b.data(), 48), kOK);
  ASSERT_EQ(CryptoKey_CBCEncrypt(generic, iv2.data(), 16, b.data() + 48, b.data() + 48, 48), kOK);
  EXPECT_EQ(a, b);
  // Equal IVs mean that both ways leave the last ciphertext block behind, so a caller could go on
  // with either.
  EXPECT_EQ(iv1, iv2);

  // Decryption must also end with the last ciphertext block in the IV, the value encryption left
  // in iv1. In place that block is overwritten by plaintext, so it has to be saved first.
  iv2 = Pattern(16, 3);
  ASSERT_EQ(CryptoKey_CBCDecrypt(generic, iv2.data(), 16, b.data(), b.data(), 96), kOK);
  EXPECT_EQ(b, plain);
  EXPECT_EQ(iv2, iv1);

  // Counter mode from offsets inside blocks, over the carry into byte 1.
  for (uint64 offset : {0ull, 5ull, 16ull, 4095ull, 255ull * 16 + 3}) {
    SCOPED_TRACE(offset);
    // 77 bytes is no multiple of 16, so runs end inside a block as well. From 255 * 16 + 3 = 4083
    // the text starts 3 bytes into block 255 and ends in block 259; the block number passes 256 on
    // the way, which is the carry. Offset 4095 takes a single byte from block 255 before the same
    // step.
    Bytes x(77), y(77);
    ASSERT_EQ(CryptoKey_CTREncrypt(slots.get(), offset, plain.data(), x.data(), 77), kOK);
    ASSERT_EQ(CryptoKey_CTREncrypt(generic, offset, plain.data(), y.data(), 77), kOK);
    EXPECT_EQ(x, y);
    ASSERT_EQ(CryptoKey_CTRDecrypt(generic, offset, y.data(), y.data(), 77), kOK);
    EXPECT_EQ(y, Bytes(plain.begin(), plain.begin() + 77));
  }
}

// One key shared by threads: its operations only read it, so every thread
// gets what one thread alone gets, for every mode and for encrypt-with-MAC.
TEST(CryptoKeyModeTest, OneKeySharedByThreadsGivesTheOneThreadResults) {
  constexpr size_t kItems = 16;
  constexpr size_t kSize = 4096;
  constexpr int kRounds = 300;
  KeyPtr key = MakeKey("AES-128", Pattern(16, 21));
  ASSERT_TRUE(key);
  struct Item {
    Bytes plain, iv, cbc, ctr, ecb;
    uint64 offset;
  };
  std::vector<Item> items(kItems);
  for (size_t i = 0; i < kItems; i++) {
    Item &it = items[i];
    it.plain = Pattern(kSize, (uint32)(100 + i));
    it.iv = Pattern(16, (uint32)(200 + i));
    // 4099 is 256 * 16 + 3, so the start moves on by 3 bytes within a block from item to item, and
    // the sixteen items cover all sixteen positions.
    it.offset = i * 4099;
    // The call advances the IV it is given, so it gets a copy; it.iv must keep the starting value
    // for the workers.
    Bytes iv = it.iv;
    it.cbc.resize(kSize);
    it.ctr.resize(kSize);
    it.ecb.resize(16);
    ASSERT_EQ(CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, it.plain.data(), it.cbc.data(), kSize),
              kOK);
    ASSERT_EQ(CryptoKey_CTREncrypt(key.get(), it.offset, it.plain.data(), it.ctr.data(), kSize),
              kOK);
    ASSERT_EQ(CryptoKey_ECBEncrypt(key.get(), it.plain.data(), it.ecb.data(), 16), kOK);
  }
  // Each thread walks the items in its own order and counts every result
  // that differs from the one-thread reference.
  auto worker = [&](bool reverse, int *wrong) {
    // These buffers belong to one thread. The key and the items are shared and only read, so a
    // wrong result points at state inside the key.
    Bytes out(kSize), iv(16);
    for (int r = 0; r < kRounds; r++) {
      for (size_t n = 0; n < kItems; n++) {
        // One thread walks backwards, so that the threads tend to be busy with different IVs,
        // offsets and texts at the same moment.
        const Item &it = items[reverse ? kItems - 1 - n : n];
        // Reloaded before both CBC calls because each leaves iv changed. A failed call or a
        // mismatch adds 1 to the counter, and the buffers are compared only when the call
        // succeeded.
        iv = it.iv;
        *wrong += CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, it.plain.data(), out.data(),
                                       kSize) != kOK ||
                  out != it.cbc;
        iv = it.iv;
        *wrong += CryptoKey_CBCDecrypt(key.get(), iv.data(), 16, it.cbc.data(), out.data(),
                                       kSize) != kOK ||
                  out != it.plain;
        *wrong +=
            CryptoKey_CTRDecrypt(key.get(), it.offset, it.ctr.data(), out.data(), kSize) != kOK ||
            out != it.plain;
        *wrong += CryptoKey_ECBDecrypt(key.get(), it.ecb.data(), out.data(), 16) != kOK ||
                  memcmp(out.data(), it.plain.data(), 16) != 0;
        // The caller supplies no IV here, so there is no reference blob to compare with. The check
        // is a round trip of the first 100 bytes instead, and decryption is reached only when
        // encryption succeeded.
        Out blob, back;
        *wrong += CryptoKey_EncryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, it.plain.data(),
                                           100, &blob.data, &blob.size) != kOK ||
                  CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, blob.data,
                                           blob.size, &back.data, &back.size) != kOK ||
                  back.bytes() != Bytes(it.plain.begin(), it.plain.begin() + 100);
      }
    }
  };
  // This thread made the reference, so the key's first working schedule is
  // its own; the two others run theirs beside it.
  int wrong[3] = {0, 0, 0};
  // Each thread gets a counter of its own, so the counting needs no lock.
  std::thread t1(worker, true, &wrong[1]), t2(worker, false, &wrong[2]);
  worker(false, &wrong[0]);
  // Both joins must come before the counters are read: they end the writes and make them visible
  // to this thread.
  t1.join();
  t2.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
  EXPECT_EQ(wrong[2], 0);
}

TEST(CryptoKeyModeTest, PublicKeyOperationsRefuseSymmetricKeys) {
  KeyPtr key = MakeKey("AES-128", CountingBytes(16));
  ASSERT_TRUE(key);
  Out out;
  Bytes in(16);
  EXPECT_EQ(CryptoKey_PKEncrypt(key.get(), in.data(), 16, &out.data, &out.size),
            (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(CryptoKey_PKDecrypt(key.get(), in.data(), 16, &out.data, &out.size),
            (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  // A refused call hands back no buffer, so the caller has nothing to free.
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(CryptoKey_Sign(key.get(), in.data(), 16, CryptoHash_SHA_1, &out.data, &out.size),
            (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  // The same 16 bytes stand in for data and signature; their content is irrelevant, as the refusal
  // comes from the kind of key.
  EXPECT_EQ(CryptoKey_Verify(key.get(), in.data(), 16, CryptoHash_SHA_1, in.data(), 16),
            (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
}

// --- Encrypt-with-MAC ---

TEST(CryptoKeyMACTest, BlobSizesAndLayoutFollowThePadRule) {
  KeyPtr key = MakeKey("AES-128", Pattern(16, 4));
  ASSERT_TRUE(key);
  // The pad is 16 - size % 16 bytes, so it runs from 1 to 16 and is never absent. The blob adds 16
  // bytes of IV and 20 of MAC: 100 bytes take a pad of 12, giving 16 + 112 + 20 = 148, and 16
  // bytes take a whole extra block, giving 16 + 32 + 20 = 68.
  const struct {
    size_t size;
    size_t blobSize;
    uint8 pad;
  } kCases[] = {{0, 52, 16}, {15, 52, 1}, {16, 68, 16}, {17, 68, 15}, {100, 148, 12}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.size);
    Bytes plain = Pattern(c.size, 5);
    Out blob;
    ASSERT_EQ(CryptoKey_EncryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, plain.data(),
                                       plain.size(), &blob.data, &blob.size),
              kOK);
    ASSERT_EQ(blob.size, c.blobSize);

    // IV, then CBC of the plaintext and its pad, then HMAC of the plaintext.
    Bytes iv(blob.data, blob.data + 16);
    // 36 is the 16-byte IV and the 20-byte MAC around the ciphertext.
    size_t cipherSize = c.blobSize - 36;
    Bytes decrypted(cipherSize);
    ASSERT_EQ(CryptoKey_CBCDecrypt(key.get(), iv.data(), 16, blob.data + 16, decrypted.data(),
                                   cipherSize),
              kOK);
    Bytes expected = plain;
    // The first c.pad is a count and the second the value: 100 bytes of plaintext are followed by
    // twelve bytes of 12.
    expected.insert(expected.end(), c.pad, c.pad);
    EXPECT_EQ(decrypted, expected);
    Bytes mac(20);
    // The MAC covers the plaintext without its pad and uses the same key bytes as the encryption.
    // A reader of the blob therefore has to decrypt and strip the pad before it can compare the
    // MAC.
    ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, key->keyData, 16, plain.data(),
                                      plain.size(), mac.data(), 20),
              kOK);
    EXPECT_EQ(Bytes(blob.data + 16 + cipherSize, blob.data + c.blobSize), mac);

    Out back;
    ASSERT_EQ(CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, blob.data, blob.size,
                                       &back.data, &back.size),
              kOK);
    EXPECT_EQ(back.bytes(), plain);
    // A zero byte follows the plaintext and is not counted in the size. For the empty plaintext
    // this means that data is still a real buffer, holding just that byte.
    EXPECT_EQ(back.data[back.size], 0);
  }
}

TEST(CryptoKeyMACTest, EachKeyedHashAndKeySizeRoundTrips) {
  for (const char *cipher : {"AES-128", "AES-192", "AES-256"}) {
    // Walks the registry up to its closing NULL, so a keyed hash added there is tested here
    // without further work.
    for (const CryptoKeyedHash *const *kh = allKeyedHashes; *kh != NULL; kh++) {
      SCOPED_TRACE(std::string(cipher) + " " + (*kh)->name);
      const CryptoCipher *c;
      ASSERT_EQ(CryptoCipher_FromString(cipher, &c), kOK);
      KeyPtr key = MakeKey(cipher, Pattern(c->keySize, 6));
      ASSERT_TRUE(key);
      Bytes plain = Pattern(33, 7);
      Out blob, back;
      ASSERT_EQ(CryptoKey_EncryptWithMAC(key.get(), *kh, plain.data(), plain.size(), &blob.data,
                                         &blob.size),
                kOK);
      // 33 bytes take a pad of 15 and fill 48. The MAC field follows the hash: 20 bytes make a
      // blob of 84, 16 make 80 and 32 make 96.
      EXPECT_EQ(blob.size, 16 + 48 + (*kh)->outputSize);
      ASSERT_EQ(
          CryptoKey_DecryptWithMAC(key.get(), *kh, blob.data, blob.size, &back.data, &back.size),
          kOK);
      EXPECT_EQ(back.bytes(), plain);
    }
  }
}

// Decrypts `blob` and expects `err` and, when not empty, the log line.
void ExpectRejected(const CryptoKey *key, const Bytes &blob, CryptoError err,
                    const std::string &line) {
  testSupport::LogCapture log;
  // Both outputs start with junk, so the null pointer and the zero size below must come from the
  // rejecting call.
  uint8 *plain = reinterpret_cast<uint8 *>(1);
  size_t size = 99;
  EXPECT_EQ(CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, blob.data(), blob.size(),
                                     &plain, &size),
            err);
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(size, 0u);
  // An empty line skips the log check, for blobs where the damaged bytes decide whether the pad or
  // the MAC fails first.
  if (!line.empty()) {
    EXPECT_TRUE(log.Logged(line)) << log.logs();
  }
}

TEST(CryptoKeyMACTest, DamagedBlobsAreRejected) {
  KeyPtr key = MakeKey("AES-128", Pattern(16, 8));
  ASSERT_TRUE(key);
  Bytes plain = Pattern(40, 9);
  Out made;
  ASSERT_EQ(CryptoKey_EncryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, plain.data(),
                                     plain.size(), &made.data, &made.size),
            kOK);
  const Bytes blob = made.bytes();
  // 40 bytes of plaintext and a pad of 8 make 48, and 16 + 48 + 20 is 84. The ciphertext is at
  // bytes 16 to 63 and the MAC at 64 to 83; the bit positions below rely on this.
  ASSERT_EQ(blob.size(), 84u);

  // The minimum of 52 is IV, one block and MAC, the blob of an empty plaintext. One byte less must
  // be refused before anything is decrypted.
  ExpectRejected(key.get(), Bytes(51, 0), CRYPTO_ERROR_OPERATION_FAILED,
                 "SymmetricDecryptWithMAC: inputSize (51 bytes) less than minimum (52 bytes)\n");
  // 53 bytes pass the minimum but leave 17 for the ciphertext, so the next check, on whole blocks,
  // is the one that answers.
  ExpectRejected(key.get(), Bytes(16 + 17 + 20, 0), CRYPTO_ERROR_BAD_BUFFER_SIZE,
                 "DecryptWithPadding: ciphertext (17 bytes) not a multiple of block size (16 "
                 "bytes)\n");
  // Any flipped bit of the IV, the ciphertext or the MAC.
  for (size_t bit : {0u, 17u * 8, 40u * 8 + 5, 63u * 8 + 7, 70u * 8, 83u * 8 + 7}) {
    SCOPED_TRACE(bit);
    Bytes damaged = blob;
    // For 40 * 8 + 5 = 325 this takes byte 325 / 8 = 40 and bit 325 % 8 = 5, a mask of 0x20.
    damaged[bit / 8] ^= (uint8)(1 << (bit % 8));
    ExpectRejected(key.get(), damaged, CRYPTO_ERROR_OPERATION_FAILED, "");
  }
  Bytes badMac = blob;
  // With IV and ciphertext untouched, decryption and the pad check succeed. The MAC comparison is
  // then the step that fails, which makes the log line predictable.
  badMac.back() ^= 1;
  ExpectRejected(key.get(), badMac, CRYPTO_ERROR_OPERATION_FAILED,
                 "SymmetricDecryptWithMAC: MAC verification failed\n");
  // Cut by a whole block: the pad or the MAC no longer fits.
  Bytes shorter(blob.begin(), blob.end() - 16);
  // 68 bytes still pass both size checks. The last 20 are now read as the MAC, but they are the
  // old third ciphertext block and the first 4 bytes of the old MAC.
  ExpectRejected(key.get(), shorter, CRYPTO_ERROR_OPERATION_FAILED, "");
}

// A blob assembled by hand: IV, the CBC of one `block`, the HMAC-SHA-1 of
// `macOver`.
Bytes HandMadeBlob(const CryptoKey *key, const Bytes &block, const Bytes &macOver) {
  Bytes blob = Pattern(16, 10);
  // A separate copy goes to the encryption, which overwrites it; the blob must begin with the IV
  // as it was before the call.
  Bytes iv = blob;
  Bytes ct(16);
  EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, block.data(), ct.data(), 16), kOK);
  blob.insert(blob.end(), ct.begin(), ct.end());
  Bytes mac(20);
  EXPECT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, key->keyData, key->keyDataSize,
                                    macOver.data(), macOver.size(), mac.data(), 20),
            kOK);
  blob.insert(blob.end(), mac.begin(), mac.end());
  return blob;
}

TEST(CryptoKeyMACTest, PadBytesMustAllEqualTheLastEvenWhenTheMACMatches) {
  KeyPtr key = MakeKey("AES-128", Pattern(16, 11));
  ASSERT_TRUE(key);
  Bytes abc = cryptoTest::FromText("abc");
  // "abc", eleven bytes of 13 and two of 12: the last byte says 13, but not
  // all of the last 13 bytes are 13.
  Bytes block = abc;
  block.insert(block.end(), 11, 13);
  block.insert(block.end(), 2, 12);
  // Bytes 3 to 13 hold 13, byte 14 holds 12 and byte 15 holds 13. A pad of 13 starts at byte 3, so
  // a check of the last byte alone would accept the block, while a check of the whole pad stops at
  // byte 14.
  block.back() = 13;
  block[14] = 12;
  // The MAC is made over "abc", just what is left after taking 13 bytes away. It would match, so
  // the refusal has to come from the pad check.
  ExpectRejected(key.get(), HandMadeBlob(key.get(), block, abc), CRYPTO_ERROR_OPERATION_FAILED, "");

  // A pad byte of 0 or above the block size.
  for (uint8 last : {0, 17, 255}) {
    // The block is filled with the one value, so the pad bytes agree with each other and the range
    // is what is wrong. A pad of 17 would take away more than the 16 bytes there are.
    Bytes b(16, last);
    ExpectRejected(key.get(), HandMadeBlob(key.get(), b, Bytes()), CRYPTO_ERROR_OPERATION_FAILED,
                   "");
  }

  // The same construction with a correct pad opens.
  Bytes good = abc;
  // 3 + 13 fills the block. This is the control: it shows that the blobs above were refused for
  // their pads and not for the way HandMadeBlob builds them.
  good.insert(good.end(), 13, 13);
  Bytes blob = HandMadeBlob(key.get(), good, abc);
  Out back;
  ASSERT_EQ(CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, blob.data(),
                                     blob.size(), &back.data, &back.size),
            kOK);
  EXPECT_EQ(back.bytes(), abc);
}

// --- Key text ---

TEST(CryptoKeyTextTest, AES128ExportsToTheKeyTextAndImportsBack) {
  KeyPtr key = MakeKey("AES-128", CountingBytes(16));
  ASSERT_TRUE(key);
  OutText text;
  ASSERT_EQ(CryptoKey_Export(key.get(), NULL, &text.text, &text.size), kOK);
  // 16 bytes give 24 base64 characters ending in two '='. That character separates names from
  // values in this text, so inside a value it is written as %3d.
  EXPECT_STREQ(text.text, "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d");
  EXPECT_EQ(text.size, strlen(text.text));

  CryptoKey *back = NULL;
  ASSERT_EQ(CryptoKey_Import(text.text, text.size, NULL, &back), kOK);
  KeyPtr backKey(back);
  // The ciphers are compared by address: a name has to lead to the one registered object, not to
  // an equal copy.
  EXPECT_EQ(CryptoKey_GetCipher(back), CryptoKey_GetCipher(key.get()));
  EXPECT_EQ(Bytes(back->keyData, back->keyData + back->keyDataSize), CountingBytes(16));
}

TEST(CryptoKeyTextTest, ImportIsTolerantOfLineBreaksAndTheUnescapedForm) {
  // The first text ends in a line break and the second has line breaks in place of the colons. 24
  // bytes give 32 base64 characters with no '=' at the end, so nothing in the value needs an
  // escape.
  const char *kTexts[] = {
      "type=key:cipher=AES-192:key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYX\n",
      "type=key\ncipher=AES-192\nkey=AAECAwQFBgcICQoLDA0ODxAREhMUFRYX\n",
  };
  for (const char *t : kTexts) {
    SCOPED_TRACE(t);
    CryptoKey *key = NULL;
    ASSERT_EQ(CryptoKey_Import(t, strlen(t), NULL, &key), kOK);
    KeyPtr k(key);
    EXPECT_EQ(Bytes(key->keyData, key->keyData + key->keyDataSize), CountingBytes(24));
  }
}

TEST(CryptoKeyTextTest, BadKeyTextsGiveTheirErrors) {
  // A type or cipher that is missing or not known, lower case included, gives UNKNOWN_ALGORITHM. A
  // missing key field gives NAME_NOT_FOUND, and a key value that cannot be used gives
  // OPERATION_FAILED: "AAECAwQF" is correct base64 but decodes to 6 bytes where AES-128 wants 16.
  const struct {
    const char *text;
    CryptoError err;
  } kCases[] = {
      {"cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=secret:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d",
       CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=key:cipher=aes-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=key:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=key:cipher=AES-128", CRYPTO_ERROR_NAME_NOT_FOUND},
      {"type=key:cipher=AES-128:key=AAEC*wQF", CRYPTO_ERROR_OPERATION_FAILED},
      // Bytes of the wrong length for the cipher.
      {"type=key:cipher=AES-128:key=AAECAwQF", CRYPTO_ERROR_OPERATION_FAILED},
      {"", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"-----BEGIN NOTHING-----\n", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    testSupport::LogCapture log;
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(CryptoKey_Import(c.text, strlen(c.text), NULL, &key), c.err);
    EXPECT_EQ(key, nullptr);
  }
}

TEST(CryptoKeyTextTest, ExportWithAPasswordWrapsTheKeyText) {
  KeyPtr key = MakeKey("AES-256", Pattern(32, 12));
  ASSERT_TRUE(key);
  OutText text;
  ASSERT_EQ(CryptoKey_Export(key.get(), "hunter2", &text.text, &text.size), kOK);
  // rfind with position 0 can match at the start only, so this is a test for a prefix; the salt
  // and what follows are not compared. The wrapping cipher is AES-128 although the wrapped key is
  // for AES-256.
  EXPECT_EQ(std::string(text.text).rfind("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-"
                                         "128:rounds=1000:salt=",
                                         0),
            0u)
      << text.text;

  testSupport::LogCapture log;
  CryptoKey *back = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CryptoKey_Import(text.text, text.size, NULL, &back),
            (CryptoError)CRYPTO_ERROR_NEED_PASSWORD);
  EXPECT_EQ(back, nullptr);
  EXPECT_TRUE(log.Logged("ImportEncryptedKey: cannot import encrypted key without password\n"));
  // A wrong password has a code different from a missing one, so a caller can tell "ask for it"
  // from "ask again".
  EXPECT_EQ(CryptoKey_Import(text.text, text.size, "hunter3", &back),
            (CryptoError)CRYPTO_ERROR_BAD_PASSWORD);
  EXPECT_EQ(back, nullptr);
  ASSERT_EQ(CryptoKey_Import(text.text, text.size, "hunter2", &back), kOK);
  KeyPtr backKey(back);
  // The cipher must come from the wrapped text inside, not from the AES-128 named in the outer
  // one.
  EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(back)), "AES-256");
  EXPECT_EQ(Bytes(back->keyData, back->keyData + back->keyDataSize),
            Bytes(key->keyData, key->keyData + 32));
}

TEST(CryptoKeyTextTest, RandomKeysRoundTripThroughBothForms) {
  for (unsigned seed = 20; seed < 30; seed++) {
    // Seed 20 gives remainder 2 and so AES-256, 21 gives AES-128 and 22 AES-192; the ten seeds go
    // through the three sizes in turn.
    const char *name = seed % 3 == 0 ? "AES-128" : seed % 3 == 1 ? "AES-192" : "AES-256";
    const CryptoCipher *c;
    ASSERT_EQ(CryptoCipher_FromString(name, &c), kOK);
    KeyPtr key = MakeKey(name, Pattern(c->keySize, seed));
    ASSERT_TRUE(key);
    // NULL asks for the plain form. The last password holds ':', '=' and '%', the characters with
    // a meaning in the key text, which must not disturb the wrapping.
    for (const char *password : {(const char *)NULL, "", "p:w=%"}) {
      OutText text;
      ASSERT_EQ(CryptoKey_Export(key.get(), password, &text.text, &text.size), kOK);
      CryptoKey *back = NULL;
      ASSERT_EQ(CryptoKey_Import(text.text, text.size, password, &back), kOK);
      KeyPtr backKey(back);
      EXPECT_EQ(Bytes(back->keyData, back->keyData + back->keyDataSize),
                Bytes(key->keyData, key->keyData + key->keyDataSize));
    }
  }
}

}  // namespace
