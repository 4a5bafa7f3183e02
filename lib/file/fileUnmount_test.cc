// Unmounting the file systems of block devices: loop devices over images
// with a file system, mounted by the test. These need the super user, loop
// devices, mkfs.ext4 and the right to mount; without them they skip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "file.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "partitionImages.h"

namespace {

using testSupport::FileSystemMount;
using testSupport::IsMountPoint;
using testSupport::LogCapture;
using testSupport::LoopDevice;
using testSupport::TempDir;

TEST(FileUnmountTest, WhatIsNoBlockDeviceIsRefused) {
  TempDir dir;
  std::string regular = dir.File("file");
  FILE *f = fopen(regular.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    const char *device;
    Bool fullPath;
    int error;
    std::string logged;
  } cases[] = {
      {NULL, TRUE, EINVAL, ""},
      {"/no/such/device", TRUE, ENOENT, "FILE: Cannot unmount /no/such/device: "},
      {"no-such-disk", FALSE, ENOENT, "FILE: Cannot unmount /dev/no-such-disk: "},
      {regular.c_str(), TRUE, ENOTBLK,
       "FILE: Cannot unmount " + regular + ": not a block device.\n"},
      {"null", FALSE, ENOTBLK, "FILE: Cannot unmount /dev/null: not a block device.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device == NULL ? "(null)" : c.device);
    LogCapture log;
    errno = 0;
    EXPECT_FALSE(File_UnmountDev(c.device, c.fullPath, TRUE, TRUE));
    EXPECT_EQ(errno, c.error);
    EXPECT_TRUE(log.Logged(c.logged)) << log.logs();
  }
}

// A loop device over an image with an ext4 file system.
class FileUnmountLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "loop devices and mounts need the super user";
    }
    std::string image = dir_.File("fs.img");
    std::string why = testSupport::MakeFileSystemImage(image, 8 << 20, "ext4");
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    loop_ = std::make_unique<LoopDevice>(image);
    if (loop_->path().empty()) {
      GTEST_SKIP() << loop_->whyNot();
    }
  }

  // The file system mounted on one more directory (mounted() tells whether
  // it could be).
  std::unique_ptr<FileSystemMount> Mount() {
    return std::make_unique<FileSystemMount>(loop_->path(), "ext4");
  }

  TempDir dir_;
  std::unique_ptr<LoopDevice> loop_;
};

TEST_F(FileUnmountLoopTest, DeviceThatIsNotMountedIsNotUnmounted) {
  LogCapture log;
  EXPECT_FALSE(File_UnmountDev(loop_->path().c_str(), TRUE, FALSE, FALSE));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.Logged("FILE: Cannot unmount " + loop_->path() + ": it is not mounted.\n"));
}

TEST_F(FileUnmountLoopTest, EveryMountOfTheDeviceComesOff) {
  std::unique_ptr<FileSystemMount> first = Mount();
  if (!first->mounted()) {
    GTEST_SKIP() << first->whyNot();
  }
  std::unique_ptr<FileSystemMount> second = Mount();
  ASSERT_TRUE(second->mounted()) << second->whyNot();
  ASSERT_TRUE(IsMountPoint(first->path()));
  ASSERT_TRUE(IsMountPoint(second->path()));

  // By its name in /dev, as the host names disks.
  std::string name = loop_->path().substr(loop_->path().rfind('/') + 1);
  LogCapture log;
  EXPECT_TRUE(File_UnmountDev(name.c_str(), FALSE, FALSE, FALSE));
  EXPECT_FALSE(IsMountPoint(first->path()));
  EXPECT_FALSE(IsMountPoint(second->path()));
  EXPECT_TRUE(log.Logged("FILE: Unmounted " + loop_->path() + " from " + first->path() + ".\n"));
  EXPECT_TRUE(log.Logged("FILE: Unmounted " + loop_->path() + " from " + second->path() + ".\n"));

  // Nothing is left to unmount.
  EXPECT_FALSE(File_UnmountDev(loop_->path().c_str(), TRUE, FALSE, FALSE));
}

TEST_F(FileUnmountLoopTest, FileSystemInUseStaysMounted) {
  std::unique_ptr<FileSystemMount> m = Mount();
  if (!m->mounted()) {
    GTEST_SKIP() << m->whyNot();
  }
  std::string inside = m->path() + "/open";
  int fd = open(inside.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  LogCapture log;
  EXPECT_FALSE(File_UnmountDev(loop_->path().c_str(), TRUE, FALSE, FALSE));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(IsMountPoint(m->path()));
  EXPECT_TRUE(log.Logged("FILE: Failed to unmount " + loop_->path() + " from " + m->path() + ": "))
      << log.logs();
  close(fd);
  EXPECT_TRUE(File_UnmountDev(loop_->path().c_str(), TRUE, FALSE, FALSE));
  EXPECT_FALSE(IsMountPoint(m->path()));
}

TEST_F(FileUnmountLoopTest, EjectAfterTheUnmountDoesNotChangeTheResult) {
  std::unique_ptr<FileSystemMount> m = Mount();
  if (!m->mounted()) {
    GTEST_SKIP() << m->whyNot();
  }
  LogCapture log;
  // A loop device has no medium to eject: that is logged only.
  EXPECT_TRUE(File_UnmountDev(loop_->path().c_str(), TRUE, FALSE, TRUE));
  EXPECT_FALSE(IsMountPoint(m->path()));
  EXPECT_TRUE(log.Logged("FILE: Failed to eject " + loop_->path() + ": ")) << log.logs();
}

// With the whole-disk option the partitions' file systems come off too;
// without it only the device's own. Needs partition devices of loop
// devices.
TEST(FileUnmountPartitionTest, WholeDiskTakesItsPartitionsAlong) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "loop devices and mounts need the super user";
  }
  TempDir dir;
  std::string image = dir.File("disk.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(image, 16 << 20, "label: dos\n,,83\n"), "");
  // The partition's file system is made through a loop device over its
  // place in the image.
  LoopDevice whole(image, true);
  if (whole.path().empty()) {
    GTEST_SKIP() << whole.whyNot();
  }
  std::string part = whole.path() + "p1";
  struct stat st;
  for (int i = 0; i < 50 && stat(part.c_str(), &st) != 0; i++) {
    usleep(20 * 1000);
  }
  if (stat(part.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    GTEST_SKIP() << "the kernel made no partition device " << part << " here";
  }
  std::string output;
  if (testSupport::RunTool({"mkfs.ext4", "-q", "-F", part}, "", &output) != 0) {
    GTEST_SKIP() << "mkfs.ext4 failed: " << output;
  }
  FileSystemMount m(part, "ext4");
  if (!m.mounted()) {
    GTEST_SKIP() << m.whyNot();
  }
  EXPECT_FALSE(File_UnmountDev(whole.path().c_str(), TRUE, FALSE, FALSE));
  EXPECT_TRUE(IsMountPoint(m.path()));
  EXPECT_TRUE(File_UnmountDev(whole.path().c_str(), TRUE, TRUE, FALSE));
  EXPECT_FALSE(IsMountPoint(m.path()));
}

}  // namespace
