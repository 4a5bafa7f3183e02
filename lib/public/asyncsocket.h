// Asynchronous sockets: non-blocking IPv4 sockets driven by the poll
// interface (poll.h) or by blocking calls with a time-out.
//
// A socket connects, listens or is attached to a descriptor; it keeps a
// queue of outgoing buffers, each completed through its own callback, and
// one posted receive buffer, filled completely before its callback runs.
// Every byte goes through the socket's SSL record (ssl.h), which passes
// plain data straight through until its owner starts TLS on it.
//
// Callbacks run from poll dispatch (Poll_Loop) or inside the blocking calls
// (AsyncSocket_Flush, AsyncSocket_DoOneMsg, AsyncSocket_WaitForConnection),
// on the caller's stack; the poll interface must be installed before a
// socket is made. A socket is reference counted: AsyncSocket_Close drops the
// creation reference, and a callback that closes its own socket is safe.
// Without an error callback, a socket closes itself on any failure found
// while dispatching.
//
// Results: ASOCK_OK, or ASOCK_ERR_GENERIC with the host error kept
// (AsyncSocket_GetLastError), ASOCK_ERR_TIMEOUT, ASOCK_ERR_CLOSED (peer
// closed, or not connected). Writes never raise SIGPIPE.
#ifndef ASYNC_SOCKET_H
#define ASYNC_SOCKET_H

#include <sys/socket.h>

#include "basicTypes.h"
#include "poll.h"
#include "ssl.h"

#define ASOCK_OK 0
#define ASOCK_ERR_GENERIC (-1)
#define ASOCK_ERR_TIMEOUT (-2)
#define ASOCK_ERR_CLOSED (-3)

enum AsyncSocketState {
  AsyncSocketListening = 0,
  AsyncSocketConnecting = 1,
  AsyncSocketConnected = 2,
  AsyncSocketClosed = 3,
};

enum AsyncSocketSendToType {
  ASOCKADDR_HOSTNAME = 0,   // then const char *host, int port
  ASOCKADDR_IPADDRESS = 1,  // then uint32 address (host order), int port
  ASOCKADDR_SOCKADDR = 2,   // then struct sockaddr *, int length
};

struct AsyncSocket;

typedef void (*AsyncSocketConnectFn)(AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvUDPFn)(void *buf, int len, AsyncSocket *asock, void *clientData,
                                     struct sockaddr *sender, int senderLen);
typedef void (*AsyncSocketSendFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketErrorFn)(int error, AsyncSocket *asock, void *clientData);

// How a socket registers with the poll interface. Defaults: the main class
// set, no extra flags, no lock.
struct AsyncSocketPollParams {
  PollClassSet pollClass;
  uint32 flags;  // added to every registration
  DeviceLock *lock;
};

// Nothing to set up; 0.
int AsyncSocket_Init(void);

// Making sockets. Each gives the new socket, or NULL with *error set (a
// host error number, or -1 when the poll interface refused a
// registration). `pollParams` may be NULL.
//
// Connects to `hostname` (resolved to its first IPv4 address) or to an
// address in host order; `connectFn` runs once connected.
AsyncSocket *AsyncSocket_Connect(const char *hostname, unsigned int port,
                                 AsyncSocketConnectFn connectFn, void *clientData,
                                 AsyncSocketPollParams *pollParams, int *error);
AsyncSocket *AsyncSocket_ConnectIP(uint32 ip, unsigned short port, AsyncSocketConnectFn connectFn,
                                   void *clientData, AsyncSocketPollParams *pollParams, int *error);
// Listens on any address, on `ip` (host order) or on a dotted address;
// `connectFn` gets each accepted socket.
AsyncSocket *AsyncSocket_Listen(unsigned short port, AsyncSocketConnectFn connectFn,
                                void *clientData, AsyncSocketPollParams *pollParams, int *error);
AsyncSocket *AsyncSocket_ListenIP(uint32 ip, unsigned short port, AsyncSocketConnectFn connectFn,
                                  void *clientData, AsyncSocketPollParams *pollParams, int *error);
AsyncSocket *AsyncSocket_ListenIPStr(const char *ipStr, unsigned short port,
                                     AsyncSocketConnectFn connectFn, void *clientData,
                                     AsyncSocketPollParams *pollParams, int *error);
// A datagram socket bound to `port` on any address.
AsyncSocket *AsyncSocket_BindUDP(unsigned short port, void *clientData,
                                 AsyncSocketPollParams *pollParams, int *error);
// A connected stream socket around an open descriptor (made non-blocking;
// AsyncSocket_Close closes it), or around an SSL record whose descriptor
// the record itself does not close.
AsyncSocket *AsyncSocket_AttachToFd(int fd, AsyncSocketPollParams *pollParams, int *error);
AsyncSocket *AsyncSocket_AttachToSSLSock(SSLSock sslSock, AsyncSocketPollParams *pollParams,
                                         int *error);

// Queues `buf` (kept alive by the caller until `sendFn` runs with it, after
// the last byte was written or with the bytes written so far when the
// socket closes); 0 or -1.
int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                     void *clientData);
// Posts `buf` for the next `len` bytes (stream) or the next datagram. The
// callback runs when the buffer is full; unless it posts another buffer,
// the same one is posted again. 0 or -1.
int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                     void *clientData);
int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvUDPFn recvFn,
                     void *clientData);
// Withdraws the posted receive buffer, if any: no byte is received into it
// any more. Meant for a receive callback or an owner that frees the buffer.
void AsyncSocket_CancelRecv(AsyncSocket *asock);
// Sends one datagram to the address given after `type` (an
// AsyncSocketSendToType, passed as int so that the arguments after it can be
// read); 0 or -1.
int AsyncSocket_SendTo(AsyncSocket *asock, void *buf, int len, int type, ...);
int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData);
// 0; -1 for NULL, ASOCK_ERR_CLOSED when already closed.
int AsyncSocket_Close(AsyncSocket *asock);

// Blocking operations; `timeoutMS` negative waits without limit, 0 does one
// step. Flush writes the whole send queue; DoOneMsg waits for the socket
// and then fills the receive buffer (`read`) or writes the queue once.
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMS);
int AsyncSocket_DoOneMsg(AsyncSocket *asock, Bool read, int timeoutMS);
// Moves `len` bytes, bypassing the posted buffer and the queue; *sent or
// *received (may be NULL) tells how many moved, also on failure.
int AsyncSocket_SendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS);
int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS);
// Completes a pending connect, or accepts one connection on a listener.
int AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMS);

// The last host error; EINVAL (with a warning) for NULL.
int AsyncSocket_GetLastError(AsyncSocket *asock);
int AsyncSocket_GetID(AsyncSocket *asock);     // -1 for NULL
int AsyncSocket_GetState(AsyncSocket *asock);  // an AsyncSocketState, -1 for NULL
int AsyncSocket_UseNodelay(AsyncSocket *asock, Bool nodelay);
// The peer of a socket connected by name or accepted: the address in host
// order and/or its dotted text (a new string the caller frees). 0, or -1.
int AsyncSocket_GetRemoteIPAddress(AsyncSocket *asock, uint32 *ip, char **ipStr);
// The socket's SSL record, for an owner that starts TLS on it.
SSLSock AsyncSocket_GetSSLSock(AsyncSocket *asock);

#endif
