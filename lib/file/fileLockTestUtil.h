// The lock tests' fixture: a file in a directory of its own, its lock
// directory, hand-made records and a sleep that only counts.
#ifndef FILE_LOCK_TEST_UTIL_H
#define FILE_LOCK_TEST_UTIL_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fileLock.h"
#include "fileLockInt.h"
#include "hostFaults.h"

namespace fileLockTest {

// What the counting sleep was asked for.
struct SleepLog {
  uint32 total = 0;
  uint32 calls = 0;
  uint32 longest = 0;
  void (*onSleep)(uint32 call) = nullptr;  // runs before each sleep returns
};
inline SleepLog sleepLog;

inline void CountingSleep(uint32 ms) {
  sleepLog.total += ms;
  sleepLog.calls++;
  sleepLog.longest = std::max(sleepLog.longest, ms);
  if (sleepLog.onSleep != nullptr) {
    sleepLog.onSleep(sleepLog.calls);
  }
}

inline std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A record text padded with NULs to the record size.
inline std::string Record(const std::string &text) {
  std::string bytes = text;
  bytes.resize(kFileLockRecordSize, '\0');
  return bytes;
}

// The pid of a process that has exited and been reaped.
inline int DeadPid() {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

class FileLockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sleepLog = SleepLog();
    fileLockTestHooks.sleepMs = CountingSleep;
  }
  void TearDown() override { fileLockTestHooks = kFileLockDefaultHooks; }

  // Entries of the lock directory whose names begin with `kind`, sorted.
  std::vector<std::string> Entries(char kind) const {
    std::vector<std::string> names;
    if (DIR *d = opendir(lockDir_.c_str())) {
      while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == kind) {
          names.push_back(e->d_name);
        }
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Entry(const std::string &name) const { return lockDir_ + "/" + name; }
  bool Exists(const std::string &path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  void MakeLockDir() const { ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0); }
  // A published record of another member, written by hand.
  void PutRecord(const std::string &name, const std::string &text) const {
    if (!Exists(lockDir_)) {
      MakeLockDir();
    }
    WriteBytes(Entry(name), Record(text));
  }
  std::string OurPid() const { return std::to_string(getpid()); }

  testSupport::TempDir dir_;
  std::string path_ = dir_.File("disk");
  std::string lockDir_ = path_ + ".lck";
  const std::string machineID_ = FileLockGetMachineID();
};

}  // namespace fileLockTest

#endif
