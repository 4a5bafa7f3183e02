// Network block device extents: a disk served over the network, read and
// written through the network block device client. This host's client has
// no implementation, so such an extent never opens (DISKLIBERR_NBD with
// NBD_ERR_NOT_IMPLEMENTED).
#ifndef DISKLIB_NBD_EXTENT_H
#define DISKLIB_NBD_EXTENT_H

#include "diskLibInt.h"
#include "nbdClient.h"

extern const ExtentInterface nbdExtentInterface;

// Registers the kind with the core (DiskLibRegisterAll calls it).
void NbdExtentRegister(void);

// TRUE when `name` is a network block device address: an "@" followed
// later by a ":" (host and port).
[[nodiscard]] Bool NbdExtentIsNbdExtent(const char *name);

// The client calls the extent makes: the client entry points of
// nbdClient.h; tests put a fake here.
struct NbdClientCalls {
  NbdErr (*Open)(const char *name, void *reserved, uint32 openFlags, NBD_Handle *handle,
                 NBD_Geometry *geometry, DiskLibError *diskLibError);
  NbdErr (*Close)(NBD_Handle handle, DiskLibError *diskLibError);
  NbdErr (*Read)(NBD_Handle handle, SectorType startSector, uint32 numEntries,
                 struct iovec *entries, DiskLibError *diskLibError);
  NbdErr (*Write)(NBD_Handle handle, SectorType startSector, uint32 numEntries,
                  struct iovec *entries, DiskLibError *diskLibError);
};
extern const NbdClientCalls nbdClientEntryPoints;
extern const NbdClientCalls *nbdExtentClient;

#endif
