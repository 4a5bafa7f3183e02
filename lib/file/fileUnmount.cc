// Unmounting the file systems of a block device, and ejecting its medium.
//
// The host's unmount call (umount2) takes a mount point, not a device: the
// places where the device is mounted are found in the process's mount
// table. The call runs in a child process, so that the wait for its answer
// is bounded even where the call itself is not (a file system that cannot
// reach its storage, or a long flush).

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file.h"
#include "fileInt.h"
#include "id.h"
#include "log.h"
#include "str.h"

namespace {

// The longest wait for the unmount's answer.
constexpr int kUnmountWaitMs = 30 * 1000;

// The right that lets a process unmount with privileges.
constexpr const char kUnmountRight[] = "system.privilege.admin";

// One line of the mount table: the device mounted and where.
struct Mount {
  dev_t dev;
  std::string point;
};

// A mount table field with its octal escapes ("\040" for a blank) undone.
std::string Unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += (char)((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mounts of this process, in the order they were made.
std::vector<Mount> ReadMounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mountpoint ..."
    std::istringstream fields(line);
    std::string id, parent, devText, root, point;
    unsigned maj, min;
    if (fields >> id >> parent >> devText >> root >> point &&
        sscanf(devText.c_str(), "%u:%u", &maj, &min) == 2) {
      mounts.push_back({makedev(maj, min), Unescape(point)});
    }
  }
  return mounts;
}

// The device number of the whole disk that holds the partition `dev`, or
// `dev` itself when it is no partition (or the host does not say).
dev_t WholeDisk(dev_t dev) {
  std::string link = Str_Format("/sys/dev/block/%u:%u", major(dev), minor(dev));
  char resolved[PATH_MAX];
  struct stat st;
  if (realpath(link.c_str(), resolved) == NULL ||
      stat((std::string(resolved) + "/partition").c_str(), &st) != 0) {
    return dev;
  }
  std::string dir = resolved;
  std::ifstream in(dir.substr(0, dir.rfind('/')) + "/dev");
  unsigned maj, min;
  char colon;
  if (!(in >> maj >> colon >> min) || colon != ':') {
    return dev;
  }
  return makedev(maj, min);
}

// The answer of the child that unmounts: 0, or the errno of the mount point
// `failed` (an index) that did not come off.
struct UnmountAnswer {
  int error;
  int failed;
};

enum class Waited { kAnswered, kTimedOut, kNotStarted };

// Milliseconds since `start`.
int64 MsSince(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Unmounts `points` in this order in a child process, stopping at the
// first failure; with `privileged` as the super user. The answer in
// *answer, unless none came within kUnmountWaitMs or no child could be
// started (errno tells why).
Waited UnmountInChild(const std::vector<std::string> &points, bool privileged,
                      UnmountAnswer *answer) {
  int fds[2];
  if (pipe(fds) != 0) {
    return Waited::kNotStarted;
  }
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) {
    // The child starts one more and leaves at once: the grandchild is
    // nobody's to wait for, so that it may outlast a wait that times out.
    close(fds[0]);
    if (fork() != 0) {
      _exit(0);
    }
    if (privileged) {
      Id_SetSuperUser(TRUE);
    }
    UnmountAnswer result = {0, -1};
    for (size_t i = 0; i < points.size(); i++) {
      if (umount2(points[i].c_str(), 0) != 0) {
        result = {errno, (int)i};
        break;
      }
    }
    ssize_t written = write(fds[1], &result, sizeof result);
    _exit(written == (ssize_t)sizeof result ? 0 : 1);
  }
  int error = errno;
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    errno = error;
    return Waited::kNotStarted;
  }
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int ready = 0;
  for (int64 elapsed = 0; elapsed < kUnmountWaitMs; elapsed = MsSince(start)) {
    struct pollfd p = {fds[0], POLLIN, 0};
    ready = poll(&p, 1, (int)(kUnmountWaitMs - elapsed));
    if (ready >= 0 || errno != EINTR) {
      break;
    }
  }
  Waited waited = Waited::kTimedOut;
  if (ready > 0) {
    UnmountAnswer result;
    ssize_t got;
    do {
      got = read(fds[0], &result, sizeof result);
    } while (got < 0 && errno == EINTR);
    // A child that ended without an answer failed.
    *answer = got == (ssize_t)sizeof result ? result : UnmountAnswer{EIO, -1};
    waited = Waited::kAnswered;
  }
  close(fds[0]);
  return waited;
}

// Ejects the medium of `device`; failures are logged only.
void Eject(const std::string &device) {
  int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || ioctl(fd, CDROMEJECT, 0) != 0) {
    Log("FILE: Failed to eject %s: %s.\n", device.c_str(), FileErrString());
  }
  if (fd >= 0) {
    close(fd);
  }
}

}  // namespace

Bool File_UnmountDev(const char *bsdDev, Bool isFullDevPath, Bool wholeDev, Bool eject) {
  if (bsdDev == NULL) {
    errno = EINVAL;
    return FALSE;
  }
  std::string device = isFullDevPath ? std::string(bsdDev) : std::string("/dev/") + bsdDev;
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    int error = errno;
    Log("FILE: Cannot unmount %s: %s.\n", device.c_str(), FileErrString());
    errno = error;
    return FALSE;
  }
  if (!S_ISBLK(st.st_mode)) {
    Log("FILE: Cannot unmount %s: not a block device.\n", device.c_str());
    errno = ENOTBLK;
    return FALSE;
  }

  // Latest mounts first: one made over another comes off before it.
  std::vector<std::string> points;
  std::vector<Mount> mounts = ReadMounts();
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->dev == st.st_rdev || (wholeDev && WholeDisk(it->dev) == st.st_rdev)) {
      points.push_back(it->point);
    }
  }
  if (points.empty()) {
    Log("FILE: Cannot unmount %s: it is not mounted.\n", device.c_str());
    errno = EINVAL;
    return FALSE;
  }

  bool privileged = !Id_IsSuperUser() && Id_AuthCheck(kUnmountRight);
  UnmountAnswer answer = {0, -1};
  switch (UnmountInChild(points, privileged, &answer)) {
    case Waited::kAnswered:
      break;
    case Waited::kTimedOut:
      Log("FILE: Timeout while waiting for the unmount of %s.\n", device.c_str());
      errno = ETIMEDOUT;
      return FALSE;
    case Waited::kNotStarted: {
      int error = errno;
      Log("FILE: Cannot unmount %s: %s.\n", device.c_str(), FileErrString());
      errno = error;
      return FALSE;
    }
  }
  if (answer.error != 0) {
    Log("FILE: Failed to unmount %s from %s: %s.\n", device.c_str(),
        answer.failed < 0 ? "?" : points[answer.failed].c_str(), strerror(answer.error));
    errno = answer.error;
    return FALSE;
  }
  for (const std::string &point : points) {
    Log("FILE: Unmounted %s from %s.\n", device.c_str(), point.c_str());
  }
  if (eject) {
    Eject(device);
  }
  return TRUE;
}
