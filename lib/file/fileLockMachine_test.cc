/*
 * Tests how the owner of a lock record is named and judged: this host's machine ID, the matching
 * of new-form and old-form IDs, live owners against dead ones, and the seeding and drawing of
 * member numbers. The functions are called directly, without a lock directory, and OldID builds
 * old-form IDs on its own to compare with theirs. The machine ID and the member seed are cached
 * per process, so repeated calls are expected to agree.
 */
#include <unistd.h>

#include <cstring>
#include <string>

#include "base64.h"
#include "fileLockTestUtil.h"
#include "hostinfo.h"
#include "logCapture.h"
#include "uuid.h"

namespace {

using fileLockTest::DeadPid;
using testSupport::LogCapture;

// An old-form ID of host name hash and hardware id.
std::string OldID(uint32 hash, uint64 hardware) {
  // Four bytes of hash and eight of hardware id encode to 16 Base64 characters without padding.
  uint8 raw[12];
  memcpy(raw, &hash, 4);
  memcpy(raw + 4, &hardware, 8);
  char text[32];
  EXPECT_TRUE(Base64_Encode(raw, sizeof raw, text, sizeof text, NULL));
  std::string id = text;
  for (char &c : id) {
    c = c == '/' ? '-' : c;
  }
  return id;
}

TEST(FileLockMachineTest, MachineIdIsTheHostUuidWithoutBlanks) {
  const char *id = FileLockGetMachineID();
  // Compares pointers, not text: the first caller's string is published once and stays valid.
  EXPECT_EQ(FileLockGetMachineID(), id);
  char *uuid = UUID_GetHostUUID();
  if (uuid == NULL) {
    uint32 hash;
    uint64 hardware;
    Hostinfo_MachineID(&hash, &hardware);
    EXPECT_EQ(std::string(id), OldID(hash, hardware));
    return;
  }
  std::string expected = std::string("uuid=") + uuid;
  free(uuid);
  for (char &c : expected) {
    c = c == ' ' ? '-' : c;
  }
  EXPECT_EQ(std::string(id), expected);
  EXPECT_EQ(expected.find(' '), std::string::npos);
}

TEST(FileLockMachineTest, MatchRules) {
  // A new-form host is matched through this machine's real old ID, whatever its uuid text says, so
  // the mixed cases need the real hardware id. A changed hash still matches because the comparison
  // starts at byte 4.
  uint32 hash;
  uint64 hardware;
  Hostinfo_MachineID(&hash, &hardware);
  std::string ourOld = OldID(hash, hardware);
  struct Case {
    std::string host, other;
    bool match;
  } cases[] = {
      {"uuid=a-b", "uuid=a-b", true},
      {"uuid=a-b", "uuid=a-c", false},
      {"AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAA", true},
      {"AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAB", false},
      // This host new, the record old: the hardware id decides.
      {"uuid=a-b", OldID(hash + 1, hardware), true},
      {"uuid=a-b", OldID(hash, hardware + 1), false},
      // This host old, the record new: never.
      {ourOld, "uuid=a-b", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FileLockMachineIDMatch(c.host.c_str(), c.other.c_str()) != 0, c.match)
        << c.host << " / " << c.other;
  }
}

TEST(FileLockMachineTest, UndecodableOldIdDoesNotMatchAndWarns) {
  LogCapture capture;
  // AAAA decodes to 3 bytes where 12 are needed; '*' in the later case is outside the Base64
  // alphabet.
  EXPECT_FALSE(FileLockMachineIDMatch("uuid=a", "AAAA"));
  EXPECT_TRUE(capture.Warned("OldMachineIDMatch: unexpected decode problem #2 (AAAA)\n"));
  EXPECT_FALSE(FileLockMachineIDMatch("uuid=a", "*bad*"));
}

TEST(FileLockMachineTest, OwnerValidity) {
  std::string self = std::to_string(getpid());
  // Comes from the same function that the validity check uses, so the two times agree to the
  // microsecond.
  std::string start = "pc=" + std::to_string(FileLockProcessCreationTime(getpid()));
  std::string dead = std::to_string(DeadPid());
  struct Case {
    std::string executionID;
    const char *payload;
    bool valid;
    const char *log;
  } cases[] = {
      {self, NULL, true, NULL},
      {self, start.c_str(), true, NULL},
      {self, "pc=1", false, NULL},  // our pid, another process's start
      {self, "pc=0", true, NULL},
      {self, "other", true, NULL},
      {self, "pc=x", true, "payload conversion error on pc=x. Assuming valid.\n"},
      {dead, NULL, false, NULL},
      {"abc", NULL, true, "pid conversion error on abc. Assuming valid.\n"},
  };
  for (const Case &c : cases) {
    // A new capture for each case keeps an earlier case's message from satisfying a later one.
    LogCapture capture;
    EXPECT_EQ(FileLockValidOwner(c.executionID.c_str(), c.payload) != 0, c.valid)
        << c.executionID << " " << (c.payload ? c.payload : "NULL");
    if (c.log != NULL) {
      EXPECT_TRUE(capture.Logged(c.log) || capture.Warned(c.log)) << c.log;
    }
  }
}

TEST(FileLockMachineTest, ProcessStartTimeIsStableAndZeroForNoProcess) {
  uint64 start = FileLockProcessCreationTime(getpid());
  EXPECT_GT(start, 0u);
  EXPECT_EQ(FileLockProcessCreationTime(getpid()), start);
  VmTimeType now;
  Hostinfo_GetTimeOfDay(&now);
  // One second of slack: the boot time that the start is computed from is known only in whole
  // seconds.
  EXPECT_LE(start, (uint64)now + 1000000);
  LogCapture capture;
  int dead = DeadPid();
  // A dead pid has no stat file under /proc, so no start ticks can be read.
  EXPECT_EQ(FileLockProcessCreationTime(dead), 0u);
  EXPECT_TRUE(capture.Warned("FILE: ProcessCreationTime sysctl for pid " + std::to_string(dead) +
                             " failed: "));
}

TEST(FileLockMachineTest, MemberNumbersFollowTheGenerator) {
  uint32 seed = 0;
  // The seed starts as the sum of the characters after the first.
  uint32 first = FileLockDrawMemberNumber(&seed, "xAB");
  uint32 start = 'A' + 'B';
  // 'A' + 'B' is 65 + 66 = 131, which steps to 1231956998; bits 8 to 23 of that give the number
  // 28204.
  EXPECT_EQ(seed, start * 1664525u + 1013904223u);
  EXPECT_EQ(first, (seed >> 8) & 0xFFFF);
  uint32 before = seed;
  FileLockDrawMemberNumber(&seed, "ignored now");
  EXPECT_EQ(seed, before * 1664525u + 1013904223u);
  // A machine ID whose sum is zero must not stall the generator.
  seed = 0;
  FileLockDrawMemberNumber(&seed, "x");
  EXPECT_EQ(seed, 1u * 1664525u + 1013904223u);
}

// Every process seeds its own generator: from the machine ID, its pid and
// the time, so that no two draw the same numbers one after the other.
TEST(FileLockMachineTest, EachProcessSeedsItsOwnMemberNumbers) {
  const char *id = FileLockGetMachineID();
  EXPECT_NE(FileLockMixMemberSeed(id, 100, 5), FileLockMixMemberSeed(id, 101, 5));
  EXPECT_NE(FileLockMixMemberSeed(id, 100, 5), FileLockMixMemberSeed(id, 100, 6));
  // Zero means "not seeded yet", so the mix must answer something else even when pid and time add
  // nothing.
  EXPECT_NE(FileLockMixMemberSeed("", 0, 0), 0u);
  uint32 seed = *FileLockMemberSeed(id);
  EXPECT_NE(seed, 0u);
  EXPECT_EQ(FileLockMemberSeed(id), &fileLockMemberSeed);
  EXPECT_EQ(*FileLockMemberSeed(id), seed) << "seeded once per process";
  // A forked child, which starts with its parent's seed, seeds anew.
  int code = testSupport::RunInChild([&]() { return *FileLockMemberSeed(id) != seed ? 0 : 1; });
  // The child inherits the seed and the pid it was made for; its own pid differs, so the seed is
  // mixed again.
  EXPECT_EQ(code, 0);
}

}  // namespace
