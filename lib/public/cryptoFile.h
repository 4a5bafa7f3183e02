// Key files and the console password prompt.
//
// A key file holds the text of CryptoKey_Export (with a password, the
// wrapped data of the key text) followed by one '\n'. Key files are
// written with mode 0600.
#ifndef CRYPTO_FILE_H
#define CRYPTO_FILE_H

#include "basicTypes.h"
#include "crypto.h"
#include "cryptoError.h"
#include "cryptoKey.h"

// Reads the key stored in the file `path`, unwrapping it with `password`
// (NULL for none); on success *key holds a new key. CRYPTO_ERROR_IOERROR
// (after a log line) when the file cannot be opened or read, or, before
// anything is read, when it is no regular file (a FIFO is not waited for)
// or is larger than any key text (64 KiB); otherwise CryptoKey_Import's result
// (CRYPTO_ERROR_NEED_PASSWORD for a wrapped key without a password, CRYPTO_ERROR_BAD_PASSWORD for a
// wrong one). *key is NULL on failure.
[[nodiscard]] CryptoError CryptoFile_ImportFromFile(const char *path, const char *password,
                                                    CryptoKey **key);
// TRUE when the key in the file `path` reads only with a password (wrapped
// data, or an encrypted PEM key; CryptoKey_NeedsPassword). FALSE also when
// the file cannot be read (after a log line).
[[nodiscard]] Bool CryptoFile_NeedsPassword(const char *path);
// Writes the key's text (wrapped under `password` unless it is NULL) and a
// '\n' to `path`, creating it with mode 0600. An existing regular file
// (through a symbolic link: its target) is replaced whole by a new file of
// mode 0600, so that a failed export leaves the old key as it was.
// CryptoKey_Export's error, or CRYPTO_ERROR_IOERROR after a log line.
[[nodiscard]] CryptoError CryptoFile_ExportToFile(const CryptoKey *key, const char *password,
                                                  const char *path);
// Writes any text that holds keys (a key cache export, a user ring export)
// as a key file is written: `size` bytes of `text` and a '\n', mode 0600,
// an existing file replaced whole. CRYPTO_ERROR_IOERROR after a log line
// that names the path only.
[[nodiscard]] CryptoError CryptoFile_WriteSecretText(const char *path, const char *text,
                                                     size_t size);

// A password typed on the console: `prompt` (when not NULL) is written to
// standard error and a line is read from standard input with echo off.
// With `verify` the password is asked for twice ("again: ") until both
// answers match ("no match" otherwise); an empty first answer is returned
// at once. Returns a new string that the caller frees with
// Crypto_FreeString, or NULL when standard input is not a terminal (with a
// warning), the console cannot be set up, or no line could be read. A
// signal that ends the program while echo is off (SIGINT, SIGQUIT, SIGTERM
// or SIGHUP under its default action) restores the terminal first; the
// program then ends by that signal.
[[nodiscard]] char *Crypto_GetPassword(const char *prompt, Bool verify);

#endif
