// Compressed grain records: preparing, writing and reading them.

#include "grainCompress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "alignedBuf.h"
#include "byteOrder.h"
#include "cryptoSector.h"
#include "panic.h"
#include "util.h"

namespace {

uint64 CeilSectors(uint64 bytes) {
  return (bytes + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
}

// One read of a record in flight.
struct CompressedReadCallbackData {
  AIOHandle handle;
  const Compressor *compressor;
  CryptoSectorCipherCtx *cipherCtx;
  AIOMgrError *error;  // where a waiting caller gets the result
  Bool *done;          // set with *error
  uint64 grainStart;
  uint64 grainSize;
  uint64 *cmpGrainSize;
  uint64 ofsInGrain;
  uint64 numBytes;
  uint64 logicalGrainStart;
  AIOMgrCompletionFn origCb;
  void *origCbData;
  std::vector<struct iovec> copyOrigIov;
  uint8 *cmpBuf;
  uint64 cmpBufSize;
  CompressedRecordFault *fault;  // where a checker learns what is wrong, or NULL
};

void NoteFault(CompressedReadCallbackData *cbData, CompressedRecordFault fault) {
  if (cbData->fault != NULL) {
    *cbData->fault = fault;
  }
}

// Opens the record in cbData->cmpBuf, of which `bytesRead` bytes arrived,
// into the caller's entries.
AIOMgrError DiskLibDecompress(CompressedReadCallbackData *cbData, uint64 bytesRead) {
  if (bytesRead < kCmpRecordLengthSize) {
    NoteFault(cbData, CMP_RECORD_PAST_END);
    return AIOERR_CORRUPT;
  }
  uint8 *rec = cbData->cmpBuf;
  uint32 length = ByteOrder_GetLE32(rec);
  uint64 expansion =
      cbData->cipherCtx == NULL ? 0 : CryptoSector_CipherCtxExpansion(cbData->cipherCtx, length);
  uint64 recordBytes = kCmpRecordLengthSize + (uint64)length + expansion;
  if (recordBytes > bytesRead) {
    NoteFault(cbData, CMP_RECORD_PAST_END);
    return AIOERR_CORRUPT;
  }
  if (cbData->cmpGrainSize != NULL) {
    *cbData->cmpGrainSize = CeilSectors(recordBytes);
  }
  if (cbData->cipherCtx != NULL) {
    CryptoError cerr = CryptoSector_HMACDecrypt(cbData->cipherCtx, cbData->logicalGrainStart,
                                                rec + kCmpRecordLengthSize, length,
                                                (uint32)expansion, rec, kCmpRecordLengthSize);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      NoteFault(cbData, CMP_RECORD_UNSEALED);
      return AIOERR_CORRUPT;
    }
  }
  uint64 grainBytes = cbData->grainSize * DISKLIB_SECTOR_SIZE;
  AIOMgrError err = cbData->compressor->Decompress(
      rec + kCmpRecordLengthSize, length, cbData->ofsInGrain, cbData->copyOrigIov.data(),
      (uint32)cbData->copyOrigIov.size(), grainBytes - cbData->ofsInGrain - cbData->numBytes);
  NoteFault(cbData,
            AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? CMP_RECORD_SOUND : CMP_RECORD_NO_INFLATE);
  return err;
}

void DiskLibCompressedReadFinish(CompressedReadCallbackData *cbData, AIOMgrRequestId id,
                                 uint64 bytes, AIOMgrError err) {
  AIOMgrCompletionFn cb = cbData->origCb;
  void *cbArg = cbData->origCbData;
  if (cbData->error != NULL) {
    *cbData->error = err;
    *cbData->done = TRUE;
  }
  if (cbData->cipherCtx != NULL) {
    // The record was opened in place: it holds the grain's plaintext.
    memset(cbData->cmpBuf, 0, cbData->cmpBufSize);
  }
  free(cbData->cmpBuf);
  delete cbData;
  if (cb != NULL) {
    cb(cbArg, id, bytes, err);
  }
}

void DiskLibCompressedReadCallback(void *data, AIOMgrRequestId id, uint64 bytesProcessed,
                                   AIOMgrError err) {
  auto *cbData = static_cast<CompressedReadCallbackData *>(data);
  if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS) {
    err = DiskLibDecompress(cbData, bytesProcessed);
  }
  // A record that succeeded delivered every byte asked for, even when it is
  // shorter than them (the last record of a file may end there).
  uint64 delivered = AIOMgr_ErrorType(err) == AIOERR_SUCCESS
                         ? cbData->numBytes
                         : std::min(bytesProcessed, cbData->numBytes);
  DiskLibCompressedReadFinish(cbData, id, delivered, err);
}

// The buffer of the last record freed, kept for the next record of the
// thread: compressed writes go one grain after another, and a new buffer
// per grain costs an allocation and, freed, often a trim of the heap. Only
// sealed records or records of unencrypted extents stay in it.
struct SpareRecordBuf {
  uint8 *data = NULL;
  uint64 capacity = 0;
  ~SpareRecordBuf() { free(data); }
};
thread_local SpareRecordBuf spareRecordBuf;

// A page-aligned buffer of at least `bytes` bytes, not cleared; its size in
// *capacity.
uint8 *TakeRecordBuf(uint64 bytes, uint64 *capacity) {
  SpareRecordBuf &spare = spareRecordBuf;
  if (spare.data != NULL && spare.capacity >= bytes) {
    uint8 *buf = spare.data;
    *capacity = spare.capacity;
    spare = {};
    return buf;
  }
  *capacity = bytes;
  return static_cast<uint8 *>(DISKLIB_ALIGNED_ALLOC(bytes));
}

void GiveBackRecordBuf(uint8 *buf, uint64 capacity) {
  SpareRecordBuf &spare = spareRecordBuf;
  if (spare.data == NULL || spare.capacity < capacity) {
    std::swap(spare.data, buf);
    spare.capacity = capacity;
  }
  free(buf);
}

void DiskLibCommitCompressedWriteCallback(void *data, AIOMgrRequestId id, uint64 bytesProcessed,
                                          AIOMgrError err) {
  auto *token = static_cast<DiskLibCmpToken *>(data);
  AIOMgrCompletionFn cb = token->origCb;
  void *cbData = token->origCbData;
  uint64 bytes = bytesProcessed == token->blockSize ? token->origSize : 0;
  DiskLibFreeCmpToken(token);
  cb(cbData, id, bytes, err);
}

}  // namespace

uint64 MaxCompressedGrainSectors(const Compressor *compressor,
                                 const CryptoSectorCipherCtx *cipherCtx, uint64 grainSectors) {
  uint64 grainBytes = grainSectors * DISKLIB_SECTOR_SIZE;
  uint64 bytes = grainBytes + compressor->MaxExpansion(grainBytes) + kCmpRecordLengthSize;
  if (cipherCtx != NULL) {
    bytes += CryptoSector_CipherCtxMaxExpansion(cipherCtx);
  }
  return CeilSectors(bytes);
}

AIOMgrError DiskLibPrepareCompressedWrite(const Compressor *compressor,
                                          CryptoSectorCipherCtx *cipherCtx, uint64 ivSector,
                                          const struct iovec *entries, uint32 numEntries,
                                          uint64 numSectors, uint64 *recordSectors,
                                          DiskLibCmpToken **token) {
  uint64 maxBytes =
      MaxCompressedGrainSectors(compressor, cipherCtx, numSectors) * DISKLIB_SECTOR_SIZE;
  uint64 capacity = 0;
  uint8 *buf = TakeRecordBuf(maxBytes, &capacity);
  uint64 room = maxBytes - kCmpRecordLengthSize -
                (cipherCtx == NULL ? 0 : CryptoSector_CipherCtxMaxExpansion(cipherCtx));
  uint64 length = 0;
  compressor->Compress(entries, numEntries, buf + kCmpRecordLengthSize, room, &length);
  VERIFY(length <= room && length <= UINT32_MAX);
  ByteOrder_PutLE32(buf, (uint32)length);

  uint64 expansion = 0;
  if (cipherCtx != NULL) {
    expansion = CryptoSector_CipherCtxExpansion(cipherCtx, (uint32)length);
    CryptoError cerr =
        CryptoSector_HMACEncrypt(cipherCtx, ivSector, buf + kCmpRecordLengthSize, (uint32)length,
                                 (uint32)expansion, buf, kCmpRecordLengthSize);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      // Not sealed (or partly): the buffer may hold the compressed
      // plaintext.
      memset(buf, 0, capacity);
      GiveBackRecordBuf(buf, capacity);
      return AIOMgr_MakeError(AIOERR_CRYPTO, cerr);
    }
  }
  // The buffer is not cleared: the record's bytes end at `used`, and every
  // byte from there to the sector's end is set here.
  uint64 used = kCmpRecordLengthSize + length + expansion;
  uint64 padded = CeilSectors(used) * DISKLIB_SECTOR_SIZE;
  memset(buf + used, 0, padded - used);

  auto *t = static_cast<DiskLibCmpToken *>(Util_SafeCalloc(1, sizeof(DiskLibCmpToken)));
  t->blockData = buf;
  t->blockCapacity = capacity;
  t->blockSize = (uint32)padded;
  t->origSize = numSectors * DISKLIB_SECTOR_SIZE;
  *recordSectors = padded / DISKLIB_SECTOR_SIZE;
  *token = t;
  return AIOERR_SUCCESS;
}

void DiskLibFreeCmpToken(DiskLibCmpToken *token) {
  if (token != NULL) {
    GiveBackRecordBuf(token->blockData, token->blockCapacity);
    free(token);
  }
}

void DiskLibCommitCompressedWrite(DiskLibCmpToken *token, AIOHandle handle, uint64 sector,
                                  AIOMgrCompletionFn callback, void *data) {
  token->origCb = callback;
  token->origCbData = data;
  struct iovec entry = {token->blockData, token->blockSize};
  AIOMgrError err = AIOMgr_Queue(handle, &entry, 1, OP_WRITE, sector * DISKLIB_SECTOR_SIZE,
                                 token->blockSize, 0, DiskLibCommitCompressedWriteCallback, token);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    // Refused at once: the manager did not call back.
    DiskLibCommitCompressedWriteCallback(token, 0, 0, err);
  }
}

namespace {

// One read of a compressed record: DiskLibCompressedRead's arguments, and
// `fault` (not NULL for a checker) that learns what is wrong with the
// record.
struct RecordRead {
  const Compressor *compressor;
  CryptoSectorCipherCtx *cipherCtx;
  AIOHandle handle;
  const struct iovec *entries;
  uint32 numEntries;
  uint64 grainStart;
  uint64 grainSize;
  uint64 fileEnd;
  uint64 *cmpGrainSize;
  uint64 ofsInGrain;
  uint64 numBytes;
  AIOMgrCompletionFn callback;
  void *data;
  uint64 logicalGrainStart;
  CompressedRecordFault *fault;
};

// DiskLibCompressedRead, telling a checker what is wrong with the record.
AIOMgrError ReadRecord(const RecordRead &r) {
  VERIFY(r.ofsInGrain + r.numBytes <= r.grainSize * DISKLIB_SECTOR_SIZE);
  if (r.fault != NULL) {
    *r.fault = CMP_RECORD_SOUND;
  }
  if (r.grainStart >= r.fileEnd) {
    if (r.fault != NULL) {
      *r.fault = CMP_RECORD_PAST_END;
    }
    if (r.callback == NULL) {
      return AIOERR_READ_ERROR_EOF;
    }
    r.callback(r.data, 0, 0, AIOERR_READ_ERROR_EOF);
    return AIOERR_ASYNC;
  }
  uint64 sectors = std::min(r.fileEnd - r.grainStart,
                            MaxCompressedGrainSectors(r.compressor, r.cipherCtx, r.grainSize));
  auto *cbData = new CompressedReadCallbackData{};
  cbData->handle = r.handle;
  cbData->compressor = r.compressor;
  cbData->cipherCtx = r.cipherCtx;
  cbData->grainStart = r.grainStart;
  cbData->grainSize = r.grainSize;
  cbData->cmpGrainSize = r.cmpGrainSize;
  cbData->ofsInGrain = r.ofsInGrain;
  cbData->numBytes = r.numBytes;
  cbData->logicalGrainStart = r.logicalGrainStart;
  cbData->origCb = r.callback;
  cbData->origCbData = r.data;
  cbData->copyOrigIov.assign(r.entries, r.entries + r.numEntries);
  cbData->cmpBufSize = sectors * DISKLIB_SECTOR_SIZE;
  cbData->cmpBuf = static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(cbData->cmpBufSize));
  cbData->fault = r.fault;

  AIOMgrError result = AIOERR_ASYNC;
  Bool done = FALSE;
  if (r.callback == NULL) {
    cbData->error = &result;
    cbData->done = &done;
  }
  struct iovec entry = {cbData->cmpBuf, cbData->cmpBufSize};
  AIOMgrError err = AIOMgr_Queue(r.handle, &entry, 1, OP_READ, r.grainStart * DISKLIB_SECTOR_SIZE,
                                 cbData->cmpBufSize, 0, DiskLibCompressedReadCallback, cbData);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    // Refused at once: the manager did not call back.
    DiskLibCompressedReadFinish(cbData, 0, 0, err);
  }
  if (r.callback != NULL) {
    return AIOERR_ASYNC;
  }
  while (!done && AIOMgr_Wait(r.handle, NULL, NULL)) {
  }
  VERIFY(done);
  return result;
}

}  // namespace

AIOMgrError DiskLibCompressedRead(const Compressor *compressor, CryptoSectorCipherCtx *cipherCtx,
                                  AIOHandle handle, const struct iovec *entries, uint32 numEntries,
                                  uint64 grainStart, uint64 grainSize, uint64 fileEnd,
                                  uint64 *cmpGrainSize, uint64 ofsInGrain, uint64 numBytes,
                                  AIOMgrCompletionFn callback, void *data,
                                  uint64 logicalGrainStart) {
  return ReadRecord({.compressor = compressor,
                     .cipherCtx = cipherCtx,
                     .handle = handle,
                     .entries = entries,
                     .numEntries = numEntries,
                     .grainStart = grainStart,
                     .grainSize = grainSize,
                     .fileEnd = fileEnd,
                     .cmpGrainSize = cmpGrainSize,
                     .ofsInGrain = ofsInGrain,
                     .numBytes = numBytes,
                     .callback = callback,
                     .data = data,
                     .logicalGrainStart = logicalGrainStart,
                     .fault = NULL});
}

AIOMgrError DiskLibCheckCompressedRecord(const Compressor *compressor,
                                         CryptoSectorCipherCtx *cipherCtx, AIOHandle handle,
                                         uint8 *grain, uint64 grainStart, uint64 grainSize,
                                         uint64 fileEnd, uint64 logicalGrainStart,
                                         uint64 *recordSectors, CompressedRecordFault *fault) {
  uint64 grainBytes = grainSize * DISKLIB_SECTOR_SIZE;
  struct iovec entry = {grain, grainBytes};
  *recordSectors = 0;
  AIOMgrError err = ReadRecord({.compressor = compressor,
                                .cipherCtx = cipherCtx,
                                .handle = handle,
                                .entries = &entry,
                                .numEntries = 1,
                                .grainStart = grainStart,
                                .grainSize = grainSize,
                                .fileEnd = fileEnd,
                                .cmpGrainSize = recordSectors,
                                .ofsInGrain = 0,
                                .numBytes = grainBytes,
                                .callback = NULL,
                                .data = NULL,
                                .logicalGrainStart = logicalGrainStart,
                                .fault = fault});
  if (cipherCtx != NULL) {
    memset(grain, 0, grainBytes);  // the grain's plaintext
  }
  // What a record holds is its fault, not the read's.
  return *fault != CMP_RECORD_SOUND ? (AIOMgrError)AIOERR_SUCCESS : err;
}
