// The temporary directory and temporary files.

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "fileIOInt.h"
#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "preference.h"
#include "str.h"
#include "util.h"

namespace {

// Base name for a NULL tag; the first file tried in "/tmp" is then "/tmp/tarnex0".
const char kDefaultTag[] = "tarnex";

// `dir` expanded, when it is a writable directory; without final '/'s.
char *AcceptTmpDir(const char *dir) {
  if (dir == NULL) {
    return NULL;
  }
  char *expanded = Util_ExpandString(dir);
  if (expanded == NULL || !File_IsWritableDir(expanded)) {
    free(expanded);
    return NULL;
  }
  size_t len = strlen(expanded);
  // "/var/tmp/" becomes "/var/tmp", while the length check keeps the root as "/".
  while (len > 1 && expanded[len - 1] == '/') {
    expanded[--len] = '\0';
  }
  return expanded;
}

}  // namespace

// The first writable directory wins: the preference if asked for, TMPDIR, the fixed places, the
// working directory, then the root. The caller frees the result.
char *File_GetTmpDir(Bool usePrefs) {
  if (usePrefs) {
    char *pref = Preference_GetString(NULL, "tmpDirectory");
    char *dir = AcceptTmpDir(pref);
    free(pref);
    if (dir != NULL) {
      return dir;
    }
  }
  // An unset TMPDIR is NULL, which AcceptTmpDir turns down like an unusable directory.
  const char *const fixedDirs[] = {getenv("TMPDIR"), "/var/tmp/", "/tmp", "~"};
  for (const char *fixed : fixedDirs) {
    char *dir = AcceptTmpDir(fixed);
    if (dir != NULL) {
      return dir;
    }
  }
  char *cwd = File_Cwd(NULL);
  char *dir = AcceptTmpDir(cwd);
  free(cwd);
  if (dir == NULL) {
    dir = AcceptTmpDir("/");
  }
  if (dir == NULL) {
    Warning("File_GetTmpDir: Couldn't get a temporary directory\n");
  }
  return dir;
}

int File_MakeTempEx(const char *dir, const char *fileName, char **presult) {
  if (dir == NULL || fileName == NULL) {
    errno = EINVAL;
    return -1;
  }
  std::string base = Str_Format("%s/%s", dir, fileName);
  for (int i = 0;; i++) {
    std::string path = base + std::to_string(i);
    // O_EXCL makes the test for a free name and the creation one step, so two processes cannot get
    // the same file. With "x0" and "x1" taken, "x2" is created.
    int posix = PosixFileOpener(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (posix >= 0) {
      if (presult != NULL) {
        *presult = Util_SafeStrdup(path.c_str());
      }
      return posix;
    }
    // Only a name already in use moves on to the next number; the INT_MAX check ends the search
    // before `i` could overflow.
    if (errno != EEXIST || i == INT_MAX) {
      int error = errno;
      Msg_Append(MSG_MAGIC "(msg.file.maketemp.openFailed)"
                           "Failed to create temporary file \"%s\": %s.\n",
                 path.c_str(), strerror(error));
      // Msg_Append may change errno, so the open error is put back for the caller.
      errno = error;
      return -1;
    }
  }
}

int File_MakeTemp(const char *tag, char **presult) {
  // A full path picks its own directory and base name; other tags go to the temporary directory.
  if (File_IsFullPath(tag)) {
    char *dir = NULL;
    char *name = NULL;
    File_GetPathName(tag, &dir, &name);
    int posix = File_MakeTempEx(dir, name, presult);
    free(dir);
    free(name);
    return posix;
  }
  char *dir = File_GetTmpDir(TRUE);
  if (dir == NULL) {
    errno = ENOENT;
    return -1;
  }
  int posix = File_MakeTempEx(dir, tag == NULL ? kDefaultTag : tag, presult);
  free(dir);
  return posix;
}
