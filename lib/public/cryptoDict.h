// The crypto dictionary: a small ordered store of name=value strings, and
// its text form.
//
// Names are unique: setting an existing name replaces its value in place, a
// new name goes to the end. Every string the dictionary frees is zeroed
// first.
//
// Text form: each pair is its escaped name, '=', its escaped value; the
// single-line form joins the pairs with ':', the multi-line form ends every
// pair with '\n'. Escaping writes each byte below 0x20 or above 0x7E and
// each of '%', ':' and '=' as '%' and two lowercase hexadecimal digits.
// Import is tolerant: '\n', '\r' and ':' separate fields (runs of them are
// skipped), a field is split at its first '=', and a '%' without two
// hexadecimal digits behind it stays as it is.
#ifndef CRYPTO_DICT_H
#define CRYPTO_DICT_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoDict;
struct CryptoDictIterator;

// What CryptoDict_Get returns for an absent name: an empty string, told
// apart from a present empty value by its address.
extern const char CryptoDict_NotFound[1];

// A new empty dictionary: CRYPTO_ERROR_SUCCESS, or CRYPTO_ERROR_NOMEM with
// *dict NULL.
[[nodiscard]] CryptoError CryptoDict_Create(CryptoDict **dict);
// Zeroes and frees every name and value, and the dictionary. NULL is
// ignored.
void CryptoDict_Free(CryptoDict *dict);

// Stores copies of `name` and `value`. Out of memory: CRYPTO_ERROR_NOMEM,
// the dictionary unchanged and its set-error flag raised.
CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
// The value in decimal.
CryptoError CryptoDict_SetUint32(CryptoDict *dict, const char *name, uint32 value);
// The Base64 text of `size` bytes of `data`. An encoder failure logs and
// gives CRYPTO_ERROR_OPERATION_FAILED.
CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const void *data, size_t size);
// TRUE once a set has run out of memory. Writers make all their sets, then
// test this once before exporting.
Bool CryptoDict_HadSetError(const CryptoDict *dict);

// The stored value (owned by the dictionary), or CryptoDict_NotFound.
const char *CryptoDict_Get(const CryptoDict *dict, const char *name);
// The value as an unsigned number (decimal, "0x" hexadecimal or octal with a
// leading zero, read to its end; an empty value is 0): CRYPTO_ERROR_SUCCESS,
// CRYPTO_ERROR_NAME_NOT_FOUND when absent, CRYPTO_ERROR_OPERATION_FAILED when
// it is not such a number or exceeds 32 bits. *value is 0 on failure.
[[nodiscard]] CryptoError CryptoDict_GetUint32(const CryptoDict *dict, const char *name,
                                               uint32 *value);
// The bytes of a Base64 value in a new buffer that the caller frees with
// Crypto_Free(*data, *size): CRYPTO_ERROR_SUCCESS, CRYPTO_ERROR_NAME_NOT_FOUND,
// CRYPTO_ERROR_OPERATION_FAILED (not Base64, after a log line) or
// CRYPTO_ERROR_NOMEM; *data NULL and *size 0 on failure.
[[nodiscard]] CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name,
                                               uint8 **data, size_t *size);

// The text form, NUL-terminated, in a new buffer that the caller frees;
// *size excludes the terminator. CRYPTO_ERROR_NOMEM leaves NULL and 0.
[[nodiscard]] CryptoError CryptoDict_Export(const CryptoDict *dict, Bool multiLine, char **text,
                                            size_t *size);
// Adds the pairs of `size` bytes of text (no terminator needed). Out of
// memory stops the import with CRYPTO_ERROR_NOMEM; pairs stored before stay.
[[nodiscard]] CryptoError CryptoDict_Import(CryptoDict *dict, const char *text, size_t size);
// Create and Import; on failure the dictionary is freed and *dict is NULL.
[[nodiscard]] CryptoError CryptoDict_CreateAndImport(const char *text, size_t size,
                                                     CryptoDict **dict);

// Iteration in insertion order. Create gives NULL when memory runs out.
// Next gives TRUE and the next pair's strings (owned by the dictionary), or
// FALSE and NULLs at the end. The dictionary must not change meanwhile.
[[nodiscard]] CryptoDictIterator *CryptoDictIterator_Create(const CryptoDict *dict);
Bool CryptoDictIterator_HasNext(const CryptoDictIterator *iter);
Bool CryptoDictIterator_Next(CryptoDictIterator *iter, const char **name, const char **value);
void CryptoDictIterator_Destroy(CryptoDictIterator *iter);

#endif
