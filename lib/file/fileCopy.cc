// Deleting, creating, copying, renaming and replacing files.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "file.h"
#include "fileInt.h"
#include "msg.h"

namespace {

// Upper bound of one read in File_CopyFromFdToFd, whose buffer of this size lives on the stack. A
// 2500-byte file therefore takes at least three passes.
constexpr size_t kCopyChunk = 1024;

// Appends a message and keeps errno as it was.
#define FILE_MSG_APPEND(...) \
  do {                       \
    int savedErrno_ = errno; \
    Msg_Append(__VA_ARGS__); \
    errno = savedErrno_;     \
  } while (0)

// Creates `dstName` and copies `src` into it; with `sync` the copy reaches
// the disk before the function returns. A copy that fails part way is
// removed, so no truncated file is left looking like a good one.
Bool CopyFdToName(FileIODescriptor *src, const char *dstName, int dstDispose, Bool sync) {
  FileIODescriptor dst;
  FileIOResult created = File_CreatePrompt(&dst, dstName, 0, dstDispose);
  // Cancelling is an answer and not an error, so it appends no message, and nothing has been
  // opened that would need closing.
  if (created == FILEIO_CANCELLED) {
    return FALSE;
  }
  if (created != FILEIO_SUCCESS) {
    FILE_MSG_APPEND(MSG_MAGIC "(msg.File.CopyFromFdToName.create.failure)"
                              "Unable to create a new '%s' file: %s.\n\n",
                    dstName, FileIO_ErrorEnglish(created));
    return FALSE;
  }

  // The sync runs only after a complete copy, and its failure counts as a failed copy. The
  // destination is closed below in either case.
  Bool copied = File_CopyFromFdToFd(src, &dst);
  if (copied && sync && FileIO_Sync(&dst) != 0) {
    FILE_MSG_APPEND(MSG_MAGIC "(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                    FileErrString());
    copied = FALSE;
  }
  // Holds the errno of the copy or sync, because the close and the unlink below may both change
  // it. A failing close puts its own errno here instead.
  int error = errno;
  if (FileIO_Close(&dst) != 0) {
    FILE_MSG_APPEND(MSG_MAGIC "(msg.File.CopyFromFdToName.close.failure)"
                              "Unable to close the '%s' file: %s.\n\n",
                    dstName, FileErrString());
    error = errno;
    copied = FALSE;
  }
  if (!copied) {
    unlink(dstName);
    errno = error;
  }
  return copied;
}

// Opens the source before touching the destination, so a missing or unreadable source never
// creates or empties `dstName`.
Bool CopyNameToName(const char *srcName, const char *dstName, int dstDispose, Bool sync) {
  FileIODescriptor src;
  FileIOResult opened = FileIO_Open(&src, srcName, FILEIO_ACCESS_READ, FILEIO_OPEN);
  if (opened != FILEIO_SUCCESS) {
    FILE_MSG_APPEND(MSG_MAGIC "(msg.File.CopyFromNameToName.open.failure)"
                              "Unable to open the '%s' file for read access: %s.\n\n",
                    srcName, FileIO_ErrorEnglish(opened));
    return FALSE;
  }
  Bool copied = CopyFdToName(&src, dstName, dstDispose, sync);
  // Closing the source may change errno, so the value left by CopyFdToName is carried over the
  // close and restored for the caller.
  int error = errno;
  if (FileIO_Close(&src) != 0) {
    FILE_MSG_APPEND(MSG_MAGIC "(msg.File.CopyFromNameToName.close.failure)"
                              "Unable to close the '%s' file: %s.\n\n",
                    srcName, FileErrString());
    return FALSE;
  }
  errno = error;
  return copied;
}

// The cross-file-system move of a symbolic link: the link is made anew.
Bool MoveSymlink(const char *oldName, const char *newName) {
  // readlink writes no terminator. It is limited to PATH_MAX bytes, so the one extra element
  // leaves room for the '\0' even when len equals PATH_MAX.
  std::vector<char> target(PATH_MAX + 1);
  ssize_t len = readlink(oldName, target.data(), PATH_MAX);
  if (len < 0) {
    return FALSE;
  }
  target[len] = '\0';
  // symlink refuses a name that is already taken, whereas a rename would replace it, so the
  // destination is removed first. A destination that does not exist is fine.
  if (File_UnlinkIfExists(newName) != 0 || symlink(target.data(), newName) != 0) {
    return FALSE;
  }
  // If the old link cannot be deleted, the new one is taken back, so a failed move does not leave
  // the link under both names. The caller sees the errno of the first unlink.
  if (unlink(oldName) != 0) {
    int error = errno;
    unlink(newName);
    errno = error;
    return FALSE;
  }
  return TRUE;
}

// The cross-file-system move of a regular file: copy, sync, keep the
// permission bits, and only then delete the old name.
Bool MoveByCopy(const char *oldName, const char *newName, mode_t mode) {
  // Overwriting without a question matches what rename does with an existing destination. The sync
  // is needed because the old name, the only other copy, is deleted next.
  if (!CopyNameToName(oldName, newName, FILE_PROMPT_OVERWRITE, TRUE)) {
    return FALSE;
  }
  // The mask drops the file type bits that lstat reports: 0100640 becomes 0640. The order matters,
  // since the old name may go only once the new file has its permissions. If either call fails,
  // the copy is removed.
  if (chmod(newName, mode & 07777) != 0 || unlink(oldName) != 0) {
    int error = errno;
    unlink(newName);
    errno = error;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int File_Unlink(const char *name) {
  if (name == NULL) {
    errno = EINVAL;
    return -1;
  }
  return unlink(name) == 0 ? 0 : -1;
}

// Deletes at once, exactly as File_Unlink does; nothing is postponed.
int File_UnlinkDelayed(const char *name) {
  return File_Unlink(name);
}

// A missing file counts as success, but errno then still reads ENOENT, so callers must go by the
// result. NULL still fails, with EINVAL.
int File_UnlinkIfExists(const char *name) {
  int result = File_Unlink(name);
  return result != 0 && errno == ENOENT ? 0 : result;
}

// Loops around a single open call: an answer only changes `action` or `retried`, and the next pass
// tries again. Write access is added to whatever `access` holds.
FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *pathName, int access,
                               int prompt) {
  static const char *const kButtons[] = {
      MSG_MAGIC "(button.file.create.retry)Retry",
      MSG_MAGIC "(button.file.create.overwrite)Overwrite",
      MSG_MAGIC "(button.cancel)Cancel",
      NULL,
  };
  // The first try refuses an existing file, so nothing is overwritten before an answer allows it.
  FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
  Bool retried = FALSE;
  for (;;) {
    FileIOResult result = FileIO_Open(file, pathName, access | FILEIO_ACCESS_WRITE, action);
    if (result != FILEIO_OPEN_ERROR_EXIST) {
      return result;
    }
    int answer = prompt;
    if (prompt == FILE_PROMPT_ASK) {
      // The result enters the switch below untranslated, so the buttons and the FILE_PROMPT_
      // values must keep matching.
      answer = Msg_Question(kButtons, FILE_PROMPT_CANCEL,
                            MSG_MAGIC "(msg.File.CreatePrompt.question)"
                                      "The file '%s' already exists.\n"
                                      "To overwrite the content of the file, select Overwrite.\n"
                                      "To retry the operation after you have moved the file to "
                                      "another location, select Retry.\n"
                                      "To cancel the operation, select Cancel.\n",
                            pathName);
    }
    switch (answer) {
      case FILE_PROMPT_OVERWRITE:
        action = FILEIO_OPEN_CREATE_EMPTY;
        break;
      case FILE_PROMPT_RETRY:
        // Nobody moves the file between two tries of a preset answer: retry
        // once, then give up instead of spinning forever.
        if (prompt != FILE_PROMPT_ASK && retried) {
          errno = EEXIST;
          return FILEIO_OPEN_ERROR_EXIST;
        }
        retried = TRUE;
        break;
      // Unknown preset values land here too: 7 acts like Cancel and leaves the existing file
      // alone.
      default:
        return FILEIO_CANCELLED;
    }
  }
}

// Copies from the current offset of `src` to its end. Both descriptors stay open, and a partly
// written destination is left for the caller to deal with.
Bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst) {
  char buf[kCopyChunk];
  for (;;) {
    size_t got = 0;
    FileIOResult read = FileIO_Read(src, buf, sizeof buf, &got);
    if (read != FILEIO_SUCCESS && read != FILEIO_READ_ERROR_EOF) {
      FILE_MSG_APPEND(MSG_MAGIC "(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                      FileIO_ErrorEnglish(read));
      return FALSE;
    }
    // The read that reports the end of the file may also deliver bytes, so they are written before
    // the end is acted upon.
    if (got > 0) {
      FileIOResult written = FileIO_Write(dst, buf, got, NULL);
      if (written != FILEIO_SUCCESS) {
        FILE_MSG_APPEND(MSG_MAGIC "(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                        FileIO_ErrorEnglish(written));
        return FALSE;
      }
    }
    if (read == FILEIO_READ_ERROR_EOF) {
      return TRUE;
    }
  }
}

Bool File_CopyFromFdToName(FileIODescriptor *src, const char *dstName, int dstDispose) {
  return CopyFdToName(src, dstName, dstDispose, FALSE);
}

Bool File_CopyFromNameToName(const char *srcName, const char *dstName, int dstDispose) {
  return CopyNameToName(srcName, dstName, dstDispose, FALSE);
}

Bool File_Rename(const char *oldName, const char *newName) {
  if (oldName == NULL || newName == NULL) {
    errno = EINVAL;
    return FALSE;
  }
  if (rename(oldName, newName) == 0) {
    return TRUE;
  }
  // Only a move to another file system is done by copying; any other
  // failure stands.
  if (errno != EXDEV) {
    return FALSE;
  }
  // lstat describes the link itself, so a symbolic link is moved as a link and its target is not
  // copied.
  struct stat st;
  if (lstat(oldName, &st) != 0) {
    return FALSE;
  }
  if (S_ISLNK(st.st_mode)) {
    return MoveSymlink(oldName, newName);
  }
  // Directories, devices and the like are not copied. errno is set again so that the caller sees
  // the reason rename gave.
  if (!S_ISREG(st.st_mode)) {
    errno = EXDEV;
    return FALSE;
  }
  return MoveByCopy(oldName, newName, st.st_mode);
}

// `oldFile` is the name that survives, and `newFile` supplies the content and disappears.
Bool File_Replace(const char *oldFile, const char *newFile) {
  if (oldFile == NULL || newFile == NULL) {
    errno = EINVAL;
    return FALSE;
  }
  struct stat st;
  // The permissions are set before the rename, so the new content never appears under the old name
  // with other permissions. If stat fails, as it does without an old file, `newFile` keeps its
  // own.
  if (stat(oldFile, &st) == 0 && chmod(newFile, st.st_mode & 07777) != 0) {
    FILE_MSG_APPEND(MSG_MAGIC "(msg.filePosix.replaceChmodFailed)"
                              "Failed to duplicate file permissions from \"%s\" to \"%s\": %s\n",
                    oldFile, newFile, FileErrString());
    return FALSE;
  }
  // There is no fallback to copying, so both names must be on the same file system.
  if (rename(newFile, oldFile) != 0) {
    FILE_MSG_APPEND(MSG_MAGIC "(msg.filePosix.replaceRenameFailed)"
                              "Failed to rename \"%s\" to \"%s\": %s\n",
                    newFile, oldFile, FileErrString());
    return FALSE;
  }
  return TRUE;
}
