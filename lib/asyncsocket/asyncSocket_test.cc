/*
 * Exercises the AsyncSocket calls over the loopback interface: connecting, listening, sending,
 * receiving and closing, as well as timeouts, refusals, resets and bad arguments. Many tests hold
 * a raw descriptor at the other end, so the test itself decides which bytes the peer writes and
 * when it goes away. Callbacks get a pointer to a record such as Events, which the test compares
 * afterwards. Progress comes either from the poll loop, which LoopUntil runs until a callback sets
 * a flag, or from calls that wait by themselves, such as AsyncSocket_DoOneMsg. The fixtures start
 * the poll loop before a test body and shut it down after it, so sockets have to be closed within
 * the body.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asyncSocketInt.h"
#include "log.h"
#include "logCapture.h"
#include "panic.h"
#include "serverProcess.h"

namespace {

using testSupport::ConnectToPort;
using testSupport::DiagnosticsToStderr;
using testSupport::FreePort;
using testSupport::LogCapture;

constexpr uint32 kLoopback = 0x7F000001;

// A plain listening socket on 127.0.0.1, for peers the tests drive by hand.
class RawListener {
 public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    // sin_port is still zero from the initialiser, so the kernel picks a free port; getsockname
    // below finds out which.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // From here on the kernel completes handshakes by itself, so a client in this same thread can
    // connect before Accept is called.
    EXPECT_EQ(listen(fd_, 5), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { close(fd_); }
  // Blocks until a connection is queued. The caller owns the descriptor it returns.
  int Accept() { return accept(fd_, NULL, NULL); }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_;
};

// What the callbacks saw.
struct Events {
  int connects = 0;
  std::vector<AsyncSocket *> accepted;
  std::string received;
  // Counted apart from the text, so that two fills of three bytes can be told from one of six.
  int receives = 0;
  std::vector<int> errors;
  // One entry for each completed send, in order of completion. The length is what was really
  // written, which is less than requested when a close cuts the send short.
  std::vector<int> sentLengths;
  Bool done = FALSE;
};

void OnConnect(AsyncSocket *, void *data) {
  static_cast<Events *>(data)->connects++;
}
void OnAccept(AsyncSocket *asock, void *data) {
  static_cast<Events *>(data)->accepted.push_back(asock);
}
void OnRecv(void *buf, int len, AsyncSocket *, void *data) {
  auto *e = static_cast<Events *>(data);
  e->received.append(static_cast<char *>(buf), len);
  e->receives++;
}
// Records the error and ends the loop but leaves the socket open, so the test still has to close
// it.
void OnError(int error, AsyncSocket *, void *data) {
  auto *e = static_cast<Events *>(data);
  e->errors.push_back(error);
  e->done = TRUE;
}
void OnSent(void *, int len, AsyncSocket *, void *data) {
  static_cast<Events *>(data)->sentLengths.push_back(len);
}

// Ends a loop that would otherwise wait for ever.
void TimeOut(void *data) {
  *static_cast<Bool *>(data) = TRUE;
}

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { Poll_InitDefault(); }
  void TearDown() override { Poll_Exit(); }

  // Runs the poll loop until *flag is set or five seconds pass.
  static void LoopUntil(Bool *flag) {
    Bool timedOut = FALSE;
    // The timer writes to the same flag as the callbacks, so whichever comes first ends the loop.
    ASSERT_EQ(Poll_CB_RTime(TimeOut, flag, 5000000, FALSE, NULL), TARNEX_STATUS_SUCCESS);
    Poll_LoopTimeout(TRUE, flag, POLL_CLASS_MAIN, 100000);
    // Removal fails when the timer has already fired, which is how a timeout is told from a
    // callback setting the flag. When it succeeds, it also keeps a late timer from writing through
    // flag after the caller's variable is gone.
    timedOut = !Poll_CB_RTimeRemove(TimeOut, flag, FALSE);
    // A fatal failure returns from this helper only; the test that called it carries on.
    ASSERT_FALSE(timedOut) << "the loop timed out";
  }

  // A client socket connected to a raw peer, whose descriptor *peer gets.
  AsyncSocket *ConnectedPair(int *peer, Events *events) {
    int error = 0;
    AsyncSocket *a =
        AsyncSocket_ConnectIP(kLoopback, listener_.port(), OnConnect, events, NULL, &error);
    // The ASSERT macros need a function returning void, so this one uses EXPECT and continues
    // after a failure.
    EXPECT_NE(a, nullptr) << error;
    // The kernel may have finished the handshake by now, but the state changes only once the wait
    // below or the poll loop handles it.
    EXPECT_EQ(AsyncSocket_GetState(a), AsyncSocketConnecting);
    *peer = listener_.Accept();
    EXPECT_EQ(AsyncSocket_WaitForConnection(a, 5000), ASOCK_OK);
    EXPECT_EQ(AsyncSocket_GetState(a), AsyncSocketConnected);
    // OnConnect ran inside the wait, without the poll loop.
    EXPECT_EQ(events->connects, 1);
    return a;
  }

  // Google Test builds a new fixture object for each test, so listening sockets are not shared
  // between tests.
  RawListener listener_;
};

// A client socket a_ connected to a raw peer whose descriptor is peer_
// (closed at the end unless a test closed it first), with what its
// callbacks saw in events_.
class ConnectedSocketTest : public AsyncSocketTest {
 protected:
  // The base class goes first because the poll loop has to exist before a socket is made.
  void SetUp() override {
    AsyncSocketTest::SetUp();
    a_ = ConnectedPair(&peer_, &events_);
  }
  // Closes only the peer. a_ is left to the test body, since in some tests it is already closed or
  // freed by this point.
  void TearDown() override {
    ClosePeer();
    AsyncSocketTest::TearDown();
  }
  void ClosePeer() {
    // The -1 mark makes a second call harmless: without it TearDown would close the same number
    // again, which the kernel may have given to another descriptor meanwhile.
    if (peer_ >= 0) {
      close(peer_);
      peer_ = -1;
    }
  }

  Events events_;
  int peer_ = -1;
  AsyncSocket *a_ = NULL;
};

// The buffer is filled after ServeEcho has returned, so it lives here and not on that function's
// stack. Its five bytes match "hello", which lets one callback carry the whole text.
struct EchoServer {
  char buf[5];
  AsyncSocket *accepted = NULL;
};
// Sends straight from the receive buffer. The client sends a single message, so nothing refills
// the buffer while the echo is queued.
void EchoBack(void *buf, int len, AsyncSocket *asock, void *) {
  EXPECT_EQ(AsyncSocket_Send(asock, buf, len, NULL, NULL), ASOCK_OK);
}
void ServeEcho(AsyncSocket *asock, void *data) {
  auto *server = static_cast<EchoServer *>(data);
  server->accepted = asock;
  EXPECT_EQ(AsyncSocket_Recv(asock, server->buf, sizeof server->buf, EchoBack, NULL), ASOCK_OK);
}

struct EchoClient {
  // Five letters and the terminating zero; only the letters are sent.
  char out[6] = "hello";
  char in[5];
  std::string answer;
  Bool done = FALSE;
};
void ClientGotAnswer(void *buf, int len, AsyncSocket *, void *data) {
  auto *c = static_cast<EchoClient *>(data);
  c->answer.assign(static_cast<char *>(buf), len);
  c->done = TRUE;
}
// Runs once the connection is up, the earliest point at which the client can send. The receive is
// posted in the same step so that a buffer is ready for the answer.
void ClientConnected(AsyncSocket *asock, void *data) {
  auto *c = static_cast<EchoClient *>(data);
  EXPECT_EQ(AsyncSocket_Send(asock, c->out, 5, NULL, NULL), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_Recv(asock, c->in, sizeof c->in, ClientGotAnswer, c), ASOCK_OK);
}

// Both ends run in one thread. Within LoopUntil, ClientConnected sends "hello", ServeEcho posts a
// buffer on the accepted socket, EchoBack returns the bytes, and ClientGotAnswer sets done.
TEST_F(AsyncSocketTest, EchoThroughThePollLoop) {
  EchoServer server;
  int port = FreePort();
  int error = 0;
  AsyncSocket *listener =
      AsyncSocket_ListenIPStr("127.0.0.1", (unsigned short)port, ServeEcho, &server, NULL, &error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_EQ(AsyncSocket_GetState(listener), AsyncSocketListening);
  EchoClient client;
  AsyncSocket *c = AsyncSocket_Connect("localhost", port, ClientConnected, &client, NULL, &error);
  ASSERT_NE(c, nullptr) << error;
  LoopUntil(&client.done);
  EXPECT_EQ(client.answer, "hello");

  uint32 ip = 0;
  char *ipStr = NULL;
  EXPECT_EQ(AsyncSocket_GetRemoteIPAddress(c, &ip, &ipStr), 0);
  EXPECT_EQ(ip, kLoopback);
  EXPECT_STREQ(ipStr, "127.0.0.1");
  // The address string is allocated for the caller, who has to free it.
  free(ipStr);
  // At least one output must be requested; either one may be NULL as long as the other is given.
  EXPECT_EQ(AsyncSocket_GetRemoteIPAddress(c, NULL, NULL), -1);
  EXPECT_EQ(AsyncSocket_GetRemoteIPAddress(listener, &ip, NULL), -1) << "not connected";
  // The listener was created first, and later sockets get higher IDs.
  EXPECT_GT(AsyncSocket_GetID(c), AsyncSocket_GetID(listener));
  EXPECT_EQ(AsyncSocket_UseNodelay(c, TRUE), 0);
  EXPECT_EQ(AsyncSocket_Close(c), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_Close(server.accepted), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_Close(listener), ASOCK_OK);
}

TEST_F(ConnectedSocketTest, BlockingTransfersAndDoOneMsg) {
  char out[] = "abcdef";
  int done = -1;
  EXPECT_EQ(AsyncSocket_SendBlocking(a_, out, 6, &done, 1000), ASOCK_OK);
  EXPECT_EQ(done, 6);
  char got[8] = {};
  ASSERT_EQ(read(peer_, got, sizeof got), 6);
  // Six bytes were read into eight zeroed ones, so the text is terminated.
  EXPECT_STREQ(got, "abcdef");

  ASSERT_EQ(write(peer_, "xyz", 3), 3);
  char in[3];
  EXPECT_EQ(AsyncSocket_RecvBlocking(a_, in, 3, &done, 1000), ASOCK_OK);
  // The three bytes have no terminator, so the length is passed explicitly.
  EXPECT_EQ(std::string(in, 3), "xyz");

  // A posted buffer filled by one step.
  char posted[2];
  ASSERT_EQ(AsyncSocket_Recv(a_, posted, 2, OnRecv, &events_), ASOCK_OK);
  ASSERT_EQ(write(peer_, "12", 2), 2);
  // Waits for input and runs OnRecv before returning, so the result can be checked at once without
  // the poll loop.
  EXPECT_EQ(AsyncSocket_DoOneMsg(a_, TRUE, 1000), ASOCK_OK);
  EXPECT_EQ(events_.received, "12");
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
}

TEST_F(ConnectedSocketTest, SilentPeerTimesOut) {
  char in[1];
  int done = -1;
  // A zero timeout gives up at once if no data is there.
  EXPECT_EQ(AsyncSocket_RecvBlocking(a_, in, 1, &done, 0), ASOCK_ERR_TIMEOUT);
  // The count is written on a timeout too: the initial -1 has become 0.
  EXPECT_EQ(done, 0);
  EXPECT_EQ(AsyncSocket_RecvBlocking(a_, in, 1, &done, 30), ASOCK_ERR_TIMEOUT);
  EXPECT_EQ(AsyncSocket_DoOneMsg(a_, TRUE, 10), ASOCK_ERR_TIMEOUT);
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
}

// The buffer is posted once and holds three bytes. The first step delivers "abc" and the second
// "def", both through the same memory.
TEST_F(ConnectedSocketTest, PostedBufferIsReusedUntilAnotherIsPosted) {
  char buf[3];
  ASSERT_EQ(AsyncSocket_Recv(a_, buf, 3, OnRecv, &events_), ASOCK_OK);
  ASSERT_EQ(write(peer_, "abcdef", 6), 6);
  // A plain socket reads once per step: two steps, two fills of one buffer.
  EXPECT_EQ(AsyncSocket_DoOneMsg(a_, TRUE, 1000), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_DoOneMsg(a_, TRUE, 1000), ASOCK_OK);
  EXPECT_EQ(events_.receives, 2);
  EXPECT_EQ(events_.received, "abcdef");
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
}

// Withdraws the buffer while its own callback is still running, so it must not be filled again
// after the return.
void CancelInCallback(void *buf, int len, AsyncSocket *asock, void *data) {
  OnRecv(buf, len, asock, data);
  AsyncSocket_CancelRecv(asock);
}

TEST_F(ConnectedSocketTest, WithdrawnBufferReceivesNothingMore) {
  char buf[2];
  ASSERT_EQ(AsyncSocket_Recv(a_, buf, 2, CancelInCallback, &events_), ASOCK_OK);
  ASSERT_EQ(write(peer_, "abcd", 4), 4);
  EXPECT_EQ(AsyncSocket_DoOneMsg(a_, TRUE, 1000), ASOCK_OK);
  // The socket is readable because "cd" is waiting, so the step succeeds, but with no buffer
  // posted those bytes have to stay unread.
  EXPECT_EQ(AsyncSocket_DoOneMsg(a_, TRUE, 1000), ASOCK_OK);
  EXPECT_EQ(events_.received, "ab");
  char rest[2];
  // Shows that the cancelled receive lost nothing: "cd" is still there for the next reader.
  EXPECT_EQ(AsyncSocket_RecvBlocking(a_, rest, 2, NULL, 1000), ASOCK_OK);
  EXPECT_EQ(std::string(rest, 2), "cd");
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
}

void CloseInCallback(void *buf, int len, AsyncSocket *asock, void *data) {
  OnRecv(buf, len, asock, data);
  EXPECT_EQ(AsyncSocket_Close(asock), ASOCK_OK);
}

TEST_F(ConnectedSocketTest, ClosingInsideTheReceiveCallbackEndsTheLoop) {
  char buf[2];
  ASSERT_EQ(AsyncSocket_Recv(a_, buf, 2, CloseInCallback, &events_), ASOCK_OK);
  ASSERT_EQ(write(peer_, "ab", 2), 2);
  LogCapture log;
  // The object outlives the callback that closed it (the sanitizer would
  // see a use after free otherwise) and is freed when the loop returns.
  EXPECT_EQ(AsyncSocketFillRecvBuffer(a_), ASOCK_ERR_CLOSED);
  EXPECT_TRUE(log.Logged("client closed connection in recv callback\n"));
  // There is no AsyncSocket_Close here, because the callback did it and a_ may no longer be used.
  EXPECT_EQ(events_.received, "ab");
}

TEST_F(ConnectedSocketTest, PeerCloseGoesToTheErrorCallback) {
  ASSERT_EQ(AsyncSocket_SetErrorFn(a_, OnError, &events_), ASOCK_OK);
  char buf[4];
  ASSERT_EQ(AsyncSocket_Recv(a_, buf, 4, OnRecv, &events_), ASOCK_OK);
  ClosePeer();
  LogCapture log;
  LoopUntil(&events_.done);
  EXPECT_EQ(events_.errors.size(), 1u);
  EXPECT_TRUE(log.Logged("client closed connection\n"));
  // With an error callback set, the peer's close does not close this side, so the call still
  // returns ASOCK_OK.
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
}

TEST_F(ConnectedSocketTest, PeerCloseWithoutErrorCallbackClosesTheSocket) {
  AsyncSocketAddRef(a_);  // keeps the object readable after it closes itself
  char buf[4];
  ASSERT_EQ(AsyncSocket_Recv(a_, buf, 4, OnRecv, &events_), ASOCK_OK);
  ClosePeer();
  // Without an error callback there is no flag to wait for, so the state is polled; the fifty
  // rounds keep a failure from hanging the test.
  for (int i = 0; i < 50 && AsyncSocket_GetState(a_) != AsyncSocketClosed; i++) {
    Poll_LoopTimeout(FALSE, NULL, POLL_CLASS_MAIN, 100000);
  }
  EXPECT_EQ(AsyncSocket_GetState(a_), AsyncSocketClosed);
  LogCapture log;
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_ERR_CLOSED);
  EXPECT_TRUE(log.Warned("AsyncSocket_Close() called on already closed asock!\n"));
  EXPECT_EQ(AsyncSocket_Flush(a_, 0), ASOCK_ERR_CLOSED);
  EXPECT_TRUE(log.Warned("flush called but state is not connected!\n"));
  char x = 'x';
  // On a closed socket Send gives the generic code and leaves the reason in the last error,
  // whereas Close and Flush return ASOCK_ERR_CLOSED.
  EXPECT_EQ(AsyncSocket_Send(a_, &x, 1, NULL, NULL), ASOCK_ERR_GENERIC);
  EXPECT_EQ(AsyncSocket_GetLastError(a_), ENOTCONN);
  // Gives back the reference taken at the top; a_ must not be touched after this.
  AsyncSocketRelease(a_);
}

// Makes the peer answer with a reset when it closes.
void ResetOnClose(int fd) {
  // Lingering switched on with a time of zero makes close() drop the connection with a reset
  // instead of the usual orderly end.
  linger l = {1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
}

TEST_F(ConnectedSocketTest, WriteAfterPeerResetIsAnErrorNotASignal) {
  ResetOnClose(peer_);
  ClosePeer();
  std::vector<char> data(1 << 16, 'd');
  int sent = 0;
  int r = ASOCK_OK;
  // The reset may need one write to be noticed.
  for (int i = 0; i < 3 && r == ASOCK_OK; i++) {
    r = AsyncSocket_SendBlocking(a_, data.data(), (int)data.size(), &sent, 1000);
  }
  // The default action of SIGPIPE would have ended the process before this line.
  EXPECT_EQ(r, ASOCK_ERR_GENERIC);
  int e = AsyncSocket_GetLastError(a_);
  EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;

  // The queued form reports it through the error callback.
  int peer2;
  Events events2;
  AsyncSocket *b = ConnectedPair(&peer2, &events2);
  ResetOnClose(peer2);
  close(peer2);
  ASSERT_EQ(AsyncSocket_SetErrorFn(b, OnError, &events2), ASOCK_OK);
  // Only queues the data, so it returns ASOCK_OK although the peer is gone. The failure surfaces
  // in the loop, through OnError.
  ASSERT_EQ(AsyncSocket_Send(b, data.data(), (int)data.size(), OnSent, &events2), ASOCK_OK);
  ASSERT_EQ(AsyncSocket_Send(b, data.data(), (int)data.size(), OnSent, &events2), ASOCK_OK);
  LoopUntil(&events2.done);
  ASSERT_EQ(events2.errors.size(), 1u);
  EXPECT_TRUE(events2.errors[0] == EPIPE || events2.errors[0] == ECONNRESET) << events2.errors[0];
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_Close(b), ASOCK_OK);
  // Checked after the close, because closing completes the sends that are still queued.
  EXPECT_EQ(events2.sentLengths.size(), 2u) << "every queued send completes once";
}

TEST_F(ConnectedSocketTest, CloseCompletesQueuedSendsWithWhatWasWritten) {
  // More than the socket buffers hold, so the first stays partly written.
  std::vector<char> big(16 << 20, 'b');
  char small[4] = "abc";
  ASSERT_EQ(AsyncSocket_Send(a_, big.data(), (int)big.size(), OnSent, &events_), ASOCK_OK);
  ASSERT_EQ(AsyncSocket_Send(a_, small, 3, OnSent, &events_), ASOCK_OK);
  LogCapture log;
  EXPECT_EQ(AsyncSocket_Flush(a_, 50), ASOCK_ERR_TIMEOUT);
  EXPECT_TRUE(log.Warned("flush failed\n") || log.Warned("flush timed out\n"));
  // A partly written send is not complete, so a flush that times out reports nothing.
  EXPECT_TRUE(events_.sentLengths.empty());
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
  ASSERT_EQ(events_.sentLengths.size(), 2u);
  // The first send reports a count above 0 and below 16777216. The second waited behind it and
  // never got a turn, so it reports 0.
  EXPECT_GT(events_.sentLengths[0], 0);
  EXPECT_LT(events_.sentLengths[0], (int)big.size());
  EXPECT_EQ(events_.sentLengths[1], 0);
}

TEST_F(ConnectedSocketTest, FlushWritesTheQueueInOrder) {
  EXPECT_EQ(AsyncSocket_Flush(a_, 0), ASOCK_OK) << "nothing queued";
  char one[] = "one,", two[] = "two";
  ASSERT_EQ(AsyncSocket_Send(a_, one, 4, OnSent, &events_), ASOCK_OK);
  ASSERT_EQ(AsyncSocket_Send(a_, two, 3, OnSent, &events_), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_Flush(a_, 1000), ASOCK_OK);
  EXPECT_EQ(events_.sentLengths, (std::vector<int>{4, 3}));
  // The two sends make 4 + 3 = 7 bytes, which leaves one of the eight zeroed bytes as the
  // terminator.
  char got[8] = {};
  ASSERT_EQ(read(peer_, got, sizeof got), 7);
  EXPECT_STREQ(got, "one,two");
  EXPECT_EQ(AsyncSocket_Close(a_), ASOCK_OK);
}

TEST_F(AsyncSocketTest, RefusedPortReportsConnectionRefused) {
  int port = FreePort();
  // With an error callback the refusal is reported and the test closes the socket; without one the
  // socket closes itself.
  for (bool withErrorFn : {true, false}) {
    SCOPED_TRACE(withErrorFn);
    Events events;
    int error = 0;
    AsyncSocket *a =
        AsyncSocket_ConnectIP(kLoopback, (unsigned short)port, OnConnect, &events, NULL, &error);
    if (a == NULL) {
      // The host refused at once.
      EXPECT_EQ(error, ECONNREFUSED);
      continue;
    }
    if (withErrorFn) {
      ASSERT_EQ(AsyncSocket_SetErrorFn(a, OnError, &events), ASOCK_OK);
      LoopUntil(&events.done);
      EXPECT_EQ(events.errors, std::vector<int>{ECONNREFUSED});
      EXPECT_EQ(AsyncSocket_Close(a), ASOCK_OK);
    } else {
      // Keeps the object alive after it closes itself, so that its state can still be read.
      AsyncSocketAddRef(a);
      for (int i = 0; i < 50 && AsyncSocket_GetState(a) != AsyncSocketClosed; i++) {
        Poll_LoopTimeout(FALSE, NULL, POLL_CLASS_MAIN, 100000);
      }
      EXPECT_EQ(AsyncSocket_GetState(a), AsyncSocketClosed) << "closed itself";
      AsyncSocketRelease(a);
    }
    EXPECT_EQ(events.connects, 0);
  }
}

TEST_F(AsyncSocketTest, WaitForConnectionOnARefusedPortFails) {
  Events events;
  int error = 0;
  AsyncSocket *a = AsyncSocket_ConnectIP(kLoopback, (unsigned short)FreePort(), OnConnect, &events,
                                         NULL, &error);
  if (a == NULL) {
    EXPECT_EQ(error, ECONNREFUSED);
    return;
  }
  // The wait returns only the generic code; the reason is in the last error. The socket stays open
  // even without an error callback, so the close below succeeds.
  EXPECT_EQ(AsyncSocket_WaitForConnection(a, 5000), ASOCK_ERR_GENERIC);
  EXPECT_EQ(AsyncSocket_GetLastError(a), ECONNREFUSED);
  EXPECT_EQ(AsyncSocket_Close(a), ASOCK_OK);
}

TEST_F(AsyncSocketTest, ListenerAcceptsInWaitForConnection) {
  Events events;
  int error = 0;
  int port = FreePort();
  AsyncSocket *l = AsyncSocket_Listen((unsigned short)port, OnAccept, &events, NULL, &error);
  ASSERT_NE(l, nullptr) << error;
  // On a listening socket this waits for a client to arrive, and the accept callback runs inside
  // the call.
  EXPECT_EQ(AsyncSocket_WaitForConnection(l, 0), ASOCK_ERR_TIMEOUT) << "nobody connected";
  int c = ConnectToPort(port);
  ASSERT_GE(c, 0);
  EXPECT_EQ(AsyncSocket_WaitForConnection(l, 5000), ASOCK_OK);
  ASSERT_EQ(events.accepted.size(), 1u);
  char *ipStr = NULL;
  EXPECT_EQ(AsyncSocket_GetRemoteIPAddress(events.accepted[0], NULL, &ipStr), 0);
  EXPECT_STREQ(ipStr, "127.0.0.1");
  free(ipStr);
  // The accepted socket is an object of its own and is closed separately from the listener.
  EXPECT_EQ(AsyncSocket_Close(events.accepted[0]), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_Close(l), ASOCK_OK);
  close(c);
}

struct Datagram {
  std::string text;
  int senderPort = 0;
  Bool done = FALSE;
};
// Takes two parameters more than OnRecv: UDP has no connection, so each message comes with its
// sender's address.
void OnDatagram(void *buf, int len, AsyncSocket *, void *data, sockaddr *sender, int senderLen) {
  auto *d = static_cast<Datagram *>(data);
  d->text.assign(static_cast<char *>(buf), len);
  // The cast below relies on the sender being an IPv4 address.
  EXPECT_EQ(senderLen, (int)sizeof(sockaddr_in));
  d->senderPort = ntohs(reinterpret_cast<sockaddr_in *>(sender)->sin_port);
  d->done = TRUE;
}

TEST_F(AsyncSocketTest, DatagramsBetweenTwoBoundSockets) {
  int error = 0;
  int portA = FreePort();
  int portB = FreePort();
  AsyncSocket *a = AsyncSocket_BindUDP((unsigned short)portA, NULL, NULL, &error);
  AsyncSocket *b = AsyncSocket_BindUDP((unsigned short)portB, NULL, NULL, &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Datagram d;
  char buf[16];
  ASSERT_EQ(AsyncSocket_Recv(b, buf, sizeof buf, OnDatagram, &d), ASOCK_OK);
  char hello[] = "hello";
  ASSERT_EQ(AsyncSocket_SendTo(a, hello, 5, ASOCKADDR_IPADDRESS, kLoopback, portB), ASOCK_OK);
  LoopUntil(&d.done);
  EXPECT_EQ(d.text, "hello");
  EXPECT_EQ(d.senderPort, portA);
  // Without this reset the second loop would end at once on the old flag.
  d.done = FALSE;
  ASSERT_EQ(AsyncSocket_SendTo(a, hello, 2, ASOCKADDR_HOSTNAME, "localhost", portB), ASOCK_OK);
  LoopUntil(&d.done);
  // The second message lands in the buffer posted once above. Its 2 bytes are delivered although
  // the buffer holds 16, as a datagram is complete in itself.
  EXPECT_EQ(d.text, "he");
  EXPECT_EQ(AsyncSocket_SendTo(a, hello, 2, 9), ASOCK_ERR_GENERIC);
  EXPECT_EQ(AsyncSocket_GetLastError(a), EINVAL);
  EXPECT_EQ(AsyncSocket_Close(a), ASOCK_OK);
  EXPECT_EQ(AsyncSocket_Close(b), ASOCK_OK);
}

TEST_F(AsyncSocketTest, BadArgumentsAndUnknownHosts) {
  int error = 0;
  LogCapture log;
  EXPECT_EQ(AsyncSocket_Connect(NULL, 80, OnConnect, NULL, NULL, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
  EXPECT_TRUE(log.Warned("SOCKET invalid arguments to connect!\n"));
  // The .invalid domain is reserved and never resolves, so the lookup fails on any properly set up
  // host.
  EXPECT_EQ(AsyncSocket_Connect("no-such-host.invalid", 80, OnConnect, NULL, NULL, &error),
            nullptr);
  EXPECT_NE(error, 0);
  EXPECT_TRUE(log.Logged("SOCKET getaddrinfo failed for host no-such-host.invalid: "));
  EXPECT_EQ(AsyncSocket_ListenIPStr("not an address", 0, OnAccept, NULL, NULL, &error), nullptr);
  // A malformed address gives -1 here, not an errno value.
  EXPECT_EQ(error, -1);
  EXPECT_EQ(AsyncSocket_Listen(0, NULL, NULL, NULL, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(AsyncSocket_GetLastError(NULL), EINVAL);
  EXPECT_TRUE(log.Warned("SOCKET last error requested for invalid socket!\n"));
  EXPECT_EQ(AsyncSocket_GetID(NULL), -1);
  EXPECT_EQ(AsyncSocket_GetState(NULL), -1);
  EXPECT_EQ(AsyncSocket_Close(NULL), ASOCK_ERR_GENERIC);
}

TEST_F(AsyncSocketTest, InvalidTransferArgumentsStopTheProgram) {
  char x = 'x';
  // EXPECT_DEATH runs the block in a child process and matches what it writes to stderr, so the
  // diagnostics are redirected inside the block. (.|\n)* lets the pattern span several lines.
  EXPECT_DEATH(
      {
        DiagnosticsToStderr();
        (void)AsyncSocket_Send(NULL, &x, 1, NULL, NULL);
      },
      "SOCKET Send called with invalid arguments!(.|\n)*NOT_REACHED");
  EXPECT_DEATH(
      {
        DiagnosticsToStderr();
        (void)AsyncSocket_RecvBlocking(NULL, &x, 1, NULL, 0);
      },
      "SOCKET Recv called with invalid arguments!(.|\n)*NOT_REACHED");
}

}  // namespace
