// Fixture of the log tests: a scratch directory, a fresh log record and
// settings, and file helpers.
#ifndef LOG_TEST_SUPPORT_H
#define LOG_TEST_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "configTestHook.h"
#include "logInt.h"
#include "msg.h"
#include "preference.h"

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/logtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Starts from a default record with no settings loaded, so one test's log state and
    // configuration cannot reach the next.
    ResetLog();
    ConfigTestHook_Clear();
    ConfigTestHook_LoadNoFiles();
    Msg_Reset(FALSE);
  }

  void TearDown() override {
    ResetLog();
    ConfigTestHook_Clear();
    Preference_Exit();
    Msg_Reset(FALSE);
    std::filesystem::remove_all(dir_);
  }

  // LogExit frees the names but leaves the descriptor open, so it is closed here. Both steps come
  // before the record is overwritten, which would otherwise lose the last reference to them.
  static void ResetLog() {
    LogExit(&logState);
    if (logState.fd >= 0) {
      close(logState.fd);
    }
    logState = LogState{};
    logClock = savedClock_;
  }

  // Lines without time stamp or thread name, so texts compare exactly.
  static void PlainLines() {
    ConfigTestHook_Set("log.timeStamp", "FALSE");
    ConfigTestHook_Set("log.threadName", "FALSE");
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  // Opens `path` as the log (appending, no backups, no throttling).
  static Bool InitFile(const std::string &path, Bool append = TRUE, int keepOld = 0,
                       Bool switchMode = FALSE, uint32 rotateSize = 0) {
    // The two zeros after keepOld are the throttle threshold and rate; a rate of 0 keeps
    // LogWriteLogFile from calling Throttle.
    return Log_InitEx(path.c_str(), NULL, NULL, "app", "1.0", TRUE, append, keepOld, 0, 0,
                      switchMode, rotateSize);
  }

  // Makes `path` the log file (see LogSwitchFile).
  static Bool SwitchTo(const std::string &path, Bool switchMode) {
    // LogSwitchFile adopts the path or frees it, so it gets a heap copy of its own.
    return LogSwitchFile(&logState, strdup(path.c_str()), FALSE, switchMode);
  }

  // A file that cannot be opened reads as an empty string.
  static std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static bool Exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
  }

  // The file without its two header lines.
  static std::string Body(const std::string &path) {
    // With fewer than two line ends the result is empty, just as for a file that holds only its
    // header.
    std::string text = ReadFile(path);
    for (int i = 0; i < 2; i++) {
      size_t end = text.find('\n');
      if (end == std::string::npos) {
        return "";
      }
      text.erase(0, end + 1);
    }
    return text;
  }

  static std::string Pending() { return Msg_GetMessagesAndReset(); }

  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
      n++;
    }
    return n;
  }

  std::string dir_;
  // Captured at program start, before a test can replace the clock; ResetLog puts it back.
  static inline LogClockFunc savedClock_ = logClock;
};

#endif
