// The HTTP client's records, for its own code, the "Http" manager and tests.
#ifndef HTTP_INT_H
#define HTTP_INT_H

#include <string>

#include "asyncsocket.h"
#include "dbllnklst.h"
#include "hostinfo.h"
#include "http.h"

enum HttpReceiveState {
  HTTP_RECV_NONE = 0,          // status line expected
  HTTP_RECV_PARSE_HEADER = 1,  // header lines being received
  HTTP_RECV_DONE = 2,          // header done, body being received
};

enum HttpHeaderType {
  HTTP_HEADER_INT = 0,
  HTTP_HEADER_CHAR = 1,
};

// A reply header that is read.
struct HttpKeyValue {
  const char *key;
  HttpHeaderType type;
};
extern const HttpKeyValue httpKv[2];

// One request.
struct HttpIOCBParam {
  DblLnkLst_Links reqList;  // in the in-flight ring
  std::string url;
  uint64 offset;
  uint8 *buffer;          // the caller's
  uint64 count;           // bytes asked
  HttpIOCompletionFn cb;  // NULL for a synchronous request
  void *cbData;
  int64 *getSize;  // where the total size goes, or NULL
  char *header;    // reply header buffer
  int32 alloc;     // size of header
  char *cursor;    // where the next received bytes go (header, later buffer)
  int32 syncRetval;
  HttpConnection *conn;
  HttpReceiveState state;
  Bool receiving;       // the receive of its reply is posted
  VmTimeType deadline;  // real time (us) at which the request fails with ETIMEDOUT
};

struct HttpConnection {
  DblLnkLst_Links connList;  // in the manager's ring
  char *host;                // of the URL
  uint32 port;
  AsyncSocket *asock;  // NULL while closed
  // Blocking-receive attempts left to a synchronous reply.
  int32 retry;
  // Asynchronous requests sent and not yet answered, oldest first.
  DblLnkLst_Links httpInFlightRequests;
  // Pipeline restarts since a request last completed; bounded.
  int32 restarts;
  // A reply failed inside a receive callback: the connection must be
  // opened again (by the waiter) before anything more is read from it.
  Bool needRestart;
  // Counts connections made, so that a request knows whether its text went
  // out on the connection now open.
  uint32 generation;
  // How long a request may take as a whole ("http.requestTimeout"), in us.
  VmTimeType requestTimeoutUs;
  // Real time (us) by which the operation driving the connection must be
  // done: every blocking step waits at most until then. 0: none set.
  VmTimeType deadline;
};

// Where a URL is reached: its server, or a proxy (for an "https" URL a
// tunnel through it).
struct HttpTarget {
  std::string host;
  uint32 port = 0;
  Bool viaProxy = FALSE;
  Bool secure = FALSE;  // the URL is "https": TLS to the origin
  std::string originHost;
  uint32 originPort = 0;
};

// HttpCreateRequest's choice, with the log lines of its failures.
[[nodiscard]] Bool HttpChooseTarget(const char *url, HttpTarget *target);

// A connection to nothing yet (host and port from `url`, which must parse);
// freed with HttpFreeConnection, which fails what is still in flight.
HttpConnection *HttpNewConnection(const char *url);
void HttpFreeConnection(HttpConnection *conn);

// The "Http" manager's data, and its data per handle.
struct HttpAIOMgr {
  AIOMgrCommonStat s;
  DblLnkLst_Links connections;
  Bool allOpsSync;
};

struct HttpAIOHandle {
  char *url;  // owned
  HttpConnection *connection;
  HttpAIOMgr *haio;
  // A request of the handle timed out: the server holds requests for the
  // whole request timeout, so each later request fails at once with
  // ETIMEDOUT instead of waiting as long again.
  Bool timedOut;
};

// Waits of one step on the socket.
constexpr int kHttpTimeoutMs = 60000;
// The setting "http.requestTimeout": seconds that one request may take as
// a whole, from the call that makes it to its completion (connects,
// retries and the requests before it in the pipeline included). A request
// that is not done by then fails with ETIMEDOUT.
constexpr int32 kHttpDefaultRequestTimeoutSec = 30;
// Attempts of a send, of a synchronous request's first step and of its
// blocking receives; restarts of a pipeline without progress.
constexpr int kHttpRetries = 4;
// The largest reply header taken.
constexpr int kHttpMaxHeader = 16384;

#endif
