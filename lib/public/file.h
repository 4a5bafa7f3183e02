// File and path utilities. Paths are host paths with '/' as separator; there
// are no volume names. Strings returned are new allocations that the caller
// frees. Operations that answer Bool or -1 leave errno as the failing host
// call set it; user-visible failures are also appended to the pending
// messages (msg.h).
#ifndef FILE_H
#define FILE_H

#include "basicTypes.h"
#include "fileIO.h"

// ---- Queries ----

// The path exists (access(2) F_OK).
Bool File_Exists(const char *name);
Bool File_IsDirectory(const char *name);
Bool File_IsFile(const char *name);
Bool File_IsCharDevice(const char *name);
// The path itself is a symbolic link.
Bool File_IsSymLink(const char *name);
// A listable directory without entries.
Bool File_IsEmptyDirectory(const char *name);
// The path begins with '/'.
Bool File_IsFullPath(const char *name);
// The file system of the path is served by another host; TRUE when it cannot
// be queried.
Bool File_IsRemote(const char *name);
// The clustered file system does not exist on this host: always FALSE.
Bool File_OnZORB(const char *name);
// A directory the caller may create files in (write and search permission).
Bool File_IsWritableDir(const char *name);
// Some component of the path's full form is a symbolic link.
Bool File_HasSymlink(const char *name);
// Both paths name the same file (equal texts, or same inode on the same file
// system).
Bool File_IsSameFile(const char *path1, const char *path2);

// Modification time in seconds since 1970, or -1.
int64 File_GetModTime(const char *name);
// The modification time as text, or NULL.
char *File_GetModTimeString(const char *name);
// Size in bytes of the file opened for reading; -1 for NULL or a failed open.
int64 File_GetSize(const char *name);
int64 File_GetSizeAlternate(const char *name);
// Size from stat; -1 for NULL or failure.
int64 File_GetSizeByPath(const char *name);
// Bytes of the file system holding the path (the nearest existing ancestor
// of a path that does not exist yet); all ones when it cannot be queried.
uint64 File_GetCapacity(const char *name);
// Bytes available to unprivileged users there; all ones on failure.
uint64 File_GetFreeSpace(const char *name);
// A text that is equal for two paths exactly when they lie on the same file
// system; a path that does not exist yet answers for its nearest existing
// ancestor. NULL when none can be found.
char *File_GetUniqueFileSystemID(const char *name);
// Whether a file of `fileSize` bytes can live where `name` is.
Bool File_SupportsFileSize(const char *name, uint64 fileSize);
// File_SupportsFileSize with 4 GiB.
Bool File_SupportsLargeFiles(const char *name);

// ---- Names and paths ----

// The last '/' in `pathName`, or NULL.
const char *File_FindLastSlash(const char *pathName);
// Volume (always empty), directory with its final '/' (or empty) and base
// name; each out is optional.
void File_SplitName(const char *pathName, char **volume, char **directory, char **base);
// As File_SplitName, but the directory loses its final '/'.
void File_GetPathName(const char *fullPath, char **pathName, char **baseName);
// A full path is copied unchanged; NULL or "" gives the current directory; a
// relative path is joined to the current directory and resolved when it
// exists. NULL when the current directory cannot be had.
char *File_FullPath(const char *fileName);
// The current directory, or NULL after appending a message. `drive` must be
// NULL or empty.
char *File_Cwd(const char *drive);
// A copy of `pathName` whose extension, when it is one of the
// `numExtensions` given texts (each with its dot), is cut; then
// `newExtension` is appended.
char *File_ReplaceExtension(const char *pathName, const char *newExtension, uint32 numExtensions,
                            ...);
// Looks for `file` as given (relative to `cwd`), then in each ';'-separated
// entry of `searchPath`. On success `result` (optional) receives the full
// path found.
Bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                               char **result);

// ---- Directories ----

Bool File_CreateDirectory(const char *pathName);  // mode 0777
Bool File_DeleteEmptyDirectory(const char *pathName);
// Creates every missing directory of the path.
Bool File_CreateDirectoryHierarchy(const char *pathName);
// Number of entries other than "." and ".." (names copied when `ids` is not
// NULL; free each and the array), or -1.
int File_ListDirectory(const char *pathName, char ***ids);
// Removes the directory and everything below it. Symbolic links inside are
// removed themselves, never followed; a path that is a symbolic link loses
// only the link. A missing path is TRUE.
Bool File_DeleteDirectoryTree(const char *pathName);
// A writable temporary directory, or NULL.
char *File_GetTmpDir(Bool usePrefs);

// ---- Files ----

// Deletes the name: 0 or -1 (errno set). A symbolic link is deleted itself,
// never the file it points at: a link may lead anywhere, and deleting a file
// the caller did not name is not safe.
int File_Unlink(const char *name);
int File_UnlinkDelayed(const char *name);
// As File_Unlink, but a missing file gives 0.
int File_UnlinkIfExists(const char *name);
// Creates "dir/name0", "dir/name1", ... exclusively (mode 0600): the open host
// descriptor and (in `presult`) the path, or -1.
int File_MakeTempEx(const char *dir, const char *fileName, char **presult);
// File_MakeTempEx in the temporary directory with the name `tag` ("tarnex" for
// NULL), or in the directory of a full-path tag.
int File_MakeTemp(const char *tag, char **presult);

// Answers to the question asked when a file to create exists.
#define FILE_PROMPT_ASK (-1)
#define FILE_PROMPT_RETRY 0
#define FILE_PROMPT_OVERWRITE 1
#define FILE_PROMPT_CANCEL 2

// Creates `pathName` for writing (plus `access`); when it exists, asks the
// user (`prompt` FILE_PROMPT_ASK) or uses the given answer.
[[nodiscard]] FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *pathName,
                                             int access, int prompt);
// Copies from the current offsets to the end of the source.
Bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst);
Bool File_CopyFromFdToName(FileIODescriptor *src, const char *dstName, int dstDispose);
Bool File_CopyFromNameToName(const char *srcName, const char *dstName, int dstDispose);
// Renames; across file systems the file is copied, synced and then the old
// name deleted.
Bool File_Rename(const char *oldName, const char *newName);
// Moves `newFile` over `oldFile`, keeping the permission bits of `oldFile`.
Bool File_Replace(const char *oldFile, const char *newFile);
// Sets access and write times given in 100-ns units since 1601 (values <= 0
// leave that time unchanged; the creation time is ignored).
Bool File_SetTimes(const char *fileName, int64 createTime, int64 accessTime, int64 writeTime);
// Unmounting and ejecting disks is not available on this host: always FALSE,
// nothing is unmounted.
Bool File_UnmountDev(const char *bsdDev, Bool isFullDevPath, Bool wholeDev, Bool eject);

// Statistics of this module: it keeps no counters, so nothing is printed.
void file_StatsLog(uint32 epoch, void (*logFunc)(const char *fmt, ...));

#endif
