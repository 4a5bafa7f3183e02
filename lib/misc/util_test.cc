#include "util.h"

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "log.h"
#include "msg.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    if (old != NULL) {
      old_ = old;
    }
    if (value != NULL) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

std::string logged;

void CaptureLog(const char *fmt, va_list args) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, args);
  logged += buf;
}

// Frees an allocated result; "<NULL>" stands for NULL.
std::string Take(char *out) {
  if (out == NULL) {
    return "<NULL>";
  }
  std::string s = out;
  free(out);
  return s;
}

std::string Expand(const char *text) {
  return Take(Util_ExpandString(text));
}

std::string RealUserName() {
  struct passwd *pw = getpwuid(getuid());
  return pw != NULL ? pw->pw_name : "unknown";
}

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    Log_RegisterBasicFunctions(CaptureLog, CaptureLog);
    Msg_Reset(FALSE);
  }
  void TearDown() override { Log_RegisterBasicFunctions(NULL, NULL); }
};

struct ExpandCase {
  const char *name;
  const char *home;  // NULL: unset
  const char *text;
  std::string expected;
  std::string log;
};

TEST_F(ExpandTest, TildeAndVariablesExpand) {
  ScopedEnv noPid("PID", NULL);
  ScopedEnv noUser("USER", NULL);
  ScopedEnv var("EXPAND_TEST_VAR", "val");
  const std::string pid = std::to_string(getpid());
  const ExpandCase cases[] = {
      {"plain", "/h", "/a/b", "/a/b", ""},
      {"tilde", "/h", "~/x", "/h/x", ""},
      {"tildeAlone", "/h", "~", "/h", ""},
      {"tildeNoHome", NULL, "~/x", "~/x", "Could not expand environment variable HOME.\n"},
      {"tildeUser", "/h", "~root/x", std::string(getpwnam("root")->pw_dir) + "/x", ""},
      {"tildeUnknownUser", "/h", "~no_such_user_zz/x", "~no_such_user_zz/x",
       "Could not get information for user 'no_such_user_zz'.\n"},
      {"variable", "/h", "a$EXPAND_TEST_VAR-b", "aval-b", ""},
      {"homeUnset", NULL, "$HOME/x", "/x",
       "Environment variable 'HOME' not defined in '$HOME/x'.\n"},
      {"loneDollar", "/h", "cost$", "cost$", ""},
      {"dollarBeforeSlash", "/h", "a$/b", "a$/b", ""},
      {"pid", "/h", "x-$PID.log", "x-" + pid + ".log", ""},
      {"pidAnyCase", "/h", "$pid", pid, ""},
      {"user", "/h", "$USER", RealUserName(), ""},
      {"tildeNotLeading", "/h", "a/~/b$EXPAND_TEST_VAR", "a/~/bval", ""},
  };
  for (const ExpandCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    logged.clear();
    EXPECT_EQ(Expand(c.text), c.expected);
    EXPECT_EQ(logged, c.log);
  }
}

TEST_F(ExpandTest, EnvironmentPidWinsOverTheProcessId) {
  ScopedEnv pid("PID", "42");
  EXPECT_EQ(Expand("$PID"), "42");
}

TEST_F(ExpandTest, TooManyChunksIsRefused) {
  std::string text;
  for (int i = 0; i < 50; i++) {
    text += "/$B";  // two chunks each
  }
  ScopedEnv b("B", "b");
  EXPECT_EQ(Expand(text.c_str()).size(), 100u);
  text += "/";
  EXPECT_EQ(Expand(text.c_str()), "<NULL>");
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()),
            "Filename \"" + text + "\" has too many chunks.\n");
}

TEST_F(ExpandTest, NullTextGivesNull) {
  EXPECT_EQ(Util_ExpandString(NULL), nullptr);
}

// The safe temporary directory is cached for the process; each test works
// in its own TMPDIR, removed afterwards, so a cached path from an earlier
// test is no longer a directory and is dropped.
class SafeTmpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safetmp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    tmpdir_.emplace("TMPDIR", base_.c_str());
    Log_RegisterBasicFunctions(CaptureLog, CaptureLog);
  }
  void TearDown() override {
    Log_RegisterBasicFunctions(NULL, NULL);
    tmpdir_.reset();
    std::filesystem::remove_all(base_);
  }

  static std::string Get() { return Take(Util_GetSafeTmpDir(TRUE)); }

  static void ExpectPrivate(const std::string &dir) {
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  std::string First() const { return base_ + "/tarnex-" + EffectiveUser(); }

  static std::string EffectiveUser() {
    struct passwd *pw = getpwuid(geteuid());
    return pw != NULL ? pw->pw_name : "uid-" + std::to_string(geteuid());
  }

  std::string base_;
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(SafeTmpDirTest, CreatesAPrivateDirectoryNamedForTheUser) {
  std::string dir = Get();
  EXPECT_EQ(dir, First());
  ExpectPrivate(dir);
  EXPECT_EQ(Get(), dir);  // cached
}

TEST_F(SafeTmpDirTest, ExistingPrivateDirectoryIsReused) {
  ASSERT_EQ(mkdir(First().c_str(), 0700), 0);
  EXPECT_EQ(Get(), First());
}

struct UnsafeCase {
  const char *name;
  bool (*make)(const std::string &path, const std::string &base);  // true when made
};

TEST_F(SafeTmpDirTest, UnsafeFirstCandidateIsPassedOver) {
  const UnsafeCase cases[] = {
      {"openMode",
       [](const std::string &p, const std::string &) {
         return mkdir(p.c_str(), 0777) == 0 && chmod(p.c_str(), 0777) == 0;
       }},
      {"file",
       [](const std::string &p, const std::string &) {
         int fd = creat(p.c_str(), 0600);
         return fd >= 0 && close(fd) == 0;
       }},
      {"link",
       [](const std::string &p, const std::string &base) {
         std::string real = base + "/real";
         return mkdir(real.c_str(), 0700) == 0 && symlink(real.c_str(), p.c_str()) == 0;
       }},
  };
  for (const UnsafeCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base_);
    std::filesystem::create_directory(base_);
    ASSERT_TRUE(c.make(First(), base_));
    std::string dir = Get();
    EXPECT_EQ(dir.rfind(First() + "-", 0), 0u) << dir;
    EXPECT_GT(dir.size(), First().size() + 1);
    ExpectPrivate(dir);
  }
}

TEST_F(SafeTmpDirTest, CacheIsDroppedWhenTheDirectoryIsNoLongerSafe) {
  std::string dir = Get();
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  std::string again = Get();
  EXPECT_NE(again, dir);
  ExpectPrivate(again);
  chmod(dir.c_str(), 0700);
}

TEST_F(SafeTmpDirTest, DirectoryOfAnotherUserIsPassedOver) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs the right to give a directory away";
  }
  ASSERT_EQ(mkdir(First().c_str(), 0700), 0);
  ASSERT_EQ(chown(First().c_str(), 65534, 65534), 0);
  std::string dir = Get();
  EXPECT_EQ(dir.rfind(First() + "-", 0), 0u) << dir;
  ExpectPrivate(dir);
}

}  // namespace
