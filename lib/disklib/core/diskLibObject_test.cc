/*
 * Checks the shared allocation of object and node, the countdown in completion records, and the
 * panic of an empty table slot. The record tests feed byte counts straight into
 * DiskLinkCompletionRecordUpdate, with no I/O behind them, and their callbacks write into a Seen
 * on the test's stack. Ownership is tested in three forms: a record on the stack, one freed by the
 * update, and one freed by its own callback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "diskLibInt.h"
#include "panicTestUtil.h"
#include "util.h"

namespace {

struct FakeRecord {
  // Must stay first, because the test casts the object pointer back to FakeRecord.
  DiskLibObject hdr;
  uint64 own;
};

struct FakeNode {
  // Must stay first: the allocation writes the back pointer at the very start of the node.
  DiskLibObject *hdr;
  FakeNode *next;
};

TEST(DiskLibObjectTest, NodeSharesTheAllocationAndPointsBack) {
  static const ChainInterface table = {.name = "fake"};
  DiskLibObject *obj =
      DiskLibObjectAlloc(DISKLIB_OBJECT_LINK, sizeof(FakeRecord), sizeof(FakeNode), &table);
  auto *node = static_cast<FakeNode *>(obj->clientData);
  EXPECT_EQ(obj->type, DISKLIB_OBJECT_LINK);
  EXPECT_EQ(obj->iface, &table);
  EXPECT_EQ(node->hdr, obj);
  EXPECT_EQ(node->next, nullptr);  // zeroed
  EXPECT_GE((size_t)obj->size, sizeof(FakeRecord) + sizeof(FakeNode));
  EXPECT_GE((uint8 *)node, (uint8 *)obj + sizeof(FakeRecord));
  // Together with the check above, this keeps the node behind the record's own fields and inside
  // the block.
  EXPECT_LE((uint8 *)(node + 1), (uint8 *)obj + obj->size);
  EXPECT_EQ(reinterpret_cast<FakeRecord *>(obj)->own, 0u);
  DiskLibObjectFree(obj);
}

// The completion callbacks record what they saw.
struct Seen {
  int calls = 0;
  DiskLibError err = 0;
  uint64 bytesLeft = 0;
};

void RecordCompletion(void *data, DiskLibError err) {
  auto *seen = static_cast<Seen *>(data);
  seen->calls++;
  seen->err = err;
}

CompletionRecord MakeRecord(uint64 total, Seen *seen) {
  // Zeroing leaves alloced false, so a record on the stack is never passed to free.
  CompletionRecord cr = {};
  cr.numBytes = total;
  cr.currentError = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
  cr.cb = RecordCompletion;
  cr.cbData = seen;
  return cr;
}

struct PieceCase {
  const char *what;
  std::vector<DiskLibError> pieceErrors;  // one piece of 512 bytes each
  DiskLibError expected;
};

TEST(CompletionRecordTest, CallbackRunsOnceAtZeroWithTheLastError) {
  const DiskLibError eio = DiskLib_MakeErrorFromSystem(5);
  const DiskLibError rdonly = DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  // In "last failure wins", eio is stored first, rdonly replaces it, and the final success leaves
  // rdonly in place.
  const PieceCase cases[] = {
      {"all succeed", {0, 0, 0}, 0},
      {"one fails", {0, eio, 0}, eio},
      {"last failure wins", {eio, rdonly, 0}, rdonly},
      {"all fail", {rdonly, rdonly, eio}, eio},
      {"single piece", {eio}, eio},
  };
  for (const PieceCase &c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    // Three pieces start the count at 1536, which then falls to 1024, 512 and 0.
    CompletionRecord cr = MakeRecord(512 * c.pieceErrors.size(), &seen);
    for (size_t i = 0; i < c.pieceErrors.size(); i++) {
      // Checked before each update, so a callback that runs while bytes remain is caught.
      EXPECT_EQ(seen.calls, 0);
      DiskLinkCompletionRecordUpdate(&cr, 512, c.pieceErrors[i]);
    }
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.err, c.expected);
  }
}

TEST(CompletionRecordTest, AllocatedRecordIsFreedAfterItsCallback) {
  Seen seen;
  auto *cr = static_cast<CompletionRecord *>(Util_SafeMalloc(sizeof(CompletionRecord)));
  *cr = MakeRecord(1024, &seen);
  // Set after the assignment above, which overwrites the whole record.
  cr->alloced = TRUE;
  DiskLinkCompletionRecordUpdate(cr, 1024, 0);
  EXPECT_EQ(seen.calls, 1);  // the sanitizer reports a leak if the record stays
}

// A record embedded in the block its callback frees: nothing of it may be
// read once the callback has run.
struct Block {
  CompletionRecord cr;
  Seen *seen;
};

void FreeBlock(void *data, DiskLibError err) {
  auto *block = static_cast<Block *>(data);
  RecordCompletion(block->seen, err);
  free(block);
}

TEST(CompletionRecordTest, EmbeddedRecordIsNotTouchedAfterItsCallback) {
  Seen seen;
  // The zeroed block leaves alloced false, so FreeBlock alone releases the memory.
  auto *block = static_cast<Block *>(Util_SafeCalloc(1, sizeof(Block)));
  block->seen = &seen;
  block->cr.numBytes = 512;
  block->cr.cb = FreeBlock;
  block->cr.cbData = block;
  DiskLinkCompletionRecordUpdate(&block->cr, 512, 0);
  EXPECT_EQ(seen.calls, 1);
}

TEST(CompletionRecordTest, RecordWithoutCallbackStillCountsDown) {
  CompletionRecord cr = {};
  cr.numBytes = 1024;
  DiskLinkCompletionRecordUpdate(&cr, 512, 0);
  DiskLinkCompletionRecordUpdate(&cr, 512, 0);
  EXPECT_EQ(cr.numBytes, 0u);
}

TEST(CompletionRecordDeathTest, PieceCountedTwicePanics) {
  Seen seen;
  CompletionRecord cr = MakeRecord(512, &seen);
  // The first update brings the count to 0; the second then asks for 512 of 0 bytes and fails the
  // check before the callback could run again.
  EXPECT_PANIC(
      {
        DiskLinkCompletionRecordUpdate(&cr, 512, 0);
        DiskLinkCompletionRecordUpdate(&cr, 512, 0);
      },
      "ASSERT .*diskLibObject.cc");
}

TEST(OperationsTableDeathTest, EmptySlotPanicsNotReached) {
  static const ExtentInterface table = {.name = "empty"};
  DiskLibObject *obj =
      DiskLibObjectAlloc(DISKLIB_OBJECT_EXTENT, sizeof(DiskLibObject), sizeof(void *), &table);
  // Wait is left out of the table, yet the call must end in a panic that names this file, where
  // the slot is used, rather than the library's.
  EXPECT_PANIC((void)DISKLIB_SLOT(ExtentInterface, obj, Wait)(obj),
               "NOT_REACHED .*diskLibObject_test.cc:[0-9]+");
  DiskLibObjectFree(obj);
}

}  // namespace
