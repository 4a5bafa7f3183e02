// The deflate compressor: one zlib stream (level 1, zlib header and
// trailer) per grain.

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "grainCompress.h"
#include "log.h"
#include "panic.h"

namespace {

constexpr int kDeflateLevel = 1;
constexpr uint32 kSkipChunk = 512;
// The most deflate adds to its input: one byte per this many bytes, and a
// fixed amount for its framing.
constexpr uint64 kDeflateExpansionStride = 512;
constexpr uint64 kDeflateExpansionFixed = 13;

// Logs the zlib version at the first compression or decompression.
void DeflateReportZlibVersionOnce() {
  static Bool reported = FALSE;
  if (!reported) {
    reported = TRUE;
    Log("Using zlib version %s\n", zlibVersion());
  }
}

uint64 DeflateMaxExpansion(uint64 numBytes) {
  return numBytes / kDeflateExpansionStride + kDeflateExpansionFixed;
}

// Runs deflate over `len` bytes of input with `flush` on the last piece.
void DeflateFeed(z_stream *zs, const uint8 *data, size_t len, int flush) {
  do {
    uInt piece = (uInt)std::min<size_t>(len, UINT_MAX);
    zs->next_in = const_cast<Bytef *>(data);
    zs->avail_in = piece;
    data += piece;
    len -= piece;
    int pieceFlush = len == 0 ? flush : Z_NO_FLUSH;
    int ret = deflate(zs, pieceFlush);
    if (pieceFlush == Z_FINISH ? ret != Z_STREAM_END : (ret != Z_OK || zs->avail_in != 0)) {
      Panic("Deflate failed (%s)\n", zError(ret == Z_OK ? Z_BUF_ERROR : ret));
    }
  } while (len > 0);
}

// One stream per thread, reset for each grain: a reset stream compresses
// exactly as a new one, without allocating and clearing its state (a few
// hundred KiB) for every grain.
struct GrainStream {
  z_stream zs = {};
  bool ready = false;
  ~GrainStream() {
    if (ready) {
      deflateEnd(&zs);
    }
  }
};

z_stream *FreshGrainStream() {
  thread_local GrainStream s;
  int ret = s.ready ? deflateReset(&s.zs) : deflateInit(&s.zs, kDeflateLevel);
  if (ret != Z_OK) {
    Panic("Deflate failed (%s)\n", zError(ret));
  }
  s.ready = true;
  return &s.zs;
}

void DeflateCompress(const struct iovec *entries, uint32 numEntries, uint8 *outBuffer,
                     uint64 outSize, uint64 *outLength) {
  DeflateReportZlibVersionOnce();
  z_stream *zs = FreshGrainStream();
  zs->next_out = outBuffer;
  zs->avail_out = (uInt)std::min<uint64>(outSize, UINT_MAX);
  if (numEntries == 0) {
    DeflateFeed(zs, NULL, 0, Z_FINISH);
  }
  for (uint32 i = 0; i < numEntries; i++) {
    DeflateFeed(zs, static_cast<const uint8 *>(entries[i].iov_base), entries[i].iov_len,
                i + 1 == numEntries ? Z_FINISH : Z_NO_FLUSH);
  }
  *outLength = zs->total_out;
}

AIOMgrError InflateFailed(z_stream *zs, int ret) {
  Warning("Inflate failed (%s)\n", zError(ret));
  inflateEnd(zs);
  return AIOERR_CORRUPT;
}

// Inflates into `len` bytes at `out` until they are full. The stream may
// end only with the last of them; *ended tells whether it did.
int InflateInto(z_stream *zs, uint8 *out, size_t len, Bool *ended) {
  while (len > 0) {
    if (*ended) {
      return Z_DATA_ERROR;  // the stream holds less than a grain
    }
    uInt piece = (uInt)std::min<size_t>(len, UINT_MAX);
    zs->next_out = out;
    zs->avail_out = piece;
    int ret = inflate(zs, Z_SYNC_FLUSH);
    size_t done = piece - zs->avail_out;
    out += done;
    len -= done;
    if (ret == Z_STREAM_END) {
      *ended = TRUE;
    } else if (ret != Z_OK) {
      return ret;
    } else if (done == 0 && zs->avail_in == 0) {
      return Z_BUF_ERROR;  // the stream stops short
    }
  }
  return Z_OK;
}

// Inflates `bytes` bytes of output and drops them.
int InflateAndDrop(z_stream *zs, uint64 bytes, Bool *ended) {
  uint8 scratch[kSkipChunk];
  while (bytes > 0) {
    uint32 piece = (uint32)std::min<uint64>(bytes, kSkipChunk);
    int ret = InflateInto(zs, scratch, piece, ended);
    if (ret != Z_OK) {
      return ret;
    }
    bytes -= piece;
  }
  return Z_OK;
}

// A record holds exactly one grain: the whole stream inflates to the
// skipped bytes, the entries and the trailing bytes, and ends there (zlib's
// stream end, after its checksum matched) with no input left over.
AIOMgrError DeflateDecompress(const uint8 *inBuffer, uint64 inLength, uint64 skipBytes,
                              const struct iovec *entries, uint32 numEntries,
                              uint64 trailingBytes) {
  DeflateReportZlibVersionOnce();
  z_stream zs = {};
  int ret = inflateInit(&zs);
  if (ret != Z_OK) {
    Warning("Inflate failed (%s)\n", zError(ret));
    return AIOERR_CORRUPT;
  }
  if (inLength > UINT_MAX) {
    return InflateFailed(&zs, Z_DATA_ERROR);
  }
  zs.next_in = const_cast<Bytef *>(inBuffer);
  zs.avail_in = (uInt)inLength;

  Bool ended = FALSE;
  ret = InflateAndDrop(&zs, skipBytes, &ended);
  for (uint32 i = 0; ret == Z_OK && i < numEntries; i++) {
    ret = InflateInto(&zs, static_cast<uint8 *>(entries[i].iov_base), entries[i].iov_len, &ended);
  }
  if (ret == Z_OK) {
    ret = InflateAndDrop(&zs, trailingBytes, &ended);
  }
  if (ret == Z_OK && !ended) {
    // The grain is complete: what follows must be the stream's end alone.
    uint8 extra;
    zs.next_out = &extra;
    zs.avail_out = 1;
    ret = inflate(&zs, Z_FINISH);
    if (ret == Z_STREAM_END && zs.avail_out == 1) {
      ended = TRUE;
      ret = Z_OK;
    } else if (ret == Z_STREAM_END || ret == Z_OK || ret == Z_BUF_ERROR) {
      ret = zs.avail_out == 0 ? Z_DATA_ERROR : Z_BUF_ERROR;  // more than a grain, or cut short
    }
  }
  if (ret == Z_OK && zs.avail_in != 0) {
    ret = Z_DATA_ERROR;  // bytes after the stream's end
  }
  if (ret != Z_OK) {
    return InflateFailed(&zs, ret);
  }
  inflateEnd(&zs);
  return AIOERR_SUCCESS;
}

}  // namespace

const Compressor deflateCompressor = {
    .MaxExpansion = DeflateMaxExpansion,
    .Compress = DeflateCompress,
    .Decompress = DeflateDecompress,
};

const Compressor *DiskLibGetCompressor(uint32 algorithm) {
  return algorithm == DISKLIB_COMP_DEFLATE ? &deflateCompressor : NULL;
}
