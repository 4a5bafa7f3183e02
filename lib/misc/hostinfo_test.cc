/*
 * Checks the host facts against independent sources: uname(), the precise system clock, files in a
 * temporary directory and the output of shell commands. The machine id tests feed the pieces from
 * hostinfoInt.h with made-up files and interface lists, then compare them with what the public
 * calls report. The clock test swaps the hostinfoRealClock pointer for a fake it can turn back,
 * and restores it before it ends. Strings that a test passes to free() are heap copies owned by
 * the caller.
 */
#include "hostinfo.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <string>

#include "hostFaults.h"
#include "hostinfoInt.h"

namespace {

// The second call must return the same pointer, not just an equal string, which is what shows the
// caching. Hostinfo_HostName instead hands out a heap copy that the caller frees.
TEST(HostinfoTest, NameIsTheNodeNameAndIsCached) {
  struct utsname un;
  ASSERT_EQ(uname(&un), 0);
  const char *name = Hostinfo_NameGet();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), un.nodename);
  EXPECT_EQ(Hostinfo_NameGet(), name);
  char *copy = Hostinfo_HostName();
  EXPECT_STREQ(copy, un.nodename);
  free(copy);
}

// time() reads a coarse clock that may lag the precise one by a tick, so
// the bounds come from the precise clock itself.
int64_t RealTimeMicroseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// The reading is bracketed by two readings of the precise clock, so no tolerance is needed. A
// result in seconds or milliseconds would fall below `before`.
TEST(HostinfoTest, TimeOfDayIsInMicroseconds) {
  int64_t before = RealTimeMicroseconds();
  VmTimeType now;
  Hostinfo_GetTimeOfDay(&now);
  int64_t after = RealTimeMicroseconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(HostinfoMachineIdTest, NameHashIsDjb2) {
  EXPECT_EQ(HostinfoNameHash(""), 5381u);
  // One step of the hash: 5381 * 33 + 97 = 177670.
  EXPECT_EQ(HostinfoNameHash("a"), 5381u * 33 + 'a');
  // 32-bit wrap-around, and bytes above 0x7F count unsigned.
  uint32 h = 5381;
  // The loop variable must be unsigned char: where plain char is signed, 0xE9 would be added as
  // -23 instead of 233.
  for (unsigned char c : std::string("h\xE9llo-world.example.org")) {
    h = h * 33 + c;
  }
  EXPECT_EQ(HostinfoNameHash("h\xE9llo-world.example.org"), h);
}

// The valid cases cover lower case with a line end and upper case without one. The invalid ones
// hold 31 digits, 33 digits, 32 characters ending in a non-hex 'g', and nothing.
TEST(HostinfoMachineIdTest, MachineIdFileMustHoldExactly32HexDigits) {
  testSupport::TempDir dir;
  struct Case {
    const char *content;
    bool valid;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", true},  {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", true},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", false},  {"3d1219c7c4c5404aaa1f6d2a48adfda44\n", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfdag\n", false}, {"", false},
  };
  for (const Case &c : cases) {
    std::string path = dir.File("machine-id");
    // Mode "w" truncates, so each case replaces the content of the one before under the same path.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.content, f);
    fclose(f);
    uint8 id[16];
    EXPECT_EQ(HostinfoReadMachineIdFile(path.c_str(), id) != 0, c.valid) << c.content;
    if (c.valid) {
      EXPECT_EQ(id[0], 0x3D);
      EXPECT_EQ(id[15], 0xA4);
    }
  }
  uint8 id[16];
  EXPECT_FALSE(HostinfoReadMachineIdFile(dir.File("absent").c_str(), id));
}

TEST(HostinfoMachineIdTest, IdentityIsStableAndCachesTheMachineId) {
  uint32 hash1, hash2;
  uint64 hw1, hw2;
  Hostinfo_MachineID(&hash1, &hw1);
  Hostinfo_MachineID(&hash2, &hw2);
  EXPECT_EQ(hash1, hash2);
  EXPECT_EQ(hw1, hw2);
  EXPECT_EQ(hash1, HostinfoNameHash(Hostinfo_NameGet()));
  // A link-level address has six bytes, so the upper 16 bits of the id stay clear.
  EXPECT_EQ(hw1 >> 48, 0u);
  Hostinfo_MachineID(NULL, NULL);

  uint8 uuid[16];
  uint8 fromFile[16];
  Bool have = Hostinfo_MachineUUID(uuid);
  // A host without a usable file is accepted too: both calls must then fail alike.
  EXPECT_EQ(have, HostinfoReadMachineIdFile("/etc/machine-id", fromFile));
  if (have) {
    EXPECT_EQ(memcmp(uuid, fromFile, 16), 0);
  }
}

// List order does not decide: enp0s3 wins over an earlier wlp2s0, eth1 over en0, and en0 over an
// earlier en1. An all-zero address is passed over, and a list that is empty or holds just the
// loopback gives 0.
TEST(HostinfoMachineIdTest, HardwareIdComesFromTheFirstNamedInterface) {
  auto itf = [](const char *name, uint8 last, bool loopback = false) {
    HostinfoInterface i;
    i.name = name;
    const uint8 address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
    memcpy(i.address, address, 6);
    i.loopback = loopback;
    return i;
  };
  const uint64 base = 0x4433221102ull;  // the five first bytes, little-endian
  EXPECT_EQ(HostinfoChooseHardwareID({}), 0u);
  EXPECT_EQ(HostinfoChooseHardwareID({itf("lo", 9, true)}), 0u);
  // The sixth address byte lands at bit 40, above the five bytes in `base`, so it tells which
  // interface was chosen.
  EXPECT_EQ(HostinfoChooseHardwareID({itf("wlp2s0", 1), itf("enp0s3", 2)}), base | (uint64)2 << 40);
  EXPECT_EQ(HostinfoChooseHardwareID({itf("wlp2s0", 1), itf("eth1", 3), itf("en0", 4)}),
            base | (uint64)3 << 40);
  EXPECT_EQ(HostinfoChooseHardwareID({itf("en1", 5), itf("en0", 4)}), base | (uint64)4 << 40);
  HostinfoInterface zero = itf("eth0", 0);
  memset(zero.address, 0, 6);
  EXPECT_EQ(HostinfoChooseHardwareID({zero, itf("eth2", 6)}), base | (uint64)6 << 40);
}

// The first line a shell command prints, without its line end.
std::string Shell(const char *command) {
  FILE *p = popen(command, "r");
  if (p == NULL) {
    return "";
  }
  // fgets stores at most 255 characters, so a longer first line is cut.
  char buf[256] = "";
  if (fgets(buf, sizeof buf, p) == NULL) {
    buf[0] = '\0';
  }
  pclose(p);
  // Without a newline strcspn gives the string's length, and the write just replaces the
  // terminator.
  buf[strcspn(buf, "\n")] = '\0';
  return buf;
}

TEST(HostinfoFactsTest, AgreeWithTheHostTools) {
  EXPECT_EQ(std::to_string(Hostinfo_NumCPUs()), Shell("nproc"));
  EXPECT_EQ(std::string(Hostinfo_NameGet()), Shell("hostname"));
  EXPECT_EQ(std::string(Hostinfo_OSVersionString()), Shell("uname -r"));
  int major = 0, minor = 0;
  // A release such as "5.15.0-x" yields 5 and 15; the scan stops at the second dot.
  sscanf(Shell("uname -r").c_str(), "%d.%d", &major, &minor);
  EXPECT_EQ(Hostinfo_OSVersion(0), major);
  EXPECT_EQ(Hostinfo_OSVersion(1), minor);
  EXPECT_EQ(Hostinfo_OSVersion(3), 0);
  char *user = Hostinfo_GetUser();
  EXPECT_EQ(std::string(user), Shell("id -un"));
  free(user);
  double uptime = 0;
  sscanf(Shell("cat /proc/uptime").c_str(), "%lf", &uptime);
  double ours = (double)Hostinfo_GetSystemUpTime() / 1e6;
  // The two uptimes are read at different moments, with a shell started in between, hence the
  // tolerance in seconds.
  EXPECT_NEAR(ours, uptime, 2.0);
  EXPECT_EQ(Hostinfo_OSIsSMP(), Hostinfo_NumCPUs() > 1);
  char *exe = Hostinfo_GetModulePath();
  // The shell that popen starts is a child of this process, so its $PPID names the test program.
  EXPECT_EQ(std::string(exe), Shell("readlink /proc/$PPID/exe"));
  free(exe);
  uint32 load;
  EXPECT_TRUE(Hostinfo_GetLoadAverage(&load));
  unsigned int minSize, maxSize, current;
  ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minSize, &maxSize, &current));
  EXPECT_EQ(minSize, 128u);
  EXPECT_LE(current, maxSize);
  EXPECT_FALSE(Hostinfo_TouchBackDoor());
}

TEST(HostinfoClockTest, RealTimeNeverGoesBack) {
  // Static, because a lambda that captures nothing is needed to convert to the plain function
  // pointer.
  static int64 fake = 5000000000000000;
  int64 (*saved)(void) = hostinfoRealClock;
  hostinfoRealClock = [] { return fake; };
  VmTimeType first = Hostinfo_ReadRealTime();
  fake += 10;
  VmTimeType second = Hostinfo_ReadRealTime();
  EXPECT_EQ(second - first, 10);
  fake -= 3600LL * 1000000;  // the host clock is set back an hour
  VmTimeType third = Hostinfo_ReadRealTime();
  // With the clock behind the last result, the reading moves on by one microsecond. Later progress
  // of the host clock is added to that, so 25 more microseconds give third + 25.
  EXPECT_EQ(third, second + 1);
  fake += 25;
  EXPECT_EQ(Hostinfo_ReadRealTime(), third + 25);
  // The pointer is global, so later tests would otherwise keep reading the fake clock.
  hostinfoRealClock = saved;
}

// The result is a wait status and has to be decoded: "exit 3" comes back as exit status 3, a
// command that cannot be found as 127. A NULL command returns 1 directly.
TEST(HostinfoProcessTest, ExecuteRunsACommand) {
  char *const trueArgs[] = {(char *)"sh", (char *)"-c", (char *)"exit 3", NULL};
  int status = Hostinfo_Execute("sh", trueArgs, TRUE);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  char *const missing[] = {(char *)"no-such-command-here", NULL};
  status = Hostinfo_Execute("no-such-command-here", missing, TRUE);
  EXPECT_EQ(WEXITSTATUS(status), 127);
  EXPECT_EQ(Hostinfo_Execute(NULL, missing, TRUE), 1);
}

}  // namespace
