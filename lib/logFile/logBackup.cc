// Numbered backups of log files.

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errText.h"
#include "file.h"
#include "logInt.h"

namespace {

// A path cut before the extension of its last component.
struct SplitPath {
  std::string base;
  std::string ext;  // with its ".", or empty
};

// The last "." after the last "/" marks the cut, and the directories stay in base: "/d.x/a.b.log"
// gives "/d.x/a.b" and ".log", while "/d.x/app" keeps an empty ext.
SplitPath SplitExtension(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *dot = strrchr(path, '.');
  // A "." in a directory name does not start an extension.
  if (dot == NULL || (slash != NULL && dot < slash)) {
    return {path, ""};
  }
  return {std::string(path, dot - path), dot};
}

std::string BackupName(const SplitPath &split, uint64 number) {
  return split.base + "-" + std::to_string(number) + split.ext;
}

// Shifts "-0" ... "-<keepOld-2>" up by one, dropping "-<keepOld-1>", and
// makes the file "-0".
void BackupByShifting(const char *path, const SplitPath &split, int keepOld) {
  // With keepOld 3, "-2" is removed, then "-1" becomes "-2", "-0" becomes "-1" and the file itself
  // becomes "-0". The highest number has to move first, since rename replaces an existing target.
  std::string last = BackupName(split, keepOld - 1);
  if (unlink(last.c_str()) < 0) {
    Log("LOG failed to remove %s failed: %s\n", last.c_str(), Err_ErrString());
  }
  for (int n = keepOld - 1; n >= 0; n--) {
    std::string from = n > 0 ? BackupName(split, n - 1) : std::string(path);
    std::string to = BackupName(split, n);
    // ENOENT is normal here: until keepOld backups exist, some of the numbers have no file.
    if (rename(from.c_str(), to.c_str()) < 0 && errno != ENOENT) {
      Log("LOG failed to rename %s -> %s failed: %s\n", from.c_str(), to.c_str(), Err_ErrString());
    }
  }
}

// The number of a backup name "<fileBase>-<digits><ext>".
bool ParseBackupNumber(const char *entry, const std::string &fileBase, const std::string &ext,
                       uint32 *number) {
  size_t len = fileBase.size();
  // An equal prefix proves that entry has at least len characters, so entry[len] can be read. The
  // digit test is needed because strtoull would also take blanks or a sign.
  if (strncmp(entry, fileBase.c_str(), len) != 0 || entry[len] != '-' ||
      !isdigit((unsigned char)entry[len + 1])) {
    return false;
  }
  char *end;
  // strtoull reports overflow through errno and does not clear it on success.
  errno = 0;
  unsigned long long value = strtoull(entry + len + 1, &end, 10);
  // What follows the digits must be exactly the extension: for "app" and ".log", "app-12.log"
  // gives 12, but "app-12.log.gz" and "app-12x.log" are refused.
  if (errno != 0 || value > UINT32_MAX || strcmp(end, ext.c_str()) != 0) {
    return false;
  }
  *number = (uint32)value;
  return true;
}

// Makes the file the backup after the highest-numbered one, and drops the
// lowest-numbered one when keepOld backups already exist.
void BackupByRenumber(const char *path, const SplitPath &split, int keepOld) {
  char *fullPath = File_FullPath(split.base.c_str());
  if (fullPath == NULL) {
    Log("LogBackupByRenumber: failed to get full path for '%s'.\n", split.base.c_str());
    return;
  }
  char *dirName = NULL;
  char *baseName = NULL;
  File_GetPathName(fullPath, &dirName, &baseName);
  free(fullPath);
  if (dirName == NULL || baseName == NULL) {
    Log("LogBackupByRenumber: failed to get base dir for path '%s'.\n", split.base.c_str());
    free(dirName);
    free(baseName);
    return;
  }
  const std::string dir = dirName;
  const std::string fileBase = baseName;
  free(dirName);
  free(baseName);

  // An empty dir means the root. It is listed as "/", while inDir below adds its own "/".
  const char *listed = dir.empty() ? "/" : dir.c_str();
  char **entries = NULL;
  int count = File_ListDirectory(listed, &entries);
  if (count < 0) {
    Log("LogBackupByRenumber: failed to read the directory '%s'.\n", listed);
    return;
  }
  int matches = 0;
  uint32 smallest = UINT32_MAX;
  uint32 largest = 0;
  for (int i = 0; i < count; i++) {
    uint32 number;
    if (ParseBackupNumber(entries[i], fileBase, split.ext, &number)) {
      matches++;
      smallest = number < smallest ? number : smallest;
      largest = number > largest ? number : largest;
    }
    free(entries[i]);
  }
  free(entries);

  const SplitPath inDir = {dir + "/" + fileBase, split.ext};
  // Numbering starts at 1, and the sum is 64 bits wide so that it cannot wrap to 0.
  std::string target = BackupName(inDir, matches > 0 ? (uint64)largest + 1 : 1);
  if (rename(path, target.c_str()) < 0 && errno != ENOENT) {
    Log("LogBackupByRenumber: failed to rename %s -> %s failed: %s\n", path, target.c_str(),
        Err_ErrString());
  }
  // The count was taken before the rename. With keepOld 3 and backups 4, 5 and 6, the file becomes
  // 7 and 4 is removed, which leaves three.
  if (matches > 0 && keepOld <= matches) {
    std::string oldest = BackupName(inDir, smallest);
    if (unlink(oldest.c_str()) < 0) {
      Log("LogBackupByRenumber: failed to remove %s failed: %s\n", oldest.c_str(), Err_ErrString());
    }
  }
}

}  // namespace

void LogBackupOldLogs(const char *path, int keepOld, Bool fastRotation) {
  // Both ways of backing up rely on keepOld being at least 1; shifting would otherwise build a
  // name from keepOld - 1 below zero.
  if (path == NULL || keepOld < 1) {
    return;
  }
  SplitPath split = SplitExtension(path);
  if (fastRotation) {
    BackupByRenumber(path, split, keepOld);
  } else {
    BackupByShifting(path, split, keepOld);
  }
}
