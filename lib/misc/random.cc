// Random bytes from the host.

#include "random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"

// Returns TRUE only when all size bytes are filled; on FALSE, buf may hold part of them.
Bool Random_Crypto(size_t size, void *buf) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log("Random_Crypto: Failed to open: %d\n", errno);
    return FALSE;
  }
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  // read may return fewer bytes than asked, so each pass asks for what is left.
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    // A signal came before any byte was read; try again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Log("Random_Crypto: Short read: %d\n", errno);
      close(fd);
      return FALSE;
    }
    done += n;
  }
  if (close(fd) < 0) {
    Log("Random_Crypto: Failed to close: %d\n", errno);
    return FALSE;
  }
  return TRUE;
}
