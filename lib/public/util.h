// Allocation wrappers that never return failure, and host utilities.
#ifndef UTIL_H
#define UTIL_H

#include "basicTypes.h"

// Allocation failure panics with "Unrecoverable memory allocation failure".
void *Util_SafeMalloc(size_t size);
void *Util_SafeCalloc(size_t count, size_t size);
void *Util_SafeRealloc(void *ptr, size_t size);
char *Util_SafeStrdup(const char *s);  // NULL gives NULL

// Expands a leading "~" or "~user" to the home directory and each "$NAME"
// to the environment variable NAME ("$PID" and "$USER", when not set in the
// environment, to the process id and the real user's name; other unset
// names to nothing, with a warning). A new allocation the caller frees, or
// NULL after appending a user message.
char *Util_ExpandString(const char *fileName);
// The private per-user temporary directory (mode 0700, owned by the
// effective user) under File_GetTmpDir(useConf), created when missing. A new
// allocation the caller frees, or NULL after a warning.
char *Util_GetSafeTmpDir(Bool useConf);

// XOR of the 32-bit little-endian words covering `len` bytes (a multiple
// of 4).
uint32 Util_Checksum32(const uint32 *buf, size_t len);
// Util_Checksum32 of the whole words, with the one to three tail bytes
// folded in.
uint32 Util_Checksum(const uint8 *buf, size_t len);

// Whether the `count`th occurrence of a repeated event should be logged:
// every one below 100, then every 100th below 10,000, every 10,000th below
// 1,000,000 and every 1,000,000th beyond.
[[nodiscard]] Bool Util_Throttle(uint32 count);

#endif
