/*
 * Tests the hashes, the keyed hashes and their registries against published results and against
 * the fixed names, sizes and log lines. Known messages go through the one-call functions, and
 * plain hashes also through a state fed in uneven pieces, and the digests are compared as hex
 * text. Other tests cover what happens with a wrong output size, a missing hash, and empty keys or
 * data. A state is created, fed and then finished, and finishing ends it even when it returns an
 * error, so no test releases a state by itself.
 */
#include "cryptoHash.h"

#include <gtest/gtest.h>

#include <string>

#include "cryptoTestUtil.h"
#include "logCapture.h"

namespace {

using cryptoTest::Bytes;
using cryptoTest::FromHex;
using cryptoTest::FromText;
using cryptoTest::ToHex;

struct HashVector {
  const char *hash;
  std::string message;
  const char *digest;
};

// This message has 56 bytes. The padding byte and the 8-byte length bring it to 65, one more than
// a 64-byte block, so the hash needs a second block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// kHashVectors copies these two strings when it is initialized, so they must stay above it in the
// file.
const std::string kMillionA(1000000, 'a');

const HashVector kHashVectors[] = {
    {"SHA-1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1", kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA-1", kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA-256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256", kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA-256", kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Each message is hashed twice, first in one call and then through a state, and both digests must
// match the published one. For the empty message the loop over pieces does not run, so that state
// is finished without any data.
TEST(CryptoHashTest, PublishedVectorsInOneCallAndInPieces) {
  for (const HashVector &v : kHashVectors) {
    SCOPED_TRACE(std::string(v.hash) + " of " + std::to_string(v.message.size()) + " bytes");
    const CryptoHash *hash = NULL;
    ASSERT_EQ(CryptoHash_FromString(v.hash, &hash), (CryptoError)CRYPTO_ERROR_SUCCESS);
    Bytes out(CryptoHash_GetOutputSize(hash));
    ASSERT_EQ(CryptoHash_Compute(hash, v.message.data(), v.message.size(), out.data(), out.size()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), v.digest);

    // Uneven pieces, with empty ones between them.
    CryptoHashState *state = CryptoHashState_Create(hash);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(CryptoHashState_GetHash(state), hash);
    // The step grows as 1, 4, 13, 40 and so on, so pieces start and end at odd places within a
    // block. The 56-byte message is cut into 1, 4, 13 and a last piece of 38, shortened by
    // std::min to what is left.
    for (size_t pos = 0, step = 1; pos < v.message.size(); pos += step, step = step * 3 + 1) {
      CryptoHashState_Process(state, v.message.data() + pos,
                              std::min(step, v.message.size() - pos));
      CryptoHashState_Process(state, NULL, 0);
    }
    // Wipes the digest from the first pass, so that the second comparison cannot succeed on old
    // bytes.
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(CryptoHashState_Finish(state, out.data(), out.size()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), v.digest);
  }
}

// Fixes the order of the list, its closing NULL and the sizes of both hashes.
TEST(CryptoHashTest, RegistryHoldsExactlyTheTwoHashes) {
  ASSERT_EQ(allHashes[0], CryptoHash_SHA_1);
  ASSERT_EQ(allHashes[1], CryptoHash_SHA_256);
  EXPECT_EQ(allHashes[2], nullptr);
  EXPECT_STREQ(CryptoHash_ToString(CryptoHash_SHA_1), "SHA-1");
  EXPECT_EQ(CryptoHash_GetBlockSize(CryptoHash_SHA_1), 64u);
  EXPECT_EQ(CryptoHash_GetOutputSize(CryptoHash_SHA_1), 20u);
  EXPECT_STREQ(CryptoHash_ToString(CryptoHash_SHA_256), "SHA-256");
  EXPECT_EQ(CryptoHash_GetBlockSize(CryptoHash_SHA_256), 64u);
  EXPECT_EQ(CryptoHash_GetOutputSize(CryptoHash_SHA_256), 32u);

  // Names must match exactly: another case, a missing dash, a trailing space and the empty string
  // are all unknown.
  for (const char *name : {"sha-1", "SHA1", "SHA-1 ", "", "MD5"}) {
    SCOPED_TRACE(name);
    // Starts at a real hash to show that a failed lookup sets the result to NULL.
    const CryptoHash *hash = CryptoHash_SHA_1;
    EXPECT_EQ(CryptoHash_FromString(name, &hash), (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    EXPECT_EQ(hash, nullptr);
  }
}

TEST(CryptoHashTest, WrongOutputSizeLogsFreesTheStateAndGivesBufferError) {
  testSupport::LogCapture log;
  CryptoHashState *state = CryptoHashState_Create(CryptoHash_SHA_256);
  ASSERT_NE(state, nullptr);
  CryptoHashState_Process(state, "abc", 3);
  // A SHA-1 sized buffer for a SHA-256 state. It stays all zeros, which shows that no part of the
  // digest is written when the size is wrong.
  uint8 out[20] = {0};
  EXPECT_EQ(CryptoHashState_Finish(state, out, sizeof out),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(log.logs(), "hash outputs 32 bytes but buffer is 20 bytes\n");
  EXPECT_EQ(ToHex(out, sizeof out), std::string(40, '0'));

  // NULL with size 0 abandons a state silently.
  state = CryptoHashState_Create(CryptoHash_SHA_1);
  ASSERT_NE(state, nullptr);
  // The error code is the same as for a wrong size, but the log must still hold just the earlier
  // line.
  EXPECT_EQ(CryptoHashState_Finish(state, NULL, 0), (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(log.logs(), "hash outputs 32 bytes but buffer is 20 bytes\n");

  EXPECT_EQ(CryptoHash_Compute(CryptoHash_SHA_1, "abc", 3, out, 16),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_TRUE(log.Logged("hash outputs 20 bytes but buffer is 16 bytes\n"));
}

// A NULL hash gives no state, and the one-call function reports the missing state as
// CRYPTO_ERROR_NOMEM.
TEST(CryptoHashTest, NoStateWithoutAHash) {
  EXPECT_EQ(CryptoHashState_Create(NULL), nullptr);
  EXPECT_EQ(CryptoKeyedHashState_Create(NULL, "k", 1), nullptr);
  uint8 out[20];
  EXPECT_EQ(CryptoHash_Compute(NULL, "abc", 3, out, sizeof out), (CryptoError)CRYPTO_ERROR_NOMEM);
}

// One key and message with the results of both HMACs, since the two RFCs share their first five
// inputs.
struct KeyedHashVector {
  const char *what;
  Bytes key;
  Bytes data;
  const char *sha1;    // HMAC-SHA-1 (RFC 2202)
  const char *sha256;  // HMAC-SHA-256 (RFC 4231); compared over its length
};

const std::string kLongData =
    "This is a test using a larger than block-size key and a larger than block-size data. The key "
    "needs to be hashed before being used by the HMAC algorithm.";

// Runs each input through the three keyed hashes. The 128-bit variant has no vectors of its own
// here and is checked against the start of the SHA-1 result.
TEST(CryptoKeyedHashTest, PublishedVectorsOfBothRFCs) {
  const KeyedHashVector kVectors[] = {
      {"case 1", Bytes(20, 0x0b), FromText("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", FromText("Jefe"), FromText("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", Bytes(20, 0x0c), FromText("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", "a3b6167473100ee06e0c796c2955552b"},
  };
  for (const KeyedHashVector &v : kVectors) {
    SCOPED_TRACE(v.what);
    uint8 sha1[20], sha1Trunc[16], sha256[32];
    ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, v.key.data(), v.key.size(),
                                      v.data.data(), v.data.size(), sha1, sizeof sha1),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(sha1, sizeof sha1), v.sha1);
    ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1_128, v.key.data(), v.key.size(),
                                      v.data.data(), v.data.size(), sha1Trunc, sizeof sha1Trunc),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    // The shorter variant is the first 16 of the 20 bytes, which is 32 hex digits.
    EXPECT_EQ(ToHex(sha1Trunc, sizeof sha1Trunc), std::string(v.sha1).substr(0, 32));
    ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_256, v.key.data(), v.key.size(),
                                      v.data.data(), v.data.size(), sha256, sizeof sha256),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    // Case 5 is published only as its first 128 bits, so the computed text is cut to the length of
    // the expected one. For the other cases that is all 64 digits.
    EXPECT_EQ(ToHex(sha256, sizeof sha256).substr(0, strlen(v.sha256)), v.sha256);
  }
}

// Keys longer than the block size are hashed first; the two RFCs use keys of
// different lengths for these cases.
TEST(CryptoKeyedHashTest, KeysLongerThanTheBlockSize) {
  struct {
    const CryptoKeyedHash *keyedHash;
    // Both 80 and 131 exceed the 64-byte block of the two hashes, so each vector takes the path
    // that hashes the key first.
    size_t keySize;
    std::string data;
    const char *expected;
  } kVectors[] = {
      {CryptoKeyedHash_HMAC_SHA_1, 80, "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {CryptoKeyedHash_HMAC_SHA_1, 80,
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {CryptoKeyedHash_HMAC_SHA_1_128, 80, "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55"},
      {CryptoKeyedHash_HMAC_SHA_256, 131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {CryptoKeyedHash_HMAC_SHA_256, 131, kLongData,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.data);
    Bytes key(v.keySize, 0xaa);
    // The buffer is sized from the keyed hash itself, because the vectors mix outputs of 20, 16
    // and 32 bytes.
    Bytes out(CryptoKeyedHash_GetOutputSize(v.keyedHash));
    ASSERT_EQ(CryptoKeyedHash_Compute(v.keyedHash, key.data(), key.size(), v.data.data(),
                                      v.data.size(), out.data(), out.size()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), v.expected);
  }
}

// An empty key and empty data are valid input and give a defined digest, whether they are passed
// as NULL or as an empty string with size 0.
TEST(CryptoKeyedHashTest, EmptyKeyAndEmptyData) {
  uint8 sha1[20], sha256[32];
  ASSERT_EQ(
      CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, NULL, 0, NULL, 0, sha1, sizeof sha1),
      (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(sha1, sizeof sha1), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  ASSERT_EQ(
      CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_256, "", 0, "", 0, sha256, sizeof sha256),
      (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(sha256, sizeof sha256),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Hashing several ranges must equal hashing their bytes joined together. The text is cut into 7
// bytes, an empty range with a NULL base, 70 bytes and the rest, which starts at 7 + 70 = 77.
TEST(CryptoKeyedHashTest, RangesAreHashedInOrderAsOneText) {
  const std::string text = kLongData;
  uint8 whole[32], pieces[32];
  ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_256, "key", 3, text.data(),
                                    text.size(), whole, sizeof whole),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  // The casts are needed because the base pointer of an iovec is not const, even when the data is
  // only read.
  struct iovec iov[4] = {
      {const_cast<char *>(text.data()), 7},
      {NULL, 0},
      {const_cast<char *>(text.data()) + 7, 70},
      {const_cast<char *>(text.data()) + 77, text.size() - 77},
  };
  ASSERT_EQ(CryptoKeyedHash_ComputeIov(CryptoKeyedHash_HMAC_SHA_256, "key", 3, iov, 4, pieces,
                                       sizeof pieces),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(pieces, sizeof pieces), ToHex(whole, sizeof whole));
}

// The log line of a keyed hash starts with "keyedHash" where a plain hash has "hash"; the rest has
// the same form.
TEST(CryptoKeyedHashTest, WrongOutputSizeLogsTheKeyedHashLine) {
  testSupport::LogCapture log;
  CryptoKeyedHashState *state = CryptoKeyedHashState_Create(CryptoKeyedHash_HMAC_SHA_1, "k", 1);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(CryptoKeyedHashState_GetKeyedHash(state), CryptoKeyedHash_HMAC_SHA_1);
  CryptoKeyedHashState_Process(state, "data", 4);
  uint8 out[16];
  EXPECT_EQ(CryptoKeyedHashState_Finish(state, out, sizeof out),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(log.logs(), "keyedHash outputs 20 bytes but buffer is 16 bytes\n");

  // Abandoning a state is silent, for each keyed hash.
  for (const CryptoKeyedHash *const *k = allKeyedHashes; *k != NULL; k++) {
    state = CryptoKeyedHashState_Create(*k, "k", 1);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(CryptoKeyedHashState_Finish(state, NULL, 0),
              (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  }
  // Still the one line from the wrong size above, so none of the abandoned states has logged
  // anything.
  EXPECT_EQ(log.logs(), "keyedHash outputs 20 bytes but buffer is 16 bytes\n");
}

// Checks the position, name and output size of each keyed hash, and that looking up its name gives
// back the same object. The list of password-to-key functions gets the same checks for its single
// entry.
TEST(CryptoKeyedHashTest, RegistriesInTheirOrder) {
  const struct {
    const CryptoKeyedHash *keyedHash;
    const char *name;
    uint32 outputSize;
  } kEntries[] = {
      {CryptoKeyedHash_HMAC_SHA_1, "HMAC-SHA-1", 20},
      {CryptoKeyedHash_HMAC_SHA_1_128, "HMAC-SHA-1-128", 16},
      {CryptoKeyedHash_HMAC_SHA_256, "HMAC-SHA-256", 32},
  };
  size_t i = 0;
  for (const auto &e : kEntries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(allKeyedHashes[i++], e.keyedHash);
    EXPECT_STREQ(CryptoKeyedHash_ToString(e.keyedHash), e.name);
    EXPECT_EQ(CryptoKeyedHash_GetOutputSize(e.keyedHash), e.outputSize);
    const CryptoKeyedHash *found = NULL;
    EXPECT_EQ(CryptoKeyedHash_FromString(e.name, &found), (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(found, e.keyedHash);
  }
  // After the loop the index equals the number of entries, 3, so this is the slot that must hold
  // the closing NULL.
  EXPECT_EQ(allKeyedHashes[i], nullptr);
  // Starts at a real keyed hash, so the NULL expected below must come from the failed lookup,
  // which differs from a known name only in case.
  const CryptoKeyedHash *found = CryptoKeyedHash_HMAC_SHA_1;
  EXPECT_EQ(CryptoKeyedHash_FromString("hmac-sha-1", &found),
            (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(found, nullptr);

  EXPECT_EQ(allPass2Keys[0], CryptoPass2Key_PBKDF2_HMAC_SHA_1);
  EXPECT_EQ(allPass2Keys[1], nullptr);
  EXPECT_STREQ(CryptoPass2Key_ToString(CryptoPass2Key_PBKDF2_HMAC_SHA_1), "PBKDF2-HMAC-SHA-1");
  const CryptoPass2Key *p2k = NULL;
  EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(p2k, CryptoPass2Key_PBKDF2_HMAC_SHA_1);
  // The start of a name is not enough for a match, and the pointer found just before must be reset
  // to NULL.
  EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2", &p2k), (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(p2k, nullptr);
}

}  // namespace
