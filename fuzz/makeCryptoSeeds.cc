// Writes the seeds of the crypto text targets into DIR/cryptoDict,
// DIR/keyLocator, DIR/keySafe and DIR/encryptedDictionary: texts made by
// the library for the support's fixed key and passphrase.
//
//   makeCryptoSeeds DIR

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoFuzzSupport.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "fuzzSupport.h"
#include "keyLocator.h"
#include "keySafe.h"

namespace {

// Makes sample texts with the library, plus a few written by hand, and stores each as a file under
// DIR. Control runs from main through one builder per target; a builder calls the library inside
// Check, turns the result into a string, usually with Take, and passes it to Write. The builders
// share only this path, which must be set before the first Write and must be absolute because
// fuzz::Setup changes the working directory.
std::string top;

void Write(const char *target, const char *name, const std::string &text) {
  // Only the last directory level is created, so DIR itself must exist. The mkdir result is
  // ignored because the directory may be there from an earlier run; if it could not be made, fopen
  // fails below.
  std::string dir = top + "/" + target;
  (void)mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  // fclose is checked too, since buffered bytes may reach the disk only then and a full disk would
  // show up there.
  if (f == NULL || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// The condition is an ordinary argument, evaluated in every build, so callers can put library
// calls with needed side effects inside it.
void Check(bool ok, const char *what) {
  if (!ok) {
    fuzz::Fail(what);
  }
}

// Takes a text the library handed out.
std::string Take(char *text) {
  // Reads up to the terminator, so the text must not be NULL. The caller's pointer is dead
  // afterwards and can be reused for the next export.
  std::string s = text;
  Crypto_FreeString(text);
  return s;
}

std::string LocatorText(KeyLocator *kl) {
  char *text = NULL;
  Check(KeyLocator_Export(kl, &text) == KEYLOC_ERROR_SUCCESS, "locator export");
  return Take(text);
}

void CryptoDictSeeds() {
  // The name carries percent escapes for characters that also act as syntax here: %3a is a colon,
  // %25 a percent sign and %3d an equals sign, giving a:b%c=d.
  Write("cryptoDict", "single",
        "pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:"
        "salt=AAECAwQFBgcICQoLDA0ODw==:name=a%3ab%25c%3dd");
  // Gathers edge cases: a hexadecimal number, an empty value, a line with only a carriage return,
  // percent signs without two hex digits after them, and a number with a leading zero.
  Write("cryptoDict", "multi", "size=0x10\nempty=\n\r\nodd=%zz%4\nnumber=0777\n");
  char *text = NULL;
  size_t size = 0;
  Check(CryptoKey_Export(fuzz::FixedKey(), NULL, &text, &size) == CRYPTO_ERROR_SUCCESS,
        "key export");
  Write("cryptoDict", "key", Take(text));
  // The same key again, now wrapped with the passphrase instead of exported with NULL.
  Check(CryptoKey_Export(fuzz::FixedKey(), fuzz::kPassphrase, &text, &size) == CRYPTO_ERROR_SUCCESS,
        "wrapped key export");
  Write("cryptoDict", "wrappedKey", Take(text));
}

// Each locator is written on its own before it joins the list, and kl is then reused for the next
// one. Only the list is destroyed at the end, so a locator must not be destroyed separately once
// added.
void KeyLocatorSeeds() {
  KeyLocator *list = NULL;
  Check(KeyLocator_CreateList(&list) == KEYLOC_ERROR_SUCCESS, "list");
  KeyLocator *kl = NULL;
  Check(KeyLocator_CreateNull(&kl) == KEYLOC_ERROR_SUCCESS, "null");
  Write("keyLocator", "null", LocatorText(kl));
  Check(KeyLocator_ListAddLast(list, kl), "add");
  Check(KeyLocator_CreateLeaf(fuzz::FixedKey(), &kl) == KEYLOC_ERROR_SUCCESS, "leaf");
  Write("keyLocator", "rawkey", LocatorText(kl));
  KeyLocator *pair = NULL;
  const char secret[] = "sealed data";
  // The leaf in kl serves as the pair's locker, so it joins the list only after the pair is made.
  // strlen leaves out the terminator, so 11 bytes are sealed.
  Check(KeyLocator_CreatePair(kl, fuzz::FixedKey(), reinterpret_cast<const uint8 *>(secret),
                              strlen(secret), &pair) == KEYLOC_ERROR_SUCCESS,
        "pair");
  Write("keyLocator", "pair", LocatorText(pair));
  Check(KeyLocator_ListAddLast(list, kl) && KeyLocator_ListAddLast(list, pair), "add");
  Check(KeyLocator_CreateLinkToPassphrase(&kl) == KEYLOC_ERROR_SUCCESS, "phrase");
  Write("keyLocator", "phrase", LocatorText(kl));
  Check(KeyLocator_ListAddLast(list, kl), "add");
  Check(KeyLocator_CreateLinkToLDAP("ldap.example", NULL, 636, TRUE, "cn=keys,dc=example", &kl) ==
            KEYLOC_ERROR_SUCCESS,
        "ldap");
  Write("keyLocator", "ldap", LocatorText(kl));
  Check(KeyLocator_ListAddLast(list, kl), "add");
  // The first byte is zero, so the length has to be passed explicitly.
  const uint8 signature[] = {0, 1, 2, 0xFE, 0xFF};
  Check(KeyLocator_CreateLinkToScript("bin/key script", signature, sizeof signature, &kl) ==
            KEYLOC_ERROR_SUCCESS,
        "script");
  Write("keyLocator", "script", LocatorText(kl));
  Check(KeyLocator_ListAddLast(list, kl), "add");
  Check(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &kl) == KEYLOC_ERROR_SUCCESS, "role");
  Write("keyLocator", "role", LocatorText(kl));

  // A key cache holding the key the role leads to.
  KeyLocatorState *state = fuzz::NewState();
  CryptoKey *key = NULL;
  // Following the role runs FollowCallback, which answers with a leaf of the fixed key. The
  // extracted key itself is not needed, only the cache entry, so it is freed before the export.
  Check(KeyLocator_FollowExtract(state, kl, TRUE, NULL, NULL, &key) == KEYLOC_ERROR_SUCCESS,
        "follow");
  CryptoKey_Free(key);
  char *text = NULL;
  size_t size = 0;
  Check(KeyLocator_ExportKeyCache(state, &text, &size) == KEYLOC_ERROR_SUCCESS, "cache export");
  Write("keyLocator", "cache", Take(text));
  KeyLocator_FreeState(state);

  Check(KeyLocator_ListAddLast(list, kl), "add");
  // The list now has seven members, in this order: null, raw key, pair, passphrase, LDAP, script
  // and role.
  Write("keyLocator", "list", LocatorText(list));
  KeyLocator_Destroy(list);
}

void KeySafeSeeds() {
  KeySafeUserRing *ring = fuzz::NewRing();
  Check(KeySafeUserRing_AddPassphrase(ring, fuzz::kPassphrase) == KEYSAFE_ERROR_SUCCESS,
        "passphrase");
  KeyLocatorState *state = fuzz::NewState();
  // The third entry of the ring, after the key from NewRing and the passphrase; the threePairs
  // safe is created from all of them.
  Check(KeySafeUserRing_AddServerKeyWithCaching(ring, fuzz::FixedKey(), state) ==
            KEYSAFE_ERROR_SUCCESS,
        "server key");
  KeyLocator_FreeState(state);
  const char secret[] = "the disk key text";
  KeySafe *ks = NULL;
  Check(KeySafe_Create(ring, reinterpret_cast<const uint8 *>(secret), strlen(secret), &ks) ==
            KEYSAFE_ERROR_SUCCESS,
        "safe");
  char *text = NULL;
  size_t size = 0;
  Check(KeySafe_Export(ks, &text, &size) == KEYSAFE_ERROR_SUCCESS, "safe export");
  Write("keySafe", "threePairs", Take(text));
  KeySafe_Destroy(ks);
  Check(KeySafeUserRing_Export(ring, TRUE, &text, &size) == KEYSAFE_ERROR_SUCCESS, "ring export");
  Write("keySafe", "ring", Take(text));
  KeySafeUserRing_Destroy(ring);

  // A new ring with the fixed key alone. KeySafe_Seal hands back a key as well as the text, and
  // both are released here.
  ring = fuzz::NewRing();
  CryptoKey *key = NULL;
  Check(KeySafe_Seal(ring, &key, &text, &size, NULL) == KEYSAFE_ERROR_SUCCESS, "seal");
  Write("keySafe", "sealedKey", Take(text));
  CryptoKey_Free(key);
  KeySafeUserRing_Destroy(ring);
}

void EncryptedDictionarySeeds() {
  Dictionary *dict = Dictionary_Create();
  Check(Dictionary_LoadFromBuffer(dict,
                                  "# settings\nsecret.a = \"s3cret\"\n"
                                  "secret.b = \"x#y|22z\"\n",
                                  0, FALSE),
        "load");
  Dict_SetStringPlain(dict, "visible", "plain.name");
  char *buf = NULL;
  size_t size = 0;
  Check(Dictionary_WriteToBuffer(dict, FALSE, &buf, &size), "plain write");
  // The buffer becomes a string up to its terminator, so size goes unused. Dictionary buffers are
  // released with free, which is why Take is not used on them.
  Write("encryptedDictionary", "plain", buf);
  free(buf);
  KeyLocator *leaf = NULL;
  Check(KeyLocator_CreateLeaf(fuzz::FixedKey(), &leaf) == KEYLOC_ERROR_SUCCESS, "leaf");
  // Rekeying has to come before the sealed write, and the plain seed is written ahead of both.
  Check(Dictionary_Rekey(dict, leaf), "rekey");
  Check(Dictionary_WriteToBuffer(dict, TRUE, &buf, &size), "sealed write");
  Write("encryptedDictionary", "sealed", buf);
  free(buf);
  KeyLocator_Destroy(leaf);
  Dictionary_Free(dict);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 1;
  }
  // The support moves into a working directory of its own.
  char *full = realpath(argv[1], NULL);
  if (full == NULL) {
    perror(argv[1]);
    return 1;
  }
  // Resolved before Setup changes directory: "corpus" given from /work becomes /work/corpus. Left
  // relative, it would point into the temporary directory that is removed at exit.
  top = full;
  free(full);
  fuzz::Setup();
  CryptoDictSeeds();
  KeyLocatorSeeds();
  KeySafeSeeds();
  EncryptedDictionarySeeds();
  return 0;
}
