// A fake I/O manager for fault tests, registered with AIOMgr_AddMgr.
//
// "Fake" works on real files through the FileIO layer (positioned reads and
// writes), except where fakeAIOMgrControl asks it to misbehave: fail the Nth
// write, read, sync or truncation with a chosen errno (EIO, ENOSPC, ...),
// once or from then on; tear the failing write (only its first bytes, for
// example whole sectors, reach the file), or report it as a short write
// that succeeded; stop before the Nth write as a writer that crashed there
// would (that write and everything after it changes nothing: writes,
// truncations and syncs fail), or inside it (its first bytes reach the
// file, a write torn by the crash); or complete requests that have a callback
// later, inside AIOMgr_Wait, instead of inside AIOMgr_Queue; refuse
// reservations of space, or run out of room inside one (the file grows up
// to where the room ends, then the reservation fails with ENOSPC, as ext4
// leaves it). It counts what
// it was asked and how many requests it failed on purpose.
//
//   FakeAIOMgr_Reset();
//   FakeAIOMgr_FailNth(FAKE_AIO_WRITE, 2, ENOSPC, FALSE);
//   AIOMgr_AddMgr(&gFakeAIOMgr);
//   AIOMgr_Open(&h, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, AIO_OPEN_CREATE, "Fake");
#ifndef AIOMGR_FAKE_H
#define AIOMGR_FAKE_H

#include "aioMgr.h"

// The kinds of request whose Nth one can fail.
enum FakeAIOMgrOp {
  FAKE_AIO_WRITE,
  FAKE_AIO_READ,
  FAKE_AIO_SYNC,
  FAKE_AIO_TRUNCATE,
};

struct FakeAIOMgrControl {
  // What to do. The Nth request of a kind counts from 1; 0 fails none.
  uint32 failWriteNumber;     // the write that fails
  uint32 failReadNumber;      // the read that fails
  uint32 failSyncNumber;      // the sync that fails
  uint32 failTruncateNumber;  // the truncation that fails
  int failErrno;              // the errno of those failures; 0 means EIO
  Bool failPersistent;        // every later request of a failing kind fails too
  uint64 tearBytes;           // bytes of the (first) failing write that still reach the file
  Bool shortWriteSucceeds;    // the failing write reports success with tearBytes done
  uint32 crashAtWrite;        // from this write (counting from 1) on nothing changes; 0: never
  uint64 crashTearBytes;      // bytes of write crashAtWrite that still reach the file
  Bool failSyncs;             // every sync fails with EIO
  Bool skipHostSync;          // syncs that succeed do not wait for the host's disk
  Bool completeLater;         // callbacks run in AIOMgr_Wait, not in AIOMgr_Queue
  Bool refuseInit;            // Init answers FALSE
  int allocateErrno;          // reservations fail with this errno; 0: they work
  // When not 0, the file system's room ends at this byte of the file: a
  // reservation reaching past it grows the file up to it, then fails with
  // ENOSPC; one that ends before it works.
  uint64 allocateRoomEnd;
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
  uint32 numFaults;        // requests failed on purpose (after a crash too)
  Bool crashed;            // crashAtWrite was reached
};

extern FakeAIOMgrControl fakeAIOMgrControl;
extern const AIOMgrInterface gFakeAIOMgr;

// Clears every setting and counter.
void FakeAIOMgr_Reset(void);

// Makes the nth request of `op` from now on (counting those already done)
// fail with `error`, and with `persistent` every later one of that kind
// too; n 0 takes the fault of that kind away.
void FakeAIOMgr_FailNth(FakeAIOMgrOp op, uint32 n, int error, Bool persistent);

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
