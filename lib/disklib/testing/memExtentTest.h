// Test support: an extent kind that keeps its sectors in memory, and
// descriptors kept in memory that name such extents. Requests can complete
// inside the call or later, in the extent's Wait.
#ifndef DISKLIB_MEM_EXTENT_TEST_H
#define DISKLIB_MEM_EXTENT_TEST_H

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "linkInt.h"

struct MemExtentData {
  uint64 length = 0;
  DiskLibPermission perm = PERM_RW;
  DiskLibExtentType extentType = TYPE_FLAT;      // what GetInfo reports
  std::map<uint64, std::vector<uint8>> sectors;  // held sectors (CONTENT_HERE)
  std::set<uint64> zeros;                        // sectors that read as zeros (CONTENT_ZEROS)
  DiskLibError setInfoError = 0;
  int setInfoCalls = 0;
  int doRWvCalls = 0;
  int refuseDoRWvAfter = -1;              // from this call on DoRWv fails at once, counting nothing
  std::vector<size_t> lastEntryLengths;   // of the last DoRWv write
  uint64 invalidateChunkSize = 0;         // of the last InvalidateSectorChunks
  std::vector<uint64> invalidatedChunks;  // chunks it was given (their sectors are dropped)
  DiskLibError checkError = 0;            // what Check answers
  Bool checkFinds = FALSE;                // Check returns results (and asks for a repair)
  int repairs = 0;                        // Repair calls given this extent's results
  uint32 grainSize = 0;                   // what GetInfo reports; allocated chunks count
                                          // held and zero sectors
  std::vector<DiskLibPerformanceHint> hints;  // every hint set, in order
  // What a hint answers where it fails (it is recorded all the same).
  std::map<DiskLibPerformanceHint, DiskLibError> hintErrors;

  // The results a mem extent's Check hands out: whose they are.
  struct CheckResults {
    MemExtentData *owner;
  };
  static int liveCheckResults;  // made and not yet freed, of every mem extent

  void Fill(uint64 sector, uint8 byte) { sectors[sector] = std::vector<uint8>(512, byte); }
};

struct MemDisk {
  DiskContentID CID = 0x1000;
  DiskContentID parentCID = DISKLIB_NO_PARENT_CID;
  std::string parentHint;
  DiskLibCreateType createType = CREATETYPE_MONOLITHICSPARSE;
  std::vector<std::pair<std::string, std::string>> ddb;  // newest first
  std::vector<std::shared_ptr<MemExtentData>> extents;
  Bool encrypted = FALSE;   // the descriptor holds a data key safe
  std::string genFilePath;  // the generation file it names, or empty
  int writes = 0;           // descriptor writes stored
  int failWrites = 0;       // the next writes that fail
  DiskLibError openError = 0;
};

struct MemPending {
  CompletionRecord *cr;
  uint64 bytes;
  DiskLibError err;
};

struct MemDiskStore {
  std::map<std::string, MemDisk> disks;
  Bool deferCompletions = FALSE;
  std::deque<MemPending> pending;

  // A root or child disk of one extent per length.
  MemDisk &Add(const std::string &name, const std::vector<uint64> &lengths, DiskContentID cid,
               DiskContentID parentCID = DISKLIB_NO_PARENT_CID, const std::string &hint = "");
  MemExtentData &Extent(const std::string &name, size_t i = 0) {
    return *disks.at(name).extents.at(i);
  }
  void Reset() {
    disks.clear();
    deferCompletions = FALSE;
    pending.clear();
  }
};

extern MemDiskStore memStore;
extern const ExtentInterface memExtentInterface;
extern const DiskLinkDescriptorOps memDescriptorOps;

#endif
