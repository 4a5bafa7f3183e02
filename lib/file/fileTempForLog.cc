// Interim path utilities used by the log file and the temporary directory.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file.h"
#include "log.h"
#include "util.h"

namespace {

constexpr size_t kPathSize = 1024;

// The current directory as a new allocation, or NULL.
char *CurrentDir() {
  char buf[kPathSize];
  // A path that does not fit in 1024 bytes with its terminator makes getcwd fail, so it ends as
  // NULL too.
  return getcwd(buf, sizeof buf) == NULL ? NULL : Util_SafeStrdup(buf);
}

bool IsWritableDir(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

}  // namespace

char *File_FullPath(const char *fileName) {
  if (fileName != NULL && fileName[0] == '/') {
    return Util_SafeStrdup(fileName);
  }
  char *cwd = CurrentDir();
  if (cwd == NULL || fileName == NULL || fileName[0] == '\0') {
    // For a NULL or empty name the caller gets cwd itself and has to free it.
    return cwd;
  }
  char joined[kPathSize];
  int n = snprintf(joined, sizeof joined, "%s/%s", cwd, fileName);
  free(cwd);
  // snprintf returns the length it needed, so 1024 or more means that the text was cut.
  if (n < 0 || (size_t)n >= sizeof joined) {
    Warning("File_FullPath: Couldn't snprintf\n");
    return NULL;
  }
  char resolved[PATH_MAX];
  // realpath fails when a component does not exist; the joined text is then the answer, with any
  // ".." left in it.
  return Util_SafeStrdup(realpath(joined, resolved) != NULL ? resolved : joined);
}

// Splits at the last slash, which goes to neither part: "/a/b" gives "/a" and "b", "/x" gives ""
// and "x".
void File_GetPathName(const char *fullPath, char **pathName, char **baseName) {
  const char *slash = strrchr(fullPath, '/');
  std::string dir = slash == NULL ? "" : std::string(fullPath, slash - fullPath);
  const char *base = slash == NULL ? fullPath : slash + 1;
  if (pathName != NULL) {
    *pathName = Util_SafeStrdup(dir.c_str());
  }
  if (baseName != NULL) {
    *baseName = Util_SafeStrdup(base);
  }
}

int File_ListDirectory(const char *pathName, char ***ids) {
  DIR *dir = opendir(pathName);
  if (dir == NULL) {
    return -1;
  }
  std::vector<std::string> names;
  // readdir returns NULL at the end and on an error alike; errno, cleared here and saved before
  // closedir can change it, tells them apart.
  errno = 0;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  int err = errno;
  closedir(dir);
  if (err != 0) {
    return -1;
  }
  // *ids is written on success only; the caller then owns the array and each string. With NULL the
  // entries are just counted.
  if (ids != NULL) {
    *ids = static_cast<char **>(Util_SafeCalloc(names.size(), sizeof(char *)));
    for (size_t i = 0; i < names.size(); i++) {
      (*ids)[i] = Util_SafeStrdup(names[i].c_str());
    }
  }
  return (int)names.size();
}

char *File_GetTmpDir(Bool) {
  // The first usable candidate wins and is returned as spelled, so "/var/tmp/" keeps its final
  // slash.
  const char *candidates[] = {getenv("TMPDIR"), "/var/tmp/", "/tmp"};
  for (const char *dir : candidates) {
    if (dir != NULL && IsWritableDir(dir)) {
      return Util_SafeStrdup(dir);
    }
  }
  Warning("File_GetTmpDir: Couldn't get a temporary directory\n");
  return NULL;
}
