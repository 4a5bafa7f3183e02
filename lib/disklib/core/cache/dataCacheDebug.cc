// Log dumps of the data cache's pages and their waiters.

#include <algorithm>
#include <string>

#include "dataCache.h"
#include "log.h"
#include "util.h"

namespace {

// Output lines are broken before 4134 characters, and early enough that the
// log (4096 bytes a message) keeps each whole, with its line end.
constexpr size_t kMaxText = std::min<size_t>(4134 - 1, 4096 - sizeof "DISKLIB-CACHE :" - 1);

// "page:" and the letters of the entry's flags, then its waiters.
std::string EntryText(const DataCacheEntry *e, const DataCacheWaitItem *chosen) {
  static const struct {
    uint32 flag;
    char letter;
  } kLetters[] = {
      {DATACACHE_FLAG_CACHED, 'C'}, {DATACACHE_FLAG_HASHED, 'H'},    {DATACACHE_FLAG_BUSY, 'B'},
      {DATACACHE_FLAG_VALID, 'V'},  {DATACACHE_FLAG_READAHEAD, 'R'}, {DATACACHE_FLAG_FREE, 'F'},
      {DATACACHE_FLAG_STALE, 'S'},
  };
  std::string text = std::to_string(e->page) + ":";
  for (const auto &l : kLetters) {
    if (e->flags & l.flag) {
      text += l.letter;
    }
  }
  if (!DblLnkLst_IsLinked(&e->waitQueue)) {
    return text;
  }
  text += " [";
  const DblLnkLst_Links *l;
  DblLnkLst_ForEach(l, &e->waitQueue) {
    const auto *item = DblLnkLst_Container(l, const DataCacheWaitItem, waitList);
    text += item == chosen ? " *" : " ";
    text += item->read ? "R" : "W";
    text += ":" + std::to_string(item->iov != NULL ? item->iov->startSector : 0) + ":" +
            std::to_string(item->iov != NULL ? item->iov->numSectors : 0);
  }
  text += " ]";
  return text;
}

// Logs `text` in lines of at most kMaxText characters, continued with four
// blanks.
void LogLines(const std::string &text) {
  size_t pos = 0;
  std::string indent;
  do {
    size_t room = kMaxText - (pos == 0 ? 0 : 4);
    std::string line = text.substr(pos, room);
    Log("DISKLIB-CACHE :%s\n", (indent + line).c_str());
    pos += line.size();
    indent = "    ";
  } while (pos < text.size());
}

// The entries of one list, blank separated, in lines.
void LogList(const DataCacheList &list) {
  std::string text;
  const DblLnkLst_Links *l;
  DblLnkLst_ForEach(l, &list.pageList) {
    if (!text.empty()) {
      text += ' ';
    }
    text += EntryText(DblLnkLst_Container(l, const DataCacheEntry, cacheList), NULL);
  }
  if (!text.empty()) {
    LogLines(text);
  }
}

}  // namespace

void DataCachePrintEntry(int line, const char *tag, const char *name, const DataCacheEntry *entry,
                         const DataCacheWaitItem *item) {
  LogLines(std::to_string(line) + ": " + tag + ": " + name + ": " + EntryText(entry, item));
}

void DataCachePrint(int line, DiskHandle handle) {
  const DataCache *dc = handle->dataCache;
  if (dc == NULL) {
    return;
  }
  Log("DISKLIB-CACHE :%d: Page cache %s\n", line, dc->fileName);
  Log("DISKLIB-CACHE :Page cache list\n");
  LogList(dc->cacheList);
  Log("DISKLIB-CACHE :Page read ahead list\n");
  LogList(dc->readAheadInfo.raList);
}

void DataCacheDump(int line, DiskHandle handle) {
  static uint32 count = 0;
  if (Util_Throttle(count++)) {
    DataCachePrint(line, handle);
  }
}
