/*
 * Drives key safes and user rings end to end: seals a known secret for a ring, exports it as text,
 * imports that text again and checks which rings or locator states open it. Small helpers do these
 * steps, so a test mostly states which keys go in and which error or data comes out. Further tests
 * cover the ring's own export format and the handling of exported secrets, and one recomputes pair
 * blobs with the openssl command line tool, independently of the module.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptoTestUtil.h"
#include "keySafeTestUtil.h"
#include "base64.h"
#include "configTestHook.h"
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoFile.h"
#include "cryptoKey.h"
#include "keySafe.h"
#include "logCapture.h"

namespace {

using namespace cryptoTest;
using namespace keySafeTest;

// The plaintext the tests seal and expect back. Its 17 bytes do not fill whole 16-byte cipher
// blocks, so padding is exercised too.
const std::string kSecret = "the disk key text";

// A ring with one raw key. The ring takes its own reference, so the caller goes on owning `key`.
// The check is an EXPECT because gtest's ASSERT macros work only in functions returning void.
RingPtr RawRing(CryptoKey *key) {
  RingPtr r = NewRing();
  EXPECT_EQ(KeySafeUserRing_AddKey(r.get(), key), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  return r;
}

// The text of a safe holding kSecret for the ring.
std::string SealedText(KeySafeUserRing *ring) {
  // A NULL ring is allowed and gives a safe with an empty list.
  KeySafe *ks = NULL;
  EXPECT_EQ(
      KeySafe_Create(ring, reinterpret_cast<const uint8 *>(kSecret.data()), kSecret.size(), &ks),
      (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  SafePtr hold(ks);
  char *text = NULL;
  size_t size = 0;
  EXPECT_EQ(KeySafe_Export(ks, &text, &size), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  std::string s = text;
  // The exported size counts the terminator, which the string built from the text does not.
  EXPECT_EQ(size, s.size() + 1);
  Crypto_FreeString(text);
  return s;
}

// Parses a safe's text into a new safe, which is locked until a ring or state opens it.
SafePtr Imported(const std::string &text) {
  KeySafe *ks = NULL;
  EXPECT_EQ(KeySafe_Import(text.data(), text.size(), &ks), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  return SafePtr(ks);
}

// Copies the data out, so the result stays valid after the safe is locked or destroyed. Any
// failure of KeySafe_GetData yields "<locked>", so tests that care about the exact error call it
// directly.
std::string Data(const KeySafe *ks) {
  const uint8 *data;
  size_t size;
  if (KeySafe_GetData(ks, &data, &size) != KEYSAFE_ERROR_SUCCESS) {
    return "<locked>";
  }
  return std::string(reinterpret_cast<const char *>(data), size);
}

// Unlocks a fresh import of `text` with the ring: the error, and the data.
KeySafeError UnlockWith(const std::string &text, KeySafeUserRing *ring, KeyLocatorState *state,
                        std::string *data) {
  // Importing anew for each attempt keeps an earlier successful unlock from hiding a failure.
  SafePtr ks = Imported(text);
  KeySafeError err = KeySafe_Unlock(state, ks.get(), ring);
  *data = Data(ks.get());
  return err;
}

TEST(KeySafeTest, RawAndPassphraseSafeListsThePassphrasePairFirstAndOpensWithEither) {
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 1));
  RingPtr rawRing = RawRing(raw.get());
  RingPtr passRing = PassRing("pw one");
  RingPtr both = NewRing();
  // The raw key goes in first on purpose: the text checked below must still list the passphrase
  // pair first.
  ASSERT_EQ(KeySafeUserRing_AddRing(both.get(), rawRing.get()), 0u);
  ASSERT_EQ(KeySafeUserRing_AddRing(both.get(), passRing.get()), 0u);
  EXPECT_EQ(KeySafeUserRing_GetNumKeys(both.get()), 2u);
  std::string text = SealedText(both.get());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("tarnex:key/list/(pair/(phrase/", 0), 0u) << text;
  EXPECT_NE(text.find(",HMAC%2dSHA%2d1,"), std::string::npos);
  // The raw key's pair has a null locker, so the text says nothing about which key opens it. %2d,
  // %3c and %3e are the escaped '-', '<' and '>'.
  EXPECT_NE(text.find("),pair/(null/%3cTARNEX%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,"), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), ')');

  SafePtr locked = Imported(text);
  const uint8 *data;
  size_t size;
  EXPECT_EQ(KeySafe_GetData(locked.get(), &data, &size), (KeySafeError)KEYSAFE_ERROR_LOCKED);
  // A refused call also clears the pointer, so a caller ignoring the error does not read stale
  // data.
  EXPECT_EQ(data, nullptr);
  std::string got;
  EXPECT_EQ(UnlockWith(text, rawRing.get(), NULL, &got), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  EXPECT_EQ(got, kSecret);
  EXPECT_EQ(UnlockWith(text, passRing.get(), NULL, &got), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  EXPECT_EQ(got, kSecret);
  // A ring made again from the same passphrase has a new salt, and still
  // opens the pair through the pair's own salt.
  RingPtr again = PassRing("pw one");
  EXPECT_EQ(UnlockWith(text, again.get(), NULL, &got), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  EXPECT_EQ(got, kSecret);
  RingPtr wrong = PassRing("pw two");
  // A wrong passphrase surfaces as a missing key. The locator error that
  // KeySafeUserRingUnlockPassphrasePair returns for a single pair is not what KeySafe_Unlock
  // reports.
  EXPECT_EQ(UnlockWith(text, wrong.get(), NULL, &got), (KeySafeError)KEYSAFE_ERROR_NEED_KEY);
  EXPECT_EQ(got, "<locked>");
  KeyPtr other = MakeKey("AES-128", Pattern(16, 2));
  RingPtr otherRing = RawRing(other.get());
  EXPECT_EQ(UnlockWith(text, otherRing.get(), NULL, &got), (KeySafeError)KEYSAFE_ERROR_NEED_KEY);
  // With neither ring nor state there is nothing to try, which is again a missing key.
  EXPECT_EQ(UnlockWith(text, NULL, NULL, &got), (KeySafeError)KEYSAFE_ERROR_NEED_KEY);
}

TEST(KeySafeTest, LockCloneAndAddLocators) {
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 3));
  RingPtr rawRing = RawRing(raw.get());
  SafePtr ks = Imported(SealedText(rawRing.get()));
  RingPtr passRing = PassRing("later");
  // Adding locators means sealing the data for the new keys, so the safe must be unlocked first.
  EXPECT_EQ(KeySafe_AddLocators(ks.get(), passRing.get()), (KeySafeError)KEYSAFE_ERROR_LOCKED);
  ASSERT_EQ(KeySafe_Unlock(NULL, ks.get(), rawRing.get()), 0u);
  ASSERT_EQ(KeySafe_AddLocators(ks.get(), passRing.get()), 0u);
  KeySafe *copy;
  ASSERT_EQ(KeySafe_Clone(ks.get(), &copy), 0u);
  SafePtr holdCopy(copy);
  EXPECT_EQ(Data(copy), kSecret);
  // Locking the original must not touch the clone, which has to hold data of its own.
  KeySafe_Lock(ks.get());
  EXPECT_EQ(Data(ks.get()), "<locked>");
  EXPECT_EQ(Data(copy), kSecret);
  char *text;
  size_t size;
  ASSERT_EQ(KeySafe_Export(copy, &text, &size), 0u);
  std::string t = text;
  Crypto_FreeString(text);
  std::string got;
  // The ring added later opens the exported clone by itself, which shows that its pair was made
  // and survived both cloning and export.
  EXPECT_EQ(UnlockWith(t, passRing.get(), NULL, &got), 0u);
  EXPECT_EQ(got, kSecret);
  int pairs = 0;
  const KeyLocator *list = KeySafe_GetLocators(copy);
  for (const KeyLocator *p = KeyLocator_ListFirst(list); p != NULL;
       p = KeyLocator_ListNext(list, p)) {
    pairs++;
  }
  // One pair from the original raw key and one from the added passphrase.
  EXPECT_EQ(pairs, 2);
}

TEST(KeySafeTest, EmptySafeAndBadTexts) {
  std::string text = SealedText(NULL);
  EXPECT_EQ(text, "tarnex:key/list/()");
  std::string got;
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 4));
  RingPtr ring = RawRing(raw.get());
  // An empty list is valid to import; unlocking it reports KEYSAFE_ERROR_EMPTY even though the
  // ring holds a key.
  EXPECT_EQ(UnlockWith(text, ring.get(), NULL, &got), (KeySafeError)KEYSAFE_ERROR_EMPTY);
  // In order: no text, an unclosed list, a locator that is not a list, and a list whose member is
  // not a pair.
  const char *kBad[] = {
      "",
      "tarnex:key/list/(",
      "tarnex:key/null/%3cTARNEX%2dEMPTYSTRING%3e",
      "tarnex:key/list/(null/%3cTARNEX%2dEMPTYSTRING%3e)",
  };
  for (const char *bad : kBad) {
    SCOPED_TRACE(bad);
    // A non-NULL marker, never dereferenced, that proves a failed import overwrites the pointer.
    KeySafe *ks = reinterpret_cast<KeySafe *>(1);
    EXPECT_EQ(KeySafe_Import(bad, strlen(bad), &ks), (KeySafeError)KEYSAFE_ERROR_LOCATOR);
    EXPECT_EQ(ks, nullptr);
  }
  // The size bounds the text; no terminator is needed.
  std::string padded = text + "garbage";
  KeySafe *ks;
  ASSERT_EQ(KeySafe_Import(padded.data(), text.size(), &ks), 0u);
  KeySafe_Destroy(ks);
  KeySafe_Destroy(NULL);
}

TEST(KeySafeTest, SealMakesAKeyThatUnsealGivesBack) {
  RingPtr ring = PassRing("seal me");
  // A NULL key asks KeySafe_Seal to generate one; a key passed in is used instead, as the end of
  // this test shows.
  CryptoKey *key = NULL;
  char *text = NULL;
  size_t size = 0;
  ASSERT_EQ(KeySafe_Seal(ring.get(), &key, &text, &size, NULL), 0u);
  KeyPtr holdKey(key);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(key)), "AES-128");
  EXPECT_EQ(size, strlen(text) + 1);
  CryptoKey *back = NULL;
  KeySafe *ks = NULL;
  ASSERT_EQ(KeySafe_Unseal(NULL, text, size, ring.get(), &ks, &back), 0u);
  SafePtr holdSafe(ks);
  KeyPtr holdBack(back);
  // Borrowed from `key` and `back`, which must outlive the comparison. The bytes are compared
  // because unsealing builds a separate key object.
  const uint8 *a, *b;
  size_t na, nb;
  CryptoKey_GetKeyData(key, &a, &na);
  CryptoKey_GetKeyData(back, &b, &nb);
  EXPECT_EQ(Bytes(a, a + na), Bytes(b, b + nb));
  // The sealed data is the key's own text form, not its bare bytes.
  EXPECT_EQ(Data(ks).rfind("type=key:cipher=AES-128:key=", 0), 0u);
  RingPtr wrong = PassRing("not me");
  // The safe result is optional, so NULL is passed for it. `back` can be reused because holdBack
  // already owns the earlier key, and the failure must reset it to NULL.
  EXPECT_EQ(KeySafe_Unseal(NULL, text, size, wrong.get(), NULL, &back),
            (KeySafeError)KEYSAFE_ERROR_NEED_KEY);
  EXPECT_EQ(back, nullptr);
  Crypto_FreeString(text);
  // A given key is sealed as it is.
  KeySafe *only = NULL;
  // Not given an owner of its own: it stays the same pointer that holdKey frees.
  CryptoKey *given = key;
  ASSERT_EQ(KeySafe_Seal(ring.get(), &given, NULL, NULL, &only), 0u);
  EXPECT_EQ(given, key);
  SafePtr holdOnly(only);
  EXPECT_EQ(Data(only).rfind("type=key:cipher=AES-128:key=", 0), 0u);
}

TEST(KeySafeTest, OnePassphraseAndKeyAccess) {
  // The marker 1 shows that the call resets the pointer even when it returns an error.
  char *pass = reinterpret_cast<char *>(1);
  RingPtr two = PassRing("a");
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(two.get(), "b"), 0u);
  EXPECT_EQ(KeySafeUserRing_GetOnePassphrase(two.get(), &pass), (KeySafeError)KEYSAFE_ERROR_PARAM);
  EXPECT_EQ(pass, nullptr);
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 5));
  RingPtr rawRing = RawRing(raw.get());
  // A raw key has no passphrase, which is success with NULL and not an error.
  EXPECT_EQ(KeySafeUserRing_GetOnePassphrase(rawRing.get(), &pass), 0u);
  EXPECT_EQ(pass, nullptr);
  // Bytes outside ASCII have to come back unchanged.
  RingPtr one = PassRing("only \xc3\xa9");
  ASSERT_EQ(KeySafeUserRing_GetOnePassphrase(one.get(), &pass), 0u);
  EXPECT_STREQ(pass, "only \xc3\xa9");
  Crypto_FreeString(pass);
  CryptoKey *key;
  EXPECT_EQ(KeySafeUserRing_GetKey(rawRing.get(), 1, &key), (KeySafeError)KEYSAFE_ERROR_PARAM);
  ASSERT_EQ(KeySafeUserRing_GetKey(rawRing.get(), 0, &key), 0u);
  // The same object comes back with one more reference, which the CryptoKey_Free below gives up.
  EXPECT_EQ(key, raw.get());
  CryptoKey_Free(key);
  // Clones and added rings carry the keys, not the passphrase.
  KeySafeUserRing *copy;
  ASSERT_EQ(KeySafeUserRing_Clone(one.get(), &copy), 0u);
  RingPtr holdCopy(copy);
  EXPECT_EQ(KeySafeUserRing_GetNumKeys(copy), 1u);
  pass = reinterpret_cast<char *>(1);
  ASSERT_EQ(KeySafeUserRing_GetOnePassphrase(copy, &pass), 0u);
  EXPECT_EQ(pass, nullptr);
  RingPtr added = NewRing();
  ASSERT_EQ(KeySafeUserRing_AddRing(added.get(), one.get()), 0u);
  ASSERT_EQ(KeySafeUserRing_GetOnePassphrase(added.get(), &pass), 0u);
  EXPECT_EQ(pass, nullptr);
  // So a copy opens no passphrase pair, which only the passphrase opens.
  std::string sealed = SealedText(one.get());
  std::string got;
  // The clone has the same derived key as `one`, yet lacks the passphrase needed to derive through
  // the pair's locker.
  EXPECT_EQ(UnlockWith(sealed, copy, NULL, &got), (KeySafeError)KEYSAFE_ERROR_NEED_KEY);
  EXPECT_EQ(UnlockWith(sealed, one.get(), NULL, &got), 0u);
  EXPECT_TRUE(KeySafeUserRing_IsEmpty(NULL));
  KeySafeUserRing_Destroy(NULL);
}

// Bytes of a file, and writing bytes to one, for the openssl tool.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/keySafeTest.XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Removes the directory with its contents. The odd cast discards system's result without an
  // unused-result warning.
  ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
};

// Opens a pair's blob with the openssl tool: CBC decryption of the middle
// and the keyed hash of the result against the blob's tail.
std::string OpenWithOpensslTool(const KeyLocator *pair, const Bytes &key) {
  const KeyLocatorPair *p = KeyLocator_GetPair(pair);
  Bytes blob(p->lockedData, p->lockedData + p->lockedDataSize);
  // 36 is the 16-byte IV plus the 20-byte HMAC-SHA-1 value, so the blob must also hold some cipher
  // text.
  EXPECT_GT(blob.size(), 36u);
  // The blob is IV, cipher text, then MAC. For kSecret, 17 bytes pad to 32, so the blob has 16 +
  // 32 + 20 = 68 bytes: the IV is 0 to 15, the cipher text 16 to 47 and the MAC 48 to 67.
  Bytes iv(blob.begin(), blob.begin() + 16);
  Bytes mac(blob.end() - 20, blob.end());
  Bytes cipherText(blob.begin() + 16, blob.end() - 20);
  TempDir dir;
  WriteFile(dir.path + "/ct", std::string(cipherText.begin(), cipherText.end()));
  // -K passes the key itself, so the tool derives nothing; it strips the block padding on its own.
  CommandResult dec =
      RunCommand("openssl enc -d -aes-128-cbc -K " + ToHex(key) + " -iv " + ToHex(iv) + " -in " +
                 dir.path + "/ct -out " + dir.path + "/pt 2>&1");
  EXPECT_EQ(dec.status, 0) << dec.out;
  // The MAC covers the unpadded plaintext, not the cipher text, and uses the same key as the
  // cipher. With -r the digest comes first on the line, and its 20 bytes are 40 hex digits.
  CommandResult hmac = RunCommand("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + ToHex(key) +
                                  " -r " + dir.path + "/pt");
  EXPECT_EQ(hmac.status, 0);
  EXPECT_EQ(HexDigitsOf(hmac.out.substr(0, 40)), ToHex(mac));
  return ReadFile(dir.path + "/pt");
}

TEST(KeySafeTest, PairsOpenWithTheOpensslTool) {
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  // Kept apart from the key object because the tool needs the bytes in hex.
  Bytes rawBytes = Pattern(16, 6);
  KeyPtr raw = MakeKey("AES-128", rawBytes);
  RingPtr ring = RawRing(raw.get());
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), "tool pass"), 0u);
  SafePtr ks = Imported(SealedText(ring.get()));
  const KeyLocator *list = KeySafe_GetLocators(ks.get());
  // The passphrase pair is listed first although the raw key was added to the ring first.
  const KeyLocator *passPair = KeyLocator_ListFirst(list);
  const KeyLocator *rawPair = KeyLocator_ListNext(list, passPair);
  EXPECT_EQ(OpenWithOpensslTool(rawPair, rawBytes), kSecret);

  // The passphrase pair: the key comes from the locker's salt by PBKDF2.
  const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(KeyLocator_GetPair(passPair)->locker);
  ASSERT_NE(ind, nullptr);
  CryptoDict *dict;
  // The locator's key generation data is itself an exported dictionary, from which the test needs
  // the salt.
  ASSERT_EQ(CryptoDict_CreateAndImport(ind->phrase.keyGenData, ind->phrase.keyGenDataSize, &dict),
            0u);
  OutBytes salt;
  ASSERT_EQ(CryptoDict_GetBase64(dict, "salt", &salt.data, &salt.size), 0u);
  CryptoDict_Free(dict);
  // These parameters must match the module's derivation: 16 bytes for AES-128, SHA-1 and 1000
  // rounds. A change to the module's defaults has to be made here too.
  CommandResult kdf = RunCommand(
      "openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt 'pass:tool pass' -kdfopt hexsalt:" +
      ToHex(salt.data, salt.size) + " -kdfopt iter:1000 PBKDF2");
  ASSERT_EQ(kdf.status, 0);
  EXPECT_EQ(OpenWithOpensslTool(passPair, FromHex(HexDigitsOf(kdf.out))), kSecret);
}

TEST(KeySafeTest, StateOpensByFollowingAndRegeneratesTheRing) {
  // The callback's context is the passphrase text it answers with; the cast is needed because the
  // context is a plain void pointer.
  StatePtr state = CachingState(PassphraseCallback, const_cast<char *>("state pw"));
  KeyLocatorState *s = state.get();
  KeyPtr server = MakeKey("AES-128", Pattern(16, 7));
  RingPtr serverRing = NewRing();
  // Besides adding the key to the ring, this puts it into the state's cache, which the next check
  // counts.
  ASSERT_EQ(KeySafeUserRing_AddServerKeyWithCaching(serverRing.get(), server.get(), s), 0u);
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 1u);
  std::string serverText = SealedText(serverRing.get());
  EXPECT_EQ(serverText.rfind("tarnex:key/list/(pair/(role/", 0), 0u) << serverText;
  std::string got;
  EXPECT_EQ(UnlockWith(serverText, NULL, NULL, &got), (KeySafeError)KEYSAFE_ERROR_NEED_KEY);
  // No ring is given, so the role is resolved from the cache filled above.
  EXPECT_EQ(UnlockWith(serverText, NULL, s, &got), 0u);
  EXPECT_EQ(got, kSecret);

  // A passphrase pair opens through the state's callback.
  RingPtr passRing = PassRing("state pw");
  std::string passText = SealedText(passRing.get());
  EXPECT_EQ(UnlockWith(passText, NULL, s, &got), 0u);
  EXPECT_EQ(got, kSecret);

  RingPtr both = NewRing();
  ASSERT_EQ(KeySafeUserRing_AddRing(both.get(), serverRing.get()), 0u);
  ASSERT_EQ(KeySafeUserRing_AddRing(both.get(), passRing.get()), 0u);
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 8));
  ASSERT_EQ(KeySafeUserRing_AddKey(both.get(), raw.get()), 0u);
  // Three pairs, of which the state can resolve the role from its cache and the phrase through its
  // callback.
  SafePtr ks = Imported(SealedText(both.get()));
  KeySafeUserRing *regenerated;
  ASSERT_EQ(KeySafe_RegenerateUserRing(ks.get(), s, &regenerated), 0u);
  RingPtr holdRegenerated(regenerated);
  // The raw key's pair cannot be followed; the other two can.
  EXPECT_EQ(KeySafeUserRing_GetNumKeys(regenerated), 2u);
  // Unlocking without a state shows that the regenerated ring holds the server key itself and no
  // longer relies on the cache.
  EXPECT_EQ(UnlockWith(serverText, regenerated, NULL, &got), 0u);
}

std::string ExportRing(const KeySafeUserRing *ring, Bool passphrases) {
  char *text = NULL;
  size_t size = 0;
  EXPECT_EQ(KeySafeUserRing_Export(ring, passphrases, &text, &size), 0u);
  std::string s = text;
  // Unlike KeySafe_Export, a ring's export does not count the terminator in its size.
  EXPECT_EQ(size, s.size());
  Crypto_FreeString(text);
  return s;
}

KeySafeError ImportRing(const std::string &text, RingPtr *ring) {
  KeySafeUserRing *r = NULL;
  KeySafeError err = KeySafeUserRing_Import(text.data(), text.size(), &r);
  // Resetting on failure too frees the ring from an earlier import and leaves NULL, which the
  // error tests check.
  ring->reset(r);
  return err;
}

TEST(KeySafeTest, RingExportKeepsPassphrasesOnlyWhenAsked) {
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 9));
  RingPtr ring = RawRing(raw.get());
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), "ring pw"), 0u);
  // A separate ring from the same passphrase has another salt. A re-imported ring can therefore
  // open this safe only if the passphrase itself came through the export.
  RingPtr passOnly = PassRing("ring pw");
  std::string passSafe = SealedText(passOnly.get());

  std::string with = ExportRing(ring.get(), TRUE);
  EXPECT_EQ(with.rfind("userkey0=", 0), 0u) << with;
  EXPECT_NE(with.find(":numkeys=2"), std::string::npos);
  // Neither the passphrase nor the raw key in hex may be readable in the text, even when
  // passphrases are included.
  EXPECT_EQ(with.find("ring pw"), std::string::npos);
  EXPECT_EQ(with.find(ToHex(Pattern(16, 9))), std::string::npos);
  RingPtr back;
  ASSERT_EQ(ImportRing(with, &back), 0u);
  EXPECT_EQ(KeySafeUserRing_GetNumKeys(back.get()), 2u);
  CryptoKey *k;
  ASSERT_EQ(KeySafeUserRing_GetKey(back.get(), 0, &k), 0u);
  const uint8 *d;
  size_t n;
  CryptoKey_GetKeyData(k, &d, &n);
  // The raw key was added first, and import keeps that order.
  EXPECT_EQ(Bytes(d, d + n), Pattern(16, 9));
  CryptoKey_Free(k);
  std::string got;
  EXPECT_EQ(UnlockWith(passSafe, back.get(), NULL, &got), 0u);
  EXPECT_EQ(got, kSecret);

  // Without passphrases the passphrase key opens no passphrase pair.
  std::string without = ExportRing(ring.get(), FALSE);
  ASSERT_EQ(ImportRing(without, &back), 0u);
  EXPECT_EQ(UnlockWith(passSafe, back.get(), NULL, &got), (KeySafeError)KEYSAFE_ERROR_NEED_KEY);
  std::string rawSafe = SealedText(ring.get());
  // Leaving out passphrases affects the passphrase pair alone; the raw key still opens its own
  // pair.
  EXPECT_EQ(UnlockWith(rawSafe, back.get(), NULL, &got), 0u);

  // The password is a setting; the default reads what the default wrote.
  ConfigTestHook_Set(KEYSAFE_RING_PASSWORD_SETTING, "other");
  EXPECT_EQ(ImportRing(with, &back), (KeySafeError)KEYSAFE_ERROR_FAILED);
  EXPECT_EQ(back, nullptr);
  std::string other = ExportRing(ring.get(), TRUE);
  ASSERT_EQ(ImportRing(other, &back), 0u);
  // NULL restores the default, so the text written under "other" now fails and the first one reads
  // again.
  ConfigTestHook_Set(KEYSAFE_RING_PASSWORD_SETTING, NULL);
  EXPECT_EQ(ImportRing(other, &back), (KeySafeError)KEYSAFE_ERROR_FAILED);
  ASSERT_EQ(ImportRing(with, &back), 0u);

  RingPtr empty = NewRing();
  EXPECT_EQ(ExportRing(empty.get(), TRUE), "numkeys=0");
  ASSERT_EQ(ImportRing("numkeys=0", &back), 0u);
  EXPECT_TRUE(KeySafeUserRing_IsEmpty(back.get()));
}

// A ring text of one key whose locator text is `locator` (`size` bytes).
std::string OneKeyRingText(const char *locator, size_t size, const CryptoKey *key) {
  // Builds the ring format by hand so that a test can spoil a single field. An inner dictionary
  // holds the locator and the encrypted key, and its text becomes userkey0 of the outer one. The
  // key is exported under the default ring password, so the setting must be at its default on
  // import.
  char *keyText;
  size_t keySize;
  EXPECT_EQ(CryptoKey_Export(key, KEYSAFE_RING_PASSWORD_DEFAULT, &keyText, &keySize), 0u);
  CryptoDict *inner, *outer;
  EXPECT_EQ(CryptoDict_Create(&inner), 0u);
  EXPECT_EQ(CryptoDict_SetBase64(inner, "locator", locator, size), 0u);
  EXPECT_EQ(CryptoDict_SetBase64(inner, "key", keyText, keySize), 0u);
  Crypto_Free(keyText, keySize);
  char *innerText;
  size_t innerSize;
  EXPECT_EQ(CryptoDict_Export(inner, FALSE, &innerText, &innerSize), 0u);
  EXPECT_EQ(CryptoDict_Create(&outer), 0u);
  EXPECT_EQ(CryptoDict_SetBase64(outer, "userkey0", innerText, innerSize), 0u);
  EXPECT_EQ(CryptoDict_Set(outer, "numkeys", "1"), 0u);
  char *text;
  size_t size2;
  EXPECT_EQ(CryptoDict_Export(outer, FALSE, &text, &size2), 0u);
  std::string s = text;
  Crypto_FreeString(text);
  Crypto_FreeString(innerText);
  CryptoDict_Free(inner);
  CryptoDict_Free(outer);
  return s;
}

TEST(KeySafeTest, RingImportErrors) {
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 10));
  // An array and not a pointer, so sizeof counts the terminator: 42 characters give 43.
  const char locator[] = "tarnex:key/null/%3cTARNEX%2dEMPTYSTRING%3e";
  RingPtr ring;
  ASSERT_EQ(ImportRing(OneKeyRingText(locator, sizeof locator, raw.get()), &ring), 0u);
  EXPECT_EQ(KeySafeUserRing_GetNumKeys(ring.get()), 1u);
  // The stored locator must include its terminator. The same text cut to 42 bytes is a format
  // error, before its content matters.
  EXPECT_EQ(ImportRing(OneKeyRingText(locator, sizeof locator - 1, raw.get()), &ring),
            (KeySafeError)KEYSAFE_ERROR_BAD_FORMAT);
  const char badLocator[] = "tarnex:key/bogus/x";
  // Terminated properly, but of an unknown type, so the failure comes from parsing the locator.
  EXPECT_EQ(ImportRing(OneKeyRingText(badLocator, sizeof badLocator, raw.get()), &ring),
            (KeySafeError)KEYSAFE_ERROR_LOCATOR);
  // In order: no count, a count that is not a number, a count without its entry, an entry that is
  // not base64, and a huge count with no entries, which must fail cleanly.
  const char *kFailed[] = {"", "numkeys=x", "numkeys=1", "numkeys=1:userkey0=%21",
                           "numkeys=4000000000"};
  for (const char *t : kFailed) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ImportRing(t, &ring), (KeySafeError)KEYSAFE_ERROR_FAILED);
    EXPECT_EQ(ring, nullptr);
  }
}

TEST(KeySafeTest, ExportsHoldingKeysAreNotLoggedAndGoToOwnerOnlyFiles) {
  // Made first so that it captures what the exports below log.
  testSupport::LogCapture log;
  KeyPtr raw = MakeKey("AES-128", Pattern(16, 11));
  RingPtr ring = RawRing(raw.get());
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), "file pw"), 0u);
  // Exported before the server key joins the ring, which is why the ring read back from the file
  // has two keys and not three.
  std::string text = ExportRing(ring.get(), TRUE);
  StatePtr state = CachingState();
  KeyLocatorState *s = state.get();
  ASSERT_EQ(KeySafeUserRing_AddServerKeyWithCaching(ring.get(), raw.get(), s), 0u);
  OutText cache;
  ASSERT_EQ(KeyLocator_ExportKeyCache(s, &cache.text, &cache.size), 0u);
  // Searching for the first 40 characters also catches a log line that holds only the start of the
  // text.
  EXPECT_EQ(log.logs().find(text.substr(0, 40)), std::string::npos);
  EXPECT_EQ(log.logs().find(std::string(cache.text).substr(0, 40)), std::string::npos);
  EXPECT_EQ(log.warnings(), "");

  TempDir dir;
  std::string path = dir.path + "/ring";
  WriteFile(path, "old");
  // The file already exists and others may read it, so the write has to tighten its mode and not
  // merely create new files with the right one.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(CryptoFile_WriteSecretText(path.c_str(), text.data(), text.size()), 0u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string stored = ReadFile(path);
  // The writer adds a newline, which the ring import below has to accept.
  EXPECT_EQ(stored, text + "\n");
  RingPtr back;
  ASSERT_EQ(ImportRing(stored, &back), 0u);
  EXPECT_EQ(KeySafeUserRing_GetNumKeys(back.get()), 2u);
  std::string cachePath = dir.path + "/cache";
  // The cache export counts its terminator, which must not go into the file.
  ASSERT_EQ(CryptoFile_WriteSecretText(cachePath.c_str(), cache.text, cache.size - 1), 0u);
  ASSERT_EQ(stat(cachePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(KeySafeErrorTest, EveryCodeHasItsTextAndEnglishPart) {
  const struct {
    KeySafeError err;
    const char *msgString;
  } kTexts[] = {
      {KEYSAFE_ERROR_SUCCESS, "@&!*@*@(msg.keysafe.success)The operation completed successfully"},
      {KEYSAFE_ERROR_MEM, "@&!*@*@(msg.keysafe.mem)Memory exhausted"},
      {KEYSAFE_ERROR_FAILED, "@&!*@*@(msg.keysafe.failed)Cryptography failed"},
      {KEYSAFE_ERROR_NEED_KEY, "@&!*@*@(msg.keysafe.needKey)Required key was not supplied"},
      {KEYSAFE_ERROR_BAD_FORMAT, "@&!*@*@(msg.keysafe.badFormat)Import data format not recognized"},
      {KEYSAFE_ERROR_UNKNOWN, "@&!*@*@(msg.keysafe.unknown)Unknown error"},
      {KEYSAFE_ERROR_LOCKED, "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe"},
      {KEYSAFE_ERROR_EMPTY, "@&!*@*@(msg.keysafe.empty)Key safe contains no locators"},
      {KEYSAFE_ERROR_IO, "@&!*@*@(msg.keysafe.io)I/O error"},
      {KEYSAFE_ERROR_LOCATOR, "@&!*@*@(msg.keysafe.locator)Key locator error"},
      {KEYSAFE_ERROR_PARAM, "@&!*@*@(msg.keysafe.param)Bad parameter"},
      {11, "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error"},
      {0xFFFFFFFF, "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error"},
  };
  for (const auto &t : kTexts) {
    SCOPED_TRACE(t.err);
    EXPECT_STREQ(KeySafeError_ToMsgString(t.err), t.msgString);
    // What follows the first ')' is the plain English text, so one table checks both functions.
    EXPECT_STREQ(KeySafeError_ToString(t.err), strchr(t.msgString, ')') + 1);
  }
}

}  // namespace
