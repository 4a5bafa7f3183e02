// Error codes of the crypto library and their texts.
#ifndef CRYPTO_ERROR_H
#define CRYPTO_ERROR_H

#include "basicTypes.h"

typedef uint32 CryptoError;

#define CRYPTO_ERROR_SUCCESS 0
#define CRYPTO_ERROR_OPERATION_FAILED 1
#define CRYPTO_ERROR_UNKNOWN_ALGORITHM 2
#define CRYPTO_ERROR_BAD_BUFFER_SIZE 3
#define CRYPTO_ERROR_INVALID_OPERATION 4
#define CRYPTO_ERROR_NOMEM 5
#define CRYPTO_ERROR_NEED_PASSWORD 6
#define CRYPTO_ERROR_BAD_PASSWORD 7
#define CRYPTO_ERROR_IOERROR 8
#define CRYPTO_ERROR_UNKNOWN_ERROR 9
#define CRYPTO_ERROR_NAME_NOT_FOUND 10
#define CRYPTO_ERROR_NO_CRYPTO 11
#define CRYPTO_ERROR_FIPS_SELF_TEST_FAILURE 12
#define CRYPTO_ERROR_FIPS_INTEGRITY 13
#define CRYPTO_ERROR_FIPS_CRNGT_FAILURE 14
#define CRYPTO_ERROR_LOCK_FAILURE 15
// A key in a form that is not read (a public key of the SubjectPublicKeyInfo
// form, where PKCS #1 is read).
#define CRYPTO_ERROR_KEY_FORM_NOT_READ 16

// The text of `err` in the message-id form; codes above 16 share the text
// of an unknown cryptographic error.
const char *CryptoError_ToMsgString(CryptoError err);
// The English part of that text.
const char *CryptoError_ToString(CryptoError err);

#endif
