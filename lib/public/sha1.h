// SHA-1 (FIPS 180-1), the foundation's own, for identifiers and checks; not
// for new security uses.
#ifndef SHA1_H
#define SHA1_H

#include "basicTypes.h"

#define SHA1_HASH_LEN 20

struct SHA1_CTX {
  uint32 state[5];
  uint32 count[2];  // bits hashed: low word, high word
  uint8 buffer[64];
};

void SHA1Init(SHA1_CTX *context);
void SHA1Update(SHA1_CTX *context, const uint8 *data, size_t len);
// Writes the 20-byte digest and clears the context.
void SHA1Final(uint8 digest[SHA1_HASH_LEN], SHA1_CTX *context);
// The block function: hashes one 64-byte block into `state`.
void SHA1Transform(uint32 state[5], const uint8 buffer[64]);

#endif
