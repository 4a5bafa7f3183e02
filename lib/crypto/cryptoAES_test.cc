/*
 * These tests drive AES through the function slots of its CryptoCipher entries. A helper looks a
 * cipher up by name, fills in a CryptoKey by hand and calls InitKey, and its ECB, CBC and CTR
 * wrappers then run the slots on whole buffers. The results are held against three sources: fixed
 * vectors, a CBC reference built from single ECB blocks, and keystream produced by the openssl
 * command. ECB is checked against vectors first because the CBC reference rests on it. The counter
 * tests need an openssl binary and a writable /tmp.
 */
#include "cryptoAES.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "byteOrder.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoKey.h"
#include "cryptoTestUtil.h"
#include "logCapture.h"

namespace {

using cryptoTest::Bytes;
using cryptoTest::FromHex;
using cryptoTest::Pattern;
using cryptoTest::ToHex;

// An AES key made through its cipher's slots, released at scope end.
class TestKey {
 public:
  // Fills the key in directly instead of calling CryptoKey_Create, so a failing InitKey still
  // leaves an object whose error and fields a test can inspect. Callers check initError() before
  // using the slots.
  TestKey(const char *cipherName, const Bytes &bytes) : bytes_(bytes) {
    const CryptoCipher *cipher = NULL;
    EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), (CryptoError)CRYPTO_ERROR_SUCCESS);
    key_.refCount = 1;
    key_.cipher = cipher;
    // keyData points into bytes_, this object's own copy, so the caller's buffer may go away while
    // the key is in use.
    key_.keyData = bytes_.data();
    key_.keyDataSize = bytes_.size();
    // An unknown name leaves cipher NULL; the error is then recorded here without touching a slot.
    initError_ = cipher == NULL ? CRYPTO_ERROR_UNKNOWN_ALGORITHM : cipher->InitKey(&key_);
  }
  ~TestKey() {
    // priv starts as NULL through key_{}, so a key whose cipher was not found skips this branch
    // and the NULL cipher is not dereferenced.
    if (key_.priv != NULL) {
      key_.cipher->FreeKey(&key_);
    }
  }
  // A copy would share priv, which both destructors would then free, and its keyData would still
  // point into the first object's bytes_.
  TestKey(const TestKey &) = delete;
  TestKey &operator=(const TestKey &) = delete;

  CryptoError initError() const { return initError_; }
  const CryptoKey *key() const { return &key_; }
  const CryptoCipher *cipher() const { return key_.cipher; }

  // The ECB slots take one block and no length, so 64 bytes become four calls. The input must be a
  // multiple of 16 bytes, or the last call would run past the end of both buffers.
  Bytes Ecb(const Bytes &in, bool encrypt) const {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i += AES_BLOCK_BYTES) {
      EXPECT_EQ((encrypt ? cipher()->ECBEncrypt : cipher()->ECBDecrypt)(key(), &in[i], &out[i]),
                (CryptoError)CRYPTO_ERROR_SUCCESS);
    }
    return out;
  }
  // The slot counts in blocks, so 64 bytes pass as 4. It also writes the IV buffer: afterwards *iv
  // holds what the next call needs to continue the chain, and a caller starting a new message must
  // set it again.
  Bytes Cbc(const Bytes &in, Bytes *iv, bool encrypt) const {
    Bytes out(in.size());
    EXPECT_EQ((encrypt ? cipher()->CBCEncrypt : cipher()->CBCDecrypt)(
                  key(), in.data(), out.data(), iv->data(), in.size() / AES_BLOCK_BYTES),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    return out;
  }
  // Unlike the other two modes, both offset and length are in bytes here and need not be multiples
  // of the block size.
  Bytes Ctr(uint64 offset, const Bytes &in) const {
    Bytes out(in.size());
    EXPECT_EQ(cipher()->CTRCrypt(key(), offset, in.data(), out.data(), in.size()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    return out;
  }

 private:
  Bytes bytes_;
  CryptoKey key_{};
  CryptoError initError_;
};

// CBC computed block by block from ECB, as the mode is defined.
Bytes ReferenceCbcEncrypt(const TestKey &k, const Bytes &plain, Bytes iv) {
  // The IV parameter is a copy, so the loop can use it as the chaining value without changing the
  // caller's.
  Bytes out;
  for (size_t i = 0; i < plain.size(); i += AES_BLOCK_BYTES) {
    Bytes block(plain.begin() + i, plain.begin() + i + AES_BLOCK_BYTES);
    for (size_t j = 0; j < AES_BLOCK_BYTES; j++) {
      block[j] ^= iv[j];
    }
    // The new ciphertext block is both the output and the value XORed into the next plaintext
    // block.
    iv = k.Ecb(block, true);
    out.insert(out.end(), iv.begin(), iv.end());
  }
  return out;
}

// The three keys are prefixes of one byte sequence and share one plaintext, so only the key size
// changes between the cases.
TEST(CryptoAESTest, ExampleVectorsOfTheStandardForEachKeySize) {
  const struct {
    const char *cipher;
    const char *key;
    const char *ciphertext;
  } kVectors[] = {
      {"AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.cipher);
    TestKey k(v.cipher, FromHex(v.key));
    ASSERT_EQ(k.initError(), (CryptoError)CRYPTO_ERROR_SUCCESS);
    // The key began zeroed, so this shows that InitKey for a symmetric cipher does not set the
    // flag.
    EXPECT_FALSE(k.key()->hasPrivateKey);
    EXPECT_EQ(ToHex(k.Ecb(plain, true)), v.ciphertext);
    EXPECT_EQ(k.Ecb(FromHex(v.ciphertext), false), plain);

    // Input and output may be the same buffer; the round trip below goes through one array in both
    // directions.
    Bytes inPlace = plain;
    ASSERT_EQ(k.cipher()->ECBEncrypt(k.key(), inPlace.data(), inPlace.data()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(inPlace), v.ciphertext);
    ASSERT_EQ(k.cipher()->ECBDecrypt(k.key(), inPlace.data(), inPlace.data()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(inPlace, plain);
  }
}

// Four blocks: 128 hexadecimal digits make 64 bytes. The block count of 4 and the substring
// position 96 in the test below depend on this length.
const char kModesPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(CryptoAESTest, ModeVectorsOfECBAndCBC) {
  const struct {
    const char *cipher;
    const char *key;
    const char *ecb;
    const char *cbc;
  } kVectors[] = {
      {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
       "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  const Bytes plain = FromHex(kModesPlain);
  const Bytes iv0 = FromHex("000102030405060708090a0b0c0d0e0f");
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.cipher);
    TestKey k(v.cipher, FromHex(v.key));
    ASSERT_EQ(k.initError(), (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(k.Ecb(plain, true)), v.ecb);
    EXPECT_EQ(k.Ecb(FromHex(v.ecb), false), plain);

    Bytes iv = iv0;
    EXPECT_EQ(ToHex(k.Cbc(plain, &iv, true)), v.cbc);
    // The IV buffer must end up as the last ciphertext block. Three blocks of 32 digits come
    // before it, so it starts at digit 96.
    EXPECT_EQ(ToHex(iv), std::string(v.cbc).substr(96));
    // The encryption above overwrote iv, so each new request has to start again from iv0.
    iv = iv0;
    EXPECT_EQ(k.Cbc(FromHex(v.cbc), &iv, false), plain);
    // Decryption leaves the last ciphertext block too, not the last plaintext block, because that
    // is what the next block's decryption is XORed with.
    EXPECT_EQ(ToHex(iv), std::string(v.cbc).substr(96));

    // In place, both ways.
    Bytes text = plain;
    iv = iv0;
    ASSERT_EQ(k.cipher()->CBCEncrypt(k.key(), text.data(), text.data(), iv.data(), 4),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(text), v.cbc);
    iv = iv0;
    // In place, each plaintext block overwrites the ciphertext that the following block still
    // needs for its XOR, so the implementation must keep that ciphertext aside.
    ASSERT_EQ(k.cipher()->CBCDecrypt(k.key(), text.data(), text.data(), iv.data(), 4),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(text, plain);
  }
}

// Requests of a key follow each other with unrelated IVs, split chains and
// single blocks between them; each must come out as CBC from its own IV.
TEST(CryptoAESTest, CBCRequestsDoNotLeakChainingIntoEachOther) {
  // One key serves every size below, so state that a request left behind in it would spoil a later
  // comparison.
  TestKey k("AES-256", Pattern(32, 1));
  ASSERT_EQ(k.initError(), (CryptoError)CRYPTO_ERROR_SUCCESS);
  // The sizes include odd counts, which split unevenly, and 1, whose first half is empty. The
  // values 255, 256 and 257 sit on either side of a 256-block boundary.
  for (size_t blocks : {1, 2, 32, 255, 256, 257, 700}) {
    SCOPED_TRACE(blocks);
    Bytes plain = Pattern(blocks * AES_BLOCK_BYTES, (uint32)blocks);
    Bytes iv = Pattern(AES_BLOCK_BYTES, (uint32)blocks + 1000);
    // The reference uses only single-block ECB calls, so it does not depend on the CBC slots under
    // test.
    Bytes expected = ReferenceCbcEncrypt(k, plain, iv);

    Bytes ivCopy = iv;
    EXPECT_EQ(k.Cbc(plain, &ivCopy, true), expected);
    (void)k.Ecb(plain, true);  // an ECB call between two CBC requests
    ivCopy = iv;
    EXPECT_EQ(k.Cbc(plain, &ivCopy, true), expected) << "same request again";

    // Two calls through one IV buffer chain as one call.
    size_t half = blocks / 2 * AES_BLOCK_BYTES;
    // For 257 blocks the first call takes 128 and the second 129. For one block the first call
    // takes none and must leave the IV as it was, or the second would chain from the wrong value.
    ivCopy = iv;
    Bytes first = k.Cbc(Bytes(plain.begin(), plain.begin() + half), &ivCopy, true);
    Bytes second = k.Cbc(Bytes(plain.begin() + half, plain.end()), &ivCopy, true);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, expected);
    // After the split chain the buffer holds the final ciphertext block, just as after a single
    // call.
    EXPECT_EQ(ivCopy, Bytes(expected.end() - AES_BLOCK_BYTES, expected.end()));

    // Decryption, whole and split, in place.
    Bytes text = expected;
    ivCopy = iv;
    // The first half is decrypted over its own ciphertext, so the last ciphertext block of that
    // half survives only in ivCopy, where the second call picks it up.
    ASSERT_EQ(k.cipher()->CBCDecrypt(k.key(), text.data(), text.data(), ivCopy.data(), blocks / 2),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(k.cipher()->CBCDecrypt(k.key(), text.data() + half, text.data() + half, ivCopy.data(),
                                     blocks - blocks / 2),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(text, plain);

    // ECB decryption between CBC decryptions.
    EXPECT_EQ(k.Ecb(k.Ecb(plain, true), false), plain);
    ivCopy = iv;
    EXPECT_EQ(k.Cbc(expected, &ivCopy, false), plain);
  }
}

TEST(CryptoAESTest, ZeroBlocksChangeNothing) {
  TestKey k("AES-128", Pattern(16, 2));
  Bytes iv = Pattern(16, 3), ivBefore = iv;
  // Only the first byte is 0x55; the initializer sets the other fifteen to zero. The check at the
  // end looks at that first byte.
  uint8 out[16] = {0x55};
  EXPECT_EQ(k.cipher()->CBCEncrypt(k.key(), out, out, iv.data(), 0),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(k.cipher()->CBCDecrypt(k.key(), out, out, iv.data(), 0),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  // Offset 7 lies inside a block, so even a request that starts mid-block must write nothing when
  // its length is zero.
  EXPECT_EQ(k.cipher()->CTRCrypt(k.key(), 7, out, out, 0), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(iv, ivBefore);
  EXPECT_EQ(out[0], 0x55);
}

TEST(CryptoAESTest, WrongKeyLengthFailsWithTheSizeLine) {
  // The capture has to exist before the key, since InitKey runs inside the TestKey constructor and
  // logs there.
  testSupport::LogCapture log;
  // Twenty bytes are 160 bits, which is how the expected message states the size.
  TestKey k("AES-128", Bytes(20, 1));
  EXPECT_EQ(k.initError(), (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  // With priv still NULL the TestKey destructor does not call FreeKey for this key.
  EXPECT_EQ(k.key()->priv, nullptr);
  EXPECT_EQ(log.logs(), "can't use 160-bit key with 128-bit cipher\n");

  // Sixteen bytes would suit AES-128, so the length is judged against this cipher and not merely
  // against the set of AES sizes.
  TestKey k2("AES-256", Bytes(16, 1));
  EXPECT_EQ(k2.initError(), (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_TRUE(log.Logged("can't use 128-bit key with 256-bit cipher\n"));
}

TEST(CryptoAESTest, GeneratedKeysHaveTheCipherSizeAndDiffer) {
  for (const char *name : {"AES-128", "AES-192", "AES-256"}) {
    SCOPED_TRACE(name);
    const CryptoCipher *cipher = NULL;
    ASSERT_EQ(CryptoCipher_FromString(name, &cipher), (CryptoError)CRYPTO_ERROR_SUCCESS);
    // GenerateKey allocates each buffer and hands it to the caller, who releases it with
    // Crypto_Free and the size it reported.
    uint8 *a = NULL, *b = NULL;
    size_t aSize = 0, bSize = 0;
    ASSERT_EQ(cipher->GenerateKey(cipher, &a, &aSize), (CryptoError)CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(cipher->GenerateKey(cipher, &b, &bSize), (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(aSize, cipher->keySize);
    EXPECT_EQ(bSize, cipher->keySize);
    // Two random keys of at least 128 bits coincide with negligible probability, so equal ones
    // point to a generator that repeats itself.
    EXPECT_NE(ToHex(a, aSize), ToHex(b, bSize));
    // TestKey copies the bytes, so freeing a below while k is still in scope does not affect it.
    TestKey k(name, Bytes(a, a + aSize));
    EXPECT_EQ(k.initError(), (CryptoError)CRYPTO_ERROR_SUCCESS);
    Crypto_Free(a, aSize);
    Crypto_Free(b, bSize);
  }
}

// Counter mode against the command-line tool: the counter blocks of a
// range are written by the rule (block index little-endian in bytes 0-7,
// bytes 8-15 zero), encrypted by `openssl enc` in ECB mode, and XORed with
// the data.
class CryptoAESCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cryptoCtrXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir only removes an empty directory, so both files go first. The results are ignored
    // because a test that stopped early may not have created them.
    std::remove((dir_ + "/counters").c_str());
    std::remove((dir_ + "/stream").c_str());
    rmdir(dir_.c_str());
  }

  // Keystream blocks first..last (inclusive) under `key` from the tool.
  Bytes ToolKeystream(const Bytes &key, uint64 first, uint64 last) {
    Bytes counters;
    // Both ends are included, so last must stay below the largest uint64, where this condition
    // could not turn false. Block indexes made by dividing a byte offset by 16 stay far below it.
    for (uint64 i = first; i <= last; i++) {
      uint8 block[16] = {0};
      // Writes bytes 0 to 7 only; the upper half keeps the zeros from the initializer.
      ByteOrder_PutLE64(block, i);
      counters.insert(counters.end(), block, block + 16);
    }
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the tool opens it.
    std::ofstream(dir_ + "/counters", std::ios::binary)
        .write((const char *)counters.data(), (std::streamsize)counters.size());
    // Without -nopad the tool would append a padding block and the stream would be 16 bytes too
    // long. The cipher name is fixed, so the key must be 16 bytes.
    std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + ToHex(key) + " -in " + dir_ +
                      "/counters -out " + dir_ + "/stream";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(dir_ + "/stream", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(CryptoAESCounterTest, MatchesECBOfCounterBlocksAtAnyOffsetAndSplit) {
  const Bytes keyBytes = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  TestKey k("AES-128", keyBytes);
  ASSERT_EQ(k.initError(), (CryptoError)CRYPTO_ERROR_SUCCESS);
  // A byte offset: 16 * 0xFFFFFFFF is 0xFFFFFFFF0, the first byte of the last block whose index
  // fits in 32 bits.
  const uint64 carry = 16ull * 0xFFFFFFFFull;  // block 0xFFFFFFFF, then 0x100000000
  const struct {
    uint64 offset;
    size_t size;
  } kCases[] = {
      {0, 16},
      {5, 3},
      {8, 40},
      {0, 4096 + 16 * 3 + 5},
      {carry, 32},
      {carry - 20, 64},
      {carry + 7, 9},
      {carry - 4096 - 3, 8300},
      {1ull << 40, 33},
      {15, 1},
      {0x123456789abcdef0ull, 100},
  };
  // The fixed seed gives the same split points on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (const auto &c : kCases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
    // The blocks the range touches. Offset 8 with size 40 ends at byte 47, giving blocks 0 to 2.
    // Offset carry - 20 with size 64 starts at byte 12 of block 0xFFFFFFFD and ends in block
    // 0x100000001.
    uint64 first = c.offset / 16, last = (c.offset + c.size - 1) / 16;
    Bytes stream = ToolKeystream(keyBytes, first, last);
    // Stops here if the tool produced too little, since the loop below indexes stream without a
    // check.
    ASSERT_EQ(stream.size(), (last - first + 1) * 16);
    Bytes data = Pattern(c.size, (uint32)c.size);
    Bytes expected(c.size);
    for (size_t i = 0; i < c.size; i++) {
      // stream starts at a block boundary, so the bytes of the first block before the offset are
      // skipped: for offset 5, data[0] pairs with stream[5].
      expected[i] = data[i] ^ stream[c.offset % 16 + i];
    }
    EXPECT_EQ(k.Ctr(c.offset, data), expected);

    // Split at random points, in place; each piece starts at its own offset.
    for (int round = 0; round < 4; round++) {
      Bytes text = data;
      size_t pos = 0;
      while (pos < c.size) {
        // A piece is 0 to 69 bytes, cut at the end of the data. A draw of 0 makes an empty call
        // and leaves pos alone, so the next turn tries again.
        size_t n = std::min(c.size - pos, (size_t)(gen() % 70));
        ASSERT_EQ(
            k.cipher()->CTRCrypt(k.key(), c.offset + pos, text.data() + pos, text.data() + pos, n),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
        pos += n;
      }
      EXPECT_EQ(text, expected);
    }
    // Encryption and decryption are one operation.
    EXPECT_EQ(k.Ctr(c.offset, expected), data);
  }
}

TEST_F(CryptoAESCounterTest, CounterBlocksAcrossTheCarryFromByteThreeToFour) {
  // The rule written out for the two blocks around the carry.
  const Bytes keyBytes = Pattern(16, 9);
  TestKey k("AES-128", keyBytes);
  Bytes stream = ToolKeystream(keyBytes, 0xFFFFFFFFull, 0x100000000ull);
  // Index 0xFFFFFFFF fills bytes 0 to 3 with ff; the next index clears them and puts 01 in byte 4.
  // A counter of only 32 bits would give an all-zero second block instead.
  Bytes counters = FromHex("ffffffff000000000000000000000000"
                           "00000000010000000000000000000000");
  // A second key object does the ECB work, so the counter-mode call on k is the first operation
  // that key performs.
  TestKey check("AES-128", keyBytes);
  EXPECT_EQ(check.Ecb(counters, true), stream);
  // XOR with zeros returns the keystream itself, so the output can be compared with the tool's
  // stream directly.
  EXPECT_EQ(k.Ctr(16ull * 0xFFFFFFFFull, Bytes(32, 0)), stream);
}

}  // namespace
