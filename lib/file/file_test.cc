/*
 * Checks the file utilities for splitting and joining paths, searching, file types, sizes and time
 * stamps. Path splitting is tested on plain strings; the other groups derive from FileTest, which
 * gives each test its own directory in dir_ and removes it afterwards. Many tests run a table of
 * cases through one loop and add the path to the failure text. Returned strings go through Take,
 * which frees them, while results expected to be NULL are compared directly. A test with relative
 * names has to call EnterDir first, since the fixture does not change the current directory.
 */
#include "file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileInt.h"
#include "fileTestUtil.h"

namespace {

// ---- Path splitting ----

struct SplitCase {
  const char *path;
  const char *directory;  // File_SplitName
  const char *base;
  const char *pathName;  // File_GetPathName
};

// One table serves both splitting functions: they agree on the base and differ in the directory's
// final slash. For "/x" File_SplitName gives "/" and File_GetPathName gives "".
const SplitCase kSplitCases[] = {
    {"/a/b/c", "/a/b/", "c", "/a/b"},
    {"c", "", "c", ""},
    {"/x", "/", "x", ""},
    {"a/b", "a/", "b", "a"},
    {"/a/b/", "/a/b/", "", "/a/b"},
    {"", "", "", ""},
    {"/", "/", "", ""},
};

TEST(FilePathTest, SplitNameKeepsTheDirectorySlashAndAnEmptyVolume) {
  for (const SplitCase &c : kSplitCases) {
    // Starting from NULL makes an output that was not written show up as "<null>" in Take.
    char *volume = NULL;
    char *directory = NULL;
    char *base = NULL;
    File_SplitName(c.path, &volume, &directory, &base);
    EXPECT_EQ(Take(volume), "") << c.path;
    EXPECT_EQ(Take(directory), c.directory) << c.path;
    EXPECT_EQ(Take(base), c.base) << c.path;
  }
}

TEST(FilePathTest, GetPathNameDropsTheFinalSlash) {
  for (const SplitCase &c : kSplitCases) {
    char *pathName = NULL;
    char *base = NULL;
    File_GetPathName(c.path, &pathName, &base);
    EXPECT_EQ(Take(pathName), c.pathName) << c.path;
    EXPECT_EQ(Take(base), c.base) << c.path;
  }
}

TEST(FilePathTest, SplitOfNullPathGivesNullsInsteadOfCrashing) {
  char *directory = (char *)"x";
  char *base = (char *)"x";
  File_GetPathName(NULL, &directory, &base);
  EXPECT_EQ(directory, nullptr);
  EXPECT_EQ(base, nullptr);
  // Parts that are not wanted are passed as NULL, and the base is still delivered.
  File_SplitName("/only/base", NULL, NULL, &base);
  EXPECT_EQ(Take(base), "base");
}

TEST(FilePathTest, FindLastSlashAndIsFullPath) {
  const char *path = "/a/b";
  // The result points into the argument, here at index 2 of "/a/b", so it is not freed.
  EXPECT_EQ(File_FindLastSlash(path), path + 2);
  EXPECT_EQ(File_FindLastSlash("ab"), nullptr);
  EXPECT_EQ(File_FindLastSlash(NULL), nullptr);
  EXPECT_TRUE(File_IsFullPath("/a"));
  EXPECT_FALSE(File_IsFullPath("a/b"));
  EXPECT_FALSE(File_IsFullPath(""));
  EXPECT_FALSE(File_IsFullPath(NULL));
}

TEST(FilePathTest, ReplaceExtensionCutsOnlyAListedExtension) {
  struct Case {
    const char *path;
    const char *result;
  } cases[] = {
      {"disk.dsk", "disk.new"},
      {"disk.dsk", "disk.new"},
      {"disk.txt", "disk.txt.new"},
      {"disk", "disk.new"},
      {"dir.dsk/disk", "dir.dsk/disk.new"},
      {"a.b.dsk", "a.b.new"},
  };
  for (const Case &c : cases) {
    // The number is the count of extensions that follow it. Only the end of the last component
    // counts: "dir.dsk/disk" keeps its directory's ".dsk", and "disk.txt" keeps its unlisted
    // ending and gets the new one after it.
    EXPECT_EQ(Take(File_ReplaceExtension(c.path, ".new", 2, ".dsk", ".dsk")), c.result) << c.path;
  }
  // With no extension listed nothing is cut, and the new one is just appended.
  EXPECT_EQ(Take(File_ReplaceExtension("a.dsk", ".x", 0)), "a.dsk.x");
  EXPECT_EQ(File_ReplaceExtension(NULL, ".x", 0), nullptr);
}

// ---- Full paths ----

class FileFullPathTest : public FileTest {};

TEST_F(FileFullPathTest, FullPathTable) {
  // Both directories have to exist for "x/../y" to resolve: realpath looks up "x" before it steps
  // back out of it, and then needs "y".
  MakeDir(Path("y"));
  MakeDir(Path("x"));
  EnterDir();
  struct Case {
    const char *input;
    std::string expected;
  } cases[] = {
      {"/a/../b", "/a/../b"},                    // absolute: unchanged, not resolved
      {"x/../y", dir_ + "/y"},                   // relative and existing: resolved
      {"missing/../z", dir_ + "/missing/../z"},  // cannot resolve: joined text
      {"", dir_},
      {NULL, dir_},
  };
  for (const Case &c : cases) {
    // A NULL input is replaced in the message because a null char pointer must not be streamed.
    EXPECT_EQ(Take(File_FullPath(c.input)), c.expected) << (c.input ? c.input : "NULL");
  }
}

TEST_F(FileFullPathTest, CwdWarnsAboutDriveLettersButAnswers) {
  EnterDir();
  EXPECT_EQ(Take(File_Cwd(NULL)), dir_);
  EXPECT_EQ(Take(File_Cwd("C:")), dir_);
}

TEST_F(FileFullPathTest, DeletedCurrentDirectoryGivesNullAndAMessage) {
  MakeDir(Path("gone"));
  // The process has to be inside the directory when it is removed; getcwd then has no path to
  // report and fails.
  ASSERT_EQ(chdir(Path("gone").c_str()), 0);
  ASSERT_EQ(rmdir(Path("gone").c_str()), 0);
  EXPECT_EQ(File_Cwd(NULL), nullptr);
  EXPECT_NE(std::string(Msg_GetMessagesAndReset())
                .find("Unable to retrieve the current working directory"),
            std::string::npos);
  // A relative name needs the current directory and fails with it; an absolute one is returned
  // before the directory is asked for.
  EXPECT_EQ(File_FullPath("rel"), nullptr);
  EXPECT_EQ(Take(File_FullPath("/abs")), "/abs");
}

// ---- Search path ----

class FileSearchPathTest : public FileTest {};

TEST_F(FileSearchPathTest, FindsInOrderAndGivesTheFullPath) {
  MakeDir(Path("rel"));
  MakeDir(Path("abs"));
  WriteFile(Path("rel/f"), "1");
  WriteFile(Path("abs/g"), "2");
  WriteFile(Path("h"), "3");

  char *found = NULL;
  // Found as given, relative to the directory argument.
  ASSERT_TRUE(File_FindFileInSearchPath("h", NULL, dir_.c_str(), &found));
  EXPECT_EQ(Take(found), Path("h"));
  // A relative search entry is taken under the directory argument.
  ASSERT_TRUE(File_FindFileInSearchPath("sub/f", "nowhere;rel", dir_.c_str(), &found));
  // The match is rel/f and not rel/sub/f: under a search entry only the last component of the name
  // is looked for. The entry "nowhere", which does not exist, is passed over.
  EXPECT_EQ(Take(found), Path("rel/f"));
  // A full-path entry is taken as it is; empty entries are skipped.
  std::string search = ";" + Path("abs") + ";rel";
  // The directory argument does not exist here, so neither the name as given nor the relative
  // entry "rel" can match; the full-path entry alone can.
  ASSERT_TRUE(File_FindFileInSearchPath("g", search.c_str(), "/nonexistent", &found));
  EXPECT_EQ(Take(found), Path("abs/g"));
  // "." is the directory argument.
  ASSERT_TRUE(File_FindFileInSearchPath("x/h", "rel;.", dir_.c_str(), NULL));
  EXPECT_FALSE(File_FindFileInSearchPath("none", "rel;.;abs", dir_.c_str(), &found));
  EXPECT_FALSE(File_FindFileInSearchPath(NULL, "rel", dir_.c_str(), &found));
}

// ---- Existence and type queries ----

class FileQueryTest : public FileTest {};

// The type queries follow links, while File_IsSymLink looks at the link itself. So "link" counts
// as a file and as a link, and "dangling" is a link that does not exist.
TEST_F(FileQueryTest, TypeQueriesTable) {
  WriteFile(Path("file"), "data");
  MakeDir(Path("dir"));
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  struct Case {
    std::string path;
    Bool exists, isDir, isFile, isChar, isLink;
  } cases[] = {
      {Path("file"), TRUE, FALSE, TRUE, FALSE, FALSE},
      {Path("dir"), TRUE, TRUE, FALSE, FALSE, FALSE},
      {Path("link"), TRUE, FALSE, TRUE, FALSE, TRUE},
      {Path("dangling"), FALSE, FALSE, FALSE, FALSE, TRUE},
      {Path("missing"), FALSE, FALSE, FALSE, FALSE, FALSE},
      {"/dev/null", TRUE, FALSE, FALSE, TRUE, FALSE},
  };
  for (const Case &c : cases) {
    const char *p = c.path.c_str();
    EXPECT_EQ(File_Exists(p), c.exists) << p;
    EXPECT_EQ(File_IsDirectory(p), c.isDir) << p;
    EXPECT_EQ(File_IsFile(p), c.isFile) << p;
    EXPECT_EQ(File_IsCharDevice(p), c.isChar) << p;
    EXPECT_EQ(File_IsSymLink(p), c.isLink) << p;
  }
  // FileGetType gives the file type bits of the mode, and 0 when there is nothing at the path.
  EXPECT_EQ(FileGetType(Path("dir").c_str()), S_IFDIR);
  EXPECT_EQ(FileGetType(Path("missing").c_str()), 0);
  EXPECT_FALSE(File_Exists(NULL));
  EXPECT_FALSE(File_IsDirectory(NULL));
  EXPECT_FALSE(File_IsSymLink(NULL));
  EXPECT_FALSE(File_OnZORB(Path("file").c_str()));
}

TEST_F(FileQueryTest, EmptyDirectoryOnlyForListableDirectoriesWithoutEntries) {
  MakeDir(Path("empty"));
  MakeDir(Path("full"));
  WriteFile(Path("full/x"), "");
  EXPECT_TRUE(File_IsEmptyDirectory(Path("empty").c_str()));
  EXPECT_FALSE(File_IsEmptyDirectory(Path("full").c_str()));
  // The file has no contents, but an empty file is no empty directory.
  EXPECT_FALSE(File_IsEmptyDirectory(Path("full/x").c_str()));
  EXPECT_FALSE(File_IsEmptyDirectory(Path("missing").c_str()));
}

TEST_F(FileQueryTest, SameFileByTextOrInode) {
  WriteFile(Path("a"), "1");
  // Same contents as "a" on purpose: equal data must not make two files the same.
  WriteFile(Path("b"), "1");
  ASSERT_EQ(link(Path("a").c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(symlink(Path("a").c_str(), Path("soft").c_str()), 0);
  EXPECT_TRUE(File_IsSameFile(Path("a").c_str(), Path("a").c_str()));
  // Neither path exists, so only the comparison of the texts can say yes.
  EXPECT_TRUE(File_IsSameFile("not/there", "not/there"));
  EXPECT_TRUE(File_IsSameFile(Path("a").c_str(), Path("hard").c_str()));
  EXPECT_TRUE(File_IsSameFile(Path("a").c_str(), Path("soft").c_str()));
  // The texts differ by "/./", so this match has to come from the inode.
  EXPECT_TRUE(File_IsSameFile(Path("a").c_str(), (dir_ + "/./a").c_str()));
  EXPECT_FALSE(File_IsSameFile(Path("a").c_str(), Path("b").c_str()));
  EXPECT_FALSE(File_IsSameFile(Path("a").c_str(), Path("missing").c_str()));
  EXPECT_FALSE(File_IsSameFile(NULL, Path("a").c_str()));
}

TEST_F(FileQueryTest, HasSymlinkLooksAtEveryComponent) {
  MakeDir(Path("real"));
  WriteFile(Path("real/f"), "");
  ASSERT_EQ(symlink(Path("real").c_str(), Path("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Path("real/f").c_str(), Path("filelink").c_str()), 0);
  // This holds only because the fixture resolved dir_: a link anywhere above the work directory
  // would turn the answer to TRUE.
  EXPECT_FALSE(File_HasSymlink(Path("real/f").c_str()));
  // The link is in the middle of the path and its last component is a regular file, so a look at
  // the end alone would miss it.
  EXPECT_TRUE(File_HasSymlink(Path("dirlink/f").c_str()));
  EXPECT_TRUE(File_HasSymlink(Path("filelink").c_str()));
  // A component that cannot be looked at ends the walk with FALSE.
  EXPECT_FALSE(File_HasSymlink(Path("missing/dirlink/f").c_str()));
}

// ---- Sizes and time stamps ----

class FileSizeTest : public FileTest {};

TEST_F(FileSizeTest, SizesOfFilesAndFailures) {
  WriteFile(Path("f"), std::string(1234, 'x'));
  EXPECT_EQ(File_GetSize(Path("f").c_str()), 1234);
  EXPECT_EQ(File_GetSizeAlternate(Path("f").c_str()), 1234);
  EXPECT_EQ(File_GetSizeByPath(Path("f").c_str()), 1234);
  // Failure is -1, which keeps it apart from the size 0 of an empty file.
  EXPECT_EQ(File_GetSize(Path("missing").c_str()), -1);
  EXPECT_EQ(File_GetSizeByPath(Path("missing").c_str()), -1);
  EXPECT_EQ(File_GetSize(NULL), -1);
  EXPECT_EQ(File_GetSizeByPath(NULL), -1);
}

class FileTimeTest : public FileTest {};

// 2001-09-09 01:46:40 UTC, in 100-ns units since 1601.
constexpr int64 kNtBillion = 116444736000000000ll + 1000000000ll * 10000000ll;

TEST_F(FileTimeTest, SetTimesSetsAccessAndWriteTimes) {
  WriteFile(Path("f"), "");
  // Times count in units of 100 ns, so 5 * 10000000 is five seconds and the write time becomes
  // 1000000005. A time of 0 means not given.
  ASSERT_TRUE(File_SetTimes(Path("f").c_str(), 0, kNtBillion, kNtBillion + 5 * 10000000ll));
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1000000005);
  EXPECT_EQ(File_GetModTime(Path("f").c_str()), 1000000005);
  // Only the year is checked: the text is in local time, and in September no time zone can move
  // the date into another year.
  EXPECT_NE(Take(File_GetModTimeString(Path("f").c_str())).find("2001"), std::string::npos);
}

TEST_F(FileTimeTest, TimesNotGivenAreKept) {
  WriteFile(Path("f"), "");
  ASSERT_TRUE(File_SetTimes(Path("f").c_str(), 0, kNtBillion, kNtBillion));
  // The access time is 0 here and has to stay at 1000000000, while the write time moves on by one
  // second. The first time is given but shows in neither stamp checked below.
  ASSERT_TRUE(File_SetTimes(Path("f").c_str(), kNtBillion, 0, kNtBillion + 10000000ll));
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1000000001);
}

TEST_F(FileTimeTest, MissingFileFailsEverywhere) {
  EXPECT_FALSE(File_SetTimes(Path("missing").c_str(), 0, kNtBillion, kNtBillion));
  EXPECT_EQ(File_GetModTime(Path("missing").c_str()), -1);
  // The answer is NULL itself, not a text that describes the failure, so there is nothing to free.
  EXPECT_EQ(File_GetModTimeString(Path("missing").c_str()), nullptr);
  EXPECT_FALSE(File_SetTimes(NULL, 0, 0, 0));
}

}  // namespace
