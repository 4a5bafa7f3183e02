// Directories: creation, listing and removal of trees.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file.h"
#include "util.h"

namespace {

Bool IsDotOrDotDot(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Reads the names of an open directory (without "." and ".."), closing it.
// FALSE with errno on a read error.
Bool ReadNames(DIR *dir, std::vector<std::string> *names) {
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == NULL) {
      break;
    }
    if (!IsDotOrDotDot(entry->d_name)) {
      names->push_back(entry->d_name);
    }
  }
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

// Removes the directory `name` of the directory `parentFd` and everything in
// it. Entries are judged without following links, and every step works
// relative to the directory already opened, so a symbolic link (or one put
// in place of a directory meanwhile) is removed itself and never followed
// out of the tree.
Bool DeleteTreeAt(int parentFd, const char *name) {
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return FALSE;
  }
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    int error = errno;
    close(fd);
    errno = error;
    return FALSE;
  }
  // Keep a descriptor of our own: closedir in ReadNames closes `fd`.
  int dirFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::vector<std::string> names;
  Bool listed = ReadNames(dir, &names);
  if (dirFd < 0 || !listed) {
    int error = errno;
    if (dirFd >= 0) {
      close(dirFd);
    }
    errno = error;
    return FALSE;
  }

  int firstError = 0;
  for (const std::string &entry : names) {
    struct stat st;
    Bool removed;
    if (fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      removed = DeleteTreeAt(dirFd, entry.c_str());
    } else {
      removed = unlinkat(dirFd, entry.c_str(), 0) == 0;
    }
    if (!removed && firstError == 0) {
      firstError = errno;
    }
  }
  close(dirFd);

  if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && firstError == 0) {
    firstError = errno;
  }
  errno = firstError;
  return firstError == 0;
}

}  // namespace

Bool File_CreateDirectory(const char *pathName) {
  return pathName != NULL && mkdir(pathName, 0777) == 0;
}

Bool File_DeleteEmptyDirectory(const char *pathName) {
  return pathName != NULL && rmdir(pathName) == 0;
}

Bool File_CreateDirectoryHierarchy(const char *pathName) {
  if (pathName == NULL || pathName[0] == '\0') {
    return TRUE;
  }
  std::string path(pathName);
  // A directory made by someone else in between is as good as ours.
  auto ensure = [](const std::string &dir) {
    return File_IsDirectory(dir.c_str()) || File_CreateDirectory(dir.c_str()) ||
           File_IsDirectory(dir.c_str());
  };
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!ensure(path.substr(0, slash))) {
      return FALSE;
    }
  }
  return ensure(path);
}

int File_ListDirectory(const char *pathName, char ***ids) {
  if (ids != NULL) {
    *ids = NULL;
  }
  DIR *dir = pathName == NULL ? NULL : opendir(pathName);
  if (dir == NULL) {
    return -1;
  }
  std::vector<std::string> names;
  if (!ReadNames(dir, &names)) {
    return -1;
  }
  if (ids != NULL) {
    char **list = (char **)Util_SafeMalloc(names.size() * sizeof *list);
    for (size_t i = 0; i < names.size(); i++) {
      list[i] = Util_SafeStrdup(names[i].c_str());
    }
    *ids = list;
  }
  return (int)names.size();
}

Bool File_DeleteDirectoryTree(const char *pathName) {
  if (pathName == NULL) {
    errno = EINVAL;
    return FALSE;
  }
  // A final '/' would make the host follow a symbolic link.
  std::string path(pathName);
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT;
  }
  if (S_ISLNK(st.st_mode)) {
    return File_Unlink(path.c_str()) == 0;
  }
  return DeleteTreeAt(AT_FDCWD, path.c_str());
}
