// Everything that starts from a password: keys derived from passwords
// (PBKDF2), data wrapped under a password, passwords kept encrypted in
// memory, and the fixed text derived from a passphrase.
//
// Wrapped data is the single-line crypto dictionary
//   type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:
//   salt=<Base64 of 8 random bytes>:mac=HMAC-SHA-1:data=<Base64 of the blob>
// where the blob is the encrypt-with-MAC blob (cryptoKey.h) of the data
// under the key derived from the password and salt. The writer always uses
// these algorithms; the reader takes them, the rounds and the salt from the
// text, so any registered algorithms and round count can be read.
//
// Every buffer holding a password, derived key bytes, a salt or plaintext is
// zeroed before it is freed. Output bytes are released with
// Crypto_Free(buf, size), texts with Crypto_FreeString.
#ifndef CRYPTO_PASSWORD_H
#define CRYPTO_PASSWORD_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoCipher;
struct CryptoKey;
struct CryptoPass2Key;

// The algorithms and round count the writer of wrapped data uses.
#define CRYPTO_WRAP_PASS2KEY "PBKDF2-HMAC-SHA-1"
#define CRYPTO_WRAP_CIPHER "AES-128"
#define CRYPTO_WRAP_KEYED_HASH "HMAC-SHA-1"
#define CRYPTO_WRAP_ROUNDS 1000
// Bytes of the random salt made when the caller gives none.
#define CRYPTO_PASS2KEY_SALT_SIZE 8

// The setting that holds the salt of passphrase mangling (32 hexadecimal
// digits), and its default.
#define CRYPTO_MANGLE_SALT_SETTING "crypto.passphraseMangleSalt"
#define CRYPTO_MANGLE_SALT_DEFAULT "5d0b93a7c4e1f268b07d3c9e5a41f826"

// The setting that bounds the key-derivation rounds a stored text (wrapped
// data, the key generation text of a passphrase locator) may ask for, and
// its default: a hundred times the CRYPTO_WRAP_ROUNDS written here, and far
// below a count that would keep every open busy for minutes. A value below
// one is taken as the default.
#define CRYPTO_MAX_ROUNDS_SETTING "crypto.maxKeyDerivationRounds"
#define CRYPTO_MAX_ROUNDS_DEFAULT 100000

// Whether `rounds`, the key-derivation rounds a stored text asks for, lie
// above the bound of CRYPTO_MAX_ROUNDS_SETTING: such a text is to be
// refused as damaged, before any derivation. TRUE is logged with `what`,
// the reader's name. (A count within the bound also fits in an int.)
[[nodiscard]] Bool CryptoPass2Key_TooManyStoredRounds(uint32 rounds, const char *what);

// Password to key.
// Derives the cipher's keySize bytes into a new buffer (*keyData,
// *keyDataSize). With *salt NULL on entry, CRYPTO_PASS2KEY_SALT_SIZE random
// bytes are made and returned as the salt (the caller frees them);
// otherwise the given salt is used. Fewer than one round logs and gives
// CRYPTO_ERROR_OPERATION_FAILED; a public-key cipher gives
// CRYPTO_ERROR_INVALID_OPERATION. On failure the outputs are NULL and 0 (a
// salt made here is freed again).
[[nodiscard]] CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2key,
                                                 const CryptoCipher *cipher, int rounds,
                                                 const uint8 *password, size_t passwordSize,
                                                 uint8 **salt, size_t *saltSize, uint8 **keyData,
                                                 size_t *keyDataSize);
// The same, then a key of the cipher from the derived bytes.
[[nodiscard]] CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2key,
                                                 const CryptoCipher *cipher, int rounds,
                                                 const uint8 *password, size_t passwordSize,
                                                 uint8 **salt, size_t *saltSize, CryptoKey **key);
// PBKDF2 (RFC 2898) with HMAC-SHA-1 as pseudo-random function: `outSize`
// bytes into `out`. Fewer than one round logs, zeroes `out` and gives
// CRYPTO_ERROR_OPERATION_FAILED; CRYPTO_ERROR_NOMEM when memory runs out.
[[nodiscard]] CryptoError CryptoPBKDF2_HMAC_SHA1_Compute(const CryptoPass2Key *pass2key, int rounds,
                                                         const uint8 *password, size_t passwordSize,
                                                         const uint8 *salt, size_t saltSize,
                                                         uint8 *out, size_t outSize);

// Wrapped data.
// The wrapped-data text of `size` bytes under the password, NUL-terminated
// (*textSize excludes the NUL).
[[nodiscard]] CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordSize,
                                                  const uint8 *data, size_t size, char **text,
                                                  size_t *textSize);
// The data of a wrapped-data text, followed by a zero byte that *dataSize
// does not count. CRYPTO_ERROR_UNKNOWN_ALGORITHM for an algorithm name that
// is absent or not registered, CRYPTO_ERROR_NAME_NOT_FOUND for absent
// rounds, salt or data, CRYPTO_ERROR_OPERATION_FAILED for a malformed
// number or Base64 text, CRYPTO_ERROR_BAD_PASSWORD for a wrong password or
// damaged data (the first failure in that order of fields). A round count
// above CryptoPass2Key_TooManyStoredRounds's bound is a malformed number.
[[nodiscard]] CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordSize,
                                                    const char *text, size_t textSize, uint8 **data,
                                                    size_t *dataSize);

// A password kept encrypted in memory: the encrypt-with-MAC blob of its
// bytes under a random AES-128 key.
struct EncryptedPassword {
  uint8 *password;     // the blob
  size_t passwordLen;  // its size
  CryptoKey *key;      // the key that sealed it
};

// All three fields zero.
void Crypto_InitializeEncryptedPassword(EncryptedPassword *ep);
// Seals `size` bytes of `password` into `ep` (whose old contents are
// cleared first). FALSE when the key or the blob cannot be made; `ep` is
// then empty.
[[nodiscard]] Bool Crypto_EncryptPassword(const char *password, size_t size, EncryptedPassword *ep);
// A new buffer with the password bytes, followed by a zero byte that *size
// does not count (the caller frees it with Crypto_Free(buf, *size)); NULL
// and 0 when `ep` holds no blob or no key, or the blob does not open.
[[nodiscard]] char *Crypto_DecryptPassword(const EncryptedPassword *ep, size_t *size);
// Zeroes and frees the blob, drops the key and zeroes the fields.
void Crypto_ClearEncryptedPassword(EncryptedPassword *ep);

// The Base64 text (24 characters, NUL-terminated, freed with
// Crypto_FreeString) of the 16-byte AES-128 key derived from the passphrase
// with PBKDF2-HMAC-SHA-1, 1000 rounds and the 16-byte salt of the setting
// CRYPTO_MANGLE_SALT_SETTING. The same passphrase always gives the same
// text. A salt setting that is not 32 hexadecimal digits logs and gives
// CRYPTO_ERROR_OPERATION_FAILED; a derivation failure gives its error; *text
// is NULL on failure.
[[nodiscard]] CryptoError Crypto_ManglePassphrase(const char *passphrase, size_t size, char **text);

#endif
