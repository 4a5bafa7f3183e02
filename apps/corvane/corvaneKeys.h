// corvane's keys: -K options, key files, console prompts, opening disks that
// may need a key, and encrypting the new disk's descriptor.
#ifndef CORVANE_KEYS_H
#define CORVANE_KEYS_H

#include <functional>

#include "diskLib.h"
#include "keySafe.h"

// The setting that holds the passphrase of "-K test", and its default.
// Disks protected with the default stay readable.
#define CORVANE_TEST_PW_SETTING "corvane.testPw"
#define CORVANE_TEST_PW_DEFAULT "mirtel"

enum KeyOptionResult {
  KEY_OPTION_DONE,         // handled (a word that names no key is ignored)
  KEY_OPTION_USAGE,        // the usage is to be printed
  KEY_OPTION_NO_PASSWORD,  // "pw" ended without adding a key to the ring
};

// Handles the argument of one -K option at once: "pw" asks for a key of
// `newUserRing` on the console, "pub:<file>" reads a key file into it,
// "test" adds the test passphrase to both rings; other words are ignored.
// KEY_OPTION_USAGE for no word, "pub" without a file or with a file that
// cannot be read, and a test passphrase that cannot be added.
[[nodiscard]] KeyOptionResult KeyOption(const char *arg, KeySafeUserRing *oldUserRing,
                                        KeySafeUserRing *newUserRing);

// Reads the key of `keyFile` into the ring, asking once for the file's
// password when it needs one. Failures are warned about; FALSE.
[[nodiscard]] Bool ReadKeyFile(KeySafeUserRing *userRing, const char *keyFile);

// Asks on the console for the password of `fileName` (twice with `verify`)
// and adds it to the ring; an empty answer asks for a key file instead.
// FALSE when no answer could be read.
[[nodiscard]] Bool GetUserKey(KeySafeUserRing *userRing, const char *fileName, Bool verify);

// Runs `attempt` with `defaultUserRing`; while it answers that it needs a
// key (DISKLIBERR_NEEDKEY), asks on the console for a key of `fileName`
// and runs it again with every key given so far (in a ring of their own,
// destroyed before the return). The last answer; DISKLIBERR_NEEDKEY when
// the input ends.
[[nodiscard]] DiskLibError WithKeysAsked(
    const char *fileName, KeySafeUserRing *defaultUserRing,
    const std::function<DiskLibError(KeySafeUserRing *)> &attempt);

// DiskLib_Open with `defaultUserRing`; while the library answers that it
// needs a key, asks for one on the console and tries again with every key
// given so far. On success *handle is the open disk.
[[nodiscard]] DiskLibError OpenDisk(const char *fileName, uint32 diskOpenFlags,
                                    KeySafeUserRing *defaultUserRing, DiskHandle *handle);

// Encrypts the descriptor of the new disk `fileName` for the ring and
// closes it again. Prints the failing step and returns FALSE on failure.
[[nodiscard]] Bool EncryptDescriptor(const char *fileName, KeySafeUserRing *userRing);

#endif
