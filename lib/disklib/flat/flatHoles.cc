// The file system's map of a regular file's holes, through the data and
// hole queries of lseek.

#include "flatHoles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

void AddRun(std::vector<FileRun> *runs, uint64 from, uint64 to, Bool hole) {
  if (!runs->empty() && runs->back().hole == hole &&
      runs->back().offset + runs->back().length == from) {
    runs->back().length += to - from;
    return;
  }
  runs->push_back({from, to - from, hole});
}

}  // namespace

Bool FlatFileRuns(int fd, uint64 start, uint64 end, uint64 align, std::vector<FileRun> *runs) {
  runs->clear();
  struct stat st;
  if (align == 0 || start > end || start % align != 0 || end % align != 0 || fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode) || (uint64)st.st_size < end || end > (uint64)INT64_MAX) {
    return FALSE;
  }
  for (uint64 pos = start; pos < end;) {
    off_t data = lseek(fd, (off_t)pos, SEEK_DATA);
    uint64 dataAt = end;
    if (data >= 0) {
      dataAt = std::min<uint64>((uint64)data, end);
    } else if (errno != ENXIO) {  // ENXIO: no data from `pos` to the end
      runs->clear();
      return FALSE;
    }
    uint64 holeEnd = std::max(pos, dataAt / align * align);
    if (holeEnd > pos) {
      AddRun(runs, pos, holeEnd, TRUE);
      pos = holeEnd;
    }
    if (pos >= end) {
      break;
    }
    // Data from `dataAt` (> `pos` only within the block `pos` starts) up
    // to the next hole: it follows data, so it lies beyond `pos`.
    off_t hole = lseek(fd, (off_t)std::max(pos, dataAt), SEEK_HOLE);
    uint64 holeAt = hole >= 0 ? std::min<uint64>((uint64)hole, end) : end;
    uint64 dataEnd = std::min(end, (holeAt + align - 1) / align * align);
    if (dataEnd <= pos) {
      dataEnd = std::min(end, pos + align);
    }
    AddRun(runs, pos, dataEnd, FALSE);
    pos = dataEnd;
  }
  return TRUE;
}
