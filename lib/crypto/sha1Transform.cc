// The SHA-1 compression function (80 rounds over one 64-byte block).

#include "sha1Transform.h"

#include <openssl/crypto.h>

#include "byteOrder.h"

const uint32 kSha1InitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

namespace {

inline uint32 Rotl(uint32 x, int n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

void SHA1_FIPS_Transform(uint32 state[5], const uint8 block[64]) {
  uint32 w[80];
  for (int t = 0; t < 16; t++) {
    w[t] = ByteOrder_GetBE32(block + 4 * t);
  }
  for (int t = 16; t < 80; t++) {
    w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  // v holds the working words a, b, c, d and e.
  uint32 v[5] = {state[0], state[1], state[2], state[3], state[4]};
  for (int t = 0; t < 80; t++) {
    uint32 f, k;
    if (t < 20) {
      f = (v[1] & v[2]) | (~v[1] & v[3]);
      k = 0x5A827999;
    } else if (t < 40) {
      f = v[1] ^ v[2] ^ v[3];
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (v[1] & v[2]) | (v[1] & v[3]) | (v[2] & v[3]);
      k = 0x8F1BBCDC;
    } else {
      f = v[1] ^ v[2] ^ v[3];
      k = 0xCA62C1D6;
    }
    uint32 temp = Rotl(v[0], 5) + f + v[4] + k + w[t];
    v[4] = v[3];
    v[3] = v[2];
    v[2] = Rotl(v[1], 30);
    v[1] = v[0];
    v[0] = temp;
  }
  for (int i = 0; i < 5; i++) {
    state[i] += v[i];
  }
  // The schedule and working words derive from the block, which may be a
  // generator's secret state.
  OPENSSL_cleanse(w, sizeof w);
  OPENSSL_cleanse(v, sizeof v);
}
