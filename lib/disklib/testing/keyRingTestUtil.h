// Test support: user key rings that the tests own.
#ifndef DISKLIB_KEY_RING_TEST_UTIL_H
#define DISKLIB_KEY_RING_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>

#include "keySafe.h"

namespace keyRingTest {

struct RingDeleter {
  void operator()(KeySafeUserRing *r) const { KeySafeUserRing_Destroy(r); }
};
typedef std::unique_ptr<KeySafeUserRing, RingDeleter> RingPtr;

// A ring holding the key of one passphrase.
inline RingPtr PassRing(const char *passphrase) {
  KeySafeUserRing *r = NULL;
  EXPECT_EQ(KeySafeUserRing_Create(&r), 0u);
  EXPECT_EQ(KeySafeUserRing_AddPassphrase(r, passphrase), 0u);
  return RingPtr(r);
}

}  // namespace keyRingTest

#endif
