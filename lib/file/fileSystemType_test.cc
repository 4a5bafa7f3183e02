/*
 * Checks how statfs type numbers map to kind names and to the remote flag. Where linux/magic.h
 * supplies a constant, the table's number is compared with the system's own header; the other rows
 * use literals.
 */
#include "fileSystemType.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <string>

namespace {

TEST(FileSystemTypeTest, KindNamesTheFileLayerTestsFor) {
  struct Case {
    uint64 fType;
    const char *name;
    Bool remote;
  } cases[] = {
      {MSDOS_SUPER_MAGIC, "msdos", FALSE},
      {NFS_SUPER_MAGIC, "nfs", TRUE},
      {SMB_SUPER_MAGIC, "smbfs", TRUE},
      {0xFF534D42, "smbfs", TRUE},  // CIFS
      {0xFE534D42, "smbfs", TRUE},  // SMB2
      {0x4244, "hfs", FALSE},
      {0x00011954, "ufs", FALSE},
      {EXT4_SUPER_MAGIC, "ext4", FALSE},
      {TMPFS_MAGIC, "tmpfs", FALSE},
      {AFS_SUPER_MAGIC, "afs", TRUE},
      {V9FS_MAGIC, "9p", TRUE},
      {0x2011BAB0, "exfat", FALSE},
  };
  for (const Case &c : cases) {
    const char *name = FileFsTypeName(c.fType);
    // Without a name there is nothing to compare, so the test stops; the number is printed in hex
    // to identify the row.
    ASSERT_NE(name, nullptr) << std::hex << c.fType;
    EXPECT_STREQ(name, c.name) << std::hex << c.fType;
    EXPECT_EQ(FileFsTypeIsRemote(c.fType), c.remote) << std::hex << c.fType;
  }
}

TEST(FileSystemTypeTest, UnknownKindHasNoNameAndIsLocal) {
  // An unlisted number gives NULL, which callers have to expect before comparing names.
  EXPECT_EQ(FileFsTypeName(0x12345678), nullptr);
  EXPECT_FALSE(FileFsTypeIsRemote(0x12345678));
  EXPECT_EQ(FileFsTypeName(0), nullptr);
}

// The host's statfs type field is a signed long: a negative value must be
// read as the same 32-bit number.
TEST(FileSystemTypeTest, SignExtendedTypeNumbersAreRecognised) {
  // The casts widen a negative 32-bit value to 0xFFFFFFFFFF534D42; the lookup keeps the low 32
  // bits and finds 0xFF534D42 again.
  EXPECT_STREQ(FileFsTypeName((uint64)(int64)(int32)0xFF534D42), "smbfs");
}

TEST(FileSystemTypeTest, TheRootFileSystemIsKnown) {
  struct statfs sfs;
  ASSERT_EQ(statfs("/", &sfs), 0);
  // Presumes a host whose root is not mounted over the network.
  EXPECT_FALSE(FileFsTypeIsRemote((uint64)sfs.f_type));
}

}  // namespace
