/*
 * Checks SHA-1 against known digests and against the sha1sum tool of the host. Both tests go
 * through one helper that feeds the data in pieces of a chosen size, so the digest must not depend
 * on how the input was divided. The helper also checks that SHA1Final leaves the context zeroed.
 */
#include "sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hostFaults.h"

namespace {

std::string Hex(const uint8 *bytes, size_t n) {
  std::string out;
  // Two digits and the NUL.
  char buf[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

// SHA-1 of `data`, fed in pieces of `step` bytes.
std::string Sha1(const std::string &data, size_t step) {
  SHA1_CTX ctx;
  SHA1Init(&ctx);
  for (size_t i = 0; i < data.size(); i += step) {
    SHA1Update(&ctx, reinterpret_cast<const uint8 *>(data.data()) + i,
               std::min(step, data.size() - i));
  }
  uint8 digest[SHA1_HASH_LEN];
  SHA1Final(digest, &ctx);
  const SHA1_CTX cleared = {};
  EXPECT_EQ(memcmp(&ctx, &cleared, sizeof ctx), 0);
  return Hex(digest, sizeof digest);
}

TEST(Sha1Test, StandardVectors) {
  struct Case {
    std::string data;
    const char *digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Case &c : cases) {
    for (size_t step : {(size_t)1, (size_t)63, (size_t)64, (size_t)1000}) {
      // The million-byte input runs only with steps of 64 and 1000, which saves a great many tiny
      // updates.
      if (c.data.size() > 100000 && step < 64) {
        continue;
      }
      EXPECT_EQ(Sha1(c.data, step), c.digest) << c.data.size() << " bytes, step " << step;
    }
  }
}

TEST(Sha1Test, MatchesSha1sum) {
  testSupport::TempDir dir;
  // 55 bytes is the most that fits in one block with the padding byte and the length; 56 needs a
  // second block, and 119 is 55 plus a full block.
  for (size_t size : {(size_t)55, (size_t)56, (size_t)64, (size_t)119, (size_t)4099}) {
    std::string data;
    for (size_t i = 0; i < size; i++) {
      data.push_back((char)((i * 131 + size) & 0xFF));
    }
    std::string path = dir.File("data");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    FILE *p = popen(("sha1sum '" + path + "'").c_str(), "r");
    char line[128] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // The tool prints the 40 hex digits first. Steps of 7 do not divide 64, so pieces straddle the
    // block boundaries.
    EXPECT_EQ(Sha1(data, 7), std::string(line, 40)) << size;
  }
}

}  // namespace
