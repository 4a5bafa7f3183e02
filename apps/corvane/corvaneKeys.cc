// corvane's keys. Warnings go to the program's warning handler (standard
// error, unless -Q), so that a key option that ends in the usage text says
// why.

#include "corvaneKeys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "cryptoFile.h"
#include "programHooks.h"
#include "stdioLine.h"
#include "str.h"

namespace {

// A password typed on the console, zeroed and freed on every path.
struct Password {
  char *text;
  explicit Password(char *t) : text(t) {}
  ~Password() { Crypto_FreeString(text); }
  Password(const Password &) = delete;
  Password &operator=(const Password &) = delete;
};

[[nodiscard]] Bool AddTestPassphrase(KeySafeUserRing *oldUserRing, KeySafeUserRing *newUserRing) {
  Password testPw(Config_GetString(CORVANE_TEST_PW_DEFAULT, "%s", CORVANE_TEST_PW_SETTING));
  for (KeySafeUserRing *ring : {oldUserRing, newUserRing}) {
    KeySafeError ksErr = KeySafeUserRing_AddPassphrase(ring, testPw.text);
    if (ksErr != KEYSAFE_ERROR_SUCCESS) {
      ProgramWarning("add password: %s.\n", KeySafeError_ToString(ksErr));
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

KeyOptionResult KeyOption(const char *arg, KeySafeUserRing *oldUserRing,
                          KeySafeUserRing *newUserRing) {
  std::string copy(arg);
  char *save = NULL;
  const char *action = strtok_r(copy.data(), ":", &save);
  if (action == NULL) {
    return KEY_OPTION_USAGE;
  }
  Bool done = TRUE;
  if (strcmp(action, "pw") == 0) {
    // A password that was not given (end of input, no terminal, an empty
    // answer and a key file that does not read) must not leave the new
    // disk with fewer keys than asked for.
    uint32 before = KeySafeUserRing_GetNumKeys(newUserRing);
    (void)GetUserKey(newUserRing, "new encryption", TRUE);
    if (KeySafeUserRing_GetNumKeys(newUserRing) == before) {
      return KEY_OPTION_NO_PASSWORD;
    }
  } else if (strcmp(action, "pub") == 0) {
    const char *colon = strchr(arg, ':');
    done = colon != NULL && ReadKeyFile(newUserRing, colon + 1);
  } else if (strcmp(action, "test") == 0) {
    done = AddTestPassphrase(oldUserRing, newUserRing);
  }
  return done ? KEY_OPTION_DONE : KEY_OPTION_USAGE;
}

Bool ReadKeyFile(KeySafeUserRing *userRing, const char *keyFile) {
  CryptoKey *key = NULL;
  CryptoError cryptoErr = CryptoFile_ImportFromFile(keyFile, NULL, &key);
  // Wrapped key texts say that they need a password; an encrypted PEM key
  // reads as no key at all without one, and is told apart by its text.
  if (cryptoErr == CRYPTO_ERROR_NEED_PASSWORD ||
      (cryptoErr != CRYPTO_ERROR_SUCCESS && CryptoFile_NeedsPassword(keyFile))) {
    std::string prompt = Str_Format("password for %.63s: ", keyFile);
    Password password(Crypto_GetPassword(prompt.c_str(), FALSE));
    if (password.text != NULL) {
      cryptoErr = CryptoFile_ImportFromFile(keyFile, password.text, &key);
    }
  }
  if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
    ProgramWarning("%s: read: %s.\n", keyFile, CryptoError_ToString(cryptoErr));
    return FALSE;
  }
  KeySafeError ksErr = KeySafeUserRing_AddKey(userRing, key);
  CryptoKey_Free(key);
  if (ksErr != KEYSAFE_ERROR_SUCCESS) {
    ProgramWarning("%s: adding key: %s.\n", keyFile, KeySafeError_ToString(ksErr));
    return FALSE;
  }
  return TRUE;
}

Bool GetUserKey(KeySafeUserRing *userRing, const char *fileName, Bool verify) {
  std::string prompt = Str_Format("password for %s: ", fileName);
  Password password(Crypto_GetPassword(prompt.c_str(), verify));
  if (password.text == NULL) {
    return FALSE;
  }
  if (password.text[0] != '\0') {
    KeySafeError ksErr = KeySafeUserRing_AddPassphrase(userRing, password.text);
    if (ksErr != KEYSAFE_ERROR_SUCCESS) {
      ProgramWarning("couldn't add password; %s.\n", KeySafeError_ToString(ksErr));
    }
    return TRUE;
  }
  fprintf(stderr, "key file for %s: ", fileName);
  fflush(stderr);
  char *keyFile = NULL;
  if (StdIO_ReadNextLine(stdin, &keyFile, 0, NULL) != StdIO_Success) {
    return FALSE;
  }
  (void)ReadKeyFile(userRing, keyFile);
  free(keyFile);
  return TRUE;
}

DiskLibError WithKeysAsked(const char *fileName, KeySafeUserRing *defaultUserRing,
                           const std::function<DiskLibError(KeySafeUserRing *)> &attempt) {
  DiskLibError err = attempt(defaultUserRing);
  if (DISKLIB_ERROR_TYPE(err) != DISKLIBERR_NEEDKEY) {
    return err;
  }
  KeySafeUserRing *asked = NULL;
  if (KeySafeUserRing_Create(&asked) != KEYSAFE_ERROR_SUCCESS) {
    return err;
  }
  while (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_NEEDKEY && GetUserKey(asked, fileName, FALSE)) {
    err = attempt(asked);
  }
  KeySafeUserRing_Destroy(asked);
  return err;
}

DiskLibError OpenDisk(const char *fileName, uint32 diskOpenFlags, KeySafeUserRing *defaultUserRing,
                      DiskHandle *handle) {
  return WithKeysAsked(fileName, defaultUserRing, [&](KeySafeUserRing *ring) {
    return DiskLib_Open(fileName, diskOpenFlags, ring, handle);
  });
}

Bool EncryptDescriptor(const char *fileName, KeySafeUserRing *userRing) {
  DiskHandle handle;
  DiskLibError err = DiskLib_Open(fileName, 0, userRing, &handle);
  if (!DiskLib_IsSuccess(err)) {
    printf("%s: DiskLib_Open: %s.\n", fileName, DiskLib_Err2String(err));
    return FALSE;
  }
  err = DiskLib_ReencryptDescriptor(handle, userRing);
  // The close writes the clean shutdown mark: a disk left without it is
  // no success either.
  DiskLibError closeErr = DiskLib_Close(handle);
  if (!DiskLib_IsSuccess(err)) {
    printf("%s: DiskLib_ReencryptDescriptor: %s.\n", fileName, DiskLib_Err2String(err));
    return FALSE;
  }
  if (!DiskLib_IsSuccess(closeErr)) {
    printf("%s: DiskLib_Close: %s.\n", fileName, DiskLib_Err2String(closeErr));
    return FALSE;
  }
  return TRUE;
}
