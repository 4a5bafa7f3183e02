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
  int fd;
  SSLSock ssl;
  ssize_t Read(char *buf, size_t n) {
    return ssl != nullptr ? SSL_Read(ssl, buf, n) : read(fd, buf, n);
  }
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

}  // namespace

ScriptedServer::ScriptedServer(Script script, bool tls) : script_(std::move(script)), tls_(tls) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 || pipe(stopPipe_) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this]() { Run(); });
}

ScriptedServer::~ScriptedServer() {
  if (thread_.joinable()) {
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

std::string ScriptedServer::Url(const std::string &name) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" +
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

ScriptedReply ScriptedServer::Partial(const std::string &file, const ScriptedRequest &req) {
  uint64_t last = req.last < file.size() ? req.last : file.size() - 1;
  char head[256];
  snprintf(head, sizeof head,
           "HTTP/1.1 206 Partial Content\r\nServer: scripted\r\nContent-Length: %" PRIu64
           "\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64 "/%zu\r\n\r\n",
           last - req.first + 1, req.first, last, file.size());
  return {head + file.substr(req.first, last - req.first + 1), false};
}

void ScriptedServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
      return;
    }
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        connections_++;
      }
      Serve(fd);
    }
  }
}

void ScriptedServer::Serve(int fd) {
  Peer peer{fd, nullptr};
  if (tls_) {
    peer.ssl = SSL_New(fd, FALSE);
    if (!SSL_Accept(peer.ssl)) {
      SSL_Shutdown(peer.ssl);
      close(fd);
      return;
    }
  }
  std::string pending;
  bool open = true;
  while (open) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      // Stop waiting when the test ends.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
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
      index = (int)requests_.size() - 1;
    }
    ScriptedReply reply = script_(req, index);
    open = peer.Write(reply.bytes) && !reply.close;
  }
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
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 2000) <= 0 || fds[1].revents != 0 || read(fd, drain, sizeof drain) <= 0) {
      break;
    }
  }
  close(fd);
}

}  // namespace testSupport
