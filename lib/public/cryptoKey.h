// Crypto keys: key bytes bound to a cipher of the registry, with the
// cipher's prepared context; the block modes, public-key operations and
// signatures on them; the key text form; and the encrypt-with-MAC blob that
// seals data under a key.
//
// A key is immutable after creation and shared by reference: CryptoKey_Clone
// adds one, CryptoKey_Free drops one, and the last drop releases the key
// (its bytes zeroed). The reference count changes atomically, so references
// may be taken and dropped from any thread; the cipher operations of a
// symmetric key run on the key's cipher contexts (cryptoCipher.h), which one
// thread uses at a time.
//
// Key text (the default export form): the single-line crypto dictionary
// "type=key:cipher=<cipher name>:key=<Base64 of the key bytes>" (the
// dictionary escapes Base64's '=' fill as "%3d"). A key exported with a
// password is instead the password-wrapped data (cryptoPassword.h) of that
// text; RSA keys use PEM text.
//
// Encrypt-with-MAC blob of a symmetric key (block size bs):
//   IV (bs random bytes) | CBC of the data and its pad (p bytes of value p,
//   1 <= p <= bs, so the data plus the pad is a whole number of blocks) |
//   keyed hash of the data, keyed with the key bytes.
// Of a public-key key: the public-key encryption of a fresh AES-128 key
// (as long as the modulus), then the symmetric blob made with that key.
//
// Output buffers belong to the caller: bytes are released with
// Crypto_Free(buf, size), texts with Crypto_FreeString. On failure every
// output pointer is NULL and every output size 0.
#ifndef CRYPTO_KEY_H
#define CRYPTO_KEY_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoCipher;
struct CryptoHash;
struct CryptoHashState;
struct CryptoKeyedHash;

struct CryptoKey {
  uint32 refCount;             // 1 at creation; changed atomically only
  const CryptoCipher *cipher;  // the key's cipher
  uint8 *keyData;              // private copy of the key bytes (RSA: PEM text)
  size_t keyDataSize;          // their count
  void *priv;                  // the cipher's context, made by its InitKey slot
  Bool hasPrivateKey;          // set by InitKey where it applies
};

// Keys are checked by their callers' types; this does nothing.
#define ASSERT_IS_KEY(key) ((void)(key))

// Life cycle.
// A new key of `cipher` holding a copy of the bytes, its context made by
// the cipher's InitKey slot. CRYPTO_ERROR_NOMEM, or InitKey's error, with
// *key NULL and everything made on the way zeroed and freed.
[[nodiscard]] CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8 *keyData,
                                           size_t keyDataSize, CryptoKey **key);
// A key of fresh bytes from the cipher's GenerateKey slot (a failure logs
// the cipher's name).
[[nodiscard]] CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
// The same key with one more reference.
CryptoKey *CryptoKey_Clone(CryptoKey *key);
// Drops one reference; the last releases the context and zeroes and frees
// the key bytes and the record. NULL is ignored.
void CryptoKey_Free(CryptoKey *key);

// Access.
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
// The key's own bytes (not a copy).
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8 **data, size_t *size);
Bool CryptoKey_HasPrivateKey(const CryptoKey *key);
// A key holding a private half gives a new key of its public half; any
// other key gives itself with one more reference. Release it with
// CryptoKey_Free.
[[nodiscard]] CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey);

// Block modes (symmetric keys; a public-key key gives
// CRYPTO_ERROR_INVALID_OPERATION). Size 0 does nothing. In place is allowed.
// ECB: exactly one block, else CRYPTO_ERROR_BAD_BUFFER_SIZE.
[[nodiscard]] CryptoError CryptoKey_ECBEncrypt(const CryptoKey *key, const uint8 *in, uint8 *out,
                                               size_t size);
[[nodiscard]] CryptoError CryptoKey_ECBDecrypt(const CryptoKey *key, const uint8 *in, uint8 *out,
                                               size_t size);
// CBC over whole blocks; `iv` (ivSize bytes, one block) holds the last
// ciphertext block afterwards, so consecutive calls chain. A wrong IV size
// or a size that is not a multiple of the block size logs, zeroes `out` and
// gives CRYPTO_ERROR_BAD_BUFFER_SIZE.
[[nodiscard]] CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, uint8 *iv, size_t ivSize,
                                               const uint8 *in, uint8 *out, size_t size);
[[nodiscard]] CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, uint8 *iv, size_t ivSize,
                                               const uint8 *in, uint8 *out, size_t size);
// Counter mode from the byte `offset` of the keystream (counter block: the
// block index little-endian in bytes 0-7, the rest zero); encryption and
// decryption are the same operation.
[[nodiscard]] CryptoError CryptoKey_CTREncrypt(const CryptoKey *key, uint64 offset, const uint8 *in,
                                               uint8 *out, size_t size);
[[nodiscard]] CryptoError CryptoKey_CTRDecrypt(const CryptoKey *key, uint64 offset, const uint8 *in,
                                               uint8 *out, size_t size);

// Public-key operations (public-key keys; others give
// CRYPTO_ERROR_INVALID_OPERATION), into new buffers.
[[nodiscard]] CryptoError CryptoKey_PKEncrypt(const CryptoKey *key, const uint8 *in, size_t size,
                                              uint8 **out, size_t *outSize);
[[nodiscard]] CryptoError CryptoKey_PKDecrypt(const CryptoKey *key, const uint8 *in, size_t size,
                                              uint8 **out, size_t *outSize);

// Signatures over a hash of the data. Start makes the hash state
// (CRYPTO_ERROR_NOMEM, *state NULL); Process feeds it; Finish always
// consumes it. SignFinish needs a key with its private half (else
// CRYPTO_ERROR_INVALID_OPERATION); VerifyFinish gives CRYPTO_ERROR_SUCCESS
// only for a valid signature (an empty one gives
// CRYPTO_ERROR_OPERATION_FAILED).
[[nodiscard]] CryptoError CryptoKey_SignStart(const CryptoHash *hash, CryptoHashState **state);
[[nodiscard]] CryptoError CryptoKey_VerifyStart(const CryptoHash *hash, CryptoHashState **state);
void CryptoKey_SignProcess(CryptoHashState *state, const void *data, size_t size);
void CryptoKey_VerifyProcess(CryptoHashState *state, const void *data, size_t size);
[[nodiscard]] CryptoError CryptoKey_SignFinish(CryptoHashState *state, const CryptoKey *key,
                                               uint8 **sig, size_t *sigSize);
[[nodiscard]] CryptoError CryptoKey_VerifyFinish(CryptoHashState *state, const CryptoKey *key,
                                                 const uint8 *sig, size_t sigSize);
// Start, Process and Finish in one call.
[[nodiscard]] CryptoError CryptoKey_Sign(const CryptoKey *key, const void *data, size_t size,
                                         const CryptoHash *hash, uint8 **sig, size_t *sigSize);
[[nodiscard]] CryptoError CryptoKey_Verify(const CryptoKey *key, const void *data, size_t size,
                                           const CryptoHash *hash, const uint8 *sig,
                                           size_t sigSize);

// Text form. Export gives a NUL-terminated text (*size excludes the NUL):
// the cipher's ExportKey slot when it has one, else CryptoKey_DefaultExport,
// which writes the key text, or with a password the wrapped data of that
// text (under the password's bytes up to its terminator).
[[nodiscard]] CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                                           size_t *size);
[[nodiscard]] CryptoError CryptoKey_DefaultExport(const CryptoKey *key, const char *password,
                                                  char **text, size_t *size);
// A new key from `size` bytes of text (no terminator needed): the key text,
// wrapped data of a key text or of a PEM text (CRYPTO_ERROR_NEED_PASSWORD
// without a password, CRYPTO_ERROR_BAD_PASSWORD with a wrong one), or a
// form that a cipher's ImportKey slot reads (PEM, encrypted or not). When
// nothing reads a PEM text, its reason where it tells one
// (CryptoRSA_WhyNotRead: an encrypted key without a pass phrase or with a
// wrong one gives CRYPTO_ERROR_NEED_PASSWORD or CRYPTO_ERROR_BAD_PASSWORD,
// a "PUBLIC KEY" text CRYPTO_ERROR_KEY_FORM_NOT_READ); otherwise the key
// text's error: CRYPTO_ERROR_UNKNOWN_ALGORITHM for a text of no kind of its
// own.
[[nodiscard]] CryptoError CryptoKey_Import(const char *text, size_t size, const char *password,
                                           CryptoKey **key);
// TRUE when CryptoKey_Import reads the text only with a password: wrapped
// data, or an encrypted PEM key. Nothing is decrypted.
Bool CryptoKey_NeedsPassword(const char *text, size_t size);
// The key text and wrapped data only.
[[nodiscard]] CryptoError CryptoKey_DefaultImport(const char *text, size_t size,
                                                  const char *password, CryptoKey **key);

// Encrypt-with-MAC under `key` with `keyedHash`. Decryption gives
// CRYPTO_ERROR_OPERATION_FAILED for a blob that is too short, damaged
// (bad pad bytes) or fails its MAC, CRYPTO_ERROR_BAD_BUFFER_SIZE for a
// ciphertext that is not a whole number of blocks, and
// CRYPTO_ERROR_INVALID_OPERATION for a public key without its private
// half. The plaintext is followed by one zero byte that *plainSize does
// not count.
[[nodiscard]] CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key,
                                                   const CryptoKeyedHash *keyedHash,
                                                   const uint8 *plain, size_t size, uint8 **blob,
                                                   size_t *blobSize);
[[nodiscard]] CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key,
                                                   const CryptoKeyedHash *keyedHash,
                                                   const uint8 *blob, size_t blobSize,
                                                   uint8 **plain, size_t *plainSize);

#endif
