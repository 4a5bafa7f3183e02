/*
 * Builds disk images for partition tests and gives access to them. Table entries and signatures
 * are written straight into a byte vector, while image files are made sparse and then filled by
 * host tools such as sfdisk and mkfs. RunTool is the shared path to those tools: it finds the
 * program, feeds it input and collects its output and exit status. The image makers return an
 * empty string on success and otherwise the reason. Two readers with the same signature serve
 * sectors from a vector or from a file, and a loop device can expose an image file as a block
 * device.
 */
#include "partitionImages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "byteOrder.h"

namespace testSupport {

namespace {

constexpr uint64 kSector = DISKLIB_SECTOR_SIZE;
constexpr uint32 kEntries = 446;
constexpr uint32 kHeads = 255;
constexpr uint32 kSectors = 63;

// The CHS bytes (head, sector with cylinder bits 8-9, cylinder) of `lba`
// under 255 heads and 63 sectors; past cylinder 1023 maxed out.
void PutChs(uint8 *p, uint64 lba) {
  // LBA 2048 gives cylinder 0, head 32 (2048 / 63) and sector 33 (2048 % 63 + 1, as sectors count
  // from 1).
  uint64 c = lba / kSectors / kHeads;
  uint32 h = (uint32)((lba / kSectors) % kHeads);
  uint32 s = (uint32)(lba % kSectors) + 1;
  if (c > 1023) {
    c = 1023;
    h = kHeads - 1;
    s = kSectors;
  }
  p[0] = (uint8)h;
  // Shifting by 2 moves cylinder bits 8-9 to bits 6-7, above the six sector bits. A maxed-out
  // address thus becomes FE FF FF.
  p[1] = (uint8)(s | ((c >> 2) & 0xC0));
  p[2] = (uint8)c;
}

std::string FindTool(const std::string &name) {
  const char *path = getenv("PATH");
  // The sbin directories are added because an ordinary user's PATH often lacks them, and tools
  // such as sfdisk and losetup usually live there.
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t colon = dirs.find(':', from);
    std::string dir =
        dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string full = dir;
    full.append("/").append(name);
    if (!dir.empty() && access(full.c_str(), X_OK) == 0) {
      return full;
    }
    if (colon == std::string::npos) {
      break;
    }
    from = colon + 1;
  }
  return "";
}

}  // namespace

void PutTableSignature(std::vector<uint8> *image, uint64 sector) {
  // The image grows, filled with zeros, to hold the sector. Growing may move the data, so pointers
  // into it must be taken afterwards, as PutTableEntry does.
  if (image->size() < (sector + 1) * kSector) {
    image->resize((sector + 1) * kSector);
  }
  uint8 *p = image->data() + sector * kSector;
  p[510] = 0x55;
  p[511] = 0xAA;
}

void PutTableEntry(std::vector<uint8> *image, uint64 sector, int slot, const TableEntry &e) {
  PutTableSignature(image, sector);
  // Slots run from 0 to 3: slot 3 starts at byte 494 and ends at 510, where the signature begins.
  uint8 *p = image->data() + sector * kSector + kEntries + size_t{16} * slot;
  p[0] = e.active;
  p[4] = e.type;
  // Given CHS bytes are stored as they are, three for the start and three for the end, so a test
  // can make them disagree with the LBA fields.
  if (e.chs != nullptr) {
    memcpy(p + 1, e.chs, 3);
    memcpy(p + 5, e.chs + 3, 3);
  } else {
    PutChs(p + 1, e.start);
    PutChs(p + 5, (uint64)e.start + e.size - 1);
  }
  ByteOrder_PutLE32(p + 8, e.start);
  ByteOrder_PutLE32(p + 12, e.size);
}

void WriteImage(const std::string &path, const std::vector<uint8> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

int RunTool(const std::vector<std::string> &argv, const std::string &input, std::string *output) {
  output->clear();
  std::string tool = FindTool(argv[0]);
  if (tool.empty()) {
    *output = argv[0] + ": not found";
    return -1;
  }
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // If the child kept this write end, the tool would never see the end of its input.
    close(in[1]);
    close(out[0]);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(tool.c_str(), args.data());
    // Reached only when execv fails; the caller then sees status 127.
    _exit(127);
  }
  close(in[0]);
  // The read loop below ends only when no process holds the write end any more, this one included.
  close(out[1]);
  // The tools read all their input before they write much.
  if (!input.empty() && write(in[1], input.data(), input.size()) != (ssize_t)input.size()) {
    perror("write");
  }
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    output->append(buf, (size_t)n);
  }
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeSparseImage(const std::string &path, uint64 bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) {
    return "cannot make " + path + ": " + strerror(errno);
  }
  // Extending an empty file leaves a hole that reads as zeros, so a large image takes almost no
  // disk space.
  int made = ftruncate(fd, (off_t)bytes);
  // close() may change errno, so it is saved first.
  int error = errno;
  close(fd);
  return made == 0 ? "" : "cannot make " + path + ": " + strerror(error);
}

std::string MakeSfdiskImage(const std::string &path, uint64 bytes, const std::string &script) {
  std::string why = MakeSparseImage(path, bytes);
  if (!why.empty()) {
    return why;
  }
  std::string output;
  if (RunTool({"sfdisk", "--no-reread", "--no-tell-kernel", path}, script, &output) != 0) {
    return "sfdisk failed: " + output;
  }
  return "";
}

Bool ImageMemoryReader(void *readData, SectorType startSector, uint32 numSector, uint8 *buf) {
  const auto *image = static_cast<const std::vector<uint8> *>(readData);
  uint64 from = startSector * kSector;
  uint64 bytes = (uint64)numSector * kSector;
  // Checking `from` first keeps the subtraction from wrapping. With 512-byte sectors, reading 2
  // sectors from sector 1 of a 1024-byte image fails, as 1024 exceeds the 512 bytes left.
  if (from > image->size() || bytes > image->size() - from) {
    return FALSE;
  }
  memcpy(buf, image->data() + from, bytes);
  return TRUE;
}

Bool ImageFileReader(void *readData, SectorType startSector, uint32 numSector, uint8 *buf) {
  // `readData` is the path as a C string; the file is opened anew for each call, so no descriptor
  // is kept.
  int fd = open(static_cast<const char *>(readData), O_RDONLY);
  if (fd < 0) {
    return FALSE;
  }
  size_t want = (size_t)numSector * kSector;
  ssize_t got = pread(fd, buf, want, (off_t)(startSector * kSector));
  close(fd);
  return got == (ssize_t)want;
}

std::string MakeFileSystemImage(const std::string &path, uint64 bytes, const std::string &type) {
  std::string why = MakeSparseImage(path, bytes);
  if (!why.empty()) {
    return why;
  }
  std::string output;
  // mkfs.vfat takes other options: its -F expects a FAT size, while for the ext family it forces
  // work on a regular file.
  int status = type == "vfat" ? RunTool({"mkfs.vfat", path}, "", &output)
                              : RunTool({"mkfs." + type, "-q", "-F", path}, "", &output);
  return status == 0 ? "" : "mkfs." + type + " failed: " + output;
}

bool IsMountPoint(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The fifth field is the mount point. The comparison is textual, so `dir` must be spelled as
    // the kernel lists it.
    if (fields >> id >> parent >> dev >> root >> point && point == dir) {
      return true;
    }
  }
  return false;
}

LoopDevice::LoopDevice(const std::string &image, bool partitions) {
  if (geteuid() != 0) {
    whyNot_ = "loop devices need the super user";
    return;
  }
  std::vector<std::string> argv = {"losetup", "--show", "-f"};
  if (partitions) {
    argv.push_back("-P");
  }
  argv.push_back(image);
  std::string output;
  if (RunTool(argv, "", &output) != 0) {
    whyNot_ = "losetup failed: " + output;
    return;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.pop_back();
  }
  struct stat st;
  // The output also holds what the tool wrote to standard error, so it is accepted as a path only
  // if it names a block device.
  if (stat(output.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    whyNot_ = "losetup gave no block device: " + output;
    return;
  }
  path_ = output;
}

LoopDevice::~LoopDevice() {
  // path_ is set only after a successful attach, so a refused device is not detached.
  if (!path_.empty()) {
    std::string output;
    if (RunTool({"losetup", "-d", path_}, "", &output) != 0) {
      fprintf(stderr, "losetup -d %s: %s\n", path_.c_str(), output.c_str());
    }
  }
}

}  // namespace testSupport
