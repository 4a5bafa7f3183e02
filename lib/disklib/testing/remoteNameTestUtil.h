// Remote names whose open fails, for the tests that an extent kind never
// opens such a name as a local path: a table of failing names, each with
// the place of the look-alike local file that a local open of it would
// find, inside a scope that registers the "Http" manager (requests bounded
// to a second) and works in a directory of its own.
#ifndef REMOTE_NAME_TEST_UTIL_H
#define REMOTE_NAME_TEST_UTIL_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "configTestHook.h"
#include "hostFaults.h"
#include "http.h"
#include "poll.h"

namespace remoteTest {

// A socket bound to a free port of 127.0.0.1: listening with its one place
// in the queue taken, a connect to it gets no answer (as from a host that
// is down); closed, the port refuses.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool silent) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(a.sin_port);
    if (!silent) {
      close(fd_);
      fd_ = -1;
      return;
    }
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen(fd_, 0) != 0 || connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "the loopback port does not listen";
    }
  }
  ~LoopbackPort() {
    for (int fd : {fd_, filler_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  LoopbackPort(const LoopbackPort &) = delete;
  LoopbackPort &operator=(const LoopbackPort &) = delete;

  std::string Url(const std::string &file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

struct FailingName {
  const char *what;
  std::string url;
};

class RemoteNameScope {
 public:
  RemoteNameScope() {
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    ConfigTestHook_Set("http.requestTimeout", "1");
    Poll_InitDefault();
    EXPECT_TRUE(AIOMgr_AddMgr(&gHttpAIOMgr));
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  ~RemoteNameScope() {
    std::filesystem::current_path(cwd_);
    Poll_Exit();
    ConfigTestHook_Clear();
  }
  RemoteNameScope(const RemoteNameScope &) = delete;
  RemoteNameScope &operator=(const RemoteNameScope &) = delete;

  // Names of the file `file` whose open fails on the way to the server.
  std::vector<FailingName> Names(const std::string &file) const {
    return {
        {"a host that is down", silent_.Url(file)},
        {"a port that refuses", refusing_.Url(file)},
        {"a name that does not resolve", "http://no-such-host.invalid/" + file},
        {"a name with a space in it", "http://no such host/" + file},
    };
  }

  // Where a local open of `url`, a relative path to the local file layer,
  // would look (its directories made): the place of a look-alike file.
  static std::string LookAlikePath(const std::string &url) {
    std::filesystem::path local(url);
    std::filesystem::create_directories(local.parent_path());
    return local.string();
  }

 private:
  testSupport::TempDir dir_;
  std::filesystem::path cwd_;
  LoopbackPort silent_{true};
  LoopbackPort refusing_{false};
};

}  // namespace remoteTest

#endif
