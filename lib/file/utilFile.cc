// Util functions on file names and directories: path expansion, the private
// temporary directory, derived names, safe temporary files and directory
// checks. They stand on the file layer and the message buffer.

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "random.h"
#include "str.h"
#include "syncMutex.h"
#include "util.h"

namespace {

// Util_DeriveFileName leaves the directory out when this is true. With an empty dir, joining on
// "/" would turn "name" into "/name", a path in the root.
bool IsCurrentDir(const char *dir) {
  return dir[0] == '\0' || strcmp(dir, ".") == 0;
}

constexpr size_t kMaxChunks = 100;
// The first attempt uses the fixed name, which leaves 250 for names with a random suffix.
constexpr int kSafeTmpDirAttempts = 251;

// Looks up a password-database entry by name (non-NULL) or by uid and hands
// it to `use`. FALSE when there is no entry.
template <typename Use>
bool WithPasswd(const char *name, uid_t uid, Use use) {
  // sysconf gives -1 when the system states no limit, so a fixed size stands in and the buffer is
  // never empty.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size : 16384);
  struct passwd pw;
  struct passwd *found = NULL;
  int err = name != NULL ? getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                         : getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // The _r calls return an error number rather than setting errno. A name or uid that is not found
  // can also come back as 0 with found left NULL, so both tests are needed.
  if (err != 0 || found == NULL) {
    return false;
  }
  // The strings in the entry point into buf, which is gone once this returns. `use` must copy what
  // it wants to keep, as the callers do by assigning to a std::string.
  use(*found);
  return true;
}

// The cast matters because isalnum is undefined for negative values, which a plain char can hold.
// NUL is not a name character, so the scan in SplitChunks stops at the end of the text.
bool IsNameChar(char c) {
  return isalnum((unsigned char)c) || c == '_';
}

// Cuts `text` into the chunks that expand independently: a leading "~"
// chunk up to the first "/", "$" with its name, and the runs between. FALSE
// when there are more than kMaxChunks.
bool SplitChunks(const char *text, std::vector<std::string> *chunks) {
  const char *p = text;
  while (*p != '\0') {
    // "~bob/x$HOME/y" becomes "~bob", "/x", "$HOME" and "/y". Each branch yields a length of at
    // least 1, so the loop advances and no chunk is empty; Util_ExpandString reads chunk[0] on
    // that ground.
    size_t len;
    if (p == text && *p == '~') {
      len = strcspn(p, "/");
    } else if (*p == '$') {
      // Starts at 1 to count the "$" itself. A "$" with no name after it becomes a chunk of its
      // own, which ExpandVariable returns unchanged.
      len = 1;
      while (IsNameChar(p[len])) {
        len++;
      }
    } else {
      len = strcspn(p, "$");
    }
    // Tested before adding, so exactly 100 chunks pass and the 101st is refused.
    if (chunks->size() == kMaxChunks) {
      return false;
    }
    chunks->emplace_back(p, len);
    p += len;
  }
  return true;
}

// On failure the chunk comes back as it was, so the expansion goes on with a literal "~" or
// "~user" instead of failing as a whole.
std::string ExpandTilde(const std::string &chunk) {
  if (chunk == "~") {
    const char *home = getenv("HOME");
    if (home == NULL) {
      Log("Could not expand environment variable HOME.\n");
      return chunk;
    }
    return home;
  }
  std::string user = chunk.substr(1);
  std::string home;
  // The uid argument is ignored here, since WithPasswd looks at it only when the name is NULL.
  if (!WithPasswd(user.c_str(), 0, [&](const passwd &pw) { home = pw.pw_dir; })) {
    Log("Could not get information for user '%s'.\n", user.c_str());
    return chunk;
  }
  return home;
}

// The environment is asked first, then the built-in PID and USER, and what is left expands to
// nothing. `text` is the whole input and serves only the warning.
std::string ExpandVariable(const std::string &chunk, const char *text) {
  std::string name = chunk.substr(1);
  if (name.empty()) {
    return chunk;
  }
  const char *value = getenv(name.c_str());
  // A variable that is set but empty also ends here, so it expands to nothing without a warning.
  if (value != NULL) {
    return value;
  }
  // The built-in names ignore case while getenv does not: "$pid" gives the process id unless a
  // variable spelled "pid" exists.
  if (strcasecmp(name.c_str(), "PID") == 0) {
    return std::to_string(getpid());
  }
  if (strcasecmp(name.c_str(), "USER") == 0) {
    // Stays "unknown" when the real uid has no entry, which is why the result of WithPasswd is not
    // checked.
    std::string user = "unknown";
    WithPasswd(NULL, getuid(), [&](const passwd &pw) { user = pw.pw_name; });
    return user;
  }
  Warning("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
  // With NOPE undefined, "a$NOPE/b" ends up as "a/b".
  return "";
}

// The name of the effective user, or "uid-N" when it has none.
std::string EffectiveUserName() {
  std::string user;
  uid_t uid = geteuid();
  if (!WithPasswd(NULL, uid, [&](const passwd &pw) { user = pw.pw_name; })) {
    Warning("UtilGetUserName: Unable to retrieve the username associated with user ID %u.\n",
            (unsigned)uid);
    Warning("Util_GetSafeTmpDir: UtilGetUserName failed, using numeric ID as username "
            "instead.\n");
    // The number keeps the directory name distinct per user: uid 1001 gives "uid-1001".
    user = "uid-" + std::to_string(uid);
  }
  return user;
}

// A directory (not a link to one) owned by the effective user with exactly
// the owner's permissions (setgid aside).
bool IsPrivateDir(const std::string &path) {
  struct stat st;
  // lstat does not follow a link, so a link to a directory fails S_ISDIR. Setgid is masked out
  // because a new directory can inherit it from its parent: 02700 passes, while 0750 and 01700 do
  // not.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777 & ~S_ISGID) == S_IRWXU;
}

// Usable as a cached safe directory: a directory owned by the effective user
// with all of the owner's permissions.
bool IsStillSafeDir(const std::string &path) {
  struct stat st;
  // Compares the owner's three bits alone, so 0500 fails.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & S_IRWXU) == S_IRWXU;
}

}  // namespace

// The caller frees the result. With HOME=/home/u and process id 42, "~/logs-$PID" splits into "~",
// "/logs-" and "$PID" and gives "/home/u/logs-42". A NULL input gives NULL without a message; the
// other failures append one.
char *Util_ExpandString(const char *fileName) {
  if (fileName == NULL) {
    return NULL;
  }
  // Nothing to expand: a "~" counts only as the first character, so "a~b" is copied as it is.
  if (fileName[0] != '~' && strchr(fileName, '$') == NULL) {
    char *copy = strdup(fileName);
    if (copy == NULL) {
      Msg_Append(MSG_MAGIC "(msg.util.ExpandStringNoMemForCopy)Cannot allocate memory to "
                           "expand \"%s\".\n",
                 fileName);
    }
    return copy;
  }
  // The vector and strings below can throw when memory runs out. The handler turns that into a
  // message and NULL, so the exception does not reach the caller.
  try {
    std::vector<std::string> chunks;
    if (!SplitChunks(fileName, &chunks)) {
      Msg_Append(MSG_MAGIC "(msg.util.expandStringTooManyChunks)Filename \"%s\" has too many "
                           "chunks.\n",
                 fileName);
      return NULL;
    }
    // Inserted values are not scanned again: a "$" inside a variable's value stays literal.
    std::string result;
    for (size_t i = 0; i < chunks.size(); i++) {
      const std::string &chunk = chunks[i];
      // The index test matters for input such as "$A~x", whose second chunk starts with "~" but is
      // plain text.
      if (i == 0 && chunk[0] == '~') {
        result += ExpandTilde(chunk);
      } else if (chunk[0] == '$') {
        result += ExpandVariable(chunk, fileName);
      } else {
        result += chunk;
      }
    }
    char *expanded = strdup(result.c_str());
    if (expanded == NULL) {
      // Thrown so that a failed strdup shares the message of the handler below.
      throw std::bad_alloc();
    }
    return expanded;
  } catch (const std::bad_alloc &) {
    Msg_Append(MSG_MAGIC "(msg.util.expandStringNoMemForResult)Cannot allocate memory for the "
                         "expansion of \"%s\".\n",
               fileName);
    return NULL;
  }
}

namespace {

// Holds the safe temporary directory's mutex for one scope.
class SafeTmpDirLock {
 public:
  SafeTmpDirLock() : mutex_(SyncMutex_CreateSingleton(&slot)) {
    // The condition itself takes the lock. Without it the destructor would unlock a mutex that is
    // not held.
    VERIFY(mutex_ != NULL && SyncMutex_Lock(mutex_));
  }
  ~SafeTmpDirLock() { SyncMutex_Unlock(mutex_); }
  // A copied guard would unlock the same mutex twice.
  SafeTmpDirLock(const SafeTmpDirLock &) = delete;
  SafeTmpDirLock &operator=(const SafeTmpDirLock &) = delete;

 private:
  // Shared by every guard, so they all work on one mutex.
  static inline SyncMutex *slot = NULL;
  SyncMutex *mutex_;
};

}  // namespace

// Returns a copy the caller frees, or NULL. useConf goes to File_GetTmpDir alone, so it has no
// effect while the cached directory still passes its check.
char *Util_GetSafeTmpDir(Bool useConf) {
  static std::string cached;
  // Taken before `cached` is first read and held until return, so threads neither see it half
  // changed nor search for a directory at the same time.
  SafeTmpDirLock guard;

  if (!cached.empty()) {
    // The directory may have been removed or changed since the last call, so the cached name is
    // tested each time and dropped if it fails.
    if (IsStillSafeDir(cached)) {
      return Util_SafeStrdup(cached.c_str());
    }
    cached.clear();
  }

  char *base = File_GetTmpDir(useConf);
  if (base == NULL) {
    Warning("Util_GetSafeTmpDir: File_GetUnsafeTmpDir failed.\n");
    return NULL;
  }
  // With base "/tmp" and user "ann" this is "/tmp/tarnex-ann". The string holds its own copy, so
  // base can be freed next.
  const std::string first = std::string(base) + "/tarnex-" + EffectiveUserName();
  free(base);

  std::string candidate = first;
  for (int attempt = 0; attempt < kSafeTmpDirAttempts; attempt++) {
    // mkdir either creates the directory or fails, with no gap between test and creation. On
    // EEXIST a private directory left by an earlier run of the same user is taken over. Other
    // errors, such as a missing base, also move on to the next name until the attempts run out.
    if (mkdir(candidate.c_str(), S_IRWXU) == 0 || (errno == EEXIST && IsPrivateDir(candidate))) {
      cached = candidate;
      return Util_SafeStrdup(cached.c_str());
    }
    // Someone else's (or an unsafe) directory: try an unpredictable name.
    uint32 suffix;
    if (!Random_Crypto(sizeof suffix, &suffix)) {
      Warning("Util_GetSafeTmpDir: Call to Random_Crypto failed.\n");
      return NULL;
    }
    // Built from `first`, not from the last candidate, so suffixes do not pile up.
    candidate = first + "-" + std::to_string(suffix);
  }
  Warning("Util_GetSafeTmpDir: Failed to create a safe temporary directory, path \"%s\". The "
          "maximum number of attempts was exceeded.\n",
          first.c_str());
  return NULL;
}

// Expands the path, creates the directory if needed and then checks access. Only the last
// component is created, and the umask applies to `mode`.
Bool Util_MakeSureDirExistsAndAccessible(const char *path, unsigned int mode) {
  char *expanded = Util_ExpandString(path);
  if (expanded == NULL) {
    return FALSE;
  }
  std::string dir = expanded;
  free(expanded);
  struct stat st;
  // stat follows links, so a link to a directory is accepted. Any failure leads to mkdir, whose
  // errno is the one reported.
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), mode) != 0) {
      Msg_Append(MSG_MAGIC "(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n",
                 dir.c_str(), strerror(errno));
      return FALSE;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.notDir)The path \"%s\" exists, but it is not a "
                         "directory.\n",
               dir.c_str());
    return FALSE;
  }
  // A directory just created is checked as well, so a mode without the owner's rights can create
  // it and still end in FALSE.
  if (FileIO_Access(dir.c_str(), FILEIO_CHECK_READ | FILEIO_CHECK_WRITE | FILEIO_CHECK_EXECUTE |
                                     FILEIO_CHECK_EXISTS) != FILEIO_SUCCESS) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n",
               dir.c_str(), strerror(errno));
    return FALSE;
  }
  return TRUE;
}

// The caller frees the result. For dir "/vm" and base "disk.img": ext "log" alone gives
// "/vm/disk.log", name "x" alone gives "/vm/x", and name "/a/b" gives "/a/b".
char *Util_DeriveFileName(const char *source, const char *name, const char *ext) {
  // Without a name the formats below print ext, so one of the two must be there.
  if (source == NULL || (name == NULL && ext == NULL)) {
    Warning("invalid use of function\n");
    return NULL;
  }
  char *dir = NULL;
  char *base = NULL;
  File_GetPathName(source, &dir, &base);
  if (dir == NULL || base == NULL) {
    Warning("Util_DeriveFileName couldn't get path/base\n");
    // One of the two may be set; free accepts NULL for the other.
    free(dir);
    free(base);
    return NULL;
  }
  char *result;
  if (name != NULL) {
    // An absolute name stands by itself and the source's directory is dropped.
    if (name[0] != '/' && !IsCurrentDir(dir)) {
      result = ext == NULL ? Str_Asprintf(NULL, "%s%s%s", dir, "/", name)
                           : Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", name, ext);
    } else {
      result =
          ext == NULL ? Str_Asprintf(NULL, "%s", name) : Str_Asprintf(NULL, "%s.%s", name, ext);
    }
  } else {
    // Only the last extension goes: "a.tar.gz" becomes "a.tar" before ext is added. A base without
    // a dot just gains ext.
    char *dot = strrchr(base, '.');
    if (dot != NULL) {
      *dot = '\0';
    }
    result = IsCurrentDir(dir) ? Str_Asprintf(NULL, "%s.%s", base, ext)
                               : Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", base, ext);
  }
  free(dir);
  free(base);
  VERIFY_MEM_ALLOC(result);
  return result;
}

int Util_MakeSafeTemp(const char *tag, char **presult) {
  *presult = NULL;
  // A full path is used as given and does not go into the private directory.
  if (tag != NULL && File_IsFullPath(tag)) {
    return File_MakeTemp(tag, presult);
  }
  char *dir = Util_GetSafeTmpDir(TRUE);
  if (dir == NULL) {
    return -1;
  }
  // A relative tag, or "tarnex" without one, names a file in the private directory. The descriptor
  // and *presult both come from this call.
  int fd = File_MakeTempEx(dir, tag == NULL ? "tarnex" : tag, presult);
  free(dir);
  return fd;
}
