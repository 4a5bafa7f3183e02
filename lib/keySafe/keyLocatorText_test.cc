/*
 * Checks that key locators survive the trip through their text and that damaged texts are refused
 * with the right error. Fixed texts go through Import and Export below, which wrap the library
 * calls and own the results, and are compared as text; random trees are exported, read back and
 * compared node by node with ExpectSameTree. Further tests change the settings for the password
 * and for the bound on key-derivation rounds. These settings outlive a single call, so a test that
 * changes one puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "cryptoTestUtil.h"
#include "keySafeTestUtil.h"
#include "configTestHook.h"
#include "crypto.h"
#include "cryptoKey.h"
#include "cryptoPassword.h"
#include "cryptoRSA.h"
#include "hostFaults.h"
#include "keyLocator.h"
#include "logCapture.h"

namespace {

using namespace cryptoTest;
using namespace keySafeTest;

// The text of a locator, without its terminator.
std::string Export(const KeyLocator *kl) {
  // Stays NULL if the export fails, and the helper then gives an empty string after reporting the
  // failure.
  char *text = NULL;
  EXPECT_EQ(KeyLocator_Export(kl, &text), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  std::string s = text == NULL ? "" : text;
  Crypto_FreeString(text);
  return s;
}

// Replaces what `out` held, also on failure, so pointers taken from the earlier locator are
// invalid after the call. Each failing import is also checked to have left the result NULL.
KeyLocError Import(const std::string &text, LocatorPtr *out) {
  KeyLocator *kl = NULL;
  KeyLocError err = KeyLocator_Import(text.c_str(), &kl);
  out->reset(kl);
  if (err != KEYLOC_ERROR_SUCCESS) {
    EXPECT_EQ(kl, nullptr);
  }
  return err;
}

// The form the export writes: '<', '-' and '>' become %3c, %2d and %3e, with lowercase digits.
const char kNullText[] = "tarnex:key/null/%3cTARNEX%2dEMPTYSTRING%3e";
// The same locator without the scheme, as it stands inside lists and pairs.
const char kNullBody[] = "null/%3cTARNEX%2dEMPTYSTRING%3e";

// Runs each text through an import and, where that succeeds, an export. The second text is the
// normal form, which differs from the input where the input used raw markers, other letter case or
// needless escapes.
TEST(KeyLocatorTextTest, TextsAsATable) {
  const std::string nullBody = kNullBody;
  // 200 nested lists, well formed apart from their depth, so the refusal comes from the nesting
  // bound of 64.
  const std::string deep = "tarnex:key/" + [] {
    std::string open, close;
    for (int i = 0; i < 200; i++) {
      open += "list/(";
      close += ")";
    }
    return open + close;
  }();
  // Some rows turn on where reading stops. "()x" fails because only a slash may follow a list at
  // the top, while "()/ignored" passes with its tail dropped. The port "%2d12x" reads as -12 and
  // "none" as 0. A pair without its third part fails since an empty field is refused, and "%21%21"
  // is "!!", which is not Base64. "rawkey/abc" is readable text but no key, hence the crypto
  // error.
  const struct {
    std::string in;
    KeyLocError err;
    std::string out;  // the text exported again ("" for the input itself)
  } kCases[] = {
      // The null locator; its marker escaped or raw, any letter case.
      {kNullText, KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/null/<TARNEX-EMPTYSTRING>", KEYLOC_ERROR_SUCCESS, kNullText},
      {"TarNex:KEY/NULL/%3Ctarnex%2Demptystring%3E", KEYLOC_ERROR_SUCCESS, kNullText},
      {"tarnex:key/null/<tarnex-emptystring>", KEYLOC_ERROR_SUCCESS, kNullText},
      {"tarnex:key/null/abc", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/null/", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/null/<TARNEX-NULL>", KEYLOC_ERROR_BAD_TEXT, ""},
      // Lists.
      {"tarnex:key/list/()", KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/list/(" + nullBody + ")", KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/list/(" + nullBody + ",null/<TARNEX-EMPTYSTRING>)", KEYLOC_ERROR_SUCCESS,
       "tarnex:key/list/(" + nullBody + "," + nullBody + ")"},
      {"tarnex:key/list/(list/(),list/(" + nullBody + "))", KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/list/(<TARNEX-EMPTYSTRING>)", KEYLOC_ERROR_SUCCESS, "tarnex:key/list/()"},
      {"tarnex:key/list/(<TARNEX-NULL>)", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/list/(" + nullBody, KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/list/" + nullBody, KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/list/()x", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/list/()/ignored", KEYLOC_ERROR_SUCCESS, "tarnex:key/list/()"},
      {"tarnex:key/list/(bogus/x)", KEYLOC_ERROR_BAD_TEXT, ""},
      {deep, KEYLOC_ERROR_BAD_TEXT, ""},
      // Pairs: the keyed hash name escaped, the locked data Base64.
      {"tarnex:key/pair/(" + nullBody + ",HMAC%2dSHA%2d1,AAEC)", KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/pair/(" + nullBody + ",HMAC-SHA-1,AAEC)", KEYLOC_ERROR_SUCCESS,
       "tarnex:key/pair/(" + nullBody + ",HMAC%2dSHA%2d1,AAEC)"},
      {"tarnex:key/pair/(" + nullBody + ",HMAC%2dMD9,AAEC)", KEYLOC_ERROR_CRYPTO, ""},
      {"tarnex:key/pair/(" + nullBody + ",HMAC%2dSHA%2d1,%21%21)", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/pair/(" + nullBody + ",HMAC%2dSHA%2d1)", KEYLOC_ERROR_BAD_TEXT, ""},
      // Roles.
      {"tarnex:key/role/abc/server", KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/role/abc/Server", KEYLOC_ERROR_SUCCESS, "tarnex:key/role/abc/server"},
      {"tarnex:key/role/abc/ADMINRECOVERY", KEYLOC_ERROR_SUCCESS,
       "tarnex:key/role/abc/adminRecovery"},
      {"tarnex:key/role/abc/admin", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/role/<TARNEX-NULL>/server", KEYLOC_ERROR_BAD_TEXT, ""},
      // LDAP: server and domain may be NULL; the port's leading digits.
      {"tarnex:key/ldap/id1/<TARNEX-NULL>/<TARNEX-NULL>/389/TRUE/ou%3dkeys", KEYLOC_ERROR_SUCCESS,
       ""},
      {"tarnex:key/ldap/id1/srv/dom/%2d12x/false/p", KEYLOC_ERROR_SUCCESS,
       "tarnex:key/ldap/id1/srv/dom/%2d12/FALSE/p"},
      {"tarnex:key/ldap/id1/srv/dom/none/TRUE/p", KEYLOC_ERROR_SUCCESS,
       "tarnex:key/ldap/id1/srv/dom/0/TRUE/p"},
      {"tarnex:key/ldap/id1/srv/dom/1/maybe/p", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/ldap/<TARNEX-NULL>/srv/dom/1/TRUE/p", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/ldap/id1/srv/dom/1/TRUE", KEYLOC_ERROR_BAD_TEXT, ""},
      // Scripts: the signature is carried as a terminated string.
      {"tarnex:key/script/id/bin%2fget/<TARNEX-NULL>", KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/script/id/p/sig", KEYLOC_ERROR_SUCCESS, "tarnex:key/script/id/p/sig%00"},
      {"tarnex:key/phrase/id/rounds%3d1000", KEYLOC_ERROR_SUCCESS, ""},
      // A key generation text that asks for more rounds than a stored text
      // may is damaged; other faults are the derivation's to find.
      {"tarnex:key/phrase/id/rounds%3d100000", KEYLOC_ERROR_SUCCESS, ""},
      {"tarnex:key/phrase/id/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%"
       "3d100001%3asalt%3dAAAA",
       KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/phrase/id/rounds%3d2147483647", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/list/(phrase/id/rounds%3d4294967295)", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/phrase/id/rounds%3dabc", KEYLOC_ERROR_SUCCESS, ""},
      // Escapes: one hex digit at the end, or no hex digits.
      {"tarnex:key/role/abc/serve%7", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/role/abc/%zzserver", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/ro%6ce/abc/server", KEYLOC_ERROR_SUCCESS, "tarnex:key/role/abc/server"},
      // Scheme and type names.
      {"", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:lock/" + nullBody, KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/bogus/x", KEYLOC_ERROR_BAD_TEXT, ""},
      {"tarnex:key/rawkey/abc", KEYLOC_ERROR_CRYPTO, ""},
  };
  for (const auto &c : kCases) {
    // Names the input in any failure message, as all rows share the assertions below.
    SCOPED_TRACE(c.in);
    LocatorPtr kl;
    // A mismatch here ends the whole test, so later rows are not run.
    ASSERT_EQ(Import(c.in, &kl), c.err);
    if (c.err == KEYLOC_ERROR_SUCCESS) {
      EXPECT_EQ(Export(kl.get()), c.out.empty() ? c.in : c.out);
    }
  }
}

TEST(KeyLocatorTextTest, NullLocatorExportsWithItsTerminator) {
  KeyLocator *kl;
  ASSERT_EQ(KeyLocator_CreateNull(&kl), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  LocatorPtr hold(kl);
  char *text = NULL;
  ASSERT_EQ(KeyLocator_Export(kl, &text), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  // Takes one byte past the text's length, and `sizeof` counts the terminator too, so the final
  // zero is part of the comparison.
  EXPECT_EQ(std::string(text, strlen(kNullText) + 1), std::string(kNullText, sizeof kNullText));
  Crypto_FreeString(text);
}

TEST(KeyLocatorTextTest, ImportedFieldsHoldTheirValues) {
  LocatorPtr kl;
  // The minus sign stands unescaped here: the reader treats only '%' and the delimiter specially,
  // so a text need not be escaped as fully as the export does it.
  ASSERT_EQ(Import("tarnex:key/ldap/id1/<TARNEX-NULL>/<TARNEX-NULL>/-7/true/%c3%a9%2f", &kl),
            (KeyLocError)KEYLOC_ERROR_SUCCESS);
  const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(kl.get());
  ASSERT_NE(ind, nullptr);
  EXPECT_STREQ(ind->uniqueId, "id1");
  EXPECT_EQ(ind->ldap.server, nullptr);
  EXPECT_EQ(ind->ldap.domain, nullptr);
  EXPECT_EQ(ind->ldap.port, -7);
  EXPECT_TRUE(ind->ldap.useSSL);
  // The escapes give the bytes C3 A9 2F. The escaped slash belongs to the path and does not end
  // it.
  EXPECT_STREQ(ind->ldap.path, "\xc3\xa9/");

  // The signature unescapes to three bytes, 's', zero and 'g', and is cut at the zero.
  ASSERT_EQ(Import("tarnex:key/script/id/p/s%00g", &kl), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  // Fetched again because the import has replaced the locator that `ind` pointed into.
  ind = KeyLocator_GetIndirect(kl.get());
  EXPECT_EQ(ind->script.signatureSize, 2u);  // "s" and its terminator
  EXPECT_STREQ(reinterpret_cast<const char *>(ind->script.signature), "s");
}

TEST(KeyLocatorTextTest, CopyOfAKeyGenerationTextWithAZeroByteHoldsEveryByte) {
  // The copy once stopped at the zero byte but kept the counted size, so
  // reading or zeroing it ran past its end (found by the fuzz target).
  LocatorPtr kl;
  ASSERT_EQ(Import("tarnex:key/phrase/id/rounds%3d1%00salt%3dAA", &kl),
            (KeyLocError)KEYLOC_ERROR_SUCCESS);
  KeyLocator *copy = NULL;
  ASSERT_EQ(KeyLocator_Clone(kl.get(), &copy), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  LocatorPtr hold(copy);
  const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(copy);
  // "rounds=1" has 8 bytes, the zero is one and "salt=AA" has 7, which makes 16.
  ASSERT_EQ(ind->phrase.keyGenDataSize, 16u);
  // Both strings are built with an explicit length, since a C string would end at the zero byte.
  EXPECT_EQ(std::string(ind->phrase.keyGenData, 16), std::string("rounds=1\0salt=AA", 16));
  // The export writes the counted size, so equal texts show that the bytes after the zero were
  // copied as well.
  EXPECT_EQ(Export(copy), Export(kl.get()));
}

TEST(KeyLocatorTextTest, BytesAboveSevenBitsAreEscapedAndComeBack) {
  KeyLocator *kl;
  // The path holds each character with a meaning in the format: slash, comma, both parentheses,
  // percent and colon.
  ASSERT_EQ(KeyLocator_CreateLinkToLDAP("s\x80\xff", NULL, 1, FALSE, "a/b,c(d)e%f:g", &kl),
            (KeyLocError)KEYLOC_ERROR_SUCCESS);
  LocatorPtr hold(kl);
  std::string text = Export(kl);
  // The search starts at the slash after the id, so the test does not depend on the id's value.
  EXPECT_NE(text.find("/s%80%ff/<TARNEX-NULL>/1/FALSE/a%2fb%2cc%28d%29e%25f%3ag"),
            std::string::npos)
      << text;
  LocatorPtr back;
  ASSERT_EQ(Import(text, &back), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  // The high bytes come back unchanged, which also shows that they are not widened as negative
  // chars.
  EXPECT_STREQ(KeyLocator_GetIndirect(back.get())->ldap.server, "s\x80\xff");
  EXPECT_STREQ(KeyLocator_GetIndirect(back.get())->ldap.path, "a/b,c(d)e%f:g");
}

// ---- Random trees ----

// Every byte but zero, with the structural characters and bytes above 0x7F
// drawn often.
std::string RandomString(std::mt19937 &gen, bool allowEmpty) {
  static const char kStructural[] = "/,()%:=<>-";
  // Gives 0 to 11 bytes, or 1 to 12 when an empty string is not wanted.
  size_t n = gen() % 12 + (allowEmpty ? 0 : 1);
  std::string s;
  for (size_t i = 0; i < n; i++) {
    switch (gen() % 3) {
      case 0:
        // One less than the array's size leaves out its terminator; a zero byte would cut the
        // string short when it is used as a C string.
        s += kStructural[gen() % (sizeof kStructural - 1)];
        break;
      case 1:
        // 0x80 to 0xFF.
        s += (char)(0x80 + gen() % 0x80);
        break;
      default:
        // 0x01 to 0x7F, so control characters occur too.
        s += (char)(1 + gen() % 0x7F);
        break;
    }
  }
  return s;
}

// Allocated with malloc because the locator that receives the copy owns it and the id is released
// with free. The terminator is copied along.
char *Dup(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Replaces an indirect locator's id by a random one.
void SetId(KeyLocator *kl, std::mt19937 &gen) {
  // The getter hands out a const record, and the tests write to it directly to get ids that the
  // library would not choose.
  KeyLocatorIndirect *ind = const_cast<KeyLocatorIndirect *>(KeyLocator_GetIndirect(kl));
  free(ind->uniqueId);
  ind->uniqueId = Dup(RandomString(gen, true));
}

// Builds a random locator that the caller owns. From depth 3 on just the six kinds without
// children are drawn, which ends the recursion. Kinds with an indirect record leave the switch by
// `break` and get a random id at the end; the others return at once, as they have no id.
KeyLocator *RandomTree(std::mt19937 &gen, CryptoKey *key, int depth) {
  KeyLocator *kl = NULL;
  int kind = gen() % (depth >= 3 ? 6 : 8);
  switch (kind) {
    case 0:
      EXPECT_EQ(KeyLocator_CreateNull(&kl), 0u);
      return kl;
    case 1:
      EXPECT_EQ(KeyLocator_CreateLeaf(key, &kl), 0u);
      return kl;
    case 2: {
      EXPECT_EQ(KeyLocator_CreateLinkToPassphrase(&kl), 0u);
      KeyLocatorIndirect *ind = const_cast<KeyLocatorIndirect *>(KeyLocator_GetIndirect(kl));
      // In the other half of the cases the text made by the library stays, so both usual and
      // arbitrary contents are covered.
      if (gen() % 2 == 0) {
        std::string data = RandomString(gen, true);
        Crypto_FreeString(ind->phrase.keyGenData);
        ind->phrase.keyGenData = Dup(data);
        // The size is kept beside the pointer and must change with it, since the export goes by
        // the size.
        ind->phrase.keyGenDataSize = data.size();
      }
      break;
    }
    case 3: {
      std::string server = RandomString(gen, true), domain = RandomString(gen, true),
                  path = RandomString(gen, true);
      // NULL and empty strings both occur here, and the text has to keep them apart. The port
      // covers the whole int32 range, negative values included.
      EXPECT_EQ(KeyLocator_CreateLinkToLDAP(gen() % 3 == 0 ? NULL : server.c_str(),
                                            gen() % 3 == 0 ? NULL : domain.c_str(), (int32)gen(),
                                            gen() % 2, path.c_str(), &kl),
                0u);
      break;
    }
    case 4: {
      std::string path = RandomString(gen, true), sig = RandomString(gen, true);
      EXPECT_EQ(
          KeyLocator_CreateLinkToScript(
              path.c_str(), gen() % 3 == 0 ? NULL : reinterpret_cast<const uint8 *>(sig.data()),
              (uint32)sig.size(), &kl),
          0u);
      break;
    }
    case 5:
      // Four roles, one for each name in the text format.
      EXPECT_EQ(KeyLocator_CreateLinkToRole((KeyLocatorRole)(gen() % 4), &kl), 0u);
      break;
    case 6: {
      EXPECT_EQ(KeyLocator_CreateList(&kl), 0u);
      int n = gen() % 4;
      for (int i = 0; i < n; i++) {
        // The list takes over the new member, so it is not released here.
        EXPECT_TRUE(KeyLocator_ListAddLast(kl, RandomTree(gen, key, depth + 1)));
      }
      return kl;
    }
    default: {
      // Held here because the pair does not take this locator over; it is destroyed when the case
      // ends.
      LocatorPtr locker(RandomTree(gen, key, depth + 1));
      std::string data = RandomString(gen, true);
      EXPECT_EQ(
          KeyLocator_CreatePair(locker.get(), key, reinterpret_cast<const uint8 *>(data.data()),
                                data.size(), &kl),
          0u);
      return kl;
    }
  }
  SetId(kl, gen);
  return kl;
}

// Whether two C strings (NULL included) are equal.
bool SameString(const char *a, const char *b) {
  // NULL equals only NULL, and strcmp is reached with two real strings.
  return (a == NULL || b == NULL) ? a == b : strcmp(a, b) == 0;
}

// Compares two locators field by field and calls itself for members and lockers. It returns void
// because the ASSERT macros need that. A failed ASSERT leaves just the current call, so an outer
// call goes on with its next member.
void ExpectSameTree(const KeyLocator *a, const KeyLocator *b) {
  ASSERT_EQ(KeyLocator_GetType(a), KeyLocator_GetType(b));
  switch (KeyLocator_GetType(a)) {
    case KEYLOCATOR_TYPE_KEY: {
      CryptoKey *ka, *kb;
      // Extract hands out a key that the caller must free, as is done at the end of the case.
      ASSERT_EQ(KeyLocator_Extract(a, &ka), 0u);
      ASSERT_EQ(KeyLocator_Extract(b, &kb), 0u);
      const uint8 *da, *db;
      size_t sa, sb;
      CryptoKey_GetKeyData(ka, &da, &sa);
      CryptoKey_GetKeyData(kb, &db, &sb);
      EXPECT_EQ(Bytes(da, da + sa), Bytes(db, db + sb));
      EXPECT_EQ(CryptoKey_GetCipher(ka), CryptoKey_GetCipher(kb));
      CryptoKey_Free(ka);
      CryptoKey_Free(kb);
      break;
    }
    case KEYLOCATOR_TYPE_PASSPHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE: {
      const KeyLocatorIndirect *x = KeyLocator_GetIndirect(a), *y = KeyLocator_GetIndirect(b);
      EXPECT_STREQ(x->uniqueId, y->uniqueId);
      if (x->type == KEYLOCATOR_TYPE_PASSPHRASE) {
        // Random texts hold no zero byte, so the string comparison below sees all of their bytes.
        // The size is compared apart from it.
        EXPECT_EQ(x->phrase.keyGenDataSize, y->phrase.keyGenDataSize);
        EXPECT_STREQ(x->phrase.keyGenData, y->phrase.keyGenData);
      } else if (x->type == KEYLOCATOR_TYPE_LDAP) {
        EXPECT_TRUE(SameString(x->ldap.server, y->ldap.server));
        EXPECT_TRUE(SameString(x->ldap.domain, y->ldap.domain));
        EXPECT_EQ(x->ldap.port, y->ldap.port);
        EXPECT_EQ(x->ldap.useSSL, y->ldap.useSSL);
        EXPECT_STREQ(x->ldap.path, y->ldap.path);
      } else if (x->type == KEYLOCATOR_TYPE_SCRIPT) {
        EXPECT_STREQ(x->script.relPath, y->script.relPath);
        // The size is left out on purpose: an import derives it from the string, its length plus
        // one, whatever size the original was made with.
        EXPECT_TRUE(SameString(reinterpret_cast<const char *>(x->script.signature),
                               reinterpret_cast<const char *>(y->script.signature)));
      } else {
        EXPECT_EQ(x->role, y->role);
      }
      break;
    }
    case KEYLOCATOR_TYPE_LIST: {
      const KeyLocator *ma = KeyLocator_ListFirst(a), *mb = KeyLocator_ListFirst(b);
      // Both lists are walked in step, so the order of the members counts.
      for (; ma != NULL && mb != NULL;
           ma = KeyLocator_ListNext(a, ma), mb = KeyLocator_ListNext(b, mb)) {
        ExpectSameTree(ma, mb);
      }
      // Both walks must have reached the end, or one list is longer than the other.
      EXPECT_EQ(ma, nullptr);
      EXPECT_EQ(mb, nullptr);
      break;
    }
    case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *x = KeyLocator_GetPair(a), *y = KeyLocator_GetPair(b);
      EXPECT_STREQ(x->cryptoMAC, y->cryptoMAC);
      // Reads one byte past the counted size: locked data is followed by a zero that the size does
      // not include, and this checks it on both sides.
      EXPECT_EQ(Bytes(x->lockedData, x->lockedData + x->lockedDataSize + 1),
                Bytes(y->lockedData, y->lockedData + y->lockedDataSize + 1));
      ExpectSameTree(x->locker, y->locker);
      break;
    }
    default:
      break;
  }
}

TEST(KeyLocatorTextTest, RandomTreesRoundTripThroughTheText) {
  KeyPtr key = MakeKey("AES-128", Pattern(16, 7));
  ASSERT_TRUE(key);
  // A fixed seed, so the number in a failure message leads to the same tree when the test is run
  // again.
  std::mt19937 gen(24);
  for (int i = 0; i < 300; i++) {
    SCOPED_TRACE(i);
    // All trees share one key, for their leaves as well as for their pairs.
    LocatorPtr tree(RandomTree(gen, key.get(), 0));
    ASSERT_TRUE(tree);
    std::string text = Export(tree.get());
    // Only the text's own structure stands unescaped.
    for (char c : text) {
      // The colon comes from the scheme, '<', '>' and '-' from raw markers, '%' from escapes, and
      // the rest parts the fields. Any other character would mean that a value got through
      // unescaped.
      ASSERT_TRUE(isalnum((unsigned char)c) || strchr(":/(),%<>-", c) != NULL) << text;
    }
    LocatorPtr back;
    ASSERT_EQ(Import(text, &back), (KeyLocError)KEYLOC_ERROR_SUCCESS) << text;
    // Compares structures, not texts, so a fault that export and import share in the same way
    // would still show.
    ExpectSameTree(tree.get(), back.get());
    LocatorPtr copy;
    KeyLocator *c = NULL;
    ASSERT_EQ(KeyLocator_Clone(tree.get(), &c), (KeyLocError)KEYLOC_ERROR_SUCCESS);
    copy.reset(c);
    // A clone has to pass the same comparison without going through the text.
    ExpectSameTree(tree.get(), copy.get());
  }
}

// The bound on the rounds of a key generation text is a setting.
TEST(KeyLocatorTextTest, RoundsOfAKeyGenerationTextAreBoundByTheSetting) {
  LocatorPtr kl;
  // The bound is inclusive: with 2000 set, 2000 rounds are read and 2001 refused.
  ConfigTestHook_Set(CRYPTO_MAX_ROUNDS_SETTING, "2000");
  EXPECT_EQ(Import("tarnex:key/phrase/id/rounds%3d2000", &kl), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  EXPECT_EQ(Import("tarnex:key/phrase/id/rounds%3d2001", &kl), (KeyLocError)KEYLOC_ERROR_BAD_TEXT);
  ConfigTestHook_Set(CRYPTO_MAX_ROUNDS_SETTING, "200000");
  // The count that the table above expects to be refused without the setting is accepted once the
  // bound is raised, so the limit is not fixed in the reader.
  EXPECT_EQ(Import("tarnex:key/phrase/id/rounds%3d100001", &kl), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  // Puts the default back for the tests that follow.
  ConfigTestHook_Clear();
}

// Every byte but letters and digits escaped, as a locator field.
std::string EscapedField(const std::string &text) {
  std::string out;
  // A percent sign, two digits and the terminator.
  char hex[4];
  // Unsigned, because isalnum must not be given a negative value and "%02x" would print a negative
  // char with more than two digits. A line end becomes "%0a".
  for (unsigned char c : text) {
    if (isalnum(c)) {
      out += (char)c;
    } else {
      snprintf(hex, sizeof hex, "%%%02x", c);
      out += hex;
    }
  }
  return out;
}

// A raw RSA key is an encrypted PEM text, which asks for its own rounds:
// one that asks for more than a stored text may is damaged, refused before
// anything is derived. Those written here ask for 2048.
TEST(KeyLocatorTextTest, RawRSAKeyAskingForTooManyRoundsIsRefused) {
  // The keys with a chosen number of rounds are made by the openssl command, so without it there
  // is nothing to test.
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  CryptoKey *rsa = NULL;
  ASSERT_EQ(CryptoKey_Generate(Cipher("RSA-512"), &rsa), 0u);
  // Owns the key to the end of the test; `rsa` is used again below and must not be freed by hand.
  KeyPtr key(rsa);
  KeyLocator *kl;
  ASSERT_EQ(KeyLocator_CreateLeaf(rsa, &kl), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  LocatorPtr hold(kl);
  std::string text = Export(kl);
  LocatorPtr back;
  // First shows that a key with the library's own number of rounds passes, so the refusal below is
  // not a general failure to read RSA keys.
  ASSERT_EQ(Import(text, &back), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  char *sealed = NULL;
  size_t sealedSize = 0;
  ASSERT_EQ(CryptoKey_Export(rsa, KEYLOCATOR_PASSWORD_DEFAULT, &sealed, &sealedSize), 0u);
  EXPECT_EQ(CryptoRSA_PEMRounds(sealed, sealedSize), 2048u);
  Crypto_FreeString(sealed);

  testSupport::TempDir dir;
  // The data of an RSA key is PEM text already, so it can be handed to openssl as a file.
  WriteFile(dir.File("plain.pem"),
            std::string(reinterpret_cast<const char *>(rsa->keyData), rsa->keyDataSize));
  // The last count that is accepted and the first that is not, under the default bound.
  for (const char *rounds : {"100000", "100001"}) {
    SCOPED_TRACE(rounds);
    // Encrypts the key with the library's default password and the given rounds. Without an output
    // file the PEM goes to standard output, which is captured in `r.out`.
    CommandResult r = RunCommand(
        "openssl pkcs8 -topk8 -v2 aes-128-cbc -iter " + std::string(rounds) +
        " -passout 'pass:" + KEYLOCATOR_PASSWORD_DEFAULT + "' -in " + dir.File("plain.pem"));
    ASSERT_EQ(r.status, 0);
    // Makes sure the tool used the count asked for, so that the result below depends on nothing
    // else.
    EXPECT_EQ(CryptoRSA_PEMRounds(r.out.data(), r.out.size()), (uint32)atoi(rounds));
    // Made anew for each count, so a message from one pass is not seen in the other.
    testSupport::LogCapture log;
    bool refused = strcmp(rounds, "100001") == 0;
    EXPECT_EQ(Import("tarnex:key/rawkey/" + EscapedField(r.out), &back),
              refused ? (KeyLocError)KEYLOC_ERROR_BAD_TEXT : (KeyLocError)KEYLOC_ERROR_SUCCESS);
    // The message is expected exactly when the text is refused, which tells this refusal from
    // other causes of a bad text.
    EXPECT_EQ(log.Logged("KeyLocator_Import: 100001 key-derivation rounds asked for"), refused)
        << log.logs();
  }
}

TEST(KeyLocatorTextTest, RawKeysAreWrappedWithThePasswordSetting) {
  KeyPtr key = MakeKey("AES-128", Pattern(16, 9));
  KeyLocator *kl;
  ASSERT_EQ(KeyLocator_CreateLeaf(key.get(), &kl), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  LocatorPtr hold(kl);
  std::string text = Export(kl);
  // `rfind` with position 0 tests for a prefix: the key stands as wrapped data after the type
  // name.
  EXPECT_EQ(text.rfind("tarnex:key/rawkey/type%3dwrappedData", 0), 0u) << text;
  // Another password cannot read what the default wrote.
  ConfigTestHook_Set(KEYLOCATOR_PASSWORD_SETTING, "another");
  LocatorPtr back;
  // A crypto error, not a bad text: the text is well formed and just cannot be unwrapped with this
  // password.
  EXPECT_EQ(Import(text, &back), (KeyLocError)KEYLOC_ERROR_CRYPTO);
  // The same key exported while the other password is set, to show that both directions follow the
  // setting.
  std::string other = Export(kl);
  ASSERT_EQ(Import(other, &back), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  // NULL takes the setting away again, so the default password applies: the second text now fails
  // and the first can be read.
  ConfigTestHook_Set(KEYLOCATOR_PASSWORD_SETTING, NULL);
  EXPECT_EQ(Import(other, &back), (KeyLocError)KEYLOC_ERROR_CRYPTO);
  ASSERT_EQ(Import(text, &back), (KeyLocError)KEYLOC_ERROR_SUCCESS);
  ExpectSameTree(kl, back.get());
}

}  // namespace
