// SHA-1 as FIPS 180-1 defines it.

#include "sha1.h"

#include <cstring>

#include "byteOrder.h"

namespace {

// bits must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
uint32 Rol(uint32 value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

}  // namespace

// Mixes one 64-byte block into state. The input is read as big-endian words whatever the host's
// byte order.
void SHA1Transform(uint32 state[5], const uint8 buffer[64]) {
  uint32 w[80];
  for (int t = 0; t < 16; t++) {
    w[t] = ByteOrder_GetBE32(buffer + size_t{4} * t);
  }
  for (int t = 16; t < 80; t++) {
    w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  uint32 a = state[0];
  uint32 b = state[1];
  uint32 c = state[2];
  uint32 d = state[3];
  uint32 e = state[4];
  for (int t = 0; t < 80; t++) {
    uint32 f;
    uint32 k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32 temp = Rol(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  memset(w, 0, sizeof w);
}

void SHA1Init(SHA1_CTX *context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->count[0] = context->count[1] = 0;
}

// count is the message length in bits, low word first, so its byte count modulo 64 tells how much
// of buffer is waiting. Whole blocks are hashed at once and only the rest is kept.
void SHA1Update(SHA1_CTX *context, const uint8 *data, size_t len) {
  size_t used = (context->count[0] >> 3) & 63;
  uint64 bits = ((uint64)context->count[1] << 32 | context->count[0]) + ((uint64)len << 3);
  context->count[0] = (uint32)bits;
  context->count[1] = (uint32)(bits >> 32);
  size_t i = 0;
  // With 60 bytes waiting and len 100, 4 bytes complete the buffer, the next 64 are hashed
  // straight from data, and the last 32 go to the front of the buffer.
  if (used + len >= 64) {
    i = 64 - used;
    memcpy(context->buffer + used, data, i);
    SHA1Transform(context->state, context->buffer);
    for (; i + 63 < len; i += 64) {
      SHA1Transform(context->state, data + i);
    }
    used = 0;
  }
  memcpy(context->buffer + used, data + i, len - i);
}

void SHA1Final(uint8 digest[SHA1_HASH_LEN], SHA1_CTX *context) {
  uint8 length[8];
  // Save the length before padding, since each SHA1Update below adds to count.
  ByteOrder_PutBE32(length, context->count[1]);
  ByteOrder_PutBE32(length + 4, context->count[0]);
  static const uint8 kPad = 0x80;
  static const uint8 kZero = 0;
  SHA1Update(context, &kPad, 1);
  // Stop at 56 bytes into a block, which leaves 8 for the length. For a 3-byte message that takes
  // 52 zeros after the 0x80; for 56 bytes it takes 63 and a second block.
  while ((context->count[0] & 504) != 448) {
    SHA1Update(context, &kZero, 1);
  }
  SHA1Update(context, length, sizeof length);
  for (int i = 0; i < 5; i++) {
    ByteOrder_PutBE32(digest + size_t{4} * i, context->state[i]);
  }
  // The context needs SHA1Init before it can be used again.
  memset(context, 0, sizeof *context);
}
