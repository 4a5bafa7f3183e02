// Passwords: keys derived from them, data wrapped under them, passwords
// kept sealed in memory, and passphrase mangling.

#include "cryptoPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <climits>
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
#include "cryptoRandom.h"
#include "log.h"

namespace {

// The writer's algorithms, found by name once per call.
struct WrapAlgorithms {
  const CryptoPass2Key *pass2Key;
  const CryptoCipher *cipher;
  const CryptoKeyedHash *keyedHash;
};

// Each lookup runs only if the one before it succeeded, so the error returned belongs to the first
// name that failed. Callers may read algs only after success, because a failed lookup leaves later
// pointers unset.
CryptoError FindWrapAlgorithms(WrapAlgorithms *algs) {
  CryptoError err = CryptoPass2Key_FromString(CRYPTO_WRAP_PASS2KEY, &algs->pass2Key);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoCipher_FromString(CRYPTO_WRAP_CIPHER, &algs->cipher);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKeyedHash_FromString(CRYPTO_WRAP_KEYED_HASH, &algs->keyedHash);
  }
  return err;
}

// Wrap and unwrap return early from many places; with these holders none of those returns needs
// its own cleanup.
typedef CryptoHolder<CryptoKey, CryptoKey_Free> KeyHolder;
typedef CryptoHolder<CryptoDict, CryptoDict_Free> DictHolder;

const uint8 *PasswordBytes(const char *password) {
  return reinterpret_cast<const uint8 *>(password);
}

}  // namespace

// Every failure path overwrites out with zeros first, so a caller that overlooks the error does
// not go on with stale bytes. pass2key is unused and is there to fit the slot that
// CryptoPass2Key_Compute calls through.
CryptoError CryptoPBKDF2_HMAC_SHA1_Compute(const CryptoPass2Key *pass2key, int rounds,
                                           const uint8 *password, size_t passwordSize,
                                           const uint8 *salt, size_t saltSize, uint8 *out,
                                           size_t outSize) {
  (void)pass2key;
  if (rounds < 1) {
    Log("PBKDF2: at least one round required (%d requested)\n", rounds);
    OPENSSL_cleanse(out, outSize);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // An empty output succeeds without calling OpenSSL. The round check comes first, so zero rounds
  // fail even here.
  if (outSize == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  // OpenSSL takes these lengths as int; a larger size would be changed by the casts below.
  if (passwordSize > INT_MAX || saltSize > INT_MAX || outSize > INT_MAX) {
    OPENSSL_cleanse(out, outSize);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  // A null password or salt is accepted only with size zero: kEmpty gives OpenSSL a valid address
  // but has just one byte behind it.
  static const uint8 kEmpty[1] = {0};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password != NULL ? password : kEmpty),
                        (int)passwordSize, salt != NULL ? salt : kEmpty, (int)saltSize, rounds,
                        EVP_sha1(), (int)outSize, out) != 1) {
    OPENSSL_cleanse(out, outSize);
    return CRYPTO_ERROR_NOMEM;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Derives as many bytes as the cipher's key needs. A null *salt asks for a fresh random salt,
// which becomes the caller's on success; a non-null one is used with *saltSize and left alone. On
// failure the key outputs are null and 0, and a null *salt stays null.
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2key, const CryptoCipher *cipher,
                                   int rounds, const uint8 *password, size_t passwordSize,
                                   uint8 **salt, size_t *saltSize, uint8 **keyData,
                                   size_t *keyDataSize) {
  *keyData = NULL;
  *keyDataSize = 0;
  bool madeSalt = *salt == NULL;
  if (madeSalt) {
    *saltSize = 0;
  }
  if (rounds < 1) {
    Log("CryptoPass2Key_Compute: at least one round required (%d requested)\n", rounds);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (cipher->type != CRYPTO_CIPHER_SYMMETRIC) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // New salt and key stay in local holders until every step has succeeded, so an early return
  // leaves no half-set outputs.
  CryptoSecret newSalt;
  if (madeSalt) {
    if (!newSalt.Allocate(CRYPTO_PASS2KEY_SALT_SIZE)) {
      return CRYPTO_ERROR_NOMEM;
    }
    CryptoError err = CryptoRandom_GetBytes(newSalt.data, newSalt.size);
    if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
    }
  }
  const uint8 *useSalt = madeSalt ? newSalt.data : *salt;
  size_t useSaltSize = madeSalt ? newSalt.size : *saltSize;
  CryptoSecret derived;
  if (!derived.Allocate(cipher->keySize)) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = pass2key->Compute(pass2key, rounds, password, passwordSize, useSalt,
                                      useSaltSize, derived.data, derived.size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // Ownership passes to the caller here, after the last step that can fail.
  derived.Release(keyData, keyDataSize);
  if (madeSalt) {
    newSalt.Release(salt, saltSize);
  }
  return CRYPTO_ERROR_SUCCESS;
}

// TRUE means the count must be refused, and the refusal is already logged under the caller's name.
// The count is compared unsigned, so a stored 4294967295 is seen as huge and not as -1.
Bool CryptoPass2Key_TooManyStoredRounds(uint32 rounds, const char *what) {
  int32 bound = Config_GetLong(CRYPTO_MAX_ROUNDS_DEFAULT, "%s", CRYPTO_MAX_ROUNDS_SETTING);
  // Without this, a setting of -5 would become 4294967291 in the cast below and let nearly every
  // count through.
  if (bound < 1) {
    bound = CRYPTO_MAX_ROUNDS_DEFAULT;
  }
  // The bound is inclusive: with 20, a count of 20 passes and 21 is refused. A count that passes
  // also fits in an int, which Crypto_PasswordUnwrapData relies on when it casts.
  if (rounds <= (uint32)bound) {
    return FALSE;
  }
  Log("%s: %u key-derivation rounds asked for, more than the %d allowed\n", what, (unsigned)rounds,
      (int)bound);
  return TRUE;
}

CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2key, const CryptoCipher *cipher,
                                   int rounds, const uint8 *password, size_t passwordSize,
                                   uint8 **salt, size_t *saltSize, CryptoKey **key) {
  *key = NULL;
  // This has to be noted before the call below, which fills in *salt and so hides whether the
  // caller had given one.
  bool madeSalt = *salt == NULL;
  CryptoSecret bytes;
  CryptoError err = CryptoPass2Key_Compute(pass2key, cipher, rounds, password, passwordSize, salt,
                                           saltSize, &bytes.data, &bytes.size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKey_Create(cipher, bytes.data, bytes.size, key);
  // Only a salt made during this call is dropped; a given one still belongs to the caller. If the
  // derivation itself failed, no salt was handed out and there is nothing to free.
  if (err != CRYPTO_ERROR_SUCCESS && madeSalt) {
    Crypto_Free(*salt, *saltSize);
    *salt = NULL;
    *saltSize = 0;
  }
  return err;
}

// Seals data under a key derived from the password and writes all that is needed to reopen it,
// except the password, into one dictionary text. Crypto_PasswordUnwrapData looks the fields up by
// the same names, so both must change together.
CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordSize, const uint8 *data,
                                    size_t size, char **text, size_t *textSize) {
  *text = NULL;
  *textSize = 0;
  WrapAlgorithms algs;
  CryptoError err = FindWrapAlgorithms(&algs);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The salt starts out null, which makes CryptoPass2Key_MakeKey draw a new one; wrapping the same
  // data twice therefore gives different texts.
  CryptoSecret salt;
  KeyHolder key;
  err =
      CryptoPass2Key_MakeKey(algs.pass2Key, algs.cipher, CRYPTO_WRAP_ROUNDS,
                             PasswordBytes(password), passwordSize, &salt.data, &salt.size, &key.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoSecret blob;
  err = CryptoKey_EncryptWithMAC(key.p, algs.keyedHash, data, size, &blob.data, &blob.size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  DictHolder d;
  err = CryptoDict_Create(&d.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // keep holds on to the first error, so the fields can be set in a row and checked once. The
  // order of the calls is the order of the fields in the text.
  CryptoError setErr = CRYPTO_ERROR_SUCCESS;
  auto keep = [&setErr](CryptoError e) {
    if (setErr == CRYPTO_ERROR_SUCCESS) {
      setErr = e;
    }
  };
  keep(CryptoDict_Set(d.p, "type", "wrappedData"));
  keep(CryptoDict_Set(d.p, "pass2key", CryptoPass2Key_ToString(algs.pass2Key)));
  keep(CryptoDict_Set(d.p, "cipher", CryptoCipher_ToString(algs.cipher)));
  keep(CryptoDict_SetUint32(d.p, "rounds", CRYPTO_WRAP_ROUNDS));
  keep(CryptoDict_SetBase64(d.p, "salt", salt.data, salt.size));
  keep(CryptoDict_Set(d.p, "mac", CryptoKeyedHash_ToString(algs.keyedHash)));
  keep(CryptoDict_SetBase64(d.p, "data", blob.data, blob.size));
  // Both checks come before the export, so a text lacking a field is not handed out.
  if (CryptoDict_HadSetError(d.p)) {
    return CRYPTO_ERROR_NOMEM;
  }
  if (setErr != CRYPTO_ERROR_SUCCESS) {
    return setErr;
  }
  return CryptoDict_Export(d.p, FALSE, text, textSize);
}

// Takes algorithms and rounds from the text and not from the writer's constants, so texts written
// with other parameters open too. The first field that fails decides the error and skips the rest.
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordSize, const char *text,
                                      size_t textSize, uint8 **data, size_t *dataSize) {
  *data = NULL;
  *dataSize = 0;
  DictHolder d;
  CryptoError err = CryptoDict_CreateAndImport(text, textSize, &d.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  const CryptoPass2Key *pass2Key;
  const CryptoCipher *cipher;
  const CryptoKeyedHash *keyedHash;
  uint32 rounds;
  CryptoSecret salt;
  CryptoSecret blob;
  err = CryptoPass2Key_FromString(CryptoDict_Get(d.p, "pass2key"), &pass2Key);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoCipher_FromString(CryptoDict_Get(d.p, "cipher"), &cipher);
    // Whatever the lookup reports, the caller sees an unknown algorithm.
    if (err != CRYPTO_ERROR_SUCCESS) {
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
    }
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoDict_GetUint32(d.p, "rounds", &rounds);
    // A text that asks for more rounds than any text written here is
    // damaged (or made to hold the reader up): nothing is derived.
    if (err == CRYPTO_ERROR_SUCCESS &&
        CryptoPass2Key_TooManyStoredRounds(rounds, "Crypto_PasswordUnwrapData")) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoDict_GetBase64(d.p, "salt", &salt.data, &salt.size);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKeyedHash_FromString(CryptoDict_Get(d.p, "mac"), &keyedHash);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoDict_GetBase64(d.p, "data", &blob.data, &blob.size);
  }
  // Past this point all fields have been read, so the pointers and rounds above are set; a
  // malformed text costs no derivation.
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  KeyHolder key;
  // These are plain copies, so the holder goes on owning the salt.
  uint8 *saltData = salt.data;
  size_t saltSize = salt.size;
  // A stored count of 0 passes the upper bound and is refused in here as fewer than one round.
  err = CryptoPass2Key_MakeKey(pass2Key, cipher, (int)rounds, PasswordBytes(password), passwordSize,
                               &saltData, &saltSize, &key.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKey_DecryptWithMAC(key.p, keyedHash, blob.data, blob.size, data, dataSize);
  // A wrong password and damaged data both show up as a failed decryption, so they share one
  // error.
  if (err != CRYPTO_ERROR_SUCCESS) {
    Log("Crypto_PasswordUnwrapData: decryption failed\n");
    return CRYPTO_ERROR_BAD_PASSWORD;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Must run before the first seal or clear of a struct, since both free whatever the fields hold.
void Crypto_InitializeEncryptedPassword(EncryptedPassword *ep) {
  ep->password = NULL;
  ep->passwordLen = 0;
  ep->key = NULL;
}

// Seals the password under a new random key kept beside it, so ep alone is enough to open it.
// Earlier contents are freed first, even if the sealing then fails.
Bool Crypto_EncryptPassword(const char *password, size_t size, EncryptedPassword *ep) {
  Crypto_ClearEncryptedPassword(ep);
  WrapAlgorithms algs;
  if (FindWrapAlgorithms(&algs) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Generate(algs.cipher, &ep->key) != CRYPTO_ERROR_SUCCESS) {
    return FALSE;
  }
  if (CryptoKey_EncryptWithMAC(ep->key, algs.keyedHash, PasswordBytes(password), size,
                               &ep->password, &ep->passwordLen) != CRYPTO_ERROR_SUCCESS) {
    Crypto_ClearEncryptedPassword(ep);
    return FALSE;
  }
  return TRUE;
}

// The caller releases the result with Crypto_Free. Test the pointer and not the size: an empty
// password gives a non-null pointer with size 0, a failure gives null.
char *Crypto_DecryptPassword(const EncryptedPassword *ep, size_t *size) {
  *size = 0;
  // ep does not record its keyed hash, so sealing and opening must both take it from
  // FindWrapAlgorithms.
  WrapAlgorithms algs;
  if (ep->password == NULL || ep->key == NULL ||
      FindWrapAlgorithms(&algs) != CRYPTO_ERROR_SUCCESS) {
    return NULL;
  }
  uint8 *plain = NULL;
  if (CryptoKey_DecryptWithMAC(ep->key, algs.keyedHash, ep->password, ep->passwordLen, &plain,
                               size) != CRYPTO_ERROR_SUCCESS) {
    return NULL;
  }
  return reinterpret_cast<char *>(plain);
}

void Crypto_ClearEncryptedPassword(EncryptedPassword *ep) {
  Crypto_Free(ep->password, ep->passwordLen);
  CryptoKey_Free(ep->key);
  // Resetting the fields keeps a second clear from freeing the same pointers again.
  Crypto_InitializeEncryptedPassword(ep);
}

namespace {

constexpr size_t kMangleSaltSize = 16;

// The mangling salt from its setting; FALSE (after a log line) when the
// setting is not 32 hexadecimal digits.
bool MangleSalt(uint8 salt[kMangleSaltSize]) {
  char *text = Config_GetString(CRYPTO_MANGLE_SALT_DEFAULT, "%s", CRYPTO_MANGLE_SALT_SETTING);
  // The length is settled before the loop reads up to text[31]; a null or short setting skips the
  // loop.
  bool ok = text != NULL && strlen(text) == 2 * kMangleSaltSize;
  for (size_t i = 0; ok && i < kMangleSaltSize; i++) {
    char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    char *end;
    unsigned long v = strtoul(pair, &end, 16);
    // strtoul alone would accept " 5" or "+5", as it skips spaces and takes a sign; testing both
    // characters shuts these out. After a bad pair salt is only partly filled and must not be
    // used.
    ok = *end == '\0' && isxdigit((unsigned char)pair[0]) && isxdigit((unsigned char)pair[1]);
    salt[i] = (uint8)v;
  }
  free(text);
  if (!ok) {
    Log("Crypto_ManglePassphrase: the setting %s is not %u hexadecimal bytes\n",
        CRYPTO_MANGLE_SALT_SETTING, (unsigned)kMangleSaltSize);
  }
  return ok;
}

}  // namespace

// The salt comes from a setting and is not random, so a passphrase gives the same text each time
// until the setting changes.
CryptoError Crypto_ManglePassphrase(const char *passphrase, size_t size, char **text) {
  *text = NULL;
  WrapAlgorithms algs;
  CryptoError err = FindWrapAlgorithms(&algs);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint8 salt[kMangleSaltSize];
  if (!MangleSalt(salt)) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // A non-null pointer makes CryptoPass2Key_Compute use this stack array without replacing or
  // freeing it.
  uint8 *saltData = salt;
  size_t saltSize = sizeof salt;
  CryptoSecret key;
  err = CryptoPass2Key_Compute(algs.pass2Key, algs.cipher, CRYPTO_WRAP_ROUNDS,
                               PasswordBytes(passphrase), size, &saltData, &saltSize, &key.data,
                               &key.size);
  if (err == CRYPTO_ERROR_SUCCESS && !Base64_EasyEncode(key.data, key.size, text)) {
    err = CRYPTO_ERROR_NOMEM;
  }
  return err;
}
