// What may back an extent, and which file a name reaches.

#include "extentFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "file.h"

Bool DiskLibIsUsableExtentFile(const char *path) {
  struct stat st;
  if (strncmp(path, "http://", 7) == 0 || stat(path, &st) != 0) {
    return TRUE;
  }
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

DiskLibFileId DiskLibFileIdOf(const char *path) {
  DiskLibFileId id;
  struct stat st;
  if (strncmp(path, "http://", 7) != 0 && stat(path, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      id.kind = DiskLibFileId::BY_DEVICE;
      id.dev = st.st_rdev;
    } else {
      id.kind = DiskLibFileId::BY_INODE;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    return id;
  }
  char *full = strncmp(path, "http://", 7) == 0 ? NULL : File_FullPath(path);
  id.name = full != NULL ? full : path;
  free(full);
  return id;
}
