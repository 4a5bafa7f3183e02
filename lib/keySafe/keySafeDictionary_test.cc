/*
 * Exercises dictionary encryption from end to end: text is loaded, keyed, written sealed, loaded
 * into a fresh dictionary and unlocked, and the values are compared. The fixture supplies one AES
 * key in two forms, a user ring that opens safes and a leaf locator that seals them, so what is
 * sealed with the locator must open with the ring. Other cases use wrong keys, damaged data,
 * files, copied crypto state, rekeying and a passphrase-based locator state. Each load that must
 * be opened is followed by an unlock, because loading alone leaves the secrets sealed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptoTestUtil.h"
#include "dictionary.h"
#include "keySafe.h"
#include "keySafeTestUtil.h"

namespace {

using namespace cryptoTest;
using keySafeTest::CachingState;
using keySafeTest::PassphraseCallback;
using keySafeTest::PassRing;
using keySafeTest::StatePtr;

struct DictDeleter {
  void operator()(Dictionary *d) const { Dictionary_Free(d); }
};
typedef std::unique_ptr<Dictionary, DictDeleter> DictPtr;

// Returns the written text as a string and frees the buffer; a NULL buffer gives an empty string
// after the failed expectation is recorded.
std::string WriteText(Dictionary *dict, Bool encrypt) {
  char *buf = NULL;
  size_t size = 0;
  EXPECT_TRUE(Dictionary_WriteToBuffer(dict, encrypt, &buf, &size));
  std::string s = buf == NULL ? "" : buf;
  free(buf);
  return s;
}

// Reads through either the ordinary or the plain accessor. A missing entry becomes "<null>", which
// keeps it distinct from an empty value.
std::string Get(Dictionary *dict, const char *name, bool plain = false) {
  char *v =
      plain ? Dict_GetStringPlain(dict, NULL, "%s", name) : Dict_GetString(dict, NULL, "%s", name);
  std::string s = v == NULL ? "<null>" : v;
  free(v);
  return s;
}

class KeySafeDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ring and the leaf are built from the same key, which is what lets ring_ open everything
    // sealed for leaf_.
    key_ = MakeKey("AES-128", Pattern(16, 40));
    ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0u);
    ASSERT_EQ(KeySafeUserRing_AddKey(ring_, key_.get()), 0u);
    ASSERT_EQ(KeyLocator_CreateLeaf(key_.get(), &leaf_), 0u);
  }
  void TearDown() override {
    KeySafeUserRing_Destroy(ring_);
    KeyLocator_Destroy(leaf_);
  }

  // An encrypted dictionary text: a header, a plain entry, two secrets.
  std::string SealedText() {
    DictPtr dict(Dictionary_Create());
    EXPECT_TRUE(Dictionary_LoadFromBuffer(dict.get(),
                                          "# settings\nsecret.a = \"s3cret\"\n"
                                          "secret.b = \"x#y|z\"\n",
                                          0, FALSE));
    // Set through the plain accessor, this entry must stay readable in the sealed text, unlike the
    // two loaded above.
    Dict_SetStringPlain(dict.get(), "visible", "plain.name");
    EXPECT_TRUE(Dictionary_Rekey(dict.get(), leaf_));
    EXPECT_NE(Dictionary_GetKeySafe(dict.get()), nullptr);
    return WriteText(dict.get(), TRUE);
  }

  KeyPtr key_;
  KeySafeUserRing *ring_ = NULL;
  KeyLocator *leaf_ = NULL;
};

TEST_F(KeySafeDictionaryTest, EncryptedDictionaryRoundTrips) {
  std::string text = SealedText();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix. It fixes the order too: header, plain entries, then the safe.
  EXPECT_EQ(text.rfind("# settings\nplain.name = \"visible\"\nencryption.keySafe = "
                       "\"tarnex:key/list/(pair/(null/",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\nencryption.data = \""), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // Names of secret entries are hidden as well as their values.
  EXPECT_EQ(text.find("secret.a"), std::string::npos);

  DictPtr dict(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict.get(), text.c_str(), 0, FALSE));
  EXPECT_TRUE(Dictionary_IsEncrypted(dict.get()));
  // Loading recognizes the dictionary as encrypted but opens nothing; the safe appears only after
  // the unlock.
  EXPECT_EQ(Dictionary_GetKeySafe(dict.get()), nullptr);
  ASSERT_TRUE(Dictionary_Unlock(dict.get(), NULL, ring_, 0));
  EXPECT_TRUE(Dictionary_IsEncrypted(dict.get()));
  EXPECT_FALSE(Dictionary_IsDefined(dict.get(), "encryption.data"));
  EXPECT_EQ(Get(dict.get(), "secret.a"), "s3cret");
  EXPECT_EQ(Get(dict.get(), "secret.b"), "x#y|z");
  // The head's entries are plain: seen only through the plain accessors.
  EXPECT_EQ(Get(dict.get(), "plain.name", true), "visible");
  EXPECT_FALSE(Dictionary_IsDefined(dict.get(), "plain.name"));
  // Unlocking again does nothing.
  EXPECT_TRUE(Dictionary_Unlock(dict.get(), NULL, NULL, 0));

  // Written again, it opens again with the same values.
  Dict_SetString(dict.get(), "changed", "secret.a");
  std::string again = WriteText(dict.get(), TRUE);
  EXPECT_EQ(again.find("changed"), std::string::npos);
  DictPtr second(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadFromBuffer(second.get(), again.c_str(), 0, FALSE));
  ASSERT_TRUE(Dictionary_Unlock(second.get(), NULL, ring_, 0));
  EXPECT_EQ(Get(second.get(), "secret.a"), "changed");
  EXPECT_EQ(Get(second.get(), "secret.b"), "x#y|z");

  // Written without encryption, everything is plain.
  std::string plain = WriteText(second.get(), FALSE);
  EXPECT_NE(plain.find("secret.a = \"changed\""), std::string::npos) << plain;
}

// Failed unlocks must leave no safe behind and keep the sealed entries in place, which is why the
// same dictionary can be tried repeatedly.
TEST_F(KeySafeDictionaryTest, WrongKeysAndDamagedDataDoNotOpen) {
  std::string text = SealedText();
  DictPtr dict(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict.get(), text.c_str(), 0, FALSE));
  EXPECT_FALSE(Dictionary_Unlock(dict.get(), NULL, NULL, 0));
  // The pattern differs from the fixture's only in its second argument, 41 against 40, giving a
  // well-formed key of the same cipher that does not fit.
  KeyPtr other = MakeKey("AES-128", Pattern(16, 41));
  KeySafeUserRing *otherRing;
  ASSERT_EQ(KeySafeUserRing_Create(&otherRing), 0u);
  ASSERT_EQ(KeySafeUserRing_AddKey(otherRing, other.get()), 0u);
  EXPECT_FALSE(Dictionary_Unlock(dict.get(), NULL, otherRing, 0));
  KeySafeUserRing_Destroy(otherRing);
  EXPECT_EQ(Dictionary_GetKeySafe(dict.get()), nullptr);

  // A flipped byte in the sealed data fails its check.
  size_t at = text.find("encryption.data = \"") + 25;
  // The searched prefix has 19 characters, so adding 25 lands on the seventh Base64 character.
  // Replacing it with A, or with B if it was A, always changes it yet keeps the text decodable, so
  // the rejection comes from decryption and not from Base64.
  std::string damaged = text;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict.get(), damaged.c_str(), 0, FALSE));
  EXPECT_FALSE(Dictionary_Unlock(dict.get(), NULL, ring_, 0));
  EXPECT_EQ(Dictionary_GetKeySafe(dict.get()), nullptr);
  // The sealed entry survives because Unlock removes it only after successful decryption.
  EXPECT_TRUE(Dictionary_IsDefined(dict.get(), "encryption.data"));
}

TEST_F(KeySafeDictionaryTest, FileLoadUnlockCopyAndRekey) {
  char dir[] = "/tmp/keySafeDictTest.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/prefs";
  WriteFile(path, SealedText());
  EXPECT_TRUE(Dictionary_VerifyExistsAndIsEnc(path.c_str()));
  DictPtr dict(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadAndUnlock(dict.get(), path.c_str(), NULL, ring_, 0));
  EXPECT_EQ(Get(dict.get(), "secret.a"), "s3cret");

  // A copy of the crypto state seals another dictionary for the same ring.
  DictPtr copy(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadFromBuffer(copy.get(), "other = \"value\"\n", 0, FALSE));
  // Both the safe and the data key are cloned, so ring_, which opens the source, must open the
  // copy's text too.
  ASSERT_TRUE(Dictionary_CopyCryptoState(copy.get(), dict.get()));
  std::string copyText = WriteText(copy.get(), TRUE);
  EXPECT_EQ(copyText.find("value"), std::string::npos);
  DictPtr reread(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadFromBuffer(reread.get(), copyText.c_str(), 0, FALSE));
  ASSERT_TRUE(Dictionary_Unlock(reread.get(), NULL, ring_, 0));
  EXPECT_EQ(Get(reread.get(), "other"), "value");

  // Rekey without locators makes it plain; a list of key locators seals it.
  ASSERT_TRUE(Dictionary_Rekey(dict.get(), NULL));
  EXPECT_EQ(Dictionary_GetKeySafe(dict.get()), nullptr);
  // Encryption is requested here, but without a safe the writer puts the secret out in the clear.
  EXPECT_NE(WriteText(dict.get(), TRUE).find("secret.a = \"s3cret\""), std::string::npos);
  KeyLocator *list, *nullLocator, *member;
  ASSERT_EQ(KeyLocator_CreateList(&list), 0u);
  ASSERT_EQ(KeyLocator_CreateNull(&nullLocator), 0u);
  ASSERT_TRUE(KeyLocator_ListAddLast(list, nullLocator));
  // A list holding only a null locator yields no key, so the ring made from it is empty and the
  // rekey is refused.
  EXPECT_FALSE(Dictionary_Rekey(dict.get(), list));
  // The list gets a clone because TearDown still destroys leaf_.
  ASSERT_EQ(KeyLocator_Clone(leaf_, &member), 0u);
  ASSERT_TRUE(KeyLocator_ListAddLast(list, member));
  // With a usable member added, the null locator is merely skipped and no longer blocks the rekey.
  ASSERT_TRUE(Dictionary_Rekey(dict.get(), list));
  KeyLocator_Destroy(list);
  std::string rekeyed = WriteText(dict.get(), TRUE);
  EXPECT_EQ(rekeyed.find("s3cret"), std::string::npos);
  ASSERT_TRUE(Dictionary_LoadFromBuffer(reread.get(), rekeyed.c_str(), 0, FALSE));
  ASSERT_TRUE(Dictionary_Unlock(reread.get(), NULL, ring_, 0));
  EXPECT_EQ(Get(reread.get(), "secret.a"), "s3cret");
  unlink(path.c_str());
  rmdir(dir);
}

// A key locator state opens the safe by following its passphrase locker:
// the state, not a key locator, is what the unlock hands to the safe.
TEST_F(KeySafeDictionaryTest, StateOpensASafeSealedForAPassphrase) {
  char *safeText = NULL;
  size_t safeSize = 0;
  CryptoKey *dataKey = NULL;
  ASSERT_EQ(KeySafe_Seal(PassRing("dict pw").get(), &dataKey, &safeText, &safeSize, NULL), 0u);
  // The data key is not needed here: the unlock recovers it from the safe text.
  CryptoKey_Free(dataKey);
  DictPtr dict(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict.get(), "secret.a = \"s3cret\"\n", 0, FALSE));
  // No encryption.data entry is set, so this takes the unlock path that opens only the safe and
  // leaves secret.a to be sealed by the next write.
  Dict_SetStringPlain(dict.get(), safeText, "encryption.keySafe");
  Crypto_FreeString(safeText);
  // The wrong passphrase is tried first, which also shows that a failed attempt keeps the safe
  // entry for the next one.
  StatePtr wrong = CachingState(PassphraseCallback, const_cast<char *>("other pw"));
  EXPECT_FALSE(Dictionary_Unlock(dict.get(), wrong.get(), NULL, 0));
  StatePtr state = CachingState(PassphraseCallback, const_cast<char *>("dict pw"));
  ASSERT_TRUE(Dictionary_Unlock(dict.get(), state.get(), NULL, 0));
  EXPECT_NE(Dictionary_GetKeySafe(dict.get()), nullptr);
  EXPECT_FALSE(Dictionary_IsDefined(dict.get(), "encryption.keySafe"));

  // Sealed with that safe, the text opens again through the state alone.
  std::string text = WriteText(dict.get(), TRUE);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  DictPtr reread(Dictionary_Create());
  ASSERT_TRUE(Dictionary_LoadFromBuffer(reread.get(), text.c_str(), 0, FALSE));
  ASSERT_TRUE(Dictionary_Unlock(reread.get(), state.get(), NULL, 0));
  EXPECT_EQ(Get(reread.get(), "secret.a"), "s3cret");
}

}  // namespace
