// The opener behind FileIO_Open.
//
// An open that writes or creates is done in a child process when the path
// is a symbolic link or its directory is not known to be on a local file
// system (network file systems check rights on the server, which may see
// the process differently); the child hands the descriptor back over a
// local socket.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fileIOInt.h"

namespace {

// Room for exactly one passed descriptor, aligned for cmsghdr.
union FdControl {
  char buf[CMSG_SPACE(sizeof(int))];
  struct cmsghdr align;
};

// The directory of `pathName` as "<dir>/." ("." for a bare name).
std::string DirectoryOf(const char *pathName) {
  std::string dir(pathName);
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string(".") : dir.substr(0, slash + 1) + ".";
}

Bool OpensLocally(const char *pathName) {
  struct stat st;
  if (lstat(pathName, &st) == 0 && S_ISLNK(st.st_mode)) {
    return FALSE;
  }
  struct statfs sfs;
  if (statfs(DirectoryOf(pathName).c_str(), &sfs) != 0) {
    return FALSE;
  }
  const char *name = FileIOFsTypeName((long)sfs.f_type);
  return name == NULL || strcmp(name, "nfs") != 0;
}

[[noreturn]] void ChildOpenAndSend(int sock, const char *pathName, int flags, mode_t mode) {
  errno = 0;
  int fd = open(pathName, flags, mode);
  int error = fd < 0 ? errno : 0;

  struct iovec data = {&error, sizeof error};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  FdControl control;
  if (fd >= 0) {
    memset(&control, 0, sizeof control);
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  }
  (void)sendmsg(sock, &msg, MSG_NOSIGNAL);
  _exit(0);
}

// The descriptor the child sent, or -1; `*error` gets the errno to leave.
int ReceiveFd(int sock, int *error) {
  int childErrno = 0;
  struct iovec data = {&childErrno, sizeof childErrno};
  FdControl control;
  memset(&control, 0, sizeof control);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;

  ssize_t n;
  do {
    n = recvmsg(sock, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *error = errno;
    return -1;
  }
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (n != (ssize_t)sizeof childErrno || (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC))) {
    // A truncated control part may still have delivered a descriptor.
    if (cmsg != NULL && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
        cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
      close(fd);
    }
    *error = EIO;
    return -1;
  }
  if (cmsg == NULL) {
    *error = childErrno != 0 ? childErrno : EIO;
    return -1;
  }
  if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
      cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
    *error = EIO;
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  *error = childErrno;
  return fd;
}

int OpenInChild(const char *pathName, int flags, mode_t mode) {
  // Sequenced packets keep the message whole like datagrams, and a child
  // that dies before answering reads as an empty message, not a hang.
  int socks[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socks) != 0) {
    errno = ENOMEM;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(socks[0]);
    close(socks[1]);
    errno = ENOMEM;
    return -1;
  }
  if (pid == 0) {
    close(socks[1]);
    ChildOpenAndSend(socks[0], pathName, flags, mode);
  }
  close(socks[0]);
  int error = 0;
  int fd = ReceiveFd(socks[1], &error);
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
  close(socks[1]);
  errno = error;
  return fd;
}

}  // namespace

int PosixFileOpener(const char *pathName, int flags, mode_t mode) {
  int access = flags & O_ACCMODE;
  if ((access != O_WRONLY && access != O_RDWR && !(flags & O_CREAT)) || OpensLocally(pathName)) {
    return open(pathName, flags, mode);
  }
  return OpenInChild(pathName, flags, mode);
}
