/*
 * Exercises the utility functions against the real host: its environment, user database, temporary
 * directories and block devices. Small helpers make this repeatable: ScopedEnv restores variables,
 * CaptureLog gathers log text in one shared string, and Take turns an allocated result into a
 * std::string and frees it. The fixtures register the log capture before a test and unregister it
 * afterwards. Tests that need root or a block device skip themselves when the host has none.
 */
#include "util.h"

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "hostFaults.h"
#include "log.h"
#include "msg.h"
#include "panicTestUtil.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps only the pointer to the name, so the name must outlive the object; the literals used
  // here do.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    if (old != NULL) {
      // Copied because the text getenv returns may change once setenv or unsetenv runs.
      old_ = old;
    }
    if (value != NULL) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was not set before, which differs from having been set to
    // an empty string.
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

// Shared by the tests that capture the log; text piles up until someone clears it.
std::string logged;

void CaptureLog(const char *fmt, va_list args) {
  char buf[512];
  // A message longer than 511 characters is cut before it is appended.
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

// A refused expansion shows up as "<NULL>", so it can be compared like any other result.
std::string Expand(const char *text) {
  return Take(Util_ExpandString(text));
}

// Looks up the real user id, whereas SafeTmpDirTest::EffectiveUser uses the effective one; the two
// can differ.
std::string RealUserName() {
  struct passwd *pw = getpwuid(getuid());
  return pw != NULL ? pw->pw_name : "unknown";
}

// Starts each test with an empty log string and a reset message list, so an expected message can
// be compared in full.
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    Log_RegisterBasicFunctions(CaptureLog, CaptureLog);
    Msg_Reset(FALSE);
  }
  void TearDown() override { Log_RegisterBasicFunctions(NULL, NULL); }
};

// One expansion with its exact result and exact log text; an empty log means nothing may be
// logged.
struct ExpandCase {
  const char *name;
  const char *home;  // NULL: unset
  const char *text;
  std::string expected;
  std::string log;
};

TEST_F(ExpandTest, TildeAndVariablesExpand) {
  // With PID and USER unset, $PID and $USER have to come from the process and the user database
  // instead of the caller's environment.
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
    // Lives for one round of the loop, so HOME is restored before the next case sets or unsets it.
    ScopedEnv home("HOME", c.home);
    logged.clear();
    EXPECT_EQ(Expand(c.text), c.expected);
    EXPECT_EQ(logged, c.log);
  }
}

TEST_F(ExpandTest, EnvironmentPidWinsOverTheProcessId) {
  // With the variable set, its value is used and not the real process id.
  ScopedEnv pid("PID", "42");
  EXPECT_EQ(Expand("$PID"), "42");
}

TEST_F(ExpandTest, TooManyChunksIsRefused) {
  std::string text;
  for (int i = 0; i < 50; i++) {
    text += "/$B";  // two chunks each
  }
  ScopedEnv b("B", "b");
  // Fifty repeats make exactly 100 chunks, which is still accepted; each "/$B" expands to "/b", so
  // the result has 100 characters.
  EXPECT_EQ(Expand(text.c_str()).size(), 100u);
  // One more slash is chunk 101, which turns the result into NULL and leaves a message.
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
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/safetmp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // Comes after base_ is set, as that path becomes the value of TMPDIR.
    tmpdir_.emplace("TMPDIR", base_.c_str());
    Log_RegisterBasicFunctions(CaptureLog, CaptureLog);
  }
  void TearDown() override {
    Log_RegisterBasicFunctions(NULL, NULL);
    // Destroying the ScopedEnv restores TMPDIR before the directory it named is removed.
    tmpdir_.reset();
    std::filesystem::remove_all(base_);
  }

  static std::string Get() { return Take(Util_GetSafeTmpDir(TRUE)); }

  static void ExpectPrivate(const std::string &dir) {
    struct stat st;
    // lstat does not follow links, so a link to a private directory fails the directory check
    // below.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // The mask includes the set-id and sticky bits, so nothing beyond 0700 may be set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  // The name tried before any fallback; tests occupy this path to force another choice.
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
  // The second call must return the same path although the directory now exists.
  EXPECT_EQ(Get(), dir);  // cached
}

TEST_F(SafeTmpDirTest, ExistingPrivateDirectoryIsReused) {
  ASSERT_EQ(mkdir(First().c_str(), 0700), 0);
  EXPECT_EQ(Get(), First());
}

struct UnsafeCase {
  const char *name;
  // A plain function pointer, so the lambdas below cannot capture; the paths arrive as arguments.
  bool (*make)(const std::string &path, const std::string &base);  // true when made
};

TEST_F(SafeTmpDirTest, UnsafeFirstCandidateIsPassedOver) {
  const UnsafeCase cases[] = {
      {"openMode",
       [](const std::string &p, const std::string &) {
         // mkdir applies the umask to its mode, so chmod is needed to really get 0777.
         return mkdir(p.c_str(), 0777) == 0 && chmod(p.c_str(), 0777) == 0;
       }},
      {"file",
       [](const std::string &p, const std::string &) {
         int fd = creat(p.c_str(), 0600);
         return fd >= 0 && close(fd) == 0;
       }},
      {"link",
       [](const std::string &p, const std::string &base) {
         // The target is itself a private directory of this user, which leaves the link as the
         // only reason to refuse the path.
         std::string real = base + "/real";
         return mkdir(real.c_str(), 0700) == 0 && symlink(real.c_str(), p.c_str()) == 0;
       }},
  };
  for (const UnsafeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the base also removes the directory cached in the previous round, so each case
    // starts with a new search.
    std::filesystem::remove_all(base_);
    std::filesystem::create_directory(base_);
    ASSERT_TRUE(c.make(First(), base_));
    std::string dir = Get();
    // rfind at position 0 is a prefix test: the fallback is the first name, a dash and a suffix
    // that must not be empty.
    EXPECT_EQ(dir.rfind(First() + "-", 0), 0u) << dir;
    EXPECT_GT(dir.size(), First().size() + 1);
    ExpectPrivate(dir);
  }
}

TEST_F(SafeTmpDirTest, CacheIsDroppedWhenTheDirectoryIsNoLongerSafe) {
  std::string dir = Get();
  // The directory still exists with the right owner, but 0500 is not the private mode, so neither
  // the cache nor the first name may be used again.
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  std::string again = Get();
  EXPECT_NE(again, dir);
  ExpectPrivate(again);
  chmod(dir.c_str(), 0700);
}

TEST_F(SafeTmpDirTest, DirectoryOfAnotherUserIsPassedOver) {
  // Only root may give a directory to another user.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs the right to give a directory away";
  }
  ASSERT_EQ(mkdir(First().c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the only thing wrong with the directory.
  ASSERT_EQ(chown(First().c_str(), 65534, 65534), 0);
  std::string dir = Get();
  EXPECT_EQ(dir.rfind(First() + "-", 0), 0u) << dir;
  ExpectPrivate(dir);
}

TEST_F(SafeTmpDirTest, LinkPlantedByAnotherUserIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs a second user";
  }
  // The base is shared (sticky, writable by all). Another user plants a
  // link under the victim's name to a directory that looks private to the
  // victim: following it would hand the victim's files to the planter.
  ASSERT_EQ(chmod(base_.c_str(), 01777), 0);
  std::string trap = base_ + "/trap";
  ASSERT_EQ(mkdir(trap.c_str(), 0700), 0);
  // The target gets the owner and mode a private directory should have, so a check that followed
  // the link would accept it.
  ASSERT_EQ(chown(trap.c_str(), testSupport::kNobodyId, testSupport::kNobodyId), 0);
  struct passwd *pw = getpwuid(testSupport::kNobodyId);
  ASSERT_NE(pw, nullptr);
  std::string planted = base_ + "/tarnex-" + pw->pw_name;
  ASSERT_EQ(symlink(trap.c_str(), planted.c_str()), 0);
  std::string trapPath = trap;
  // Runs the lookup under the other user id and reports by code: 1 for no directory, 2 for the
  // planted path or one that is not private, 3 for an unexpected name, 0 for the expected
  // fallback.
  int code = testSupport::RunAsNobody([planted, trapPath]() {
    char *dir = Util_GetSafeTmpDir(TRUE);
    if (dir == NULL) {
      return 1;
    }
    std::string got = dir;
    free(dir);
    struct stat st;
    if (got == planted || got == trapPath || lstat(got.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != testSupport::kNobodyId || (st.st_mode & 07777) != 0700) {
      return 2;
    }
    return got.rfind(planted + "-", 0) == 0 ? 0 : 3;
  });
  if (code == testSupport::kChildCannotSetUp) {
    GTEST_SKIP() << "cannot change user";
  }
  EXPECT_EQ(code, 0);
}

TEST_F(SafeTmpDirTest, SafeTempFilesGoThere) {
  char *path = NULL;
  int fd = Util_MakeSafeTemp("tag", &path);
  ASSERT_GE(fd, 0);
  // A bare tag is placed in the safe directory and gets a number appended, starting with 0.
  EXPECT_EQ(std::string(path), First() + "/tag0");
  close(fd);
  free(path);
  fd = Util_MakeSafeTemp((base_ + "/full").c_str(), &path);
  ASSERT_GE(fd, 0);
  // A tag with a full path stays where it points and does not move to the safe directory.
  EXPECT_EQ(std::string(path), base_ + "/full0");
  close(fd);
  free(path);
}

TEST(UtilTest, Throttle) {
  struct Case {
    uint32 count;
    // 10100 is a multiple of 100 but lies above 10000, where only multiples of 10000 count; 990000
    // is one of those.
    bool logged;
  } cases[] = {{0, true},        {99, true},       {100, true},     {101, false},
               {200, true},      {10100, false},   {20000, true},   {2000000, true},
               {2000100, false}, {1000001, false}, {999999, false}, {990000, true}};
  for (const Case &c : cases) {
    EXPECT_EQ(Util_Throttle(c.count) != 0, c.logged) << c.count;
  }
}

TEST(UtilTest, CompareDotted) {
  struct Case {
    const char *a;
    const char *b;
    int result;
  } cases[] = {{"1.2", "1.2.0.0.0", 0},       {"1.10", "1.9", 1}, {"1.9", "1.10", -1},
               {"2", "1.99.99", 1},           {"x", "1", 0},      {"x", "0.9", 1},
               {"1.2.3.4.5", "1.2.3.4.6", -1}};
  for (const Case &c : cases) {
    EXPECT_EQ(Util_CompareDotted(c.a, c.b), c.result) << c.a << " " << c.b;
  }
}

TEST(UtilTest, GetPrime) {
  struct Case {
    uint32 n;
    uint32 prime;
  } cases[] = {{0, 2},
               {2, 2},
               {3, 3},
               {4, 5},
               {90, 97},
               {7919, 7919},
               {65522, 65537},
               {4294967291u, 4294967291u},
               {4294967280u, 4294967291u}};
  for (const Case &c : cases) {
    EXPECT_EQ(Util_GetPrime(c.n), c.prime) << c.n;
  }
  EXPECT_PANIC(Util_GetPrime(4294967292u), "NOT_IMPLEMENTED");
}

TEST(UtilTest, Crc32MatchesTheCheckValue) {
  // 0xCBF43926 is the published check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(CRC_Compute(reinterpret_cast<const uint8 *>("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(CRC_Compute(reinterpret_cast<const uint8 *>("x"), 0), 0u);
  EXPECT_EQ(CRC_Compute(reinterpret_cast<const uint8 *>("a"), 1), 0xE8B7BE43u);
}

TEST(UtilTest, Checksumv) {
  uint8 a[6] = {1, 2, 3, 4, 5, 6};
  uint8 b[4] = {9, 8, 7, 6};
  struct iovec v[2] = {{a, sizeof a}, {b, sizeof b}};
  // Each buffer is summed by itself, so the two tail bytes of a are not joined with the first
  // bytes of b.
  EXPECT_EQ(Util_Checksumv(v, 2), Util_Checksum(a, sizeof a) ^ Util_Checksum(b, sizeof b));
  EXPECT_EQ(Util_Checksumv(v, 0), Util_Checksum(a, sizeof a));
}

TEST(UtilTest, ShortenPath) {
  std::string path(100, 'p');
  for (int i = 0; i < 100; i++) {
    // A running alphabet makes a wrong starting offset visible, which a path of equal letters
    // would hide.
    path[i] = (char)('a' + i % 26);
  }
  char dst[20];
  Util_ShortenPath(dst, path.c_str(), sizeof dst);
  // 20 bytes hold three dots, the last 16 characters and the terminator, hence offset 84 of 100.
  EXPECT_EQ(std::string(dst), "..." + path.substr(84));
  EXPECT_EQ(strlen(dst), 19u);
  Util_ShortenPath(dst, "short", sizeof dst);
  EXPECT_STREQ(dst, "short");
}

TEST(UtilTest, DeriveFileName) {
  struct Case {
    const char *source;
    const char *name;
    const char *ext;
    const char *result;
  } cases[] = {
      {"/d/disk.vd", "other", NULL, "/d/other"},  {"/d/disk.vd", "other", "log", "/d/other.log"},
      {"/d/disk.vd", "/abs/x", NULL, "/abs/x"},   {"disk.vd", "other", "log", "other.log"},
      {"/d/disk.vd", NULL, "log", "/d/disk.log"}, {"/d.x/disk", NULL, "log", "/d.x/disk.log"},
      {"disk.a.b", NULL, "c", "disk.a.c"},
  };
  for (const Case &c : cases) {
    char *r = Util_DeriveFileName(c.source, c.name, c.ext);
    EXPECT_STREQ(r, c.result) << c.source;
    free(r);
  }
  EXPECT_EQ(Util_DeriveFileName(NULL, "x", NULL), nullptr);
  // With neither a name nor an extension there is nothing to derive, so the result is NULL.
  EXPECT_EQ(Util_DeriveFileName("/d/x", NULL, NULL), nullptr);
}

TEST(UtilTest, CombineAndSeparateStrings) {
  char a[] = "one";
  // Holds the escape character itself, which must come out as #23 and survive the way back.
  char b[] = "t#o";
  char c[] = "";
  char *list[] = {a, b, c};
  char *combined = Util_CombineStrings(list, 3);
  EXPECT_STREQ(combined, "one#00t#23o#00#00");
  int count = 0;
  char **back = Util_SeparateStrings(combined, &count);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(back[0], "one");
  EXPECT_STREQ(back[1], "t#o");
  // The empty string at the end must not get lost, which is why the count is 3.
  EXPECT_STREQ(back[2], "");
  for (int i = 0; i < count; i++) {
    free(back[i]);
  }
  free(back);
  free(combined);
}

// Matches the backtrace callback type; data must point to a std::string, to which the formatted
// line is added.
void CollectLine(void *data, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char line[256];
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  *static_cast<std::string *>(data) += line;
}

TEST(UtilTest, SmallHelpers) {
  char buf[8];
  const uint8 data[3] = {0xAB, 0x01, 0xFF};
  EXPECT_TRUE(Util_Data2Buffer(buf, sizeof buf, data, 3));
  // Eight bytes have room for two of the three values: six characters and the terminator.
  EXPECT_STREQ(buf, " AB 01");
  EXPECT_FALSE(Util_Data2Buffer(buf, 2, data, 3));
  EXPECT_TRUE(Util_IsAbsolutePath("/x"));
  EXPECT_FALSE(Util_IsAbsolutePath("x"));
  EXPECT_FALSE(Util_IsAbsolutePath(NULL));
  char *canonical = Util_GetCanonicalPath("/tmp/../tmp/.");
  // Holds on hosts where /tmp is a real directory and not a link.
  EXPECT_STREQ(canonical, "/tmp");
  free(canonical);
  EXPECT_EQ(Util_GetCanonicalPath("/no/such/path"), nullptr);
  EXPECT_EQ(Util_HasAdminPriv() != 0, geteuid() == 0);
  EXPECT_NE(Util_GetCurrentThreadId(), 0u);
  std::string trace;
  Util_BacktraceWithFunc(7, CollectLine, &trace);
  // Frame addresses vary from run to run, so only the header line and the start of the first frame
  // are compared.
  EXPECT_EQ(trace.rfind("Backtrace for bugNr=7\nBacktrace[0] ", 0), 0u) << trace;
}

TEST(UtilTest, MakeSureDirExistsAndAccessible) {
  testSupport::TempDir dir;
  std::string sub = dir.File("sub");
  EXPECT_TRUE(Util_MakeSureDirExistsAndAccessible(sub.c_str(), 0700));
  // An existing directory is a success, so the call can be repeated.
  EXPECT_TRUE(Util_MakeSureDirExistsAndAccessible(sub.c_str(), 0700));
  std::string file = dir.File("file");
  close(creat(file.c_str(), 0600));
  Msg_Reset(FALSE);
  // A plain file under the name is refused with its own message instead of being replaced.
  EXPECT_FALSE(Util_MakeSureDirExistsAndAccessible(file.c_str(), 0700));
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()),
            "The path \"" + file + "\" exists, but it is not a directory.\n");
  // The parent "a" does not exist and is not created along the way, so this fails.
  EXPECT_FALSE(Util_MakeSureDirExistsAndAccessible(dir.File("a/b").c_str(), 0700));
  EXPECT_NE(std::string(Msg_GetMessagesAndReset()).find("Cannot create directory"),
            std::string::npos);
}

TEST(UtilDeviceTest, PropertiesOfABlockDevice) {
  // The name after the prefix contains a slash, so it is refused before sysfs is consulted.
  EXPECT_EQ(Util_IORegGetDeviceObjectByName("/dev/../etc"), 0u);
  EXPECT_EQ(Util_IORegGetDeviceObjectByName("relative"), 0u);
  EXPECT_EQ(Util_IORegGetDriveType("/dev/no-such-device"), nullptr);
  char *name = Util_GetBSDName("/dev/sda1");
  EXPECT_STREQ(name, "sda1");
  free(name);
  EXPECT_PANIC(Util_GetBSDName("sda1"), "NOT_IMPLEMENTED");
  // The first block device of the host, when it has one.
  FILE *p = popen("ls /sys/class/block | head -n 1", "r");
  char dev[64] = "";
  if (fgets(dev, sizeof dev, p) == NULL) {
    dev[0] = '\0';
  }
  pclose(p);
  // fgets keeps the line end, which would otherwise become part of the device path.
  dev[strcspn(dev, "\n")] = '\0';
  if (dev[0] == '\0') {
    GTEST_SKIP() << "no block device";
  }
  std::string path = std::string("/dev/") + dev;
  UtilIORegEntry entry = Util_IORegGetDeviceObjectByName(path.c_str());
  ASSERT_NE(entry, 0u);
  uint64 size = 0;
  EXPECT_TRUE(Util_IORegGetNumberProperty(entry, "size", 8, &size));
  // Reads the same attribute directly from sysfs, so the test needs no fixed device size.
  std::ifstream sysSize(std::string("/sys/class/block/") + dev + "/size");
  uint64 expected = 0;
  sysSize >> expected;
  EXPECT_EQ(size, expected);
  Bool ro;
  EXPECT_TRUE(Util_IORegGetBooleanProperty(entry, "ro", &ro));
  EXPECT_FALSE(Util_IORegGetNumberProperty(entry, "no-such-property", 8, &size));
  // The file exists one level up or not, but a name with a slash is refused either way.
  EXPECT_EQ(Util_IORegGetStringProperty(entry, "../size"), nullptr);
  // The handle owns heap memory and must not be used after this call.
  Util_IORegRelease(entry);
}

}  // namespace
