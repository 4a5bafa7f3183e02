// What the fuzz targets of the crypto texts share: one fixed key and one
// passphrase that their seeds are sealed for (fuzz/makeCryptoSeeds.cc
// writes those seeds), and a callback that follows the indirect locators
// of a fuzzed text without going outside the process.
#ifndef CRYPTO_FUZZ_SUPPORT_H
#define CRYPTO_FUZZ_SUPPORT_H

#include <cstddef>
#include <string>

#include "basicTypes.h"
#include "keyLocator.h"
#include "keySafe.h"

struct CryptoKey;

namespace fuzz {

// The passphrase of the seeds' passphrase lockers.
extern const char kPassphrase[];

// The seeds' raw key (AES-128 of the bytes 1 to 16), made once and kept by
// the support; callers add their own reference when they keep it.
CryptoKey *FixedKey();

// Follows an indirect locator: a PASSPHRASE locator gets kPassphrase when
// its key generation text asks for at most a few thousand rounds (a fuzzed
// count of two billion is honoured by the library but makes a run stall);
// a ROLE locator gets the text of a KEY locator of FixedKey; LDAP and
// SCRIPT locators are refused.
Bool FollowCallback(KeyLocatorState *state, void *context, const KeyLocatorIndirect *indirect,
                    uint8 **data, size_t *size);

// A new state with FollowCallback and its key cache enabled, and a new
// ring of FixedKey; both abort the run when they cannot be made.
KeyLocatorState *NewState();
KeySafeUserRing *NewRing();

// `size` bytes of `data` as a string (a terminator follows its bytes).
std::string Text(const uint8 *data, size_t size);

// Stops the run with a message: a property of the round trip was broken.
[[noreturn]] void Fail(const char *what);

}  // namespace fuzz

#endif
