/*
 * Checks the UUID functions against fixed texts, against a digest recomputed by hand and by the
 * style bytes at the front of the text. Expectations on the host id branch on whether the machine
 * has a UUID, so the cases hold on either kind of host. Returned strings mostly pass through Take,
 * which copies and frees them. The case that starves the random source runs in a child process,
 * which keeps its descriptor limit away from the other tests.
 */
#include "uuid.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostFaults.h"
#include "hostinfo.h"
#include "sha1.h"

namespace {

std::string Take(char *text) {
  // A NULL result becomes "<null>", so it fails a comparison with a readable message instead of
  // crashing; free accepts NULL.
  std::string s = text == NULL ? "<null>" : text;
  free(text);
  return s;
}

TEST(UuidTest, TextFormHasBlanksAndOneDash) {
  uint8 id[16];
  for (int i = 0; i < 16; i++) {
    // Multiples of 17 have two equal hex digits: 10 * 17 = 170 is aa, and 15 * 17 = 255 is ff.
    id[i] = (uint8)(i * 17);
  }
  EXPECT_EQ(Take(UUID_ConvertToText(id)), "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff");
}

TEST(UuidTest, TextFormRoundTripsAndIsChecked) {
  for (int seed = 0; seed < 50; seed++) {
    uint8 id[16];
    for (int i = 0; i < 16; i++) {
      // The cast wraps modulo 256, which spreads the values over the byte range: seed 49 and i 15
      // give 3178, stored as 106.
      id[i] = (uint8)(seed * 37 + i * 91);
    }
    std::string text = Take(UUID_ConvertToText(id));
    uint8 back[16];
    ASSERT_TRUE(UUID_ConvertToBin(back, text.c_str()));
    EXPECT_EQ(memcmp(id, back, 16), 0);
  }
  uint8 out[16];
  EXPECT_FALSE(UUID_ConvertToBin(out, NULL));
  EXPECT_FALSE(UUID_ConvertToBin(out, "00 11 22"));
  // The last group is hex 100, or 256, one more than a byte holds.
  EXPECT_FALSE(UUID_ConvertToBin(out, "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100"));
  char pack[UUID_PACKED_LEN + 1];
  EXPECT_STREQ(UUID_PackText("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", pack, sizeof pack),
               "00112233-4455-6677-8899-aabbccddeeff");
  // Room for eight digits and the terminator, so the packed text is cut before its first dash.
  char shortPack[9];
  EXPECT_STREQ(
      UUID_PackText("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", shortPack, sizeof shortPack),
      "00112233");
  EXPECT_EQ(UUID_PackText("junk", pack, sizeof pack), nullptr);
}

TEST(UuidTest, HostUuidIsTheMachineId) {
  uint8 id[16];
  std::string text = Take(UUID_GetHostUUID());
  EXPECT_EQ(text.size(), (size_t)UUID_TEXT_LEN);
  if (Hostinfo_MachineUUID(id)) {
    EXPECT_EQ(text, Take(UUID_ConvertToText(id)));
  } else {
    EXPECT_EQ(text.rfind("52 ", 0), 0u);  // derived, in the random style
  }
}

TEST(UuidTest, LocationUuidHashesHostAndPath) {
  std::string a = Take(UUID_Create("/tmp/../tmp", 2));
  std::string b = Take(UUID_Create("/tmp", 2));
  EXPECT_EQ(a, b);                      // the canonical path counts
  EXPECT_EQ(a.rfind("54 58 ", 0), 0u);  // "TX"
  std::string raw = Take(UUID_Create("/tmp/../tmp", 0));
  // Scheme 0 does not resolve "..", so two spellings of one directory give different ids.
  EXPECT_NE(raw, Take(UUID_Create("/tmp", 0)));
  // Scheme 0 hashes the host id text and the path as given.
  std::string host = Take(UUID_GetHostUUID());
  uint8 machine[16];
  // Without a machine UUID the two differ: UUID_GetHostUUID returns a derived id, but scheme 0
  // hashes eight zeros.
  std::string hostId = Hostinfo_MachineUUID(machine) ? host : "00000000";
  std::string input = hostId + "/tmp/../tmp";
  SHA1_CTX ctx;
  uint8 digest[SHA1_HASH_LEN];
  SHA1Init(&ctx);
  SHA1Update(&ctx, reinterpret_cast<const uint8 *>(input.data()), input.size());
  SHA1Final(digest, &ctx);
  // The style bytes replace digest bytes after hashing, as in UUID_Create.
  digest[0] = 'T';
  digest[1] = 'X';
  EXPECT_EQ(raw, Take(UUID_ConvertToText(digest)));
  EXPECT_EQ(UUID_Create("/tmp", 3), nullptr);
}

TEST(UuidTest, RandomUuidsCarryTheirStyle) {
  std::string a = Take(UUID_CreateRandom());
  std::string b = Take(UUID_CreateRandom());
  // Also fails if both calls returned NULL, since both texts would then be "<null>".
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("52 ", 0), 0u);
  std::string p = Take(UUID_CreateRandomKespStyle(0x2A));
  EXPECT_EQ(p.rfind("50 2a ", 0), 0u);
  EXPECT_TRUE(UUID_IsUUIDGeneratedByThatKespd(p.c_str(), 0x2A));
  EXPECT_FALSE(UUID_IsUUIDGeneratedByThatKespd(p.c_str(), 0x2B));
  // Refused on the first byte, 'R' instead of 'P', whatever the second byte happens to be.
  EXPECT_FALSE(UUID_IsUUIDGeneratedByThatKespd(a.c_str(), 0x2A));
}

TEST(UuidTest, NoRandomUuidWithoutRandomness) {
  int code = testSupport::RunInChild([] {
    // No descriptor is left for the random source.
    struct rlimit lim = {3, 3};
    // New descriptors must be numbered below 3, and 0 to 2 are normally taken by the standard
    // streams.
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return testSupport::kChildCannotSetUp;
    }
    char *a = UUID_CreateRandom();
    char *b = UUID_CreateRandomKespStyle(1);
    return a == NULL && b == NULL ? 0 : 1;
  });
  if (code == testSupport::kChildCannotSetUp) {
    GTEST_SKIP() << "cannot limit descriptors";
  }
  EXPECT_EQ(code, 0);
}

}  // namespace
