// The raw SHA-1 compression function, for the random generator: the
// foundation's block function, without padding or the message-length tail.
#ifndef SHA1_TRANSFORM_H
#define SHA1_TRANSFORM_H

#include "basicTypes.h"
#include "sha1.h"

// Runs the SHA-1 compression function once: one 64-byte block into the five
// chaining words. SHA1Init gives the initial chaining value.
inline void SHA1_FIPS_Transform(uint32 state[5], const uint8 block[64]) {
  SHA1Transform(state, block);
}

#endif
