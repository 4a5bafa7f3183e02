// The SSL binding's records, for its own code and tests.
#ifndef SSL_INT_H
#define SSL_INT_H

#include <openssl/ssl.h>

#include "ssl.h"

struct SSLSockStruct {
  SSL *sslCnx;  // set by a handshake
  int32 fd;
  Bool encrypted;          // data goes through sslCnx
  Bool closeFdOnShutdown;  // SSL_Shutdown closes fd
  Bool connectionFailed;   // a handshake failed: transfers fail with EPERM
  Bool loggedKernelReadBug;
};

// The default server certificate and key.
#define SSL_DEFAULT_CERT_FILE "/Library/Application Support/Tarnex Pellix/ssl/rui.crt"
#define SSL_DEFAULT_KEY_FILE "/Library/Application Support/Tarnex Pellix/ssl/rui.key"

// The process-wide context (NULL before SSL_InitEx).
SSL_CTX *SSLContext(void);

// Installs the add-lock callback (an atomic add) in a library bound at run
// time that takes one (sslLoader.h).
void SSLInstallAddLockCallback(void);

// Sets errno for the kinds of failure: 0 EAGAIN, 1 EPERM; others stop the
// program.
void SSLSetSystemError(int kind);

#endif
