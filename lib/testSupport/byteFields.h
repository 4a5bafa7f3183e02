// Little-endian fields of the byte buffers that tests build and inspect
// (std::vector<uint8> or std::string): the project's byte-order functions
// with the buffer's bounds checked, so a test never defines loads and
// stores of its own. An offset past the end throws std::out_of_range.
#ifndef BYTE_FIELDS_H
#define BYTE_FIELDS_H

#include <cstddef>

#include "basicTypes.h"
#include "byteOrder.h"

namespace testSupport {

// The `width` bytes at `off` of `b`, checked to lie inside it.
template <typename Bytes>
const uint8 *FieldAt(const Bytes &b, size_t off, size_t width) {
  return reinterpret_cast<const uint8 *>(&b.at(off + width - 1)) - (width - 1);
}

template <typename Bytes>
uint8 *FieldAt(Bytes &b, size_t off, size_t width) {
  return reinterpret_cast<uint8 *>(&b.at(off + width - 1)) - (width - 1);
}

template <typename Bytes>
uint16 GetLE16(const Bytes &b, size_t off) {
  return ByteOrder_GetLE16(FieldAt(b, off, 2));
}

template <typename Bytes>
uint32 GetLE32(const Bytes &b, size_t off) {
  return ByteOrder_GetLE32(FieldAt(b, off, 4));
}

template <typename Bytes>
uint64 GetLE64(const Bytes &b, size_t off) {
  return ByteOrder_GetLE64(FieldAt(b, off, 8));
}

template <typename Bytes>
void PutLE16(Bytes &b, size_t off, uint16 v) {
  ByteOrder_PutLE16(FieldAt(b, off, 2), v);
}

template <typename Bytes>
void PutLE32(Bytes &b, size_t off, uint32 v) {
  ByteOrder_PutLE32(FieldAt(b, off, 4), v);
}

template <typename Bytes>
void PutLE64(Bytes &b, size_t off, uint64 v) {
  ByteOrder_PutLE64(FieldAt(b, off, 8), v);
}

// Stores the low `width` bytes (1, 2, 4 or 8) of `v`.
template <typename Bytes>
void PutLE(Bytes &b, size_t off, uint64 v, int width) {
  switch (width) {
    case 1:
      *FieldAt(b, off, 1) = (uint8)v;
      break;
    case 2:
      PutLE16(b, off, (uint16)v);
      break;
    case 4:
      PutLE32(b, off, (uint32)v);
      break;
    default:
      PutLE64(b, off, v);
      break;
  }
}

}  // namespace testSupport

#endif
