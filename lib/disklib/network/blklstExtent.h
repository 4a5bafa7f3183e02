// Block-list extents: a virtual disk held by a block-list server, mapped
// onto LUNs that the host opens directly. The extent's name is
//   blklst://<path>@<host>[?<user>[/<password>]]
// This library installs no block-list implementation (blockList.h), so such
// an extent never opens.
#ifndef DISKLIB_BLKLST_EXTENT_H
#define DISKLIB_BLKLST_EXTENT_H

#include <string>

#include "blockList.h"
#include "diskLibInt.h"

extern const ExtentInterface blklstExtentInterface;

// Registers the kind with the core (DiskLibRegisterAll calls it), with
// its names' log form and the handle of its extents.
void BlklstExtentRegister(void);

// TRUE when `name` begins with "blklst://" (any letter case) and holds an
// "@".
[[nodiscard]] Bool BlklstExtentIsBlklstExtent(const char *name);

// The parts of a block-list name. Without "?" the user and password are
// empty; without "/" after the user the password is.
struct BlklstName {
  std::string path;
  std::string host;
  std::string user;
  std::string password;
  ~BlklstName();  // zeroes the password
};
// FALSE when `name` is not a block-list name.
[[nodiscard]] Bool BlklstExtentParseName(const char *name, BlklstName *parts);
// `name` as it may be logged: the password replaced by "****".
[[nodiscard]] std::string BlklstExtentNameForLog(const char *name);

// The block-list handle of an open extent (the link reads the server's
// properties through it).
[[nodiscard]] BlkList_Handle BlklstExtentGetHandle(DiskLibObject *extent);

// The LUN callbacks handed to the server. The open uses the I/O manager
// "SanMp" with the disk open flags kept as callback data and returns the
// AIO error; the close returns 0; the transfer queues `iov` at byte
// iov->startSector x 512 of the LUN, completing through `cr` when given
// (0), else synchronously (0 on success, -1 on failure).
[[nodiscard]] AIOMgrError BlklstExtentDiskOpen(BlkList_Handle handle, const char *lunPath,
                                               AIOHandle *aioHandle);
int BlklstExtentDiskClose(BlkList_Handle handle, AIOHandle aioHandle);
int BlklstExtentIOFunc(AIOHandle aioHandle, VMIOVec *iov, CompletionRecord *cr);

#endif
