// The replay file parser of replayParse.h.

#include "replayParse.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "programHooks.h"
#include "replayLine.h"
#include "stdioLine.h"

Bool replayUnreadable = FALSE;

namespace {

// Reads the next line; FALSE at the end of the input (and after a read
// error, which is reported).
Bool NextLine(FILE *f, char **line) {
  StdIO_Status st = StdIO_ReadNextLine(f, line, 0, NULL);
  if (st == StdIO_Error) {
    printf("Error encountered reading next line");
    replayUnreadable = TRUE;
  }
  return st == StdIO_Success;
}

// Grows `*buf` to `size` bytes; FALSE (with *buf kept) when that fails.
[[nodiscard]] Bool GrowBuffer(void **buf, size_t size) {
  void *grown = realloc(*buf, size);
  if (grown == NULL) {
    return FALSE;
  }
  *buf = grown;
  return TRUE;
}

// Grows the slot's buffers (writes carry 0xFF bytes, reads start as zeros)
// and entry array.
// FALSE when the memory cannot be had: the request cannot be served.
[[nodiscard]] Bool GrowSlot(DiskOp *op, uint32 numBytes, uint32 numEntries) {
  if (numBytes > op->bufferSize) {
    void *writeBuf = op->writeBuf;
    void *readBuf = op->readBuf;
    Bool grown = GrowBuffer(&writeBuf, numBytes);
    op->writeBuf = static_cast<uint8 *>(writeBuf);
    grown = grown && GrowBuffer(&readBuf, numBytes);
    op->readBuf = static_cast<uint8 *>(readBuf);
    if (!grown) {
      return FALSE;
    }
    // Both buffers are whole again only now. The read buffer is touched
    // here too, so that the timed requests pay no first-touch page faults.
    op->bufferSize = numBytes;
    memset(op->writeBuf, 0xFF, numBytes);
    memset(op->readBuf, 0, numBytes);
  }
  if (numEntries > op->numEntries) {
    void *entries = op->iov.allocEntries;
    if (!GrowBuffer(&entries, (size_t)numEntries * sizeof(struct iovec))) {
      return FALSE;
    }
    op->iov.allocEntries = static_cast<struct iovec *>(entries);
    op->numEntries = numEntries;
  }
  op->iov.entries = op->iov.allocEntries;
  return TRUE;
}

}  // namespace

Bool ParseOp(FILE *f, DiskOp *op) {
  char *line = NULL;
  do {
    free(line);
    if (!NextLine(f, &line)) {
      return FALSE;
    }
  } while (line[0] == '#');

  ReplayRequestLine req = {};
  if (!ReplayScanRequestLine(line, &req)) {
    ProgramWarning("ParseOp: Could not parse line: %s\n", line);
    free(line);
    return FALSE;
  }
  // Every vector of a request starts at its buffer, which holds the
  // request's bytes: requests that cannot be served so are refused.
  const char *dir = req.dir;
  long long start = req.start;
  long long numSectors = req.numSectors;
  int numVectors = req.numVectors;
  uint64 numBytes = (uint64)numSectors * DISKLIB_SECTOR_SIZE;
  // A request has at most one vector per byte (a request of no sectors
  // one empty vector): a larger count would only claim memory for entries
  // that no request of its size needs.
  uint64 maxVectors = numBytes > 0 ? numBytes : 1;
  if (start < 0 || numSectors < 0 || numVectors < 0 || numBytes > UINT32_MAX ||
      (uint64)numVectors > maxVectors) {
    ProgramWarning("ParseOp: Request out of range: %s\n", line);
    free(line);
    return FALSE;
  }
  free(line);
  if (!GrowSlot(op, (uint32)numBytes, (uint32)numVectors)) {
    ProgramWarning("ParseOp: Not enough memory for a request of %llu bytes in %d vectors.\n",
                   (unsigned long long)numBytes, numVectors);
    return FALSE;
  }
  if (strcasecmp(dir, "read") == 0) {
    op->iov.read = TRUE;
  } else if (strcasecmp(dir, "write") == 0) {
    op->iov.read = FALSE;
  } else {
    ProgramWarning("ParseOp: bad read/write field: %s\n", dir);
    return FALSE;
  }
  op->iov.startSector = (SectorType)start;
  op->iov.numSectors = (SectorType)numSectors;
  op->iov.numBytes = numBytes;
  op->iov.numEntries = (uint32)numVectors;
  // The lengths are taken as they stand: the library refuses a request
  // whose vectors do not hold its bytes.
  uint8 *base = op->iov.read ? op->readBuf : op->writeBuf;
  for (int i = 0; i < numVectors; i++) {
    if (!NextLine(f, &line)) {
      ProgramWarning("ParseOp: Could not read vector line.\n");
      return FALSE;
    }
    size_t vlen = 0;
    if (!ReplayScanVectorLine(line, &vlen)) {
      ProgramWarning("ParseOp: Could not parse vector line: %s,\n", line);
      free(line);
      return FALSE;
    }
    if (vlen > numBytes) {
      ProgramWarning("ParseOp: Vector of %zu bytes is longer than the request's %llu: %s\n", vlen,
                     (unsigned long long)numBytes, line);
      free(line);
      return FALSE;
    }
    free(line);
    op->iov.entries[i].iov_base = base;
    op->iov.entries[i].iov_len = vlen;
  }
  return TRUE;
}

void FreeOp(DiskOp *op) {
  free(op->readBuf);
  free(op->writeBuf);
  free(op->iov.allocEntries);
  *op = DiskOp{};
}
