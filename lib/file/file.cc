// Existence and type queries, sizes and time stamps, and path names.

#include "file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileInt.h"
#include "statsUser.h"
#include "timeutil.h"
#include "util.h"

// Puts errno back after strerror, which may change it, so a caller can log the text and still test
// the error. The text belongs to the C library and must not be freed.
const char *FileErrString(void) {
  int error = errno;
  const char *text = strerror(error);
  errno = error;
  return text;
}

// ---- Queries ----

Bool File_Exists(const char *name) {
  return name != NULL && FileIO_Access(name, FILEIO_CHECK_EXISTS) == FILEIO_SUCCESS;
}

// The S_IFMT bits of the file's mode, with symbolic links followed. NULL or a failed stat gives 0,
// which equals none of the types compared below, so those queries answer FALSE.
int FileGetType(const char *name) {
  struct stat st;
  if (name == NULL || stat(name, &st) != 0) {
    return 0;
  }
  return static_cast<int>(st.st_mode & S_IFMT);
}

Bool File_IsDirectory(const char *name) {
  return FileGetType(name) == S_IFDIR;
}

Bool File_IsFile(const char *name) {
  return FileGetType(name) == S_IFREG;
}

Bool File_IsCharDevice(const char *name) {
  return FileGetType(name) == S_IFCHR;
}

// Uses lstat because stat would report the link's target. A link to a regular file is therefore
// both a symbolic link and a file to these queries.
Bool File_IsSymLink(const char *name) {
  struct stat st;
  return name != NULL && lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
}

Bool File_IsEmptyDirectory(const char *name) {
  return File_IsDirectory(name) && File_ListDirectory(name, NULL) == 0;
}

Bool File_IsFullPath(const char *name) {
  return name != NULL && name[0] == '/';
}

Bool FileIsZORB(const char *) {
  return FALSE;
}

Bool File_OnZORB(const char *name) {
  return FileIsZORB(name);
}

// Equal strings are the same file without a look at the disk, even if nothing exists there.
// Otherwise stat follows links, so a link and its target, or two hard links, compare equal. FALSE
// can also mean that a path was NULL or could not be read.
Bool File_IsSameFile(const char *path1, const char *path2) {
  if (path1 == NULL || path2 == NULL) {
    errno = EINVAL;
    return FALSE;
  }
  if (strcmp(path1, path2) == 0) {
    return TRUE;
  }
  struct stat st1;
  struct stat st2;
  if (stat(path1, &st1) != 0 || stat(path2, &st2) != 0) {
    return FALSE;
  }
  // The file system identity is the device number (File_GetUniqueFileSystemID).
  return st1.st_ino == st2.st_ino && st1.st_dev == st2.st_dev;
}

int64 File_GetModTime(const char *name) {
  struct stat st;
  if (name == NULL || stat(name, &st) != 0) {
    return -1;
  }
  return (int64)st.st_mtime;
}

char *File_GetModTimeString(const char *name) {
  int64 modTime = File_GetModTime(name);
  return modTime == -1 ? NULL : TimeUtil_GetTimeFormat(modTime);
}

// Opens the file to ask its size, so it also gives -1 for a file that exists but cannot be opened
// for reading.
int64 File_GetSize(const char *name) {
  if (name == NULL) {
    return -1;
  }
  FileIODescriptor fd;
  if (FileIO_Open(&fd, name, FILEIO_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
    return -1;
  }
  int64 size = FileIO_GetSize(&fd);
  FileIO_Close(&fd);
  return size;
}

int64 File_GetSizeAlternate(const char *name) {
  return File_GetSize(name);
}

int64 File_GetSizeByPath(const char *name) {
  return name == NULL ? -1 : FileIO_GetSizeByPath(name);
}

// Asks about 2^32 bytes (4 GiB), the first size that does not fit in 32 bits.
Bool File_SupportsLargeFiles(const char *name) {
  return File_SupportsFileSize(name, 0x100000000ull);
}

// The "file" statistics: the block declares no counters, only its end
// marker.
namespace {

const char *const kFileStatNames[] = {"file_Last"};
const StatsUserBlock fileStats = {"file", 0, NULL, NULL};

}  // namespace

void file_StatsLog(uint32 epoch, void (*logFunc)(const char *, ...)) {
  StatsUser_Log(&fileStats, kFileStatNames, epoch, logFunc);
}

// ---- Names and paths ----

const char *File_FindLastSlash(const char *pathName) {
  return pathName == NULL ? NULL : strrchr(pathName, '/');
}

// The directory keeps its final slash: "/a/b.c" gives "/a/" and "b.c", while "b.c" gives "" and
// "b.c". The volume is an empty string. An output passed as NULL is skipped; the others receive
// copies that the caller frees.
void File_SplitName(const char *pathName, char **volume, char **directory, char **base) {
  if (pathName == NULL) {
    for (char **out : {volume, directory, base}) {
      if (out != NULL) {
        *out = NULL;
      }
    }
    return;
  }
  const char *slash = File_FindLastSlash(pathName);
  size_t dirLen = slash == NULL ? 0 : (size_t)(slash - pathName) + 1;
  if (volume != NULL) {
    *volume = Util_SafeStrdup("");
  }
  if (directory != NULL) {
    *directory = Util_SafeStrdup(std::string(pathName, dirLen).c_str());
  }
  if (base != NULL) {
    *base = Util_SafeStrdup(pathName + dirLen);
  }
}

// Like File_SplitName without the volume, but the directory loses its final slash: "/a/b" gives
// "/a", and "/b" gives "".
void File_GetPathName(const char *fullPath, char **pathName, char **baseName) {
  File_SplitName(fullPath, NULL, pathName, baseName);
  if (pathName != NULL && *pathName != NULL) {
    size_t len = strlen(*pathName);
    // A name without a slash has an empty directory; the check keeps the write from landing before
    // the string.
    if (len > 0) {
      (*pathName)[len - 1] = '\0';
    }
  }
}

// Removes the last extension only if it equals one of the listed ones, dot and case included, then
// appends the new one. With ".vmdk" listed and ".bak" as the new extension, "a.b.vmdk" becomes
// "a.b.bak", but "a.log" becomes "a.log.bak". The caller frees the result.
char *File_ReplaceExtension(const char *pathName, const char *newExtension, uint32 numExtensions,
                            ...) {
  if (pathName == NULL || newExtension == NULL) {
    return NULL;
  }
  std::string result(pathName);
  const char *dot = strrchr(pathName, '.');
  if (dot != NULL) {
    va_list args;
    // numExtensions must match the number of strings passed, since va_arg cannot detect the end of
    // the list.
    va_start(args, numExtensions);
    for (uint32 i = 0; i < numExtensions; i++) {
      const char *ext = va_arg(args, const char *);
      if (ext != NULL && strcmp(dot, ext) == 0) {
        result.resize(dot - pathName);
        break;
      }
    }
    va_end(args);
  }
  result += newExtension;
  return Util_SafeStrdup(result.c_str());
}

// Tries the name itself first, relative to cwd or the process's directory, and then the entries of
// the ";" separated search path in order; the first hit wins. On FALSE, *result is not written.
Bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                               char **result) {
  if (file == NULL) {
    errno = EINVAL;
    return FALSE;
  }
  std::string dir;
  if (cwd != NULL) {
    dir = cwd;
  } else {
    char *here = File_Cwd(NULL);
    if (here != NULL) {
      dir = here;
      free(here);
    }
  }

  std::string found;
  std::string candidate = File_IsFullPath(file) ? std::string(file) : dir + "/" + file;
  if (File_Exists(candidate.c_str())) {
    found = candidate;
  } else if (searchPath != NULL) {
    char *base = NULL;
    // Only the last part of the name is looked up in the search path: "x/tool" is sought as "tool"
    // in each entry.
    File_GetPathName(file, NULL, &base);
    std::string path(searchPath);
    size_t start = 0;
    // Handling the final entry sets start to size + 1, which ends the loop. For "a;b", start goes
    // 0, 2, 4 with a size of 3. A trailing ";" yields an empty entry, which is skipped.
    while (start <= path.size()) {
      size_t end = path.find(';', start);
      if (end == std::string::npos) {
        end = path.size();
      }
      std::string entry = path.substr(start, end - start);
      start = end + 1;
      if (entry.empty()) {
        continue;
      }
      // A full path is used as it stands, "." means the base directory, and another entry is taken
      // relative to it.
      if (File_IsFullPath(entry.c_str())) {
        candidate = entry;
      } else if (entry == ".") {
        candidate = dir;
      } else {
        candidate = dir;
        candidate.append("/").append(entry);
      }
      candidate.append("/").append(base);
      if (File_Exists(candidate.c_str())) {
        found = candidate;
        break;
      }
    }
    free(base);
  }

  if (found.empty()) {
    return FALSE;
  }
  if (result != NULL) {
    *result = File_FullPath(found.c_str());
  }
  return TRUE;
}
