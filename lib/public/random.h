// Random bytes from the host.
#ifndef RANDOM_H
#define RANDOM_H

#include "basicTypes.h"

// Fills `buf` with `size` bytes from the host's cryptographic source. FALSE
// (after a log line) when they cannot be read.
[[nodiscard]] Bool Random_Crypto(size_t size, void *buf);

#endif
