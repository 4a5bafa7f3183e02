// Compressed grains of a sparse extent.
//
// A compressed extent stores every grain as one record, appended at the end
// of the file and starting on a sector boundary:
//
//   offset 0      u32 LE  L, the length of the compressed stream
//   offset 4      L bytes one zlib stream (deflate, level 1) of the grain
//   offset 4+L    E bytes what sealing adds, for an encrypted extent only
//   then          zero bytes up to the next sector boundary
//
// With a cipher context the L stream bytes are sealed in place, with the
// grain's logical start sector as IV sector and the length field as
// authenticated extra data; the length field stays plain.
#ifndef GRAIN_COMPRESS_H
#define GRAIN_COMPRESS_H

#include <sys/uio.h>

#include "aioMgr.h"
#include "diskLib.h"

struct CryptoSectorCipherCtx;

constexpr uint32 kCmpRecordLengthSize = 4;  // the L field

// A compression method.
struct Compressor {
  // The most that compressing `numBytes` bytes can add.
  uint64 (*MaxExpansion)(uint64 numBytes);
  // Compresses the entries' bytes, in order, as one stream into outBuffer
  // (outSize bytes); *outLength receives the stream's length. A failure is a
  // program error: outSize must allow for MaxExpansion.
  void (*Compress)(const struct iovec *entries, uint32 numEntries, uint8 *outBuffer, uint64 outSize,
                   uint64 *outLength);
  // Inflates the stream of inLength bytes, discards its first skipBytes bytes
  // and fills the entries with the next bytes; trailingBytes more follow in
  // the stream. The stream must inflate to exactly that many bytes and end
  // with the last of them (its checksum checked) and with its last input
  // byte; anything else gives AIOERR_CORRUPT.
  AIOMgrError (*Decompress)(const uint8 *inBuffer, uint64 inLength, uint64 skipBytes,
                            const struct iovec *entries, uint32 numEntries, uint64 trailingBytes);
};

extern const Compressor deflateCompressor;

// deflateCompressor for DISKLIB_COMP_DEFLATE, NULL for any other value.
const Compressor *DiskLibGetCompressor(uint32 algorithm);

// Sectors of the largest record of a grain of `grainSectors` sectors.
uint64 MaxCompressedGrainSectors(const Compressor *compressor,
                                 const CryptoSectorCipherCtx *cipherCtx, uint64 grainSectors);

// A record ready to be written.
struct DiskLibCmpToken {
  uint8 *blockData;      // the record, page aligned
  uint64 blockCapacity;  // the bytes allocated at blockData
  uint32 blockSize;      // the record's bytes, padded to whole sectors
  uint64 origSize;       // the uncompressed bytes it holds
  AIOMgrCompletionFn origCb;
  void *origCbData;
};

// Compresses numSectors x 512 bytes of the entries into a new record and
// seals it when `cipherCtx` is set (IV sector `ivSector`). On success sets
// *recordSectors and *token (freed by DiskLibCommitCompressedWrite or
// DiskLibFreeCmpToken). A failed seal gives its AIOERR_CRYPTO error and
// nothing is kept.
[[nodiscard]] AIOMgrError DiskLibPrepareCompressedWrite(
    const Compressor *compressor, CryptoSectorCipherCtx *cipherCtx, uint64 ivSector,
    const struct iovec *entries, uint32 numEntries, uint64 numSectors, uint64 *recordSectors,
    DiskLibCmpToken **token);

// Writes the record at `sector` and frees the token. `callback` is called
// exactly once with (data, request id, bytes, error): bytes is the
// uncompressed size when the whole record was written, else 0. A write the
// manager refuses at once is reported through the callback as well.
void DiskLibCommitCompressedWrite(DiskLibCmpToken *token, AIOHandle handle, uint64 sector,
                                  AIOMgrCompletionFn callback, void *data);
void DiskLibFreeCmpToken(DiskLibCmpToken *token);

// Delivers bytes [ofsInGrain, ofsInGrain + numBytes) of the grain whose
// record starts at file sector grainStart into the entries (which hold
// numBytes bytes). `fileEnd` is the end of the file in sectors; a record at
// or beyond it is AIOERR_READ_ERROR_EOF. *cmpGrainSize (when not NULL)
// receives the record's sectors. With a callback the result comes through
// it (bytes: numBytes on success, else the smaller of the bytes read and
// numBytes) and the call returns AIOERR_ASYNC; without one the call waits
// and returns the result.
AIOMgrError DiskLibCompressedRead(const Compressor *compressor, CryptoSectorCipherCtx *cipherCtx,
                                  AIOHandle handle, const struct iovec *entries, uint32 numEntries,
                                  uint64 grainStart, uint64 grainSize, uint64 fileEnd,
                                  uint64 *cmpGrainSize, uint64 ofsInGrain, uint64 numBytes,
                                  AIOMgrCompletionFn callback, void *data,
                                  uint64 logicalGrainStart);

// What is wrong with a record, as a checker sees it.
enum CompressedRecordFault {
  CMP_RECORD_SOUND,       // it inflates to a whole grain
  CMP_RECORD_PAST_END,    // it starts at or runs past the end of the file
  CMP_RECORD_UNSEALED,    // its seal does not verify
  CMP_RECORD_NO_INFLATE,  // it does not inflate to exactly a grain
};

// Reads the record at file sector grainStart and inflates it whole into
// `grain` (grainSize sectors; zeroed again when it held plaintext), after
// checking its seal when `cipherCtx` is set. Sets *fault, and
// *recordSectors when the record's length fits in the file. Returns the
// error of a read that failed (then *fault is CMP_RECORD_SOUND), else
// success.
[[nodiscard]] AIOMgrError DiskLibCheckCompressedRecord(
    const Compressor *compressor, CryptoSectorCipherCtx *cipherCtx, AIOHandle handle, uint8 *grain,
    uint64 grainStart, uint64 grainSize, uint64 fileEnd, uint64 logicalGrainStart,
    uint64 *recordSectors, CompressedRecordFault *fault);

#endif
