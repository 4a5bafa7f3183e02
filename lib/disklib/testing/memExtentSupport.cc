// The in-memory extent kind and descriptors of the chain and link tests.

#include <cstdlib>
#include <cstring>

#include "bitvector.h"
#include "ddb.h"
#include "keySafe.h"
#include "diskLibResult.h"
#include "memExtentTest.h"
#include "util.h"

// Keeps virtual disks in memory so that link and chain code can run against extents without real
// files. memStore maps names to disks; MemDescOpen builds a descriptor and an extent list from an
// entry, and MemDescWrite copies changed descriptor fields back. The extents share their
// MemExtentData with the store, so written sectors outlive a close. A request enters MemRWv, is
// cut into runs of like content, goes up through the link's ProcessRWv, and reaches the data in
// MemDoRWv. With deferCompletions set, results queue in memStore.pending until MemWait delivers
// them.
MemDiskStore memStore;
int MemExtentData::liveCheckResults = 0;

namespace {

// hdr must stay the first member, because a DiskLibObject pointer is cast straight to MemExtent.
// The shared_ptr sits behind a plain pointer, made with new in MemDescOpen, so MemClose has to
// delete it explicitly.
struct MemExtent {
  DiskLibObject hdr;
  std::shared_ptr<MemExtentData> *data;
};

MemExtentData &Data(DiskLibObject *extent) {
  return **reinterpret_cast<MemExtent *>(extent)->data;
}

// When deferred, the record is kept by pointer only, so it must stay valid until MemWait reaches
// it.
void Complete(CompletionRecord *cr, uint64 bytes, DiskLibError err) {
  if (memStore.deferCompletions) {
    memStore.pending.push_back({cr, bytes, err});
  } else {
    DiskLinkCompletionRecordUpdate(cr, bytes, err);
  }
}

// A held sector wins over a zero mark, so a sector found in both sets counts as CONTENT_HERE.
DiskLibDataContent Classify(const MemExtentData &d, uint64 sector) {
  if (d.sectors.count(sector) != 0) {
    return CONTENT_HERE;
  }
  return d.zeros.count(sector) != 0 ? CONTENT_ZEROS : CONTENT_NOT_HERE;
}

// Deleting the shared_ptr drops only this extent's reference; the sectors stay alive while the
// store or another open extent holds them. It must come before the object that contains the
// pointer is freed.
DiskLibError MemClose(DiskLibObject *extent) {
  delete reinterpret_cast<MemExtent *>(extent)->data;
  DiskLibObjectFree(extent);
  return Success();
}

// Hands each run to the link with its content class, and leaves it to the link what to do with it.
// With sectors 0 and 1 held, 2 zero and 3 absent, a request for 0 to 3 becomes runs of 2, 1 and 1
// sectors.
DiskLibError MemRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain, VMIOVec *iov,
                    CompletionRecord *cr, Token *token, Bool readCache) {
  MemExtentData &d = Data(extent);
  while (iov->numSectors > 0) {
    DiskLibDataContent content = Classify(d, iov->startSector);
    SectorType n = 1;
    while (n < iov->numSectors && Classify(d, iov->startSector + n) == content) {
      n++;
    }
    // The split takes the run off the front of iov, which is what moves the loop on; the emptied
    // iov is freed after it.
    VMIOVec *run = IOV_Split(iov, n, 512);
    (void)DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(link, chain, extent, run, cr, content,
                                                        token, readCache);
  }
  IOV_Free(iov);
  return Async();
}

DiskLibError MemDoRWv(DiskLibObject *extent, DiskLibObject *chain, VMIOVec *iov,
                      CompletionRecord *cr) {
  (void)chain;
  MemExtentData &d = Data(extent);
  VERIFY(iov->entries[0].iov_base != IOV_ZERO_BASE);
  // A refusal is returned directly and never reaches the completion record. With refuseDoRWvAfter
  // at 2, calls 0 and 1 are served and the third gets EIO; a negative value turns this off.
  if (d.refuseDoRWvAfter >= 0 && d.doRWvCalls >= d.refuseDoRWvAfter) {
    d.doRWvCalls++;
    return DiskLib_MakeErrorFromSystem(EIO);
  }
  d.doRWvCalls++;
  VERIFY(iov->startSector + iov->numSectors <= d.length);
  for (SectorType i = 0; i < iov->numSectors; i++) {
    uint64 s = iov->startSector + i;
    if (iov->read) {
      // Starts as zeros, so a sector that is not held, marked zero or not, reads as zeros.
      std::vector<uint8> bytes(512, 0);
      auto it = d.sectors.find(s);
      if (it != d.sectors.end()) {
        bytes = it->second;
      }
      IOV_WriteBufToIovPlus(bytes.data(), 512, iov->entries, iov->numEntries, i * 512);
    } else {
      std::vector<uint8> bytes(512);
      IOV_WriteIovToBufPlus(iov->entries, iov->numEntries, bytes.data(), 512, i * 512);
      d.sectors[s] = bytes;
      // A mark left here would show again once MemInvalidate drops the held sector, turning it
      // into CONTENT_ZEROS instead of CONTENT_NOT_HERE.
      d.zeros.erase(s);
    }
  }
  if (!iov->read) {
    d.lastEntryLengths.clear();
    for (uint32 i = 0; i < iov->numEntries; i++) {
      d.lastEntryLengths.push_back(iov->entries[i].iov_len);
    }
  }
  Complete(cr, iov->numBytes, Success());
  return Async();
}

DiskLibError MemGetInfo(DiskLibObject *extent, ExtentInfo **info) {
  ExtentInfo *e = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *e));
  e->fileName = Util_SafeStrdup("mem");
  // Counts held sectors only: three held sectors give 1536 bytes, however many are marked zero.
  e->spaceUsed = Data(extent).sectors.size() * 512;
  e->extentType = Data(extent).extentType;
  e->grainSize = Data(extent).grainSize;
  *info = e;
  return Success();
}

DiskLibError MemSetInfo(DiskLibObject *extent, const ExtentInfo *info) {
  (void)info;
  Data(extent).setInfoCalls++;
  return Data(extent).setInfoError;
}

char *MemGetExtentLine(DiskLibObject *extent) {
  (void)extent;
  return Util_SafeStrdup("\"mem\" 0");
}

DiskLibError MemFragmentation(DiskLibObject *extent, uint32 *f, uint32 *a) {
  (void)extent;
  *f = 0;
  *a = 0;
  return Success();
}

Bool MemWorkNeeded(WorkOperation op, DiskLibObject *extent, uint64 *work) {
  (void)op;
  (void)extent;
  *work = 0;
  return TRUE;
}

// Drains the queue of the whole store, not just of this extent, in the order the requests were
// queued.
Bool MemWait(DiskLibObject *extent) {
  (void)extent;
  Bool any = FALSE;
  while (!memStore.pending.empty()) {
    MemPending p = memStore.pending.front();
    // The entry leaves the queue before its completion runs, so a callback that queues more work
    // or waits again does not meet it twice. Work added meanwhile is delivered by the same loop.
    memStore.pending.pop_front();
    DiskLinkCompletionRecordUpdate(p.cr, p.bytes, p.err);
    any = TRUE;
  }
  return any;
}

DiskLibError MemHint(DiskLibObject *extent, DiskLibPerformanceHint hint) {
  MemExtentData &d = Data(extent);
  d.hints.push_back(hint);
  auto it = d.hintErrors.find(hint);
  return it == d.hintErrors.end() ? Success() : it->second;
}

// Only sets bits, so those already set in the vector remain. With chunkSize 128, sector 300 marks
// chunk 2; chunks past the end of the vector are ignored.
DiskLibError MemAllocatedChunks(DiskLibObject *extent, uint64 chunkSize, BitVector *bits,
                                uint64 *overhead) {
  MemExtentData &d = Data(extent);
  auto mark = [&](uint64 sector) {
    uint64 c = sector / chunkSize;
    if (c < static_cast<uint64>(bits->n)) {
      BitVector_Set(bits, static_cast<uint32>(c));
    }
  };
  for (const auto &p : d.sectors) {
    mark(p.first);
  }
  for (uint64 s : d.zeros) {
    mark(s);
  }
  *overhead = 0;
  return Success();
}

void MemPeriodic(DiskLibObject *extent) {
  (void)extent;
}

DiskLibError MemCheck(DiskLibObject *extent, DiskLibConsistencyError *c, void **priv) {
  MemExtentData &d = Data(extent);
  // Findings and the returned error are independent, so a check can hand out results and still
  // fail. Without findings, priv and c are left untouched.
  if (d.checkFinds) {
    *priv = new MemExtentData::CheckResults{&d};
    MemExtentData::liveCheckResults++;
    c->needsRepair = TRUE;
  }
  return d.checkError;
}

// priv must come from a Check of an extent on the same data. checkFinds is not cleared, so a later
// Check reports findings again.
DiskLibError MemRepair(DiskLibObject *extent, void *priv) {
  MemExtentData &d = Data(extent);
  VERIFY(static_cast<MemExtentData::CheckResults *>(priv)->owner == &d);
  d.repairs++;
  return Success();
}

void MemCheckResultsFree(void *priv) {
  MemExtentData::liveCheckResults--;
  delete static_cast<MemExtentData::CheckResults *>(priv);
}

DiskLibError MemDescOpen(const char *fileName, DescriptorInfo **outDescFile, uint32 flags,
                         KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys,
                         DiskLibObject **extents, CryptoSectorCipherCtx **cipherCtx) {
  (void)flags;
  (void)userRing;
  (void)dataKeys;
  (void)cipherCtx;
  auto it = memStore.disks.find(fileName);
  if (it == memStore.disks.end()) {
    return Fail(DISKLIBERR_FILENOTFOUND);
  }
  MemDisk &disk = it->second;
  // Returned before anything is allocated, so a failed open leaves nothing to release.
  if (disk.openError != 0) {
    return disk.openError;
  }
  DescriptorInfo *d = static_cast<DescriptorInfo *>(Util_SafeCalloc(1, sizeof *d));
  d->fileName = Util_SafeStrdup(fileName);
  d->type = DESCRIPTOR_NORMAL;
  d->CID = disk.CID;
  d->parentCID = disk.parentCID;
  d->createType = disk.createType;
  d->parentFileNameHint = disk.parentHint.empty() ? NULL : Util_SafeStrdup(disk.parentHint.c_str());
  // An empty safe stands for the sealed data keys of an encrypted disk.
  d->dataKeySafe = NULL;
  if (disk.encrypted) {
    VERIFY(KeySafe_Create(NULL, NULL, 0, &d->dataKeySafe) == KEYSAFE_ERROR_SUCCESS);
  }
  d->genFilePath = disk.genFilePath.empty() ? NULL : Util_SafeStrdup(disk.genFilePath.c_str());
  d->ddb = DDBCreate();
  // The store holds entries newest first; walking backwards sets the oldest first, repeating the
  // order in which they were added.
  for (auto p = disk.ddb.rbegin(); p != disk.ddb.rend(); ++p) {
    DDBSet(d->ddb, p->first.c_str(), "%s", p->second.c_str());
  }
  d->numExtents = static_cast<int>(disk.extents.size());
  // The extra element keeps the array non-empty for a disk without extents.
  d->extentDescriptor = static_cast<ExtentDescriptor *>(
      Util_SafeCalloc(disk.extents.size() + 1, sizeof(ExtentDescriptor)));
  LinkExtent *head = NULL;
  // tail points at the link to fill next, so extents are appended in disk order and head stays
  // NULL if there are none.
  LinkExtent **tail = &head;
  for (size_t i = 0; i < disk.extents.size(); i++) {
    const auto &data = disk.extents[i];
    d->extentDescriptor[i] = {TYPE_FLAT, data->perm, data->length, NULL};
    MemExtent *e = reinterpret_cast<MemExtent *>(DiskLibObjectAlloc(
        DISKLIB_OBJECT_EXTENT, sizeof(MemExtent), sizeof(LinkExtent), &memExtentInterface));
    // Copies the pointer, not the sectors: two opens of one disk see each other's writes.
    e->data = new std::shared_ptr<MemExtentData>(data);
    LinkExtent *node = LinkExtentOf(&e->hdr);
    node->perm = data->perm;
    node->length = data->length;
    *tail = node;
    tail = &node->next;
  }
  *outDescFile = d;
  *extents = ExtentObjListOf(head);
  return Success();
}

DiskLibError MemDescWrite(DescriptorInfo *d, DiskLibObject *extents) {
  (void)extents;
  if (!d->hasChanged) {
    return Success();
  }
  MemDisk &disk = memStore.disks.at(d->fileName);
  // Fails before any field is stored and leaves hasChanged set, so a repeated write is not
  // skipped. With failWrites at 2, two writes fail and the third is stored.
  if (disk.failWrites > 0) {
    disk.failWrites--;
    return DiskLib_MakeErrorFromSystem(ENOSPC);
  }
  disk.CID = d->CID;
  disk.parentCID = d->parentCID;
  disk.createType = d->createType;
  disk.parentHint = d->parentFileNameHint != NULL ? d->parentFileNameHint : "";
  // Only the presence of a safe is remembered; the next open creates a new one.
  disk.encrypted = d->dataKeySafe != NULL;
  disk.genFilePath = d->genFilePath != NULL ? d->genFilePath : "";
  disk.ddb.clear();
  for (DBCell *c = d->ddb->pairList; c != NULL; c = c->next) {
    disk.ddb.emplace_back(c->id, c->value);
  }
  disk.writes++;
  d->hasChanged = FALSE;
  return Success();
}

// Releases the descriptor alone; the extents opened with it are closed separately through
// MemClose.
void MemDescFree(DescriptorInfo *d) {
  if (d == NULL) {
    return;
  }
  for (int i = 0; i < d->numExtents; i++) {
    free(d->extentDescriptor[i].extentLine);
  }
  free(d->extentDescriptor);
  free(d->parentFileNameHint);
  free(d->fileName);
  free(d->genFilePath);
  KeySafe_Destroy(d->dataKeySafe);
  DDBDestroy(d->ddb);
  free(d);
}

DiskLibError MemInvalidate(DiskLibObject *extent, uint64 chunkSize, ProgressRecord *progress,
                           BitVector *bits) {
  (void)progress;
  MemExtentData &d = Data(extent);
  d.invalidateChunkSize = chunkSize;
  d.invalidatedChunks.clear();
  for (uint64 c = 0; c < static_cast<uint64>(bits->n); c++) {
    if (!BitVector_Test(bits, static_cast<uint32>(c))) {
      continue;
    }
    d.invalidatedChunks.push_back(c);
    // Chunk 2 of 128 sectors covers 256 to 383. Only held data is erased; zero marks stay.
    for (uint64 s = c * chunkSize; s < (c + 1) * chunkSize; s++) {
      d.sectors.erase(s);
    }
  }
  return Success();
}

// Serves both Defragment and Shrink: it changes no data and reports the full extent length in
// bytes as done.
DiskLibError MemCountOff(DiskLibObject *extent, CompletionRecord *cr) {
  Complete(cr, Data(extent).length * 512, Success());
  return Async();
}

}  // namespace

MemDisk &MemDiskStore::Add(const std::string &name, const std::vector<uint64> &lengths,
                           DiskContentID cid, DiskContentID parentCID, const std::string &hint) {
  MemDisk disk;
  disk.CID = cid;
  disk.parentCID = parentCID;
  disk.parentHint = hint;
  for (uint64 len : lengths) {
    auto data = std::make_shared<MemExtentData>();
    data->length = len;
    disk.extents.push_back(data);
  }
  // An existing disk of this name is replaced, while extents already open on it keep their own
  // data. The copy shares its extent data with the local, and the returned reference stays valid
  // until the entry is erased.
  disks[name] = disk;
  return disks[name];
}

// Operations not listed here are null.
const ExtentInterface memExtentInterface = {
    .name = "mem",
    .Close = MemClose,
    .RWv = MemRWv,
    .DoRWv = MemDoRWv,
    .GetExtentLine = MemGetExtentLine,
    .GetInfo = MemGetInfo,
    .SetInfo = MemSetInfo,
    .GetFragmentation = MemFragmentation,
    .Defragment =
        [](DiskLibObject *e, CompletionRecord *cr, ProgressRecord *p) {
          (void)p;
          return MemCountOff(e, cr);
        },
    .Shrink =
        [](DiskLibObject *e, CompletionRecord *cr, ProgressRecord *p, Bool c, ShrinkMode m) {
          (void)p;
          (void)c;
          (void)m;
          return MemCountOff(e, cr);
        },
    .GetWorkNeeded = MemWorkNeeded,
    .Check = MemCheck,
    .Repair = MemRepair,
    .CheckResultsFree = MemCheckResultsFree,
    .Wait = MemWait,
    .SetPerformanceHint = MemHint,
    .Periodic = MemPeriodic,
    .InvalidateSectorChunks = MemInvalidate,
    .GetAllocatedSectorChunks = MemAllocatedChunks,
};

const DiskLinkDescriptorOps memDescriptorOps = {
    .Open = MemDescOpen,
    .Write = MemDescWrite,
    .Free = MemDescFree,
};
