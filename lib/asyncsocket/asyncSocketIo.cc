// Asynchronous sockets: the send queue, the posted receive buffer, datagrams
// and the blocking operations.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asyncSocketInt.h"
#include "log.h"
#include "panic.h"

namespace {

// The time left until `deadline` for a wait of `timeoutMS` (negative: no
// limit).
int TimeLeft(int timeoutMS, int64 deadline) {
  if (timeoutMS < 0) {
    return -1;
  }
  return (int)std::max<int64>(0, deadline - AsyncSocketNowMs());
}

// Waits and transfers in turns until len bytes have moved, so a short read or write is continued:
// after 4 of 10 bytes the next call gets buf + 4 and length 6. It uses the SSLSock directly and
// ignores the posted receive buffer and the send queue, so no order holds between their bytes and
// these.
int AsyncSocketBlockingWork(AsyncSocket *asock, Bool read, void *buf, int len, int *done,
                            int timeoutMS) {
  if (asock == NULL || buf == NULL || len < 1) {
    Warning("SOCKET Recv called with invalid arguments!\n");
    NOT_REACHED();
  }
  if (asock->state != AsyncSocketConnected) {
    AsyncSocketWarning(asock, "recv called but state is not connected!\n");
    asock->error = ENOTCONN;
    return ASOCK_ERR_GENERIC;
  }
  int moved = 0;
  if (done != NULL) {
    *done = 0;
  }
  int64 deadline = AsyncSocketNowMs() + timeoutMS;
  for (;;) {
    int r = AsyncSocketPoll(asock, read, TimeLeft(timeoutMS, deadline));
    if (r != ASOCK_OK) {
      return r;
    }
    char *at = static_cast<char *>(buf) + moved;
    ssize_t n = read ? SSL_Read(asock->sslSock, at, len - moved)
                     : SSL_Write(asock->sslSock, at, len - moved);
    if (n > 0) {
      moved += (int)n;
      // Updated after each transfer, so that a later timeout, error or close still tells the
      // caller how much has moved.
      if (done != NULL) {
        *done = moved;
      }
      if (moved == len) {
        return ASOCK_OK;
      }
    } else if (n == 0) {
      AsyncSocketLog(asock, "client closed connection\n");
      return ASOCK_ERR_CLOSED;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      AsyncSocketWarning(asock, "recv error %d: %s\n", e, strerror(e));
      asock->error = e;
      return ASOCK_ERR_GENERIC;
    }
    // Reached after partial progress and after EAGAIN, which a ready descriptor can still give,
    // for instance when only part of a TLS record has arrived. A timeout of 0 thus allows one
    // attempt, and a negative one loops until done or failed.
    if (timeoutMS == 0 || (timeoutMS > 0 && AsyncSocketNowMs() >= deadline)) {
      return ASOCK_ERR_TIMEOUT;
    }
  }
}

// Records SO_ERROR after poll(2) reported an error on the descriptor.
void KeepSocketError(AsyncSocket *asock) {
  int soError = 0;
  socklen_t len = sizeof soError;
  // Reading SO_ERROR also clears it in the kernel, so the value has to be kept in the record at
  // once.
  if (getsockopt(asock->fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    int e = errno;
    AsyncSocketWarning(asock, "getsockopt failed, error %d: %s\n", e, strerror(e));
    asock->error = e;
  } else if (soError != 0) {
    AsyncSocketWarning(asock, "getsockopt error lookup returned %d: %s\n", soError,
                       strerror(soError));
    asock->error = soError;
  } else {
    AsyncSocketWarning(asock, "getsockopt error lookup: no errors!\n");
    asock->error = ENOTSOCK;
  }
}

// Serves both AsyncSocket_Recv overloads, each of which leaves one of the two functions NULL. It
// reads nothing itself but posts the buffer for the poll callback. The buffer must stay valid
// until it is replaced or cancelled or the socket is closed, since a completed receive may use it
// again.
int PostReceive(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                AsyncSocketRecvUDPFn recvUDPFn, void *clientData) {
  if (asock == NULL || buf == NULL || len < 1 || (recvFn == NULL && recvUDPFn == NULL)) {
    Warning("SOCKET Recv called with invalid arguments!\n");
    NOT_REACHED();
  }
  if (asock->type != SOCK_STREAM && asock->type != SOCK_DGRAM) {
    return ASOCK_ERR_GENERIC;
  }
  if (asock->state != AsyncSocketConnected) {
    AsyncSocketWarning(asock, "recv called but state is not connected!\n");
    asock->error = ENOTCONN;
    return ASOCK_ERR_GENERIC;
  }
  Bool stream = asock->type == SOCK_STREAM;
  PollerFunction callback = stream ? AsyncSocketRecvCallback : AsyncSocketRecvUDPCallback;
  // The registration is periodic and outlives a filled buffer, so it is added only for a first
  // post or after a cancel.
  if (asock->recvBuf == NULL && !asock->recvCb) {
    if (AsyncSocketPollAdd(asock, TRUE, POLL_ENTRY_PERIODIC | POLL_ENTRY_READ, callback, 0) !=
        TARNEX_STATUS_SUCCESS) {
      AsyncSocketWarning(asock, "failed to install recv callback!\n");
      asock->error = -1;
      return ASOCK_ERR_GENERIC;
    }
    asock->recvCb = TRUE;
  }
  // Bytes that TLS already holds will not make the descriptor readable.
  if (stream && SSL_Pending(asock->sslSock) > 0 && !asock->inRecvLoop) {
    // Inside the receive loop this is not needed, because AsyncSocketFillRecvBuffer checks
    // SSL_Pending itself once the callback has returned.
    AsyncSocketLog(asock, "installing recv RTime poll callback\n");
    if (AsyncSocketPollAdd(asock, FALSE, 0, callback, 0) != TARNEX_STATUS_SUCCESS) {
      asock->error = -1;
      return ASOCK_ERR_GENERIC;
    }
  }
  asock->recvBuf = buf;
  asock->recvFn = recvFn;
  asock->recvUDPFn = recvUDPFn;
  asock->recvLen = len;
  asock->recvPos = 0;
  asock->clientData = clientData;
  return ASOCK_OK;
}

}  // namespace

int AsyncSocketPoll(AsyncSocket *asock, Bool read, int timeoutMS) {
  if (read && SSL_Pending(asock->sslSock) > 0) {
    return ASOCK_OK;
  }
  for (;;) {
    struct pollfd p = {asock->fd, (short)(read ? POLLIN : POLLOUT), 0};
    int r = poll(&p, 1, timeoutMS);
    if (r == 0) {
      return ASOCK_ERR_TIMEOUT;
    }
    if (r == 1) {
      // POLLHUP alone is not treated as a failure here; the read or write that follows finds out
      // about the hang-up.
      if (p.revents & (POLLERR | POLLNVAL)) {
        AsyncSocketWarning(asock, "AsyncSocketPoll on fd %d failed\n", asock->fd);
        KeepSocketError(asock);
        return ASOCK_ERR_GENERIC;
      }
      return ASOCK_OK;
    }
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      asock->error = errno;
      return ASOCK_ERR_GENERIC;
    }
    NOT_REACHED();
  }
}

// Writes queued buffers in order until the queue is empty or the descriptor takes no more.
// Progress in the oldest one is kept in sendPos: if 60 of 100 bytes go out, the next write starts
// at offset 60 for the remaining 40. A full descriptor is not an error, so ASOCK_OK with a
// non-empty queue means the caller has to arrange the next attempt.
int AsyncSocketWriteBuffers(AsyncSocket *asock) {
  if (asock->sendBufList == NULL) {
    return ASOCK_OK;
  }
  if (asock->state != AsyncSocketConnected) {
    AsyncSocketWarning(asock, "write buffers on a disconnected socket (%d)!\n", asock->state);
    return ASOCK_ERR_GENERIC;
  }
  AsyncSocketAddRef(asock);
  int result = ASOCK_OK;
  while (asock->sendBufList != NULL && asock->state == AsyncSocketConnected) {
    SendBufList *head = asock->sendBufList;
    ssize_t n = SSL_Write(asock->sslSock, static_cast<char *>(head->buf) + asock->sendPos,
                          head->len - asock->sendPos);
    if (n > 0) {
      asock->sendPos += (int)n;
      if (asock->sendPos == head->len) {
        // Unlinked, with sendPos reset, before sendFn runs: the callback may close the socket, and
        // AsyncSocket_Close completes whatever is still queued, so this buffer would otherwise be
        // reported twice.
        asock->sendBufList = head->next;
        asock->sendPos = 0;
        SendBufList done = *head;
        free(head);
        if (done.sendFn != NULL) {
          done.sendFn(done.buf, done.len, asock, done.clientData);
        }
      }
    } else if (n == 0) {
      AsyncSocketLog(asock, "client closed connection\n");
      result = ASOCK_ERR_CLOSED;
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      int e = errno;
      AsyncSocketWarning(asock, "send error %d: %s\n", e, strerror(e));
      asock->error = e;
      result = ASOCK_ERR_GENERIC;
      break;
    }
  }
  AsyncSocketRelease(asock);
  return result;
}

void AsyncSocketSendCallback(void *clientData) {
  auto *asock = static_cast<AsyncSocket *>(clientData);
  AsyncSocketAddRef(asock);
  // The registration is not periodic, so it is spent by the time this runs. Clearing the flag
  // before writing lets a send made from sendFn register again if the queue is empty.
  asock->sendCb = FALSE;
  if (AsyncSocketWriteBuffers(asock) != ASOCK_OK) {
    AsyncSocketHandleError(asock, asock->error);
  }
  // Any remainder waits for the descriptor to become writable, whereas the first attempt ran
  // without waiting. Testing sendCb avoids a second registration when a send made from a callback
  // has already added one.
  if (asock->state == AsyncSocketConnected && asock->sendBufList != NULL && !asock->sendCb) {
    if (AsyncSocketPollAdd(asock, TRUE, POLL_ENTRY_WRITE, AsyncSocketSendCallback, 0) !=
        TARNEX_STATUS_SUCCESS) {
      NOT_IMPLEMENTED();
    }
    asock->sendCb = TRUE;
  }
  AsyncSocketRelease(asock);
}

// Only queues the buffer; AsyncSocketSendCallback or a flush writes it later. The pointer is
// stored without copying the bytes, so the buffer must stay valid and unchanged until sendFn hands
// it back, which happens on a close too.
int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                     void *clientData) {
  if (asock == NULL || buf == NULL || len < 1) {
    Warning("SOCKET Send called with invalid arguments! asynchSock: %p buffer: %p length: %d\n",
            (void *)asock, buf, len);
    NOT_REACHED();
  }
  if (asock->state != AsyncSocketConnected) {
    AsyncSocketWarning(asock, "send called but state is not connected!\n");
    asock->error = ENOTCONN;
    return ASOCK_ERR_GENERIC;
  }
  if (asock->sendBufList == NULL && !asock->sendCb) {
    if (AsyncSocketPollAdd(asock, FALSE, 0, AsyncSocketSendCallback, 0) != TARNEX_STATUS_SUCCESS) {
      asock->error = -1;
      return ASOCK_ERR_GENERIC;
    }
    asock->sendCb = TRUE;
  }
  auto *node = static_cast<SendBufList *>(calloc(1, sizeof(SendBufList)));
  if (node == NULL) {
    AsyncSocketWarning(asock, "failed to allocate memory for send!\n");
    asock->error = ENOMEM;
    return ASOCK_ERR_GENERIC;
  }
  *node = SendBufList{NULL, buf, len, sendFn, clientData};
  SendBufList **tail = &asock->sendBufList;
  while (*tail != NULL) {
    tail = &(*tail)->next;
  }
  *tail = node;
  return ASOCK_OK;
}

int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                     void *clientData) {
  return PostReceive(asock, buf, len, recvFn, NULL, clientData);
}

int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvUDPFn recvFn,
                     void *clientData) {
  return PostReceive(asock, buf, len, NULL, recvFn, clientData);
}

// Withdraws the posted buffer without calling its callback. Both the periodic registration and a
// possible real-time one for bytes held by TLS are removed, with the callback chosen by type as in
// PostReceive. When this runs inside recvFn, the cleared recvCb also tells
// AsyncSocketFillRecvBuffer not to post the old buffer again.
void AsyncSocket_CancelRecv(AsyncSocket *asock) {
  if (asock->recvCb) {
    PollerFunction callback =
        asock->type == SOCK_STREAM ? AsyncSocketRecvCallback : AsyncSocketRecvUDPCallback;
    (void)AsyncSocketPollRemove(asock, TRUE, POLL_ENTRY_PERIODIC | POLL_ENTRY_READ, callback);
    (void)AsyncSocketPollRemove(asock, FALSE, 0, callback);
    asock->recvCb = FALSE;
  }
  asock->recvBuf = NULL;
  asock->recvFn = NULL;
  asock->recvUDPFn = NULL;
  asock->recvPos = 0;
  asock->recvLen = 0;
}

// Reads into the posted buffer and runs recvFn only when it is full: with recvLen 16 and 10 bytes
// read, recvPos is 10 and the next read asks for 6. After the first read it goes on only while TLS
// holds more bytes, as those would not wake the poll loop.
int AsyncSocketFillRecvBuffer(AsyncSocket *asock) {
  if (asock->recvBuf == NULL) {
    return ASOCK_OK;
  }
  AsyncSocketAddRef(asock);
  asock->inRecvLoop = TRUE;
  int result = ASOCK_OK;
  do {
    ssize_t n = SSL_Read(asock->sslSock, static_cast<char *>(asock->recvBuf) + asock->recvPos,
                         asock->recvLen - asock->recvPos);
    if (n == 0) {
      AsyncSocketLog(asock, "client closed connection\n");
      result = ASOCK_ERR_CLOSED;
      break;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        int e = errno;
        AsyncSocketWarning(asock, "recv error %d: %s\n", e, strerror(e));
        asock->error = e;
        result = ASOCK_ERR_GENERIC;
      }
      break;
    }
    asock->sslConnected = TRUE;
    asock->recvPos += (int)n;
    if (asock->recvPos == asock->recvLen) {
      void *buf = asock->recvBuf;
      int len = asock->recvLen;
      AsyncSocketRecvFn fn = asock->recvFn;
      void *data = asock->clientData;
      // Cleared before the callback so that the code below can tell whether recvFn posted another
      // buffer. The local copies are needed because recvFn may post, cancel or close, which
      // changes these fields.
      asock->recvBuf = NULL;
      asock->recvPos = 0;
      fn(buf, len, asock, data);
      if (asock->state == AsyncSocketClosed) {
        AsyncSocketLog(asock, "client closed connection in recv callback\n");
        result = ASOCK_ERR_CLOSED;
        break;
      }
      // Unless the callback posted another buffer or withdrew this one, it
      // receives the next bytes too.
      if (asock->recvBuf == NULL && asock->recvCb) {
        asock->recvBuf = buf;
        asock->recvLen = len;
        asock->recvPos = 0;
      }
    }
  } while (asock->recvBuf != NULL && SSL_Pending(asock->sslSock) > 0);
  asock->inRecvLoop = FALSE;
  AsyncSocketRelease(asock);
  return result;
}

void AsyncSocketRecvCallback(void *clientData) {
  auto *asock = static_cast<AsyncSocket *>(clientData);
  AsyncSocketAddRef(asock);
  if (AsyncSocketFillRecvBuffer(asock) != ASOCK_OK) {
    AsyncSocketHandleError(asock, asock->error);
  }
  AsyncSocketRelease(asock);
}

// Delivers one datagram per call, whatever its length, so recvLen is an upper limit and not a
// target as it is for streams. The buffer stays posted for the next one. An empty datagram is
// valid and is reported with length 0.
void AsyncSocketRecvUDPCallback(void *clientData) {
  auto *asock = static_cast<AsyncSocket *>(clientData);
  if (asock->recvBuf == NULL) {
    return;
  }
  AsyncSocketAddRef(asock);
  sockaddr_in sender = {};
  socklen_t senderLen = sizeof sender;
  ssize_t n = recvfrom(asock->fd, asock->recvBuf, asock->recvLen, 0,
                       reinterpret_cast<sockaddr *>(&sender), &senderLen);
  if (n >= 0) {
    asock->recvUDPFn(asock->recvBuf, (int)n, asock, asock->clientData,
                     reinterpret_cast<sockaddr *>(&sender), (int)senderLen);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    asock->error = errno;
    AsyncSocketHandleError(asock, asock->error);
  }
  AsyncSocketRelease(asock);
}

// Sends one datagram at once, past the send queue. The arguments after type depend on it: a host
// name and int port, a uint32 address in host order and int port, or a sockaddr pointer and its
// int length. The compiler cannot check them, and a mismatch is undefined behaviour.
int AsyncSocket_SendTo(AsyncSocket *asock, void *buf, int len, int type, ...) {
  sockaddr_in addr = {};
  const sockaddr *to = reinterpret_cast<const sockaddr *>(&addr);
  socklen_t toLen = sizeof addr;
  va_list args;
  va_start(args, type);
  switch (type) {
    case ASOCKADDR_HOSTNAME: {
      const char *host = va_arg(args, const char *);
      int port = va_arg(args, int);
      addrinfo hints = {};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo *result = NULL;
      std::string service = std::to_string(port);
      int r = getaddrinfo(host, service.c_str(), &hints, &result);
      if (r != 0 || result == NULL) {
        va_end(args);
        asock->error = r == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
        Log("SOCKET getaddrinfo failed for host %s: %s\n", host, gai_strerror(r));
        if (result != NULL) {
          freeaddrinfo(result);
        }
        return ASOCK_ERR_GENERIC;
      }
      addr = *reinterpret_cast<sockaddr_in *>(result->ai_addr);
      freeaddrinfo(result);
      break;
    }
    case ASOCKADDR_IPADDRESS: {
      uint32 ip = va_arg(args, uint32);
      int port = va_arg(args, int);
      addr.sin_family = AF_INET;
      addr.sin_port = htons((uint16)port);
      addr.sin_addr.s_addr = htonl(ip);
      break;
    }
    case ASOCKADDR_SOCKADDR:
      to = va_arg(args, const sockaddr *);
      toLen = (socklen_t)va_arg(args, int);
      break;
    default:
      va_end(args);
      AsyncSocketWarning(asock, "SendTo called with an unknown address kind %d\n", type);
      asock->error = EINVAL;
      return ASOCK_ERR_GENERIC;
  }
  va_end(args);
  // MSG_NOSIGNAL turns a broken connection into an error result instead of a SIGPIPE. A full
  // socket buffer is reported as a failure too; the datagram is not kept for later.
  if (sendto(asock->fd, buf, len, MSG_NOSIGNAL, to, toLen) < 0) {
    asock->error = errno;
    return ASOCK_ERR_GENERIC;
  }
  return ASOCK_OK;
}

// Writes the queue out before returning, so sendFn callbacks run inside this call. A close in one
// of them empties the queue, which ends the loop before the closed descriptor is polled. A send
// registration still in place later finds nothing to write.
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMS) {
  if (asock == NULL) {
    Warning("SOCKET Flush called with invalid arguments!\n");
    NOT_REACHED();
  }
  if (asock->state != AsyncSocketConnected) {
    AsyncSocketWarning(asock, "flush called but state is not connected!\n");
    return ASOCK_ERR_CLOSED;
  }
  int64 deadline = AsyncSocketNowMs() + timeoutMS;
  int r = ASOCK_OK;
  // A send callback may close the socket.
  AsyncSocketAddRef(asock);
  while (asock->sendBufList != NULL) {
    r = AsyncSocketPoll(asock, FALSE, TimeLeft(timeoutMS, deadline));
    if (r != ASOCK_OK) {
      AsyncSocketWarning(asock, "flush failed\n");
      break;
    }
    r = AsyncSocketWriteBuffers(asock);
    if (r != ASOCK_OK) {
      break;
    }
    if (asock->sendBufList != NULL && timeoutMS >= 0 && AsyncSocketNowMs() >= deadline) {
      AsyncSocketWarning(asock, "flush timed out\n");
      r = ASOCK_ERR_TIMEOUT;
      break;
    }
  }
  AsyncSocketRelease(asock);
  return r;
}

// Waits once and makes one pass over the receive buffer or send queue, so ASOCK_OK does not mean
// that a buffer was completed. Failures are returned to the caller and not passed to
// AsyncSocketHandleError as the poll callbacks do.
int AsyncSocket_DoOneMsg(AsyncSocket *asock, Bool read, int timeoutMS) {
  // A callback may close the socket.
  AsyncSocketAddRef(asock);
  int r = AsyncSocketPoll(asock, read, timeoutMS);
  if (r == ASOCK_OK) {
    r = read ? AsyncSocketFillRecvBuffer(asock) : AsyncSocketWriteBuffers(asock);
  }
  if (r == ASOCK_ERR_GENERIC) {
    AsyncSocketWarning(asock, "DoOneMsg failed, error %d: %s\n", asock->error,
                       strerror(asock->error));
  }
  AsyncSocketRelease(asock);
  return r;
}

// A NULL `sent` is allowed when the count is not wanted. On a socket that is not connected the
// count is left untouched.
int AsyncSocket_SendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS) {
  return AsyncSocketBlockingWork(asock, FALSE, buf, len, sent, timeoutMS);
}

int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS) {
  return AsyncSocketBlockingWork(asock, TRUE, buf, len, received, timeoutMS);
}
