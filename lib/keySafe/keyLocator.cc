// Key locators: creation, copying, destruction, lists, following indirect
// locators and opening pairs.

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "config.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "cryptoHash.h"
#include "cryptoHolders.h"
#include "cryptoKey.h"
#include "cryptoPassword.h"
#include "cryptoRandom.h"
#include "keyLocatorInt.h"
#include "panic.h"

namespace {

// Builds, copies, frees and resolves key locators, which hold a key outright, describe where to
// get one, or combine other locators. Creation functions assemble a record in a holder and pass it
// to the caller only on success, so a half-built record is still destroyed through the ordinary
// path. Resolving an indirect locator asks a callback for data, then either derives a key from it
// or imports it as the text of another locator, and FollowExtract repeats this until it reaches a
// key. A pair joins encrypted data to a locator for the key that opens it. Keys found either way
// can be put in the state's cache under the indirect locator's unique id.
constexpr size_t kUniqueIdBytes = 8;
constexpr size_t kKeyGenSaltBytes = 16;
// Used only when a new passphrase locator is made. The number is stored in that locator's key
// generation text and read back from there, so changing it here leaves existing locators working.
constexpr uint32 kKeyGenRounds = 1000;
// Each pair stores this name in cryptoMAC, and KeyLocator_UnlockPair looks up the hash by the
// stored name. A change here therefore affects only new pairs.
constexpr const char kPairKeyedHash[] = "HMAC-SHA-1";
// A walk through indirect locators longer than this is a loop of links.
constexpr int kMaxFollowSteps = 32;

typedef CryptoHolder<KeyLocator, KeyLocator_Destroy> LocatorHolder;
typedef CryptoHolder<CryptoKey, CryptoKey_Free> KeyHolder;
typedef CryptoHolder<CryptoDict, CryptoDict_Free> DictHolder;

// A copy of `s` (NULL stays NULL); FALSE for memory.
bool CopyString(const char *s, char **out) {
  *out = NULL;
  // A NULL source counts as success, so callers must judge by the return value and not by whether
  // `*out` is NULL.
  if (s == NULL) {
    return true;
  }
  *out = strdup(s);
  return *out != NULL;
}

// A copy of `size` counted bytes of `s` and a terminator (NULL stays NULL):
// a key generation text may hold zero bytes before its counted end.
bool CopyBytes(const char *s, size_t size, char **out) {
  *out = NULL;
  if (s == NULL) {
    return true;
  }
  *out = static_cast<char *>(malloc(size + 1));
  if (*out == NULL) {
    return false;
  }
  memcpy(*out, s, size);
  (*out)[size] = '\0';
  return true;
}

// Works on partly filled records too: KeyLocatorAllocIndirect zeroes everything, so members not
// yet set are NULL and free ignores them. The type selects which members are released, so it must
// match the ones that were filled.
void DestroyIndirect(KeyLocatorIndirect *ind) {
  if (ind == NULL) {
    return;
  }
  free(ind->uniqueId);
  switch (ind->type) {
    case KEYLOCATOR_TYPE_PASSPHRASE:
      if (ind->phrase.keyGenData != NULL) {
        // The key generation text is zeroed over its counted size before release, so that it does
        // not linger in freed memory. keyGenDataSize must therefore be right whenever the pointer
        // is set.
        OPENSSL_cleanse(ind->phrase.keyGenData, ind->phrase.keyGenDataSize);
        free(ind->phrase.keyGenData);
      }
      break;
    case KEYLOCATOR_TYPE_LDAP:
      free(ind->ldap.server);
      free(ind->ldap.domain);
      free(ind->ldap.path);
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      free(ind->script.relPath);
      free(ind->script.signature);
      break;
    default:
      break;
  }
  free(ind);
}

void DestroyPair(KeyLocatorPair *pair) {
  if (pair == NULL) {
    return;
  }
  KeyLocator_Destroy(pair->locker);
  free(pair->cryptoMAC);
  // The size passed is one more than lockedDataSize because KeyLocator_CreatePair and
  // KeyLocator_Clone both allocate an extra byte for a terminator that the field does not count.
  Crypto_Free(pair->lockedData, pair->lockedDataSize + 1);
  free(pair);
}

// A deep copy of an indirect record; NULL for memory.
KeyLocatorIndirect *CloneIndirect(const KeyLocatorIndirect *src) {
  KeyLocatorIndirect *ind = KeyLocatorAllocIndirect(src->type);
  if (ind == NULL) {
    return NULL;
  }
  // `ok` gathers the outcome of each copy and short-circuits the later ones. A failure part way
  // leaves the remaining pointers NULL, and the single exit below frees what was already copied.
  // The id is copied unchanged, so a clone shares its source's cache entry.
  bool ok = CopyString(src->uniqueId, &ind->uniqueId);
  switch (src->type) {
    case KEYLOCATOR_TYPE_PASSPHRASE:
      ok = ok &&
           CopyBytes(src->phrase.keyGenData, src->phrase.keyGenDataSize, &ind->phrase.keyGenData);
      // The size follows the pointer: it stays 0 when there was no text or the copy failed, so
      // DestroyIndirect never wipes more than was allocated.
      ind->phrase.keyGenDataSize = ind->phrase.keyGenData != NULL ? src->phrase.keyGenDataSize : 0;
      break;
    case KEYLOCATOR_TYPE_LDAP:
      ok = ok && CopyString(src->ldap.server, &ind->ldap.server) &&
           CopyString(src->ldap.domain, &ind->ldap.domain) &&
           CopyString(src->ldap.path, &ind->ldap.path);
      ind->ldap.port = src->ldap.port;
      ind->ldap.useSSL = src->ldap.useSSL;
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      ok = ok && CopyString(src->script.relPath, &ind->script.relPath);
      if (ok && src->script.signature != NULL) {
        ind->script.signature = static_cast<uint8 *>(malloc(src->script.signatureSize + 1));
        ok = ind->script.signature != NULL;
        if (ok) {
          memcpy(ind->script.signature, src->script.signature, src->script.signatureSize);
          ind->script.signature[src->script.signatureSize] = 0;
          ind->script.signatureSize = src->script.signatureSize;
        }
      }
      break;
    case KEYLOCATOR_TYPE_ROLE:
      ind->role = src->role;
      break;
    default:
      break;
  }
  if (!ok) {
    DestroyIndirect(ind);
    return NULL;
  }
  return ind;
}

// The walk's callback: the one given, else the state's.
KeyLocError PickCallback(KeyLocatorState *state, KeyLocatorIndirectCallback callback, void *context,
                         KeyLocatorIndirectCallback *cb, void **ctx) {
  *cb = callback;
  *ctx = context;
  // Callback and context are replaced together, so the state's callback is not run with a context
  // meant for another. A context given without a callback is dropped when there is a state.
  if (*cb == NULL && state != NULL) {
    *cb = state->callback;
    *ctx = state->callbackContext;
  }
  return *cb == NULL ? KEYLOC_ERROR_NO_CALLBACK : KEYLOC_ERROR_SUCCESS;
}

// The key of a passphrase locator from the passphrase and its key
// generation text.
KeyLocError DerivePassphraseKey(const KeyLocatorIndirect *ind, const uint8 *passphrase, size_t size,
                                CryptoKey **key) {
  *key = NULL;
  DictHolder dict;
  // The text must parse as a dictionary holding "pass2key", "cipher", "rounds" and "salt". A
  // missing text and a failed import give the same error.
  if (ind->phrase.keyGenData == NULL ||
      CryptoDict_CreateAndImport(ind->phrase.keyGenData, ind->phrase.keyGenDataSize, &dict.p) !=
          CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_CRYPTO;
  }
  const CryptoPass2Key *pass2key;
  const CryptoCipher *cipher;
  uint32 rounds;
  CryptoSecret salt;
  // The order matters: `rounds` is set only once CryptoDict_GetUint32 succeeds, and its limit is
  // checked before any derivation, because the stored number decides how much work MakeKey does.
  // An empty salt is refused as well.
  if (CryptoPass2Key_FromString(CryptoDict_Get(dict.p, "pass2key"), &pass2key) !=
          CRYPTO_ERROR_SUCCESS ||
      CryptoCipher_FromString(CryptoDict_Get(dict.p, "cipher"), &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoDict_GetUint32(dict.p, "rounds", &rounds) != CRYPTO_ERROR_SUCCESS ||
      CryptoPass2Key_TooManyStoredRounds(rounds, "KeyLocator_Follow") ||
      CryptoDict_GetBase64(dict.p, "salt", &salt.data, &salt.size) != CRYPTO_ERROR_SUCCESS ||
      salt.size == 0) {
    return KEYLOC_ERROR_CRYPTO;
  }
  // The stored salt is given, so none is made.
  uint8 *saltIn = salt.data;
  size_t saltSize = salt.size;
  if (CryptoPass2Key_MakeKey(pass2key, cipher, (int)rounds, passphrase, size, &saltIn, &saltSize,
                             key) != CRYPTO_ERROR_SUCCESS) {
    *key = NULL;
    return KEYLOC_ERROR_CRYPTO;
  }
  return KEYLOC_ERROR_SUCCESS;
}

}  // namespace

// ---- Shared helpers ----

bool KeyLocatorKeyGenAsksTooManyRounds(const char *keyGenData, size_t size) {
  DictHolder dict;
  uint32 rounds;
  return keyGenData != NULL &&
         CryptoDict_CreateAndImport(keyGenData, size, &dict.p) == CRYPTO_ERROR_SUCCESS &&
         CryptoDict_GetUint32(dict.p, "rounds", &rounds) == CRYPTO_ERROR_SUCCESS &&
         CryptoPass2Key_TooManyStoredRounds(rounds, "KeyLocator_Import");
}

void KeyLocatorSecretText::Append(const char *p, size_t n) {
  // std::string would reallocate by itself inside append and release the old buffer with the
  // secret still in it, so growth has to happen here, before the append.
  if (s_.size() + n > s_.capacity()) {
    // Grow by hand so that the old storage is zeroed, not just released.
    std::string bigger;
    // Reserving double the needed length plus 32 keeps regrowth, and thus copying of the secret,
    // rare. With 40 bytes held and 60 to add, 2 * 100 + 32 = 232 bytes are reserved, and the
    // append at the end fits without another allocation.
    bigger.reserve(2 * (s_.size() + n) + 32);
    bigger.append(s_);
    // Must come after the old text is copied to `bigger` and before the swap. After the swap,
    // `bigger` owns the old storage, already zeroed, and releases it at the end of the block.
    Wipe();
    s_.swap(bigger);
  }
  s_.append(p, n);
}

void KeyLocatorSecretText::Wipe() {
  if (s_.capacity() > 0) {
    // Clears the whole capacity and not just the current length, since bytes of an earlier, longer
    // text may remain past the end.
    OPENSSL_cleanse(s_.data(), s_.capacity());
  }
  s_.clear();
}

char *KeyLocatorBuiltinPassword(void) {
  return Config_GetString(KEYLOCATOR_PASSWORD_DEFAULT, "%s", KEYLOCATOR_PASSWORD_SETTING);
}

KeyLocator *KeyLocatorAlloc(KeyLocatorType type) {
  // Runs on each allocation, which puts it ahead of any use of a locator made here; it must
  // therefore tolerate repeated calls.
  KeySafeInstallDictionaryOps();
  // Zeroed memory is relied on throughout: KeyLocator_Destroy releases key, indirect, pair and
  // members whatever the type, so those that do not apply must be NULL. A new locator also starts
  // with no list links.
  KeyLocator *kl = static_cast<KeyLocator *>(calloc(1, sizeof *kl));
  if (kl != NULL) {
    kl->type = type;
  }
  return kl;
}

KeyLocatorIndirect *KeyLocatorAllocIndirect(KeyLocatorType type) {
  KeyLocatorIndirect *ind = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof *ind));
  if (ind != NULL) {
    ind->type = type;
  }
  return ind;
}

// Encodes 8 random bytes in base64, which gives 12 characters including one "=" of padding.
// Nothing checks for duplicates; uniqueness rests on the 64 random bits. The caller owns the
// string.
KeyLocError KeyLocatorNewUniqueId(char **id) {
  *id = NULL;
  uint8 bytes[kUniqueIdBytes];
  if (CryptoRandom_GetBytes(bytes, sizeof bytes) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_CRYPTO;
  }
  return Base64_EasyEncode(bytes, sizeof bytes, id) ? KEYLOC_ERROR_SUCCESS : KEYLOC_ERROR_NOMEM;
}

// ---- Types ----

Bool KeyLocatorIsTypeLegal(KeyLocatorType type) {
  // Depends on the enum's order, with NULL first and PAIR last. A type added outside that range
  // would be refused here.
  return type >= KEYLOCATOR_TYPE_NULL && type <= KEYLOCATOR_TYPE_PAIR;
}

KeyLocatorClass KeyLocatorTypeToClass(KeyLocatorType type) {
  switch (type) {
    case KEYLOCATOR_TYPE_NULL:
    case KEYLOCATOR_TYPE_KEY:
      return KEYLOCATOR_CLASS_ATOMIC;
    case KEYLOCATOR_TYPE_PASSPHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      return KEYLOCATOR_CLASS_INDIRECT;
    case KEYLOCATOR_TYPE_LIST:
    case KEYLOCATOR_TYPE_PAIR:
      return KEYLOCATOR_CLASS_COMPOUND;
    default:
      // Types outside the enum end here rather than in an error return, so a caller with an
      // unchecked type must test it with KeyLocatorIsTypeLegal first, as KeyLocator_Follow does.
      NOT_REACHED();
  }
}

Bool KeyLocatorCanCacheType(KeyLocatorType type) {
  // The range spans the indirect types, which must stay contiguous in the enum. Callers rely on
  // this: a true result lets them read `indirect->uniqueId`.
  return type >= KEYLOCATOR_TYPE_PASSPHRASE && type <= KEYLOCATOR_TYPE_ROLE;
}

KeyLocatorType KeyLocator_GetType(const KeyLocator *kl) {
  return kl->type;
}

KeyLocatorClass KeyLocator_GetClass(const KeyLocator *kl) {
  return KeyLocatorTypeToClass(kl->type);
}

const KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *kl) {
  return KeyLocator_GetClass(kl) == KEYLOCATOR_CLASS_INDIRECT ? kl->indirect : NULL;
}

const KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *kl) {
  return kl->type == KEYLOCATOR_TYPE_PAIR ? kl->pair : NULL;
}

// Gives the caller its own clone of the key, to be freed separately from the locator. Only a
// locator that holds a key directly qualifies; an indirect one has to go through
// KeyLocator_FollowExtract.
KeyLocError KeyLocator_Extract(const KeyLocator *kl, CryptoKey **key) {
  *key = NULL;
  if (kl->type != KEYLOCATOR_TYPE_KEY) {
    return KEYLOC_ERROR_WRONG_TYPE;
  }
  *key = CryptoKey_Clone(kl->key);
  return KEYLOC_ERROR_SUCCESS;
}

// ---- Creation ----

KeyLocError KeyLocator_CreateNull(KeyLocator **kl) {
  *kl = KeyLocatorAlloc(KEYLOCATOR_TYPE_NULL);
  return *kl == NULL ? KEYLOC_ERROR_NOMEM : KEYLOC_ERROR_SUCCESS;
}

// The locator holds a clone, so the caller keeps `key` and must still free it, as
// KeyLocator_Follow does through its holder.
KeyLocError KeyLocator_CreateLeaf(CryptoKey *key, KeyLocator **kl) {
  *kl = KeyLocatorAlloc(KEYLOCATOR_TYPE_KEY);
  if (*kl == NULL) {
    return KEYLOC_ERROR_NOMEM;
  }
  (*kl)->key = CryptoKey_Clone(key);
  return KEYLOC_ERROR_SUCCESS;
}

KeyLocError KeyLocator_CreateList(KeyLocator **kl) {
  *kl = KeyLocatorAlloc(KEYLOCATOR_TYPE_LIST);
  return *kl == NULL ? KEYLOC_ERROR_NOMEM : KEYLOC_ERROR_SUCCESS;
}

namespace {

// A new indirect locator of `type` with a new id; the caller fills the
// rest.
KeyLocError NewIndirect(KeyLocatorType type, LocatorHolder *out) {
  out->p = KeyLocatorAlloc(type);
  // The outer locator is in the holder before the inner record is allocated, so a failure here or
  // in the id leaves something the holder can destroy whole.
  if (out->p == NULL || (out->p->indirect = KeyLocatorAllocIndirect(type)) == NULL) {
    return KEYLOC_ERROR_NOMEM;
  }
  return KeyLocatorNewUniqueId(&out->p->indirect->uniqueId);
}

// The common exit of the creating functions. On success the locator moves to the caller, and
// clearing the holder's pointer stops it from being destroyed at scope end. On failure the caller
// gets NULL and the holder keeps the partial record.
KeyLocError Hand(LocatorHolder *made, KeyLocError err, KeyLocator **kl) {
  *kl = NULL;
  if (err == KEYLOC_ERROR_SUCCESS) {
    *kl = made->p;
    made->p = NULL;
  }
  return err;
}

}  // namespace

// No passphrase is involved at this point: the locator stores only how to turn one into a key,
// namely the function, cipher, rounds and a fresh random salt. Two locators opened with the same
// passphrase thus normally yield different keys.
KeyLocError KeyLocator_CreateLinkToPassphrase(KeyLocator **kl) {
  LocatorHolder made;
  KeyLocError err = NewIndirect(KEYLOCATOR_TYPE_PASSPHRASE, &made);
  if (err != KEYLOC_ERROR_SUCCESS) {
    return Hand(&made, err, kl);
  }
  const CryptoPass2Key *pass2key;
  const CryptoCipher *cipher;
  uint8 salt[kKeyGenSaltBytes];
  DictHolder dict;
  if (CryptoPass2Key_FromString(CRYPTO_WRAP_PASS2KEY, &pass2key) != CRYPTO_ERROR_SUCCESS ||
      CryptoCipher_FromString(CRYPTO_WRAP_CIPHER, &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoRandom_GetBytes(salt, sizeof salt) != CRYPTO_ERROR_SUCCESS) {
    return Hand(&made, KEYLOC_ERROR_CRYPTO, kl);
  }
  if (CryptoDict_Create(&dict.p) != CRYPTO_ERROR_SUCCESS) {
    return Hand(&made, KEYLOC_ERROR_NOMEM, kl);
  }
  // Each later entry is set only if the earlier ones succeeded, so `cerr` keeps the first failure,
  // and the check below can tell lack of memory from other errors.
  CryptoError cerr = CryptoDict_Set(dict.p, "pass2key", CryptoPass2Key_ToString(pass2key));
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    cerr = CryptoDict_Set(dict.p, "cipher", CryptoCipher_ToString(cipher));
  }
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    cerr = CryptoDict_SetUint32(dict.p, "rounds", kKeyGenRounds);
  }
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    cerr = CryptoDict_SetBase64(dict.p, "salt", salt, sizeof salt);
  }
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    return Hand(&made, cerr == CRYPTO_ERROR_NOMEM ? KEYLOC_ERROR_NOMEM : KEYLOC_ERROR_CRYPTO, kl);
  }
  KeyLocatorIndirect *ind = made.p->indirect;
  // Exports straight into the locator's own record, so the text already belongs to `made` and
  // needs no separate cleanup.
  if (CryptoDict_Export(dict.p, FALSE, &ind->phrase.keyGenData, &ind->phrase.keyGenDataSize) !=
      CRYPTO_ERROR_SUCCESS) {
    return Hand(&made, KEYLOC_ERROR_NOMEM, kl);
  }
  return Hand(&made, KEYLOC_ERROR_SUCCESS, kl);
}

KeyLocError KeyLocator_CreateLinkToLDAP(const char *server, const char *domain, int32 port,
                                        Bool useSSL, const char *path, KeyLocator **kl) {
  LocatorHolder made;
  KeyLocError err = NewIndirect(KEYLOCATOR_TYPE_LDAP, &made);
  if (err == KEYLOC_ERROR_SUCCESS) {
    KeyLocatorIndirect *ind = made.p->indirect;
    ind->ldap.port = port;
    ind->ldap.useSSL = useSSL;
    if (!CopyString(server, &ind->ldap.server) || !CopyString(domain, &ind->ldap.domain) ||
        !CopyString(path, &ind->ldap.path)) {
      err = KEYLOC_ERROR_NOMEM;
    }
  }
  return Hand(&made, err, kl);
}

// A NULL signature is accepted and leaves the size at 0. signatureSize is widened before 1 is
// added for the terminator, since in 32 bits the largest value plus one would wrap to 0.
KeyLocError KeyLocator_CreateLinkToScript(const char *relPath, const uint8 *signature,
                                          uint32 signatureSize, KeyLocator **kl) {
  LocatorHolder made;
  KeyLocError err = NewIndirect(KEYLOCATOR_TYPE_SCRIPT, &made);
  if (err == KEYLOC_ERROR_SUCCESS) {
    KeyLocatorIndirect *ind = made.p->indirect;
    if (!CopyString(relPath, &ind->script.relPath)) {
      err = KEYLOC_ERROR_NOMEM;
    } else if (signature != NULL) {
      // Held with a terminating zero byte, as the text form carries it.
      ind->script.signature = static_cast<uint8 *>(malloc((size_t)signatureSize + 1));
      if (ind->script.signature == NULL) {
        err = KEYLOC_ERROR_NOMEM;
      } else {
        memcpy(ind->script.signature, signature, signatureSize);
        ind->script.signature[signatureSize] = 0;
        ind->script.signatureSize = signatureSize;
      }
    }
  }
  return Hand(&made, err, kl);
}

KeyLocError KeyLocator_CreateLinkToRole(KeyLocatorRole role, KeyLocator **kl) {
  LocatorHolder made;
  KeyLocError err = NewIndirect(KEYLOCATOR_TYPE_ROLE, &made);
  if (err == KEYLOC_ERROR_SUCCESS) {
    made.p->indirect->role = role;
  }
  return Hand(&made, err, kl);
}

// Encrypts `data` under `key` and stores the result next to a clone of `locker`. The key itself is
// not stored, and nothing checks that `locker` leads to it; the caller must pass two that match.
// The caller keeps ownership of both.
KeyLocError KeyLocator_CreatePair(const KeyLocator *locker, CryptoKey *key, const uint8 *data,
                                  size_t size, KeyLocator **kl) {
  LocatorHolder made;
  made.p = KeyLocatorAlloc(KEYLOCATOR_TYPE_PAIR);
  if (made.p == NULL ||
      (made.p->pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof(KeyLocatorPair)))) == NULL ||
      (made.p->pair->cryptoMAC = strdup(kPairKeyedHash)) == NULL) {
    return Hand(&made, KEYLOC_ERROR_NOMEM, kl);
  }
  KeyLocError err = KeyLocator_Clone(locker, &made.p->pair->locker);
  if (err != KEYLOC_ERROR_SUCCESS) {
    return Hand(&made, err, kl);
  }
  const CryptoKeyedHash *kh;
  CryptoSecret blob;
  if (CryptoKeyedHash_FromString(kPairKeyedHash, &kh) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_EncryptWithMAC(key, kh, data, size, &blob.data, &blob.size) !=
          CRYPTO_ERROR_SUCCESS) {
    return Hand(&made, KEYLOC_ERROR_CRYPTO, kl);
  }
  KeyLocatorPair *pair = made.p->pair;
  // The blob is copied to get a buffer one byte longer with a terminating zero. lockedDataSize
  // leaves that byte out, so decryption sees only the real blob.
  pair->lockedData = static_cast<uint8 *>(Crypto_Alloc(blob.size + 1));
  if (pair->lockedData == NULL) {
    return Hand(&made, KEYLOC_ERROR_NOMEM, kl);
  }
  memcpy(pair->lockedData, blob.data, blob.size);
  pair->lockedData[blob.size] = 0;
  pair->lockedDataSize = blob.size;
  return Hand(&made, KEYLOC_ERROR_SUCCESS, kl);
}

// ---- Copy and destruction ----

KeyLocError KeyLocator_Clone(const KeyLocator *kl, KeyLocator **copy) {
  LocatorHolder made;
  made.p = KeyLocatorAlloc(kl->type);
  if (made.p == NULL) {
    return Hand(&made, KEYLOC_ERROR_NOMEM, copy);
  }
  KeyLocError err = KEYLOC_ERROR_SUCCESS;
  switch (kl->type) {
    case KEYLOCATOR_TYPE_KEY:
      made.p->key = CryptoKey_Clone(kl->key);
      break;
    case KEYLOCATOR_TYPE_PASSPHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      made.p->indirect = CloneIndirect(kl->indirect);
      err = made.p->indirect == NULL ? KEYLOC_ERROR_NOMEM : KEYLOC_ERROR_SUCCESS;
      break;
    case KEYLOCATOR_TYPE_LIST:
      for (const KeyLocator *m = kl->first; m != NULL && err == KEYLOC_ERROR_SUCCESS; m = m->next) {
        KeyLocator *member;
        err = KeyLocator_Clone(m, &member);
        // Until the list accepts it, the new member belongs to nobody, so it has to be destroyed
        // here if adding fails. Appending at the end keeps the source's order.
        if (err == KEYLOC_ERROR_SUCCESS && !KeyLocator_ListAddLast(made.p, member)) {
          KeyLocator_Destroy(member);
          err = KEYLOC_ERROR_CALLBACK;
        }
      }
      break;
    case KEYLOCATOR_TYPE_PAIR: {
      KeyLocatorPair *pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof *pair));
      // Attached before the checks, so that a pair left incomplete by a failed allocation is freed
      // along with `made`.
      made.p->pair = pair;
      if (pair == NULL || !CopyString(kl->pair->cryptoMAC, &pair->cryptoMAC) ||
          (pair->lockedData = static_cast<uint8 *>(Crypto_Alloc(kl->pair->lockedDataSize + 1))) ==
              NULL) {
        err = KEYLOC_ERROR_NOMEM;
        break;
      }
      // Copies the uncounted terminator too, which is why the allocation above and this copy both
      // use the size plus one.
      memcpy(pair->lockedData, kl->pair->lockedData, kl->pair->lockedDataSize + 1);
      pair->lockedDataSize = kl->pair->lockedDataSize;
      err = KeyLocator_Clone(kl->pair->locker, &pair->locker);
      break;
    }
    default:
      break;
  }
  return Hand(&made, err, copy);
}

// Frees the locator and everything it owns, list members and a pair's locker included. It does not
// unlink `kl` from a list, so a member must be taken out with KeyLocator_ListRemove first or its
// neighbours would point at freed memory.
void KeyLocator_Destroy(KeyLocator *kl) {
  if (kl == NULL) {
    return;
  }
  CryptoKey_Free(kl->key);
  DestroyIndirect(kl->indirect);
  DestroyPair(kl->pair);
  for (KeyLocator *m = kl->first; m != NULL;) {
    // The link is read before the member is destroyed, since it lives inside the memory being
    // freed.
    KeyLocator *next = m->next;
    KeyLocator_Destroy(m);
    m = next;
  }
  free(kl);
}

// ---- Lists ----

namespace {

bool IsList(const KeyLocator *list) {
  return list != NULL && list->type == KEYLOCATOR_TYPE_LIST;
}

// Links `item` between `before` and `after` (either may be NULL).
Bool LinkBetween(KeyLocator *list, KeyLocator *before, KeyLocator *after, KeyLocator *item) {
  if (!IsList(list) || item == NULL) {
    return FALSE;
  }
  item->prev = before;
  item->next = after;
  (before != NULL ? before->next : list->first) = item;
  (after != NULL ? after->prev : list->last) = item;
  return TRUE;
}

}  // namespace

// FALSE also comes back for NULL or for a locator that is not a list, so it does not prove that
// there are members.
Bool KeyLocator_ListIsEmpty(const KeyLocator *list) {
  return IsList(list) && list->first == NULL;
}

KeyLocator *KeyLocator_ListFirst(const KeyLocator *list) {
  return IsList(list) ? list->first : NULL;
}

KeyLocator *KeyLocator_ListLast(const KeyLocator *list) {
  return IsList(list) ? list->last : NULL;
}

// Only the type of `list` is checked, not that `item` is in it; the answer comes from the item's
// own link. NULL marks the end as well as a bad argument.
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *item) {
  return IsList(list) && item != NULL ? item->next : NULL;
}

KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *item) {
  return IsList(list) && item != NULL ? item->prev : NULL;
}

Bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *item) {
  // IsList is tested here as well as in LinkBetween because `list->first` is read while the
  // arguments are evaluated, before LinkBetween can check anything.
  return IsList(list) && LinkBetween(list, NULL, list->first, item);
}

Bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *item) {
  return IsList(list) && LinkBetween(list, list->last, NULL, item);
}

Bool KeyLocator_ListAddAfter(KeyLocator *list, KeyLocator *where, KeyLocator *item) {
  return where != NULL && LinkBetween(list, where, where->next, item);
}

Bool KeyLocator_ListAddBefore(KeyLocator *list, KeyLocator *where, KeyLocator *item) {
  return where != NULL && LinkBetween(list, where->prev, where, item);
}

// Unlinks without destroying, so ownership goes back to the caller. `item` must really be in
// `list`: membership is not checked, and removing an end item changes the first or last pointer of
// the list that was given.
Bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *item) {
  if (!IsList(list) || item == NULL) {
    return FALSE;
  }
  (item->prev != NULL ? item->prev->next : list->first) = item->next;
  (item->next != NULL ? item->next->prev : list->last) = item->prev;
  // Clearing both links lets the item be added to a list again and keeps it from pointing at
  // former neighbours.
  item->prev = item->next = NULL;
  return TRUE;
}

// ---- Following ----

KeyLocError KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *kl,
                              KeyLocatorIndirectCallback callback, void *context,
                              KeyLocator **result) {
  *result = NULL;
  // The legality test must come first, because KeyLocator_GetClass does not return for an unknown
  // type.
  if (!KeyLocatorIsTypeLegal(kl->type) || KeyLocator_GetClass(kl) != KEYLOCATOR_CLASS_INDIRECT) {
    return KEYLOC_ERROR_WRONG_TYPE;
  }
  KeyLocatorIndirectCallback cb;
  void *ctx;
  KeyLocError err = PickCallback(state, callback, context, &cb, &ctx);
  if (err != KEYLOC_ERROR_SUCCESS) {
    return err;
  }
  CryptoSecret data;
  if (!cb(state, ctx, kl->indirect, &data.data, &data.size)) {
    // A refusing callback hands nothing over.
    data.data = NULL;
    data.size = 0;
    return KEYLOC_ERROR_CALLBACK;
  }
  // A passphrase is raw input to key derivation, so it is used with its counted size and skips the
  // text checks below, even when empty.
  if (kl->type == KEYLOCATOR_TYPE_PASSPHRASE) {
    KeyHolder key;
    err = DerivePassphraseKey(kl->indirect, data.data, data.size, &key.p);
    if (err != KEYLOC_ERROR_SUCCESS) {
      return err;
    }
    return KeyLocator_CreateLeaf(key.p, result);
  }
  // The remaining types must supply text. The last counted byte may not be zero, so a callback has
  // to leave the terminator out of its size: "abc" is reported as 3, and 4 would be refused.
  if (data.data == NULL || data.size == 0 || data.data[data.size - 1] == 0) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  // Copying into this holder supplies the terminator that KeyLocator_Import needs, since the
  // callback's data is only counted.
  KeyLocatorSecretText text;
  text.Append(reinterpret_cast<const char *>(data.data), data.size);
  // Read up to the terminator, as a text from the callback may hold one
  // before its counted end.
  return KeyLocator_Import(text.data(), result);
}

KeyLocError KeyLocator_FollowExtract(KeyLocatorState *state, const KeyLocator *kl, Bool useCache,
                                     KeyLocatorIndirectCallback callback, void *context,
                                     CryptoKey **key) {
  *key = NULL;
  // Legality and type are tested before `kl->indirect` is touched, so the id is read only for
  // types that have one.
  bool cacheable = state != NULL && useCache && KeyLocatorIsTypeLegal(kl->type) &&
                   KeyLocatorCanCacheType(kl->type);
  if (cacheable) {
    *key = KeyLocatorFindCacheEntry(state, kl->indirect->uniqueId, FALSE);
    if (*key != NULL) {
      return KEYLOC_ERROR_SUCCESS;
    }
  }
  LocatorHolder current;
  // Walking on a clone lets the loop destroy each locator as it moves on without touching the
  // caller's `kl`, whose id is still needed for the cache at the end.
  KeyLocError err = KeyLocator_Clone(kl, &current.p);
  // A locator that already holds a key skips the loop. A null, list or pair locator met on the way
  // ends the walk with the wrong-type error from KeyLocator_Follow.
  for (int step = 0; err == KEYLOC_ERROR_SUCCESS && current.p->type != KEYLOCATOR_TYPE_KEY;
       step++) {
    // With a limit of 32, steps 0 to 31 may each follow one link. If the locator reached after
    // those is still not a key, the walk fails here without calling the callback again.
    if (step == kMaxFollowSteps) {
      return KEYLOC_ERROR_BAD_TEXT;
    }
    KeyLocator *next;
    err = KeyLocator_Follow(state, current.p, callback, context, &next);
    if (err == KEYLOC_ERROR_SUCCESS) {
      // The old locator is destroyed only after the step succeeded, and `current` takes over
      // `next` at once, so exactly one locator is owned at any time.
      KeyLocator_Destroy(current.p);
      current.p = next;
    }
  }
  if (err != KEYLOC_ERROR_SUCCESS) {
    return err;
  }
  err = KeyLocator_Extract(current.p, key);
  // The final key is stored under the id of the locator the walk began with, not those in between,
  // so a later call with the same locator skips the whole chain. Failed walks store nothing.
  if (err == KEYLOC_ERROR_SUCCESS && cacheable) {
    // A refusal by the cache (disabled, already present) changes nothing.
    (void)KeyLocatorAddCacheEntry(state, kl->indirect->uniqueId, *key, FALSE);
  }
  return err;
}

// The caller supplies the key; the locker is not followed here. On success the caller owns
// `*data`, and on any failure it gets NULL and size 0.
KeyLocError KeyLocator_UnlockPair(KeyLocatorState *state, const KeyLocator *pairLocator,
                                  CryptoKey *key, Bool useCache, uint8 **data, size_t *size) {
  *data = NULL;
  *size = 0;
  if (pairLocator->type != KEYLOCATOR_TYPE_PAIR) {
    return KEYLOC_ERROR_WRONG_TYPE;
  }
  const KeyLocatorPair *pair = pairLocator->pair;
  const CryptoKeyedHash *kh;
  if (CryptoKeyedHash_FromString(pair->cryptoMAC, &kh) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_DecryptWithMAC(key, kh, pair->lockedData, pair->lockedDataSize, data, size) !=
          CRYPTO_ERROR_SUCCESS) {
    *data = NULL;
    *size = 0;
    return KEYLOC_ERROR_CRYPTO;
  }
  const KeyLocator *locker = pair->locker;
  // Reached only after the MAC has verified, which shows that `key` is the one the pair was locked
  // with, so a wrong key is never cached under the locker's id. A locker without an id, such as a
  // plain key, is skipped.
  if (state != NULL && useCache && KeyLocatorCanCacheType(locker->type)) {
    (void)KeyLocatorAddCacheEntry(state, locker->indirect->uniqueId, key, FALSE);
  }
  return KEYLOC_ERROR_SUCCESS;
}
