// The file utilities' test fixture: every test works in a directory of its
// own, made on the work disk and removed afterwards.
#ifndef FILE_TEST_UTIL_H
#define FILE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "file.h"
#include "msg.h"

// Takes ownership of a string the code under test returned.
inline std::string Take(char *s) {
  // NULL becomes a visible text, so that a comparison fails with a readable message; free accepts
  // NULL.
  std::string text = s == NULL ? std::string("<null>") : std::string(s);
  free(s);
  return text;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    const char *old = getenv(name);
    hadOld_ = old != NULL;
    // The old value is copied because a later setenv may invalidate the pointer that getenv
    // returned.
    old_ = old != NULL ? old : "";
    Set(value);
  }
  ~ScopedEnv() {
    // A variable that was set to an empty text is restored as such, not removed; old_ alone could
    // not tell the two apart.
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  void Set(const std::string &value) const { setenv(name_.c_str(), value.c_str(), 1); }

 private:
  std::string name_;
  std::string old_;
  bool hadOld_;
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a literal. The name is
    // relative: the directory is made under the current one.
    char tmpl[] = "fileTest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char resolved[PATH_MAX];
    // Links are resolved here because getcwd and realpath answer with resolved paths, which tests
    // compare with dir_.
    ASSERT_NE(realpath(tmpl, resolved), nullptr);
    dir_ = resolved;
    ASSERT_NE(getcwd(resolved, sizeof resolved), nullptr);
    oldCwd_ = resolved;
    Msg_Reset(FALSE);
  }

  void TearDown() override {
    // The next test's relative template depends on being back in the old directory.
    if (chdir(oldCwd_.c_str()) != 0) {
      ADD_FAILURE() << "cannot return to " << oldCwd_;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    Msg_Reset(FALSE);
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string &path, const std::string &contents) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
  }

  // A file that cannot be opened reads as an empty string, like an empty file.
  static std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
  }

  void MakeDir(const std::string &path) const { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

  void EnterDir() const { ASSERT_EQ(chdir(dir_.c_str()), 0); }

  std::string dir_;
  std::string oldCwd_;
};

#endif
