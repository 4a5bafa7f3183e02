// What may back an extent, and which file a name reaches.

#include "extentFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "diskLibInt.h"
#include "file.h"

namespace {

constexpr char kRemotePrefix[] = "http://";

}  // namespace

Bool DiskLibIsRemoteName(const char *name) {
  return strncmp(name, kRemotePrefix, sizeof kRemotePrefix - 1) == 0;
}

std::string DiskLibExtentPath(const char *directory, const std::string &name) {
  if (directory == NULL || directory[0] == '\0' || File_IsFullPath(name.c_str()) ||
      DiskLibIsRemoteName(name.c_str())) {
    return name;
  }
  return std::string(directory) + "/" + name;
}

const char *DiskLibExtentAioMgr(const char *path, uint32 openFlags) {
  if (DiskLibIsRemoteName(path)) {
    return "Http";
  }
  return (openFlags & DISKLIB_OPEN_BUFFERED) != 0 ? diskLibMiscOptions.defaultSimpleAioMgr
                                                  : diskLibMiscOptions.defaultUnbufAioMgr;
}

Bool DiskLibIsUsableExtentFile(const char *path) {
  struct stat st;
  if (DiskLibIsRemoteName(path) || stat(path, &st) != 0) {
    return TRUE;
  }
  // stat follows symbolic links, so a link is judged by what it points to: a link to a FIFO is
  // refused like the FIFO itself.
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

DiskLibFileId DiskLibFileIdOf(const char *path) {
  DiskLibFileId id;
  struct stat st;
  if (!DiskLibIsRemoteName(path) && stat(path, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      // The inode stays 0 here, so two device nodes in different directories with the same device
      // number compare equal.
      id.kind = DiskLibFileId::BY_DEVICE;
      id.dev = st.st_rdev;
    } else {
      id.kind = DiskLibFileId::BY_INODE;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    return id;
  }
  char *full = DiskLibIsRemoteName(path) ? NULL : File_FullPath(path);
  // Without a full path the name is kept as given, and then only the same spelling compares equal.
  id.name = full != NULL ? full : path;
  free(full);
  return id;
}

bool DiskLibExtentFileSpan(LinkExtent *e, int owner, int index, bool linkWrites,
                           DiskLibFileSpan *span) {
  uint64 first = 0;
  uint64 count = 0;
  const char *name = NULL;
  if (!DISKLIB_SLOT(ExtentInterface, e->hdr, GetFileSpan)(e->hdr, &name, &first, &count) ||
      count == 0) {
    return false;
  }
  span->owner = owner;
  span->index = index;
  // Only the pointer is kept, so the string behind it must outlive the span.
  span->name = name;
  span->id = DiskLibFileIdOf(name);
  span->first = first;
  // The end is exclusive and saturates instead of wrapping: first 512 with count 1024 ends at
  // 1536, while a sum past the 64-bit range means to the end of the file.
  span->end = count == UINT64_MAX || count > UINT64_MAX - first ? UINT64_MAX : first + count;
  // A count of UINT64_MAX stands for an extent that writes anywhere in its file, so it counts as a
  // writer even when its line is not "RW", but not when the link itself does not write.
  span->writes = linkWrites && (count == UINT64_MAX || e->perm == PERM_RW);
  return true;
}

bool DiskLibFindSpanClash(std::vector<DiskLibFileSpan> *spans, const DiskLibFileSpan **a,
                          const DiskLibFileSpan **b) {
  // By file, then by first byte: a span meets exactly those earlier spans
  // of its file that end after it starts (the ones still open).
  std::sort(spans->begin(), spans->end(), [](const DiskLibFileSpan &x, const DiskLibFileSpan &y) {
    return x.id < y.id || (x.id == y.id && x.first < y.first);
  });
  // These point into the sorted vector, as do *a and *b on return, so the caller must not resize
  // or reorder it while using them.
  std::vector<const DiskLibFileSpan *> open;
  for (size_t i = 0; i < spans->size(); i++) {
    const DiskLibFileSpan &s = (*spans)[i];
    if (i > 0 && !(s.id == (*spans)[i - 1].id)) {
      open.clear();
    }
    // Spans that merely touch do not meet: one ending at 512 is dropped before one starting at 512
    // is compared.
    std::erase_if(open, [&](const DiskLibFileSpan *o) { return o->end <= s.first; });
    for (const DiskLibFileSpan *o : open) {
      if (o->owner != s.owner && (o->writes || s.writes)) {
        *a = o;
        *b = &s;
        return true;
      }
    }
    // Kept even when it overlapped harmlessly, since a later span of another owner may still clash
    // with it.
    open.push_back(&s);
  }
  return false;
}
