// Crypto keys: life cycle, block modes, public-key operations and
// signatures.

#include "cryptoKey.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "log.h"
#include "panic.h"

namespace {

bool IsSymmetric(const CryptoKey *key) {
  return key->cipher->type == CRYPTO_CIPHER_SYMMETRIC;
}

bool IsPublic(const CryptoKey *key) {
  return key->cipher->type == CRYPTO_CIPHER_PUBLIC;
}

// Scratch space of cipher blocks: on the stack for small blocks, else
// allocated; zeroed and released on destruction.
class BlockScratch {
 public:
  // Sizes up to the 64 bytes of stack_ need no allocation. For a larger size get() is NULL when
  // memory runs out, so users test it before the first access.
  explicit BlockScratch(size_t size) : size_(size) {
    data_ = size <= sizeof stack_ ? stack_ : static_cast<uint8 *>(Crypto_Alloc(size));
  }
  ~BlockScratch() {
    // The pointer itself tells the two cases apart. All of stack_ is wiped, whatever part of it
    // was used.
    if (data_ == stack_) {
      OPENSSL_cleanse(stack_, sizeof stack_);
    } else {
      Crypto_Free(data_, size_);
    }
  }
  // Copying is disabled because data_ may point into the object's own stack_, or own an allocation
  // that two copies would both free.
  BlockScratch(const BlockScratch &) = delete;
  BlockScratch &operator=(const BlockScratch &) = delete;
  uint8 *get() const { return data_; }

 private:
  uint8 stack_[64];
  size_t size_;
  uint8 *data_;
};

// Goes byte by byte at equal positions, so dst may be the same buffer as a or b; the CBC code
// below relies on this.
void XorInto(uint8 *dst, const uint8 *a, const uint8 *b, size_t size) {
  for (size_t i = 0; i < size; i++) {
    dst[i] = a[i] ^ b[i];
  }
}

// CBC through the ECB slot, for ciphers without CBC slots.
CryptoError GenericCBCEncrypt(const CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                              size_t numBlocks) {
  size_t bs = key->cipher->ivSize;
  // The previous ciphertext block: iv for the first round, afterwards the block just written to
  // out. It is a pointer and not a copy, so finished output must stay unchanged while the loop
  // runs.
  const uint8 *chain = iv;
  for (size_t i = 0; i < numBlocks; i++) {
    XorInto(out + i * bs, in + i * bs, chain, bs);
    // Input and output are the same block here, so an ECB slot used this way must work in place.
    CryptoError err = key->cipher->ECBEncrypt(key, out + i * bs, out + i * bs);
    if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
    }
    chain = out + i * bs;
  }
  // Leaves the last ciphertext block in iv, so that a further call continues the chain: two calls
  // of one block each give the same output as one call of two. With no blocks iv keeps its value.
  if (numBlocks > 0) {
    memmove(iv, chain, bs);
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Decrypts each block and XORs it with the ciphertext block before it, which iv carries from round
// to round. At the end iv holds the last ciphertext block, ready for a call that continues the
// chain.
CryptoError GenericCBCDecrypt(const CryptoKey *key, uint8 *iv, const uint8 *in, uint8 *out,
                              size_t numBlocks) {
  size_t bs = key->cipher->ivSize;
  BlockScratch saved(bs);
  if (saved.get() == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  for (size_t i = 0; i < numBlocks; i++) {
    // The ciphertext block is the next chaining value; keep it before an
    // in-place decryption overwrites it.
    memcpy(saved.get(), in + i * bs, bs);
    CryptoError err = key->cipher->ECBDecrypt(key, in + i * bs, out + i * bs);
    if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
    }
    XorInto(out + i * bs, out + i * bs, iv, bs);
    memcpy(iv, saved.get(), bs);
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Counter mode through the ECB slot, for ciphers without a CTR slot.
CryptoError GenericCTR(const CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                       size_t size) {
  size_t bs = key->cipher->ivSize;
  // The counter fills the first 8 bytes of a block, so a smaller block cannot hold it.
  if (bs < 8) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // One scratch area holds the counter block followed by the keystream block, so both are wiped on
  // every return.
  BlockScratch scratch(2 * bs);
  if (scratch.get() == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  uint8 *counterBlock = scratch.get();
  uint8 *keystream = scratch.get() + bs;
  memset(counterBlock, 0, bs);
  // Splits the byte offset into a block number and a position inside that block. With 16-byte
  // blocks, offset 20 gives counter 1 and skip 4: the first round uses at most the 12 keystream
  // bytes from position 4, and later rounds start at position 0. Data can therefore be processed
  // from the middle without what precedes it.
  uint64 counter = offset / bs;
  size_t skip = (size_t)(offset % bs);
  while (size > 0) {
    for (int i = 0; i < 8; i++) {
      // The counter is stored least significant byte first, and the bytes after the eighth stay
      // zero. This layout determines the keystream, so changing it makes existing ciphertext
      // unreadable.
      counterBlock[i] = (uint8)(counter >> (8 * i));
    }
    CryptoError err = key->cipher->ECBEncrypt(key, counterBlock, keystream);
    if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
    }
    // Takes what is left of the keystream block or of the data, whichever is shorter, so size need
    // not be a multiple of the block size.
    size_t n = bs - skip < size ? bs - skip : size;
    XorInto(out, in, keystream + skip, n);
    in += n;
    out += n;
    size -= n;
    skip = 0;
    counter++;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Handles a single block, since the ECB slots take no length. With an ivSize of 16, which also
// serves as the block size, 16 bytes are processed, 32 are refused, and 0 succeeds without
// touching out.
CryptoError ECBCrypt(const CryptoKey *key, const uint8 *in, uint8 *out, size_t size, bool encrypt) {
  if (!IsSymmetric(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (size == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  if (size != key->cipher->ivSize) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  return encrypt ? key->cipher->ECBEncrypt(key, in, out) : key->cipher->ECBDecrypt(key, in, out);
}

CryptoError CBCCrypt(const CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in, uint8 *out,
                     size_t size, bool encrypt) {
  if (!IsSymmetric(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  const char *name = encrypt ? "CryptoKey_CBCEncrypt" : "CryptoKey_CBCDecrypt";
  uint32 bs = key->cipher->ivSize;
  if (ivSize != bs) {
    Log("%s: wrong IV size (expected %u bytes, got %u)\n", name, bs, (unsigned)ivSize);
    // Zeroes the output on a size error, so a caller that overlooks the result does not go on with
    // stale contents. When out is also the input, the input is lost too.
    OPENSSL_cleanse(out, size);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (size % bs != 0) {
    Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", name, (unsigned)size,
        bs);
    OPENSSL_cleanse(out, size);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (size == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  size_t numBlocks = size / bs;
  // A cipher's own CBC slot is preferred over the generic loop. SymmetricEncryptWithMAC encrypts
  // one message in two calls, so a slot must leave the last ciphertext block in iv just as the
  // generic version does.
  if (encrypt) {
    return key->cipher->CBCEncrypt != NULL ? key->cipher->CBCEncrypt(key, in, out, iv, numBlocks)
                                           : GenericCBCEncrypt(key, iv, in, out, numBlocks);
  }
  return key->cipher->CBCDecrypt != NULL ? key->cipher->CBCDecrypt(key, in, out, iv, numBlocks)
                                         : GenericCBCDecrypt(key, iv, in, out, numBlocks);
}

// Needs no direction flag, because XOR with the same keystream both encrypts and decrypts. The
// generic keystream depends only on the key and the offset, so different data must not be
// encrypted at the same offset under one key.
CryptoError CTRCrypt(const CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                     size_t size) {
  if (!IsSymmetric(key)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (size == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  return key->cipher->CTRCrypt != NULL ? key->cipher->CTRCrypt(key, offset, in, out, size)
                                       : GenericCTR(key, offset, in, out, size);
}

}  // namespace

// Copies keyData, so the caller keeps its own buffer. The cipher is only pointed to and must
// outlive the key. The new key has one reference, to be dropped with CryptoKey_Free; on failure
// *key stays NULL.
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8 *keyData, size_t keyDataSize,
                             CryptoKey **key) {
  *key = NULL;
  CryptoKey *k = static_cast<CryptoKey *>(Crypto_Alloc(sizeof *k));
  if (k == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  *k = CryptoKey{.refCount = 1,
                 .cipher = cipher,
                 .keyData = NULL,
                 .keyDataSize = keyDataSize,
                 .priv = NULL,
                 .hasPrivateKey = FALSE};
  // One byte more than asked, so that a zero-length key has a buffer too.
  k->keyData = static_cast<uint8 *>(Crypto_Alloc(keyDataSize + 1));
  if (k->keyData == NULL) {
    Crypto_Free(k, sizeof *k);
    return CRYPTO_ERROR_NOMEM;
  }
  // An empty key may come with a NULL pointer, which memcpy must not be given even for zero bytes.
  if (keyDataSize > 0) {
    memcpy(k->keyData, keyData, keyDataSize);
  }
  // The extra byte is a terminating zero that keyDataSize does not count, which is why each
  // release of keyData passes the size plus one.
  k->keyData[keyDataSize] = 0;
  // InitKey sees the key bytes in place and priv still NULL. FreeKey is not called when it fails,
  // so the slot must release whatever it had set up itself.
  CryptoError err = cipher->InitKey(k);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Free(k->keyData, keyDataSize + 1);
    Crypto_Free(k, sizeof *k);
    return err;
  }
  *key = k;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key) {
  *key = NULL;
  uint8 *bytes = NULL;
  size_t size = 0;
  CryptoError err = cipher->GenerateKey(cipher, &bytes, &size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Log("CryptoKey_Generate: generation of %s key failed\n", cipher->name);
    return err;
  }
  // Generated bytes take the same path through InitKey as bytes supplied by a caller. Create works
  // on its own copy, so the temporary buffer is freed whether or not it succeeds.
  err = CryptoKey_Create(cipher, bytes, size, key);
  Crypto_Free(bytes, size);
  return err;
}

// Returns the same pointer with one more reference, not a second key, and each clone needs its own
// CryptoKey_Free. The caller must already hold a reference, or the key could vanish before the
// count is raised.
CryptoKey *CryptoKey_Clone(CryptoKey *key) {
  std::atomic_ref<uint32>(key->refCount).fetch_add(1);
  return key;
}

void CryptoKey_Free(CryptoKey *key) {
  if (key == NULL) {
    return;
  }
  // fetch_sub returns the count before the decrement. From 2 the key lives on; from 1 this call
  // held the last reference and tears the key down. Reading refCount again instead could let two
  // threads both see zero and free twice.
  uint32 before = std::atomic_ref<uint32>(key->refCount).fetch_sub(1);
  VERIFY(before > 0);
  if (before != 1) {
    return;
  }
  // Runs first, while keyData and the other fields are still there for the slot to use.
  if (key->cipher->FreeKey != NULL) {
    key->cipher->FreeKey(key);
  }
  Crypto_Free(key->keyData, key->keyDataSize + 1);
  Crypto_Free(key, sizeof *key);
}

const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key) {
  return key->cipher;
}

// Lends the key's own buffer: the caller must not free it and may use it only while holding a
// reference.
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8 **data, size_t *size) {
  *data = key->keyData;
  *size = key->keyDataSize;
}

Bool CryptoKey_HasPrivateKey(const CryptoKey *key) {
  return key->hasPrivateKey;
}

CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey) {
  *publicKey = NULL;
  // Without a private part, or without a slot to extract the public one, the result is the key
  // itself with another reference. The caller therefore releases *publicKey with CryptoKey_Free in
  // either case.
  if (!key->hasPrivateKey || key->cipher->GetPublicKey == NULL) {
    *publicKey = CryptoKey_Clone(key);
    return CRYPTO_ERROR_SUCCESS;
  }
  uint8 *bytes = NULL;
  size_t size = 0;
  CryptoError err = key->cipher->GetPublicKey(key, &bytes, &size);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_Create(key->cipher, bytes, size, publicKey);
    Crypto_Free(bytes, size);
  }
  return err;
}

CryptoError CryptoKey_ECBEncrypt(const CryptoKey *key, const uint8 *in, uint8 *out, size_t size) {
  return ECBCrypt(key, in, out, size, true);
}

CryptoError CryptoKey_ECBDecrypt(const CryptoKey *key, const uint8 *in, uint8 *out, size_t size) {
  return ECBCrypt(key, in, out, size, false);
}

CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in,
                                 uint8 *out, size_t size) {
  return CBCCrypt(key, iv, ivSize, in, out, size, true);
}

CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, uint8 *iv, size_t ivSize, const uint8 *in,
                                 uint8 *out, size_t size) {
  return CBCCrypt(key, iv, ivSize, in, out, size, false);
}

CryptoError CryptoKey_CTREncrypt(const CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                                 size_t size) {
  return CTRCrypt(key, offset, in, out, size);
}

CryptoError CryptoKey_CTRDecrypt(const CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                                 size_t size) {
  return CTRCrypt(key, offset, in, out, size);
}

CryptoError CryptoKey_PKEncrypt(const CryptoKey *key, const uint8 *in, size_t size, uint8 **out,
                                size_t *outSize) {
  *out = NULL;
  *outSize = 0;
  if (!IsPublic(key) || key->cipher->PKEncrypt == NULL) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  return key->cipher->PKEncrypt(key, in, size, out, outSize);
}

CryptoError CryptoKey_PKDecrypt(const CryptoKey *key, const uint8 *in, size_t size, uint8 **out,
                                size_t *outSize) {
  *out = NULL;
  *outSize = 0;
  if (!IsPublic(key) || key->cipher->PKDecrypt == NULL) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // The slot takes the input length through &size and reports there how much it consumed. That
  // count is dropped here; PublicDecryptWithMAC needs it and calls the slot directly.
  return key->cipher->PKDecrypt(key, in, &size, out, outSize);
}

// No key is involved until the finish call. The order is start, process as often as needed, then
// finish, which consumes the state.
CryptoError CryptoKey_SignStart(const CryptoHash *hash, CryptoHashState **state) {
  *state = CryptoHashState_Create(hash);
  return *state == NULL ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_VerifyStart(const CryptoHash *hash, CryptoHashState **state) {
  return CryptoKey_SignStart(hash, state);
}

void CryptoKey_SignProcess(CryptoHashState *state, const void *data, size_t size) {
  CryptoHashState_Process(state, data, size);
}

void CryptoKey_VerifyProcess(CryptoHashState *state, const void *data, size_t size) {
  CryptoHashState_Process(state, data, size);
}

namespace {

// The largest digest of the hash registry.
constexpr size_t kMaxDigest = 64;

// Finishes `state` into `digest` when `usable` (else
// CRYPTO_ERROR_INVALID_OPERATION); the state is consumed in every case.
CryptoError FinishDigest(CryptoHashState *state, bool usable, uint8 *digest, size_t *digestSize) {
  *digestSize = CryptoHashState_GetHash(state)->outputSize;
  // A refused finish still goes through CryptoHashState_Finish, because that call consumes the
  // state; returning directly would leak it.
  if (!usable || *digestSize > kMaxDigest) {
    (void)CryptoHashState_Finish(state, NULL, 0);
    return usable ? CRYPTO_ERROR_BAD_BUFFER_SIZE : CRYPTO_ERROR_INVALID_OPERATION;
  }
  return CryptoHashState_Finish(state, digest, *digestSize);
}

}  // namespace

CryptoError CryptoKey_SignFinish(CryptoHashState *state, const CryptoKey *key, uint8 **sig,
                                 size_t *sigSize) {
  *sig = NULL;
  *sigSize = 0;
  // Fetched before FinishDigest consumes the state, since the slot needs the hash afterwards.
  const CryptoHash *hash = CryptoHashState_GetHash(state);
  uint8 digest[kMaxDigest];
  size_t digestSize;
  // The key checks are passed in as a flag and not tested up front, so that an unsuitable key
  // still gets the state consumed. Success also proves that the Sign slot exists.
  CryptoError err = FinishDigest(
      state, IsPublic(key) && key->hasPrivateKey && key->cipher->Sign != NULL, digest, &digestSize);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = key->cipher->Sign(key, hash, digest, digestSize, sig, sigSize);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return err;
}

CryptoError CryptoKey_VerifyFinish(CryptoHashState *state, const CryptoKey *key, const uint8 *sig,
                                   size_t sigSize) {
  const CryptoHash *hash = CryptoHashState_GetHash(state);
  uint8 digest[kMaxDigest];
  size_t digestSize;
  CryptoError err =
      FinishDigest(state, IsPublic(key) && key->cipher->Verify != NULL, digest, &digestSize);
  if (err == CRYPTO_ERROR_SUCCESS) {
    // A missing or empty signature counts as a failed verification and never reaches the slot. The
    // test comes after FinishDigest so that the state is consumed here too.
    err = sig == NULL || sigSize == 0
              ? CRYPTO_ERROR_OPERATION_FAILED
              : key->cipher->Verify(key, hash, digest, digestSize, sig, sigSize);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return err;
}

CryptoError CryptoKey_Sign(const CryptoKey *key, const void *data, size_t size,
                           const CryptoHash *hash, uint8 **sig, size_t *sigSize) {
  *sig = NULL;
  *sigSize = 0;
  CryptoHashState *state;
  CryptoError err = CryptoKey_SignStart(hash, &state);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoKey_SignProcess(state, data, size);
  // Finish consumes the state on success and on failure, so nothing is left to release here.
  return CryptoKey_SignFinish(state, key, sig, sigSize);
}

CryptoError CryptoKey_Verify(const CryptoKey *key, const void *data, size_t size,
                             const CryptoHash *hash, const uint8 *sig, size_t sigSize) {
  CryptoHashState *state;
  CryptoError err = CryptoKey_VerifyStart(hash, &state);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoKey_VerifyProcess(state, data, size);
  return CryptoKey_VerifyFinish(state, key, sig, sigSize);
}
