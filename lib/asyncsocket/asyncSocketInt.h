// The asynchronous socket record, for its own code and tests.
#ifndef ASYNC_SOCKET_INT_H
#define ASYNC_SOCKET_INT_H

#include <netinet/in.h>

#include "asyncsocket.h"

// One queued send.
struct SendBufList {
  SendBufList *next;
  void *buf;
  int32 len;
  AsyncSocketSendFn sendFn;
  void *clientData;
};

struct AsyncSocket {
  int32 id;  // process-wide serial number, from 1
  AsyncSocketState state;
  int32 fd;
  SSLSock sslSock;
  int32 type;   // SOCK_STREAM or SOCK_DGRAM
  int32 error;  // last host error, or -1 for a refused poll registration
  uint32 refCount;
  AsyncSocketErrorFn errorFn;
  void *errorClientData;
  struct sockaddr_in remoteAddr;
  socklen_t remoteAddrLen;
  AsyncSocketConnectFn connectFn;  // connect or accept completion
  AsyncSocketRecvFn recvFn;
  AsyncSocketRecvUDPFn recvUDPFn;
  void *clientData;  // for connectFn, recvFn and recvUDPFn
  AsyncSocketPollParams pollParams;
  void *recvBuf;
  int32 recvPos;  // bytes in recvBuf
  int32 recvLen;  // bytes wanted
  Bool recvCb;    // the read registration for receiving is in place
  SendBufList *sendBufList;
  int32 sendPos;  // bytes of the oldest queued buffer already written
  Bool sendCb;    // a send registration is in place
  Bool sslConnected;
  Bool inRecvLoop;
};

// Registrations with the poll interface, in the socket's class set with its
// flags: a device one (on the descriptor, marked POLL_ENTRY_SOCKET) or a
// real-time one (after `delayUs`). Removal answers whether one was found.
TarnexStatus AsyncSocketPollAdd(AsyncSocket *asock, Bool device, uint32 flags, PollerFunction f,
                                int32 delayUs);
Bool AsyncSocketPollRemove(AsyncSocket *asock, Bool device, uint32 flags, PollerFunction f);

void AsyncSocketAddRef(AsyncSocket *asock);
// Drops a reference; the last one frees the object.
void AsyncSocketRelease(AsyncSocket *asock);
// Hands `error` to the error callback, or closes the socket when there is
// none.
void AsyncSocketHandleError(AsyncSocket *asock, int error);

// Log and warning lines that name the socket: "SOCKET <id> ", then the
// message.
void AsyncSocketLog(AsyncSocket *asock, const char *fmt, ...) PRINTF_DECL(2, 3);
void AsyncSocketWarning(AsyncSocket *asock, const char *fmt, ...) PRINTF_DECL(2, 3);

// Waits up to `timeoutMS` (negative: no limit) for the descriptor to be
// readable (`read`) or writable; a result code.
int AsyncSocketPoll(AsyncSocket *asock, Bool read, int timeoutMS);
// Receives into the posted buffer, running its callback when full; writes
// the send queue. Result codes.
int AsyncSocketFillRecvBuffer(AsyncSocket *asock);
int AsyncSocketWriteBuffers(AsyncSocket *asock);
// The poll callbacks of receiving (stream and datagram) and sending.
void AsyncSocketRecvCallback(void *clientData);
void AsyncSocketRecvUDPCallback(void *clientData);
void AsyncSocketSendCallback(void *clientData);

// Milliseconds of real time, for deadlines.
int64 AsyncSocketNowMs(void);

#endif
