// Basic types shared by every subsystem.
#ifndef BASIC_TYPES_H
#define BASIC_TYPES_H

#include <cstddef>
#include <cstdint>

// A byte used as a truth value.
typedef uint8_t Bool;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

// Sector number or count; every disk position and length is in sectors.
typedef uint64 SectorType;

#define DISKLIB_SECTOR_SIZE ((uint64)512)

#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

#define PRINTF_DECL(fmtPos, argPos) __attribute__((format(printf, fmtPos, argPos)))

#endif
