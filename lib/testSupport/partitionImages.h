// Disk images with partition tables for tests: tables written byte by byte
// from the layout rules, images partitioned by the system's own tools, a
// sector reader over an image file, and loop devices over images.
#ifndef PARTITION_IMAGES_H
#define PARTITION_IMAGES_H

#include <string>
#include <vector>

#include "basicTypes.h"

namespace testSupport {

// One table entry: boot flag, type byte, first sector and sector count;
// the CHS fields are those of a 255-head, 63-sector geometry unless `chs`
// is set (start head, sector byte, cylinder byte, end head, sector byte,
// cylinder byte).
struct TableEntry {
  uint8 active;
  uint8 type;
  uint32 start;
  uint32 size;
  const uint8 *chs = nullptr;
};

// Writes entry `slot` of the table in `sector` of `image` (grown to hold
// it), and the table signature.
void PutTableEntry(std::vector<uint8> *image, uint64 sector, int slot, const TableEntry &entry);
// Writes the table signature 0x55 0xAA into `sector`.
void PutTableSignature(std::vector<uint8> *image, uint64 sector);
// Writes `bytes` to `path` (created or replaced).
void WriteImage(const std::string &path, const std::vector<uint8> &bytes);

// Runs `argv` (argv[0] found on PATH or in /usr/sbin and /sbin) with
// `input` on its standard input. Its exit status (-1 when it could not be
// started), with its standard output and error in *output.
int RunTool(const std::vector<std::string> &argv, const std::string &input, std::string *output);
// A new sparse file of `bytes` bytes (replacing any); "" on success, else
// what went wrong.
std::string MakeSparseImage(const std::string &path, uint64 bytes);
// A sparse file of `bytes` bytes partitioned by sfdisk from `script`; ""
// on success, else what went wrong.
std::string MakeSfdiskImage(const std::string &path, uint64 bytes, const std::string &script);

// A reader over the image held in `readData` (a const std::vector<uint8> *):
// whole sectors, failing past its end.
Bool ImageMemoryReader(void *readData, SectorType startSector, uint32 numSector, uint8 *buf);
// A reader over the image file `readData` (a const char * path): whole
// sectors, failing at or past the end of the file.
Bool ImageFileReader(void *readData, SectorType startSector, uint32 numSector, uint8 *buf);

// A sparse file of `bytes` bytes filled by a file system of `type` ("ext4"
// or "vfat") that the system's mkfs makes; "" on success, else why not.
std::string MakeFileSystemImage(const std::string &path, uint64 bytes, const std::string &type);

// Whether something is mounted on the directory `dir` (by this process's
// mount table).
bool IsMountPoint(const std::string &dir);

// A loop device over an image file for the lifetime of the object,
// detached at the end (also when the test fails). Needs the super user and
// loop devices; when either is missing, path() is empty and whyNot() says
// why (tests skip with it). With `partitions` the kernel is asked to make
// the partition devices of the image's tables (whether it does, and
// whether their nodes appear in /dev, depends on the host).
class LoopDevice {
 public:
  explicit LoopDevice(const std::string &image, bool partitions = false);
  ~LoopDevice();
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  const std::string &path() const { return path_; }
  const std::string &whyNot() const { return whyNot_; }

 private:
  std::string path_;
  std::string whyNot_;
};

}  // namespace testSupport

#endif
