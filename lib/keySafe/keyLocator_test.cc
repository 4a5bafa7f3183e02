/*
 * Exercises key locators from creation to cached keys: building them, walking lists, following a
 * link through a callback until a key comes out, and keeping such keys in a state's cache. Replies
 * come from a CallbackData record that the test owns and changes between follows, which lets it
 * steer an answer and count how often it was asked for. The cache tests fill a state through
 * FillCache and look entries up through FindByRole, whose callback refuses, so a key found there
 * can only have come from the cache. Locators and states sit in holders, while extracted keys are
 * freed by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptoTestUtil.h"
#include "keySafeTestUtil.h"
#include "configTestHook.h"
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keyLocator.h"
#include "logCapture.h"

namespace {

using namespace cryptoTest;
using namespace keySafeTest;

// What the callbacks below hand back, and how often they ran.
struct CallbackData {
  std::string reply;
  // When set, the reported size takes in the zero byte after the text, so a reply of "abc" is
  // reported as 4 bytes instead of 3.
  bool countTerminator = false;
  bool refuse = false;
  // Goes up before the refusal is looked at, so refused calls count too.
  int calls = 0;
};

// The buffer is malloc'ed anew for each answer and handed over to the caller; nothing here frees
// it. On a refusal data and size are left unwritten.
Bool ReplyCallback(KeyLocatorState *, void *context, const KeyLocatorIndirect *, uint8 **data,
                   size_t *size) {
  CallbackData *cd = static_cast<CallbackData *>(context);
  cd->calls++;
  if (cd->refuse) {
    return FALSE;
  }
  *data = static_cast<uint8 *>(malloc(cd->reply.size() + 1));
  // Copies the terminator whatever size is reported, so only the size differs between the two
  // settings of countTerminator.
  memcpy(*data, cd->reply.c_str(), cd->reply.size() + 1);
  *size = cd->reply.size() + (cd->countTerminator ? 1 : 0);
  return TRUE;
}

// Uses EXPECT because the ASSERT macros return without a value, which a function with a result
// cannot do.
LocatorPtr Passphrase() {
  KeyLocator *kl = NULL;
  EXPECT_EQ(KeyLocator_CreateLinkToPassphrase(&kl), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  return LocatorPtr(kl);
}

// Copies the bytes out, so the result stays usable after the caller has freed the key.
Bytes KeyBytes(const CryptoKey *key) {
  const uint8 *d;
  size_t n;
  CryptoKey_GetKeyData(key, &d, &n);
  return Bytes(d, d + n);
}

TEST(KeyLocatorTest, TypesClassesAndIds) {
  // Indexed by the numeric type: slot 0 is the invalid type and slots 1 to 8 are the legal ones,
  // which is why 9 is refused below.
  const KeyLocatorClass kClasses[] = {
      KEYLOCATOR_CLASS_INVALID,  KEYLOCATOR_CLASS_ATOMIC,   KEYLOCATOR_CLASS_ATOMIC,
      KEYLOCATOR_CLASS_INDIRECT, KEYLOCATOR_CLASS_INDIRECT, KEYLOCATOR_CLASS_INDIRECT,
      KEYLOCATOR_CLASS_INDIRECT, KEYLOCATOR_CLASS_COMPOUND, KEYLOCATOR_CLASS_COMPOUND,
  };
  EXPECT_FALSE(KeyLocatorIsTypeLegal(KEYLOCATOR_TYPE_INVALID));
  EXPECT_FALSE(KeyLocatorIsTypeLegal((KeyLocatorType)9));
  for (int t = 1; t <= 8; t++) {
    EXPECT_TRUE(KeyLocatorIsTypeLegal((KeyLocatorType)t));
    EXPECT_EQ(KeyLocatorTypeToClass((KeyLocatorType)t), kClasses[t]);
    // Types 3 to 6 are exactly the ones with the INDIRECT class in the table above, so only links
    // can have their keys cached.
    EXPECT_EQ(KeyLocatorCanCacheType((KeyLocatorType)t), t >= 3 && t <= 6);
  }
  LocatorPtr a = Passphrase(), b = Passphrase();
  const KeyLocatorIndirect *ia = KeyLocator_GetIndirect(a.get());
  EXPECT_EQ(strlen(ia->uniqueId), 12u);
  // The cache finds keys by this id, so two passphrase locators sharing one would be given each
  // other's key.
  EXPECT_STRNE(ia->uniqueId, KeyLocator_GetIndirect(b.get())->uniqueId);
  EXPECT_EQ(KeyLocator_GetPair(a.get()), nullptr);
  // The key generation text: algorithms, rounds and a 16-byte salt, in order.
  std::string gen(ia->phrase.keyGenData, ia->phrase.keyGenDataSize);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // salt after it differs from one locator to the next.
  EXPECT_EQ(gen.rfind("pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=", 0), 0u) << gen;
  CryptoDict *dict;
  ASSERT_EQ(CryptoDict_CreateAndImport(gen.data(), gen.size(), &dict), 0u);
  OutBytes salt;
  ASSERT_EQ(CryptoDict_GetBase64(dict, "salt", &salt.data, &salt.size), 0u);
  EXPECT_EQ(salt.size, 16u);
  CryptoDict_Free(dict);

  KeyLocator *n;
  ASSERT_EQ(KeyLocator_CreateNull(&n), 0u);
  LocatorPtr hold(n);
  CryptoKey *key = NULL;
  // A null locator holds no key, and the refusal must leave the output pointer at NULL.
  EXPECT_EQ(KeyLocator_Extract(n, &key), (KeyLocError)KEYLOC_ERROR_WRONG_TYPE);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(KeyLocator_GetIndirect(n), nullptr);
}

TEST(KeyLocatorTest, ListOperationsKeepOrderAndRefuseOtherTypes) {
  KeyLocator *list, *a, *b, *c;
  ASSERT_EQ(KeyLocator_CreateList(&list), 0u);
  LocatorPtr hold(list);
  ASSERT_EQ(KeyLocator_CreateNull(&a), 0u);
  ASSERT_EQ(KeyLocator_CreateNull(&b), 0u);
  ASSERT_EQ(KeyLocator_CreateNull(&c), 0u);
  EXPECT_TRUE(KeyLocator_ListIsEmpty(list));
  // Puts b in first, a before it and c after it, so each of the three ways of adding has a part in
  // the order a, b, c.
  EXPECT_TRUE(KeyLocator_ListAddLast(list, b));
  EXPECT_TRUE(KeyLocator_ListAddFirst(list, a));
  EXPECT_TRUE(KeyLocator_ListAddAfter(list, b, c));
  EXPECT_EQ(KeyLocator_ListFirst(list), a);
  EXPECT_EQ(KeyLocator_ListNext(list, a), b);
  EXPECT_EQ(KeyLocator_ListNext(list, b), c);
  EXPECT_EQ(KeyLocator_ListNext(list, c), nullptr);
  EXPECT_EQ(KeyLocator_ListPrev(list, a), nullptr);
  EXPECT_EQ(KeyLocator_ListLast(list), c);
  // Removing takes b out without destroying it, so it can go back in elsewhere: a, b, c becomes a,
  // c and then b, a, c.
  EXPECT_TRUE(KeyLocator_ListRemove(list, b));
  EXPECT_TRUE(KeyLocator_ListAddBefore(list, a, b));
  EXPECT_EQ(KeyLocator_ListFirst(list), b);
  EXPECT_EQ(KeyLocator_ListPrev(list, a), b);
  // Other types do nothing.
  EXPECT_FALSE(KeyLocator_ListAddLast(a, c));
  // FALSE for something that is not a list does not promise a first element, as the next check
  // shows.
  EXPECT_FALSE(KeyLocator_ListIsEmpty(a));
  EXPECT_EQ(KeyLocator_ListFirst(a), nullptr);
}

// The derivation is compared with itself on a clone and then with a separate implementation, so a
// mistake made the same way in both follows would still show.
TEST(KeyLocatorTest, PassphraseFollowsToItsPBKDF2Key) {
  LocatorPtr phrase = Passphrase();
  CallbackData cd{"correct horse"};
  KeyLocator *result = NULL;
  ASSERT_EQ(KeyLocator_Follow(NULL, phrase.get(), ReplyCallback, &cd, &result),
            (KeyLocError)KEYLOC_ERROR_SUCCESS);
  LocatorPtr leaf(result);
  ASSERT_EQ(KeyLocator_GetType(result), KEYLOCATOR_TYPE_KEY);
  CryptoKey *key;
  ASSERT_EQ(KeyLocator_Extract(result, &key), 0u);
  Bytes derived = KeyBytes(key);
  // The extracted key is freed on its own; the leaf it came from belongs to the holder.
  CryptoKey_Free(key);
  EXPECT_EQ(derived.size(), 16u);

  // The same passphrase on a copy derives the same key.
  KeyLocator *copy;
  ASSERT_EQ(KeyLocator_Clone(phrase.get(), &copy), 0u);
  LocatorPtr holdCopy(copy);
  ASSERT_EQ(KeyLocator_FollowExtract(NULL, copy, FALSE, ReplyCallback, &cd, &key), 0u);
  EXPECT_EQ(KeyBytes(key), derived);
  CryptoKey_Free(key);

  // The openssl tool derives the same bytes from the stored salt.
  if (!HaveOpensslTool()) {
    // Leaves out only the comparison with the tool; the checks above have already run.
    GTEST_SKIP() << "no openssl tool";
  }
  const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(phrase.get());
  CryptoDict *dict;
  ASSERT_EQ(CryptoDict_CreateAndImport(ind->phrase.keyGenData, ind->phrase.keyGenDataSize, &dict),
            0u);
  OutBytes salt;
  ASSERT_EQ(CryptoDict_GetBase64(dict, "salt", &salt.data, &salt.size), 0u);
  CryptoDict_Free(dict);
  // Length, digest and rounds repeat what the key generation text names: 16 bytes for AES-128,
  // SHA-1 and 1000. The salt is stored as base64 but the tool takes hex, hence the conversion.
  CommandResult r =
      RunCommand("openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt 'pass:correct horse' "
                 "-kdfopt hexsalt:" +
                 ToHex(salt.data, salt.size) + " -kdfopt iter:1000 PBKDF2");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(HexDigitsOf(r.out), ToHex(derived));
}

TEST(KeyLocatorTest, FollowingNeedsACallbackThatAnswers) {
  LocatorPtr phrase = Passphrase();
  KeyLocator *result = NULL;
  EXPECT_EQ(KeyLocator_Follow(NULL, phrase.get(), NULL, NULL, &result),
            (KeyLocError)KEYLOC_ERROR_NO_CALLBACK);
  KeyLocatorState *s;
  // A state made without a callback does not help: neither the argument nor the state can supply
  // an answer, so the error stays the same.
  ASSERT_TRUE(KeyLocator_AllocState(NULL, NULL, &s));
  StatePtr state(s);
  EXPECT_EQ(KeyLocator_Follow(s, phrase.get(), NULL, NULL, &result),
            (KeyLocError)KEYLOC_ERROR_NO_CALLBACK);
  CallbackData cd;
  cd.refuse = true;
  EXPECT_EQ(KeyLocator_Follow(NULL, phrase.get(), ReplyCallback, &cd, &result),
            (KeyLocError)KEYLOC_ERROR_CALLBACK);
  EXPECT_EQ(result, nullptr);
  KeyLocator *n;
  ASSERT_EQ(KeyLocator_CreateNull(&n), 0u);
  LocatorPtr holdNull(n);
  // The callback is still set to refuse, so getting WRONG_TYPE and not CALLBACK shows that the
  // type is judged before any answer is used.
  EXPECT_EQ(KeyLocator_Follow(NULL, n, ReplyCallback, &cd, &result),
            (KeyLocError)KEYLOC_ERROR_WRONG_TYPE);
  CryptoKey *key = NULL;
  EXPECT_EQ(KeyLocator_FollowExtract(NULL, n, FALSE, ReplyCallback, &cd, &key),
            (KeyLocError)KEYLOC_ERROR_WRONG_TYPE);
}

// A passphrase locator made in memory whose key generation text asks for
// more rounds than a stored text may derives nothing: it is refused as a
// crypto failure once the passphrase is in, before the derivation.
TEST(KeyLocatorTest, PassphraseAskingForTooManyRoundsDerivesNothing) {
  // The first value is one above the limit of 100000, the second is the largest signed 32-bit
  // number.
  for (const char *rounds : {"100001", "2147483647"}) {
    SCOPED_TRACE(rounds);
    LocatorPtr phrase = Passphrase();
    // The accessor gives a const view; the cast lets the test swap the text inside a locator that
    // is otherwise well formed.
    KeyLocatorIndirect *ind =
        const_cast<KeyLocatorIndirect *>(KeyLocator_GetIndirect(phrase.get()));
    // The padding signs of the salt are written as %3d because a plain '=' separates name and
    // value in this text.
    std::string gen = std::string("pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=") + rounds +
                      ":salt=AAECAwQFBgcICQoLDA0ODw%3d%3d";
    // The old text is freed before its pointer is overwritten, and the size is replaced along with
    // it because the text is handled by its length.
    Crypto_FreeString(ind->phrase.keyGenData);
    ind->phrase.keyGenData = strdup(gen.c_str());
    ind->phrase.keyGenDataSize = gen.size();
    CallbackData cd{"correct horse"};
    // Has to exist before the follow, or the message would be logged before anything captures it.
    testSupport::LogCapture log;
    KeyLocator *result = NULL;
    EXPECT_EQ(KeyLocator_Follow(NULL, phrase.get(), ReplyCallback, &cd, &result),
              (KeyLocError)KEYLOC_ERROR_CRYPTO);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(log.Logged(std::string("KeyLocator_Follow: ") + rounds +
                           " key-derivation rounds asked for, more than the 100000 allowed\n"))
        << log.logs();
  }
}

TEST(KeyLocatorTest, LinkCallbackTextMustNotCountItsTerminator) {
  KeyLocator *ldap;
  ASSERT_EQ(KeyLocator_CreateLinkToLDAP(NULL, NULL, 389, TRUE, "cn=keys", &ldap), 0u);
  LocatorPtr hold(ldap);
  CallbackData cd{"tarnex:key/role/abc/server"};
  cd.countTerminator = true;
  KeyLocator *result = NULL;
  // The text has 26 characters, but with countTerminator set 27 are reported, so a zero byte
  // becomes part of the locator text and it is refused.
  EXPECT_EQ(KeyLocator_Follow(NULL, ldap, ReplyCallback, &cd, &result),
            (KeyLocError)KEYLOC_ERROR_BAD_TEXT);
  cd.countTerminator = false;
  ASSERT_EQ(KeyLocator_Follow(NULL, ldap, ReplyCallback, &cd, &result),
            (KeyLocError)KEYLOC_ERROR_SUCCESS);
  LocatorPtr holdResult(result);
  // Follow takes a single step: the result is the next link, here a role, and not yet a key.
  EXPECT_EQ(KeyLocator_GetType(result), KEYLOCATOR_TYPE_ROLE);
  // An empty reply is no locator either. The earlier result is safe to leave in the variable,
  // since holdResult keeps its own pointer to it.
  cd.reply = "";
  EXPECT_EQ(KeyLocator_Follow(NULL, ldap, ReplyCallback, &cd, &result),
            (KeyLocError)KEYLOC_ERROR_BAD_TEXT);
}

TEST(KeyLocatorTest, ALoopOfLinksEndsWithAnError) {
  KeyLocator *role;
  ASSERT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &role), 0u);
  LocatorPtr hold(role);
  CallbackData cd{"tarnex:key/role/abc/server"};
  CryptoKey *key = NULL;
  // Each answer is again a role link, so the chain never reaches a key and the follow has to give
  // up by itself.
  EXPECT_EQ(KeyLocator_FollowExtract(NULL, role, FALSE, ReplyCallback, &cd, &key),
            (KeyLocError)KEYLOC_ERROR_BAD_TEXT);
  EXPECT_EQ(key, nullptr);
  // More than one call shows that links were really followed before the error, not that the first
  // answer was refused.
  EXPECT_GT(cd.calls, 1);
}

TEST(KeyLocatorTest, CacheAnswersTheSecondFollowInAnyLetterCase) {
  CallbackData cd{"pw"};
  KeyLocatorState *s;
  ASSERT_TRUE(KeyLocator_AllocState(ReplyCallback, &cd, &s));
  StatePtr state(s);
  LocatorPtr phrase = Passphrase();
  CryptoKey *first, *second;
  // Disabled at creation: nothing is kept.
  ASSERT_EQ(KeyLocator_FollowExtract(s, phrase.get(), TRUE, NULL, NULL, &first), 0u);
  CryptoKey_Free(first);
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 0u);
  KeyLocator_EnableKeyCache(s);
  // The follow made with the cache off has already counted once; starting again from zero makes
  // the count below cover only follows with the cache on.
  cd.calls = 0;
  // No callback is passed here, so the one given to KeyLocator_AllocState answers.
  ASSERT_EQ(KeyLocator_FollowExtract(s, phrase.get(), TRUE, NULL, NULL, &first), 0u);
  KeyLocator *copy;
  ASSERT_EQ(KeyLocator_Clone(phrase.get(), &copy), 0u);
  LocatorPtr holdCopy(copy);
  char *id = const_cast<KeyLocatorIndirect *>(KeyLocator_GetIndirect(copy))->uniqueId;
  // Swaps the case of each letter in the clone's id, so it matches the original only when case is
  // ignored.
  for (char *p = id; *p != '\0'; p++) {
    *p = islower((unsigned char)*p) ? (char)toupper((unsigned char)*p)
                                    : (char)tolower((unsigned char)*p);
  }
  // A new passphrase would derive a different key, so equal bytes below mean that the callback was
  // not asked again.
  cd.reply = "another passphrase";
  ASSERT_EQ(KeyLocator_FollowExtract(s, copy, TRUE, NULL, NULL, &second), 0u);
  EXPECT_EQ(cd.calls, 1);
  EXPECT_EQ(KeyBytes(first), KeyBytes(second));
  CryptoKey_Free(first);
  CryptoKey_Free(second);
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 1u);
  // Disabled: kept, but not found.
  KeyLocator_DisableKeyCache(s);
  // The callback is asked a second time although the entry is still there, and the newly derived
  // key is not added, so the size stays at 1.
  ASSERT_EQ(KeyLocator_FollowExtract(s, copy, TRUE, NULL, NULL, &second), 0u);
  EXPECT_EQ(cd.calls, 2);
  CryptoKey_Free(second);
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 1u);
}

// Fills the cache with keys under the ids "id0", "id1", ...
void FillCache(KeyLocatorState *s, int count, std::vector<KeyPtr> *keys) {
  for (int i = 0; i < count; i++) {
    // The pattern depends on the index, which lets a test tell from the bytes which entry it got:
    // id1 holds Pattern(16, 101).
    keys->push_back(MakeKey("AES-128", Pattern(16, i + 100)));
    std::string id = "id" + std::to_string(i);
    std::string text = "tarnex:key/role/" + id + "/server";
    KeyLocator *role;
    ASSERT_EQ(KeyLocator_Import(text.c_str(), &role), 0u);
    LocatorPtr hold(role);
    // A callback handing out the key's own leaf text puts it in the cache.
    KeyLocator *leaf;
    ASSERT_EQ(KeyLocator_CreateLeaf(keys->back().get(), &leaf), 0u);
    LocatorPtr holdLeaf(leaf);
    char *leafText;
    ASSERT_EQ(KeyLocator_Export(leaf, &leafText), 0u);
    // The reply is a std::string with its own copy, so the exported text can be freed at once.
    CallbackData cd{leafText};
    Crypto_FreeString(leafText);
    CryptoKey *key;
    ASSERT_EQ(KeyLocator_FollowExtract(s, role, TRUE, ReplyCallback, &cd, &key), 0u);
    CryptoKey_Free(key);
  }
}

// A miss comes back as KEYLOC_ERROR_CALLBACK and leaves bytes untouched; they are written only
// when a key was found.
KeyLocError FindByRole(KeyLocatorState *s, const char *id, Bytes *bytes) {
  std::string text = std::string("tarnex:key/role/") + id + "/server";
  KeyLocator *role;
  EXPECT_EQ(KeyLocator_Import(text.c_str(), &role), 0u);
  LocatorPtr hold(role);
  CallbackData cd;
  cd.refuse = true;
  CryptoKey *key = NULL;
  KeyLocError err = KeyLocator_FollowExtract(s, role, TRUE, ReplyCallback, &cd, &key);
  if (key != NULL) {
    *bytes = KeyBytes(key);
    CryptoKey_Free(key);
  }
  return err;
}

TEST(KeyLocatorTest, CacheKeepsFiftyEntriesDroppingTheOldest) {
  StatePtr state = CachingState();
  KeyLocatorState *s = state.get();
  std::vector<KeyPtr> keys;
  // Makes id0 to id50, one more than fits, so adding id50 pushes out id0.
  FillCache(s, 51, &keys);
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 50u);
  Bytes b;
  EXPECT_EQ(FindByRole(s, "id0", &b), (KeyLocError)KEYLOC_ERROR_CALLBACK);
  // id1 is now the oldest entry left; asking in capitals checks again that case does not matter.
  ASSERT_EQ(FindByRole(s, "ID1", &b), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  EXPECT_EQ(b, Pattern(16, 101));
  ASSERT_EQ(FindByRole(s, "id50", &b), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  EXPECT_EQ(b, Pattern(16, 150));
  KeyLocator_ClearKeyCache(s);
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 0u);
}

TEST(KeyLocatorTest, CacheExportAndImport) {
  KeyLocatorState *s;
  ASSERT_TRUE(KeyLocator_AllocState(NULL, NULL, &s));
  StatePtr state(s);
  OutText text;
  EXPECT_EQ(KeyLocator_ExportKeyCache(s, &text.text, &text.size),
            (KeyLocError)KEYLOC_ERROR_CACHE_DISABLED);
  EXPECT_EQ(KeyLocator_ImportKeyCache(s, "size=0", 6), (KeyLocError)KEYLOC_ERROR_CACHE_DISABLED);
  KeyLocator_EnableKeyCache(s);
  ASSERT_EQ(KeyLocator_ExportKeyCache(s, &text.text, &text.size), 0u);
  EXPECT_STREQ(text.text, "size=0");
  // Six characters and the terminator. Export counts the terminator but import must not be given
  // it, hence the full.size - 1 further down.
  EXPECT_EQ(text.size, 7u);

  std::vector<KeyPtr> keys;
  FillCache(s, 3, &keys);
  OutText full;
  ASSERT_EQ(KeyLocator_ExportKeyCache(s, &full.text, &full.size), 0u);
  std::string t(full.text);
  EXPECT_EQ(full.size, t.size() + 1);
  // Newest first; the keys wrapped, never in the clear.
  EXPECT_EQ(t.rfind("size=3:uniqueId0=id2:expKey0=", 0), 0u) << t;
  EXPECT_NE(t.find(":uniqueId2=id0:expKey2="), std::string::npos) << t;
  EXPECT_EQ(t.find(ToHex(Pattern(16, 100))), std::string::npos);

  // Import reverses the order: the oldest of the text is dropped first.
  KeyLocator_ClearKeyCache(s);
  ASSERT_EQ(KeyLocator_ImportKeyCache(s, full.text, full.size - 1), 0u);
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 3u);
  OutText again;
  ASSERT_EQ(KeyLocator_ExportKeyCache(s, &again.text, &again.size), 0u);
  // The text lists id2, id1, id0 and each entry read goes in as the newest, so id0 ends up in
  // front.
  EXPECT_EQ(std::string(again.text).rfind("size=3:uniqueId0=id0:", 0), 0u) << again.text;
  Bytes b;
  ASSERT_EQ(FindByRole(s, "Id1", &b), 0u);
  EXPECT_EQ(b, Pattern(16, 101));

  // The password is a setting; the default reads what the default wrote.
  ConfigTestHook_Set(KEYLOCATOR_PASSWORD_SETTING, "other");
  EXPECT_EQ(KeyLocator_ImportKeyCache(s, full.text, full.size - 1),
            (KeyLocError)KEYLOC_ERROR_CRYPTO);
  // A failed import does not keep the old content: the three entries from before are gone.
  EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 0u);
  // Goes back to the default password, under which the text was written; with "other" still set
  // the import below would fail.
  ConfigTestHook_Set(KEYLOCATOR_PASSWORD_SETTING, NULL);
  ASSERT_EQ(KeyLocator_ImportKeyCache(s, full.text, full.size - 1), 0u);
}

TEST(KeyLocatorTest, CacheImportEdgeCasesLeaveItEmpty) {
  StatePtr state = CachingState();
  KeyLocatorState *s = state.get();
  std::vector<KeyPtr> keys;
  FillCache(s, 2, &keys);
  OutText full;
  ASSERT_EQ(KeyLocator_ExportKeyCache(s, &full.text, &full.size), 0u);
  std::string t(full.text);
  // Cuts out the first entry without its leading colon, for a text that claims two entries but
  // holds one.
  std::string entry0 = t.substr(t.find("uniqueId0"), t.find(":uniqueId1") - t.find("uniqueId0"));
  // The first two cases break the count: 51 is over the limit of 50, and two entries are announced
  // where one follows. The last reuses really wrapped keys, so that import gets far enough to see
  // that "a" and "A" are the same id; the 8 skips the length of "expKey0=".
  const struct {
    std::string text;
    KeyLocError err;
  } kCases[] = {
      {"size=51", KEYLOC_ERROR_CACHE_ENTRIES},
      {"size=2:" + entry0, KEYLOC_ERROR_CACHE_ENTRIES},
      {"nosize=1", KEYLOC_ERROR_CRYPTO},
      {"size=two", KEYLOC_ERROR_CRYPTO},
      {"size=1:uniqueId0=a:expKey0=%21", KEYLOC_ERROR_CRYPTO},
      {"size=1:uniqueId0=a:expKey0=AAAA", KEYLOC_ERROR_CRYPTO},
      {"size=2:uniqueId0=a:expKey0=" +
           t.substr(t.find("expKey0=") + 8, t.find(":uniqueId1") - t.find("expKey0=") - 8) +
           ":uniqueId1=A:expKey1=" + t.substr(t.find("expKey1=") + 8),
       KEYLOC_ERROR_CACHE_DUPLICATE},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    // Puts an entry in before each case, so a size of 0 afterwards proves that the failed import
    // emptied the cache.
    FillCache(s, 1, &keys);
    EXPECT_EQ(KeyLocator_ImportKeyCache(s, c.text.data(), c.text.size()), c.err);
    EXPECT_EQ(KeyLocator_GetKeyCacheSize(s), 0u);
  }
}

}  // namespace
