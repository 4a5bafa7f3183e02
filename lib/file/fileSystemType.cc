// The table of file system kinds.

#include "fileSystemType.h"

namespace {

struct FsKind {
  uint32 magic;  // statfs f_type
  const char *name;
  Bool remote;
};

const FsKind kFsKinds[] = {
    // Local disk file systems.
    {0xEF53, "ext4", FALSE},  // ext2, ext3 and ext4 share it
    {0x58465342, "xfs", FALSE},
    {0x9123683E, "btrfs", FALSE},
    {0xF2F52010, "f2fs", FALSE},
    {0x2FC12FC1, "zfs", FALSE},
    {0x3153464A, "jfs", FALSE},
    {0x52654973, "reiserfs", FALSE},
    {0x4D44, "msdos", FALSE},  // FAT12/16/32 (msdos and vfat drivers)
    {0x2011BAB0, "exfat", FALSE},
    {0x5346544E, "ntfs", FALSE},
    {0x7366746E, "ntfs", FALSE},  // the newer ntfs driver
    {0x4244, "hfs", FALSE},
    {0x482B, "hfs", FALSE},  // HFS+
    {0x00011954, "ufs", FALSE},
    {0x9660, "cd9660", FALSE},
    {0x15013346, "udf", FALSE},
    {0x73717368, "squashfs", FALSE},
    // Cluster file systems on shared disks.
    {0x01161970, "gfs2", FALSE},
    {0x7461636F, "ocfs2", FALSE},
    // Memory and stacked file systems.
    {0x01021994, "tmpfs", FALSE},
    {0x858458F6, "ramfs", FALSE},
    {0x794C7630, "overlay", FALSE},
    {0x65735546, "fuse", FALSE},
    {0x9FA0, "proc", FALSE},
    {0x62656572, "sysfs", FALSE},
    {0x1CD1, "devpts", FALSE},
    // Network file systems.
    {0x6969, "nfs", TRUE},
    {0x517B, "smbfs", TRUE},
    {0xFF534D42, "smbfs", TRUE},  // CIFS
    {0xFE534D42, "smbfs", TRUE},  // SMB2
    {0x5346414F, "afs", TRUE},
    {0x6B414653, "afs", TRUE},  // the in-kernel AFS client
    {0x73757245, "coda", TRUE},
    {0x01021997, "9p", TRUE},
    {0x564C, "ncpfs", TRUE},
    {0x00C36400, "ceph", TRUE},
};

const FsKind *FindKind(uint64 fType) {
  // The kernel's type numbers are 32-bit; the statfs field is a signed long.
  uint32 magic = (uint32)fType;
  for (const FsKind &kind : kFsKinds) {
    if (kind.magic == magic) {
      return &kind;
    }
  }
  return NULL;
}

}  // namespace

const char *FileFsTypeName(uint64 fType) {
  const FsKind *kind = FindKind(fType);
  return kind == NULL ? NULL : kind->name;
}

Bool FileFsTypeIsRemote(uint64 fType) {
  const FsKind *kind = FindKind(fType);
  return kind != NULL && kind->remote;
}
