// The check of a compressed extent's entries. Its grains are records of
// their own lengths, appended one after another (grainCompress.h): the
// classes of entries by grain places do not apply. Each entry pair is
// judged by what its values point at and, where the records can be read
// (an encrypted disk's key is there), by the records themselves: a record
// must start after the metadata, lie inside the file, verify its seal and
// inflate to exactly a grain.
//
// Every record is read back when the extent was not closed cleanly or when
// the check has the disk to itself (it was opened without I/O); otherwise
// only the records of the pairs whose two entries differ are, and the
// length of the last record (the one the file must end with).
//
// A pair whose entries differ takes the primary entry when it points at a
// sound record (the primary table is written first, write order 3 in
// sparseFlush.cc), else the redundant one when that does, else no grain
// where an entry points at none or outside the grains, as the grain
// checker's classes do. An entry on a record that cannot be read back,
// with no sound record beside it, is an error repair cannot mend. What the
// file holds past the end of its last record is cut by repair, once the
// tables are mended.

#include <algorithm>

#include "alignedBuf.h"
#include "diskLibResult.h"
#include "grainCompress.h"
#include "log.h"
#include "sparseCheckerInt.h"

namespace {

// What an entry value points at.
enum RecordClass {
  REC_NONE,     // 0 or 1: no record
  REC_SOUND,    // a record after the metadata, inside the file (that reads back, where read)
  REC_META,     // inside the metadata
  REC_OUTSIDE,  // at or past the end of the file
  REC_BAD,      // a record that runs past the end of the file, fails its seal or does not inflate
};

// The letters of the classes in the log, after the grain checker's: no
// grain, a grain, inside the metadata, past the end, and a bad record.
const char kClassLetter[] = {'Z', 'G', 'X', 'E', 'B'};

// The walk's own: what the check reads and the last record in use.
struct CompressedWalk {
  Bool readRecords = FALSE;  // records can be read and opened
  Bool readAll = FALSE;      // every record is read
  DiskLibAlignedBlock grain;
  uint32 lastRecord = 0;  // the highest place of a record in use; 0: none
  uint32 lastGD = 0;
  uint32 lastGT = 0;
  uint64 lastRecordSectors = 0;  // its length when it was read; 0: not read

  explicit CompressedWalk(uint64 grainBytes) : grain(grainBytes) {}
};

const char *NameOf(const SparseExtent *extent) {
  return extent->backingFile;
}

const char *FaultText(CompressedRecordFault fault) {
  switch (fault) {
    case CMP_RECORD_PAST_END:
      return "runs past the end of the file";
    case CMP_RECORD_UNSEALED:
      return "has a seal that does not verify";
    default:
      return "does not inflate";
  }
}

// How much of a record the check reads.
enum RecordRead {
  READ_NOTHING,
  READ_LENGTH,  // only where it ends is wanted (*sectors 0: past the end of the file)
  READ_WHOLE,   // it must read back whole
};

// The class of `value`, an entry of grain (gd, gt); its record is read as
// `read` says (where records can be), and then *sectors is its length.
DiskLibError Classify(SparseExtent *extent, CompressedWalk *walk, uint32 gd, uint32 gt,
                      uint32 value, RecordRead read, RecordClass *cls, uint64 *sectors) {
  const SparseExtentHeader *h = extent->header;
  *sectors = 0;
  if (value <= SPARSE_GTE_ZERO) {
    *cls = REC_NONE;
  } else if (value < h->overHead) {
    *cls = REC_META;
  } else if (value >= extent->lastSector) {
    *cls = REC_OUTSIDE;
  } else {
    *cls = REC_SOUND;
  }
  if (*cls != REC_SOUND || read == READ_NOTHING || !walk->readRecords) {
    return Success();
  }
  uint64 logicalStart = extent->offset + ((uint64)gd * h->numGTEsPerGT + gt) * h->grainSize;
  CompressedRecordFault fault = CMP_RECORD_SOUND;
  AIOMgrError aerr = DiskLibCheckCompressedRecord(
      extent->compressor, extent->cipherCtx, extent->aioHandle, walk->grain.get(), value,
      h->grainSize, extent->lastSector, logicalStart, sectors, &fault);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    Warning(SPARSECHK "[%s] Couldn't read the record of grain [%d][%d] @%u\n", NameOf(extent),
            (int)gd, (int)gt, value);
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  if (read == READ_LENGTH) {
    if (fault == CMP_RECORD_PAST_END) {
      *sectors = 0;
    }
  } else if (fault != CMP_RECORD_SOUND) {
    Log(SPARSECHK "[%s] Compressed grain [%d][%d] @%u: its record %s\n", NameOf(extent), (int)gd,
        (int)gt, value, FaultText(fault));
    *cls = REC_BAD;
  }
  return Success();
}

void AddCorrupt(SparseExtent *extent, SparseCheckState *state, uint32 gd, uint32 gt) {
  Log(SPARSECHK "[%s] No sound record for grain [%d][%d]\n", NameOf(extent), (int)gd, (int)gt);
  state->corruptList.push_back({gd, gt, FALSE});
  state->cErr->needsRepair = state->cErr->scary = TRUE;
}

// Logs a pair whose entries differ (or point outside the grains) and sets
// the flags it deserves: an interrupted write leaves a grain or none beside
// another grain or none, or beside an entry past the end of the file.
void NoteError(SparseExtent *extent, SparseCheckState *state, uint32 gd, uint32 gt, uint32 gte,
               uint32 rgte, RecordClass a, RecordClass b) {
  char name[4] = {kClassLetter[a], kClassLetter[b], a == b && gte != rgte ? '2' : '\0', '\0'};
  Log(SPARSECHK "[%s] GT Error (%s): [%d][%d] %u/%u\n", NameOf(extent), name, (int)gd, (int)gt, gte,
      rgte);
  auto settled = [](RecordClass c) { return c == REC_NONE || c == REC_SOUND; };
  Bool interrupted = extent->header->uncleanShutdown &&
                     ((settled(a) && settled(b)) || (a == REC_NONE && b == REC_OUTSIDE) ||
                      (a == REC_OUTSIDE && (b == REC_NONE || b == REC_OUTSIDE)));
  SparseCheckerSetNeedsRepair(state, !interrupted);
}

// Notes the entry the pair keeps, when it points at a record, as the last
// record so far.
void NoteKept(CompressedWalk *walk, uint32 gd, uint32 gt, uint32 value, RecordClass cls,
              uint64 sectors) {
  if (cls == REC_SOUND && value > walk->lastRecord) {
    walk->lastRecord = value;
    walk->lastGD = gd;
    walk->lastGT = gt;
    walk->lastRecordSectors = sectors;
  }
}

DiskLibError CompressedPairHandler(SparseExtent *extent, SparseCheckState *state, uint32 gd,
                                   uint32 gt, uint32 gte, uint32 rgte, GTECompareResult) {
  auto *walk = static_cast<CompressedWalk *>(state->walkData);
  if (!(extent->header->flags & SPARSE_FLAG_REDUNDANT)) {
    rgte = gte;  // the redundant tables are not kept: what they hold is not read
  }
  Bool differ = gte != rgte;
  RecordClass a = REC_NONE;
  RecordClass b = REC_NONE;
  uint64 aSectors = 0;
  uint64 bSectors = 0;
  DiskLibError err = Classify(extent, walk, gd, gt, gte,
                              walk->readAll || differ ? READ_WHOLE : READ_NOTHING, &a, &aSectors);
  if (DiskLib_IsSuccess(err) && differ) {
    err = Classify(extent, walk, gd, gt, rgte, READ_WHOLE, &b, &bSectors);
  } else {
    b = a;
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if ((a == REC_SOUND && !differ) || (a == REC_NONE && b == REC_NONE)) {
    NoteKept(walk, gd, gt, gte, a, aSectors);
    return Success();
  }
  if (a == REC_BAD && (b == REC_BAD || b == REC_NONE)) {
    // No record of the grain reads back, and nothing tells what it held.
    AddCorrupt(extent, state, gd, gt);
    return Success();
  }
  NoteError(extent, state, gd, gt, gte, rgte, a, b);
  uint32 keep;
  if (a == REC_SOUND || (a == REC_NONE && b != REC_SOUND)) {
    keep = gte;
  } else if (b == REC_SOUND || (b == REC_NONE && a != REC_BAD)) {
    keep = rgte;
  } else if (!differ && a == REC_OUTSIDE) {
    keep = SPARSE_GTE_EMPTY;  // the grain is not in the file
  } else {
    AddCorrupt(extent, state, gd, gt);
    return Success();
  }
  SparseCheckerAddToResolutionList(extent, state, gd, gt, keep);
  if (keep == gte) {
    NoteKept(walk, gd, gt, gte, a, aSectors);
  } else if (keep == rgte) {
    NoteKept(walk, gd, gt, rgte, b, bSectors);
  }
  return Success();
}

// What lies past the end of the last record (or of the metadata, without
// one) and of every table that its writer appended: repair cuts it.
DiskLibError CheckTheEnd(SparseExtent *extent, SparseCheckState *state, CompressedWalk *walk) {
  uint64 end = extent->header->overHead;
  for (uint32 i = 0; i < (uint32)state->gtAt.size(); i++) {
    if (SparseCheckerTableAppended(extent, state, i)) {
      end = std::max(end, state->gtAt[i] + SparseCheckerAppendedTableSectors(extent));
    }
  }
  if (walk->lastRecord != 0) {
    if (walk->lastRecordSectors == 0) {
      // Where it ends; what it holds is read back only with every record.
      RecordClass cls = REC_NONE;
      DiskLibError err = Classify(extent, walk, walk->lastGD, walk->lastGT, walk->lastRecord,
                                  READ_LENGTH, &cls, &walk->lastRecordSectors);
      if (!DiskLib_IsSuccess(err) || walk->lastRecordSectors == 0) {
        return err;  // nothing lies past a record that runs past the end
      }
    }
    end = std::max(end, walk->lastRecord + walk->lastRecordSectors);
  }
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &size);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  if (size > end * DISKLIB_SECTOR_SIZE) {
    state->bytesPastLastRecord = size - end * DISKLIB_SECTOR_SIZE;
    Log(SPARSECHK "[%s] %lld excess bytes at end of file\n", NameOf(extent),
        (long long)state->bytesPastLastRecord);
    SparseCheckerSetNeedsRepair(state, FALSE);
  }
  return Success();
}

}  // namespace

DiskLibError SparseCheckerCheckCompressed(SparseExtent *extent, SparseCheckState *state) {
  const SparseExtentHeader *h = extent->header;
  DiskLibError err = SparseCheckerCheckDirectories(extent, state);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  CompressedWalk walk(h->grainSize * DISKLIB_SECTOR_SIZE);
  walk.readRecords = !(extent->openFlags & DISKLIB_OPEN_DATA_KEY_MISSING);
  walk.readAll =
      walk.readRecords && (h->uncleanShutdown || (extent->openFlags & DISKLIB_OPEN_NO_IO));
  state->walkData = &walk;
  err = SparseCheckerProcessGTECompare(extent, state, CompressedPairHandler);
  if (DiskLib_IsSuccess(err) && walk.readRecords && state->corruptList.empty()) {
    err = CheckTheEnd(extent, state, &walk);
  }
  state->walkData = NULL;
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (!state->corruptList.empty()) {
    Log(SPARSECHK "[%s] %d compressed grain(s) cannot be read back: repair cannot mend them.\n",
        NameOf(extent), (int)state->corruptList.size());
    state->cErr->unrepairable = TRUE;
  }
  state->cErr = NULL;
  return Success();
}
