// Asynchronous sockets: making, connecting, listening, accepting, closing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asyncSocketInt.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

// Creates sockets that report through the poll interface and carries each through connecting or
// listening, connected and closed. The attach functions build the record around a descriptor;
// connect and listen then register a poll callback and change the state, and that callback hands a
// connected socket to connectFn. Close undoes the registrations that the old state implies,
// completes queued sends and drops the reference the record started with. The poll callbacks take
// a reference of their own first, since user functions may close the socket under them.
int32 nextId = 0;

const AsyncSocketPollParams kDefaultPollParams = {POLL_CS_MAIN, 0, NULL};

void SetError(int *error, int value) {
  if (error != NULL) {
    *error = value;
  }
}

// Frees a socket that never became usable: its record, descriptor, object.
void FreeUnusable(AsyncSocket *asock) {
  SSL_Shutdown(asock->sslSock);
  close(asock->fd);
  // Freed directly and not through AsyncSocketRelease: this runs only before the socket has been
  // returned to a caller, while its first reference is the only one and no registration is in
  // place.
  free(asock);
}

// Formats the message first and then passes it as the argument of a plain %s, so percent signs
// inside it are not read as conversions again. Text beyond 1023 characters is cut off, as the
// buffer also holds the terminating null.
void Vlog(void (*out)(const char *, ...), AsyncSocket *asock, const char *fmt, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, args);
  out("SOCKET %d ", asock->id);
  out("%s", text);
}

// A new socket of `type` around a new descriptor.
AsyncSocket *AsyncSocketInit(int type, AsyncSocketPollParams *pollParams, int *error) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) {
    int e = errno;
    Warning("SOCKET could not create new socket, error %d: %s\n", e, strerror(e));
    SetError(error, e);
    return NULL;
  }
  AsyncSocket *asock = AsyncSocket_AttachToFd(fd, pollParams, error);
  if (asock == NULL) {
    close(fd);
    return NULL;
  }
  // Attaching marks the record SOCK_STREAM, so a datagram socket has to be corrected here; the
  // receive code picks its callback by this field. Failing to enable broadcast is only logged, and
  // the socket is still returned.
  if (type == SOCK_DGRAM) {
    asock->type = SOCK_DGRAM;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      Warning("SOCKET could not set SO_BROADCAST, error %d: %s\n", errno, strerror(errno));
    }
  }
  return asock;
}

sockaddr_in Address(uint32 ip, unsigned short port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// Binds the socket; on failure it is freed and FALSE returned.
Bool AsyncSocketBind(AsyncSocket *asock, uint32 ip, unsigned short port, int *error) {
  Log("SOCKET creating new listening socket on port %d\n", port);
  // A fixed port gets SO_REUSEADDR, so that a restarted listener can bind while old connections on
  // that port linger in TIME_WAIT. With port 0 the system picks a free port and the option is set
  // to 0.
  int reuse = port != 0;
  if (setsockopt(asock->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    Warning("SOCKET could not set SO_REUSEADDR, error %d: %s\n", errno, strerror(errno));
  }
  sockaddr_in a = Address(ip, port);
  if (bind(asock->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int e = errno;
    AsyncSocketWarning(asock, "could not bind socket, error %d: %s\n", e, strerror(e));
    FreeUnusable(asock);
    SetError(error, e);
    return FALSE;
  }
  return TRUE;
}

// Accepts one connection; 0, ASOCK_ERR_CLOSED when none was there or the
// new one could not be wrapped, ASOCK_ERR_GENERIC on failure.
int AsyncSocketAcceptInternal(AsyncSocket *asock) {
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  int fd = accept(asock->fd, reinterpret_cast<sockaddr *>(&addr), &len);
  if (fd < 0) {
    int e = errno;
    // The pending connection can vanish between the notification and the accept. As the listener
    // is non-blocking, accept then returns at once instead of hanging the poll loop, and
    // ASOCK_ERR_CLOSED keeps AsyncSocketAcceptCallback from reporting an error.
    if (e == EAGAIN || e == EWOULDBLOCK) {
      AsyncSocketWarning(asock, "spurious accept notification\n");
      return ASOCK_ERR_CLOSED;
    }
    if (e == ECONNABORTED) {
      AsyncSocketLog(asock, "accept: new connection was aborted\n");
      return ASOCK_ERR_CLOSED;
    }
    AsyncSocketWarning(asock, "accept failed on fd %d, error %d: %s\n", asock->fd, e, strerror(e));
    asock->error = e;
    return ASOCK_ERR_GENERIC;
  }
  int error;
  AsyncSocket *newsock = AsyncSocket_AttachToFd(fd, &asock->pollParams, &error);
  if (newsock == NULL) {
    close(fd);
    return ASOCK_ERR_CLOSED;
  }
  newsock->remoteAddr = addr;
  newsock->remoteAddrLen = len;
  newsock->state = AsyncSocketConnected;
  // The callback receives the new socket together with the listener's client data, and the new
  // socket is then its to close. It may also close the listener, so a caller that uses asock
  // afterwards needs its own reference.
  asock->connectFn(newsock, asock->clientData);
  return ASOCK_OK;
}

// Poll callback of a listening socket. Its registration is periodic and each call accepts at most
// one connection. The extra reference keeps the record valid for the error lookup and the release
// if connectFn closes the listener.
void AsyncSocketAcceptCallback(void *clientData) {
  auto *asock = static_cast<AsyncSocket *>(clientData);
  AsyncSocketAddRef(asock);
  if (AsyncSocketAcceptInternal(asock) == ASOCK_ERR_GENERIC) {
    AsyncSocketHandleError(asock, asock->error);
  }
  AsyncSocketRelease(asock);
}

// Completes a connect; 0 or ASOCK_ERR_GENERIC with the error kept.
int AsyncSocketConnectInternal(AsyncSocket *asock) {
  int soError = 0;
  socklen_t len = sizeof soError;
  if (getsockopt(asock->fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    Warning("SOCKET getsockopt for connect on fd %d failed!\n", asock->fd);
    asock->error = ENOTSOCK;
    return ASOCK_ERR_GENERIC;
  }
  if (soError != 0) {
    Warning("SOCKET SO_ERROR for connect on fd %d: %s\n", asock->fd, strerror(soError));
    asock->error = soError;
    return ASOCK_ERR_GENERIC;
  }
  // The state changes before the callback so that connectFn can already send and receive; both are
  // refused while the socket is still connecting.
  asock->state = AsyncSocketConnected;
  asock->connectFn(asock, asock->clientData);
  return ASOCK_OK;
}

void AsyncSocketConnectCallback(void *clientData) {
  auto *asock = static_cast<AsyncSocket *>(clientData);
  AsyncSocketAddRef(asock);
  if (AsyncSocketConnectInternal(asock) != ASOCK_OK) {
    AsyncSocketHandleError(asock, asock->error);
  }
  // The reference taken above outlives a close inside the error handler,
  // which the analyzer cannot see.
  AsyncSocketRelease(asock);  // NOLINT(clang-analyzer-unix.Malloc)
}

// Removes the registration that completes a connect: the device one, or
// the real-time one of a connect that succeeded at once.
void RemoveConnectRegistration(AsyncSocket *asock) {
  // A connect has only one of the two kinds of registration, so the real-time one is tried just
  // when no device one was found.
  if (!AsyncSocketPollRemove(asock, TRUE, POLL_ENTRY_WRITE, AsyncSocketConnectCallback)) {
    (void)AsyncSocketPollRemove(asock, FALSE, 0, AsyncSocketConnectCallback);
  }
}

AsyncSocket *AsyncSocketConnectIP(const sockaddr_in &addr, AsyncSocketConnectFn connectFn,
                                  void *clientData, AsyncSocketPollParams *pollParams, int *error) {
  if (connectFn == NULL) {
    Warning("SOCKET invalid arguments to connect!\n");
    SetError(error, EINVAL);
    return NULL;
  }
  AsyncSocket *asock = AsyncSocketInit(SOCK_STREAM, pollParams, error);
  if (asock == NULL) {
    Warning("SOCKET failed to create socket, error %d: %s\n", error != NULL ? *error : 0,
            strerror(error != NULL ? *error : 0));
    return NULL;
  }
  TarnexStatus status;
  // A connect that finishes at once still reports through a zero-delay real-time callback, so
  // connectFn runs from the poll loop and not inside this call. Otherwise EINPROGRESS is the
  // normal answer, and the descriptor becomes writable when the attempt ends, in success or
  // failure.
  if (connect(asock->fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
    status = AsyncSocketPollAdd(asock, FALSE, 0, AsyncSocketConnectCallback, 0);
  } else if (errno == EINPROGRESS) {
    status = AsyncSocketPollAdd(asock, TRUE, POLL_ENTRY_WRITE, AsyncSocketConnectCallback, 0);
  } else {
    int e = errno;
    Warning("SOCKET connect failed, error %d: %s\n", e, strerror(e));
    FreeUnusable(asock);
    SetError(error, e);
    return NULL;
  }
  if (status != TARNEX_STATUS_SUCCESS) {
    AsyncSocketWarning(asock, "failed to register callback in connect!\n");
    FreeUnusable(asock);
    SetError(error, -1);
    return NULL;
  }
  // Replaces the Connected state set on attaching, so that AsyncSocket_Close removes the connect
  // registration and data calls are refused until the callback has run.
  asock->state = AsyncSocketConnecting;
  asock->connectFn = connectFn;
  asock->clientData = clientData;
  asock->type = SOCK_STREAM;
  return asock;
}

}  // namespace

TarnexStatus AsyncSocketPollAdd(AsyncSocket *asock, Bool device, uint32 flags, PollerFunction f,
                                int32 delayUs) {
  flags |= asock->pollParams.flags;
  if (device) {
    flags |= POLL_ENTRY_SOCKET;
  }
  // One argument carries the descriptor for a device entry and the delay for a real-time one, so
  // delayUs is ignored when device is TRUE.
  return Poll_Callback(asock->pollParams.pollClass, flags, f, asock,
                       device ? POLL_DEVICE : POLL_REALTIME, device ? asock->fd : delayUs,
                       asock->pollParams.lock);
}

// Rebuilds the class, flags and callback data as AsyncSocketPollAdd did, so callers must pass the
// same kind, flags and function that they registered.
Bool AsyncSocketPollRemove(AsyncSocket *asock, Bool device, uint32 flags, PollerFunction f) {
  flags |= asock->pollParams.flags;
  if (device) {
    flags |= POLL_ENTRY_SOCKET;
  }
  return Poll_CallbackRemove(asock->pollParams.pollClass, flags, f, asock,
                             device ? POLL_DEVICE : POLL_REALTIME);
}

void AsyncSocketAddRef(AsyncSocket *asock) {
  asock->refCount++;
}

// A socket starts with one reference, which AsyncSocket_Close drops. A poll callback holds another
// meanwhile: with a count of 2, a close inside a user function leaves 1, and the record is freed
// when the poll callback releases it.
void AsyncSocketRelease(AsyncSocket *asock) {
  VERIFY(asock->refCount > 0);
  if (--asock->refCount == 0) {
    free(asock);
  }
}

void AsyncSocketHandleError(AsyncSocket *asock, int error) {
  if (asock->errorFn != NULL) {
    asock->errorFn(error, asock, asock->errorClientData);
  } else if (asock->state != AsyncSocketClosed) {
    AsyncSocket_Close(asock);
  }
}

void AsyncSocketLog(AsyncSocket *asock, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Vlog(Log, asock, fmt, args);
  va_end(args);
}

void AsyncSocketWarning(AsyncSocket *asock, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Vlog(Warning, asock, fmt, args);
  va_end(args);
}

int64 AsyncSocketNowMs(void) {
  return Hostinfo_ReadRealTime() / 1000;
}

int AsyncSocket_Init(void) {
  return 0;
}

AsyncSocket *AsyncSocket_AttachToFd(int fd, AsyncSocketPollParams *pollParams, int *error) {
  SSLSock sslSock = SSL_New(fd, FALSE);
  AsyncSocket *asock = AsyncSocket_AttachToSSLSock(sslSock, pollParams, error);
  if (asock == NULL) {
    // The SSLSock was made here, so a failed attach must dispose of it here;
    // AsyncSocket_AttachToSSLSock leaves the one it is given alone.
    SSL_Shutdown(sslSock);
  }
  return asock;
}

AsyncSocket *AsyncSocket_AttachToSSLSock(SSLSock sslSock, AsyncSocketPollParams *pollParams,
                                         int *error) {
  int fd = SSL_GetFd(sslSock);
  int flags = fcntl(fd, F_GETFL);
  // The current flags are read first because F_SETFL replaces the whole set. Without O_NONBLOCK, a
  // read or accept after a stale notification could block the poll loop.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int e = errno;
    Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, e, strerror(e));
    SetError(error, e);
    return NULL;
  }
  auto *asock = static_cast<AsyncSocket *>(calloc(1, sizeof(AsyncSocket)));
  if (asock == NULL) {
    Warning("SOCKET failed to allocate memory for AsyncSocket object\n");
    SetError(error, ENOMEM);
    return NULL;
  }
  asock->id = ++nextId;
  // An attached descriptor counts as connected. The connect and listen paths overwrite this, while
  // a datagram socket keeps it and can therefore receive right after binding.
  asock->state = AsyncSocketConnected;
  asock->fd = fd;
  asock->sslSock = sslSock;
  asock->type = SOCK_STREAM;
  asock->refCount = 1;
  asock->pollParams = pollParams != NULL ? *pollParams : kDefaultPollParams;
  return asock;
}

AsyncSocket *AsyncSocket_Connect(const char *hostname, unsigned int port,
                                 AsyncSocketConnectFn connectFn, void *clientData,
                                 AsyncSocketPollParams *pollParams, int *error) {
  if (hostname == NULL || connectFn == NULL) {
    Warning("SOCKET invalid arguments to connect!\n");
    SetError(error, EINVAL);
    return NULL;
  }
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *result = NULL;
  std::string service = std::to_string(port);
  // getaddrinfo sets errno only with EAI_SYSTEM; clearing it first keeps an older value from being
  // taken for the cause.
  errno = 0;
  int r = getaddrinfo(hostname, service.c_str(), &hints, &result);
  if (r != 0 || result == NULL) {
    int e = r == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
    Log("SOCKET getaddrinfo failed for host %s: %s\n", hostname, gai_strerror(r));
    if (result != NULL) {
      freeaddrinfo(result);
    }
    SetError(error, e);
    return NULL;
  }
  // Only the first address is tried. The AF_INET hint makes the cast to sockaddr_in valid, and the
  // copy must be taken before the list is freed.
  sockaddr_in addr = *reinterpret_cast<sockaddr_in *>(result->ai_addr);
  freeaddrinfo(result);
  const uint8 *ip = reinterpret_cast<const uint8 *>(&addr.sin_addr.s_addr);
  Log("SOCKET creating new socket, connecting to %u.%u.%u.%u:%u (%s)\n", ip[0], ip[1], ip[2], ip[3],
      port, hostname);
  AsyncSocket *asock = AsyncSocketConnectIP(addr, connectFn, clientData, pollParams, error);
  if (asock == NULL) {
    Warning("SOCKET connection attempt failed\n");
    return NULL;
  }
  asock->remoteAddr = addr;
  asock->remoteAddrLen = sizeof addr;
  return asock;
}

AsyncSocket *AsyncSocket_ConnectIP(uint32 ip, unsigned short port, AsyncSocketConnectFn connectFn,
                                   void *clientData, AsyncSocketPollParams *pollParams,
                                   int *error) {
  // Here ip is in host order, so the dotted parts are taken by shifting: 0x01020304 yields 1, 2, 3
  // and 4.
  Log("SOCKET creating new socket, connecting to %u.%u.%u.%u:%u\n", (ip >> 24) & 0xFF,
      (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, port);
  return AsyncSocketConnectIP(Address(ip, port), connectFn, clientData, pollParams, error);
}

AsyncSocket *AsyncSocket_ListenIP(uint32 ip, unsigned short port, AsyncSocketConnectFn connectFn,
                                  void *clientData, AsyncSocketPollParams *pollParams, int *error) {
  AsyncSocket *asock = AsyncSocketInit(SOCK_STREAM, pollParams, error);
  // AsyncSocketBind has already freed the socket when it fails, so this path must not free it
  // again.
  if (asock == NULL || !AsyncSocketBind(asock, ip, port, error)) {
    return NULL;
  }
  if (connectFn == NULL) {
    Warning("SOCKET invalid arguments to listen!\n");
    FreeUnusable(asock);
    SetError(error, EINVAL);
    return NULL;
  }
  if (listen(asock->fd, 5) != 0) {
    int e = errno;
    AsyncSocketWarning(asock, "could not bind socket, error %d: %s\n", e, strerror(e));
    FreeUnusable(asock);
    SetError(error, e);
    return NULL;
  }
  if (AsyncSocketPollAdd(asock, TRUE, POLL_ENTRY_PERIODIC | POLL_ENTRY_READ,
                         AsyncSocketAcceptCallback, 0) != TARNEX_STATUS_SUCCESS) {
    AsyncSocketWarning(asock, "could not register accept callback!\n");
    FreeUnusable(asock);
    SetError(error, -1);
    return NULL;
  }
  asock->state = AsyncSocketListening;
  asock->connectFn = connectFn;
  asock->clientData = clientData;
  return asock;
}

AsyncSocket *AsyncSocket_Listen(unsigned short port, AsyncSocketConnectFn connectFn,
                                void *clientData, AsyncSocketPollParams *pollParams, int *error) {
  return AsyncSocket_ListenIP(INADDR_ANY, port, connectFn, clientData, pollParams, error);
}

AsyncSocket *AsyncSocket_ListenIPStr(const char *ipStr, unsigned short port,
                                     AsyncSocketConnectFn connectFn, void *clientData,
                                     AsyncSocketPollParams *pollParams, int *error) {
  in_addr addr;
  if (ipStr == NULL || inet_aton(ipStr, &addr) == 0) {
    SetError(error, -1);
    return NULL;
  }
  return AsyncSocket_ListenIP(ntohl(addr.s_addr), port, connectFn, clientData, pollParams, error);
}

AsyncSocket *AsyncSocket_BindUDP(unsigned short port, void *clientData,
                                 AsyncSocketPollParams *pollParams, int *error) {
  AsyncSocket *asock = AsyncSocketInit(SOCK_DGRAM, pollParams, error);
  if (asock == NULL || !AsyncSocketBind(asock, INADDR_ANY, port, error)) {
    return NULL;
  }
  asock->clientData = clientData;
  return asock;
}

// Waits without the poll loop until a connection is made or accepted, then runs connectFn inside
// this call. A connecting socket gets one attempt, while a listening one retries failed accepts
// until the deadline.
int AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMS) {
  if (asock->state != AsyncSocketListening && asock->state != AsyncSocketConnecting) {
    return ASOCK_ERR_GENERIC;
  }
  Bool listening = asock->state == AsyncSocketListening;
  int64 deadline = AsyncSocketNowMs() + timeoutMS;
  for (;;) {
    // With timeoutMS 500 and a start at 1000 the deadline is 1500; at 1200 the next wait is 300,
    // and past 1500 it is 0 and not negative, which poll would take as no limit.
    int64 left = timeoutMS < 0 ? -1 : std::max<int64>(0, deadline - AsyncSocketNowMs());
    int r = AsyncSocketPoll(asock, listening, (int)left);
    if (r != ASOCK_OK) {
      Warning("wait for connection failed\n");
      return r;
    }
    if (!listening) {
      // The registration must go before the connect is completed here; otherwise the poll loop
      // would later run connectFn a second time.
      RemoveConnectRegistration(asock);
      return AsyncSocketConnectInternal(asock);
    }
    if (AsyncSocketAcceptInternal(asock) == ASOCK_OK) {
      return ASOCK_OK;
    }
    Warning("wait for connection: accept failed\n");
    if (timeoutMS == 0 || (timeoutMS > 0 && AsyncSocketNowMs() >= deadline)) {
      return ASOCK_ERR_TIMEOUT;
    }
  }
}

int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData) {
  if (asock == NULL) {
    Warning("SOCKET SetErrorFn called with invalid arguments!\n");
    NOT_REACHED();
  }
  asock->errorFn = errorFn;
  asock->errorClientData = clientData;
  return ASOCK_OK;
}

int AsyncSocket_Close(AsyncSocket *asock) {
  if (asock == NULL) {
    return ASOCK_ERR_GENERIC;
  }
  if (asock->state == AsyncSocketClosed) {
    Warning("AsyncSocket_Close() called on already closed asock!\n");
    return ASOCK_ERR_CLOSED;
  }
  AsyncSocketState oldState = asock->state;
  // Set first, so that a send callback run below finds the socket closed: a nested close returns
  // ASOCK_ERR_CLOSED, and new sends are refused, so the queue cannot grow while it is drained.
  asock->state = AsyncSocketClosed;
  switch (oldState) {
    case AsyncSocketConnecting:
      RemoveConnectRegistration(asock);
      break;
    case AsyncSocketListening:
      (void)AsyncSocketPollRemove(asock, TRUE, POLL_ENTRY_PERIODIC | POLL_ENTRY_READ,
                                  AsyncSocketAcceptCallback);
      break;
    case AsyncSocketConnected:
      AsyncSocket_CancelRecv(asock);
      if (asock->sendCb) {
        if (!AsyncSocketPollRemove(asock, TRUE, POLL_ENTRY_WRITE, AsyncSocketSendCallback)) {
          (void)AsyncSocketPollRemove(asock, FALSE, 0, AsyncSocketSendCallback);
        }
        asock->sendCb = FALSE;
      }
      // Every queued send completes, the oldest with what was written of it.
      while (asock->sendBufList != NULL) {
        SendBufList *head = asock->sendBufList;
        // For queued buffers of 100 and 50 bytes with 30 already written, the callbacks get 30 and
        // then 0.
        int written = asock->sendPos;
        asock->sendBufList = head->next;
        asock->sendPos = 0;
        if (head->sendFn != NULL) {
          head->sendFn(head->buf, written, asock, head->clientData);
        }
        free(head);
      }
      break;
    default:
      NOT_REACHED();
  }
  SSL_Shutdown(asock->sslSock);
  asock->sslSock = NULL;
  close(asock->fd);
  asock->fd = -1;
  // Gives up the first reference. Unless a function further up the stack holds another, the record
  // is freed here and the caller's pointer is dead.
  AsyncSocketRelease(asock);
  return ASOCK_OK;
}

int AsyncSocket_GetLastError(AsyncSocket *asock) {
  if (asock == NULL) {
    Warning("SOCKET last error requested for invalid socket!\n");
    return EINVAL;
  }
  return asock->error;
}

int AsyncSocket_GetID(AsyncSocket *asock) {
  return asock == NULL ? -1 : asock->id;
}

int AsyncSocket_GetState(AsyncSocket *asock) {
  return asock == NULL ? -1 : asock->state;
}

int AsyncSocket_UseNodelay(AsyncSocket *asock, Bool nodelay) {
  int on = nodelay ? 1 : 0;
  return setsockopt(asock->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int AsyncSocket_GetRemoteIPAddress(AsyncSocket *asock, uint32 *ip, char **ipStr) {
  if ((ip == NULL && ipStr == NULL) || asock == NULL || asock->state != AsyncSocketConnected ||
      asock->remoteAddrLen != sizeof(sockaddr_in)) {
    return -1;
  }
  if (ip != NULL) {
    *ip = ntohl(asock->remoteAddr.sin_addr.s_addr);
  }
  if (ipStr != NULL) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &asock->remoteAddr.sin_addr, text, sizeof text);
    *ipStr = Util_SafeStrdup(text);
  }
  return 0;
}

// The socket keeps the SSLSock: AsyncSocket_Close shuts it down and clears the field, so the
// result must not be used beyond that.
SSLSock AsyncSocket_GetSSLSock(AsyncSocket *asock) {
  return asock->sslSock;
}
