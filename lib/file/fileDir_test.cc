/*
 * Checks creating, listing and deleting directories, and the test for a writable one. The
 * FileDirTest cases run as the current user in a directory per test. The FileAsUserTest cases
 * depend on permission bits, which do not bind the super user, so two of them run their check in a
 * child process through RunAsOwner and read the answer from its exit status. Several cases plant
 * symbolic links to show that deleting a tree stays inside it.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "file.h"
#include "fileTestUtil.h"

namespace {

class FileDirTest : public FileTest {};

TEST_F(FileDirTest, CreateAndDeleteEmptyDirectory) {
  EXPECT_TRUE(File_CreateDirectory(Path("d").c_str()));
  EXPECT_TRUE(File_IsDirectory(Path("d").c_str()));
  EXPECT_FALSE(File_CreateDirectory(Path("d").c_str()));
  EXPECT_EQ(errno, EEXIST);
  WriteFile(Path("d/f"), "");
  EXPECT_FALSE(File_DeleteEmptyDirectory(Path("d").c_str()));
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(unlink(Path("d/f").c_str()), 0);
  EXPECT_TRUE(File_DeleteEmptyDirectory(Path("d").c_str()));
  EXPECT_FALSE(File_Exists(Path("d").c_str()));
}

TEST_F(FileDirTest, HierarchyCreatesEveryMissingLevel) {
  // The doubled and the final slash produce prefixes that name a directory made a step earlier,
  // and these must count as success.
  EXPECT_TRUE(File_CreateDirectoryHierarchy(Path("a/b//c/").c_str()));
  EXPECT_TRUE(File_IsDirectory(Path("a/b/c").c_str()));
  EXPECT_TRUE(File_CreateDirectoryHierarchy(Path("a/b/c").c_str()));  // all there
  EXPECT_TRUE(File_CreateDirectoryHierarchy(""));
  EXPECT_TRUE(File_CreateDirectoryHierarchy(NULL));
  // A relative path has no leading slash: "rel" is made first, then "rel/x".
  EnterDir();
  EXPECT_TRUE(File_CreateDirectoryHierarchy("rel/x"));
  EXPECT_TRUE(File_IsDirectory(Path("rel/x").c_str()));
}

TEST_F(FileDirTest, HierarchyFailsBehindAFile) {
  WriteFile(Path("f"), "");
  EXPECT_FALSE(File_CreateDirectoryHierarchy(Path("f/sub").c_str()));
  // An existing path is good enough only if it is a directory, so a file in the last place fails
  // too.
  EXPECT_FALSE(File_CreateDirectoryHierarchy(Path("f").c_str()));
}

TEST_F(FileDirTest, ListDirectoryCountsAndCopiesNames) {
  WriteFile(Path("one"), "");
  WriteFile(Path(".hidden"), "");
  MakeDir(Path("sub"));
  char **ids = NULL;
  // Hidden names count, while "." and ".." do not.
  ASSERT_EQ(File_ListDirectory(dir_.c_str(), &ids), 3);
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) {
    names.push_back(Take(ids[i]));
  }
  free(ids);
  // Directories are read in no particular order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "sub"}));
  EXPECT_EQ(File_ListDirectory(Path("sub").c_str(), NULL), 0);
  // An empty directory still counts as a success, and its list is released like any other.
  EXPECT_EQ(File_ListDirectory(Path("sub").c_str(), &ids), 0);
  free(ids);
}

TEST_F(FileDirTest, ListDirectoryFailsForMissingOrNonDirectory) {
  WriteFile(Path("f"), "");
  // A non-null start value proves that the function resets the pointer even when it fails.
  char **ids = (char **)1;
  EXPECT_EQ(File_ListDirectory(Path("missing").c_str(), &ids), -1);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(File_ListDirectory(Path("f").c_str(), NULL), -1);
  EXPECT_EQ(File_ListDirectory(NULL, NULL), -1);
}

TEST_F(FileDirTest, DeleteTreeRemovesEverythingBelow) {
  ASSERT_TRUE(File_CreateDirectoryHierarchy(Path("t/a/b").c_str()));
  WriteFile(Path("t/f"), "1");
  WriteFile(Path("t/a/g"), "2");
  WriteFile(Path("t/a/b/h"), "3");
  EXPECT_TRUE(File_DeleteDirectoryTree(Path("t").c_str()));
  EXPECT_FALSE(File_Exists(Path("t").c_str()));
}

// A missing path already is the wanted outcome, hence TRUE. A file is refused because the tree is
// opened as a directory only, and it must survive.
TEST_F(FileDirTest, DeleteTreeOfMissingPathIsTrueAndOfAFileFalse) {
  EXPECT_TRUE(File_DeleteDirectoryTree(Path("missing").c_str()));
  WriteFile(Path("f"), "");
  EXPECT_FALSE(File_DeleteDirectoryTree(Path("f").c_str()));
  EXPECT_TRUE(File_Exists(Path("f").c_str()));
  EXPECT_FALSE(File_DeleteDirectoryTree(NULL));
}

// A link inside the tree that points out of it must be removed itself; what
// it points at survives.
TEST_F(FileDirTest, DeleteTreeNeverFollowsLinksOutOfTheTree) {
  MakeDir(Path("outside"));
  WriteFile(Path("outside/keep"), "precious");
  WriteFile(Path("outsideFile"), "also precious");
  ASSERT_TRUE(File_CreateDirectoryHierarchy(Path("t/sub").c_str()));
  // Three cases: a link to a directory at the top, one a level deeper, where the recursion meets
  // it, and a link to a file.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("t/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("t/sub/dirlink2").c_str()), 0);
  ASSERT_EQ(symlink(Path("outsideFile").c_str(), Path("t/filelink").c_str()), 0);

  EXPECT_TRUE(File_DeleteDirectoryTree(Path("t").c_str()));
  EXPECT_FALSE(File_Exists(Path("t").c_str()));
  EXPECT_EQ(ReadFile(Path("outside/keep")), "precious");
  EXPECT_EQ(ReadFile(Path("outsideFile")), "also precious");
}

TEST_F(FileDirTest, DeleteTreeOfALinkRemovesOnlyTheLink) {
  MakeDir(Path("target"));
  WriteFile(Path("target/keep"), "precious");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // With a final slash the system would resolve the link, so the second name checks that the slash
  // is stripped first.
  for (const char *name : {"link", "link/"}) {
    // The first pass deleted the link, so the second needs a new one.
    if (!File_IsSymLink(Path("link").c_str())) {
      ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    }
    EXPECT_TRUE(File_DeleteDirectoryTree(Path(name).c_str())) << name;
    EXPECT_FALSE(File_IsSymLink(Path("link").c_str())) << name;
    EXPECT_EQ(ReadFile(Path("target/keep")), "precious") << name;
  }
}

// ---- Writable directories ----

// Runs `check` in a child as an ordinary user who owns everything under
// `path` (the super user gives up its rights first; others run as they
// are) and answers the child's exit status.
template <typename Check>
int RunAsOwner(const std::string &path, Check check) {
  const uid_t kNobody = 65534;
  // A child is used because giving up the super user's rights cannot be undone in this process.
  // Exit status 3 means that the preparation failed, and -1 that the child did not exit normally.
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      std::error_code ec;
      for (auto &entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        if (lchown(entry.path().c_str(), kNobody, kNobody) != 0) {
          _exit(3);
        }
      }
      // The walk above leaves out `path` itself, so it is handed over here. The groups must be
      // changed before setuid, which takes away the right to do so.
      if (chown(path.c_str(), kNobody, kNobody) != 0 || setgroups(0, NULL) != 0 ||
          setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        _exit(3);
      }
    }
    // _exit ends the child without running the test framework's remaining work or any destructors.
    // Only the status reaches the parent, so checks return numbers instead of using EXPECT.
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FileAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp, which every user may search, so that the child can look.
    char tmpl[] = "/tmp/fileWritable.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp makes the directory 0700, which would keep the child's other user from reaching
    // anything below it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// Only the owner's bits decide: 0300 suffices without read permission, 0600 lacks search, and 0077
// fails although everyone else has full access.
TEST_F(FileAsUserTest, WritableDirNeedsBothWriteAndSearchForTheOwner) {
  struct Case {
    mode_t mode;
    int writable;
  } cases[] = {
      {0500, 0}, {0300, 1}, {0700, 1}, {0600, 0}, {0100, 0}, {0077, 0},
  };
  for (const Case &c : cases) {
    std::string d = dir_ + "/d";
    int writable = RunAsOwner(d, [&] {
      if (chmod(d.c_str(), c.mode) != 0) {
        // 4 is neither of the expected values, so a failed chmod cannot pass as an answer.
        return 4;
      }
      return File_IsWritableDir(d.c_str()) ? 1 : 0;
    });
    EXPECT_EQ(writable, c.writable) << std::oct << c.mode;
  }
}

TEST_F(FileAsUserTest, DeleteTreeReportsAnEntryItCannotRemoveAndGoesOn) {
  std::string t = dir_ + "/d";
  ASSERT_TRUE(File_CreateDirectoryHierarchy((t + "/a/locked").c_str()));
  ASSERT_TRUE(File_CreateDirectory((t + "/z").c_str()));
  std::ofstream(t + "/a/locked/f") << "x";
  std::ofstream(t + "/z/other") << "y";
  // Deleting a file needs write permission on its directory, so f cannot be removed even by its
  // owner, although locked can still be listed.
  ASSERT_EQ(chmod((t + "/a/locked").c_str(), 0555), 0);
  int status = RunAsOwner(t, [&] {
    errno = 0;
    Bool removed = File_DeleteDirectoryTree(t.c_str());
    // 0 stands for the expected outcome, a failure with EACCES. The first error has to be kept,
    // because removing the non-empty parents afterwards fails with a different one.
    return removed ? 1 : errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(File_Exists((t + "/a/locked/f").c_str()));
  EXPECT_FALSE(File_Exists((t + "/z").c_str()));  // the walk went on
  // Gives write permission back so that TearDown can remove the tree when the tests run as an
  // ordinary user.
  ASSERT_EQ(chmod((t + "/a/locked").c_str(), 0755), 0);
}

TEST_F(FileAsUserTest, NotADirectoryIsNotWritable) {
  EXPECT_FALSE(File_IsWritableDir((dir_ + "/missing").c_str()));
  // /dev/null can be written to, so only its not being a directory makes this false.
  EXPECT_FALSE(File_IsWritableDir("/dev/null"));
  EXPECT_FALSE(File_IsWritableDir(NULL));
  EXPECT_TRUE(File_IsWritableDir(dir_.c_str()));
}

}  // namespace
