// Local peers for network tests.

#include "serverProcess.h"

#include "hostFaults.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testSupport {

namespace {

// Port 0 is allowed too: binding to it lets the kernel choose.
sockaddr_in Loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Forks `argv` with output appended to `logFile`; the child's pid or -1.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &logFile) {
  // These pointers borrow the strings of `argv`. The array is built before the fork, so the child
  // only has to open its files and exec, and it ends with the null pointer execv requires.
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  fflush(nullptr);
  // The death signal set in the child follows the thread that forked, not the whole process: a
  // server started from a short-lived thread ends with that thread.
  pid_t pid = fork();
  if (pid == 0) {
    // A test that dies leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = open("/dev/null", O_RDONLY);
    int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      // _exit skips the exit handlers and static destructors copied from the test program, which
      // would otherwise run in the child as well.
      _exit(127);
    }
    // No PATH search happens here, so argv[0] must be a path, as FindProgram returns. A failed
    // exec shows up only as exit status 127; the parent has a valid pid by then.
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

// The probing socket is closed before returning, so the port is not reserved and another process
// can take it before the caller binds it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

// The caller owns the returned descriptor and must close it.
int ConnectToPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Tries at least once, even with a timeout of 0. Each successful probe is a real connection that
// the server sees opened and closed at once.
bool WaitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    int fd = ConnectToPort(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string FindProgram(const std::string &program) {
  const char *envPath = getenv("PATH");
  std::string path = envPath != nullptr ? envPath : "";
  // With PATH unset this gives ":/usr/sbin:/sbin"; the empty first field is skipped below, as it
  // would otherwise search the root directory.
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir;
    candidate += "/";
    candidate += program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Blocks until the program ends. Death by a signal gives -1, like a failed fork, while a program
// that could not be executed gives 127.
int RunProgram(const std::vector<std::string> &argv, const std::string &logFile) {
  pid_t pid = Spawn(argv, logFile);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool BackgroundProcess::Start(const std::vector<std::string> &argv, const std::string &logFile) {
  // One object holds one child at most, so an earlier one is ended before its pid is overwritten.
  Stop();
  pid_ = Spawn(argv, logFile);
  return pid_ > 0;
}

// Polls 100 times, 10 ms apart, for the child to leave on SIGTERM. SIGKILL cannot be ignored, so
// the blocking wait after it ends. pid_ is reset once the child is reaped, because the system may
// then give the number to another process.
void BackgroundProcess::Stop() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 100; i++) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

LocalNginx::LocalNginx(const std::string &dir, const std::string &root, int keepaliveSeconds) {
  std::string nginx = FindProgram("nginx");
  if (nginx.empty()) {
    whyNot_ = "nginx is not installed (apt-get install nginx)";
    return;
  }
  // Only the subdirectory is made here; `dir` must exist. One left from an earlier run does no
  // harm, as the result is not checked.
  mkdir((dir + "/temp").c_str(), 0700);
  // Another process may take the free port before nginx binds it: try again.
  for (int attempt = 0; attempt < 5 && !started_; attempt++) {
    port_ = FreePort();
    std::ostringstream conf;
    // Without a daemon or master process, nginx stays the very process that was spawned, so
    // stopping that pid stops the server. The pid file, logs and temporary paths all lie in `dir`,
    // so no system directory has to be writable.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
         << "  keepalive_timeout " << keepaliveSeconds << "s;\n  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << dir << "/temp/body;\n"
         << "  proxy_temp_path " << dir << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/temp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n  }\n}\n";
    std::string confFile = dir + "/nginx.conf";
    // A failure here does not depend on the port, so it is not tried again.
    if (!WriteFile(confFile, conf.str()) ||
        !process_.Start({nginx, "-p", dir, "-e", dir + "/error.log", "-c", confFile},
                        dir + "/nginx.out")) {
      whyNot_ = "nginx could not be started";
      return;
    }
    // Five attempts of up to 5 seconds each can take about 25 seconds in all. whyNot_ keeps the
    // text of a failed attempt even when a later one succeeds, so started() is what decides.
    started_ = WaitForPort(port_, 5000);
    if (!started_) {
      process_.Stop();
      whyNot_ = "nginx did not come up; see " + dir + "/error.log";
    }
  }
}

std::string LocalNginx::Url(const std::string &name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

TestCertificates::TestCertificates(const std::string &dir,
                                   const std::vector<std::string> &serverNames)
    : dir_(dir) {
  std::string openssl = FindProgram("openssl");
  if (openssl.empty()) {
    return;
  }
  const std::string log = dir + "/openssl.log";
  // -nodes leaves the keys unencrypted, so neither openssl nor the servers ask for a passphrase.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {openssl, "req"};
    argv.insert(argv.end(), ecKey.begin(), ecKey.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, log) == 0;
  };
  // Both certificates are self-signed, but only the first may sign others. The second is not
  // signed by the CA, so trusting ca.pem does not cover it.
  ok_ =
      req({"-x509", "-days", "2", "-subj", "/CN=Test CA", "-keyout", Path("ca.key"), "-out",
           Path("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"}) &&
      req({"-x509", "-days", "2", "-subj", "/CN=localhost", "-keyout", Path("selfsigned.key"),
           "-out", Path("selfsigned.pem"), "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  for (const std::string &name : serverNames) {
    std::string san = "DNS:" + name + (name == "localhost" ? ",IP:127.0.0.1" : "");
    // The steps depend on each other: the extension file, then key and signing request, then the
    // CA's signature. The names are given again at signing because `openssl x509 -req` does not by
    // default copy extensions from the request. After one failure, the remaining names are
    // skipped.
    ok_ = ok_ && WriteFile(Path(name + ".ext"), "subjectAltName=" + san + "\n") &&
          req({"-subj", "/CN=" + name, "-keyout", Path(name + ".key"), "-out",
               Path(name + ".csr")}) &&
          RunProgram({openssl, "x509", "-req", "-days", "2", "-in", Path(name + ".csr"), "-CA",
                      Path("ca.pem"), "-CAkey", Path("ca.key"), "-CAcreateserial", "-out",
                      Path(name + ".pem"), "-extfile", Path(name + ".ext")},
                     log) == 0 &&
          Exists(Path(name + ".pem"));
  }
}

const TestCertificates &TrustTestCA() {
  // Key generation is the slow part: once per test program.
  static TempDir dir;
  // Declared after `dir`, whose path it uses, and therefore destroyed before it.
  static TestCertificates certs(dir.path(), {"localhost", "other.example"});
  // Set on every call, so trust can be switched back on after UntrustTestCA without making new
  // keys. Changing the environment is not thread-safe: call this while no other thread reads it.
  setenv("SSL_CERT_FILE", certs.Path("ca.pem").c_str(), 1);
  // Replaces the system's certificate directory. OpenSSL looks up files there by hashed names,
  // which none of those made here have, so only ca.pem counts.
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  return certs;
}

// The server lives as long as `server`, which must outlast its use; when the port does not open in
// time, the process is left to that object to stop.
int StartTlsServer(BackgroundProcess *server, const TestCertificates &certs,
                   const std::string &name, const std::vector<std::string> &mode,
                   const std::string &logFile) {
  int port = FreePort();
  std::vector<std::string> argv = {FindProgram("openssl"),
                                   "s_server",
                                   "-accept",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-cert",
                                   certs.Path(name + ".pem"),
                                   "-key",
                                   certs.Path(name + ".key")};
  argv.insert(argv.end(), mode.begin(), mode.end());
  return server->Start(argv, logFile) && WaitForPort(port, 5000) ? port : 0;
}

// Removes the variables rather than restoring values they had before TrustTestCA. The certificates
// stay on disk for later calls.
void UntrustTestCA() {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

}  // namespace testSupport
