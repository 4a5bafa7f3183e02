/*
 * Checks how DescriptorWrite treats the file on disk: when it writes, how the old file gives way
 * to the new one, and what it refuses to store. SetUp puts the same small text at path_ before
 * every test; Open then fills desc_ and extents_, which the tests alter and hand to the writer.
 * Setting hasChanged by hand forces a write without changing the content. Results are judged by
 * the file's bytes, the directory listing, the error type and the captured log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "descriptorTestFixture.h"
#include "file.h"
#include "logCapture.h"

namespace {

// The text lacks the "# Disk DescriptorFile" header that the writer puts first, so a file equal to
// kText was not rewritten and one starting with the header was.
const char kText[] = "version=1\nCID=00000001\nparentCID=ffffffff\ncreateType=\"custom\"\n"
                     "RW 8 ZERO\n";

class DescriptorWriteTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    WriteFile(path_, kText);
  }
  // Returns the names in the test directory, sorted so that comparisons don't depend on listing
  // order. The strings and the array holding them are both the caller's to free.
  std::vector<std::string> Entries() {
    char **ids = NULL;
    int n = File_ListDirectory(dir_.path().c_str(), &ids);
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
      names.push_back(ids[i]);
      free(ids[i]);
    }
    free(ids);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string path_ = Path("disk.dsk");
};

TEST_F(DescriptorWriteTest, UnchangedDescriptorIsNotWritten) {
  ASSERT_EQ(Open(path_), 0u);
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  EXPECT_EQ(ReadFile(path_), kText);
}

TEST_F(DescriptorWriteTest, FileIsReplacedInOneStep) {
  // An explicit mode, independent of the umask, so the later check shows that the new file takes
  // over the old one's permissions.
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // Opened before the write, so the handle stays on the old inode. That also keeps the inode
  // number in use, so the new file cannot be given the same one and the st_ino comparison holds.
  FILE *old = fopen(path_.c_str(), "r");
  ASSERT_NE(old, nullptr);

  ASSERT_EQ(Open(path_), 0u);
  desc_->hasChanged = TRUE;
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);

  // A new file took the name: a reader of the old one still sees the old
  // text whole, and nothing temporary is left behind.
  char buf[sizeof kText] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, old), sizeof buf - 1);
  EXPECT_STREQ(buf, kText);
  fclose(old);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.dsk"});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(ReadFile(path_).rfind("# Disk DescriptorFile\n", 0), 0u);
}

TEST_F(DescriptorWriteTest, DescriptorBehindALinkIsReplacedWhereItLies) {
  std::string link = Path("link.dsk");
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_EQ(Open(link), 0u);
  desc_->hasChanged = TRUE;
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  // Renaming the new file onto the path as given would have turned the link into a regular file;
  // the writer has to resolve it first.
  EXPECT_TRUE(File_IsSymLink(link.c_str()));
  EXPECT_EQ(ReadFile(path_).rfind("# Disk DescriptorFile\n", 0), 0u);
}

TEST_F(DescriptorWriteTest, FailedWriteKeepsTheChange) {
  std::string sub = Path("sub");
  ASSERT_TRUE(File_CreateDirectory(sub.c_str()));
  WriteFile(sub + "/disk.dsk", kText);
  ASSERT_EQ(Open(sub + "/disk.dsk"), 0u);
  desc_->hasChanged = TRUE;
  // The directory is gone: no temporary file can be made in it.
  ASSERT_EQ(rename(sub.c_str(), Path("moved").c_str()), 0);
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_FILENOTFOUND);
  // The flag must outlive the failure, or a later write would take the descriptor as unchanged and
  // drop the edit.
  EXPECT_TRUE(desc_->hasChanged);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR: Couldn't open descriptor file for writing.\n"));
  EXPECT_EQ(ReadFile(Path("moved/disk.dsk")), kText);
}

// The text is read back whole: a line longer than the readers read is
// refused before anything is written, a line of just that length is not.
TEST_F(DescriptorWriteTest, LineLongerThanTheReadersReadIsRefusedBeforeWriting) {
  // With extra 1 the line is one byte over kDescriptorMaxLineLength and must be refused; with
  // extra 0 it is exactly at the limit and must survive a round trip.
  for (size_t extra : {(size_t)1, (size_t)0}) {
    SCOPED_TRACE(extra);
    WriteFile(path_, kText);
    ASSERT_EQ(Open(path_), 0u);
    // "ddb.v = \"...\"": 10 bytes besides the value.
    std::string value(kDescriptorMaxLineLength - 10 + extra, 'v');
    ASSERT_EQ(DescriptorDBSet(desc_, "v", value.c_str()), 0u);
    testSupport::LogCapture log;
    DiskLibError err = DescriptorWrite(desc_, extents_);
    if (extra > 0) {
      EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_INVAL);
      EXPECT_TRUE(log.Logged("descriptor not written.\n"));
      EXPECT_EQ(ReadFile(path_), kText);
      EXPECT_EQ(Entries(), std::vector<std::string>{"disk.dsk"});
    } else {
      ASSERT_EQ(err, 0u);
      // Reopening makes the value come from the file, not from the descriptor still in memory.
      Close();
      ASSERT_EQ(Open(path_), 0u);
      char *v = DDBGet(desc_->ddb, "v");
      EXPECT_TRUE(v != NULL && value == v);
      free(v);
    }
    Close();
  }
}

TEST_F(DescriptorWriteTest, LockIsTakenOnlyWhenAskedAndSurvivesTheRewrite) {
  std::string lockDir = path_ + ".lck";
  ASSERT_EQ(Open(path_, 0), 0u);
  EXPECT_FALSE(File_Exists(lockDir.c_str()));
  Close();
  // The open flag alone takes no lock; diskLocking must be on as well.
  diskLibMiscOptions.diskLocking = FALSE;
  ASSERT_EQ(Open(path_, DISKLIB_OPEN_LOCK), 0u);
  EXPECT_FALSE(File_Exists(lockDir.c_str()));
  Close();

  diskLibMiscOptions.diskLocking = TRUE;
  ASSERT_EQ(Open(path_, DISKLIB_OPEN_LOCK), 0u);
  EXPECT_TRUE(desc_->lockfd.locked);
  EXPECT_TRUE(File_IsDirectory(lockDir.c_str()));
  desc_->hasChanged = TRUE;
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  EXPECT_TRUE(File_IsDirectory(lockDir.c_str()));
  // Exactly one entry is left in the lock directory after the rewrite. The lock lies beside the
  // descriptor, not in it, so replacing the file leaves it in place.
  EXPECT_EQ(File_ListDirectory(lockDir.c_str(), NULL), 1);
  Close();
  EXPECT_FALSE(File_Exists(lockDir.c_str()));
}

TEST_F(DescriptorWriteTest, LockedDescriptorIsNotOpened) {
  diskLibMiscOptions.diskLocking = TRUE;
  ASSERT_EQ(Open(path_, DISKLIB_OPEN_LOCK), 0u);
  // Set the first open's results aside, so that the lock stays held while the second Open uses
  // desc_ and extents_.
  DescriptorInfo *first = desc_;
  DiskLibObject *firstExtents = extents_;
  desc_ = NULL;
  extents_ = NULL;

  testSupport::LogCapture log;
  DiskLibError err = Open(path_, DISKLIB_OPEN_LOCK);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_FILEIO);
  // The error type sits in the low bits; from bit 12 up comes the file layer's own code.
  EXPECT_EQ(err >> 12, (uint32)FILEIO_LOCK_FAILED);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR: Couldn't lock descriptor file " + path_));
  EXPECT_EQ(desc_, nullptr);

  desc_ = first;
  extents_ = firstExtents;
}

struct UnsafeValueCase {
  const char *what;
  const char *id;
  const char *value;
};

TEST_F(DescriptorWriteTest, ValuesThatWouldAddLinesAreRefused) {
  ASSERT_EQ(Open(path_), 0u);
  // Written out between quotes, the first value would end its line early and put a second CID line
  // into the descriptor.
  const UnsafeValueCase cases[] = {
      {"LF in a value", "adapterType", "ide\nCID=00000000"},
      {"CR in a value", "adapterType", "ide\rx"},
      {"LF in an id", "a\nb", "1"},
      {"blank in an id", "a b", "1"},
      {"empty id", "", "1"},
  };
  for (const UnsafeValueCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorDBSet(desc_, c.id, c.value)), DISKLIBERR_INVAL);
  }
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorSetParentHint(desc_, "p.dsk\nRW 1 ZERO")),
            DISKLIBERR_INVAL);
  EXPECT_EQ(desc_->parentFileNameHint, nullptr);
  EXPECT_FALSE(desc_->hasChanged);
  char **ids = DDBEnumerate(desc_->ddb);
  // The list ends with a NULL entry, so a NULL first entry means that no refused pair got into the
  // database.
  EXPECT_EQ(ids[0], nullptr);
  free(ids);

  // Ordinary values pass through the same setters, which set hasChanged themselves.
  EXPECT_EQ(DescriptorSetParentHint(desc_, "p.dsk"), 0u);
  EXPECT_EQ(DescriptorDBSet(desc_, "adapterType", "lsilogic"), 0u);
  EXPECT_TRUE(desc_->hasChanged);
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  std::string text = ReadFile(path_);
  EXPECT_NE(text.find("parentFileNameHint=\"p.dsk\"\n"), std::string::npos);
  EXPECT_NE(text.find("ddb.adapterType = \"lsilogic\"\n"), std::string::npos);
}

TEST_F(DescriptorWriteTest, RecordWithALineEndIsNotWritten) {
  ASSERT_EQ(Open(path_), 0u);
  // Assigned directly, past the checks in the setters, so the writer itself has to catch the line
  // end. The field is released with free, hence strdup.
  desc_->genFilePath = strdup("gen\nRW 1 ZERO");
  desc_->hasChanged = TRUE;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_INVAL);
  EXPECT_EQ(ReadFile(path_), kText);
}

TEST_F(DescriptorWriteTest, ThirdPartyPassphraseIsNeverStored) {
  ASSERT_EQ(Open(path_), 0u);
  ExtentDescriptor &ed = desc_->extentDescriptor[0];
  ed.type = TYPE_THIRDPARTY;
  // The first line is the quoted image name and the second the passphrase; only the part before
  // the line end may reach the text.
  ed.extentLine = strdup("\"image.v2i\"\nsecret");
  DynBuf b;
  DynBuf_Init(&b);
  ASSERT_EQ(ComposeNormalDescFile(desc_, &b), 0u);
  std::string text(static_cast<char *>(DynBuf_Get(&b)), DynBuf_GetSize(&b));
  DynBuf_Destroy(&b);
  EXPECT_NE(text.find(" \"image.v2i\"\n"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(DescriptorWriteTest, KindsWithoutStoredTextWriteNothing) {
  ASSERT_EQ(Open(path_), 0u);
  desc_->hasChanged = TRUE;
  desc_->type = DESCRIPTOR_VPCSPARSE;
  EXPECT_EQ(DescriptorWrite(desc_, extents_), 0u);
  // A kind with nothing to store counts as written and clears the flag, while the invalid kind
  // below fails and keeps it.
  EXPECT_FALSE(desc_->hasChanged);
  desc_->hasChanged = TRUE;
  desc_->type = DESCRIPTOR_INVALID;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(desc_->hasChanged);
  EXPECT_EQ(ReadFile(path_), kText);
  desc_->type = DESCRIPTOR_NORMAL;
}

}  // namespace
