// The lock directory: choosing a member number, publishing a record, and
// scanning the other members.
//
// Exclusion rests on atomic directory creation (the D entry that reserves a
// member number), exclusive creation of the E file and rename(2) of a whole
// record into place. Every entry is created with the process's umask: the
// lock directory is as open to other users as the caller makes it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "errText.h"
#include "fileLockInt.h"
#include "hostinfo.h"
#include "log.h"

namespace {

constexpr uint32 kScanSleepMs = 200;
// A chooser older than this is taken for dead and its entries removed.
constexpr uint32 kChooserMaxAgeMs = 8000;
constexpr uint32 kWaitForever = 0xFFFFFFFF;
constexpr uint32 kWaitSliceMs = 900;

// The names of member N's entries, and the lock directory they live in.
struct MemberNames {
  std::string lockDir;
  uint32 number = 0;
  std::string d, e, m;  // full paths
};

std::string EntryName(char kind, uint32 number) {
  char name[16];
  snprintf(name, sizeof name, "%c%05u.lck", kind, number);
  return name;
}

// `name` inside the lock directory `dir`.
std::string EntryPath(const std::string &dir, const std::string &name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append("/").append(name);
  return path;
}

void SetMember(MemberNames *names, uint32 number) {
  names->number = number;
  names->d = EntryPath(names->lockDir, EntryName('D', number));
  names->e = EntryPath(names->lockDir, EntryName('E', number));
  names->m = EntryPath(names->lockDir, EntryName('M', number));
}

// Exactly one of 'M', 'D', 'E', five digits and ".lck".
Bool ValidEntryName(const char *name) {
  if (strlen(name) != 10 || strchr("MDE", name[0]) == NULL || strcmp(name + 6, ".lck") != 0) {
    return FALSE;
  }
  for (int i = 1; i <= 5; i++) {
    if (name[i] < '0' || name[i] > '9') {
      return FALSE;
    }
  }
  return TRUE;
}

uint32 EntryNumber(const std::string &name) {
  uint32 n = 0;
  for (int i = 1; i <= 5; i++) {
    n = n * 10 + (uint32)(name[i] - '0');
  }
  return n;
}

void Sleep(uint32 ms) {
  fileLockTestHooks.sleepMs(ms);
}

// Deletes an entry (a directory entry too); a missing one is no failure.
// 0 or errno.
int RemoveLockingFile(const std::string &path) {
  int rc = unlink(path.c_str());
  if (rc != 0 && (errno == EISDIR || errno == EPERM)) {
    rc = rmdir(path.c_str());
  }
  if (rc != 0 && errno != ENOENT) {
    int err = errno;
    Log("FILE: %s of '%s' failed: %s\n", "RemoveLockingFile", path.c_str(), Err_Errno2String(err));
    return err;
  }
  return 0;
}

void RemoveIfEmpty(const std::string &dir) {
  (void)rmdir(dir.c_str());
}

Bool ListDirectory(const std::string &dir, std::vector<std::string> *names) {
  DIR *d = opendir(dir.c_str());
  if (d == NULL) {
    return FALSE;
  }
  names->clear();
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names->push_back(e->d_name);
    }
  }
  closedir(d);
  return TRUE;
}

// Reserves a member number: makes the lock directory when needed and the
// D entry of a free number. 0 or errno (EAGAIN: an old-style lock file is
// in the way).
int CreateEntryDirectory(const char *machineID, MemberNames *names) {
  const char *lockDir = names->lockDir.c_str();
  for (;;) {
    struct stat st;
    // lstat: a symbolic link planted in place of the lock directory is
    // removed, never followed.
    if (lstat(lockDir, &st) != 0) {
      int err = errno;
      if (err != ENOENT) {
        Warning("FILE: %s lock directory '%s' stat failure: %s\n", "CreateEntryDirectory", lockDir,
                Err_Errno2String(err));
        return err;
      }
      if (mkdir(lockDir, 0777) != 0 && errno != EEXIST) {
        err = errno;
        Warning("FILE: %s lock directory '%s' creation failure: %s\n", "CreateEntryDirectory",
                lockDir, Err_Errno2String(err));
        return err;
      }
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      Log("FILE: %s: '%s' exists; an old style lock file?\n", "CreateEntryDirectory", lockDir);
      return EAGAIN;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (unlink(lockDir) != 0) {
        Warning("FILE: %s: '%s' exists and is not a directory.\n", "CreateEntryDirectory", lockDir);
        return ENOTDIR;
      }
      continue;
    }

    SetMember(names, FileLockDrawMemberNumber(FileLockMemberSeed(machineID), machineID));
    if (mkdir(names->d.c_str(), 0777) == 0) {
      if (lstat(names->m.c_str(), &st) != 0 && errno == ENOENT) {
        return 0;
      }
      // The number still has a published record: not free.
      (void)rmdir(names->d.c_str());
      continue;
    }
    // EEXIST: the number is taken. ENOENT: another process removed the lock
    // directory when it found it empty; it is made again.
    if (errno == EEXIST || errno == ENOENT) {
      continue;
    }
    int err = errno;
    Warning("FILE: %s lock directory '%s' creation failure: %s\n", "CreateEntryDirectory",
            names->d.c_str(), Err_Errno2String(err));
    return err;
  }
}

// ---- Scanning ----

// Called for each published record that the scan keeps; non-zero ends the
// scan with that errno.
typedef int (*ScanPass)(const std::string &lockDir, const std::string &fileName, LockValues *record,
                        LockValues *caller);

// Notes a chooser seen in this cycle.
void MarkChooser(LockValues *caller, uint32 number) {
  for (ActiveLock &lock : caller->lockList) {
    if (lock.memberNumber == number) {
      lock.marked = TRUE;
      return;
    }
  }
  caller->lockList.insert(caller->lockList.begin(), ActiveLock{0, TRUE, number});
}

// One pass over the lock directory. 0 or errno.
int ScanDirectory(const std::string &lockDir, ScanPass pass, LockValues *caller,
                  Bool watchChoosers) {
  std::vector<std::string> names;
  if (!ListDirectory(lockDir, &names)) {
    Log("FILE: %s: Could not read the directory '%s'.\n", "ScanDirectory", lockDir.c_str());
    return EDOM;
  }

  std::vector<std::string> records;
  for (const std::string &name : names) {
    if (!ValidEntryName(name.c_str())) {
      Log("FILE: %s discarding file '%s%s%s'; invalid file name.\n", "ScanDirectory",
          lockDir.c_str(), "/", name.c_str());
      int err = RemoveLockingFile(EntryPath(lockDir, name));
      if (err != 0) {
        return err;
      }
    } else if (name[0] == 'D') {
      uint32 number = EntryNumber(name);
      if (watchChoosers && number != caller->memberNumber) {
        MarkChooser(caller, number);
      }
    } else if (name[0] == 'M') {
      records.push_back(name);
    }
  }
  if (!caller->lockList.empty()) {
    return 0;
  }

  for (const std::string &name : records) {
    std::string path = EntryPath(lockDir, name);
    LockValues record;
    int err = FileLockMemberValues(path, &record);
    if (err == ENOENT) {
      continue;
    }
    if (err != 0) {
      return err;
    }
    record.memberNumber = EntryNumber(name);
    if (FileLockMachineIDMatch(caller->machineID.c_str(), record.machineID.c_str()) &&
        !FileLockValidOwner(record.executionID.c_str(),
                            record.hasPayload ? record.payload.c_str() : NULL)) {
      Log("FILE: %s discarding file '%s%s%s'; invalid executionID.\n", "ScanDirectory",
          lockDir.c_str(), "/", name.c_str());
      err = RemoveLockingFile(path);
    } else {
      err = pass(lockDir, name, &record, caller);
    }
    if (err != 0) {
      return err;
    }
  }
  return 0;
}

// Runs `pass` over the records once no foreign chooser is in the way. With
// `watchChoosers`, members choosing their numbers are waited for, and those
// that stall are removed after kChooserMaxAgeMs. 0 or errno.
int Scanner(const std::string &lockDir, ScanPass pass, LockValues *caller, Bool watchChoosers) {
  caller->lockList.clear();
  for (;;) {
    int err = ScanDirectory(lockDir, pass, caller, watchChoosers);
    if (err != 0 || caller->lockList.empty()) {
      caller->lockList.clear();
      return err;
    }

    std::vector<ActiveLock> kept;
    for (ActiveLock &lock : caller->lockList) {
      if (!lock.marked) {
        continue;
      }
      if (lock.age > kChooserMaxAgeMs) {
        Log("FILE: %s discarding %u data from '%s'.\n", "Scanner", lock.memberNumber,
            lockDir.c_str());
        for (char kind : {'D', 'E', 'M'}) {
          (void)RemoveLockingFile(EntryPath(lockDir, EntryName(kind, lock.memberNumber)));
        }
        continue;
      }
      lock.marked = FALSE;
      lock.age += kScanSleepMs;
      kept.push_back(lock);
    }
    caller->lockList = std::move(kept);
    Sleep(kScanSleepMs);
  }
}

Bool SameOwner(const LockValues &record, const LockValues &caller) {
  return FileLockMachineIDMatch(caller.machineID.c_str(), record.machineID.c_str()) &&
         record.executionID == caller.executionID;
}

// Whether two reads of one record name found the same request.
Bool SameRecord(const LockValues &a, const LockValues &b) {
  return a.machineID == b.machineID && a.executionID == b.executionID &&
         a.lamportNumber == b.lamportNumber && a.lockType == b.lockType &&
         a.hasPayload == b.hasPayload && a.payload == b.payload;
}

// Lamport pass: the largest Lamport number in use.
int NumberScan(const std::string &, const std::string &, LockValues *record, LockValues *caller) {
  if (record->lamportNumber > caller->lamportNumber) {
    caller->lamportNumber = record->lamportNumber;
  }
  return 0;
}

// The sleep before wait cycle n: 100 ms for a while, then growing to 2 s.
uint32 WaitCycleMs(uint32 n) {
  if (n <= 20) {
    return 100;
  }
  return n < 40 ? n * 100 - 1900 : 2000;
}

// Wait pass: waits until an earlier, conflicting member is gone. 0 when it
// is (or never was in the way), EAGAIN when the caller gives up, or errno.
int WaitForPossession(const std::string &lockDir, const std::string &fileName, LockValues *record,
                      LockValues *caller) {
  if (record->lamportNumber > caller->lamportNumber ||
      (record->lamportNumber == caller->lamportNumber &&
       record->memberNumber >= caller->memberNumber)) {
    return 0;
  }
  if (record->lockType != "X" && caller->lockType != "X") {
    return 0;
  }
  if (SameOwner(*record, *caller)) {
    // This process already holds or wants the file, earlier.
    return EAGAIN;
  }

  std::string path = EntryPath(lockDir, fileName);
  for (uint32 n = 0;; n++) {
    if (caller->msecMaxWaitTime == 0 ||
        (caller->msecMaxWaitTime != kWaitForever && caller->msecMaxWaitTime < caller->waitTime)) {
      return EAGAIN;
    }
    uint32 ms = WaitCycleMs(n);
    for (uint32 left = ms; left > 0;) {
      uint32 slice = left < kWaitSliceMs ? left : kWaitSliceMs;
      Sleep(slice);
      left -= slice;
    }
    caller->waitTime += ms;

    // The member waited for is gone when its record is, and also when the
    // name now holds another record: its number was freed and taken again
    // by a later request, which comes after the caller and waits for it.
    LockValues now;
    int err = FileLockMemberValues(path, &now);
    if (err != 0) {
      return err == ENOENT ? 0 : err;
    }
    if (!SameRecord(now, *record)) {
      return 0;
    }
    if (FileLockMachineIDMatch(caller->machineID.c_str(), record->machineID.c_str()) &&
        !FileLockValidOwner(record->executionID.c_str(),
                            record->hasPayload ? record->payload.c_str() : NULL)) {
      Log("FILE: %s discarding file '%s'; invalid executionID.\n", "WaitForPossession",
          path.c_str());
      return RemoveLockingFile(path);
    }
  }
}

// Unlock pass: deletes one record of the caller's; the counter is the
// Lamport number. One lock operation published one record, so one unlock
// takes one away: a process that locked twice still holds the other.
int ReleasePass(const std::string &lockDir, const std::string &fileName, LockValues *record,
                LockValues *caller) {
  if (caller->lamportNumber != 0 || !SameOwner(*record, *caller)) {
    return 0;
  }
  int err = RemoveLockingFile(EntryPath(lockDir, fileName));
  if (err == 0) {
    caller->lamportNumber++;
  }
  return err;
}

// Delete pass: counts the records, and the caller's among them.
int CountPass(const std::string &, const std::string &, LockValues *record, LockValues *caller) {
  caller->lamportNumber++;
  if (SameOwner(*record, *caller)) {
    caller->ownMembers++;
  }
  return 0;
}

// Writes the caller's record into the open E file and publishes it as M.
// 0 or errno; `fd` is closed.
int CreateMemberFile(int fd, const MemberNames &names, const LockValues &caller) {
  char record[kFileLockRecordSize];
  int err = 0;
  if (!FileLockEncodeRecord(caller, record)) {
    err = EINVAL;
    Log("FILE: %s write of '%s' failed: %s\n", "CreateMemberFile", names.e.c_str(),
        Err_Errno2String(err));
    close(fd);
    return err;
  }
  ssize_t written = write(fd, record, sizeof record);
  if (written < 0) {
    err = errno;
    Log("FILE: %s write of '%s' failed: %s\n", "CreateMemberFile", names.e.c_str(),
        Err_Errno2String(err));
  }
  if (close(fd) != 0 && err == 0) {
    err = errno;
    Log("FILE: %s close of '%s' failed: %s\n", "CreateMemberFile", names.e.c_str(),
        Err_Errno2String(err));
  }
  if (err == 0 && written != (ssize_t)sizeof record) {
    Log("FILE: %s write length issue on '%s': %zd and %zd\n", "CreateMemberFile", names.e.c_str(),
        written, (ssize_t)sizeof record);
    err = EIO;
  }
  if (err == 0 && rename(names.e.c_str(), names.m.c_str()) != 0) {
    err = errno;
    Log("FILE: %s rename of '%s' to '%s' failed: %s\n", "CreateMemberFile", names.e.c_str(),
        names.m.c_str(), Err_Errno2String(err));
  }
  return err;
}

// Opens member N's E file, new. Any entry already of that name (left by a
// dead chooser of the number we now hold, or planted) is removed, never
// followed.
int CreateRecordFile(const std::string &path) {
  for (int attempt = 0;; attempt++) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != EEXIST || attempt > 0 || unlink(path.c_str()) != 0) {
      return fd;
    }
  }
}

// Checks the path and names its lock directory. 0 or errno.
int LockDirectoryOf(const char *pathName, MemberNames *names) {
  if (pathName == NULL) {
    return EINVAL;
  }
  if (strlen(pathName) > kFileLockMaxPathLength) {
    return ENAMETOOLONG;
  }
  names->lockDir = std::string(pathName) + ".lck";
  return 0;
}

}  // namespace

uint32 fileLockMemberSeed = 0;

uint32 FileLockMixMemberSeed(const char *machineID, int pid, uint64 timeUs) {
  uint32 seed = 0;
  for (const char *p = machineID[0] == '\0' ? machineID : machineID + 1; *p != '\0'; p++) {
    seed += (uint32)(int32)(signed char)*p;
  }
  seed ^= (uint32)pid * 2654435761u;
  seed ^= (uint32)timeUs ^ (uint32)(timeUs >> 32);
  // A zero seed would be taken for "not seeded".
  return seed == 0 ? 1 : seed;
}

uint32 *FileLockMemberSeed(const char *machineID) {
  static int seededFor = 0;
  int pid = (int)getpid();
  if (fileLockMemberSeed == 0 || seededFor != pid) {
    VmTimeType now;
    Hostinfo_GetTimeOfDay(&now);
    fileLockMemberSeed = FileLockMixMemberSeed(machineID, pid, (uint64)now);
    seededFor = pid;
  }
  return &fileLockMemberSeed;
}

uint32 FileLockDrawMemberNumber(uint32 *seed, const char *machineID) {
  if (*seed == 0) {
    int32 sum = 0;
    for (const char *p = machineID[0] == '\0' ? machineID : machineID + 1; *p != '\0'; p++) {
      sum += (signed char)*p;
    }
    // A zero sum would leave the generator stuck at 0.
    *seed = sum == 0 ? 1 : (uint32)sum;
  }
  *seed = *seed * 1664525u + 1013904223u;
  return (*seed >> 8) & 0xFFFF;
}

int FileLockLock(const char *machineID, const char *executionID, const char *payload,
                 const char *pathName, Bool exclusive, uint32 msecMaxWaitTime) {
  MemberNames names;
  int err = LockDirectoryOf(pathName, &names);
  if (err != 0) {
    return -err;
  }
  LockValues caller;
  caller.machineID = machineID;
  caller.executionID = executionID;
  caller.hasPayload = payload != NULL;
  caller.payload = payload != NULL ? payload : "";
  caller.lockType = exclusive ? "X" : "S";
  caller.msecMaxWaitTime = msecMaxWaitTime;

  err = CreateEntryDirectory(machineID, &names);
  if (err == EROFS || err == EACCES) {
    if (!exclusive) {
      Log("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockLock", "S", pathName);
      return 1;
    }
    return -err;
  }
  if (err == EAGAIN) {
    return 0;
  }
  if (err != 0) {
    return -err;
  }
  caller.memberNumber = names.number;

  int fd = CreateRecordFile(names.e);
  if (fd < 0) {
    err = errno;
    (void)rmdir(names.d.c_str());
    RemoveIfEmpty(names.lockDir);
    return -err;
  }

  err = Scanner(names.lockDir, NumberScan, &caller, FALSE);
  if (err != 0) {
    close(fd);
    (void)unlink(names.e.c_str());
    (void)rmdir(names.d.c_str());
    RemoveIfEmpty(names.lockDir);
    return -err;
  }
  caller.lamportNumber++;
  err = CreateMemberFile(fd, names, caller);
  (void)rmdir(names.d.c_str());
  if (err != 0) {
    (void)unlink(names.e.c_str());
    (void)unlink(names.m.c_str());
    RemoveIfEmpty(names.lockDir);
    return -err;
  }

  err = Scanner(names.lockDir, WaitForPossession, &caller, TRUE);
  if (err == 0) {
    return 1;
  }
  // Not locked: the record must not stay behind to block others.
  if (unlink(names.m.c_str()) != 0 && errno != ENOENT) {
    return -errno;
  }
  RemoveIfEmpty(names.lockDir);
  return err == EAGAIN ? 0 : -err;
}

int FileLockUnlock(const char *machineID, const char *executionID, const char *pathName) {
  MemberNames names;
  int err = LockDirectoryOf(pathName, &names);
  if (err != 0) {
    return -err;
  }
  struct stat st;
  if (lstat(names.lockDir.c_str(), &st) != 0 && errno == ENOENT) {
    return -ENOENT;  // no lock directory: nothing held
  }
  LockValues caller;
  caller.machineID = machineID;
  caller.executionID = executionID;
  err = Scanner(names.lockDir, ReleasePass, &caller, FALSE);
  RemoveIfEmpty(names.lockDir);
  if (err != 0) {
    return -err;
  }
  return caller.lamportNumber == 0 ? -ENOENT : 0;
}

int FileLockHackQMR(const char *machineID, const char *executionID, const char *pathName) {
  MemberNames names;
  int err = LockDirectoryOf(pathName, &names);
  if (err != 0) {
    return -err;
  }
  err = CreateEntryDirectory(machineID, &names);
  if (err != 0) {
    return -err;
  }
  LockValues caller;
  caller.machineID = machineID;
  caller.executionID = executionID;
  caller.memberNumber = names.number;
  err = Scanner(names.lockDir, CountPass, &caller, FALSE);
  // Only a file whose one holder is the caller may go: deleting it under
  // another holder would pull it from under that program.
  if (err == 0 && caller.lamportNumber == 1 && caller.ownMembers == 1 && unlink(pathName) != 0) {
    err = errno;
  }
  (void)rmdir(names.d.c_str());
  RemoveIfEmpty(names.lockDir);
  return -err;
}
