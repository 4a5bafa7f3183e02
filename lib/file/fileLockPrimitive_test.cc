/*
 * Exercises a file lock that keeps its state as records in a directory beside the locked file.
 * FileLock_Lock is expected to return 1 when granted, 0 when the lock is busy and a negative errno
 * on failure. Tests plant records, choosers or strays in that directory, take or release locks,
 * then look at which entries and bytes remain. Waits pass through a sleep log that counts them,
 * and its onSleep hook changes the directory in the middle of a wait; the contender test sleeps
 * for real. Forked children stand in for other processes and report through exit codes.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileLockTestUtil.h"
#include "logCapture.h"

namespace {

using fileLockTest::DeadPid;
using fileLockTest::ReadBytes;
using fileLockTest::Record;
using fileLockTest::sleepLog;
using fileLockTest::WriteBytes;
using testSupport::LogCapture;
using testSupport::RunAsNobody;
using testSupport::RunInChild;

// Has no spaces, because a space ends the machine ID in a record. Records that carry this ID
// belong to a host whose processes can't be checked from here.
constexpr const char *kOtherMachine = "uuid=00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff";

class FileLockPrimitiveTest : public fileLockTest::FileLockFixture {
 protected:
  // The last field of a record this process writes. It ties the pid to one process creation time,
  // so that a later process with the same pid can be told apart.
  std::string Payload() const {
    return "pc=" + std::to_string(FileLockProcessCreationTime(getpid()));
  }
};

// ---- Sharing and conflicts between processes ----

TEST_F(FileLockPrimitiveTest, TwoProcessesShareASharedLock) {
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  // The second locker must be another process, since both locks would otherwise belong to one
  // owner. Its exit code carries the result back, 0 meaning granted with both records present.
  int code = RunInChild([&]() {
    int got = FileLock_Lock(path_.c_str(), TRUE, 0);
    return got == 1 && Entries('M').size() == 2 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileLockPrimitiveTest, ExclusiveBehindSharedHolderGivesUpAfterTheWaitAndLeavesNoRecord) {
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  // The child's counting sleep tells how long it would have waited: with
  // 2500 ms allowed, 21 waits of 100 ms, then 200 and 300 ms.
  int code = RunInChild([&]() {
    int got = FileLock_Lock(path_.c_str(), FALSE, 2500);
    // An exit code holds only 8 bits, so the total is sent in units of 100 ms: 2100 + 200 + 300 =
    // 2600 ms becomes 26. 255 marks a wrong lock result.
    return got == 0 ? (int)(sleepLog.total / 100) : 255;
  });
  EXPECT_EQ(code, 26);
  EXPECT_EQ(Entries('M').size(), 1u);

  // With no wait allowed, the request must fail without a single sleep and still take its own
  // record away.
  code = RunInChild([&]() {
    int got = FileLock_Lock(path_.c_str(), FALSE, 0);
    return got == 0 && sleepLog.calls == 0 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Entries('M').size(), 1u);
}

TEST_F(FileLockPrimitiveTest, LongWaitsAreSleptInSlicesOfAtMost900ms) {
  ASSERT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  int code = RunInChild([&]() {
    int got = FileLock_Lock(path_.c_str(), TRUE, 20000);
    // The total may pass the limit, as the last slice is slept whole, but no slice may be longer
    // than 900 ms.
    return got == 0 && sleepLog.longest <= 900 && sleepLog.total > 20000 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileLockPrimitiveTest, WaiterGetsTheLockWhenTheHolderLeaves) {
  // The fields after the machine ID are pid 1, Lamport number 1 and type X for exclusive, followed
  // by an empty payload.
  PutRecord("M00001.lck", std::string(kOtherMachine) + " 1 1 X ");
  // The holder unlocks while we wait.
  sleepLog.onSleep = [](uint32 call) {
    if (call == 3) {
      std::string dir = getenv("FILELOCK_TEST_DIR");
      unlink((dir + "/M00001.lck").c_str());
    }
  };
  // Must be set before the lock call: the hook reads the variable during the wait to find the
  // directory.
  setenv("FILELOCK_TEST_DIR", lockDir_.c_str(), 1);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 2500), 1);
  EXPECT_EQ(sleepLog.calls, 3u);
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

// The holder leaves and a later request takes its member number while we
// wait: the record under that name is not the one we waited for, and the
// later request waits for us in turn.
TEST_F(FileLockPrimitiveTest, WaiterIsNotHeldByALaterRecordUnderTheSameName) {
  PutRecord("M00001.lck", std::string(kOtherMachine) + " 1 1 X ");
  setenv("FILELOCK_TEST_DIR", lockDir_.c_str(), 1);
  sleepLog.onSleep = [](uint32 call) {
    if (call == 3) {
      std::string dir = getenv("FILELOCK_TEST_DIR");
      // Our request saw only number 1, so it drew 2. The new record under the same name has 7,
      // which is higher, so ours goes first.
      fileLockTest::WriteBytes(dir + "/M00001.lck", Record(std::string(kOtherMachine) + " 2 7 X "));
    }
  };
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 2500), 1);
  EXPECT_EQ(sleepLog.calls, 3u);
  EXPECT_EQ(ReadBytes(Entry("M00001.lck")), Record(std::string(kOtherMachine) + " 2 7 X "));
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

pid_t holderToKill;
std::string laterRecord;

// Reaps the holder before writing the new record: a killed child that nobody has waited for still
// occupies its pid and could pass for a live process.
void HolderDiesAndALaterRequestTakesItsNumber(uint32 call) {
  if (call == 2) {
    kill(holderToKill, SIGKILL);
    int status;
    waitpid(holderToKill, &status, 0);
    WriteBytes(std::string(getenv("FILELOCK_TEST_DIR")) + "/M00001.lck", Record(laterRecord));
  }
}

// The owner of the record we waited for died, and its number now holds a
// live process's later record: that record is no stale one to delete.
TEST_F(FileLockPrimitiveTest, LiveRecordThatTookADeadHoldersNumberIsKept) {
  holderToKill = fork();
  ASSERT_GE(holderToKill, 0);
  if (holderToKill == 0) {
    pause();
    _exit(0);
  }
  // Carries this machine's ID, so the owner can be looked up and found dead, unlike the records of
  // the other machine.
  PutRecord("M00001.lck", machineID_ + " " + std::to_string(holderToKill) + " 1 X ");
  // The parent's pid belongs to a process that is alive and isn't ours. Number 9 is above the 2 we
  // draw after seeing 1, so this request doesn't block us.
  laterRecord = machineID_ + " " + std::to_string(getppid()) + " 9 X ";
  setenv("FILELOCK_TEST_DIR", lockDir_.c_str(), 1);
  sleepLog.onSleep = HolderDiesAndALaterRequestTakesItsNumber;
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 2500), 1);
  EXPECT_EQ(ReadBytes(Entry("M00001.lck")), Record(laterRecord));
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
}

// A quarter of each wait, really slept: the lock's timing keeps its shape.
void QuarterSleep(uint32 ms) {
  // usleep takes microseconds: a wait of 100 ms becomes 25000 us, or 25 ms.
  usleep(ms * 250);
}

// One locker: a new process that takes the exclusive lock without a limit
// on its wait, checks that nobody else holds it, and unlocks. Its exit code
// says what went wrong.
int LockOnceInANewProcess(const std::string &path, const std::string &inside) {
  // Empties the stdio buffers before the fork, so that the child doesn't inherit pending output
  // and print it a second time.
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) {
    return 99;
  }
  if (pid == 0) {
    int got = FileLock_Lock(path.c_str(), FALSE, 0xFFFFFFFF);
    if (got != 1) {
      // The remainder keeps the code within the 8 bits of an exit status. An errno of 13, for
      // example, comes back as 23 here, and as 123 from a failed unlock.
      _exit(got == 0 ? 1 : 10 + (-got) % 100);  // 10 + errno
    }
    // O_EXCL makes the open fail if the marker exists, so two holders at the same time are
    // noticed. The short sleep below widens the window in which they could meet.
    int fd = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      _exit(2);  // another holder is inside
    }
    close(fd);
    usleep(2000);
    // The marker has to go before the unlock; otherwise the next holder could enter, find it and
    // report a conflict that never was.
    unlink(inside.c_str());
    got = FileLock_Unlock(path.c_str());
    _exit(got == 0 ? 0 : 110 + (-got) % 100);  // 110 + errno
  }
  int status;
  // Tries again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Contenders that each start new processes one after the other to take the
// exclusive lock, as programs run again and again do. Member numbers are
// freed all the time and taken again by newer requests, which must not
// leave anyone waiting for ever.
TEST_F(FileLockPrimitiveTest, ManyContendersWithoutAWaitLimitAllGetTheirTurns) {
  constexpr int kContenders = 6;
  constexpr int kRounds = 8;
  constexpr int kBoundSeconds = 120;
  std::string inside = dir_.File("inside");
  std::vector<pid_t> groups;
  for (int i = 0; i < kContenders; i++) {
    fflush(NULL);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Both the child and the parent set the group, so it exists whichever of them runs first.
      // The lockers forked later inherit it.
      setpgid(0, 0);  // the test can stop the contender with its lockers
      // Set in the child only, so the other tests keep the counting sleep. Real sleeps are needed
      // here because the contenders have to let each other run.
      fileLockTestHooks.sleepMs = QuarterSleep;
      for (int r = 0; r < kRounds; r++) {
        int code = LockOnceInANewProcess(path_, inside);
        if (code != 0) {
          _exit(code);
        }
      }
      _exit(0);
    }
    setpgid(pid, pid);
    groups.push_back(pid);
  }
  // -1 marks a contender that hasn't been reaped yet.
  std::vector<int> codes(kContenders, -1);
  int left = kContenders;
  // Polls every 10 ms, so 12000 ticks make up the 120 seconds. WNOHANG keeps one stuck contender
  // from hiding the end of the others.
  for (int tick = 0; left > 0 && tick < kBoundSeconds * 100; tick++) {
    for (int i = 0; i < kContenders; i++) {
      int status;
      if (codes[i] == -1 && waitpid(groups[i], &status, WNOHANG) == groups[i]) {
        // A contender killed by a signal gives 128 plus its number, such as 137 for SIGKILL.
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        left--;
      }
    }
    usleep(10000);
  }
  for (int i = 0; i < kContenders; i++) {
    if (codes[i] == -1) {
      // The negative pid signals the whole group, so a locker that is still waiting dies together
      // with its contender.
      kill(-groups[i], SIGKILL);
      int status;
      waitpid(groups[i], &status, 0);
    }
  }
  EXPECT_EQ(left, 0) << "contenders still waiting after " << kBoundSeconds << " s: a deadlock";
  for (int i = 0; i < kContenders; i++) {
    // A contender that ran out of time keeps -1 and is already counted in left, so only real
    // failure codes are reported here.
    EXPECT_TRUE(codes[i] == 0 || codes[i] == -1) << "contender " << i << ": " << codes[i];
  }
  // The last unlock removes the directory, so a leftover one would mean that some request didn't
  // clean up.
  EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockPrimitiveTest, SameProcessCannotAddExclusiveToItsSharedLock) {
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  // Refused at once despite the 2500 ms allowed: the process would be waiting for its own shared
  // lock, which can't go away while it waits.
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 2500), 0);
  EXPECT_EQ(sleepLog.calls, 0u);
  EXPECT_EQ(Entries('M').size(), 1u);
}

// ---- Records of dead owners ----

TEST_F(FileLockPrimitiveTest, HolderKilledWithSigkillIsCleanedUpByTheNextLocker) {
  // The pipe tells the parent when the child has its lock; without it the parent could try first
  // and win.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = FileLock_Lock(path_.c_str(), FALSE, 0) == 1 ? 'y' : 'n';
    (void)write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 0);  // held while it lives
  kill(child, SIGKILL);
  int status;
  // Reaping comes before the next lock attempt, because an unreaped child still has its pid and
  // would look alive.
  waitpid(child, &status, 0);

  LogCapture capture;
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  EXPECT_TRUE(capture.Logged("; invalid executionID.\n"));
  ASSERT_EQ(Entries('M').size(), 1u);
  // One record is left and it bears our pid, so the dead child's was removed and not merely
  // outranked.
  EXPECT_NE(ReadBytes(Entry(Entries('M')[0])).find(" " + OurPid() + " "), std::string::npos);
}

// Both records must go even with no wait allowed. In the second case the pid is alive, being our
// own, but the creation time in pc=1 isn't that of this process, so the record counts as stale.
TEST_F(FileLockPrimitiveTest, StaleRecordsOfThisMachineAreRemoved) {
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"dead pid", machineID_ + " " + std::to_string(DeadPid()) + " 4 X pc=1"},
      {"reused pid", machineID_ + " " + OurPid() + " 4 X pc=1"},
  };
  for (const Case &c : cases) {
    PutRecord("M00009.lck", c.text);
    EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1) << c.what;
    EXPECT_FALSE(Exists(Entry("M00009.lck"))) << c.what;
    EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0) << c.what;
    EXPECT_FALSE(Exists(lockDir_)) << c.what;
  }
}

// The pid is dead on this machine, but that says nothing about the other one, so the record keeps
// blocking. Unlock finds no record of ours and gives -ENOENT, leaving the foreign one untouched.
TEST_F(FileLockPrimitiveTest, RecordOfAnotherMachineIsNeverRemoved) {
  std::string text = std::string(kOtherMachine) + " " + std::to_string(DeadPid()) + " 1 X pc=1";
  PutRecord("M00007.lck", text);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 1000), 0);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 0);
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), -ENOENT);
  EXPECT_EQ(ReadBytes(Entry("M00007.lck")), Record(text));
  EXPECT_EQ(Entries('M').size(), 1u);
}

// ---- The on-disk record ----

TEST_F(FileLockPrimitiveTest, RecordIsExactly512BytesOfTextAndNuls) {
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  std::vector<std::string> records = Entries('M');
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> bytes;
  for (const std::string &name : records) {
    bytes.push_back(ReadBytes(Entry(name)));
    ASSERT_EQ(bytes.back().size(), 512u);
  }
  // Directory order follows the member numbers, not the order of locking. Sorting by content puts
  // Lamport number 1 before 2, as the texts are equal up to there.
  std::sort(bytes.begin(), bytes.end());
  // Machine ID, pid, Lamport number (one above the largest seen), type,
  // payload; NULs to the end.
  std::string prefix = machineID_ + " " + OurPid() + " ";
  std::string first = prefix + "1 S " + Payload();
  std::string second = prefix + "2 S " + Payload();
  EXPECT_EQ(bytes[0], std::string(first) + std::string(512 - first.size(), '\0'));
  EXPECT_EQ(bytes[1], std::string(second) + std::string(512 - second.size(), '\0'));
  // Fields are separated by spaces, so one inside the machine ID would shift all the fields after
  // it.
  EXPECT_EQ(machineID_.find(' '), std::string::npos);
}

// ---- Strays in the lock directory ----

TEST_F(FileLockPrimitiveTest, StrayEntriesAreDeletedByTheNextScan) {
  MakeLockDir();
  // Each name breaks the pattern of a known letter, five digits and .lck in one way: no pattern at
  // all, four digits, a wrong letter, a longer suffix, a lower-case letter. The directory made
  // below has a letter among its digits.
  const char *strays[] = {"junk", "M0001.lck", "X00001.lck", "M00001.lckx", "m00001.lck"};
  for (const char *name : strays) {
    WriteBytes(Entry(name), "x");
  }
  ASSERT_EQ(mkdir(Entry("D1234a.lck").c_str(), 0755), 0);
  LogCapture capture;
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  for (const char *name : strays) {
    EXPECT_FALSE(Exists(Entry(name))) << name;
  }
  EXPECT_FALSE(Exists(Entry("D1234a.lck")));
  EXPECT_TRUE(capture.Logged("; invalid file name.\n"));
}

// A plain file under the directory's name counts as a holder that never leaves: the result is busy
// with or without a wait, and its content is kept.
TEST_F(FileLockPrimitiveTest, RegularFileInPlaceOfTheLockDirectoryIsBusy) {
  WriteBytes(lockDir_, "old");
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 0);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 2500), 0);
  EXPECT_EQ(ReadBytes(lockDir_), "old");
}

TEST_F(FileLockPrimitiveTest, StalledChooserIsRemovedWithItsFilesAfterItsAge) {
  MakeLockDir();
  // A D directory announces a locker that is still choosing its number, and the E file is its
  // unfinished record. Scanners have to wait for it, since its number could turn out lower than
  // theirs.
  ASSERT_EQ(mkdir(Entry("D04242.lck").c_str(), 0755), 0);
  WriteBytes(Entry("E04242.lck"), "half");
  LogCapture capture;
  // The limit of 0 ms doesn't cover waiting for a chooser, so the call still sleeps 42 * 200 =
  // 8400 ms on the counting clock.
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  EXPECT_FALSE(Exists(Entry("D04242.lck")));
  EXPECT_FALSE(Exists(Entry("E04242.lck")));
  // It is dropped after 41 scan cycles of 200 ms (some 8.2 s); one more
  // cycle finds the directory clear.
  EXPECT_EQ(sleepLog.total, 42u * 200);
  EXPECT_TRUE(capture.Logged("FILE: Scanner discarding 4242 data from '" + lockDir_ + "'.\n"));
}

TEST_F(FileLockPrimitiveTest, ChooserThatFinishesIsWaitedForOnly) {
  MakeLockDir();
  ASSERT_EQ(mkdir(Entry("D04242.lck").c_str(), 0755), 0);
  setenv("FILELOCK_TEST_DIR", lockDir_.c_str(), 1);
  // Runs on both sleeps; the second rmdir finds nothing and its failure doesn't matter.
  sleepLog.onSleep = [](uint32) {
    rmdir((std::string(getenv("FILELOCK_TEST_DIR")) + "/D04242.lck").c_str());
  };
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  // One cycle sees it, the next sees it gone and forgets it.
  EXPECT_EQ(sleepLog.total, 2u * 200);
}

// A record of any size but 512 bytes gives -EIO, and one of the right size with bad fields gives
// -EINVAL. After the error only the planted record may remain, with nothing of the caller's own.
TEST_F(FileLockPrimitiveTest, MalformedRecordsAreErrorsOfTheScan) {
  struct Case {
    const char *what;
    std::string bytes;
    int error;
  } cases[] = {
      {"short", "abc", -EIO},
      {"long", std::string(513, 'a'), -EIO},
      {"missing field", Record(machineID_ + " 1 2"), -EINVAL},
      {"bad Lamport number", Record(machineID_ + " 1 2x S"), -EINVAL},
      {"bad lock type", Record(machineID_ + " 1 2 Q"), -EINVAL},
  };
  for (const Case &c : cases) {
    MakeLockDir();
    WriteBytes(Entry("M00003.lck"), c.bytes);
    EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), c.error) << c.what;
    EXPECT_TRUE(Entries('M').size() == 1 && Entries('E').empty() && Entries('D').empty()) << c.what;
    ASSERT_EQ(unlink(Entry("M00003.lck").c_str()), 0);
    // rmdir works only on an empty directory, so this also proves that no other entry was left,
    // and it clears the way for the next case.
    ASSERT_EQ(rmdir(lockDir_.c_str()), 0) << c.what;
  }
}

// Lets the chooser finish and plants a 5-byte record in the same sleep, so the scan fails only
// after the wait has begun.
void BreakTheDirectoryOnFirstSleep(uint32 call) {
  if (call == 1) {
    std::string dir = getenv("FILELOCK_TEST_DIR");
    rmdir((dir + "/D04242.lck").c_str());
    fileLockTest::WriteBytes(dir + "/M00003.lck", "short");
  }
}

TEST_F(FileLockPrimitiveTest, FailedWaitLeavesNoRecordBehind) {
  MakeLockDir();
  ASSERT_EQ(mkdir(Entry("D04242.lck").c_str(), 0755), 0);
  setenv("FILELOCK_TEST_DIR", lockDir_.c_str(), 1);
  sleepLog.onSleep = BreakTheDirectoryOnFirstSleep;
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), -EIO);
  // The caller's own record was in place when the wait failed, and must have been withdrawn;
  // otherwise it would block others while its process lives.
  EXPECT_EQ(Entries('M'), std::vector<std::string>{"M00003.lck"});
}

// ---- Unlocking and deleting ----

TEST_F(FileLockPrimitiveTest, EachUnlockReleasesOneLockOfTheProcess) {
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), -ENOENT);
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
  EXPECT_EQ(Entries('M').size(), 1u);
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
  EXPECT_FALSE(Exists(lockDir_));
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), -ENOENT);
}

// The delete returns 0 whether or not the file goes, so a caller can't tell from the result; the
// test looks at the file itself.
TEST_F(FileLockPrimitiveTest, DeleteFileOnlyUnderTheCallersSoleLock) {
  WriteBytes(path_, "data");
  // Another machine's lock alone: the file stays.
  PutRecord("M00007.lck", std::string(kOtherMachine) + " 1 1 S ");
  EXPECT_EQ(FileLock_DeleteFileQMR(path_.c_str()), 0);
  EXPECT_TRUE(Exists(path_));
  // Ours beside it: still two holders.
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  EXPECT_EQ(FileLock_DeleteFileQMR(path_.c_str()), 0);
  EXPECT_TRUE(Exists(path_));
  // Ours alone: the file goes, the lock stays until unlocked.
  ASSERT_EQ(unlink(Entry("M00007.lck").c_str()), 0);
  EXPECT_EQ(FileLock_DeleteFileQMR(path_.c_str()), 0);
  EXPECT_FALSE(Exists(path_));
  // The delete may not leave a chooser directory behind, as later lockers would wait for it.
  EXPECT_TRUE(Entries('D').empty());
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
  EXPECT_FALSE(Exists(lockDir_));
}

// ---- Paths and permissions ----

TEST_F(FileLockPrimitiveTest, BadPathsAreErrors) {
  // The slash and 1008 letters make a path of 1009 characters, which is refused as too long.
  EXPECT_EQ(FileLock_Lock(("/" + std::string(1008, 'a')).c_str(), TRUE, 0), -ENAMETOOLONG);
  EXPECT_EQ(FileLock_Lock(dir_.File("missing/disk").c_str(), TRUE, 0), -ENOENT);
  EXPECT_EQ(FileLock_Lock(NULL, TRUE, 0), -EINVAL);
  EXPECT_EQ(FileLock_Unlock(NULL), -EINVAL);
  EXPECT_EQ(FileLock_DeleteFileQMR(NULL), -EINVAL);
}

TEST_F(FileLockPrimitiveTest, RelativePathLocksItsFullForm) {
  // The working directory belongs to the whole process, so it is changed in a child only.
  int code = RunInChild([&]() {
    if (chdir(dir_.path().c_str()) != 0) {
      return 2;
    }
    return FileLock_Lock("disk", FALSE, 0) == 1 && Entries('M').size() == 1 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileLockPrimitiveTest, LockDirectoryHonoursTheUmask) {
  int code = RunInChild([&]() {
    umask(027);
    if (FileLock_Lock(path_.c_str(), FALSE, 0) != 1) {
      return 1;
    }
    struct stat st;
    // 0777 without the bits of 027 leaves 0750.
    if (stat(lockDir_.c_str(), &st) != 0 || (st.st_mode & 07777) != 0750) {
      return 2;
    }
    // umask returns the mask it replaces, so this shows that locking left 027 in force.
    return umask(0) == 027 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileLockPrimitiveTest, PlantedLinkAtTheRecordNameIsNotFollowed) {
  std::string victim = dir_.File("victim");
  WriteBytes(victim, "precious");
  MakeLockDir();
  // Draws from a copy of the seed, which leaves the real one where it was. The next lock then
  // draws the same number and meets the planted link.
  uint32 seed = *FileLockMemberSeed(machineID_.c_str());
  uint32 next = FileLockDrawMemberNumber(&seed, machineID_.c_str());
  char name[16];
  snprintf(name, sizeof name, "E%05u.lck", next);
  ASSERT_EQ(symlink(victim.c_str(), Entry(name).c_str()), 0);

  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  EXPECT_EQ(ReadBytes(victim), "precious");
  // The record is written under its E name and ends up under the M name with the same number,
  // where it must be a regular file and not the link.
  name[0] = 'M';
  struct stat st;
  ASSERT_EQ(lstat(Entry(name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FileLockPrimitiveTest, PlantedLinkInPlaceOfTheLockDirectoryIsNotFollowed) {
  std::string elsewhere = dir_.File("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), lockDir_.c_str()), 0);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  struct stat st;
  ASSERT_EQ(lstat(lockDir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Succeeds only if the directory is empty.
  EXPECT_EQ(rmdir(elsewhere.c_str()), 0);  // nothing was put there
}

TEST_F(FileLockPrimitiveTest, UnwritableDirectoryGrantsSharedAndRefusesExclusive) {
  std::string locked = dir_.File("ro");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  // The other user needs to pass through the parent directory; without this, both calls could fail
  // for a different reason than the one tested.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string file = locked + "/disk";
  int code = RunAsNobody([&]() {
    // A shared lock is granted even though no record can be written, so a reader can still open
    // files in a read-only place. An exclusive one needs its record and gets -EACCES.
    if (FileLock_Lock(file.c_str(), TRUE, 0) != 1) {
      return 1;
    }
    return FileLock_Lock(file.c_str(), FALSE, 0) == -EACCES ? 0 : 2;
  });
  if (code == testSupport::kChildCannotSetUp) {
    GTEST_SKIP() << "cannot drop privileges";
  }
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(file + ".lck"));
}

}  // namespace
