/*
 * Drives the log through its public calls and checks the file text, the pending messages and the
 * fields of logState. The cases follow a log file's life: open, switch, throttle, rotate, back up
 * and remove. Throttling tests replace logClock with a clock they move by hand, and backup tests
 * register a capture function to see what gets logged. Because logState is global, tests set its
 * fields only after the init, which would otherwise overwrite them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logTestSupport.h"

namespace {

// --- Safe open -------------------------------------------------------------

TEST_F(LogTest, SafeOpenRefusesASymbolicLinkWithoutTouchingItsTarget) {
  std::string target = Path("target");
  std::string link = Path("link.log");
  // The target does not exist, so an open with O_CREAT that followed the link would create it, and
  // the last check would see that.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(LogOpenNoSymlinkAttack(link.c_str()), -1);
  EXPECT_EQ(Pending(), "Log file '" + link + "' is a symbolic link.\n");
  EXPECT_FALSE(Exists(target));
}

TEST_F(LogTest, SafeOpenReportsAnOpenFailure) {
  std::string path = Path("none/a.log");
  EXPECT_EQ(LogOpenNoSymlinkAttack(path.c_str()), -1);
  EXPECT_EQ(Pending(), "Cannot open/create log file '" + path + "': No such file or directory\n");
}

TEST_F(LogTest, SafeOpenCreatesAndAppends) {
  std::string path = Path("a.log");
  WriteFile(path, "old\n");
  int fd = LogOpenNoSymlinkAttack(path.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new\n", 4), 4);
  close(fd);
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  EXPECT_EQ(Pending(), "");
}

TEST_F(LogTest, SymbolicLinkAsLogFileFailsInit) {
  std::string target = Path("target");
  std::string link = Path("link.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(InitFile(link));
  EXPECT_NE(Pending().find("is a symbolic link"), std::string::npos);
  EXPECT_FALSE(Exists(target));
}

// --- File switch -----------------------------------------------------------

TEST_F(LogTest, SwitchRenamesTheCurrentFile) {
  std::string first = Path("a.log");
  std::string second = Path("b.log");
  PlainLines();
  // Append off and switch mode on select the rename path, so the second file brings the header and
  // "one" with it.
  ASSERT_TRUE(InitFile(first, FALSE, 0, TRUE));
  Log("one\n");
  ASSERT_TRUE(SwitchTo(second, TRUE));
  Log("two\n");
  EXPECT_FALSE(Exists(first));
  EXPECT_EQ(Body(second), "one\ntwo\n");
  EXPECT_STREQ(Log_GetFileName(), second.c_str());
  EXPECT_EQ(logState.logSize, ReadFile(second).size());
}

TEST_F(LogTest, SwitchInAppendModeCopiesAfterTheNewFilesContent) {
  std::string first = Path("a.log");
  std::string second = Path("b.log");
  PlainLines();
  ASSERT_TRUE(InitFile(first, TRUE, 0, TRUE));
  Log("one\n");
  std::string firstText = ReadFile(first);
  WriteFile(second, "kept\n");
  ASSERT_TRUE(SwitchTo(second, TRUE));
  Log("two\n");
  EXPECT_FALSE(Exists(first));
  // Append mode rules out the rename, so the text is copied behind "kept". The copy brings the
  // header along, and no second one is written because a descriptor was already open.
  EXPECT_EQ(ReadFile(second), "kept\n" + firstText + "two\n");
}

TEST_F(LogTest, SwitchToAnotherNameOfTheSameFileCopiesNothing) {
  std::string first = Path("a.log");
  std::string second = Path("b.log");
  PlainLines();
  ASSERT_TRUE(InitFile(first, TRUE, 0, TRUE));
  Log("one\n");
  // A hard link gives one inode two names, which SameFile detects. Copying would double the text,
  // and the unlink after it would remove the first name.
  ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
  std::string before = ReadFile(first);
  ASSERT_TRUE(SwitchTo(second, TRUE));
  EXPECT_EQ(ReadFile(second), before);
  EXPECT_TRUE(Exists(first));
  EXPECT_STREQ(Log_GetFileName(), second.c_str());
}

TEST_F(LogTest, SwitchWithoutSwitchModeLeavesTheOldFile) {
  std::string first = Path("a.log");
  std::string second = Path("b.log");
  PlainLines();
  ASSERT_TRUE(InitFile(first));
  Log("one\n");
  // Without switch mode nothing is renamed or copied; the descriptor just moves to the new file.
  // That file gets no header, so its whole text is "two".
  ASSERT_TRUE(SwitchTo(second, FALSE));
  Log("two\n");
  EXPECT_EQ(Body(first), "one\n");
  EXPECT_EQ(ReadFile(second), "two\n");
}

std::string SwitchFailedText(const std::string &path) {
  return "Unable to open log file \"" + path +
         "\". Check your configuration to make sure that the path specified for the log file "
         "is valid, and that you have write privileges in this directory.\n";
}

TEST_F(LogTest, FailedSwitchKeepsTheCurrentFile) {
  std::string first = Path("a.log");
  std::string bad = Path("none/b.log");
  PlainLines();
  ASSERT_TRUE(InitFile(first));
  EXPECT_FALSE(SwitchTo(bad, FALSE));
  std::string pending = Pending();
  EXPECT_NE(pending.find(SwitchFailedText(bad)), std::string::npos) << pending;
  EXPECT_NE(pending.find("The current log file is still '" + first + "'.\n"), std::string::npos);
  // The descriptor is replaced only after the new open has succeeded, so logging goes on in the
  // first file.
  Log("still\n");
  EXPECT_EQ(Body(first), "still\n");
}

TEST_F(LogTest, SwitchModeReplacesAnOldFileWithBackups) {
  std::string path = Path("a.log");
  WriteFile(path, "previous run\n");
  PlainLines();
  ASSERT_TRUE(InitFile(path, FALSE, 3, TRUE));
  EXPECT_EQ(ReadFile(Path("a-0.log")), "previous run\n");
  EXPECT_EQ(Body(path), "");
}

TEST_F(LogTest, ExplicitNameAppendsToTheOldFile) {
  std::string path = Path("a.log");
  WriteFile(path, "previous run\n");
  PlainLines();
  ASSERT_TRUE(Log_InitForApp(path.c_str(), NULL, NULL, "app", "1.0"));
  // rfind with position 0 matches only at the start, so the header must directly follow the old
  // text.
  EXPECT_EQ(ReadFile(path).rfind("previous run\nLog for app", 0), 0u);
  EXPECT_FALSE(Exists(Path("a-0.log")));
}

// --- Throttling ------------------------------------------------------------

uint64 fakeNow;

// Replaces logClock so that a test decides how much time passes between two lines; it moves only
// when a test changes fakeNow.
uint64 FakeClock() {
  return fakeNow;
}

class LogThrottleTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    PlainLines();
    path_ = Path("t.log");
    ASSERT_TRUE(InitFile(path_));
    logClock = FakeClock;
    fakeNow = 1000 * kSecond;
    // Set after the init, which stores its own limits. Clearing bytesLogged lets the tests count
    // from zero, so the threshold is reached with the 100th line of 10 bytes.
    logState.throttleThreshold = 1000;
    logState.throttleBPS = 100;
    logState.bytesLogged = 0;
  }

  // `count` lines of 10 bytes at `seconds` apart.
  void LogLines(int count, uint64 seconds) {
    for (int i = 0; i < count; i++) {
      fakeNow += seconds * kSecond;
      Log("line %04d\n", i);
    }
  }

  static constexpr uint64 kSecond = 1000000;
  std::string path_;
};

TEST_F(LogThrottleTest, NothingIsDroppedBeforeTheThreshold) {
  LogLines(99, 0);  // 990 bytes at once: far above the rate, below the threshold
  EXPECT_EQ(Count(Body(path_), "line "), 99u);
  EXPECT_FALSE(logState.throttled);
}

TEST_F(LogThrottleTest, MarkerIsWrittenOnceAndOutputResumesWhenTheRateFalls) {
  LogLines(100, 0);  // reaches the threshold: first sample, rate measured from time 0
  LogLines(100, 0);  // within the sample period
  fakeNow += 6 * kSecond;
  LogLines(1, 0);  // 1010 bytes in 6 s: throttled
  EXPECT_TRUE(logState.throttled);
  // The 30th line comes exactly 60 seconds after the last sample, and the period has to be
  // exceeded, so even that line is dropped.
  LogLines(30, 2);  // dropped: the throttled sample period is 60 s
  EXPECT_TRUE(logState.throttled);
  EXPECT_EQ(Count(Body(path_), "line "), 200u);
  LogLines(1, 2);  // 310 bytes in 62 s: below the limit
  EXPECT_FALSE(logState.throttled);
  std::string body = Body(path_);
  EXPECT_EQ(Count(body, "<<< Log Throttled >>>"), 1u);
  EXPECT_EQ(Count(body, "line "), 201u);  // 200 before, and the one that found the rate low
  LogLines(3, 2);
  EXPECT_EQ(Count(Body(path_), "line "), 204u);
}

// Throttled output that a new init with a higher threshold left marked
// throttled: below the new threshold nothing is dropped.
TEST_F(LogThrottleTest, NothingIsDroppedBelowARaisedThreshold) {
  LogLines(200, 0);
  fakeNow += 6 * kSecond;
  LogLines(1, 0);
  ASSERT_TRUE(logState.throttled);
  ASSERT_TRUE(
      Log_InitEx(path_.c_str(), NULL, NULL, "app", "1.0", TRUE, TRUE, 0, 1000000, 100, FALSE, 0));
  ASSERT_TRUE(logState.throttled);
  LogLines(10, 0);
  EXPECT_EQ(Count(Body(path_), "line "), 210u);
}

TEST_F(LogThrottleTest, ClockGoingBackStartsANewSample) {
  LogLines(100, 0);
  // The last sample was taken at 1000 s and the clock now reads 500 s. The unsigned difference
  // would be a huge interval, so Throttle restarts the sample instead.
  fakeNow -= 500 * kSecond;
  LogLines(1, 0);
  EXPECT_EQ(logState.lastSampleTime, fakeNow);
  EXPECT_FALSE(logState.throttled);
}

TEST_F(LogThrottleTest, DisabledThrottlingWritesEverything) {
  Log_DisableThrottling();
  LogLines(300, 0);
  fakeNow += 6 * kSecond;
  LogLines(300, 0);
  EXPECT_EQ(Count(Body(path_), "line "), 600u);
}

// --- Rotation --------------------------------------------------------------

// Without backups the same file is reopened: it keeps what it holds, the
// count starts again at 0 and the header is written again.
TEST_F(LogTest, RotationWithoutBackupsReopensTheSameFileAndWritesTheHeader) {
  std::string path = Path("r.log");
  PlainLines();
  ASSERT_TRUE(InitFile(path, FALSE, 0, FALSE, 300));
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::string lines;
  for (int i = 0; i < 30; i++) {
    Log("line %04d\n", i);
    char line[16];
    snprintf(line, sizeof line, "line %04d\n", i);
    lines += line;
  }
  std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("Log for app", 0), 0u) << text;
  // 30 lines of 10 bytes plus the first header pass the 300 byte limit at least once, so a second
  // header must appear.
  EXPECT_GE(Count(text, "Log for app"), 2u) << text;
  // Every line is kept, in order, around the headers.
  std::string kept;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at) + 1;
    std::string line = text.substr(at, end - at);
    if (line.rfind("line ", 0) == 0) {
      kept += line;
    }
    at = end;
  }
  EXPECT_EQ(kept, lines);
  size_t lastHeader = text.rfind("Log for app");
  // logSize went back to 0 just before the last header, so it equals the bytes from that header to
  // the end, not the file size.
  EXPECT_EQ(logState.logSize, text.size() - lastHeader);
  EXPECT_LE(logState.logSize, 300u);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(Exists(Path("r-0.log")));
}

TEST_F(LogTest, RotationShiftsBackups) {
  std::string path = Path("r.log");
  PlainLines();
  // 60 lines of 10 bytes against a limit of 200 force at least two rotations, enough to fill both
  // backups; a third backup must not remain.
  ASSERT_TRUE(InitFile(path, FALSE, 2, FALSE, 200));
  for (int i = 0; i < 60; i++) {
    Log("line %04d\n", i);
  }
  EXPECT_NE(ReadFile(path).find("line 0059\n"), std::string::npos);
  for (const char *backup : {"r-0.log", "r-1.log"}) {
    SCOPED_TRACE(backup);
    EXPECT_EQ(ReadFile(Path(backup)).rfind("Log for app", 0), 0u);
  }
  EXPECT_FALSE(Exists(Path("r-2.log")));
}

TEST_F(LogTest, FailedRotationStopsLogging) {
  std::string path = Path("r.log");
  PlainLines();
  ASSERT_TRUE(InitFile(path, FALSE, 0, FALSE, 100));
  // Replace the file by a link: the reopen refuses it.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), path.c_str()), 0);
  // These lines add up to 200 bytes, past the limit of 100. The write that passes it tries to
  // reopen, is refused and closes the descriptor; later lines find fd at -1 and are discarded.
  for (int i = 0; i < 20; i++) {
    Log("line %04d\n", i);
  }
  EXPECT_EQ(logState.fd, -1);
  // The reopen's reason and the failed open, and nothing that calls the
  // file current: logging has stopped.
  EXPECT_EQ(Pending(), "Log file '" + path + "' is a symbolic link.\n" + SwitchFailedText(path));
}

// --- Backups ---------------------------------------------------------------

std::string logged;

void CaptureLog(const char *fmt, va_list args) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, args);
  logged += buf;
}

class LogBackupTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    logged.clear();
    Log_RegisterBasicFunctions(CaptureLog, NULL);
  }
  void TearDown() override {
    // The registration sits in the global logState, so it is undone before the base class cleans
    // up.
    Log_RegisterBasicFunctions(NULL, NULL);
    LogTest::TearDown();
  }
  // Creates each file with its own name as content.
  void Make(const std::vector<std::string> &names) {
    for (const std::string &n : names) {
      WriteFile(Path(n), n);
    }
  }
};

TEST_F(LogBackupTest, ShiftingKeepsTheNewestBackups) {
  // Each file holds its old name, so the content shows where it came from: a.log becomes a-0.log,
  // a-0.log becomes a-1.log, and the old a-2.log is gone.
  Make({"a.log", "a-0.log", "a-1.log", "a-2.log"});
  LogBackupOldLogs(Path("a.log").c_str(), 3, FALSE);
  EXPECT_FALSE(Exists(Path("a.log")));
  EXPECT_EQ(ReadFile(Path("a-0.log")), "a.log");
  EXPECT_EQ(ReadFile(Path("a-1.log")), "a-0.log");
  EXPECT_EQ(ReadFile(Path("a-2.log")), "a-1.log");
  EXPECT_FALSE(Exists(Path("a-3.log")));
  EXPECT_EQ(logged, "");
}

TEST_F(LogBackupTest, ShiftingLogsTheMissingOldestBackup) {
  // With keepOld 3 the oldest slot is a-2.log. It does not exist, so removing it fails with a
  // logged message, while the other renames go ahead.
  Make({"a.log", "a-0.log"});
  LogBackupOldLogs(Path("a.log").c_str(), 3, FALSE);
  EXPECT_EQ(ReadFile(Path("a-0.log")), "a.log");
  EXPECT_EQ(ReadFile(Path("a-1.log")), "a-0.log");
  EXPECT_EQ(logged,
            "LOG failed to remove " + Path("a-2.log") + " failed: No such file or directory\n");
}

TEST_F(LogBackupTest, ExtensionIsTakenFromTheLastComponentOnly) {
  // The only dot is in the directory name. Taken as an extension, it would put the number into the
  // directory part; instead the file becomes log-0.
  ASSERT_EQ(mkdir(Path("d.x").c_str(), 0700), 0);
  Make({"d.x/log"});
  LogBackupOldLogs(Path("d.x/log").c_str(), 1, FALSE);
  EXPECT_EQ(ReadFile(Path("d.x/log-0")), "d.x/log");
}

struct RenumberCase {
  const char *name;
  std::vector<std::string> existing;
  int keepOld;
  const char *renamed;               // the file's new name
  std::vector<std::string> present;  // other files afterwards
  std::vector<std::string> absent;
};

// Fast rotation leaves the backups in place and gives the file one more than the highest number
// found: a-3 and a-7 lead to a-8. keepOld counts the new backup, so 2 keeps a-7 and a-8. Names
// with another base or extension, or without a plain number, do not count, so in othersIgnored the
// highest is 2 and the result is a-3.log.
TEST_F(LogBackupTest, RenumberingTakesTheNextNumberAndDropsTheOldest) {
  const RenumberCase cases[] = {
      {"first", {"a.log"}, 3, "a-1.log", {}, {"a.log"}},
      {"next", {"a.log", "a-3.log", "a-7.log"}, 3, "a-8.log", {"a-3.log", "a-7.log"}, {"a.log"}},
      {"dropOldest", {"a.log", "a-3.log", "a-7.log"}, 2, "a-8.log", {"a-7.log"}, {"a-3.log"}},
      {"othersIgnored",
       {"a.log", "a-2.log", "a-9.logx", "a-x.log", "b-5.log", "a-+4.log"},
       1,
       "a-3.log",
       {"a-9.logx", "a-x.log", "b-5.log", "a-+4.log"},
       {"a-2.log"}},
  };
  for (const RenumberCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Make(c.existing);
    LogBackupOldLogs(Path("a.log").c_str(), c.keepOld, TRUE);
    for (const std::string &n : c.present) {
      EXPECT_TRUE(Exists(Path(n))) << n;
    }
    for (const std::string &n : c.absent) {
      EXPECT_FALSE(Exists(Path(n))) << n;
    }
    EXPECT_EQ(ReadFile(Path(c.renamed)), "a.log");
  }
  EXPECT_EQ(logged, "");
}

TEST_F(LogBackupTest, BackupOldFilesFollowsTheSettings) {
  // The row without settings expects the shifting scheme, whose first backup is number 0; fast
  // rotation starts at 1. A keepOld of "0" makes no backup and leaves the file in place, which the
  // NULL backup stands for.
  const struct {
    const char *keepOld;
    const char *fastRotation;
    const char *backup;
  } cases[] = {{NULL, NULL, "a-0.log"}, {"2", "TRUE", "a-1.log"}, {"0", NULL, NULL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.backup != NULL ? c.backup : "none");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    ConfigTestHook_Set("log.keepold", c.keepOld);
    ConfigTestHook_Set("log.fastRotation", c.fastRotation);
    Make({"a.log"});
    Log_BackupOldFiles(Path("a.log").c_str());
    EXPECT_EQ(Exists(Path("a.log")), c.backup == NULL);
    if (c.backup != NULL) {
      EXPECT_EQ(ReadFile(Path(c.backup)), "a.log");
    }
  }
}

// --- Removal ---------------------------------------------------------------

struct RemoveCase {
  const char *name;
  int keep;
  Bool alwaysKeep;
  Bool isTemp;
  Bool force;
  bool removed;
};

// keep is -1 for unset, 0 for off and 1 for on. Unset leaves the choice to isTemp, alwaysKeep
// overrides an off setting, and force overrides both.
TEST_F(LogTest, RemoveFileHonoursKeepSettings) {
  const RemoveCase cases[] = {
      {"keepUnsetNotTemp", -1, FALSE, FALSE, FALSE, false},
      {"keepUnsetTemp", -1, FALSE, TRUE, FALSE, true},
      {"keepSet", 1, FALSE, TRUE, FALSE, false},
      {"keepOff", 0, FALSE, FALSE, FALSE, true},
      {"alwaysKeep", 0, TRUE, TRUE, FALSE, false},
      {"forceOverKeep", 1, TRUE, FALSE, TRUE, true},
  };
  for (const RemoveCase &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    std::string path = Path(std::string(c.name) + ".log");
    ASSERT_TRUE(InitFile(path));
    // Set after InitFile, because the init stores its own keep and isTemp.
    logState.keep = c.keep;
    Log_SetAlwaysKeep(c.alwaysKeep);
    logState.isTemp = c.isTemp;
    // Keeping the file also returns TRUE, so the result alone does not show what happened; the
    // checks below do.
    EXPECT_TRUE(Log_RemoveFile(c.force));
    EXPECT_EQ(Exists(path), !c.removed);
    EXPECT_EQ(Log_GetFileName() == nullptr, c.removed);
    EXPECT_EQ(logState.fd == -1, c.removed);
  }
}

TEST_F(LogTest, RemoveFileReadsLogKeepAtInit) {
  std::string path = Path("a.log");
  ConfigTestHook_Set("log.keep", "FALSE");
  ASSERT_TRUE(InitFile(path));
  // An unset keep would be -1 and protect a file that is not temporary; the configured FALSE gives
  // 0, so the file is removed without force.
  EXPECT_EQ(logState.keep, 0);
  EXPECT_TRUE(Log_RemoveFile(FALSE));
  EXPECT_FALSE(Exists(path));
}

TEST_F(LogTest, RemoveFileWhenNotInitializedLogsAndSucceeds) {
  logged.clear();
  Log_RegisterBasicFunctions(CaptureLog, NULL);
  EXPECT_TRUE(Log_RemoveFile(TRUE));
  Log_RegisterBasicFunctions(NULL, NULL);
  EXPECT_EQ(logged, "LOG trying to remove log file when not initialized.\n");
}

TEST_F(LogTest, RemoveFileReportsAFailedRemoval) {
  std::string path = Path("a.log");
  ASSERT_TRUE(InitFile(path));
  // Deleting the file first makes the unlink inside Log_RemoveFile fail, and its return value
  // reports that.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(Log_RemoveFile(TRUE));
}

}  // namespace
