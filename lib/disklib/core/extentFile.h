// What may back an extent (or hold a descriptor).
#ifndef EXTENT_FILE_H
#define EXTENT_FILE_H

#include <sys/types.h>

#include <string>
#include <tuple>
#include <vector>

#include "basicTypes.h"

// Whether the file `path` may back an extent: FALSE when it exists and is
// neither a regular file nor a block device (a FIFO, a socket, a directory,
// a character device). Looks at the name without opening it, so a FIFO
// never blocks the caller. A name that does not exist, or an "http://"
// name, passes: opening it reports what is wrong.
Bool DiskLibIsUsableExtentFile(const char *path);

// Whether `name` names a remote file (an "http://" URL). Such a name is
// opened by the "Http" manager only: it never reaches the local file
// layer, where it would name a relative path, so that an open that fails
// on the server fails instead of reading a local file.
Bool DiskLibIsRemoteName(const char *name);

// The file that the name `name` of an extent line reaches from the
// descriptor's `directory` (NULL or "": the name as it stands): a full path
// or a remote name as it stands, any other name joined to the directory.
std::string DiskLibExtentPath(const char *directory, const std::string &name);

// The I/O manager that first opens the extent file `path` with the open
// flags `openFlags`: "Http" for a remote name, else the buffered or the
// unbuffered one of the options.
const char *DiskLibExtentAioMgr(const char *path, uint32 openFlags);

// Which host file a name reaches, so that every spelling of one file
// ("./a.vd", "dir/../a.vd", a symbolic or a hard link) compares equal: a
// block device by its device number, another file by its file system and
// inode. A name that cannot be looked up (it does not exist, or it is an
// "http://" name) is known by its full path alone.
struct DiskLibFileId {
  enum Kind { BY_NAME, BY_INODE, BY_DEVICE } kind = BY_NAME;
  dev_t dev = 0;  // the file system, or the block device's number
  ino_t ino = 0;
  std::string name;  // BY_NAME: the full path

  bool operator==(const DiskLibFileId &o) const {
    return kind == o.kind && (kind == BY_NAME ? name == o.name : dev == o.dev && ino == o.ino);
  }
  // Any strict order that keeps equal ids together.
  bool operator<(const DiskLibFileId &o) const {
    return std::tie(kind, dev, ino, name) < std::tie(o.kind, o.dev, o.ino, o.name);
  }
};
[[nodiscard]] DiskLibFileId DiskLibFileIdOf(const char *path);

struct LinkExtent;

// The bytes of one host file that an extent reaches.
struct DiskLibFileSpan {
  int owner;  // who reaches them: spans of one owner never clash
  int index;  // the extent's place in its link
  const char *name;
  DiskLibFileId id;
  uint64 first;
  uint64 end;  // UINT64_MAX: to the end of the file
  bool writes;
};

// The span of the extent `e` (from its GetFileSpan slot), for `owner`: it
// writes when `linkWrites` and either the extent writes anywhere in its
// file (its metadata) or its line says "RW". FALSE for an extent without a
// local file of its own, or one that reaches no byte of it.
[[nodiscard]] bool DiskLibExtentFileSpan(LinkExtent *e, int owner, int index, bool linkWrites,
                                         DiskLibFileSpan *span);

// Two spans of different owners over common bytes of one file, at least
// one of which writes them (*a the one that starts first): TRUE, or FALSE
// when there are none. Reorders `spans`.
[[nodiscard]] bool DiskLibFindSpanClash(std::vector<DiskLibFileSpan> *spans,
                                        const DiskLibFileSpan **a, const DiskLibFileSpan **b);

#endif
