// Fixed VHD images: the disk's sectors from byte 0, then the footer.
// Read only.
#ifndef DISKLIB_VPC_FLAT_H
#define DISKLIB_VPC_FLAT_H

#include "vpcUtil.h"

extern const ExtentInterface vpcFlatExtentInterface;

// Registers the kind with the core (DiskLibRegisterAll calls it).
void VpcFlatExtentRegister(void);

// Reads the footer at the end of the open file. A fixed image ("conectix",
// type 2) gives *isFlat TRUE and the decoded footer in *header; any other
// file gives success and *isFlat FALSE. A file under 512 bytes is
// DISKLIBERR_INVAL; a size or read failure DISKLIBERR_IOMGR.
[[nodiscard]] DiskLibError VpcFlatExtentHeaderReadFromHandle(AIOHandle handle,
                                                             VpcFlatHeader *header, Bool *isFlat);
// TRUE when the file is a fixed image; it is then one disk of one extent
// (*numDisks and *numExtents 1). A probe error gives FALSE.
[[nodiscard]] Bool VpcFlatExtentIsFlatExtent(AIOHandle handle, uint32 *numDisks,
                                             uint32 *numExtents);

#endif
