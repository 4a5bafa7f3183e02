/*
 * Exercises the SSLSock record first as a plain pass-through over a local socket pair, then as TLS
 * against an openssl s_server process or a server thread. The TLS fixture trusts the test CA and
 * initializes the SSL module before each test, and undoes both afterwards. A test then starts a
 * server, connects, verifies and exchanges data before SSL_Shutdown ends the record. Verification
 * outcomes are read from return values, from the error text in the parameter block and from
 * captured log warnings. Tests that load a server certificate with SSL_SetCerts run in child
 * processes.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "hostFaults.h"
#include "logCapture.h"
#include "panic.h"
#include "serverProcess.h"
#include "sslInt.h"

namespace {

using testSupport::BackgroundProcess;
using testSupport::ConnectToPort;
using testSupport::DiagnosticsToStderr;
using testSupport::FindProgram;
using testSupport::FreePort;
using testSupport::LogCapture;
using testSupport::RunInChild;
using testSupport::StartTlsServer;
using testSupport::TempDir;
using testSupport::TestCertificates;
using testSupport::TrustTestCA;
using testSupport::UntrustTestCA;

// Owns both ends of a connected local stream. An entry of -1 marks an end that is already closed
// or no longer owned, which keeps the destructor from closing a descriptor number twice.
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) {
        close(f);
      }
    }
  }
  void CloseOne(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

TEST(SSLPlainRecord, PassesDataStraightThrough) {
  SocketPair p;
  // With FALSE the descriptor stays the caller's, so SSL_Shutdown leaves it open; with TRUE the
  // record closes it.
  SSLSock s = SSL_New(p.fd[0], FALSE);
  EXPECT_EQ(SSL_GetFd(s), p.fd[0]);
  EXPECT_EQ(SSL_Write(s, "ping", 4), 4);
  // Zero filling supplies the NUL that EXPECT_STREQ needs, since only four bytes arrive.
  char buf[8] = {};
  ASSERT_EQ(read(p.fd[1], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  ASSERT_EQ(write(p.fd[1], "pong", 4), 4);
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), 4);
  EXPECT_EQ(SSL_Pending(s), 0);
  EXPECT_EQ(SSL_Shutdown(s), 0);
  // Not closed by the record.
  EXPECT_EQ(write(p.fd[0], "x", 1), 1);
}

TEST(SSLPlainRecord, PeerThatClosedReadsEndOfFileWithoutComplaint) {
  SocketPair p;
  SSLSock s = SSL_New(p.fd[0], FALSE);
  p.CloseOne(1);
  LogCapture log;
  char buf[4];
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), 0);
  // The second read shows that end of file is a lasting state and does not turn into an error.
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), 0);
  EXPECT_EQ(log.logs(), "");
  EXPECT_EQ(SSL_Shutdown(s), 0);
}

TEST(SSLPlainRecord, WriteAfterPeerResetFailsInsteadOfRaisingSigpipe) {
  SocketPair p;
  SSLSock s = SSL_New(p.fd[0], TRUE);
  p.CloseOne(1);
  // Cleared so that EPIPE can only come from this write. An ordinary write to a stream whose peer
  // is gone would also raise SIGPIPE, whose default action ends the process.
  errno = 0;
  EXPECT_EQ(SSL_Write(s, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  // SSL_Shutdown closes this descriptor because the record was made with TRUE, so the pair gives
  // it up first.
  p.fd[0] = -1;
  EXPECT_EQ(SSL_Shutdown(s), 0) << "closes the descriptor";
}

TEST(SSLPlainRecord, FailedHandshakeRefusesTransfers) {
  SocketPair p;
  SSLSock s = SSL_New(p.fd[0], FALSE);
  // Sets by hand the flag a failed handshake leaves behind; both directions must then fail with
  // EPERM without touching the socket pair's data.
  s->connectionFailed = TRUE;
  char buf[4];
  errno = 0;
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_EQ(SSL_Write(s, "x", 1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(SSL_Shutdown(s), 0);
}

TEST(SSLModule, SystemErrorKinds) {
  SSLSetSystemError(0);
  EXPECT_EQ(errno, EAGAIN);
  SSLSetSystemError(1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_DEATH(
      {
        DiagnosticsToStderr();
        SSLSetSystemError(2);
      },
      "NOT_REACHED");
}

TEST(SSLModule, SecondInitChangesNothing) {
  SSL_Init(NULL, NULL, NULL);
  SSL_CTX *ctx = SSLContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  SSL_InitEx(0);
  EXPECT_EQ(SSLContext(), ctx);
  // One exit is enough after two initializations: they are not counted.
  SSL_Exit();
  EXPECT_EQ(SSLContext(), nullptr);
}

// A TLS peer: `openssl s_server` with a certificate made by the test CA, in
// its echo mode that answers each line reversed.
class SSLPeerTest : public ::testing::Test {
 protected:
  const TestCertificates *certs_ = NULL;
  // Declared before server_ and therefore destroyed after it, so the directory with the server's
  // log outlives the process object.
  TempDir dir_;
  BackgroundProcess server_;
  int port_ = 0;

  void SetUp() override {
    if (FindProgram("openssl").empty()) {
      GTEST_SKIP() << "the openssl command is not installed";
    }
    certs_ = &TrustTestCA();
    ASSERT_TRUE(certs_->ok()) << "see " << certs_->Path("openssl.log");
    SSL_Init(NULL, NULL, NULL);
  }
  // Runs even when SetUp skips or fails, so these calls can come without a preceding SSL_Init.
  void TearDown() override {
    SSL_Exit();
    UntrustTestCA();
  }
  // Port 0 means that the server did not start. The fatal assertion leaves only this helper, and
  // the calling test continues with its next statement.
  void Serve(const std::string &certName) {
    port_ = StartTlsServer(&server_, *certs_, certName, {"-rev"}, dir_.File("s_server.log"));
    ASSERT_NE(port_, 0);
  }
  // The record takes over the descriptor, so each test has to end it with SSL_Shutdown.
  SSLSock Connect() {
    int fd = ConnectToPort(port_);
    EXPECT_GE(fd, 0);
    return SSL_New(fd, TRUE);
  }
  // Zeroing leaves errorText empty until a verification fails. A host name longer than the field
  // is cut but still terminated.
  static SSLVerifyParam Param(const char *host) {
    SSLVerifyParam p = {};
    snprintf(p.hostName, sizeof p.hostName, "%s", host);
    return p;
  }
  // Sends a line and reads the peer's answer.
  static std::string Echo(SSLSock s, const std::string &line) {
    EXPECT_EQ(SSL_Write(s, line.data(), line.size()), (ssize_t)line.size());
    std::string answer;
    char buf[64];
    // A stream may deliver the answer in pieces, so reading goes on until a newline arrives. End
    // of file or an error returns what came so far, which makes the caller's comparison fail
    // instead of looping forever.
    while (answer.find('\n') == std::string::npos) {
      ssize_t n = SSL_Read(s, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      answer.append(buf, n);
    }
    return answer;
  }
};

TEST_F(SSLPeerTest, CertificateFromTrustedCAIsAccepted) {
  Serve("localhost");
  // One certificate has to match a DNS name, an IP address and a name in different case. Each
  // round makes a new connection to the same server.
  for (const char *host : {"localhost", "127.0.0.1", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    SSLSock s = Connect();
    SSLVerifyParam param = Param(host);
    ASSERT_TRUE(SSL_ConnectAndVerify(s, &param)) << param.errorText;
    EXPECT_TRUE(s->encrypted);
    EXPECT_STREQ(param.errorText, "");
    EXPECT_GE(SSL_version(s->sslCnx), TLS1_2_VERSION);
    EXPECT_TRUE(SSL_CheckCert(s, host, FALSE));
    EXPECT_EQ(Echo(s, "hello\n"), "olleh\n");
    EXPECT_EQ(SSL_Shutdown(s), 0);
  }
}

TEST_F(SSLPeerTest, UntrustedPeersAreRefused) {
  struct Case {
    const char *certificate;
    const char *errorText;  // part of the recorded verification failure
    const char *warning;
  };
  const Case cases[] = {
      {"other.example", "mismatch", "SSL: connect failed\n"},
      {"selfsigned", "(18)", "SSL: Peer certificate does not verify (18)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.certificate);
    Serve(c.certificate);
    SSLSock s = Connect();
    SSLVerifyParam param = Param("localhost");
    // A fresh capture for each case keeps a warning from the previous round from satisfying this
    // one.
    LogCapture log;
    EXPECT_FALSE(SSL_ConnectAndVerify(s, &param));
    EXPECT_NE(std::string(param.errorText).find(c.errorText), std::string::npos) << param.errorText;
    EXPECT_TRUE(log.Warned(c.warning));
    char buf[4];
    errno = 0;
    // The refusal outlasts the connect call: a record that failed verification transfers nothing,
    // just like one with connectionFailed set.
    EXPECT_EQ(SSL_Read(s, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(SSL_Shutdown(s), 0);
  }
}

// SSL_Connect completes the handshake with an unverified peer, which leaves a certificate for
// SSL_CheckCert to judge. Its last argument excuses a self-signed certificate but not a wrong
// name: localhost passes with TRUE, other.example still fails.
TEST_F(SSLPeerTest, CheckCertAllowsSelfSignedOnlyWhenAsked) {
  Serve("selfsigned");
  SSLSock s = Connect();
  LogCapture log;
  ASSERT_TRUE(SSL_Connect(s));
  EXPECT_TRUE(
      log.Warned("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n"));
  EXPECT_FALSE(SSL_CheckCert(s, "localhost", FALSE));
  EXPECT_TRUE(log.Warned("SSL: Peer certificate does not verify (18)\n"));
  EXPECT_TRUE(SSL_CheckCert(s, "localhost", TRUE));
  EXPECT_TRUE(log.Warned("SSL: Self signed certificate in chain\n"));
  EXPECT_FALSE(SSL_CheckCert(s, "other.example", TRUE));
  EXPECT_TRUE(
      log.Warned("SSL: Peer common name does not match host (localhost != other.example)!\n"));
  EXPECT_EQ(SSL_Shutdown(s), 0);
}

TEST_F(SSLPeerTest, UnencryptedRecordHasNoPeerCertificate) {
  SocketPair p;
  SSLSock s = SSL_New(p.fd[0], FALSE);
  LogCapture log;
  // Allowing self-signed certificates does not help here, as a record without a handshake has no
  // certificate at all.
  EXPECT_FALSE(SSL_CheckCert(s, "localhost", TRUE));
  EXPECT_TRUE(log.Warned("SSL: Could not get the peer certificate\n"));
  EXPECT_EQ(SSL_Shutdown(s), 0);
}

// The server certificate, once loaded, stays loaded for the process: the
// accepting tests run in children of their own.
TEST_F(SSLPeerTest, AcceptServesAVerifyingClient) {
  int code = RunInChild([&]() {
    SSL_SetCerts(certs_->Path("localhost.pem").c_str(), certs_->Path("localhost.key").c_str());
    SocketPair p;
    std::string received;
    Bool accepted = FALSE;
    // Both sides of the handshake wait for each other on blocking sockets, so the server needs a
    // thread of its own.
    std::thread server([&]() {
      SSLSock s = SSL_New(p.fd[1], FALSE);
      accepted = SSL_Accept(s);
      char buf[16];
      ssize_t n = SSL_Read(s, buf, sizeof buf);
      if (n > 0) {
        received.assign(buf, n);
        (void)SSL_Write(s, "ok", 2);
      }
      SSL_Shutdown(s);
    });
    SSLSock c = SSL_New(p.fd[0], FALSE);
    SSLVerifyParam param = Param("localhost");
    Bool connected = SSL_ConnectAndVerify(c, &param);
    char buf[4] = {};
    Bool echoed = connected && SSL_Write(c, "hi", 2) == 2 && SSL_Read(c, buf, sizeof buf) == 2;
    // The thread writes accepted and received without a lock; they may be read only after the
    // join.
    server.join();
    SSL_Shutdown(c);
    // The exit code names the first step that failed, 1 to 4. If all went well it is the strcmp
    // result, 0 for "ok".
    return !accepted ? 1 : !connected ? 2 : !echoed ? 3 : received != "hi" ? 4 : strcmp(buf, "ok");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(SSLPeerTest, AcceptWithoutItsCertificateFailsAndTriesAgainNextTime) {
  int code = RunInChild([&]() {
    SocketPair p;
    // The handshake itself goes on in later transfers.
    fcntl(p.fd[1], F_SETFL, O_NONBLOCK);
    SSL_SetCerts(dir_.File("missing.pem").c_str(), dir_.File("missing.key").c_str());
    LogCapture log;
    SSLSock s = SSL_New(p.fd[1], FALSE);
    if (SSL_Accept(s) || !s->connectionFailed ||
        !log.Warned("Error loading server certificate\n")) {
      return 1;
    }
    SSL_Shutdown(s);
    // Certificate and key that do not belong together (the host library
    // refuses the key already while loading it).
    SSL_SetCerts(certs_->Path("localhost.pem").c_str(), certs_->Path("other.example.key").c_str());
    s = SSL_New(p.fd[1], FALSE);
    if (SSL_Accept(s)) {
      return 2;
    }
    SSL_Shutdown(s);
    // Two failed loads must not be remembered: with a matching pair the next accept loads again.
    // The same descriptor serves all three records because none of them owns it.
    SSL_SetCerts(certs_->Path("localhost.pem").c_str(), certs_->Path("localhost.key").c_str());
    s = SSL_New(p.fd[1], FALSE);
    // No client ever speaks on the other end, so success here means that the certificate was
    // loaded, not that a handshake finished.
    Bool ok = SSL_Accept(s);
    SSL_Shutdown(s);
    return ok ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while (f != NULL && (n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  if (f != NULL) {
    fclose(f);
  }
  return text;
}

TEST_F(SSLPeerTest, CertificateChainOfOneInstallsOnlyTheContextCertificate) {
  std::string leaf = ReadText(certs_->Path("localhost.pem"));
  std::string ca = ReadText(certs_->Path("ca.pem"));
  char *one[] = {leaf.data()};
  SSL_SetCertChain(one, 1);
  STACK_OF(X509) *extra = NULL;
  EXPECT_NE(SSL_CTX_get0_certificate(SSLContext()), nullptr);
  // The "only" variant reports just the extra certificates. The plain getter could fall back to
  // the chain stored with the certificate itself and hide the difference.
  SSL_CTX_get_extra_chain_certs_only(SSLContext(), &extra);
  EXPECT_EQ(extra, nullptr);

  char *two[] = {leaf.data(), ca.data()};
  SSL_SetCertChain(two, 2);
  SSL_CTX_get_extra_chain_certs_only(SSLContext(), &extra);
  // Of the two certificates the first becomes the context's own, which leaves one extra.
  EXPECT_EQ(sk_X509_num(extra), 1);
}

TEST_F(SSLPeerTest, InvalidCertificateInChainStopsTheInstallation) {
  std::string leaf = ReadText(certs_->Path("localhost.pem"));
  char bad[] = "not a certificate";
  LogCapture log;
  char *first[] = {bad, leaf.data()};
  SSL_SetCertChain(first, 2);
  EXPECT_TRUE(log.Warned("SSL: Invalid certificate in chain (0):\nnot a certificate\n"));
  // Installation stops at index 0, so the valid leaf behind the bad entry is never installed.
  EXPECT_EQ(SSL_CTX_get0_certificate(SSLContext()), nullptr);
  char *second[] = {leaf.data(), bad};
  SSL_SetCertChain(second, 2);
  EXPECT_TRUE(log.Warned("SSL: Invalid certificate in chain (1):\nnot a certificate"));
  EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue was printed and emptied";
}

}  // namespace
