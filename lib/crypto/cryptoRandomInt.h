// Test settings of the random generator's host entropy source.
#ifndef CRYPTO_RANDOM_INT_H
#define CRYPTO_RANDOM_INT_H

// The file RandomBytesHost reads: "/dev/urandom". Tests point it at a file
// of their own to fix the host entropy or make it fail.
extern const char *cryptoRandomHostPath;

#endif
