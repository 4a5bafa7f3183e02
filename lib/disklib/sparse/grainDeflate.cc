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

// Logs the zlib version at the first compression or decompression.
void DeflateReportZlibVersionOnce() {
  static Bool reported = FALSE;
  if (!reported) {
    reported = TRUE;
    Log("Using zlib version %s\n", zlibVersion());
  }
}

uint64 DeflateMaxExpansion(uint64 numBytes) {
  return numBytes / 512 + 13;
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

void DeflateCompress(const struct iovec *entries, uint32 numEntries, uint8 *outBuffer,
                     uint64 outSize, uint64 *outLength) {
  DeflateReportZlibVersionOnce();
  z_stream zs = {};
  int ret = deflateInit(&zs, kDeflateLevel);
  if (ret != Z_OK) {
    Panic("Deflate failed (%s)\n", zError(ret));
  }
  zs.next_out = outBuffer;
  zs.avail_out = (uInt)std::min<uint64>(outSize, UINT_MAX);
  if (numEntries == 0) {
    DeflateFeed(&zs, NULL, 0, Z_FINISH);
  }
  for (uint32 i = 0; i < numEntries; i++) {
    DeflateFeed(&zs, static_cast<const uint8 *>(entries[i].iov_base), entries[i].iov_len,
                i + 1 == numEntries ? Z_FINISH : Z_NO_FLUSH);
  }
  *outLength = zs.total_out;
  deflateEnd(&zs);
}

AIOMgrError InflateFailed(z_stream *zs, int ret) {
  Warning("Inflate failed (%s)\n", zError(ret));
  inflateEnd(zs);
  return AIOERR_CORRUPT;
}

// Inflates into `len` bytes at `out` until they are full. The end of the
// stream is accepted only when it fills the output exactly and `endOk`.
int InflateInto(z_stream *zs, uint8 *out, size_t len, Bool endOk) {
  while (len > 0) {
    uInt piece = (uInt)std::min<size_t>(len, UINT_MAX);
    zs->next_out = out;
    zs->avail_out = piece;
    int ret = inflate(zs, Z_SYNC_FLUSH);
    size_t done = piece - zs->avail_out;
    out += done;
    len -= done;
    if (ret == Z_STREAM_END) {
      return endOk && len == 0 ? Z_OK : Z_DATA_ERROR;
    }
    if (ret != Z_OK) {
      return ret;
    }
    if (done == 0 && zs->avail_in == 0) {
      return Z_BUF_ERROR;  // the stream stops short
    }
  }
  return Z_OK;
}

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

  uint8 scratch[kSkipChunk];
  while (skipBytes > 0) {
    uint32 piece = (uint32)std::min<uint64>(skipBytes, kSkipChunk);
    ret = InflateInto(&zs, scratch, piece, FALSE);
    if (ret != Z_OK) {
      return InflateFailed(&zs, ret);
    }
    skipBytes -= piece;
  }
  uint32 last = numEntries;
  while (last > 0 && entries[last - 1].iov_len == 0) {
    last--;
  }
  for (uint32 i = 0; i < last; i++) {
    Bool endOk = i + 1 == last && trailingBytes == 0;
    ret = InflateInto(&zs, static_cast<uint8 *>(entries[i].iov_base), entries[i].iov_len, endOk);
    if (ret != Z_OK) {
      return InflateFailed(&zs, ret);
    }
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
