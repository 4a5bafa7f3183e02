// The SSL binding over the host's TLS library: the process-wide context,
// records, handshakes, certificate checks and transfers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "id.h"
#include "log.h"
#include "panic.h"
#include "sslInt.h"
#include "util.h"

namespace {

// Made by SSL_InitEx and freed by SSL_Exit, it is NULL outside that span. Every connection object
// is created from it, so what is set on it beforehand (protocol floor, server certificate, trust
// paths) applies to the connections made afterwards.
SSL_CTX *ssl_ctx = NULL;
// Guards SSL_InitEx against a second run. The handshakes and SSL_SetCertChain check it with VERIFY
// before they touch ssl_ctx.
Bool SSLModuleInitialized = FALSE;
// Both file names are heap copies owned by this module. SSL_InitEx sets the defaults and
// SSL_SetCerts replaces them, but the files are not opened until the first SSL_Accept.
char *SSLCertFile = NULL;
char *SSLKeyFile = NULL;
// The ex-data slot through which SSLVerifyCb finds the caller's SSLVerifyParam from a bare SSL
// pointer; -1 until SSL_InitEx reserves one.
int SSLVerifyParamIx = -1;
// TRUE once the server certificate and key are in ssl_ctx, so that later accepts skip reading the
// files.
Bool acceptInitialized = FALSE;

// A handshake gives up after this long (wall-clock) of waiting.
constexpr int kHandshakeMs = 119 * 1000;
// How long one wait of a handshake for its descriptor lasts.
constexpr int kHandshakeWaitMs = 100;

// Descriptor I/O shared by plain records and the TLS transport below:
// writes to sockets never raise SIGPIPE.
ssize_t ReadFd(int fd, void *buf, size_t num) {
  ssize_t n;
  do {
    // A read that a signal interrupts before data arrives is simply repeated, so callers never see
    // EINTR.
    n = read(fd, buf, num);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t WriteFd(int fd, const void *buf, size_t num) {
  ssize_t n;
  do {
    n = send(fd, buf, num, MSG_NOSIGNAL);
    // send(2) works on sockets only. A pipe or file answers ENOTSOCK, and the same bytes then go
    // through write(2), so records can wrap either kind of descriptor.
    if (n < 0 && errno == ENOTSOCK) {
      n = write(fd, buf, num);
    }
  } while (n < 0 && errno == EINTR);
  return n;
}

// The TLS library's own socket transport writes with write(2), which raises
// SIGPIPE on a connection the peer has reset; this one sends with
// MSG_NOSIGNAL.
int FdBioWrite(BIO *b, const char *buf, int len) {
  // A retry flag left from an earlier call would make a real failure look like a wish to wait, so
  // the flags are cleared before each transfer.
  BIO_clear_retry_flags(b);
  ssize_t n = WriteFd((int)(intptr_t)BIO_get_data(b), buf, (size_t)len);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // This flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE. Without it a full socket
    // buffer would count as a failed system call and end the connection.
    BIO_set_retry_write(b);
  }
  return (int)n;
}

int FdBioRead(BIO *b, char *buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ReadFd((int)(intptr_t)BIO_get_data(b), buf, (size_t)len);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The counterpart for reads: SSL_get_error then gives SSL_ERROR_WANT_READ, on which the
    // handshake loop waits and SSL_Read reports EAGAIN.
    BIO_set_retry_read(b);
  }
  return (int)n;
}

long FdBioCtrl(BIO *b, int cmd, long num, void *ptr) {
  (void)num;
  switch (cmd) {
    // Lets the library answer questions about the descriptor, such as SSL_get_fd, both as the
    // result and through `ptr` when one is given.
    case BIO_C_GET_FD:
      if (ptr != NULL) {
        *static_cast<int *>(ptr) = (int)(intptr_t)BIO_get_data(b);
      }
      return (long)(intptr_t)BIO_get_data(b);
    // There is no buffer to flush, yet the answer must be 1: the library flushes during the
    // handshake and treats 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// The method table shared by the BIOs of all connections. It must outlive them, since a BIO keeps
// a pointer to its table.
BIO_METHOD *fdBioMethod = NULL;

Bool MakeFdBioMethod(void) {
  // The descriptor and source/sink bits tell the library that this BIO ends a chain and has a file
  // descriptor, which lookups by BIO type rely on.
  fdBioMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                             "descriptor without SIGPIPE");
  return fdBioMethod != NULL && BIO_meth_set_write(fdBioMethod, FdBioWrite) &&
         BIO_meth_set_read(fdBioMethod, FdBioRead) && BIO_meth_set_ctrl(fdBioMethod, FdBioCtrl);
}

BIO *NewFdBio(int fd) {
  BIO *b = BIO_new(fdBioMethod);
  if (b != NULL) {
    // The descriptor number itself is kept in the data pointer. Nothing is allocated, so the
    // method needs no destroy callback, and freeing the BIO leaves the descriptor open.
    BIO_set_data(b, (void *)(intptr_t)fd);
    // The library refuses to read or write through a BIO that is not marked as initialized.
    BIO_set_init(b, 1);
  }
  return b;
}

void SSLPrintErrors(void) {
  unsigned long e;
  // ERR_get_error removes what it returns, so this loop also leaves the thread's error queue empty
  // for the next TLS call.
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    Warning("SSL Error: %s\n", text);
  }
}

// errno for a failed TLS call that returned `ret`.
void SSLSetErrorState(SSL *ssl, int ret) {
  // Taken first, because the calls below may change errno, and the SSL_ERROR_SYSCALL case needs
  // the value left by the failed transfer.
  int savedErrno = errno;
  // SSL_get_error looks at the error queue as well as at `ret`, so it has to run before
  // SSLPrintErrors empties the queue.
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Not a failure: the caller gets EAGAIN and tries again once the descriptor is ready.
      SSLSetSystemError(0);
      break;
    case SSL_ERROR_SSL:
      Warning("SSL: Unknown SSL Error\n");
      errno = EPROTO;
      break;
    case SSL_ERROR_SYSCALL:
      // The peer went away without ending TLS, or the descriptor failed.
      errno = savedErrno != 0 ? savedErrno : ECONNRESET;
      break;
    default:
      errno = ECONNRESET;
      break;
  }
  // Logging may change errno, so the chosen value is put back after the errors are printed.
  int kept = errno;
  SSLPrintErrors();
  errno = kept;
}

// Records the first verification failure in the connection's verify
// parameter; the peer is accepted only when its chain verified.
int SSLVerifyCb(int preverifyOk, X509_STORE_CTX *storeCtx) {
  // The library stores the connection in the store context under its own index; from there the
  // second lookup reaches the caller's parameter.
  SSL *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *param = static_cast<SSLVerifyParam *>(SSL_get_ex_data(ssl, SSLVerifyParamIx));
  // Only the first failure is kept, as errorText is empty just until then. An expired server
  // certificate gives a text ending in "(10) at depth 0", where depth 0 is the peer's own
  // certificate and higher depths are its issuers.
  if (!preverifyOk && param != NULL && param->errorText[0] == '\0') {
    int err = X509_STORE_CTX_get_error(storeCtx);
    snprintf(param->errorText, sizeof param->errorText, "%s (%d) at depth %d",
             X509_verify_cert_error_string(err), err, X509_STORE_CTX_get_error_depth(storeCtx));
  }
  // The library's verdict is passed on unchanged, so this callback records failures but never
  // overrides one.
  return preverifyOk;
}

// Asks the chain check to match the host name, or the address when the name
// is a dotted IPv4 address.
Bool SetExpectedHost(SSL *ssl, const char *hostName) {
  struct in_addr addr;
  X509_VERIFY_PARAM *vp = SSL_get0_param(ssl);
  if (inet_pton(AF_INET, hostName, &addr) == 1) {
    return X509_VERIFY_PARAM_set1_ip_asc(vp, hostName) == 1;
  }
  // "*.example.com" still matches a whole label, while a pattern such as "w*.example.com" does
  // not.
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A length of 0 makes the library measure the string itself. The name is used twice: for the
  // certificate check, and in the handshake so that a server with several certificates can pick
  // the right one.
  return X509_VERIFY_PARAM_set1_host(vp, hostName, 0) == 1 &&
         SSL_set_tlsext_host_name(ssl, hostName) == 1;
}

// Waits up to `ms` for what the handshake wants.
void WaitForHandshake(int fd, int sslError, int ms) {
  // The poll result is not needed: after an event, a timeout or a signal alike, the caller tries
  // SSL_connect again and checks its deadline.
  struct pollfd p = {fd, (short)(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  (void)poll(&p, 1, ms);
}

// Milliseconds of wall-clock time.
int64_t NowMs(void) {
  struct timespec ts;
  // The monotonic clock does not jump when the system time is set, so differences between two
  // calls can be used for deadlines.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Binds the record's descriptor to a new connection object.
Bool BindFd(SSLSock sSock) {
  BIO *b = NewFdBio(sSock->fd);
  if (b == NULL) {
    SSLPrintErrors();
    Warning("Error setting fd for SSL connection\n");
    return FALSE;
  }
  // With the same BIO for both directions the connection takes over the single reference, and
  // SSL_free releases it later. The descriptor stays with the record.
  SSL_set_bio(sSock->sslCnx, b, b);
  return TRUE;
}

Bool LoadServerCertificate(void) {
  // The current identity is remembered so that a caller already running as superuser stays so. The
  // raised state covers just the two file reads and is undone before the result is examined, on
  // success and failure alike.
  Bool wasSuperUser = Id_IsSuperUser();
  Id_SetSuperUser(TRUE);
  Bool loaded = SSL_CTX_use_certificate_file(ssl_ctx, SSLCertFile, SSL_FILETYPE_PEM) == 1 &&
                SSL_CTX_use_PrivateKey_file(ssl_ctx, SSLKeyFile, SSL_FILETYPE_PEM) == 1;
  Id_SetSuperUser(wasSuperUser);
  if (!loaded) {
    SSLPrintErrors();
    Warning("Error loading server certificate\n");
    return FALSE;
  }
  // Two readable files may still not belong together; this compares the key with the certificate's
  // public key before any client is served.
  if (SSL_CTX_check_private_key(ssl_ctx) != 1) {
    SSLPrintErrors();
    Warning("Error verifying server certificate\n");
    return FALSE;
  }
  return TRUE;
}

// A memory BIO holding `text` and its terminating NUL.
BIO *SSLCreateMemoryBIOFromBuffer(const char *text) {
  BIO *b = BIO_new(BIO_s_mem());
  if (b == NULL) {
    Warning("Create BIO failed.\n");
    return NULL;
  }
  // BIO_write takes an int length, so a text that would not fit is refused before the cast.
  size_t len = strlen(text) + 1;
  if (len > INT_MAX || BIO_write(b, text, (int)len) != (int)len) {
    Warning("Unable to write to BIO.\n");
    BIO_free(b);
    return NULL;
  }
  return b;
}

// Whether a read of 0 bytes on a plain record is the end of the stream: on
// this host it always is for anything but a socket, and for a socket the
// peer's half-close or hang-up shows in poll(2).
Bool PeerClosed(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return TRUE;
  }
  struct pollfd p = {fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Bool WorkaroundWanted(void) {
  // Read again on each call, so the setting is not fixed at SSL_InitEx.
  const char *v = getenv("TARNEX_SOCKET_WORKAROUND");
  return v != NULL && strcasecmp(v, "YES") == 0;
}

}  // namespace

SSL_CTX *SSLContext(void) {
  return ssl_ctx;
}

void SSLSetSystemError(int kind) {
  switch (kind) {
    case 0:
      errno = EAGAIN;
      break;
    case 1:
      errno = EPERM;
      break;
    default:
      // Only kinds 0 and 1 exist, and a new kind needs its own case here.
      NOT_REACHED();
  }
}

// The arguments have no effect; this is SSL_InitEx under another signature.
void SSL_Init(SSLLibFn getLibFn, const char *defaultLib, const char *name) {
  (void)getLibFn;
  (void)defaultLib;
  (void)name;
  SSL_InitEx(0);
}

void SSL_InitEx(int flags) {
  (void)flags;
  // Repeated calls do nothing until SSL_Exit has run, so file names set through SSL_SetCerts are
  // not reset by a second initialization.
  if (SSLModuleInitialized) {
    return;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
  if (RAND_status() != 1) {
    Log("SSL: the random generator is not seeded.\n");
  }
  // Has an effect only when SSLLoadSharedLibrary has bound the callback setter before; otherwise
  // its pointer is NULL and the call does nothing.
  SSLInstallAddLockCallback();
  // TLS_method negotiates the version and serves both clients and servers; the floor set next
  // rules out anything below TLS 1.2.
  ssl_ctx = SSL_CTX_new(TLS_method());
  if (ssl_ctx == NULL || SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION) != 1 ||
      !MakeFdBioMethod()) {
    SSLPrintErrors();
    Panic("Error Starting Up SSL context\n");
  }
  // On a blocking descriptor, a read that meets only protocol records, such as a session ticket,
  // goes on to the next record instead of returning to the caller without data.
  SSL_CTX_ctrl(ssl_ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, NULL);
  // The context keeps no sessions for later connections to resume.
  SSL_CTX_ctrl(ssl_ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, NULL);
  // SSL_shutdown then only marks the connection as closed and sends no closing message, so
  // SSL_Shutdown cannot block on the peer.
  SSL_CTX_set_quiet_shutdown(ssl_ctx, 1);
  // A failure is logged and not fatal: connections made without a verify parameter, and accepted
  // ones, do not need the trusted roots.
  if (SSL_CTX_set_default_verify_paths(ssl_ctx) != 1) {
    SSLPrintErrors();
  }
  SSLVerifyParamIx = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
  SSLCertFile = Util_SafeStrdup(SSL_DEFAULT_CERT_FILE);
  SSLKeyFile = Util_SafeStrdup(SSL_DEFAULT_KEY_FILE);
  // Set last, so the flag is never TRUE while the context or the file names are missing.
  SSLModuleInitialized = TRUE;
}

// Shut down all connections first: their BIOs still point to the method table freed here. A later
// SSL_InitEx starts afresh, with the default file names.
void SSL_Exit(void) {
  SSL_CTX_free(ssl_ctx);
  ssl_ctx = NULL;
  free(SSLCertFile);
  free(SSLKeyFile);
  SSLCertFile = NULL;
  SSLKeyFile = NULL;
  BIO_meth_free(fdBioMethod);
  fdBioMethod = NULL;
  // A new context has no server certificate until the next SSL_Accept
  // loads it.
  acceptInitialized = FALSE;
  SSLModuleInitialized = FALSE;
}

// Call this after SSL_InitEx, which sets its own names, and before the first SSL_Accept, which
// reads the files. Both names are copied, so the caller keeps its strings.
void SSL_SetCerts(const char *certFile, const char *keyFile) {
  free(SSLCertFile);
  free(SSLKeyFile);
  SSLCertFile = Util_SafeStrdup(certFile);
  SSLKeyFile = Util_SafeStrdup(keyFile);
}

// Entry 0 is the certificate of this host, and the later entries are added to the chain sent along
// with it. The first entry that fails ends the work with a warning, and entries installed before
// it stay in the context.
void SSL_SetCertChain(char **certChain, int numCerts) {
  VERIFY(SSLModuleInitialized);
  for (int i = 0; i < numCerts; i++) {
    BIO *b = SSLCreateMemoryBIOFromBuffer(certChain[i]);
    if (b == NULL) {
      Warning("SSL: Failed to create BIO");
      SSLPrintErrors();
      return;
    }
    // One certificate is read per entry, so each certificate of a chain needs its own string.
    X509 *cert = PEM_read_bio_X509(b, NULL, NULL, NULL);
    // The parsed certificate does not refer to the BIO, which can therefore go before the result
    // is checked.
    BIO_free(b);
    if (cert == NULL) {
      if (i == 0) {
        Warning("SSL: Invalid certificate in chain (0):\n%s\n", certChain[i]);
      } else {
        Warning("SSL: Invalid certificate in chain (%d):\n%s", i, certChain[i]);
      }
      SSLPrintErrors();
      return;
    }
    if (i == 0) {
      // The context takes its own reference.
      int used = SSL_CTX_use_certificate(ssl_ctx, cert);
      X509_free(cert);
      if (used != 1) {
        Warning("SSL: Failed to use certificate (0):\n%s\n", certChain[i]);
        SSLPrintErrors();
        return;
      }
    } else if (SSL_CTX_ctrl(ssl_ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, cert) != 1) {
      // Handed over only on success.
      X509_free(cert);
      Warning("SSL: Failed to use certificate (%d): %s", i, certChain[i]);
      SSLPrintErrors();
      return;
    }
  }
}

SSLSock SSL_New(int fd, Bool closeFdOnShutdown) {
  // Zeroed memory makes a plain record: no connection object, not encrypted, not failed. Transfers
  // use the descriptor directly until a handshake sets `encrypted`. SSL_Shutdown frees the record.
  auto *s = static_cast<SSLSock>(Util_SafeCalloc(1, sizeof(SSLSockStruct)));
  s->fd = fd;
  s->closeFdOnShutdown = closeFdOnShutdown;
  return s;
}

Bool SSL_ConnectAndVerify(SSLSock sSock, SSLVerifyParam *verifyParam) {
  return SSL_ConnectAndVerifyWithin(sSock, verifyParam, kHandshakeMs);
}

// Runs the client handshake, trying SSL_connect again until it succeeds, fails or passes the
// deadline. A NULL `verifyParam` leaves the peer's certificate unchecked during the handshake. On
// failure the connection object stays in the record for SSL_Shutdown to free, and later transfers
// fail with EPERM.
Bool SSL_ConnectAndVerifyWithin(SSLSock sSock, SSLVerifyParam *verifyParam, int timeoutMs) {
  VERIFY(SSLModuleInitialized);
  // Negative limits become 0 and long ones are cut: 200000 becomes 119000. Even with 0,
  // SSL_connect is tried once before the deadline is looked at.
  timeoutMs = std::min(std::max(timeoutMs, 0), kHandshakeMs);
  ERR_clear_error();
  sSock->sslCnx = SSL_new(ssl_ctx);
  if (sSock->sslCnx == NULL) {
    SSLPrintErrors();
    Warning("Error creating sslCnx from ssl_ctx\n");
    sSock->connectionFailed = TRUE;
    return FALSE;
  }
  SSL *ssl = sSock->sslCnx;
  SSL_set_connect_state(ssl);
  Bool ok = TRUE;
  if (verifyParam != NULL) {
    // Emptied so that SSLVerifyCb can tell the first failure of this handshake from a text left by
    // an earlier one.
    verifyParam->errorText[0] = '\0';
    SSL_set_ex_data(ssl, SSLVerifyParamIx, verifyParam);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, SSLVerifyCb);
    // The array comes from the caller, so it is terminated here before it is read as a string.
    verifyParam->hostName[sizeof verifyParam->hostName - 1] = '\0';
    // An empty host name skips the name check; the chain must still verify.
    if (verifyParam->hostName[0] != '\0' && !SetExpectedHost(ssl, verifyParam->hostName)) {
      SSLPrintErrors();
      Warning("SSL: connect failed\n");
      ok = FALSE;
    }
  }
  ok = ok && BindFd(sSock);
  Bool timedOut = FALSE;
  if (ok) {
    int64_t deadline = NowMs() + timeoutMs;
    int ret;
    int sslError;
    for (;;) {
      // Errors left in the queue by an earlier call would make SSL_get_error misjudge this one.
      ERR_clear_error();
      ret = SSL_connect(ssl);
      if (ret == 1) {
        break;
      }
      sslError = SSL_get_error(ssl, ret);
      // Wanting to read or write only means the descriptor is not ready; any other outcome ends
      // the handshake.
      if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
        break;
      }
      int64_t left = deadline - NowMs();
      if (left <= 0) {
        timedOut = TRUE;
        break;
      }
      // Each wait lasts at most 100 ms and never passes the deadline: with 30 ms left, it lasts 30
      // ms.
      WaitForHandshake(sSock->fd, sslError, (int)std::min<int64_t>(left, kHandshakeWaitMs));
    }
    if (ret != 1) {
      long verifyResult = SSL_get_verify_result(ssl);
      if (verifyParam != NULL && verifyResult != X509_V_OK) {
        Warning("SSL: Peer certificate does not verify (%ld)\n", verifyResult);
      }
      if (ret < 0) {
        // Called here for its logging; the errno it chooses is replaced below by ETIMEDOUT or
        // ECONNREFUSED.
        SSLSetErrorState(ssl, ret);
      }
      SSLPrintErrors();
      Warning("SSL: connect failed\n");
      ok = FALSE;
    } else {
      // Read for the record of the negotiated cipher only.
      (void)SSL_CIPHER_get_bits(SSL_get_current_cipher(ssl), NULL);
      sSock->encrypted = TRUE;
    }
  }
  // The parameter belongs to the caller and may be gone before the connection is. SSLVerifyCb
  // accepts the NULL left here.
  SSL_set_ex_data(ssl, SSLVerifyParamIx, NULL);
  if (!ok) {
    sSock->connectionFailed = TRUE;
    if (timedOut) {
      Warning("SSL: the handshake took longer than %d ms\n", timeoutMs);
    }
    // Set after the warnings, which could change errno.
    errno = timedOut ? ETIMEDOUT : ECONNREFUSED;
  }
  return ok;
}

Bool SSL_Connect(SSLSock sSock) {
  Warning("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n");
  // With no verify parameter the handshake accepts whatever certificate the peer shows;
  // SSL_CheckCert can examine it afterwards.
  return SSL_ConnectAndVerify(sSock, NULL);
}

Bool SSL_Accept(SSLSock sSock) {
  VERIFY(SSLModuleInitialized);
  ERR_clear_error();
  // The certificate must be in the context before SSL_new, because a connection copies the
  // context's certificate settings when it is created. After a failed load the flag stays FALSE,
  // so the next accept tries again.
  if (!acceptInitialized) {
    if (!LoadServerCertificate()) {
      sSock->connectionFailed = TRUE;
      return FALSE;
    }
    acceptInitialized = TRUE;
  }
  sSock->sslCnx = SSL_new(ssl_ctx);
  if (sSock->sslCnx == NULL) {
    SSLPrintErrors();
    Warning("Error Creating SSL connection structure\n");
    sSock->connectionFailed = TRUE;
    return FALSE;
  }
  SSL_set_accept_state(sSock->sslCnx);
  if (!BindFd(sSock)) {
    sSock->connectionFailed = TRUE;
    return FALSE;
  }
  // On a non-blocking descriptor the handshake goes on inside the reads and
  // writes that follow.
  (void)SSL_accept(sSock->sslCnx);
  // The outcome of the first handshake step is not used, so its errors are dropped rather than
  // left to confuse the next transfer.
  ERR_clear_error();
  // Set before the handshake is known to be complete, so that SSL_Read and SSL_Write go through
  // the connection and carry it on.
  sSock->encrypted = TRUE;
  return TRUE;
}

// Meant for after a handshake: first the result of the chain check, then the name. Allowing
// self-signed certificates lifts only the chain check for two error codes; the host name must
// match in any case.
Bool SSL_CheckCert(SSLSock sSock, const char *hostName, Bool allowSelfSigned) {
  if (!sSock->encrypted || sSock->sslCnx == NULL) {
    Warning("SSL: Could not get the peer certificate\n");
    return FALSE;
  }
  long result = SSL_get_verify_result(sSock->sslCnx);
  if (result != X509_V_OK) {
    if (allowSelfSigned && (result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                            result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
      Warning("SSL: Self signed certificate in chain\n");
    } else {
      Warning("SSL: Peer certificate does not verify (%ld)\n", result);
      return FALSE;
    }
  }
  X509 *cert = SSL_get1_peer_certificate(sSock->sslCnx);
  // The verify result is also X509_V_OK when the peer sent no certificate, so its presence is
  // tested separately.
  if (cert == NULL) {
    Warning("SSL: Could not get the peer certificate\n");
    return FALSE;
  }
  // The names the certificate is for, then its subject's common name.
  Bool match =
      X509_check_host(cert, hostName, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, NULL) == 1 ||
      X509_check_ip_asc(cert, hostName, 0) == 1;
  if (!match) {
    // Stays empty when the subject has no common name. The comparison below ignores case and takes
    // the name literally, without wildcards.
    char cn[257] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    match = strcasecmp(cn, hostName) == 0;
    if (!match) {
      Warning("SSL: Peer common name does not match host (%s != %s)!\n", cn, hostName);
    }
  }
  // SSL_get1_peer_certificate returned a reference of its own, which is released whether or not
  // the name matched.
  X509_free(cert);
  return match;
}

ssize_t SSL_Read(SSLSock sSock, char *buf, size_t num) {
  if (sSock->connectionFailed) {
    SSLSetSystemError(1);
    return -1;
  }
  if (sSock->encrypted) {
    ERR_clear_error();
    // SSL_read counts in int, so a larger request is cut to INT_MAX; callers must accept fewer
    // bytes than they asked for.
    int n = SSL_read(sSock->sslCnx, buf, (int)std::min<size_t>(num, INT_MAX));
    if (n > 0) {
      return n;
    }
    // The peer ended TLS in an orderly way, which is reported like an end of file. Other results
    // become -1 with errno, where EAGAIN means try again later.
    if (SSL_get_error(sSock->sslCnx, n) == SSL_ERROR_ZERO_RETURN) {
      return 0;
    }
    SSLSetErrorState(sSock->sslCnx, n);
    return -1;
  }
  for (;;) {
    ssize_t n = ReadFd(sSock->fd, buf, num);
    if (n != 0 || num == 0 || PeerClosed(sSock->fd)) {
      return n;
    }
    // A read of nothing on a connection that is still open.
    if (!sSock->loggedKernelReadBug) {
      Log("Error: Encountered Apple bug #xxxxx.  Disconnecting.\n");
      sSock->loggedKernelReadBug = TRUE;
    }
    if (!WorkaroundWanted()) {
      return 0;
    }
    if (fcntl(sSock->fd, F_GETFL) & O_NONBLOCK) {
      SSLSetSystemError(0);
      return -1;
    }
  }
}

ssize_t SSL_Write(SSLSock sSock, const char *buf, size_t num) {
  if (sSock->connectionFailed) {
    SSLSetSystemError(1);
    return -1;
  }
  if (!sSock->encrypted) {
    // May write only part of the data, as send(2) does; the caller continues with the rest.
    return WriteFd(sSock->fd, buf, num);
  }
  ERR_clear_error();
  // After EAGAIN the caller must repeat the write with the same buffer and contents, since the
  // library may already hold part of it as an encrypted record.
  int n = SSL_write(sSock->sslCnx, buf, (int)std::min<size_t>(num, INT_MAX));
  if (n > 0) {
    return n;
  }
  SSLSetErrorState(sSock->sslCnx, n);
  return -1;
}

// Counts bytes already decrypted and held by the library. Polling the descriptor does not show
// them, so a caller should look here before it waits for input.
int SSL_Pending(SSLSock sSock) {
  return sSock->encrypted ? SSL_pending(sSock->sslCnx) : 0;
}

// Frees the record in every case, so `sSock` must not be used afterwards, even when the result is
// -1. The result is that of close(2), or 0 when the descriptor is left to the caller.
int SSL_Shutdown(SSLSock sSock) {
  if (sSock->sslCnx != NULL) {
    if (sSock->encrypted) {
      (void)SSL_shutdown(sSock->sslCnx);
    }
    // Also releases the BIO from BindFd, but not the descriptor, which is closed below only if the
    // record owns it.
    SSL_free(sSock->sslCnx);
    ERR_clear_error();
  }
  int ret = 0;
  if (sSock->closeFdOnShutdown) {
    ret = close(sSock->fd);
  }
  free(sSock);
  return ret;
}

int SSL_GetFd(SSLSock sSock) {
  return sSock->fd;
}
