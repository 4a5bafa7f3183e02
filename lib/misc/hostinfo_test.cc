#include "hostinfo.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "hostFaults.h"
#include "hostinfoInt.h"

namespace {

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
  EXPECT_EQ(HostinfoNameHash("a"), 5381u * 33 + 'a');
  // 32-bit wrap-around, and bytes above 0x7F count unsigned.
  uint32 h = 5381;
  for (unsigned char c : std::string("h\xE9llo-world.example.org")) {
    h = h * 33 + c;
  }
  EXPECT_EQ(HostinfoNameHash("h\xE9llo-world.example.org"), h);
}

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

TEST(HostinfoMachineIdTest, IdentityIsStableAndFoldsTheMachineId) {
  uint32 hash1, hash2;
  uint64 hw1, hw2;
  Hostinfo_MachineID(&hash1, &hw1);
  Hostinfo_MachineID(&hash2, &hw2);
  EXPECT_EQ(hash1, hash2);
  EXPECT_EQ(hw1, hw2);
  Hostinfo_MachineID(NULL, NULL);

  uint8 uuid[16];
  uint8 fromFile[16];
  Bool have = Hostinfo_MachineUUID(uuid);
  EXPECT_EQ(have, HostinfoReadMachineIdFile("/etc/machine-id", fromFile));
  if (!have) {
    EXPECT_EQ(hw1, 0u);
    return;
  }
  EXPECT_EQ(memcmp(uuid, fromFile, 16), 0);
  uint64 folded = 0;
  for (int i = 0; i < 8; i++) {
    folded |= (uint64)(uuid[i] ^ uuid[i + 8]) << (8 * i);
  }
  EXPECT_EQ(hw1, folded);
}

}  // namespace
