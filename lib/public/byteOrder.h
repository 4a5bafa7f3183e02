// Byte order of on-disk and on-wire fields: loads and stores of 16-, 32-
// and 64-bit unsigned values in little- or big-endian order at any address
// (no alignment needed). Every format codec and test helper uses these and
// defines no loads and stores of its own.

#pragma once

#include "basicTypes.h"

inline uint16 ByteOrder_GetLE16(const uint8 *p) {
  return (uint16)(p[0] | (p[1] << 8));
}

inline uint32 ByteOrder_GetLE32(const uint8 *p) {
  return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}

inline uint64 ByteOrder_GetLE64(const uint8 *p) {
  return (uint64)ByteOrder_GetLE32(p) | ((uint64)ByteOrder_GetLE32(p + 4) << 32);
}

inline void ByteOrder_PutLE16(uint8 *p, uint16 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
}

inline void ByteOrder_PutLE32(uint8 *p, uint32 v) {
  for (int i = 0; i < 4; i++) {
    p[i] = (uint8)(v >> (8 * i));
  }
}

inline void ByteOrder_PutLE64(uint8 *p, uint64 v) {
  ByteOrder_PutLE32(p, (uint32)v);
  ByteOrder_PutLE32(p + 4, (uint32)(v >> 32));
}

inline uint16 ByteOrder_GetBE16(const uint8 *p) {
  return (uint16)((p[0] << 8) | p[1]);
}

inline uint32 ByteOrder_GetBE32(const uint8 *p) {
  return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | (uint32)p[3];
}

inline uint64 ByteOrder_GetBE64(const uint8 *p) {
  return ((uint64)ByteOrder_GetBE32(p) << 32) | (uint64)ByteOrder_GetBE32(p + 4);
}

inline void ByteOrder_PutBE16(uint8 *p, uint16 v) {
  p[0] = (uint8)(v >> 8);
  p[1] = (uint8)v;
}

inline void ByteOrder_PutBE32(uint8 *p, uint32 v) {
  for (int i = 0; i < 4; i++) {
    p[i] = (uint8)(v >> (8 * (3 - i)));
  }
}

inline void ByteOrder_PutBE64(uint8 *p, uint64 v) {
  ByteOrder_PutBE32(p, (uint32)(v >> 32));
  ByteOrder_PutBE32(p + 4, (uint32)v);
}
