// What may back an extent.

#include "extentFile.h"

#include <sys/stat.h>

#include <cstring>

Bool DiskLibIsUsableExtentFile(const char *path) {
  struct stat st;
  if (strncmp(path, "http://", 7) == 0 || stat(path, &st) != 0) {
    return TRUE;
  }
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}
