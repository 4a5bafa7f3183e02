/*
 * Checks the host queries and the choice of temporary directory against the live system. Expected
 * figures come from statvfs and stat on the test's own directory instead of constants, so the
 * tests fit differing disks. Many paths do not exist on purpose, because the queries have to
 * answer for files about to be created.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file.h"
#include "fileInt.h"
#include "fileTestUtil.h"

namespace {

constexpr uint64 kAllOnes = ~(uint64)0;

// ---- The temporary directory ----

class FileTmpDirTest : public FileTest {};

TEST_F(FileTmpDirTest, EnvironmentComesFirstAndIsExpanded) {
  // The final slash has to be stripped for the result to equal `dir_`. With TRUE the preference is
  // consulted first, so this relies on no usable "tmpDirectory" being set.
  ScopedEnv tmpDir("TMPDIR", dir_ + "/");
  EXPECT_EQ(Take(File_GetTmpDir(TRUE)), dir_);
  ScopedEnv testDir("FILE_TEST_DIR", dir_);
  // The value is the literal variable reference; only expansion inside File_GetTmpDir turns it
  // into the directory.
  tmpDir.Set("$FILE_TEST_DIR");
  EXPECT_EQ(Take(File_GetTmpDir(FALSE)), dir_);
}

TEST_F(FileTmpDirTest, UnusableEnvironmentFallsBackToAWritableDirectory) {
  WriteFile(Path("file"), "");
  ScopedEnv tmpDir("TMPDIR", "");
  // One candidate does not exist and the other is no directory; both have to be passed over.
  for (std::string bad : {Path("missing"), Path("file")}) {
    tmpDir.Set(bad);
    std::string got = Take(File_GetTmpDir(FALSE));
    EXPECT_NE(got, bad);
    // Which fallback wins depends on the machine, so only its usability is checked.
    EXPECT_TRUE(File_IsWritableDir(got.c_str())) << got;
  }
}

// ---- Sizes, free space and file system identity ----

class FileSpaceTest : public FileTest {};

TEST_F(FileSpaceTest, CapacityAndFreeSpaceMatchTheHost) {
  struct statvfs st;
  ASSERT_EQ(statvfs(dir_.c_str(), &st), 0);
  EXPECT_EQ(File_GetCapacity(dir_.c_str()), (uint64)st.f_frsize * st.f_blocks);
  uint64 freeSpace = File_GetFreeSpace(dir_.c_str());
  EXPECT_NE(freeSpace, kAllOnes);
  // Free space can change between calls as other processes write, so it is bounded, not compared
  // for equality.
  EXPECT_LE(freeSpace, File_GetCapacity(dir_.c_str()));
}

// Disk creation asks about files it is about to create.
TEST_F(FileSpaceTest, NotYetExistingPathsAnswerForTheirNearestAncestor) {
  // Three components are absent, so the query has to climb three times to reach the test
  // directory.
  std::string future = Path("not/yet/there.dsk");
  EXPECT_EQ(File_GetCapacity(future.c_str()), File_GetCapacity(dir_.c_str()));
  EXPECT_NE(File_GetFreeSpace(future.c_str()), kAllOnes);
  EnterDir();
  // A relative name that does not exist cannot be resolved by realpath; the climb starts from its
  // text joined to the working directory.
  EXPECT_EQ(File_GetCapacity("relative/new.dsk"), File_GetCapacity(dir_.c_str()));

  struct statvfs st;
  EXPECT_TRUE(FileGetStats(future.c_str(), &st));
  EXPECT_TRUE(FileGetStats("/", &st));
}

TEST_F(FileSpaceTest, UnqueryablePathsAnswerAllOnes) {
  WriteFile(Path("file"), "");
  std::string behindFile = Path("file/x");  // ENOTDIR: not a missing path
  // ENOTDIR stops the climb at once, although the directory above could have answered.
  EXPECT_EQ(File_GetCapacity(behindFile.c_str()), kAllOnes);
  EXPECT_EQ(File_GetFreeSpace(behindFile.c_str()), kAllOnes);
  struct statvfs st;
  EXPECT_FALSE(FileGetStats(NULL, &st));
}

TEST_F(FileSpaceTest, FileSystemIdOfAFutureFileIsItsDirectorys) {
  std::string id = Take(File_GetUniqueFileSystemID(dir_.c_str()));
  // Stops here if there is no ID, since failed queries would compare equal below.
  ASSERT_NE(id, "<null>");
  EXPECT_EQ(Take(File_GetUniqueFileSystemID(Path("future.dsk").c_str())), id);
  EXPECT_EQ(Take(File_GetUniqueFileSystemID(Path("a/b/c/future.dsk").c_str())), id);
  WriteFile(Path("exists"), "");
  EXPECT_EQ(Take(File_GetUniqueFileSystemID(Path("exists").c_str())), id);
  EnterDir();
  EXPECT_EQ(Take(File_GetUniqueFileSystemID("relative.dsk")), id);
}

TEST_F(FileSpaceTest, FileSystemIdsTellFileSystemsApart) {
  struct stat shm;
  struct stat work;
  ASSERT_EQ(stat(dir_.c_str(), &work), 0);
  // The test needs two different devices, so it is skipped where shared memory is absent or shares
  // the work disk's.
  if (stat("/dev/shm", &shm) != 0 || shm.st_dev == work.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system apart from the work disk";
  }
  // Neither file exists, so both IDs come from the parent directories.
  EXPECT_NE(Take(File_GetUniqueFileSystemID("/dev/shm/future")),
            Take(File_GetUniqueFileSystemID(Path("future").c_str())));
}

TEST_F(FileSpaceTest, SupportsFileSize) {
  // Below 2^31 nothing is asked, not even whether the place exists.
  EXPECT_TRUE(File_SupportsFileSize(Path("no/such/dir/f").c_str(), 0x7FFFFFFF));
  // 2^31 is the first size that is really checked; the probe file cannot be created in an absent
  // directory, which gives FALSE.
  EXPECT_FALSE(File_SupportsFileSize(Path("no/such/dir/f").c_str(), 0x80000000ull));
  // The work disk takes large files, asked for a new file and an existing one.
  EXPECT_TRUE(File_SupportsLargeFiles(Path("new.dsk").c_str()));
  WriteFile(Path("old.dsk"), "x");
  // 2^40 bytes is 1 TiB. An existing file that opens is asked directly, without a probe file.
  EXPECT_TRUE(File_SupportsFileSize(Path("old.dsk").c_str(), 1ull << 40));
  // The probe file is gone again.
  EXPECT_EQ(File_ListDirectory(dir_.c_str(), NULL), 1);
  EXPECT_FALSE(File_SupportsFileSize(NULL, 1ull << 40));
}

// ---- Remote file systems ----

TEST(FileHostTest, LocalDiskIsNotRemoteAndUnqueryableIsAssumedRemote) {
  // Holds on hosts whose root is not a network mount.
  EXPECT_FALSE(File_IsRemote("/"));
  // File_IsRemote does not climb to an ancestor: the failed statfs alone makes the answer TRUE.
  EXPECT_TRUE(File_IsRemote("/no/such/path/at/all"));
  EXPECT_TRUE(File_IsRemote(NULL));
}

}  // namespace
