// The SSL binding: one process-wide TLS context, and a small record per
// connection (SSLSock) that sockets read and write through.
//
// A record starts unencrypted and passes data straight to its descriptor;
// only a successful handshake switches it to TLS. Connections use TLS 1.2 or
// later. Writes never raise SIGPIPE: a write to a connection whose peer has
// gone fails with EPIPE or ECONNRESET.
//
// Transfers return the bytes moved, 0 at end of file, or -1 with errno set:
// EAGAIN when the descriptor (or TLS) must wait for the peer, EPERM on a
// record whose handshake failed.
#ifndef SSL_BINDING_H
#define SSL_BINDING_H

#include <sys/types.h>

#include "basicTypes.h"

struct SSLSockStruct;
typedef SSLSockStruct *SSLSock;

// Attached to a connection during a verifying handshake: the peer's
// certificate chain must verify against the trusted certificates (the
// system's, or those named by the SSL_CERT_FILE and SSL_CERT_DIR variables
// when set) and, when `hostName` is not empty, name that host (a DNS name or
// a dotted IPv4 address). `errorText` receives the first verification
// failure.
struct SSLVerifyParam {
  char hostName[512];
  char errorText[512];
};

// Where the library directory would come from; not used.
typedef char *(*SSLLibFn)(void);

// Start-up: SSL_Init ignores its arguments and calls SSL_InitEx, which sets
// the context up once per process (a failure stops the program). SSL_Exit
// frees the context; a later SSL_Init sets up a new one.
void SSL_Init(SSLLibFn getLibFn, const char *defaultLib, const char *name);
void SSL_InitEx(int flags);
void SSL_Exit(void);

// The server certificate and key files (PEM) that the first SSL_Accept
// loads; copies are kept.
void SSL_SetCerts(const char *certFile, const char *keyFile);
// Installs PEM certificates in the context: the first as its certificate,
// the others as its chain. A failure warns and stops the installation.
void SSL_SetCertChain(char **certChain, int numCerts);

// A new unencrypted record over `fd`; with `closeFdOnShutdown`,
// SSL_Shutdown closes the descriptor.
SSLSock SSL_New(int fd, Bool closeFdOnShutdown);
// Client handshake (the descriptor may be non-blocking: the handshake waits
// for it, for at most two minutes). With `verifyParam`, the peer's
// certificate is verified as above and a peer that fails is refused.
// FALSE on failure; the record then refuses every transfer.
[[nodiscard]] Bool SSL_ConnectAndVerify(SSLSock sSock, SSLVerifyParam *verifyParam);
// The same, giving up after `timeoutMs` (at most the two minutes above);
// on failure errno is ETIMEDOUT when the time ran out, else ECONNREFUSED.
[[nodiscard]] Bool SSL_ConnectAndVerifyWithin(SSLSock sSock, SSLVerifyParam *verifyParam,
                                              int timeoutMs);
// The same without verification (warns that it is insecure).
[[nodiscard]] Bool SSL_Connect(SSLSock sSock);
// Server handshake with the certificate and key of SSL_SetCerts (loaded on
// the first call, as the super user when the process may be one).
[[nodiscard]] Bool SSL_Accept(SSLSock sSock);
// Whether an encrypted record's peer certificate verified (with
// `allowSelfSigned`, a self-signed one is accepted) and names `hostName`.
[[nodiscard]] Bool SSL_CheckCert(SSLSock sSock, const char *hostName, Bool allowSelfSigned);

ssize_t SSL_Read(SSLSock sSock, char *buf, size_t num);
ssize_t SSL_Write(SSLSock sSock, const char *buf, size_t num);
// Bytes already decrypted and buffered inside TLS (0 when not encrypted).
int SSL_Pending(SSLSock sSock);
// Ends TLS (if any) and frees the record; 0, or close(2)'s result when the
// record closes its descriptor.
int SSL_Shutdown(SSLSock sSock);
int SSL_GetFd(SSLSock sSock);

#endif
