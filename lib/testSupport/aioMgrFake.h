// A fake I/O manager for fault tests, registered with AIOMgr_AddMgr.
//
// "Fake" works on real files through the FileIO layer (positioned reads and
// writes), except where fakeAIOMgrControl asks it to misbehave: fail the Nth
// write with a chosen errno (after tearing it: writing only its first
// bytes), or report it as a short write that succeeded; fail the Nth read;
// stop before the Nth write as a writer that crashed there would (that
// write and everything after it changes nothing: writes, truncations and
// syncs fail); refuse reservations of space; or complete requests that have a callback later,
// inside AIOMgr_Wait, instead of inside AIOMgr_Queue. It counts what it was asked.
//
//   FakeAIOMgr_Reset();
//   fakeAIOMgrControl.failWriteNumber = 2;
//   fakeAIOMgrControl.failErrno = ENOSPC;
//   AIOMgr_AddMgr(&gFakeAIOMgr);
//   AIOMgr_Open(&h, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, AIO_OPEN_CREATE, "Fake");
#ifndef AIOMGR_FAKE_H
#define AIOMGR_FAKE_H

#include "aioMgr.h"

struct FakeAIOMgrControl {
  // What to do.
  uint32 failWriteNumber;   // the write (counting from 1) that fails; 0: none
  int failErrno;            // its errno; 0 means EIO
  uint64 tearBytes;         // bytes of the failing write that still reach the file
  Bool shortWriteSucceeds;  // the failing write reports success with tearBytes done
  uint32 failReadNumber;    // the read (counting from 1) that fails with EIO; 0: none
  uint32 crashAtWrite;      // from this write (counting from 1) on nothing changes; 0: never
  Bool failSyncs;           // syncs fail with EIO
  Bool completeLater;       // callbacks run in AIOMgr_Wait, not in AIOMgr_Queue
  Bool refuseInit;          // Init answers FALSE
  int allocateErrno;        // reservations fail with this errno; 0: they work
  // Called with every transfer queued, before it is done.
  void (*observe)(AIOMgrOpType op, uint64 offset, uint64 numBytes);

  // What happened.
  uint32 numInits;
  uint32 numCleanups;
  uint32 numOpens;
  uint32 numCloses;
  uint32 numReads;
  uint32 numWrites;
  uint32 numSyncs;
  uint32 numTruncates;
  uint32 numAllocates;     // reservations asked for
  uint64 numBytesWritten;  // bytes of the writes that reached the file
  uint32 numCompletions;   // callbacks called
  Bool crashed;            // crashAtWrite was reached
};

extern FakeAIOMgrControl fakeAIOMgrControl;
extern const AIOMgrInterface gFakeAIOMgr;

// Clears every setting and counter.
void FakeAIOMgr_Reset(void);

// What a completion callback was called with: pass AIOCompletion_Record as
// the callback and a record as its data. Calls made while a test has set
// aioCompletionInQueue (around its AIOMgr_Queue) are counted apart.
struct AIOCompletionRecord {
  int calls = 0;
  int callsInsideQueue = 0;
  AIOMgrRequestId id = 0;
  uint64 bytes = 0;
  AIOMgrError err = 0xFFFFFFFF;
};

extern Bool aioCompletionInQueue;
void AIOCompletion_Record(void *record, AIOMgrRequestId ioRequestId, uint64 bytesProcessed,
                          AIOMgrError err);

#endif
