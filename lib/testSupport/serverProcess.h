// Local peers for network tests: free ports, programs run in the
// background (killed when the test ends), a local nginx and a TLS test CA.
#ifndef SERVER_PROCESS_H
#define SERVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testSupport {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// A blocking TCP connection to 127.0.0.1:port, or -1.
int ConnectToPort(int port);

// Whether a TCP connection to 127.0.0.1:port is accepted within `timeoutMs`.
bool WaitForPort(int port, int timeoutMs);

// The full path of `program` (searched in PATH, then /usr/sbin and /sbin),
// or "" when it is not installed.
std::string FindProgram(const std::string &program);

// Runs `argv` with its output appended to `logFile` (standard input
// /dev/null); its exit status, or -1.
int RunProgram(const std::vector<std::string> &argv, const std::string &logFile);

// A program running in the background until the object ends (SIGTERM, then
// SIGKILL after a second, and reaped).
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess &) = delete;
  BackgroundProcess &operator=(const BackgroundProcess &) = delete;

  // Starts `argv` with its output appended to `logFile`; false when it
  // cannot be started.
  bool Start(const std::vector<std::string> &argv, const std::string &logFile);
  void Stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// nginx serving `root` on 127.0.0.1:port() from a configuration written
// into `dir`, with idle kept-alive connections closed after
// `keepaliveSeconds`. started() is false (and whyNot() says why) when
// nginx is not installed or does not come up.
class LocalNginx {
 public:
  LocalNginx(const std::string &dir, const std::string &root, int keepaliveSeconds = 30);
  bool started() const { return started_; }
  const std::string &whyNot() const { return whyNot_; }
  int port() const { return port_; }
  std::string Url(const std::string &name) const;

 private:
  BackgroundProcess process_;
  bool started_ = false;
  int port_ = 0;
  std::string whyNot_;
};

// A test certificate authority and certificates it signed, made with the
// openssl command in `dir`: ca.pem, and for each server name NAME the files
// NAME.pem and NAME.key (a certificate for DNS name NAME and, for
// "localhost", the address 127.0.0.1 as well). selfsigned.pem/.key is a
// self-signed certificate for localhost. ok() is false when they could not
// be made.
class TestCertificates {
 public:
  TestCertificates(const std::string &dir, const std::vector<std::string> &serverNames);
  bool ok() const { return ok_; }
  std::string Path(const std::string &file) const { return dir_ + "/" + file; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// The test program's test CA, made on the first call (with certificates for
// "localhost" and "other.example") in a directory removed at exit, and made
// the only trusted one (SSL_CERT_FILE, SSL_CERT_DIR) until UntrustTestCA.
// ok() is false when the openssl command is missing or failed.
const TestCertificates &TrustTestCA();
void UntrustTestCA();

// Starts `openssl s_server` on a free port of 127.0.0.1 with the
// certificate and key NAME.pem and NAME.key of `certs` and the extra
// arguments (its mode), logging into `logFile`; the port, or 0.
int StartTlsServer(BackgroundProcess *server, const TestCertificates &certs,
                   const std::string &name, const std::vector<std::string> &mode,
                   const std::string &logFile);

}  // namespace testSupport

#endif
