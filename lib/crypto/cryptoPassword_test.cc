/*
 * Checks key derivation, wrapped texts, sealed passwords and passphrase mangling against published
 * vectors, direct PBKDF2 calls and the openssl command line tool. Wrap and Unwrap verify the
 * common promises about results and outputs on each call, so the tests state only what is special
 * to them. BuildWrapped assembles texts field by field for cases the writer would not produce.
 * Tests that change a setting through ConfigTestHook have to clear it again, or it would reach
 * later tests. A LogCapture must exist before the call whose log line is checked.
 */
#include "cryptoPassword.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64.h"
#include "configTestHook.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoTestUtil.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

using cryptoTest::Bytes;
using cryptoTest::Cipher;
using cryptoTest::FromHex;
using cryptoTest::FromText;
using cryptoTest::KeyPtr;
using cryptoTest::RunCommand;
using cryptoTest::ToHex;
typedef cryptoTest::OutBytes Out;
using cryptoTest::OutText;

const CryptoError kOK = CRYPTO_ERROR_SUCCESS;

// --- PBKDF2 ---

TEST(CryptoPBKDF2Test, Rfc6070Vectors) {
  // The last vector gives its lengths, 9 and 5, because a plain literal would end at the embedded
  // zero byte; it shows that password and salt go by size and not as C strings. The 25-byte vector
  // needs more than one 20-byte SHA-1 block.
  const struct {
    std::string password;
    std::string salt;
    int rounds;
    const char *hex;
  } kVectors[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.hex);
    // Two hex digits stand for one byte, so each vector sets its own output length: 40 digits ask
    // for 20 bytes, 50 for 25 and 32 for 16.
    Bytes out(strlen(v.hex) / 2);
    ASSERT_EQ(CryptoPBKDF2_HMAC_SHA1_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, v.rounds,
                                             reinterpret_cast<const uint8 *>(v.password.data()),
                                             v.password.size(),
                                             reinterpret_cast<const uint8 *>(v.salt.data()),
                                             v.salt.size(), out.data(), out.size()),
              kOK);
    EXPECT_EQ(ToHex(out), v.hex);
  }
}

TEST(CryptoPBKDF2Test, FewerThanOneRoundLogsAndZeroesTheOutput) {
  testSupport::LogCapture log;
  // Filled with 0xAA so that the zeros found afterwards can only have been written by the refused
  // call.
  Bytes out(20, 0xAA);
  EXPECT_EQ(
      CryptoPBKDF2_HMAC_SHA1_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, 0, FromText("pw").data(), 2,
                                     FromText("salt").data(), 4, out.data(), out.size()),
      (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(out, Bytes(20, 0));
  EXPECT_TRUE(log.Logged("PBKDF2: at least one round required (0 requested)\n"));
}

// The first call gets a null salt and must return the one it made. Deriving again directly from
// that returned salt gives the same key, which proves that it is the salt really used.
TEST(CryptoPass2KeyTest, ComputeMakesASaltWhenGivenNoneAndUsesAGivenOne) {
  const CryptoCipher *aes256 = Cipher("AES-256");
  Bytes pw = FromText("secret");
  Out salt, key;
  ASSERT_EQ(CryptoPass2Key_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, aes256, 10, pw.data(),
                                   pw.size(), &salt.data, &salt.size, &key.data, &key.size),
            kOK);
  EXPECT_EQ(salt.size, 8u);
  EXPECT_EQ(key.size, 32u);
  Bytes expected(32);
  ASSERT_EQ(CryptoPBKDF2_HMAC_SHA1_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, 10, pw.data(),
                                           pw.size(), salt.data, salt.size, expected.data(), 32),
            kOK);
  EXPECT_EQ(key.bytes(), expected);

  // A given salt is used and left alone.
  uint8 *givenSalt = salt.data;
  size_t givenSize = salt.size;
  Out again;
  ASSERT_EQ(CryptoPass2Key_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, aes256, 10, pw.data(),
                                   pw.size(), &givenSalt, &givenSize, &again.data, &again.size),
            kOK);
  // An unchanged pointer shows that no new salt was made. The buffer still belongs to salt, so
  // givenSalt is not freed.
  EXPECT_EQ(givenSalt, salt.data);
  EXPECT_EQ(again.bytes(), expected);
}

TEST(CryptoPass2KeyTest, FewerThanOneRoundFailsWithoutASalt) {
  testSupport::LogCapture log;
  uint8 *salt = NULL;
  size_t saltSize = 0;
  // A deliberately non-null start value: the null expected below must have been written by the
  // call.
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1, Cipher("AES-128"), -3,
                                   FromText("pw").data(), 2, &salt, &saltSize, &key),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(salt, nullptr);
  EXPECT_EQ(saltSize, 0u);
  EXPECT_EQ(key, nullptr);
  // The message comes from CryptoPass2Key_Compute, which checks the count before the PBKDF2
  // function, with its own wording, is reached.
  EXPECT_TRUE(log.Logged("CryptoPass2Key_Compute: at least one round required (-3 requested)\n"));
}

TEST(CryptoPass2KeyTest, MakeKeyGivesAKeyOfTheDerivedBytes) {
  uint8 *salt = NULL;
  size_t saltSize = 0;
  CryptoKey *key = NULL;
  ASSERT_EQ(CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1, Cipher("AES-128"), 1,
                                   FromText("pw").data(), 2, &salt, &saltSize, &key),
            kOK);
  KeyPtr k(key);
  Bytes expected(16);
  ASSERT_EQ(
      CryptoPBKDF2_HMAC_SHA1_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, 1, FromText("pw").data(), 2,
                                     salt, saltSize, expected.data(), 16),
      kOK);
  // The derived bytes are the key as they stand, 16 of them for AES-128, with nothing done to them
  // in between.
  EXPECT_EQ(Bytes(key->keyData, key->keyData + 16), expected);
  Crypto_Free(salt, saltSize);
}

// --- Wrapped data ---

// The dictionary of a wrapped text.
struct Dict {
  // The destructor frees this pointer, so a Dict must not be copied: both copies would free the
  // same dictionary.
  CryptoDict *dict = NULL;
  explicit Dict(const std::string &text) {
    EXPECT_EQ(CryptoDict_CreateAndImport(text.data(), text.size(), &dict), kOK);
  }
  ~Dict() { CryptoDict_Free(dict); }
  std::string Get(const char *name) const { return CryptoDict_Get(dict, name); }
  // Copies the decoded bytes and frees the library's buffer, so callers have nothing to release.
  Bytes GetBase64(const char *name) const {
    uint8 *data = NULL;
    size_t size = 0;
    EXPECT_EQ(CryptoDict_GetBase64(dict, name, &data, &size), kOK);
    Bytes b(data, data + size);
    Crypto_Free(data, size);
    return b;
  }
};

// A failed wrap is recorded and gives an empty string, so the calling test carries on and its
// later checks fail as well.
std::string Wrap(const std::string &password, const std::string &data) {
  OutText text;
  EXPECT_EQ(Crypto_PasswordWrapData(password.data(), password.size(),
                                    reinterpret_cast<const uint8 *>(data.data()), data.size(),
                                    &text.text, &text.size),
            kOK);
  return text.text == NULL ? "" : std::string(text.text, text.size);
}

// Beyond passing on the error, this checks the outputs on each call: null and 0 after any failure,
// whatever caused it.
CryptoError Unwrap(const std::string &password, const std::string &text, std::string *data) {
  Out out;
  CryptoError err = Crypto_PasswordUnwrapData(password.data(), password.size(), text.data(),
                                              text.size(), &out.data, &out.size);
  if (err == kOK) {
    // The zero byte lies just past the reported size and is not counted in it.
    EXPECT_EQ(out.data[out.size], 0);
  } else {
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0u);
  }
  *data = out.str();
  return err;
}

TEST(CryptoWrapTest, WrappedTextHasTheSevenFieldsInOrder) {
  std::string text = Wrap("pw", "hello");
  Dict d(text);
  std::string prefix =
      "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=";
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The prefix stops at the salt, which differs from text to text.
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_NE(text.find(":mac=HMAC-SHA-1:data="), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(d.GetBase64("salt").size(), 8u);
  // 16 bytes of IV, one block, 20 bytes of HMAC-SHA-1; the Base64 fill is
  // escaped.
  EXPECT_EQ(d.GetBase64("data").size(), 52u);
  // 52 bytes are 17 groups of three and one byte over, so the Base64 ends in two fill signs. They
  // are written as %3d because '=' separates names from values in the text.
  EXPECT_NE(text.find("%3d"), std::string::npos);

  std::string other = Wrap("pw", "hello");
  Dict d2(other);
  // Same password and data, but a new salt and therefore another key, so neither field may repeat.
  EXPECT_NE(d.Get("salt"), d2.Get("salt"));
  EXPECT_NE(d.Get("data"), d2.Get("data"));

  std::string data;
  ASSERT_EQ(Unwrap("pw", text, &data), kOK);
  EXPECT_EQ(data, "hello");
}

TEST(CryptoWrapTest, WrongPasswordGivesBadPassword) {
  std::string text = Wrap("right", "payload");
  testSupport::LogCapture log;
  std::string data;
  EXPECT_EQ(Unwrap("wrong", text, &data), (CryptoError)CRYPTO_ERROR_BAD_PASSWORD);
  EXPECT_TRUE(log.Logged("Crypto_PasswordUnwrapData: decryption failed\n"));
  // Damaged data is refused the same way.
  std::string damaged = text;
  // The text ends in two Base64 characters and two escaped fill signs of three characters each, so
  // this position is the first of the two. It carries the top six bits of the last MAC byte, so
  // changing it always changes the MAC. Choosing between 'A' and 'B' guarantees a real change that
  // is still valid Base64, so the text gets as far as the decryption.
  damaged[damaged.size() - 8] = damaged[damaged.size() - 8] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Unwrap("right", damaged, &data), (CryptoError)CRYPTO_ERROR_BAD_PASSWORD);
}

// A wrapped text of `data` built here field by field, with the given
// algorithms and rounds.
std::string BuildWrapped(const char *pass2key, const char *cipher, const char *rounds,
                         const char *salt, const char *mac, const char *data) {
  std::string t = "type=wrappedData";
  // A null value leaves the field out altogether. Values are not escaped here, so callers must
  // already have written '=' as %3d.
  auto add = [&t](const char *name, const char *value) {
    if (value != NULL) {
      t += std::string(":") + name + "=" + value;
    }
  };
  add("pass2key", pass2key);
  add("cipher", cipher);
  add("rounds", rounds);
  add("salt", salt);
  add("mac", mac);
  add("data", data);
  return t;
}

// Readable fields of a wrapped text whose data does not open.
struct WrapFields {
  const char *P = "PBKDF2-HMAC-SHA-1";
  const char *C = "AES-128";
  const char *R = "1000";
  const char *S = "c2FsdHNhbHQ%3d";
  const char *M = "HMAC-SHA-1";
  // Four characters decode to 3 bytes, fewer than the 36 that IV and MAC alone take up, so the
  // decryption fails under any password.
  const char *D = "AAAA";
};

TEST(CryptoWrapTest, FieldsAreCheckedInOrderAndTheFirstFailureCounts) {
  // The names bind to the members in declaration order; reordering WrapFields without this line
  // would silently swap the fields.
  const auto [P, C, R, S, M, D] = WrapFields();
  // Some cases spoil two fields to show that the earlier one decides: a missing cipher outranks
  // rounds of "abc", and these outrank a missing salt. A missing algorithm name counts as unknown,
  // while a missing rounds, salt or data field is reported as a name not found. Rounds of
  // "4294967295" exceed the bound, whereas "0" passes it and is refused by the derivation.
  const struct {
    std::string text;
    CryptoError err;
  } kCases[] = {
      {BuildWrapped(NULL, C, R, S, M, D), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {BuildWrapped("PBKDF1", C, R, S, M, D), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {BuildWrapped(P, "AES-512", R, S, M, D), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {BuildWrapped(P, NULL, "abc", S, M, D), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {BuildWrapped(P, C, NULL, S, M, D), CRYPTO_ERROR_NAME_NOT_FOUND},
      {BuildWrapped(P, C, "abc", S, M, D), CRYPTO_ERROR_OPERATION_FAILED},
      {BuildWrapped(P, C, "abc", NULL, NULL, NULL), CRYPTO_ERROR_OPERATION_FAILED},
      {BuildWrapped(P, C, "4294967295", S, M, D), CRYPTO_ERROR_OPERATION_FAILED},
      {BuildWrapped(P, C, R, NULL, M, D), CRYPTO_ERROR_NAME_NOT_FOUND},
      {BuildWrapped(P, C, R, "!!!!", M, D), CRYPTO_ERROR_OPERATION_FAILED},
      {BuildWrapped(P, C, R, S, NULL, D), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {BuildWrapped(P, C, R, S, "HMAC-MD5", NULL), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {BuildWrapped(P, C, R, S, M, NULL), CRYPTO_ERROR_NAME_NOT_FOUND},
      {BuildWrapped(P, C, R, S, M, "*"), CRYPTO_ERROR_OPERATION_FAILED},
      // All fields readable: a blob that does not open.
      {BuildWrapped(P, C, "1", S, M, D), CRYPTO_ERROR_BAD_PASSWORD},
      {BuildWrapped(P, C, "0", S, M, D), CRYPTO_ERROR_OPERATION_FAILED},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    testSupport::LogCapture log;
    std::string data;
    EXPECT_EQ(Unwrap("pw", c.text, &data), c.err);
  }
}

// A text may ask for any number of rounds: one that asks for more than the
// setting allows (by default a hundred times what is written here) is
// refused as malformed at once, before the derivation could hold the
// reader up for minutes; within the bound the derivation runs (and the
// blob of these texts does not open).
TEST(CryptoWrapTest, RoundsAboveTheSettingAreRefusedBeforeAnyDerivation) {
  const WrapFields f;
  // BAD_PASSWORD here means that the count was accepted and the derivation ran; OPERATION_FAILED
  // means that it was refused. The pair 100000 and 100001 fixes the default bound as inclusive.
  // 2147483647 still fits in an int and 4294967295 does not, so both sides of that limit are
  // covered. The row with "-5" would fail if the negative bound were used as a huge unsigned
  // number.
  const struct {
    const char *setting;  // NULL: the default
    const char *rounds;
    CryptoError err;
  } kCases[] = {
      {NULL, "100000", CRYPTO_ERROR_BAD_PASSWORD},
      {NULL, "100001", CRYPTO_ERROR_OPERATION_FAILED},
      {NULL, "2147483647", CRYPTO_ERROR_OPERATION_FAILED},
      {NULL, "4294967295", CRYPTO_ERROR_OPERATION_FAILED},
      {"20", "20", CRYPTO_ERROR_BAD_PASSWORD},
      {"20", "21", CRYPTO_ERROR_OPERATION_FAILED},
      {"20", "1000", CRYPTO_ERROR_OPERATION_FAILED},
      // A bound below one is not taken: the default holds.
      {"0", "1000", CRYPTO_ERROR_BAD_PASSWORD},
      {"-5", "100001", CRYPTO_ERROR_OPERATION_FAILED},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.setting != NULL ? c.setting : "default") + " " + c.rounds);
    // Set on every pass, null included, so that the setting of the case before does not carry
    // over.
    ConfigTestHook_Set(CRYPTO_MAX_ROUNDS_SETTING, c.setting);
    testSupport::LogCapture log;
    std::string data;
    EXPECT_EQ(Unwrap("pw", BuildWrapped(f.P, f.C, c.rounds, f.S, f.M, f.D), &data), c.err);
    bool refused = c.err == CRYPTO_ERROR_OPERATION_FAILED;
    // Other failures return the same error code, so the log line is checked in both directions:
    // present when the count was refused, absent when the derivation ran.
    EXPECT_EQ(log.Logged("Crypto_PasswordUnwrapData: " + std::string(c.rounds) +
                         " key-derivation rounds asked for, more than the "),
              refused)
        << log.logs();
  }
  // The last case leaves "-5" set, so this has to come before the round trip below, which is meant
  // to run under the default.
  ConfigTestHook_Clear();
  // What is written here reads back under the default bound.
  std::string data;
  ASSERT_EQ(Unwrap("pw", Wrap("pw", "kept"), &data), kOK);
  EXPECT_EQ(data, "kept");
}

// Cipher, hash, rounds and salt length all differ from what the writer uses, so the text can open
// only if the reader takes them from its fields.
TEST(CryptoWrapTest, TheReaderHonoursTheStoredAlgorithmsAndRounds) {
  // AES-256 under one round of PBKDF2, sealed with HMAC-SHA-256.
  Bytes salt = FromText("NaCl");
  // A non-null pointer makes CryptoPass2Key_MakeKey use these four bytes as the salt; the salt
  // field of the text built below has to carry the same bytes.
  uint8 *saltPtr = salt.data();
  size_t saltSize = salt.size();
  CryptoKey *key = NULL;
  ASSERT_EQ(CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1, Cipher("AES-256"), 1,
                                   FromText("pw").data(), 2, &saltPtr, &saltSize, &key),
            kOK);
  KeyPtr k(key);
  Bytes plain = FromText("the stored parameters");
  Out blob;
  ASSERT_EQ(CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_256, plain.data(), plain.size(),
                                     &blob.data, &blob.size),
            kOK);
  char *blobText = NULL;
  ASSERT_TRUE(Base64_EasyEncode(blob.data, blob.size, &blobText));
  std::string data64 = blobText;
  free(blobText);
  size_t pos;
  // The replacement contains no '=', so each pass removes one and the loop ends.
  while ((pos = data64.find('=')) != std::string::npos) {
    data64.replace(pos, 1, "%3d");
  }
  std::string text = BuildWrapped("PBKDF2-HMAC-SHA-1", "AES-256", "1", "TmFDbA%3d%3d",
                                  "HMAC-SHA-256", data64.c_str());
  std::string data;
  ASSERT_EQ(Unwrap("pw", text, &data), kOK);
  EXPECT_EQ(data, "the stored parameters");
}

// --- Interoperation with the openssl command line tool ---

class CryptoWrapOpensslTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so a machine without the tool reports a
  // skip and not a failure.
  void SetUp() override {
    if (!cryptoTest::HaveOpensslTool()) {
      GTEST_SKIP() << "the openssl command line tool (package openssl) is missing";
    }
  }
  // `openssl kdf` output ("AB:CD:...") as lowercase hex.
  static std::string Pbkdf2Hex(const std::string &password, const std::string &saltHex) {
    // The password stands between single quotes in a shell command, so it must not contain one
    // itself. Key length, iterations and digest repeat what the writer puts in its texts and must
    // follow if those constants change.
    cryptoTest::CommandResult r = RunCommand("openssl kdf -keylen 16 -kdfopt 'pass:" + password +
                                             "' -kdfopt hexsalt:" + saltHex +
                                             " -kdfopt iter:1000 -kdfopt digest:SHA1 PBKDF2");
    EXPECT_EQ(r.status, 0);
    return cryptoTest::HexDigitsOf(r.out);
  }
  static std::string HmacSha1Hex(const std::string &keyHex, const std::string &file) {
    cryptoTest::CommandResult r = RunCommand("openssl mac -digest SHA1 -macopt hexkey:" + keyHex +
                                             " -in '" + file + "' HMAC");
    EXPECT_EQ(r.status, 0);
    return cryptoTest::HexDigitsOf(r.out);
  }
  testSupport::TempDir dir_;
};

TEST_F(CryptoWrapOpensslTest, TextMadeHereOpensWithTheCommandLineTools) {
  const std::string plain = "sealed here, opened there\n";
  Dict d(Wrap("open sesame", plain));
  Bytes salt = d.GetBase64("salt");
  Bytes blob = d.GetBase64("data");
  // 26 plain bytes are padded to 32, so the blob has 16 + 32 + 20 = 68 bytes. The check also keeps
  // the subtraction of 36 below from wrapping around on a short blob.
  ASSERT_GE(blob.size(), 52u);
  std::string keyHex = Pbkdf2Hex("open sesame", ToHex(salt));
  ASSERT_EQ(keyHex.size(), 32u);

  std::string ivHex = ToHex(blob.data(), 16);
  // 36 is the 16-byte IV in front plus the 20-byte MAC at the end; what lies between, here bytes
  // 16 to 47, is the ciphertext.
  size_t cipherSize = blob.size() - 36;
  cryptoTest::WriteFile(dir_.File("ct"),
                        std::string(reinterpret_cast<char *>(&blob[16]), cipherSize));
  // Our pad is the standard block pad, which `openssl enc` removes.
  ASSERT_EQ(RunCommand("openssl enc -d -aes-128-cbc -K " + keyHex + " -iv " + ivHex + " -in '" +
                       dir_.File("ct") + "' -out '" + dir_.File("pt") + "'")
                .status,
            0);
  EXPECT_EQ(cryptoTest::ReadFile(dir_.File("pt")), plain);
  // The MAC covers the plaintext and uses the same key as the cipher, so it can be compared only
  // after the tool has decrypted the file.
  EXPECT_EQ(HmacSha1Hex(keyHex, dir_.File("pt")), ToHex(&blob[16 + cipherSize], 20));
}

TEST_F(CryptoWrapOpensslTest, TextAssembledByTheCommandLineToolsOpensHere) {
  const std::string plain = "made by the tools";
  const std::string saltHex = "0102030405060708";
  const std::string ivHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  std::string keyHex = Pbkdf2Hex("tool password", saltHex);
  ASSERT_EQ(keyHex.size(), 32u);
  cryptoTest::WriteFile(dir_.File("pt"), plain);
  ASSERT_EQ(RunCommand("openssl enc -aes-128-cbc -K " + keyHex + " -iv " + ivHex + " -in '" +
                       dir_.File("pt") + "' -out '" + dir_.File("ct") + "'")
                .status,
            0);
  // The blob is put together in the order the reader expects: IV, ciphertext, then MAC. The 17
  // plain bytes pad to 32, which again makes 68 in all.
  Bytes blob = FromHex(ivHex);
  std::string ct = cryptoTest::ReadFile(dir_.File("ct"));
  blob.insert(blob.end(), ct.begin(), ct.end());
  // Computed over the plaintext file and not over the ciphertext.
  Bytes mac = FromHex(HmacSha1Hex(keyHex, dir_.File("pt")));
  blob.insert(blob.end(), mac.begin(), mac.end());
  cryptoTest::WriteFile(dir_.File("blob"), std::string(blob.begin(), blob.end()));

  // -A keeps the Base64 on one line. The fill signs are escaped and any newline is dropped, so
  // that the result can stand as a field value.
  auto base64 = [](const std::string &file) {
    std::string b = RunCommand("openssl base64 -A -in '" + file + "'").out;
    std::string escaped;
    for (char c : b) {
      if (c == '=') {
        escaped += "%3d";
      } else if (c != '\n') {
        escaped += c;
      }
    }
    return escaped;
  };
  Bytes salt = FromHex(saltHex);
  cryptoTest::WriteFile(dir_.File("salt"), std::string(salt.begin(), salt.end()));
  // The strings returned by base64 live until the end of this statement, long enough for
  // BuildWrapped to copy them through c_str().
  std::string text =
      BuildWrapped("PBKDF2-HMAC-SHA-1", "AES-128", "1000", base64(dir_.File("salt")).c_str(),
                   "HMAC-SHA-1", base64(dir_.File("blob")).c_str());
  std::string data;
  ASSERT_EQ(Unwrap("tool password", text, &data), kOK);
  EXPECT_EQ(data, plain);
  testSupport::LogCapture log;
  // The same text under another password must fail, which shows that the success above depended on
  // the derived key.
  EXPECT_EQ(Unwrap("not the tool password", text, &data), (CryptoError)CRYPTO_ERROR_BAD_PASSWORD);
}

// --- Encrypted passwords ---

TEST(CryptoEncryptedPasswordTest, SealsOpensAndClears) {
  EncryptedPassword ep;
  Crypto_InitializeEncryptedPassword(&ep);
  EXPECT_EQ(ep.password, nullptr);
  EXPECT_EQ(ep.passwordLen, 0u);
  EXPECT_EQ(ep.key, nullptr);
  // Starts at 7 so that the 0 expected below must have been written by the call.
  size_t size = 7;
  EXPECT_EQ(Crypto_DecryptPassword(&ep, &size), nullptr);
  EXPECT_EQ(size, 0u);

  ASSERT_TRUE(Crypto_EncryptPassword("correct horse", 13, &ep));
  // 13 bytes pad to one block of 16, so the blob is 16 of IV, 16 of ciphertext and 20 of MAC.
  EXPECT_EQ(ep.passwordLen, 52u);
  EXPECT_EQ(
      std::string(reinterpret_cast<char *>(ep.password), ep.passwordLen).find("correct horse"),
      std::string::npos);
  char *pw = Crypto_DecryptPassword(&ep, &size);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(std::string(pw, size), "correct horse");
  EXPECT_EQ(pw[size], '\0');
  Crypto_Free(pw, size);

  // A damaged blob does not open.
  ep.password[20] ^= 1;
  // Byte 20 lies in the ciphertext, which runs from 16 to 31, so the flipped bit garbles the
  // decrypted block and it no longer passes the check.
  EXPECT_EQ(Crypto_DecryptPassword(&ep, &size), nullptr);
  EXPECT_EQ(size, 0u);

  // Sealing again replaces the old blob and key.
  ASSERT_TRUE(Crypto_EncryptPassword("", 0, &ep));
  pw = Crypto_DecryptPassword(&ep, &size);
  // An empty password opens to a non-null pointer with size 0, which sets it apart from the
  // failure just above. It also shows that the damaged blob was replaced.
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(size, 0u);
  Crypto_Free(pw, size);

  Crypto_ClearEncryptedPassword(&ep);
  EXPECT_EQ(ep.password, nullptr);
  EXPECT_EQ(ep.passwordLen, 0u);
  EXPECT_EQ(ep.key, nullptr);
}

// --- Passphrase mangling ---

class CryptoMangleTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early, so a changed salt does not leak into the next
  // test.
  void TearDown() override { ConfigTestHook_Clear(); }
  static std::string Mangle(const std::string &passphrase, CryptoError expected = kOK) {
    // Starts as a non-null pointer that must not be read: the call has to set it to null when it
    // fails, or the lines below would use address 1.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(Crypto_ManglePassphrase(passphrase.data(), passphrase.size(), &text), expected);
    // A std::string cannot be built from a null pointer, so a failure is turned into an empty
    // string.
    std::string s = text == NULL ? "" : text;
    Crypto_FreeString(text);
    return s;
  }
};

TEST_F(CryptoMangleTest, SamePassphraseSameTextUnderTheDefaultSalt) {
  std::string a = Mangle("my passphrase");
  // The 16 key bytes make five groups of three and one byte over, so the Base64 has six groups of
  // four characters.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(Mangle("my passphrase"), a);
  EXPECT_NE(Mangle("my passphrasf"), a);

  // PBKDF2-HMAC-SHA-1, 1000 rounds, the default salt, 16 bytes, Base64.
  Bytes salt = FromHex(CRYPTO_MANGLE_SALT_DEFAULT);
  Bytes key(16);
  // Rebuilding the text from its parts pins down rounds, salt, key length and encoding; changing
  // any of them would change the text of every passphrase.
  ASSERT_EQ(CryptoPBKDF2_HMAC_SHA1_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, 1000,
                                           FromText("my passphrase").data(), 13, salt.data(),
                                           salt.size(), key.data(), key.size()),
            kOK);
  char *expected = NULL;
  ASSERT_TRUE(Base64_EasyEncode(key.data(), key.size(), &expected));
  EXPECT_EQ(a, expected);
  free(expected);
}

TEST_F(CryptoMangleTest, TheSaltIsASetting) {
  std::string byDefault = Mangle("pp");
  ConfigTestHook_Set(CRYPTO_MANGLE_SALT_SETTING, CRYPTO_MANGLE_SALT_DEFAULT);
  // Writing the default out as a setting must make no difference.
  EXPECT_EQ(Mangle("pp"), byDefault);
  ConfigTestHook_Set(CRYPTO_MANGLE_SALT_SETTING, "000102030405060708090a0b0c0d0e0f");
  std::string other = Mangle("pp");
  EXPECT_EQ(other.size(), 24u);
  EXPECT_NE(other, byDefault);

  // "00" is too short. The second has the right length of 32 and fails only at its very last
  // digit, so the loop has to check all pairs. The third is wrong in both ways.
  for (const char *bad : {"00", "000102030405060708090a0b0c0d0e0g", "not hex at all"}) {
    SCOPED_TRACE(bad);
    testSupport::LogCapture log;
    ConfigTestHook_Set(CRYPTO_MANGLE_SALT_SETTING, bad);
    EXPECT_EQ(Mangle("pp", CRYPTO_ERROR_OPERATION_FAILED), "");
    // The log line must name the setting, since the error code alone does not tell what was wrong.
    EXPECT_TRUE(log.Logged(CRYPTO_MANGLE_SALT_SETTING)) << log.logs();
  }
}

}  // namespace
