// The host library's randomness routed to this library's generator.
#ifndef CRYPTO_RSA_RAND_H
#define CRYPTO_RSA_RAND_H

// Makes every random byte that the host library consumes (key generation,
// OAEP seeds, password-based encryption salts and IVs, and TLS) come from
// CryptoRandom_GetBytes. Installing again is harmless: the table is always
// the same one.
void CryptoRSAInstallRandMethod(void);

#endif
