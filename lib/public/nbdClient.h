// Client entry points of network block device extents. This host has no
// client: every call other than the texts answers NBD_ERR_NOT_IMPLEMENTED.
#ifndef NBD_CLIENT_H
#define NBD_CLIENT_H

#include <sys/uio.h>

#include "basicTypes.h"
#include "diskLib.h"

enum NbdErr {
  NBD_ERR_SUCCESS = 0,
  NBD_ERR_GENERIC = 1,
  NBD_ERR_INVALID_INPUT = 2,
  NBD_ERR_INSUFFICIENT_RESOURCES = 3,
  NBD_ERR_SYSTEM_CALL = 4,
  NBD_ERR_MALFORMED_NAME = 5,
  NBD_ERR_HANDSHAKE = 6,
  NBD_ERR_SOCKET_CREATION = 7,
  NBD_ERR_HOSTNAME_LOOKUP = 8,
  NBD_ERR_NETWORK_CONNECT = 9,
  NBD_ERR_SOCKET_IO = 10,
  NBD_ERR_DEVICE_SERVER = 11,
  NBD_ERR_LOST_CONNECTION = 12,
  NBD_ERR_HASHFILE_VOLUME = 13,
  NBD_ERR_HASHFILE_CREATION = 14,
  NBD_ERR_HASHFILE_INIT = 15,
  NBD_ERR_HASHFILE_IO = 16,
  NBD_ERR_WRITE_FAILED = 17,
  NBD_ERR_NOT_IMPLEMENTED = 18,
  NBD_ERR_DISKLIB = 19,
  NBD_ERR_LAST = 20,
};

// An open connection to a served disk.
struct NBD_Client;
typedef NBD_Client *NBD_Handle;

// What the server reports about the disk.
struct NBD_Geometry {
  uint64 size;  // bytes
  int32 sectorSize;
  int32 numSectors;
  int32 cylinders;
  int32 heads;
  int32 sectors;
};

// Connects to the disk `name` ("disk@host:port"); `reserved` is NULL. On
// NBD_ERR_SUCCESS *handle and *geometry are filled; NBD_ERR_DISKLIB means
// the failure is in *diskLibError.
NbdErr NBD_ClientOpen(const char *name, void *reserved, uint32 openFlags, NBD_Handle *handle,
                      NBD_Geometry *geometry, DiskLibError *diskLibError);
NbdErr NBD_ClientClose(NBD_Handle handle, DiskLibError *diskLibError);
// Synchronous transfer of `numEntries` entries from sector `startSector`.
NbdErr NBD_ClientRead(NBD_Handle handle, SectorType startSector, uint32 numEntries,
                      struct iovec *entries, DiskLibError *diskLibError);
NbdErr NBD_ClientWrite(NBD_Handle handle, SectorType startSector, uint32 numEntries,
                       struct iovec *entries, DiskLibError *diskLibError);

// The code's text with its message ID; every code has one.
const char *NBD_Err2MsgString(uint32 code);
// The text after the message ID.
const char *NBD_Err2String(uint32 code);

#endif
