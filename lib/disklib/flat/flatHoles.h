// The file system's map of the holes of a regular file, as the flat extent
// uses it to tell the places of its file that read as zeros without
// reading them.
#ifndef FLAT_HOLES_H
#define FLAT_HOLES_H

#include <vector>

#include "basicTypes.h"

// One run of a file's bytes: a hole (reads as zeros, holds no data) or
// data (which may hold zeros too).
struct FileRun {
  uint64 offset;
  uint64 length;
  Bool hole;
};

// The runs of the bytes [start, end) of the regular file open as `fd`, in
// order and without gaps; a run's bounds are multiples of `align` (a hole
// is shrunk to them, data grows to them). FALSE, with `runs` empty, when
// the map cannot be had: `fd` is not a regular file, the file ends before
// `end`, or the file system answers neither hole nor data queries. A file
// system without holes reports one run of data.
[[nodiscard]] Bool FlatFileRuns(int fd, uint64 start, uint64 end, uint64 align,
                                std::vector<FileRun> *runs);

#endif
