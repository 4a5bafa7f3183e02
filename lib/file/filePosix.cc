// Host queries: full paths, permissions, file system statistics and
// identity, size support and time stamps.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "file.h"
#include "fileInt.h"
#include "fileSystemType.h"
#include "log.h"
#include "msg.h"
#include "timeutil.h"
#include "str.h"
#include "util.h"

namespace {

// The space queries return this when they have no statistics, so a caller has to test for it
// before treating the answer as a size.
constexpr uint64 kAllOnes = ~(uint64)0;
constexpr uint64 kAlwaysSupported = 0x80000000ull;  // 2^31

// Cuts the last component of an absolute path ("/a/b" -> "/a", "/a" -> "/").
// FALSE when nothing is left to cut.
Bool CutLastComponent(std::string *path) {
  // The root and the empty path end the climbing loops of the callers below.
  if (*path == "/" || path->empty()) {
    return FALSE;
  }
  size_t slash = path->rfind('/');
  if (slash == std::string::npos) {
    *path = ".";
  } else if (slash == 0) {
    *path = "/";
  } else {
    path->resize(slash);
  }
  return TRUE;
}

// Takes over the malloc'd result of File_FullPath and frees it; an empty string stands for NULL.
std::string FullPathText(const char *name) {
  char *full = File_FullPath(name);
  std::string text = full == NULL ? std::string() : std::string(full);
  free(full);
  return text;
}

Bool FileIsGroupMember(gid_t gid) {
  // Checked on its own because POSIX leaves open whether getgroups lists the effective group.
  if (gid == getegid()) {
    return TRUE;
  }
  std::vector<gid_t> groups;
  int count = 0;
  for (;;) {
    // A size of 0 only asks for the count. The list can grow before the second call, which then
    // fails with EINVAL, and the loop asks for the count again.
    int want = getgroups(0, NULL);
    if (want < 0) {
      Warning("FileIsGroupMember: Couldn't getgroups\n");
      return FALSE;
    }
    groups.resize(want == 0 ? 1 : want);
    count = getgroups(want, groups.data());
    if (count >= 0) {
      break;
    }
    if (errno != EINVAL) {  // EINVAL: the list grew in between
      Warning("FileIsGroupMember: Couldn't getgroups\n");
      return FALSE;
    }
  }
  for (int i = 0; i < count; i++) {
    if (groups[i] == gid) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// The caller frees the result, which getcwd allocates to fit. A drive letter only causes a warning
// and does not change the answer.
char *File_Cwd(const char *drive) {
  if (drive != NULL && drive[0] != '\0') {
    Warning("Drive letter %s on Linux?\n", drive);
  }
  char *cwd = getcwd(NULL, 0);
  if (cwd == NULL) {
    int error = errno;
    const char *text = strerror(error);
    Msg_Append(MSG_MAGIC "(msg.filePosix.getcwd)Unable to retrieve the current working "
                         "directory: %s. Please check if the directory has been deleted or "
                         "unmounted.\n",
               text);
    Warning("%s:%d getcwd() failed: %s\n", __FILE__, __LINE__, text);
    // Reporting the failure may have changed errno, and callers are to see the value getcwd set.
    errno = error;
  }
  return cwd;
}

// An absolute name is copied as it is, with links and ".." left in. A relative name is joined to
// the working directory and resolved if it exists: in "/a", "b/../c" becomes "/a/c" when realpath
// succeeds without links on the way, and stays "/a/b/../c" when it fails. The caller frees the
// result.
char *File_FullPath(const char *fileName) {
  if (File_IsFullPath(fileName)) {
    return Util_SafeStrdup(fileName);
  }
  char *cwd = File_Cwd(NULL);
  // An empty name means the working directory itself, whose buffer passes straight to the caller.
  if (cwd == NULL || fileName == NULL || fileName[0] == '\0') {
    return cwd;
  }
  std::string joined = std::string(cwd) + "/" + fileName;
  free(cwd);
  // PATH_MAX counts the terminating NUL, so a text of exactly that length is already too long.
  if (joined.size() >= PATH_MAX) {
    Warning("File_FullPath: Couldn't snprintf\n");
    errno = ENAMETOOLONG;
    return NULL;
  }
  // A path that cannot be resolved, such as a file about to be created, is no failure here, so
  // errno is put back.
  int error = errno;
  char *resolved = realpath(joined.c_str(), NULL);
  errno = error;
  return resolved != NULL ? resolved : Util_SafeStrdup(joined.c_str());
}

Bool File_IsWritableDir(const char *name) {
  struct stat st;
  if (name == NULL || stat(name, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return FALSE;
  }
  uid_t euid = geteuid();
  // Root is not held to the permission bits.
  if (euid == 0) {
    return TRUE;
  }
  mode_t bits;
  // Just one class of bits applies, as in the kernel: an owner is judged by the owner bits even if
  // group or others may do more. With mode 0577 the owner gets 5 and is refused.
  if (st.st_uid == euid) {
    bits = (st.st_mode >> 6) & 7;
  } else if (FileIsGroupMember(st.st_gid)) {
    bits = (st.st_mode >> 3) & 7;
  } else {
    bits = st.st_mode & 7;
  }
  // Creating an entry needs both write and search permission. The chosen bits were shifted into
  // the lowest place, so the "other" masks fit each class: 7 and 3 pass, 5 and 6 do not.
  return (bits & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

Bool File_HasSymlink(const char *name) {
  std::string full = FullPathText(name);
  if (full.empty()) {
    return FALSE;
  }
  // Tests each leading directory in turn: for "/a/b/c" that is "/a" and "/a/b", and the whole path
  // after the loop. Starting at 1 skips the root.
  for (size_t i = 1; i < full.size(); i++) {
    if (full[i] != '/') {
      continue;
    }
    struct stat st;
    if (lstat(full.substr(0, i).c_str(), &st) != 0) {
      return FALSE;
    }
    if (S_ISLNK(st.st_mode)) {
      return TRUE;
    }
  }
  return File_IsSymLink(full.c_str());
}

Bool File_IsRemote(const char *name) {
  struct statfs sfs;
  // A path that cannot be queried counts as remote, whereas a queried kind that the table does not
  // list counts as local.
  if (name == NULL || statfs(name, &sfs) != 0) {
    Log("File_IsRemote: statfs(%s) failed: %s\n", name == NULL ? "(null)" : name, FileErrString());
    return TRUE;
  }
  return FileFsTypeIsRemote((uint64)sfs.f_type);
}

// Climbs to the nearest existing ancestor, so "/a/new/disk" answers for "/a" if "new" is absent.
// Only ENOENT climbs; another error, such as ENOTDIR for a path behind a regular file, ends the
// query.
Bool FileGetStats(const char *name, struct statvfs *stats) {
  if (name == NULL) {
    errno = EINVAL;
    return FALSE;
  }
  std::string path(name);
  while (statvfs(path.c_str(), stats) != 0) {
    if (errno != ENOENT || !CutLastComponent(&path)) {
      return FALSE;
    }
  }
  return TRUE;
}

namespace {

// A byte count from the statistics of the path's file system; all ones
// after `warning` when there are none.
uint64 SpaceQuery(const char *name, const char *warning,
                  uint64 (*blocks)(const struct statvfs &stats)) {
  struct statvfs stats;
  // An empty full path fails here too: statvfs reports ENOENT and there is no component to cut.
  if (!FileGetStats(FullPathText(name).c_str(), &stats)) {
    Warning("%s", warning);
    return kAllOnes;
  }
  // POSIX counts f_blocks and f_bavail in units of f_frsize, not f_bsize. The cast makes the
  // product 64 bits wide.
  return (uint64)stats.f_frsize * blocks(stats);
}

}  // namespace

uint64 File_GetCapacity(const char *name) {
  return SpaceQuery(name, "File_GetCapacity: Couldn't statfs\n",
                    [](const struct statvfs &stats) { return (uint64)stats.f_blocks; });
}

uint64 File_GetFreeSpace(const char *name) {
  // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
  // process can still use.
  return SpaceQuery(name, "File_GetFreeSpace: Couldn't statfs\n",
                    [](const struct statvfs &stats) { return (uint64)stats.f_bavail; });
}

char *File_GetUniqueFileSystemID(const char *name) {
  // The identity is the device number of the file system ("major:minor"):
  // unlike the name of what was mounted, it tells apart file systems such as
  // two memory file systems. A path that does not exist yet (a file about to
  // be created) answers for its nearest existing ancestor.
  std::string path = FullPathText(name);
  if (path.empty()) {
    return NULL;
  }
  struct stat st;
  // Each stat failure climbs, whatever its errno, unlike in FileGetStats.
  while (stat(path.c_str(), &st) != 0) {
    if (!CutLastComponent(&path)) {
      return NULL;
    }
  }
  // Device 8, 1 gives "8:1"; the caller frees the copy.
  return Util_SafeStrdup(
      Str_Format("%u:%u", (unsigned)major(st.st_dev), (unsigned)minor(st.st_dev)).c_str());
}

Bool File_SupportsFileSize(const char *name, uint64 fileSize) {
  // This comes before the look at `name`, so a small size is granted even for NULL or a path that
  // does not exist.
  if (fileSize < kAlwaysSupported) {
    return TRUE;
  }
  if (name == NULL) {
    return FALSE;
  }
  // An existing file is asked directly through a read-only descriptor. If it cannot be opened, the
  // probe file below decides.
  if (File_IsFile(name)) {
    FileIODescriptor fd;
    if (FileIO_Open(&fd, name, FILEIO_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS) {
      Bool supported = FileIO_SupportsFileSize(&fd, fileSize);
      FileIO_Close(&fd);
      return supported;
    }
  }

  std::string full = FullPathText(name);
  if (full.empty()) {
    return FALSE;
  }
  std::string dir;
  size_t slash = full.rfind('/');
  if (slash == std::string::npos) {
    dir = FullPathText(NULL);
  } else {
    // For a file right under the root this is empty, and the template below still comes out right
    // as "/.vmBigFileTest".
    dir = full.substr(0, slash);
  }
  char *tmpPath = NULL;
  // A full path makes File_MakeTemp create the probe in that very directory, hence on the file
  // system in question. If none can be created, the answer is FALSE.
  int posix = File_MakeTemp(Str_Format("%s/.vmBigFileTest", dir.c_str()).c_str(), &tmpPath);
  if (posix < 0) {
    return FALSE;
  }
  FileIODescriptor fd = FileIO_CreateFDPosix(posix, O_RDWR);
  Bool supported = FileIO_SupportsFileSize(&fd, fileSize);
  FileIO_Close(&fd);
  // File_MakeTemp leaves both the file and its name to the caller, so the probe is removed and the
  // string freed here.
  File_Unlink(tmpPath);
  free(tmpPath);
  return supported;
}

// The second parameter is ignored. A zero or negative access or write time keeps the file's
// present one.
Bool File_SetTimes(const char *fileName, int64, int64 accessTime, int64 writeTime) {
  struct stat st;
  if (fileName == NULL || stat(fileName, &st) != 0) {
    Log("FILE: error stating file \"%s\": %s\n", fileName == NULL ? "(null)" : fileName,
        FileErrString());
    return FALSE;
  }
  // utimes sets both times at once, so the present ones are the starting values. They are cut to
  // microseconds: 1999 ns becomes 1.
  struct timeval times[2] = {
      {st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000},
      {st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000},
  };
  const int64 wanted[2] = {accessTime, writeTime};
  for (int i = 0; i < 2; i++) {
    if (wanted[i] > 0) {
      struct timespec ts;
      TimeUtil_NtTimeToUnixTime(&ts, (uint64)wanted[i]);
      times[i].tv_sec = ts.tv_sec;
      times[i].tv_usec = ts.tv_nsec / 1000;
    }
  }
  if (utimes(fileName, times) != 0) {
    Log("FILE: utimes error on file \"%s\": %s\n", fileName, FileErrString());
    return FALSE;
  }
  return TRUE;
}
