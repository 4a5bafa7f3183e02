// The raw SHA-1 compression function, for the random generator.
#ifndef SHA1_TRANSFORM_H
#define SHA1_TRANSFORM_H

#include "basicTypes.h"

// The initial chaining value of SHA-1.
extern const uint32 kSha1InitialState[5];

// Runs the SHA-1 compression function once: one 64-byte block into the five
// chaining words, without padding or the message-length tail.
void SHA1_FIPS_Transform(uint32 state[5], const uint8 block[64]);

#endif
