// RSA: the cipher slots of the four RSA registry entries ("RSA-512",
// "RSA-1024", "RSA-2048", "RSA-4096"; the number is the modulus length in
// bits).
//
// An RSA key's bytes are PEM text: an unencrypted PKCS #8 "PRIVATE KEY"
// text for a key with its private half, a PKCS #1 "RSA PUBLIC KEY" text for
// a public key. Encryption is OAEP (SHA-1, empty label); signatures are
// PKCS #1 v1.5 over SHA-1 digests. Errors: CRYPTO_ERROR_OPERATION_FAILED
// for every refusal of the host library (bad PEM, wrong pass phrase, failed
// decryption or signature), CRYPTO_ERROR_UNKNOWN_ALGORITHM for an
// unsupported modulus length, CRYPTO_ERROR_BAD_BUFFER_SIZE for sizes
// outside the OAEP limits, CRYPTO_ERROR_INVALID_OPERATION for a hash other
// than SHA-1, CRYPTO_ERROR_NOMEM for memory. Outputs are NULL and 0 on
// failure.
#ifndef CRYPTO_RSA_H
#define CRYPTO_RSA_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoCipher;
struct CryptoHash;
struct CryptoKey;

// Parses keyData (private key first, then public key) into key->priv and
// sets hasPrivateKey. Routes the host library's randomness to
// CryptoRandom_GetBytes.
CryptoError CryptoRSA_InitKey(CryptoKey *key);
// A new key of the cipher's modulus length, public exponent 65537, as the
// PKCS #8 PEM text.
CryptoError CryptoRSA_GenerateKey(const CryptoCipher *cipher, uint8 **keyData, size_t *keyDataSize);
// The PKCS #1 public key PEM text of the key.
CryptoError CryptoRSA_GetPublicKey(const CryptoKey *key, uint8 **keyData, size_t *keyDataSize);
void CryptoRSA_FreeKey(CryptoKey *key);
// OAEP; the input must be shorter than the modulus length less 41 bytes.
// The output is as long as the modulus.
CryptoError CryptoRSA_PKEncrypt(const CryptoKey *key, const uint8 *in, size_t size, uint8 **out,
                                size_t *outSize);
// Decrypts the first modulus-length bytes of the `*size` bytes available
// (fewer: CRYPTO_ERROR_BAD_BUFFER_SIZE) and sets *size to that length.
CryptoError CryptoRSA_PKDecrypt(const CryptoKey *key, const uint8 *in, size_t *size, uint8 **out,
                                size_t *outSize);
// A modulus-length signature of a SHA-1 digest (the hash named "SHA-1"
// only); Verify gives CRYPTO_ERROR_SUCCESS for a valid signature.
CryptoError CryptoRSA_Sign(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                           size_t digestSize, uint8 **signature, size_t *signatureSize);
CryptoError CryptoRSA_Verify(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                             size_t digestSize, const uint8 *signature, size_t signatureSize);
// A key from PEM text: an RSA private key (PKCS #8, encrypted PKCS #8 or
// the traditional form, encrypted or not; `password` is the pass phrase,
// NULL standing for the empty one) or a PKCS #1 "RSA PUBLIC KEY". Other
// key types, "PUBLIC KEY" texts and encrypted keys whose pass phrase is
// not `password` give CRYPTO_ERROR_OPERATION_FAILED; a modulus of another
// length than the four ciphers' gives CRYPTO_ERROR_UNKNOWN_ALGORITHM.
CryptoError CryptoRSA_Import(const char *text, size_t size, const char *password, CryptoKey **key);
// TRUE when the PEM text holds an RSA private key that is encrypted, so that
// CryptoRSA_Import reads it only with its pass phrase. Nothing is prompted
// for.
Bool CryptoRSA_IsEncryptedPEM(const char *text, size_t size);
// The key-derivation rounds that the first encrypted PKCS #8 key of a PEM
// text asks for (the PBKDF2 of PBES2, or a PKCS #12 password-based
// scheme), read from its structure alone (UINT32_MAX for a count above
// it); 0 for a text without one.
uint32 CryptoRSA_PEMRounds(const char *text, size_t size);
// Why CryptoRSA_Import does not read the PEM text with `password` (NULL
// standing for the empty one), where the text tells it:
// CRYPTO_ERROR_NEED_PASSWORD for an encrypted private key and no password,
// CRYPTO_ERROR_BAD_PASSWORD for one that the password does not decrypt,
// CRYPTO_ERROR_KEY_FORM_NOT_READ for a public key in the SubjectPublicKeyInfo
// form ("PUBLIC KEY"); CRYPTO_ERROR_SUCCESS when the text tells nothing of
// these. Nothing is prompted for.
CryptoError CryptoRSA_WhyNotRead(const char *text, size_t size, const char *password);
// The key's PEM text: a private key as PKCS #8, encrypted with AES-128-CBC
// under a PBKDF2 (HMAC-SHA-1) key from `password` when one is given; a
// public key as PKCS #1, never encrypted.
CryptoError CryptoRSA_Export(const CryptoKey *key, const char *password, char **text, size_t *size);

#endif
