// Helpers of the key locator and key safe tests: owners of the objects the
// module hands out.
#ifndef KEY_SAFE_TEST_UTIL_H
#define KEY_SAFE_TEST_UTIL_H

#include <memory>

#include "keyLocator.h"
#include "keySafe.h"

namespace keySafeTest {

struct LocatorDeleter {
  void operator()(KeyLocator *kl) const { KeyLocator_Destroy(kl); }
};
typedef std::unique_ptr<KeyLocator, LocatorDeleter> LocatorPtr;

struct StateDeleter {
  void operator()(KeyLocatorState *s) const { KeyLocator_FreeState(s); }
};
typedef std::unique_ptr<KeyLocatorState, StateDeleter> StatePtr;

struct RingDeleter {
  void operator()(KeySafeUserRing *r) const { KeySafeUserRing_Destroy(r); }
};
typedef std::unique_ptr<KeySafeUserRing, RingDeleter> RingPtr;

struct SafeDeleter {
  void operator()(KeySafe *ks) const { KeySafe_Destroy(ks); }
};
typedef std::unique_ptr<KeySafe, SafeDeleter> SafePtr;

// A new state with the given callback and its cache enabled.
inline StatePtr CachingState(KeyLocatorIndirectCallback callback = NULL, void *context = NULL) {
  KeyLocatorState *s = NULL;
  if (!KeyLocator_AllocState(callback, context, &s)) {
    return StatePtr();
  }
  KeyLocator_EnableKeyCache(s);
  return StatePtr(s);
}

}  // namespace keySafeTest

#endif
