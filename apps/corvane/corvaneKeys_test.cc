// corvane's -K options without a terminal: which arguments add keys to
// which ring, and that the keys added open what they should. The prompts
// themselves are tested on a pseudo-terminal by corvane_keys_test.py.

#include "corvaneKeys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "configTestHook.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoFile.h"
#include "cryptoKey.h"
#include "cryptoTestUtil.h"
#include "hostFaults.h"
#include "keySafeTestUtil.h"

namespace {

using cryptoTest::KeyPtr;
using keySafeTest::NewRing;
using keySafeTest::RingPtr;
constexpr auto PassphraseRing = keySafeTest::PassRing;

RingPtr KeyRing(CryptoKey *key) {
  RingPtr r = NewRing();
  EXPECT_EQ(KeySafeUserRing_AddKey(r.get(), key), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  return r;
}

KeyPtr NewKey(const char *cipherName) {
  const CryptoCipher *cipher = NULL;
  EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), (CryptoError)CRYPTO_ERROR_SUCCESS);
  CryptoKey *key = NULL;
  EXPECT_EQ(CryptoKey_Generate(cipher, &key), (CryptoError)CRYPTO_ERROR_SUCCESS);
  return KeyPtr(key);
}

// Whether a safe sealed for `sealedFor` opens with `opener` alone.
bool Opens(KeySafeUserRing *sealedFor, KeySafeUserRing *opener) {
  const uint8 data[] = "the data key text";
  KeySafe *ks = NULL;
  EXPECT_EQ(KeySafe_Create(sealedFor, data, sizeof data, &ks), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  char *text = NULL;
  size_t size = 0;
  EXPECT_EQ(KeySafe_Export(ks, &text, &size), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  KeySafe_Destroy(ks);
  ks = NULL;
  KeySafeError err = KeySafe_Unseal(NULL, text, size, opener, &ks, NULL);
  Crypto_FreeString(text);
  KeySafe_Destroy(ks);
  return err == KEYSAFE_ERROR_SUCCESS;
}

// Standard input is empty and no terminal, as in a script: a prompt gets
// no answer.
class KeyOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStdin_ = dup(STDIN_FILENO);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, STDIN_FILENO), STDIN_FILENO);
    close(null);
    clearerr(stdin);
  }
  void TearDown() override {
    dup2(savedStdin_, STDIN_FILENO);
    close(savedStdin_);
    clearerr(stdin);
    ConfigTestHook_Clear();
  }

  KeyOptionResult Option(const std::string &arg) {
    return KeyOption(arg.c_str(), oldRing_.get(), newRing_.get());
  }
  uint32 OldKeys() const { return KeySafeUserRing_GetNumKeys(oldRing_.get()); }
  uint32 NewKeys() const { return KeySafeUserRing_GetNumKeys(newRing_.get()); }

  // A key file of `key` in the test's directory, under `password` or not.
  std::string KeyFile(const CryptoKey *key, const char *password) {
    std::string path = dir_.File("key" + std::to_string(++files_));
    EXPECT_EQ(CryptoFile_ExportToFile(key, password, path.c_str()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
    return path;
  }

  RingPtr oldRing_ = NewRing();
  RingPtr newRing_ = NewRing();
  testSupport::TempDir dir_;
  int files_ = 0;
  int savedStdin_ = -1;
};

TEST_F(KeyOptionTest, ArgumentsThatAddNoKey) {
  const struct {
    const char *arg;
    KeyOptionResult result;
  } cases[] = {
      {"", KEY_OPTION_USAGE},
      {"::", KEY_OPTION_USAGE},
      {"pub", KEY_OPTION_USAGE},
      {"pub:", KEY_OPTION_USAGE},
      {"pub:/nonexistent/key", KEY_OPTION_USAGE},
      // Words are compared exactly; others are ignored.
      {"PW", KEY_OPTION_DONE},
      {"Test", KEY_OPTION_DONE},
      {"none:x", KEY_OPTION_DONE},
      // No terminal: the password is never asked, and that is no key.
      {"pw", KEY_OPTION_NO_PASSWORD},
      {"pw:extra", KEY_OPTION_NO_PASSWORD},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Option(c.arg), c.result) << c.arg;
  }
  EXPECT_EQ(OldKeys(), 0u);
  EXPECT_EQ(NewKeys(), 0u);
}

TEST_F(KeyOptionTest, TestPassphraseEntersBothRingsWithItsDefault) {
  ASSERT_EQ(Option("test"), KEY_OPTION_DONE);
  EXPECT_EQ(OldKeys(), 1u);
  EXPECT_EQ(NewKeys(), 1u);
  RingPtr byDefault = PassphraseRing(CORVANE_TEST_PW_DEFAULT);
  EXPECT_TRUE(Opens(newRing_.get(), byDefault.get()));
  EXPECT_TRUE(Opens(byDefault.get(), oldRing_.get()));
  RingPtr other = PassphraseRing("another passphrase");
  EXPECT_FALSE(Opens(newRing_.get(), other.get()));
}

TEST_F(KeyOptionTest, TestPassphraseIsTheSettingsValue) {
  ConfigTestHook_Set(CORVANE_TEST_PW_SETTING, "set for this test");
  ASSERT_EQ(Option("test:ignored"), KEY_OPTION_DONE);
  RingPtr set = PassphraseRing("set for this test");
  RingPtr byDefault = PassphraseRing(CORVANE_TEST_PW_DEFAULT);
  EXPECT_TRUE(Opens(newRing_.get(), set.get()));
  EXPECT_TRUE(Opens(set.get(), oldRing_.get()));
  EXPECT_FALSE(Opens(newRing_.get(), byDefault.get()));
  EXPECT_FALSE(Opens(byDefault.get(), oldRing_.get()));
}

TEST_F(KeyOptionTest, PublicKeyFileSealsForItsPrivateKey) {
  KeyPtr pair = NewKey("RSA-1024");
  CryptoKey *publicOnly = NULL;
  ASSERT_EQ(CryptoKey_GetPublicKey(pair.get(), &publicOnly), (CryptoError)CRYPTO_ERROR_SUCCESS);
  KeyPtr publicKey(publicOnly);
  ASSERT_EQ(Option("pub:" + KeyFile(publicKey.get(), NULL)), KEY_OPTION_DONE);
  EXPECT_EQ(OldKeys(), 0u);
  ASSERT_EQ(NewKeys(), 1u);
  RingPtr privateRing = KeyRing(pair.get());
  EXPECT_TRUE(Opens(newRing_.get(), privateRing.get()));
}

TEST_F(KeyOptionTest, PlainKeyFileEntersAndProtectedOneNeedsItsPassword) {
  KeyPtr key = NewKey("AES-128");
  // The rest after the first colon is the file name, colons included.
  std::string plain = KeyFile(key.get(), NULL);
  std::string withColon = plain + ":x";
  ASSERT_EQ(rename(plain.c_str(), withColon.c_str()), 0);
  ASSERT_EQ(Option("pub:" + withColon), KEY_OPTION_DONE);
  ASSERT_EQ(NewKeys(), 1u);
  RingPtr same = KeyRing(key.get());
  EXPECT_TRUE(Opens(newRing_.get(), same.get()));
  // Its password cannot be asked without a terminal.
  EXPECT_EQ(Option("pub:" + KeyFile(key.get(), "file password")), KEY_OPTION_USAGE);
  EXPECT_EQ(NewKeys(), 1u);
}

TEST_F(KeyOptionTest, KeyFileWithoutAKeyIsRefused) {
  std::string path = dir_.File("not-a-key");
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("type=key:cipher=AES-128\n", f);
  fclose(f);
  EXPECT_EQ(Option("pub:" + path), KEY_OPTION_USAGE);
  EXPECT_EQ(NewKeys(), 0u);
}

}  // namespace
