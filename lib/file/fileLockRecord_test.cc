/*
 * Checks the lock record's encoder and decoder separately, each against texts built by hand with
 * Record(), so a mistake shared by both cannot cancel out. Decoding goes through a real file in
 * the fixture's directory, since the decoder takes a path. Failures are checked twice: by the
 * errno value returned and by the text that reaches the log.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileLockTestUtil.h"
#include "logCapture.h"

namespace {

using fileLockTest::Record;
using fileLockTest::WriteBytes;
using testSupport::LogCapture;

class FileLockRecordTest : public fileLockTest::FileLockFixture {
 protected:
  // WriteBytes truncates, so one test can call this repeatedly and each decode sees just the bytes
  // given last.
  int Read(const std::string &bytes, LockValues *values) {
    std::string path = dir_.File("M00001.lck");
    WriteBytes(path, bytes);
    return FileLockMemberValues(path, values);
  }
};

TEST_F(FileLockRecordTest, EncodePadsTheTextWithNuls) {
  LockValues v;
  v.machineID = "uuid=ab";
  v.executionID = "42";
  v.lamportNumber = 7;
  v.lockType = "X";
  char record[kFileLockRecordSize];
  ASSERT_TRUE(FileLockEncodeRecord(v, record));
  // The blank before the payload is written even when there is none, so the text ends in "X "
  // before the padding starts.
  EXPECT_EQ(std::string(record, sizeof record), Record("uuid=ab 42 7 X "));
  v.hasPayload = TRUE;
  v.payload = "pc=99";
  ASSERT_TRUE(FileLockEncodeRecord(v, record));
  EXPECT_EQ(std::string(record, sizeof record), Record("uuid=ab 42 7 X pc=99"));
}

TEST_F(FileLockRecordTest, TextThatDoesNotFitIsRefusedNotCut) {
  LockValues v;
  // The machine ID alone overfills the record; snprintf reports the length it needed, and the
  // encoder refuses on that.
  v.machineID = std::string(600, 'm');
  v.executionID = "1";
  v.lockType = "S";
  char record[kFileLockRecordSize];
  EXPECT_FALSE(FileLockEncodeRecord(v, record));
}

TEST_F(FileLockRecordTest, DecodeReadsFieldsSeparatedByRunsOfBlanks) {
  LockValues v;
  // 4294967295 is 2^32 - 1, the largest Lamport number the decoder takes.
  ASSERT_EQ(Read(Record("host  17   4294967295 S   pc=5"), &v), 0);
  EXPECT_EQ(v.machineID, "host");
  EXPECT_EQ(v.executionID, "17");
  EXPECT_EQ(v.lamportNumber, 4294967295u);
  EXPECT_EQ(v.lockType, "S");
  EXPECT_TRUE(v.hasPayload);
  EXPECT_EQ(v.payload, "pc=5");
  // The same `v` is used again, so the decoder has to clear the payload flag that the first record
  // set.
  ASSERT_EQ(Read(Record("host 17 3 X"), &v), 0);
  EXPECT_FALSE(v.hasPayload);
}

TEST_F(FileLockRecordTest, BadRecordsAreErrorsWithTheirLogLine) {
  // The number in "mandatory argument" is the count of fields found, which is also the zero-based
  // index of the first one absent: "host 1 2" has three, so 3 is reported. "-2" fails at its sign,
  // and 4294967296 is one past the 32-bit range.
  struct Case {
    std::string bytes;
    int error;
    const char *warning;
  } cases[] = {
      {"short", EIO, "read length issue on"},
      {std::string(513, 'a'), EIO, "read length issue on"},
      {Record(""), EINVAL, "mandatory argument 0 is missing!"},
      {Record("host 1 2"), EINVAL, "mandatory argument 3 is missing!"},
      {Record("host 1 -2 S"), EINVAL, "Lamport number conversion error"},
      {Record("host 1 4294967296 S"), EINVAL, "Lamport number conversion error"},
      {Record("host 1 2 SX"), EINVAL, "unknown lock type 'SX'"},
  };
  for (const Case &c : cases) {
    LogCapture capture;
    LockValues v;
    EXPECT_EQ(Read(c.bytes, &v), c.error) << c.warning;
    EXPECT_TRUE(capture.Logged(c.warning)) << c.warning;
  }
}

TEST_F(FileLockRecordTest, VanishedRecordIsNoEntryAndALinkIsNotFollowed) {
  LockValues v;
  // A vanished file returns ENOENT without a log line, unlike the other open failures.
  EXPECT_EQ(FileLockMemberValues(dir_.File("M00002.lck"), &v), ENOENT);
  std::string target = dir_.File("target");
  WriteBytes(target, Record("host 1 2 S"));
  // The target holds a valid record, so ELOOP can only come from refusing the link itself.
  ASSERT_EQ(symlink(target.c_str(), dir_.File("M00003.lck").c_str()), 0);
  LogCapture capture;
  EXPECT_EQ(FileLockMemberValues(dir_.File("M00003.lck"), &v), ELOOP);
  EXPECT_TRUE(capture.Logged("open failure on"));
}

}  // namespace
