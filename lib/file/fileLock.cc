// Advisory file locks in a lock directory.
//
// Each holder is one member file "<type><pid>-<sequence>.lck" in
// "<path>.lck", type 'S' (shared) or 'X' (exclusive). A contender publishes
// its member first and then looks for conflicting members; on a conflict it
// withdraws and tries again every 100 ms until its time is up. Members of
// dead processes are removed when seen.

#include "fileLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log.h"

namespace {

constexpr size_t kMaxPathLength = 1008;
constexpr uint32 kRetryMs = 100;

uint32 memberSequence;

struct Member {
  std::string name;
  char type;
  int pid;
};

Bool ParseMember(const char *name, Member *m) {
  char type;
  int pid;
  unsigned seq;
  int end = 0;
  if (sscanf(name, "%c%d-%u.lck%n", &type, &pid, &seq, &end) != 3 ||
      name[end] != '\0' || (type != 'S' && type != 'X') || pid <= 0) {
    return FALSE;
  }
  m->name = name;
  m->type = type;
  m->pid = pid;
  return TRUE;
}

// The members in the lock directory; -errno when it cannot be read.
int ListMembers(const std::string &lockDir, std::vector<Member> *members) {
  DIR *dir = opendir(lockDir.c_str());
  if (dir == NULL) {
    return -errno;
  }
  members->clear();
  while (struct dirent *e = readdir(dir)) {
    Member m;
    if (ParseMember(e->d_name, &m)) {
      members->push_back(m);
    }
  }
  closedir(dir);
  return 0;
}

Bool ProcessIsGone(int pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

void SleepMs(uint32 ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// 1 when no other live member conflicts with `own`, 0 when one does.
int CheckConflicts(const std::string &lockDir, const Member &own) {
  std::vector<Member> members;
  int err = ListMembers(lockDir, &members);
  if (err != 0) {
    return err;
  }
  for (const Member &m : members) {
    if (m.name == own.name) {
      continue;
    }
    if (ProcessIsGone(m.pid)) {
      unlink((lockDir + "/" + m.name).c_str());
      continue;
    }
    if (m.type == 'X' || own.type == 'X') {
      return 0;
    }
  }
  return 1;
}

}  // namespace

int FileLock_Lock(const char *filePath, Bool readOnly, uint32 msecMaxWaitTime) {
  if (filePath == NULL) {
    return -EINVAL;
  }
  if (strlen(filePath) > kMaxPathLength) {
    return -ENAMETOOLONG;
  }
  std::string lockDir = std::string(filePath) + ".lck";
  if (mkdir(lockDir.c_str(), 0777) != 0 && errno != EEXIST) {
    int err = errno;
    if ((err == EROFS || err == EACCES) && readOnly) {
      Log("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockLock", "S", filePath);
      return 1;
    }
    return -err;
  }
  struct stat st;
  if (stat(lockDir.c_str(), &st) != 0) {
    return -errno;
  }
  if (S_ISREG(st.st_mode)) {
    Log("FILE: %s: '%s' exists; an old style lock file?\n", "FileLockLock", lockDir.c_str());
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    return -ENOTDIR;
  }

  Member own;
  own.type = readOnly ? 'S' : 'X';
  own.pid = getpid();
  own.name = std::string(1, own.type) + std::to_string(own.pid) + "-" +
             std::to_string(++memberSequence) + ".lck";
  std::string ownPath = lockDir + "/" + own.name;

  for (uint32 waited = 0;; waited += kRetryMs) {
    int fd = open(ownPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      int err = errno;
      rmdir(lockDir.c_str());
      return -err;
    }
    close(fd);
    int result = CheckConflicts(lockDir, own);
    if (result == 1) {
      return 1;
    }
    unlink(ownPath.c_str());
    if (result < 0) {
      rmdir(lockDir.c_str());
      return result;
    }
    if (msecMaxWaitTime != 0xFFFFFFFF && waited >= msecMaxWaitTime) {
      rmdir(lockDir.c_str());
      return 0;
    }
    SleepMs(kRetryMs);
  }
}

int FileLock_Unlock(const char *filePath) {
  if (filePath == NULL) {
    return -EINVAL;
  }
  std::string lockDir = std::string(filePath) + ".lck";
  std::vector<Member> members;
  int err = ListMembers(lockDir, &members);
  if (err != 0) {
    return err;
  }
  int pid = getpid();
  int removed = 0;
  for (const Member &m : members) {
    if (m.pid == pid) {
      if (unlink((lockDir + "/" + m.name).c_str()) != 0 && errno != ENOENT) {
        return -errno;
      }
      removed++;
    }
  }
  rmdir(lockDir.c_str());  // only when empty
  return removed == 0 ? -ENOENT : 0;
}
