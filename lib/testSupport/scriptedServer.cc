// A scripted HTTP server for client tests.

#include "scriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ssl.h"

namespace testSupport {

namespace {

// Reads from a plain descriptor or through an SSL record.
struct Peer {
  // The descriptor stays owned by the caller. When `ssl` is null, bytes go straight through `fd`.
  int fd;
  SSLSock ssl;
  ssize_t Read(char *buf, size_t n) {
    return ssl != nullptr ? SSL_Read(ssl, buf, n) : read(fd, buf, n);
  }
  // Loops because one call may take only part of the bytes. MSG_NOSIGNAL turns writing to a client
  // that has gone into an error return instead of a SIGPIPE that would end the test program. Empty
  // `bytes` succeed without sending.
  bool Write(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ssl != nullptr ? SSL_Write(ssl, bytes.data() + done, bytes.size() - done)
                                 : send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += (size_t)n;
    }
    return true;
  }
};

// The leading line break in the pattern keeps the match to the start of a header line, spelled
// exactly so. "Range: bytes=4-99" gives first 4 and last 99, while "bytes=500-" converts only one
// number, so hasRange stays false and both ends stay 0.
ScriptedRequest ParseRequest(const std::string &text) {
  ScriptedRequest req;
  req.text = text;
  size_t at = text.find("\r\nRange: bytes=");
  unsigned long long first, last;
  if (at != std::string::npos &&
      sscanf(text.c_str() + at, "\r\nRange: bytes=%llu-%llu", &first, &last) == 2) {
    req.first = first;
    req.last = last;
    req.hasRange = true;
  }
  return req;
}

// A listening socket on a free port of 127.0.0.1; its port, or 0.
int ListenOnLoopback(int *fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes the kernel choose a free one; getsockname
  // then reads back which.
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(*fd, 8) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

bool SendAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= (size_t)n;
  }
  return true;
}

}  // namespace

// The thread polls these descriptors, so it must have ended before they are closed. Those never
// opened are still -1 and are skipped.
LoopbackService::~LoopbackService() {
  Stop();
  for (int fd : {listenFd_, stopFd(), stopPipe_[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void LoopbackService::Start(const std::function<void(int fd)> &serve, bool concurrent) {
  port_ = ListenOnLoopback(&listenFd_);
  if (port_ == 0 || pipe(stopPipe_) != 0) {
    return;
  }
  // The lambda copies `serve`, because the thread outlives the caller's argument.
  thread_ = std::thread([this, serve, concurrent]() {
    for (;;) {
      // The stop pipe is looked at before the listening socket, so a stop wins over a connection
      // that is already waiting.
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
        return;
      }
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      auto work = [serve, fd]() {
        serve(fd);
        close(fd);
      };
      if (concurrent) {
        workers_.emplace_back(work);  // joined by Stop, after this thread
      } else {
        // Serving here holds up the next accept: further clients wait in the listen backlog until
        // `serve` returns.
        work();
      }
    }
  });
}

// The byte is never read back, so the pipe stays readable and wakes every wait that polls
// stopFd(). The accepting thread is joined first because it alone adds to workers_; after that the
// list can be walked without a lock. A second call finds nothing to join.
void LoopbackService::Stop() {
  if (thread_.joinable()) {
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
  }
  for (std::thread &worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

ScriptedServer::ScriptedServer(Script script, bool tls, bool concurrent)
    : script_(std::move(script)), tls_(tls) {
  // Started in the constructor's body, when the script, the lock and the lists already exist,
  // since a client may be served at once.
  Start(
      [this](int fd) {
        {
          std::lock_guard<std::mutex> guard(lock_);
          connections_++;
        }
        Serve(fd);
      },
      concurrent);
}

std::string ScriptedServer::Url(const std::string &name) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/" +
         name;
}

std::vector<ScriptedRequest> ScriptedServer::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

int ScriptedServer::connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_;
}

std::string ScriptedServer::stray() {
  std::lock_guard<std::mutex> guard(lock_);
  return stray_;
}

// The end is cut to the file: for a 10-byte file, a request for 4-99 yields bytes 4-9/10 with a
// Content-Length of 6. `first` must lie inside the file. A request without a range carries 0 and
// 0, and so gets the first byte.
ScriptedReply ScriptedServer::Partial(const std::string &file, const ScriptedRequest &req) {
  uint64_t last = req.last < file.size() ? req.last : file.size() - 1;
  char head[256];
  snprintf(head, sizeof head,
           "HTTP/1.1 206 Partial Content\r\nServer: scripted\r\nContent-Length: %" PRIu64
           "\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64 "/%zu\r\n\r\n",
           last - req.first + 1, req.first, last, file.size());
  return {head + file.substr(req.first, last - req.first + 1), false};
}

void ScriptedServer::Serve(int fd) {
  Peer peer{fd, nullptr};
  if (tls_) {
    peer.ssl = SSL_New(fd, FALSE);
    if (!SSL_Accept(peer.ssl)) {
      SSL_Shutdown(peer.ssl);
      return;
    }
  }
  // Bytes read past the end of one request stay here and begin the next, so pipelined requests are
  // answered in order.
  std::string pending;
  bool open = true;
  while (open) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      // Stop waiting when the test ends.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd(), POLLIN, 0}};
      // Bytes the TLS layer has already decrypted no longer show on the socket, so polling for
      // them could wait forever.
      bool buffered = peer.ssl != nullptr && SSL_Pending(peer.ssl) > 0;
      if (!buffered && (poll(fds, 2, -1) < 0 || fds[1].revents != 0)) {
        open = false;
        break;
      }
      char buf[4096];
      ssize_t n = peer.Read(buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(buf, (size_t)n);
      // Not a request at all (a TLS greeting, say): hang up.
      if (!(pending[0] >= 'A' && pending[0] <= 'Z')) {
        open = false;
        break;
      }
    }
    if (!open) {
      break;
    }
    ScriptedRequest req = ParseRequest(pending.substr(0, end + 4));
    pending.erase(0, end + 4);
    int index;
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(req);
      // Taken under the same lock as the push, so concurrent connections get distinct indexes that
      // match positions in requests_.
      index = (int)requests_.size() - 1;
    }
    // Called without the lock, so a script may itself call requests() or connections().
    ScriptedReply reply = script_(req, index);
    if (reply.byteDelayMs > 0) {
      for (size_t i = 0; open && i < reply.bytes.size(); i++) {
        // Each pause ends early when the test ends.
        pollfd stop = {stopFd(), POLLIN, 0};
        // A poll result of 0 means the full delay passed without a stop. The pause comes before
        // each byte, so 10 bytes at 50 ms take at least 500 ms.
        open = poll(&stop, 1, reply.byteDelayMs) == 0 && peer.Write(reply.bytes.substr(i, 1));
      }
      open = open && !reply.close;
    } else {
      open = peer.Write(reply.bytes) && !reply.close;
    }
  }
  // What is left is an unfinished request, bytes that were no request, or anything sent behind a
  // request whose reply closed the connection.
  if (!pending.empty()) {
    std::lock_guard<std::mutex> guard(lock_);
    stray_ += pending;
  }
  if (peer.ssl != nullptr) {
    SSL_Shutdown(peer.ssl);
  }
  // An orderly close: requests still unread must not turn it into a reset,
  // which would throw away replies the client has not read yet.
  shutdown(fd, SHUT_WR);
  char drain[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd(), POLLIN, 0}};
    // Ends when the client closes, after two seconds of silence, or on a stop. The raw descriptor
    // will do even under TLS, as the bytes are thrown away.
    if (poll(fds, 2, 2000) <= 0 || fds[1].revents != 0 || read(fd, drain, sizeof drain) <= 0) {
      break;
    }
  }
}

TunnelProxy::TunnelProxy(bool refuse) : refuse_(refuse) {
  Start([this](int fd) { Relay(fd); });
}

std::vector<std::string> TunnelProxy::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void TunnelProxy::Relay(int client) {
  // The request, one byte at a time: nothing after it is taken.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) {
    head.push_back(c);
  }
  // A client that hangs up early still leaves an entry, holding whatever part of the line arrived.
  std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(line);
  }
  unsigned port = 0;
  // The host is matched but not stored, so "CONNECT localhost:4433 HTTP/1.0" counts as one
  // conversion, with port 4433. Whatever host was named, the connection below goes to 127.0.0.1.
  if (refuse_ || sscanf(line.c_str(), "CONNECT %*[^:]:%u HTTP/1.", &port) != 1) {
    const char no[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
    SendAll(client, no, sizeof no - 1);
    return;
  }
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    const char bad[] = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
    SendAll(client, bad, sizeof bad - 1);
    close(server);
    return;
  }
  const char ok[] = "HTTP/1.0 200 Connection established\r\n\r\n";
  bool open = SendAll(client, ok, sizeof ok - 1);
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopFd(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 || fds[2].revents != 0) {
      break;
    }
    char buf[16384];
    // A hangup also sets revents; the read then returns 0 and ends the tunnel in both directions.
    // The client's descriptor is closed by the service loop, the server's here.
    for (int i = 0; i < 2 && open; i++) {
      if (fds[i].revents == 0) {
        continue;
      }
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      open = n > 0 && SendAll(i == 0 ? server : client, buf, (size_t)n);
    }
  }
  close(server);
}

}  // namespace testSupport
