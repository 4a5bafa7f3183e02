// The transfer routine of the extents: plain queueing, or sector-wise
// encryption through a bounce buffer.
//
// Invariants of an encrypted transfer:
// 1. The file is read and written in whole sectors only: a sector's
//    ciphertext depends on all of its bytes.
// 2. A write that ends inside a sector writes that sector only after it has
//    read and decrypted it, so that the bytes beyond the caller's data keep
//    the file's contents; when that read fails nothing at all is written
//    (writing would store bytes that were never read).
// 3. A read is decrypted only when it succeeded; the caller's buffers receive
//    exactly the bytes asked for.
// 4. Buffers that held plaintext (the gathering buffer, the decrypted last
//    sector of a misaligned write) are zeroed before they are freed.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cryptoSector.h"
#include "dataKeys.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr uint32 kSector = (uint32)DISKLIB_SECTOR_SIZE;

}  // namespace

struct CipherRWvCallbackData {
  AIOHandle handle;
  CryptoSectorCipherCtx *cipherCtx;  // one reference held
  SectorType logicalStart;
  AIOMgrOpType op;
  AIOMgrError *error;  // a synchronous caller's result, else NULL
  uint64 origStartOffset;
  struct iovec *origIov;
  uint32 origNumEntries;
  AIOMgrCompletionFn origCb;
  void *origCbData;
  uint64 origNumBytes;
  struct iovec *copyOrigIov;  // owned
  uint8 *bounceBuffer;        // owned, page aligned
  struct iovec bounceIov;
  uint64 bounceNumBytes;
  struct iovec alignIov;  // the last bounce sector of a misaligned write
  IovecIterator srcIter;
};

namespace {

void *AlignedAlloc(size_t size) {
  void *p = NULL;
  if (posix_memalign(&p, 4096, size == 0 ? 1 : size) != 0) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  return p;
}

void FreeCallbackData(CipherRWvCallbackData *d) {
  IovecIterateDestroy(&d->srcIter);
  if (d->alignIov.iov_base != NULL) {
    memset(d->alignIov.iov_base, 0, d->alignIov.iov_len);  // invariant 4
  }
  free(d->bounceBuffer);
  free(d->copyOrigIov);
  CryptoSector_CipherCtxRelease(d->cipherCtx);
  free(d);
}

// Ends the transfer: the result to a synchronous caller, or to the
// caller's callback, once everything of the transfer is freed.
void Finish(CipherRWvCallbackData *d, uint64 bytesProcessed, AIOMgrError err) {
  AIOMgrCompletionFn cb = d->origCb;
  void *cbData = d->origCbData;
  uint64 bytes = std::min(bytesProcessed, d->origNumBytes);
  if (d->error != NULL) {
    *d->error = err;
  }
  FreeCallbackData(d);
  if (cb != NULL) {
    cb(cbData, 0, bytes, err);
  }
}

AIOMgrError CryptoFailure(CryptoError cerr) {
  return AIOMgr_MakeError(AIOERR_CRYPTO, cerr);
}

// Copies `length` bytes of `src` into the vector from `pos` on.
void Scatter(IovecIterator *it, IovecPosition pos, const uint8 *src, uint32 length) {
  while (length > 0 && IovecSkipExhausted(it, &pos)) {
    struct iovec *e = &it->iov[pos.iovIdx];
    uint32 n = (uint32)std::min<uint64>(length, e->iov_len - pos.ofs);
    memcpy(static_cast<uint8 *>(e->iov_base) + pos.ofs, src, n);
    src += n;
    length -= n;
    pos.ofs += n;
  }
}

// Queues `entry` and, when the manager refuses it at once (its callback is
// not called then), completes it with the refusal through `cb`.
void QueueOrComplete(CipherRWvCallbackData *d, struct iovec *entry, AIOMgrOpType op, uint64 offset,
                     AIOMgrCompletionFn cb) {
  AIOMgrError err = AIOMgr_Queue(d->handle, entry, 1, op, offset, entry->iov_len, 0, cb, d);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    cb(d, 0, 0, AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : err);
  }
}

// Encrypts the whole sectors of the caller's data into the bounce buffer;
// the iterator stops before the short piece of a misaligned write. Sectors
// the vector does not cover are written as zeros.
CryptoError EncryptWholeSectors(CipherRWvCallbackData *d) {
  uint64 whole = d->origNumBytes / kSector;
  for (uint64 i = 0; i < whole; i++) {
    uint8 *piece = NULL;
    uint32 length = 0;
    uint8 *dst = d->bounceBuffer + i * kSector;
    CryptoError cerr;
    if (IovecIterateNext(&d->srcIter, &piece, &length) && length == kSector) {
      cerr = CryptoSector_Crypt(TRUE, d->cipherCtx, d->logicalStart + i, piece, dst);
    } else {
      memset(dst, 0, kSector);
      if (length > 0) {
        memcpy(dst, piece, length);
      }
      cerr = CryptoSector_Crypt(TRUE, d->cipherCtx, d->logicalStart + i, dst, dst);
    }
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      return cerr;
    }
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Decrypts the bounce buffer into the caller's vector (invariant 3).
CryptoError DecryptIntoVector(CipherRWvCallbackData *d) {
  uint8 *piece = NULL;
  uint32 length = 0;
  for (uint64 i = 0;
       i * kSector < d->bounceNumBytes && IovecIterateNext(&d->srcIter, &piece, &length); i++) {
    const uint8 *src = d->bounceBuffer + i * kSector;
    // The last sector may hold bytes beyond the request.
    uint32 wanted = (uint32)std::min<uint64>(length, d->origNumBytes - i * kSector);
    CryptoError cerr;
    if (!d->srcIter.dataIsBuffered && wanted == kSector) {
      cerr = CryptoSector_Crypt(FALSE, d->cipherCtx, d->logicalStart + i, src, piece);
    } else {
      if (d->srcIter.buffer == NULL) {
        d->srcIter.buffer = static_cast<uint8 *>(Util_SafeMalloc(kSector));
      }
      cerr = CryptoSector_Crypt(FALSE, d->cipherCtx, d->logicalStart + i, src, d->srcIter.buffer);
      if (cerr == CRYPTO_ERROR_SUCCESS) {
        Scatter(&d->srcIter, d->srcIter.lastPos, d->srcIter.buffer, wanted);
      }
    }
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      return cerr;
    }
  }
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

void IovecIterateInit(IovecIterator *it, struct iovec *iov, uint32 nIov) {
  *it = IovecIterator{.iov = iov,
                      .nIov = nIov,
                      .pos = {0, 0},
                      .lastPos = {0, 0},
                      .buffer = NULL,
                      .dataIsBuffered = FALSE};
}

Bool IovecSkipExhausted(IovecIterator *it, IovecPosition *pos) {
  while (pos->iovIdx < it->nIov && pos->ofs >= it->iov[pos->iovIdx].iov_len) {
    pos->iovIdx++;
    pos->ofs = 0;
  }
  return pos->iovIdx < it->nIov;
}

Bool IovecIterateNext(IovecIterator *it, uint8 **piece, uint32 *length) {
  if (!IovecSkipExhausted(it, &it->pos)) {
    *piece = NULL;
    *length = 0;
    return FALSE;
  }
  it->lastPos = it->pos;
  struct iovec *e = &it->iov[it->pos.iovIdx];
  if (e->iov_len - it->pos.ofs >= kSector) {
    *piece = static_cast<uint8 *>(e->iov_base) + it->pos.ofs;
    *length = kSector;
    it->pos.ofs += kSector;
    it->dataIsBuffered = FALSE;
    return TRUE;
  }
  if (it->buffer == NULL) {
    it->buffer = static_cast<uint8 *>(Util_SafeMalloc(kSector));
  }
  uint32 filled = 0;
  while (filled < kSector && IovecSkipExhausted(it, &it->pos)) {
    e = &it->iov[it->pos.iovIdx];
    uint32 n = (uint32)std::min<uint64>(kSector - filled, e->iov_len - it->pos.ofs);
    memcpy(it->buffer + filled, static_cast<uint8 *>(e->iov_base) + it->pos.ofs, n);
    filled += n;
    it->pos.ofs += n;
  }
  *piece = it->buffer;
  *length = filled;
  it->dataIsBuffered = TRUE;
  return TRUE;
}

void IovecIterateDestroy(IovecIterator *it) {
  if (it->buffer != NULL) {
    memset(it->buffer, 0, kSector);  // invariant 4
    free(it->buffer);
    it->buffer = NULL;
  }
}

void CipherRWvCallback(void *cbData, AIOMgrRequestId, uint64 bytesProcessed, AIOMgrError err) {
  auto *d = static_cast<CipherRWvCallbackData *>(cbData);
  if (d->op == OP_READ && AIOMgr_ErrorType(err) == AIOERR_SUCCESS) {
    IovecIterateInit(&d->srcIter, d->copyOrigIov, d->origNumEntries);
    CryptoError cerr = DecryptIntoVector(d);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      err = CryptoFailure(cerr);
    }
  }
  Finish(d, bytesProcessed, err);
}

void CipherRWvMisalignmentCallback(void *cbData, AIOMgrRequestId, uint64 bytesProcessed,
                                   AIOMgrError err) {
  auto *d = static_cast<CipherRWvCallbackData *>(cbData);
  if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS && bytesProcessed < kSector) {
    err = AIOMgr_MakeError(AIOERR_READ_ERROR_EOF, 0);
  }
  if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS) {
    Finish(d, 0, err);  // invariant 2
    return;
  }
  uint8 *sector = static_cast<uint8 *>(d->alignIov.iov_base);
  SectorType lastSector = d->logicalStart + d->bounceNumBytes / kSector - 1;
  CryptoError cerr = CryptoSector_Crypt(FALSE, d->cipherCtx, lastSector, sector, sector);
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    // The iterator stands at the short piece.
    uint8 *piece = NULL;
    uint32 length = 0;
    (void)IovecIterateNext(&d->srcIter, &piece, &length);
    memcpy(sector, piece, std::min<uint64>(length, d->origNumBytes % kSector));
    cerr = CryptoSector_Crypt(TRUE, d->cipherCtx, lastSector, sector, sector);
  }
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Finish(d, 0, CryptoFailure(cerr));
    return;
  }
  QueueOrComplete(d, &d->bounceIov, OP_WRITE, d->origStartOffset, CipherRWvCallback);
}

AIOMgrError CryptoSectorCipherCtxRWv(CryptoSectorCipherCtx *cipherCtx, AIOHandle handle,
                                     struct iovec *origIov, uint32 origNumEntries, AIOMgrOpType op,
                                     uint64 startOffset, uint64 numBytes, AIOMgrCompletionFn origCb,
                                     void *origCbData, SectorType logicalStart) {
  if (cipherCtx == NULL || numBytes == 0) {
    return AIOMgr_Queue(handle, origIov, origNumEntries, op, startOffset, numBytes, 0, origCb,
                        origCbData);
  }
  // Until the transfer ends; no result a transfer delivers is ASYNC.
  AIOMgrError syncResult = AIOERR_ASYNC;
  auto *d = static_cast<CipherRWvCallbackData *>(Util_SafeCalloc(1, sizeof(CipherRWvCallbackData)));
  d->handle = handle;
  d->cipherCtx = CryptoSector_CipherCtxGrab(cipherCtx);
  d->logicalStart = logicalStart;
  d->op = op;
  d->error = origCb == NULL ? &syncResult : NULL;
  d->origStartOffset = startOffset;
  d->origIov = origIov;
  d->origNumEntries = origNumEntries;
  d->origCb = origCb;
  d->origCbData = origCbData;
  d->origNumBytes = numBytes;
  d->copyOrigIov = static_cast<struct iovec *>(
      Util_SafeMalloc(sizeof(struct iovec) * std::max(origNumEntries, 1u)));
  memcpy(d->copyOrigIov, origIov, sizeof(struct iovec) * origNumEntries);
  d->bounceNumBytes = (numBytes + kSector - 1) / kSector * kSector;
  d->bounceBuffer = static_cast<uint8 *>(AlignedAlloc(d->bounceNumBytes));
  d->bounceIov = {d->bounceBuffer, (size_t)d->bounceNumBytes};
  IovecIterateInit(&d->srcIter, d->copyOrigIov, origNumEntries);

  AIOMgrError queued;
  if (op == OP_WRITE) {
    CryptoError cerr = EncryptWholeSectors(d);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      // Nothing was handed down: the caller hears of it from the result.
      FreeCallbackData(d);
      return CryptoFailure(cerr);
    }
  }
  if (op == OP_WRITE && numBytes % kSector != 0) {
    d->alignIov = {d->bounceBuffer + d->bounceNumBytes - kSector, kSector};
    queued = AIOMgr_Queue(handle, &d->alignIov, 1, OP_READ,
                          startOffset + (numBytes - numBytes % kSector), kSector, 0,
                          CipherRWvMisalignmentCallback, d);
  } else {
    queued = AIOMgr_Queue(handle, &d->bounceIov, 1, op, startOffset, d->bounceNumBytes, 0,
                          CipherRWvCallback, d);
  }
  if (AIOMgr_ErrorType(queued) != AIOERR_ASYNC) {
    // Refused at once: no callback ran or will run.
    FreeCallbackData(d);
    return AIOMgr_ErrorType(queued) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : queued;
  }
  if (origCb != NULL) {
    return queued;
  }
  while (syncResult == AIOERR_ASYNC) {
    AIOMgr_Wait(handle, NULL, NULL);
  }
  return syncResult;
}
