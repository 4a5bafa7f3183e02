// Cheap checksums of buffers (for traces, not for integrity).

#include <cstring>

#include "util.h"

uint32 Util_Checksum32(const uint32 *buf, size_t len) {
  uint32 sum = 0;
  const auto *bytes = reinterpret_cast<const uint8 *>(buf);
  for (size_t i = 0; i + 4 <= len; i += 4) {
    uint32 word;
    memcpy(&word, bytes + i, sizeof word);
    sum ^= word;
  }
  return sum;
}

uint32 Util_Checksum(const uint8 *buf, size_t len) {
  size_t whole = len & ~(size_t)3;
  uint32 sum = Util_Checksum32(reinterpret_cast<const uint32 *>(buf), whole);
  const uint8 *tail = buf + whole;
  switch (len - whole) {
    case 1:
      sum ^= (uint32)tail[0] << 24;
      break;
    case 2:
      sum ^= ((uint32)tail[0] | (uint32)tail[1] << 8) << 16;
      break;
    case 3:
      sum ^= (uint32)tail[0] << 24 | (uint32)tail[1] << 8 | (uint32)tail[2] << 16;
      break;
    default:
      break;
  }
  return sum;
}
