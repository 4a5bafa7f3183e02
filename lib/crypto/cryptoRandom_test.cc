/*
 * Pins down the generator's stream, buffering and failure handling through the public calls. Tests
 * of the stream start from a fixed seed, which drops buffered bytes and puts off the host reseed,
 * so the output can be compared with known hex or a second computation. Tests of the reseed point
 * cryptoRandomHostPath at a temporary file or a missing path. The generator's state outlives each
 * test, so the fixture's TearDown restores the path and asks for a reseed.
 */
#include "cryptoRandom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "byteOrder.h"
#include "cryptoRandomInt.h"
#include "cryptoTestUtil.h"
#include "logCapture.h"
#include "panicTestUtil.h"
#include "sha1Transform.h"

namespace {

using cryptoTest::Bytes;
using cryptoTest::FromHex;
using cryptoTest::ToHex;

// The generator is process-wide: every test leaves it reading the host
// again, so that no later test sees a seeded stream.
class CryptoRandomTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Seeding with NULL reads nothing yet, it only makes the next chunk reseed, so the path has to
    // be right again by then.
    cryptoRandomHostPath = "/dev/urandom";
    EXPECT_EQ(CryptoRandom_Seed(NULL, 0), (CryptoError)CRYPTO_ERROR_SUCCESS);
    if (!hostFile_.empty()) {
      std::remove(hostFile_.c_str());
    }
  }

  // Points the host entropy at a file holding `bytes`.
  void UseHostFile(const Bytes &bytes) {
    char tmpl[] = "/tmp/cryptoHostXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    hostFile_ = tmpl;
    // The path borrows the string's buffer, so hostFile_ must stay unchanged for as long as the
    // path is in use.
    cryptoRandomHostPath = hostFile_.c_str();
  }

  static Bytes Read(size_t size) {
    Bytes out(size);
    EXPECT_EQ(CryptoRandom_GetBytes(out.data(), size), (CryptoError)CRYPTO_ERROR_SUCCESS);
    return out;
  }

  std::string hostFile_;
};

const Bytes kSeed = FromHex("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6");

// The generator example of the standard's change notice: XKEY as given, no
// XSEED.
TEST_F(CryptoRandomTest, SeededStreamIsThePublishedExample) {
  ASSERT_EQ(CryptoRandom_Seed(kSeed.data(), kSeed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  // Two chunks: the second comes out right only if xkey was advanced correctly after the first.
  EXPECT_EQ(ToHex(Read(40)),
            "2070b3223dba372fde1c0ffc7b2e3b498b2606143c6c18bacb0f6c55babb13788e20d737a3275116");
}

TEST_F(CryptoRandomTest, FirstChunkIsOneCompressionAndXkeyAdvancesBySeedPlusChunkPlusOne) {
  ASSERT_EQ(CryptoRandom_Seed(kSeed.data(), kSeed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  Bytes out = Read(40);

  // xkey + 1 + chunk, computed here with 64-bit limbs.
  Bytes chunk(out.begin(), out.begin() + 20);
  // The seed fills the first 20 bytes and the other 44 stay zero; no SHA-1 padding or length is
  // added.
  uint8 block[64] = {0};
  memcpy(block, kSeed.data(), 20);
  SHA1_CTX sha;
  SHA1Init(&sha);
  SHA1_FIPS_Transform(sha.state, block);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ByteOrder_GetBE32(&chunk[4 * i]), sha.state[i]);
  }
  Bytes next(20);
  // Starting the carry at 1 supplies the plus one. Byte 19 gives 0xb6 + 0x14 + 1 = 0xcb and no
  // carry; byte 16 gives 0xeb + 0x8b = 0x176, so 0x76 stays and 1 moves to byte 15. A carry out of
  // byte 0 is dropped.
  unsigned carry = 1;
  for (int i = 19; i >= 0; i--) {
    unsigned sum = kSeed[i] + chunk[i] + carry;
    next[i] = (uint8)sum;
    carry = sum >> 8;
  }
  memset(block, 0, sizeof block);
  memcpy(block, next.data(), 20);
  SHA1Init(&sha);
  SHA1_FIPS_Transform(sha.state, block);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ByteOrder_GetBE32(&out[20 + 4 * i]), sha.state[i]);
  }
}

TEST_F(CryptoRandomTest, CompressionOfAPaddedBlockIsTheSha1Digest) {
  // "abc" padded by hand: one block.
  uint8 block[64] = {'a', 'b', 'c', 0x80};
  // The message length in bits, 3 * 8, in the last byte of the big-endian length field.
  block[63] = 24;
  SHA1_CTX sha;
  SHA1Init(&sha);
  SHA1_FIPS_Transform(sha.state, block);
  uint8 digest[20];
  for (int i = 0; i < 5; i++) {
    ByteOrder_PutBE32(digest + 4 * i, sha.state[i]);
  }
  EXPECT_EQ(ToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(CryptoRandomTest, RequestsShareChunksWithoutWaste) {
  ASSERT_EQ(CryptoRandom_Seed(kSeed.data(), kSeed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  Bytes whole = Read(37 + 20);
  ASSERT_EQ(CryptoRandom_Seed(kSeed.data(), kSeed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  // The 7 leave 13 bytes of the first chunk; the 30 take those and 17 of the second; the 20 take
  // its last 3 and 17 of a third.
  Bytes a = Read(7), b = Read(30), c = Read(0), d = Read(20);
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), d.begin(), d.end());
  EXPECT_EQ(a, whole);
}

TEST_F(CryptoRandomTest, ShortSeedIsRefusedAndChangesNothing) {
  ASSERT_EQ(CryptoRandom_Seed(kSeed.data(), kSeed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  Bytes first = Read(7);
  // One byte too short. Had it been applied, the 13 unread bytes of the first chunk would be gone.
  EXPECT_EQ(CryptoRandom_Seed(Bytes(19, 0x33).data(), 19),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  Bytes rest = Read(33);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(ToHex(first),
            "2070b3223dba372fde1c0ffc7b2e3b498b2606143c6c18bacb0f6c55babb13788e20d737a3275116");
  EXPECT_EQ(CryptoRandom_GetSeedSize(), 20u);
}

TEST_F(CryptoRandomTest, LongerSeedUsesItsFirstTwentyBytes) {
  Bytes longSeed = kSeed;
  longSeed.insert(longSeed.end(), 12, 0xEE);
  ASSERT_EQ(CryptoRandom_Seed(longSeed.data(), longSeed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(Read(20)), "2070b3223dba372fde1c0ffc7b2e3b498b260614");
}

// Seeding with NULL mixes 20 host bytes into xkey before the next chunk:
// with host bytes H the stream is that of the seed XOR H.
TEST_F(CryptoRandomTest, NullSeedMixesHostBytesIntoTheNextChunk) {
  Bytes host = FromHex("00112233445566778899aabbccddeeff01234567");
  Bytes mixed(20);
  for (int i = 0; i < 20; i++) {
    mixed[i] = kSeed[i] ^ host[i];
  }
  ASSERT_EQ(CryptoRandom_Seed(mixed.data(), mixed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  // 45 bytes span three chunks, so a host mixed in more than once would show.
  Bytes expected = Read(45);

  UseHostFile(host);
  // This seed discards buffered bytes but also cancels a due reseed, so the NULL seed has to come
  // after it.
  ASSERT_EQ(CryptoRandom_Seed(kSeed.data(), kSeed.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoRandom_Seed(NULL, 0), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Read(45), expected);
}

TEST_F(CryptoRandomTest, UnreadableHostZeroesTheBufferAndFails) {
  testSupport::LogCapture log;
  ASSERT_EQ(CryptoRandom_Seed(NULL, 0), (CryptoError)CRYPTO_ERROR_SUCCESS);

  cryptoRandomHostPath = "/nonexistent/random";
  // 33 bytes are more than one chunk can have left, so the request must generate a chunk and read
  // the host.
  Bytes out(33, 0xAB);
  EXPECT_EQ(CryptoRandom_GetBytes(out.data(), out.size()),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(out, Bytes(33, 0));
  EXPECT_TRUE(log.Logged("RandomBytesHost: Failed to open: 2\n")) << log.logs();

  UseHostFile(Bytes(19, 1));  // ends before the 20 bytes
  out.assign(33, 0xAB);
  EXPECT_EQ(CryptoRandom_GetBytes(out.data(), out.size()),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(out, Bytes(33, 0));
  // Only the prefix is matched: at end of file read returns 0 without setting errno, so the number
  // is not fixed.
  EXPECT_TRUE(log.Logged("RandomBytesHost: Read error: ")) << log.logs();

  // The reseed is still due: a readable host serves the next request.
  cryptoRandomHostPath = "/dev/urandom";
  Bytes a = Read(20), b = Read(20);
  EXPECT_NE(a, b);
}

TEST_F(CryptoRandomTest, HostBytesFillLargeRequests) {
  Bytes buf(100000, 0);
  ASSERT_TRUE(RandomBytesHost(buf.data(), buf.size()));
  EXPECT_NE(buf, Bytes(100000, 0));
  EXPECT_EQ(CryptoRandom_GetBytes(buf.data(), buf.size()), (CryptoError)CRYPTO_ERROR_SUCCESS);
}

TEST(CryptoRandomDeathTest, TheGeneratorIsNeverDestroyed) {
  EXPECT_PANIC(CryptoDefaultPRNG.DestroyPRNG(&CryptoDefaultPRNG), "NOT_REACHED .*cryptoRandom.cc");
}

}  // namespace
