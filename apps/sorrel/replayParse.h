// The parser of sorrel's replay file: request lines and their vector lines
// (replayLine.h) turned into disk requests, each in a slot whose buffers
// and entries are kept and grown from request to request.
#ifndef SORREL_REPLAY_PARSE_H
#define SORREL_REPLAY_PARSE_H

#include <cstdio>

#include "diskLib.h"

// One parsed request and the buffers and entries its slot keeps.
struct DiskOp {
  VMIOVec iov;
  uint32 numEntries;  // capacity of the entry array
  uint8 *readBuf;
  uint8 *writeBuf;
  uint32 bufferSize;  // bytes of each buffer
};

// Set when the replay file could not be read to its end.
extern Bool replayUnreadable;

// Parses the next request of `f` into `op`. FALSE ends the input: end of
// file, a read error (replayUnreadable is set) or a request that cannot be
// parsed or served (a warning tells which; it is not run). Write buffers
// hold bytes of 0xFF.
[[nodiscard]] Bool ParseOp(FILE *f, DiskOp *op);
// Frees what the slot holds and clears it.
void FreeOp(DiskOp *op);

#endif
