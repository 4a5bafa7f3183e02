// Throughput of AES-128-CBC over 512-byte sectors through the crypto
// library's cipher slots, for bench/crypto.sh.
//
//   cryptoSpeed [SECONDS]
//
// Prints one line per measurement, "<name> <MB/s>" (10^6 bytes per second),
// each the best of three runs of SECONDS (default 1) over a 16 KiB buffer
// of sectors, processed in place:
//   cbc-encrypt, cbc-decrypt: one CBC request of 512 bytes per sector, with
//     an IV of its own (as `openssl speed -bytes 512` measures the cipher);
//   sector-encrypt, sector-decrypt: as an encrypted disk stores a sector: the
//     sector's IV is the ECB encryption of the base IV with the sector number
//     XORed into its first eight bytes (big-endian), then CBC of the sector.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basicTypes.h"
#include "byteOrder.h"
#include "cryptoCipher.h"
#include "cryptoKey.h"

namespace {

constexpr size_t kSectorSize = DISKLIB_SECTOR_SIZE;
constexpr size_t kSectors = 32;
constexpr size_t kBlock = 16;

struct Bench {
  const CryptoCipher *cipher;
  CryptoKey key;
  uint8 baseIV[kBlock];
  std::vector<uint8> data;
};

bool Run(Bench *b, bool sectorIV, bool encrypt, uint64 firstSector) {
  for (size_t s = 0; s < kSectors; s++) {
    uint8 iv[kBlock];
    memcpy(iv, b->baseIV, kBlock);
    if (sectorIV) {
      uint8 number[8];
      ByteOrder_PutBE64(number, firstSector + s);
      for (int i = 0; i < 8; i++) {
        iv[i] ^= number[i];
      }
      if (b->cipher->ECBEncrypt(&b->key, iv, iv) != CRYPTO_ERROR_SUCCESS) {
        return false;
      }
    }
    uint8 *sector = b->data.data() + s * kSectorSize;
    CryptoError err =
        encrypt ? b->cipher->CBCEncrypt(&b->key, sector, sector, iv, kSectorSize / kBlock)
                : b->cipher->CBCDecrypt(&b->key, sector, sector, iv, kSectorSize / kBlock);
    if (err != CRYPTO_ERROR_SUCCESS) {
      return false;
    }
  }
  return true;
}

double Measure(Bench *b, bool sectorIV, bool encrypt, double seconds) {
  double best = 0;
  for (int run = 0; run < 3; run++) {
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    uint64 bytes = 0, sector = 0;
    while (elapsed < seconds) {
      if (!Run(b, sectorIV, encrypt, sector)) {
        fprintf(stderr, "cryptoSpeed: the cipher failed\n");
        exit(1);
      }
      sector += kSectors;
      bytes += kSectors * kSectorSize;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double rate = (double)bytes / elapsed / 1e6;
    best = rate > best ? rate : best;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  if (seconds <= 0) {
    fprintf(stderr, "usage: cryptoSpeed [SECONDS]\n");
    return 1;
  }
  Bench b{};
  if (CryptoCipher_FromString("AES-128", &b.cipher) != CRYPTO_ERROR_SUCCESS) {
    return 1;
  }
  uint8 keyBytes[16];
  for (size_t i = 0; i < sizeof keyBytes; i++) {
    keyBytes[i] = (uint8)(i * 37 + 1);
    b.baseIV[i] = (uint8)(i * 11 + 5);
  }
  b.key.refCount = 1;
  b.key.cipher = b.cipher;
  b.key.keyData = keyBytes;
  b.key.keyDataSize = sizeof keyBytes;
  if (b.cipher->InitKey(&b.key) != CRYPTO_ERROR_SUCCESS) {
    fprintf(stderr, "cryptoSpeed: no AES key\n");
    return 1;
  }
  b.data.assign(kSectors * kSectorSize, 0x5A);

  printf("cbc-encrypt %.0f\n", Measure(&b, false, true, seconds));
  printf("cbc-decrypt %.0f\n", Measure(&b, false, false, seconds));
  printf("sector-encrypt %.0f\n", Measure(&b, true, true, seconds));
  printf("sector-decrypt %.0f\n", Measure(&b, true, false, seconds));
  b.cipher->FreeKey(&b.key);
  return 0;
}
