// A small HTTP server for client tests, on a thread of its own: it answers
// each range request with what the test's script returns, plain or over TLS
// (SSL_Accept with the certificate set by SSL_SetCerts).
#ifndef SCRIPTED_SERVER_H
#define SCRIPTED_SERVER_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testSupport {

// A request as received: its whole text and its range (0, 0 without one).
struct ScriptedRequest {
  std::string text;
  uint64_t first = 0;
  uint64_t last = 0;
  bool hasRange = false;
};

// What to send back, and whether to close the connection afterwards. With
// `byteDelayMs`, the bytes go out one at a time, that long apart (a slow
// server). An empty reply that keeps the connection sends nothing and
// waits for the next request (a server that stalls).
struct ScriptedReply {
  std::string bytes;
  bool close = false;
  int byteDelayMs = 0;
};

// A listening socket on a free port of 127.0.0.1, served one connection at a
// time on a thread of its own (or, `concurrent`, each connection on a
// thread of its own as it comes) until Stop (which derived classes call
// first thing in their destructors).
class LoopbackService {
 public:
  int port() const { return port_; }

 protected:
  LoopbackService() = default;
  ~LoopbackService();
  LoopbackService(const LoopbackService &) = delete;
  LoopbackService &operator=(const LoopbackService &) = delete;

  // Starts the thread, which hands each accepted descriptor to `serve` and
  // closes it afterwards.
  void Start(const std::function<void(int fd)> &serve, bool concurrent = false);
  void Stop();
  // Readable once Stop was called: waits of the service end with it.
  int stopFd() const { return stopPipe_[0]; }

 private:
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;  // of a concurrent service
};

class ScriptedServer : public LoopbackService {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest &, int index)>;

  // With `concurrent`, a client may hold several connections at once (each
  // is served as it comes; the script may run on several threads at once).
  explicit ScriptedServer(Script script, bool tls = false, bool concurrent = false);
  ~ScriptedServer() { Stop(); }

  std::string Url(const std::string &name) const;
  // Requests received so far, and connections accepted.
  std::vector<ScriptedRequest> requests();
  int connections();
  // Bytes received on connections that never sent a whole request.
  std::string stray();

  // A 206 reply with the bytes of `file` the request asks for.
  static ScriptedReply Partial(const std::string &file, const ScriptedRequest &req);

 private:
  void Serve(int fd);

  Script script_;
  bool tls_;
  std::mutex lock_;
  std::vector<ScriptedRequest> requests_;
  int connections_ = 0;
  std::string stray_;
};

// A proxy that opens tunnels ("CONNECT host:port") to local servers and
// relays bytes both ways, on a thread of its own; with `refuse`, it answers
// every CONNECT with 403.
class TunnelProxy : public LoopbackService {
 public:
  explicit TunnelProxy(bool refuse = false);
  ~TunnelProxy() { Stop(); }

  // The request lines received ("CONNECT localhost:4433 HTTP/1.0", ...).
  std::vector<std::string> requests();

 private:
  void Relay(int client);

  bool refuse_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace testSupport

#endif
