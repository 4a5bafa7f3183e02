// The member record of a lock directory: one fixed-size text file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errText.h"
#include "fileLockInt.h"
#include "log.h"

namespace {

// The record's fields in order; the first four must be present.
constexpr unsigned kMandatoryFields = 4;

// Splits at blanks; runs of blanks count as one.
std::vector<std::string> SplitFields(const char *text) {
  std::vector<std::string> fields;
  const char *p = text;
  for (;;) {
    while (*p == ' ') {
      p++;
    }
    if (*p == '\0') {
      return fields;
    }
    const char *end = strchr(p, ' ');
    if (end == NULL) {
      end = p + strlen(p);
    }
    fields.emplace_back(p, end);
    p = end;
  }
}

// An unsigned decimal that fits 32 bits, nothing else.
Bool ParseLamport(const std::string &text, uint32 *out) {
  if (text.empty() || text.size() > 10) {
    return FALSE;
  }
  uint64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return FALSE;
    }
    value = value * 10 + (uint64)(c - '0');
  }
  if (value > 0xFFFFFFFFu) {
    return FALSE;
  }
  *out = (uint32)value;
  return TRUE;
}

// Reads up to `size` bytes; the count, or -1 with errno.
ssize_t ReadFully(int fd, char *buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += (size_t)n;
  }
  return (ssize_t)done;
}

}  // namespace

Bool FileLockEncodeRecord(const LockValues &values, char record[kFileLockRecordSize]) {
  int len = snprintf(record, kFileLockRecordSize, "%s %s %u %s %s", values.machineID.c_str(),
                     values.executionID.c_str(), values.lamportNumber, values.lockType.c_str(),
                     values.hasPayload ? values.payload.c_str() : "");
  if (len < 0 || (size_t)len >= kFileLockRecordSize) {
    memset(record, 0, kFileLockRecordSize);
    return FALSE;
  }
  memset(record + len, 0, kFileLockRecordSize - (size_t)len);
  return TRUE;
}

int FileLockMemberValues(const std::string &path, LockValues *values) {
  // A planted symbolic link is not a record.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err != ENOENT) {
      Log("FILE: %s open failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
          Err_Errno2String(err));
    }
    return err;
  }
  // One byte more than a record tells a long file from a right one.
  char buf[kFileLockRecordSize + 1];
  ssize_t len = ReadFully(fd, buf, sizeof buf);
  int err = errno;
  close(fd);
  if (len < 0) {
    Log("FILE: %s read failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
        Err_Errno2String(err));
    return err;
  }
  if ((size_t)len != kFileLockRecordSize) {
    Log("FILE: %s read length issue on '%s': %zd and %zd\n", "FileLockMemberValues", path.c_str(),
        len, (ssize_t)kFileLockRecordSize);
    return EIO;
  }
  buf[kFileLockRecordSize] = '\0';

  std::vector<std::string> fields = SplitFields(buf);
  if (fields.size() < kMandatoryFields) {
    Log("FILE: %s mandatory argument %u is missing!\n", "FileLockMemberValues",
        (unsigned)fields.size());
    return EINVAL;
  }
  if (!ParseLamport(fields[2], &values->lamportNumber)) {
    Log("FILE: %s Lamport number conversion error\n", "FileLockMemberValues");
    return EINVAL;
  }
  if (fields[3] != "S" && fields[3] != "X") {
    Log("FILE: %s unknown lock type '%s'\n", "FileLockMemberValues", fields[3].c_str());
    return EINVAL;
  }
  values->machineID = fields[0];
  values->executionID = fields[1];
  values->lockType = fields[3];
  values->hasPayload = fields.size() > kMandatoryFields;
  values->payload = values->hasPayload ? fields[4] : std::string();
  return 0;
}
