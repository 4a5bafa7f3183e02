// What the fuzz targets share: a quiet disk library, a private working
// directory, and a disk made of the input, opened and read through the
// whole library.
//
// A target is one LLVMFuzzerTestOneInput in its own file, added in
// fuzz/CMakeLists.txt with add_fuzz_target and given seeds in
// fuzz/corpus/<name>/; bench/fuzz.sh runs every target it finds.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <cstddef>
#include <string>

#include "basicTypes.h"
#include "diskLib.h"

struct Dictionary;

namespace fuzz {

// Starts the disk library once (no log, no warnings, no lock waits),
// moves into a new working directory of the process's own, under /dev/shm
// when it exists (removed at exit), and bounds the files it writes to
// 64 MiB (a longer write fails with EFBIG). Every target calls it first.
void Setup();

// Writes `size` bytes of `data` into `name` in the working directory
// (replacing it) and returns the file's full path.
std::string WriteInput(const char *name, const uint8 *data, size_t size);

// Opens `path` as a disk read-only (with its parents, without a lock),
// reads its first sectors and a sample spread over its capacity, and closes
// it. TRUE when the open succeeded.
bool OpenAndRead(const std::string &path);

// Opens `path` writable, writes a few sectors spread over it, reads them
// back and closes it: only when the disk is one link whose every extent is
// the file `path` itself (a fuzzed name never leads to a write elsewhere).
void WriteWhenSelfContained(const std::string &path);

// A configuration dictionary's entries in their flat form (to compare two
// dictionaries).
std::string DictionaryEntries(Dictionary *dict);

}  // namespace fuzz

#endif
