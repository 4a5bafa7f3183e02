// Checksums of buffers: CRC-32, and cheap XOR sums for traces.

#include <cstring>

#include "util.h"

namespace {

struct CrcTable {
  uint32 entries[256];
  CrcTable() {
    for (uint32 n = 0; n < 256; n++) {
      uint32 c = n;
      for (int k = 0; k < 8; k++) {
        // One step of the reflected CRC-32 division: the low bit is shifted out, and the
        // polynomial is mixed in when that bit was 1.
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      entries[n] = c;
    }
  }
};

}  // namespace

uint32 CRC_Compute(const uint8 *buf, int len) {
  // An empty or negative length gives 0 without building the table.
  if (len < 1) {
    return 0;
  }
  static const CrcTable table;
  uint32 crc = 0xFFFFFFFFu;
  for (int i = 0; i < len; i++) {
    crc = table.entries[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

uint32 Util_Checksum32(const uint32 *buf, size_t len) {
  uint32 sum = 0;
  const auto *bytes = reinterpret_cast<const uint8 *>(buf);
  for (size_t i = 0; i + 4 <= len; i += 4) {
    uint32 word;
    // memcpy lets the buffer start at any address, since Util_Checksum passes byte buffers cast to
    // words.
    memcpy(&word, bytes + i, sizeof word);
    sum ^= word;
  }
  return sum;
}

uint32 Util_Checksum(const uint8 *buf, size_t len) {
  // Clearing the low two bits rounds down to whole words: 7 bytes give 4 here and a tail of 3.
  size_t whole = len & ~(size_t)3;
  uint32 sum = Util_Checksum32(reinterpret_cast<const uint32 *>(buf), whole);
  const uint8 *tail = buf + whole;
  switch (len - whole) {
    case 1:
      // A single tail byte lands in the top byte of the word, so 0x10 contributes 0x10000000.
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

uint32 Util_Checksumv(const struct iovec *entries, int numEntries) {
  uint32 sum = 0;
  int i = 0;
  do {
    sum ^= Util_Checksum(static_cast<const uint8 *>(entries[i].iov_base), entries[i].iov_len);
    i++;
  } while (i < numEntries);
  return sum;
}
