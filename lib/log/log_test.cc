/*
 * Drives the log through its public calls and compares what reaches real files, stderr, the
 * pending user messages and the global record. Most tests set configuration values first, because
 * the settings have to be in place when init runs, then open a file in the fixture's scratch
 * directory, log, and read the file back. Body strips the header so that message text compares
 * exactly, while the header tests read the whole file. The fixture renews the record between
 * tests; loops that init more than once call ResetLog themselves. The log-level test at the end
 * needs no fixture.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "hostinfo.h"
#include "logLevel.h"
#include "logTestSupport.h"
#include "productState.h"
#include "util.h"
#include "vthread.h"

namespace {

std::string handled;

// Serves as handler for both Log and Warning. It appends, so one string shows the text and the
// order of the calls; a message is cut to 255 bytes.
void Capture(const char *fmt, va_list args) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, args);
  handled += buf;
}

TEST_F(LogTest, HandlersTakeOverLogAndWarning) {
  std::string path = Path("a.log");
  PlainLines();
  ASSERT_TRUE(InitFile(path));
  // With quiet off, the empty stderr below proves that the handler replaces the echo, not that the
  // quiet setting hides it.
  Log_SetQuietWarning(FALSE);
  Log_RegisterBasicFunctions(Capture, Capture);
  handled.clear();
  testing::internal::CaptureStderr();
  Log("log %d\n", 1);
  Warning("warn %s\n", "two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(handled, "log 1\nwarn two\n");
  EXPECT_EQ(Body(path), "");
  Log_RegisterBasicFunctions(NULL, NULL);
}

struct WarningCase {
  const char *name;
  Bool quiet;
  const char *stderrText;
};

TEST_F(LogTest, WarningEchoesToStderrOnlyWhenNotQuiet) {
  const WarningCase cases[] = {
      {"quiet", TRUE, ""},
      {"audible", FALSE, "careful 3\n"},
  };
  EXPECT_TRUE(Log_GetQuietWarning());  // the starting state
  for (const WarningCase &c : cases) {
    SCOPED_TRACE(c.name);
    Log_SetQuietWarning(c.quiet);
    EXPECT_EQ(Log_GetQuietWarning(), c.quiet);
    testing::internal::CaptureStderr();
    Warning("careful %d\n", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
  }
}

TEST_F(LogTest, NothingIsWrittenBeforeInit) {
  Log("early\n");
  Warning("early\n");
  // With no file open, LogWriteLogFile returns before writing, so both calls above are harmless.
  EXPECT_EQ(logState.fd, -1);
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

TEST_F(LogTest, WarningGoesToTheFileToo) {
  std::string path = Path("a.log");
  PlainLines();
  ASSERT_TRUE(InitFile(path));
  Warning("w %d\n", 1);
  EXPECT_EQ(Body(path), "w 1\n");
}

TEST_F(LogTest, LongMessageIsCutTo4095Bytes) {
  std::string path = Path("a.log");
  PlainLines();
  ASSERT_TRUE(InitFile(path));
  std::string big(5000, 'x');
  Log("%s", big.c_str());
  // The 4096-byte format buffer gives its last byte to the terminating null, so 4095 of the 5000
  // characters remain.
  EXPECT_EQ(Body(path), big.substr(0, 4095));
}

TEST_F(LogTest, HeaderNamesAppVersionBuildAndHost) {
  std::string path = Path("a.log");
  PlainLines();
  ASSERT_TRUE(InitFile(path));
  const char *host = Hostinfo_NameGet();
  std::string expected = "Log for app pid=" + std::to_string(getpid()) +
                         " version=1.0 build=build-51348 option=Release\nHostname=" +
                         (host != NULL ? host : "(Unknown)") + "\n";
  EXPECT_EQ(ReadFile(path), expected);
}

TEST_F(LogTest, InitUsesTheProductNameAndVersion) {
  std::string path = Path("a.log");
  PlainLines();
  ASSERT_TRUE(Log_Init(path.c_str(), NULL, NULL));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(ReadFile(path).rfind(std::string("Log for ") + ProductState_GetName() + " pid=", 0),
            0u);
  EXPECT_NE(ReadFile(path).find(std::string("version=") + ProductState_GetVersion()),
            std::string::npos);
}

struct PrefixCase {
  const char *name;
  const char *timeStamp;
  const char *millisec;
  const char *threadName;
  const char *linePattern;  // one line "x" with its prefix
};

TEST_F(LogTest, EveryLineOfAMessageGetsThePrefix) {
  const std::string stamp = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";
  // STAMP stands for the time pattern and is replaced in the loop. In "threadOnly" milliseconds
  // are on but have no effect, because LinePrefix adds them only to an existing time stamp.
  const PrefixCase cases[] = {
      {"all", "TRUE", "TRUE", "TRUE", "STAMP\\.[0-9]{3}: app\\| x"},
      {"noMillis", "TRUE", "FALSE", "TRUE", "STAMP: app\\| x"},
      {"noThread", "TRUE", "TRUE", "FALSE", "STAMP\\.[0-9]{3}: x"},
      {"threadOnly", "FALSE", "TRUE", "TRUE", "app\\| x"},
      {"none", "FALSE", "FALSE", "FALSE", "x"},
  };
  for (const PrefixCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's file and flags, so that each init starts from a fresh record.
    ResetLog();
    std::string path = Path(std::string(c.name) + ".log");
    ConfigTestHook_Set("log.timeStamp", c.timeStamp);
    ConfigTestHook_Set("log.millisec", c.millisec);
    ConfigTestHook_Set("log.threadName", c.threadName);
    ASSERT_TRUE(InitFile(path));
    Log("x\nx\nx\n");
    std::string line = std::regex_replace(std::string(c.linePattern), std::regex("STAMP"), stamp);
    // regex_match has to cover the entire body, so a line without its prefix, or any extra text,
    // fails the case.
    std::regex whole("(" + line + "\n){3}");
    std::string body = Body(path);
    EXPECT_TRUE(std::regex_match(body, whole)) << body;
  }
}

TEST_F(LogTest, UnfinishedLineIsContinuedWithoutPrefix) {
  std::string path = Path("a.log");
  ConfigTestHook_Set("log.timeStamp", "FALSE");
  ASSERT_TRUE(InitFile(path));
  // This leaves notBOL set, so "two" continues the line without a prefix. The line end after it
  // clears the flag, "three " gets a prefix, and "four" again continues.
  Log("one ");
  Log("two\nthree ");
  Log("four\n");
  EXPECT_EQ(Body(path), "app| one two\napp| three four\n");
}

TEST_F(LogTest, LongThreadNameIsCutToThePrefixLimit) {
  std::string path = Path("a.log");
  ConfigTestHook_Set("log.timeStamp", "FALSE");
  // LinePrefix allows 62 characters before the bar. Without a time stamp all of them are free for
  // the name, so its 31 characters appear in full.
  VThread_Init(5, std::string(31, 't').c_str());
  ASSERT_TRUE(InitFile(path));
  Log("x\n");
  // The thread name is not part of the log record and ResetLog does not restore it, so it is put
  // back for tests that expect "app".
  VThread_Init(3, "app");
  EXPECT_EQ(Body(path), std::string(31, 't') + "| x\n");
}

TEST_F(LogTest, DisabledLogCreatesAndWritesNothing) {
  std::string path = Path("a.log");
  // The first FALSE is the enable argument: init still succeeds, but no file is opened.
  ASSERT_TRUE(Log_InitEx(path.c_str(), NULL, NULL, "app", "1.0", FALSE, FALSE, 0, 0, 0, FALSE, 0));
  Log("x\n");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

TEST_F(LogTest, InitWithoutNameOrKeyOpensNoFile) {
  // With neither a file name nor a configuration key, init succeeds and marks the record
  // initialized while the descriptor stays -1. The later Log call is then dropped.
  ASSERT_TRUE(Log_InitEx(NULL, NULL, NULL, "app", "1.0", TRUE, FALSE, 0, 0, 0, TRUE, 0));
  EXPECT_TRUE(logState.initialized);
  EXPECT_EQ(logState.fd, -1);
  Log("nowhere\n");
}

TEST_F(LogTest, FailedInitLeavesTheLogUninitialized) {
  // The parent directory does not exist, so the open fails. Init has to undo the names it stored
  // and leave two messages pending: the system's reason and the advice to the user.
  std::string path = Path("missing/a.log");
  EXPECT_FALSE(InitFile(path));
  EXPECT_FALSE(logState.initialized);
  EXPECT_EQ(Log_GetFileName(), nullptr);
  EXPECT_EQ(logState.appName, nullptr);
  std::string pending = Pending();
  EXPECT_NE(pending.find("Cannot open/create log file '" + path + "': No such file or directory\n"),
            std::string::npos)
      << pending;
  EXPECT_NE(pending.find("Unable to open log file \"" + path + "\". Check your configuration"),
            std::string::npos)
      << pending;
}

TEST_F(LogTest, ConfiguredPathWins) {
  std::string path = Path("configured.log");
  ConfigTestHook_Set("test.logFile", path.c_str());
  // A usable directory is set as well, so the test shows that the configured path takes precedence
  // over it.
  Log_SetConfigDir(dir_.c_str());
  ASSERT_TRUE(Log_InitEx(NULL, "test.logFile", "sfx", "app", "1.0", TRUE, FALSE, 0, 0, 0, TRUE, 0));
  EXPECT_STREQ(Log_GetFileName(), path.c_str());
  EXPECT_FALSE(logState.isTemp);
}

TEST_F(LogTest, ConfigDirGivesTarnexLogThere) {
  const struct {
    const char *suffix;
    const char *name;
  } cases[] = {{"sfx", "/tarnex-sfx.log"}, {"", "/tarnex.log"}, {NULL, "/tarnex.log"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    // ResetLog has just freed the directory through LogExit, so it is set again for each case.
    Log_SetConfigDir(dir_.c_str());
    ASSERT_TRUE(
        Log_InitEx(NULL, "unset.key", c.suffix, "app", "1.0", TRUE, FALSE, 0, 0, 0, TRUE, 0));
    EXPECT_EQ(std::string(Log_GetFileName()), dir_ + c.name);
    EXPECT_FALSE(logState.isTemp);
  }
}

TEST_F(LogTest, WithoutConfigDirTheFileIsTemporaryAndNamedForUserAndPid) {
  // Set before the directory is asked for, so that the expected name and the log's own choice come
  // from the same environment.
  setenv("TMPDIR", dir_.c_str(), 1);
  char *tmpDir = Util_GetSafeTmpDir(TRUE);
  ASSERT_NE(tmpDir, nullptr);
  char *user = Util_ExpandString("$USER");
  std::string expected =
      std::string(tmpDir) + "/tarnex-sfx-" + user + "-" + std::to_string(getpid()) + ".log";
  free(tmpDir);
  free(user);
  ASSERT_TRUE(Log_InitEx(NULL, "unset.key", "sfx", "app", "1.0", TRUE, FALSE, 0, 0, 0, TRUE, 0));
  EXPECT_EQ(std::string(Log_GetFileName()), expected);
  EXPECT_TRUE(logState.isTemp);
  EXPECT_TRUE(Log_RemoveFile(FALSE));
  EXPECT_FALSE(Exists(expected));
  // The environment belongs to the whole process and would carry over into later tests.
  unsetenv("TMPDIR");
}

TEST_F(LogTest, ConfigDirTooLongIsABufferOverflow) {
  std::string longDir(1100, 'd');
  Log_SetConfigDir(longDir.c_str());
  // EXPECT_EXIT runs the block in a child process, so the panic does not end the test run. It
  // matches the pattern against the child's stderr only, hence the redirection of descriptor 1.
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the panic text goes to standard output
        (void)Log_InitEx(NULL, "unset.key", "", "app", "1.0", TRUE, FALSE, 0, 0, 0, TRUE, 0);
      },
      ::testing::ExitedWithCode(255), "logFile.cc:[0-9]+ Buffer too small 0x");
}

TEST_F(LogTest, ExitForgetsNamesButKeepsTheDescriptor) {
  std::string path = Path("a.log");
  PlainLines();
  Log_SetConfigDir(dir_.c_str());
  ASSERT_TRUE(InitFile(path));
  Log_Exit();
  EXPECT_FALSE(logState.initialized);
  EXPECT_EQ(Log_GetFileName(), nullptr);
  EXPECT_EQ(logState.configDir, nullptr);
  EXPECT_EQ(logState.appName, nullptr);
  // LogExit touches neither the descriptor nor the enable flag, which are all that LogWriteLogFile
  // checks before writing, so the next message still reaches the old file.
  EXPECT_GE(logState.fd, 0);
  Log("after\n");
  EXPECT_EQ(Body(path), "after\n");
}

TEST_F(LogTest, ReinitAfterExitStartsTheNewFile) {
  std::string first = Path("a.log");
  std::string second = Path("b.log");
  PlainLines();
  ASSERT_TRUE(InitFile(first));
  Log_Exit();
  // The first file's descriptor is still open after the exit, so "x" would land there if this init
  // did not move the log to the second file.
  ASSERT_TRUE(InitFile(second));
  Log("x\n");
  EXPECT_EQ(Body(first), "");
  EXPECT_EQ(Body(second), "x\n");
  EXPECT_TRUE(Exists(first));
}

TEST_F(LogTest, LockHookBracketsOperations) {
  // Static, because a lambda can convert to the plain function pointer LogLockFunc only when it
  // captures nothing.
  static int depth;
  static int calls;
  depth = 0;
  calls = 0;
  std::string path = Path("a.log");
  ASSERT_TRUE(InitFile(path));
  // Installed after init, so the locking done by init itself is not counted.
  logState.lockFunc = [](Bool lock) {
    depth += lock ? 1 : -1;
    calls++;
  };
  Log("x\n");
  Log_SetConfigDir("/d");
  EXPECT_EQ(depth, 0);
  // Two operations, each calling the hook once to lock and once to unlock.
  EXPECT_EQ(calls, 4);
  Log_Exit();  // clears the hook but still releases the lock it took
  // LogLockGuard copied the hook when it was built, so its destructor can unlock after LogExit has
  // cleared the field.
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(logState.lockFunc, nullptr);
}

TEST(LogLevelTest, InterfaceIsInert) {
  LogLevel_UserExtensionCreate();
  EXPECT_EQ(LogLevel_ExtensionCreate(), nullptr);
  EXPECT_EQ(LogLevel_LookUpOffset("disklib", "x"), 0);
  EXPECT_EQ(LogLevel_LookUpVar("disklib", "x"), logLevelState.initialLevels);
  EXPECT_EQ(logLevelPtr, logLevelState.initialLevels);
  // Remembered to show that the rejected LogLevel_Set leaves the level unchanged.
  int8 before = logLevelState.initialLevels[0];
  EXPECT_EQ(LogLevel_Set("disklib", "disklib", 5), -1);
  EXPECT_EQ(logLevelState.initialLevels[0], before);
  LogLevel_ExtensionDestroy();
  LogLevel_UserExtensionDestroy();
}

}  // namespace
