// The HTTP client's connections: connecting (through a proxy, with TLS),
// sending range requests, the pipeline of asynchronous requests and the
// blocking path of synchronous ones.
//
// Rules that keep replies matched to their requests:
// 1. Replies are taken in the order the requests were sent; only the oldest
//    request in flight has a receive posted.
// 2. A reply that fails leaves unread bytes on the connection, so the
//    connection is opened again and every request still in flight sent
//    again before another byte is read.
// 3. A synchronous request goes out after every asynchronous one in flight
//    and waits for them first; when the connection was opened again
//    meanwhile, its text is sent again.
//
// Every request has a deadline ("http.requestTimeout" after it was made).
// Each blocking step waits at most until the deadline of the request it
// works for (HttpStepMs), so a silent or slow server cannot hold a request
// longer; a request whose deadline passes fails with ETIMEDOUT, and since
// the rest of its reply may still arrive, the connection is closed with it
// (rule 2).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "httpInt.h"
#include "httpReply.h"
#include "log.h"
#include "panic.h"
#include "ssl.h"
#include "util.h"

namespace {

// Sets the deadline that bounds the connection's blocking steps for the
// scope's life.
class DeadlineScope {
 public:
  DeadlineScope(HttpConnection *conn, VmTimeType deadline) : conn_(conn), saved_(conn->deadline) {
    conn->deadline = deadline;
  }
  ~DeadlineScope() { conn_->deadline = saved_; }
  DeadlineScope(const DeadlineScope &) = delete;
  DeadlineScope &operator=(const DeadlineScope &) = delete;

 private:
  HttpConnection *conn_;
  VmTimeType saved_;
};

Bool Expired(const HttpConnection *conn) {
  return conn->deadline != 0 && Hostinfo_ReadRealTime() >= conn->deadline;
}

// The longest wait of one blocking step: kHttpTimeoutMs, or what is left
// until the deadline (0 once it passed: the step then only looks).
int HttpStepMs(const HttpConnection *conn) {
  if (conn->deadline == 0) {
    return kHttpTimeoutMs;
  }
  VmTimeType left = conn->deadline - Hostinfo_ReadRealTime();
  if (left <= 0) {
    return 0;
  }
  VmTimeType ms = (left + 999) / 1000;
  return ms < kHttpTimeoutMs ? (int)ms : kHttpTimeoutMs;
}

HttpIOCBParam *Oldest(HttpConnection *conn) {
  DblLnkLst_Links *first = conn->httpInFlightRequests.next;
  // A request leaves the ring before it is freed (CompleteAsync,
  // FreeRequest); the analyzer, which does not see into the list
  // functions, takes a freed one for still linked.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete)
  return first == &conn->httpInFlightRequests ? NULL
                                              : DblLnkLst_Container(first, HttpIOCBParam, reqList);
}

Bool Connected(HttpConnection *conn) {
  return conn->asock != NULL && AsyncSocket_GetState(conn->asock) == AsyncSocketConnected;
}

HttpIOCBParam *NewRequest(HttpConnection *conn, const char *url, uint64 offset, void *buffer,
                          uint64 count, HttpIOCompletionFn cb, void *cbData) {
  auto *req = new HttpIOCBParam{};
  DblLnkLst_Init(&req->reqList);
  req->url = url;
  req->offset = offset;
  req->buffer = static_cast<uint8 *>(buffer);
  req->count = count;
  req->cb = cb;
  req->cbData = cbData;
  req->alloc = 512;
  req->header = static_cast<char *>(Util_SafeMalloc((size_t)req->alloc));
  req->cursor = req->header;
  req->conn = conn;
  req->deadline = Hostinfo_ReadRealTime() + conn->requestTimeoutUs;
  return req;
}

void FreeRequest(HttpIOCBParam *req) {
  if (DblLnkLst_IsLinked(&req->reqList)) {
    DblLnkLst_Unlink1(&req->reqList);
  }
  free(req->header);
  delete req;
}

void HttpOnRequestSent(void *buf, int, AsyncSocket *, void *) {
  free(buf);
}

// Queues the request text; with `mayReconnect`, a refused send opens the
// connection again and tries again (kHttpRetries sends in all). 0 or -1.
int HttpSendReadRequest(HttpConnection *conn, const std::string &url, uint64 offset, uint64 count,
                        Bool mayReconnect) {
  for (int attempt = 0; attempt < kHttpRetries; attempt++) {
    if (!Connected(conn)) {
      if (!mayReconnect) {
        break;
      }
      if (Http_Reconnect(conn, url.c_str()) != 0) {
        continue;
      }
    }
    char *text = HttpFormatReadRequest(url.c_str(), offset, count);
    if (text == NULL) {
      errno = EINVAL;
      return -1;
    }
    if (AsyncSocket_Send(conn->asock, text, (int)strlen(text), HttpOnRequestSent, NULL) ==
        ASOCK_OK) {
      return 0;
    }
    free(text);
    if (!mayReconnect) {
      break;
    }
    Http_Close(conn);
  }
  if (errno == 0) {
    errno = ENOTCONN;
  }
  return -1;
}

void HttpWaitForResponse(void *buf, int len, AsyncSocket *asock, void *clientData);

// Posts the receive of the oldest request's reply, unless it is posted;
// with nothing in flight, withdraws the receive buffer. -1 when the socket
// refuses it.
int HttpRecvFirstAsyncReq(HttpConnection *conn) {
  HttpIOCBParam *req = Oldest(conn);
  if (req == NULL) {
    if (conn->asock != NULL) {
      AsyncSocket_CancelRecv(conn->asock);
    }
    return -1;
  }
  if (req->receiving) {
    return 0;
  }
  HttpReplyStep step = HttpReplyStart(req);
  if (conn->asock == NULL || AsyncSocket_Recv(conn->asock, step.where, (int)step.n,
                                              HttpWaitForResponse, req) != ASOCK_OK) {
    return -1;
  }
  req->receiving = TRUE;
  return 0;
}

// Ends an asynchronous request: out of the ring, freed, then its callback
// (errno kept for it).
void CompleteAsync(HttpIOCBParam *req, Bool ok) {
  if (DblLnkLst_IsLinked(&req->reqList)) {
    DblLnkLst_Unlink1(&req->reqList);
  }
  int error = errno;
  HttpIOCompletionFn cb = req->cb;
  void *cbData = req->cbData;
  int64 bytes = (int64)req->count;
  FreeRequest(req);
  errno = error;
  if (ok) {
    cb(cbData, bytes, 0);
  } else {
    cb(cbData, 0, -1);
  }
}

// Fails every request in flight with `error`.
void FailInFlight(HttpConnection *conn, int error) {
  HttpIOCBParam *req;
  while ((req = Oldest(conn)) != NULL) {
    errno = error;
    CompleteAsync(req, FALSE);
  }
}

void HttpWaitForResponse(void *, int len, AsyncSocket *asock, void *clientData) {
  auto *req = static_cast<HttpIOCBParam *>(clientData);
  HttpConnection *conn = req->conn;
  HttpReplyStep step = HttpReplyReceived(req, (size_t)len);
  if (step.kind == HttpReplyStep::kMore) {
    if (AsyncSocket_Recv(asock, step.where, (int)step.n, HttpWaitForResponse, req) != ASOCK_OK) {
      conn->needRestart = TRUE;
    }
    return;
  }
  conn->restarts = 0;
  if (step.kind == HttpReplyStep::kFailed) {
    // Rule 2: the rest of this reply is still on the connection.
    conn->needRestart = TRUE;
    AsyncSocket_CancelRecv(asock);
  }
  CompleteAsync(req, step.kind == HttpReplyStep::kDone);
  if (!conn->needRestart) {
    (void)HttpRecvFirstAsyncReq(conn);
  }
}

void HttpIOOnError(int error, AsyncSocket *asock, void *clientData);

void HttpOnConnect(AsyncSocket *asock, void *clientData) {
  AsyncSocket_SetErrorFn(asock, HttpIOOnError, clientData);
}

// Asks the proxy for a tunnel to the URL's server: "CONNECT host:port",
// then the proxy's reply header, which must say 200.
Bool HttpOpenTunnel(HttpConnection *conn, const HttpTarget &target) {
  std::string authority = target.originHost + ":" + std::to_string(target.originPort);
  std::string request = "CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
  if (AsyncSocket_SendBlocking(conn->asock, request.data(), (int)request.size(), NULL,
                               HttpStepMs(conn)) != ASOCK_OK) {
    return FALSE;
  }
  // One byte at a time: nothing past the proxy's header may be taken.
  std::string reply;
  while (reply.size() < (size_t)kHttpMaxHeader &&
         (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0)) {
    char c;
    if (AsyncSocket_RecvBlocking(conn->asock, &c, 1, NULL, HttpStepMs(conn)) != ASOCK_OK) {
      return FALSE;
    }
    reply.push_back(c);
  }
  if (reply.size() < 12 || reply.compare(0, 7, "HTTP/1.") != 0 ||
      reply.compare(8, 4, " 200") != 0) {
    Log("HTTP: the proxy refused a tunnel to %s.\n", authority.c_str());
    return FALSE;
  }
  return TRUE;
}

// The handshake, bounded by the deadline of the request it works for.
// FALSE with errno ETIMEDOUT when that passed, else ECONNREFUSED.
Bool HttpStartTls(HttpConnection *conn, const HttpTarget &target) {
  SSL_Init(NULL, NULL, NULL);
  SSLVerifyParam param = {};
  snprintf(param.hostName, sizeof param.hostName, "%s", target.originHost.c_str());
  VmTimeType left = conn->deadline - Hostinfo_ReadRealTime();
  int ms = left <= 0 ? 0 : left / 1000 >= INT32_MAX ? INT32_MAX : (int)((left + 999) / 1000);
  if (!SSL_ConnectAndVerifyWithin(AsyncSocket_GetSSLSock(conn->asock), &param, ms)) {
    int error = errno;
    Log("HTTP: TLS with %s failed: %s\n", target.originHost.c_str(),
        param.errorText[0] != '\0' ? param.errorText
        : error == ETIMEDOUT       ? "the handshake timed out"
                                   : "handshake failed");
    errno = error == ETIMEDOUT ? ETIMEDOUT : ECONNREFUSED;
    return FALSE;
  }
  return TRUE;
}

// Restarts the pipeline (rule 2): opens the connection again, sends every
// request in flight again in order and receives the oldest reply afresh.
// Without requests in flight the connection is only closed (it is opened
// again for the next request). FALSE when that failed.
Bool HttpFlushPipeline(HttpConnection *conn) {
  conn->needRestart = FALSE;
  HttpIOCBParam *oldest = Oldest(conn);
  if (oldest == NULL) {
    Http_Close(conn);
    return TRUE;
  }
  conn->restarts++;
  if (Http_Reconnect(conn, oldest->url.c_str()) != 0) {
    return FALSE;
  }
  DblLnkLst_Links *l;
  DblLnkLst_ForEach(l, &conn->httpInFlightRequests) {
    HttpIOCBParam *req = DblLnkLst_Container(l, HttpIOCBParam, reqList);
    req->receiving = FALSE;
    (void)HttpReplyStart(req);
    if (HttpSendReadRequest(conn, req->url, req->offset, req->count, FALSE) != 0) {
      return FALSE;
    }
  }
  return HttpRecvFirstAsyncReq(conn) == 0;
}

void HttpIOOnError(int error, AsyncSocket *, void *clientData) {
  auto *conn = static_cast<HttpConnection *>(clientData);
  Log("HTTP: connection to %s failed (%d); starting again.\n", conn->host, error);
  if (!HttpFlushPipeline(conn)) {
    conn->needRestart = TRUE;
  }
}

// Gives up a request whose text went out: the rest of its reply may still
// come, so the connection goes (rule 2); requests in flight are sent again
// on a new one.
void HttpDropConnection(HttpConnection *conn) {
  Http_Close(conn);
  if (Oldest(conn) != NULL) {
    conn->needRestart = TRUE;
  }
}

void LogTimedOut(const HttpConnection *conn, const HttpIOCBParam *req) {
  Log("HTTP: no reply from %s for bytes %llu-%llu within %d s.\n", conn->host,
      (unsigned long long)req->offset, (unsigned long long)(req->offset + req->count - 1),
      (int)(conn->requestTimeoutUs / 1000000));
}

// Fails a synchronous request at its deadline: -1 with errno ETIMEDOUT.
int HttpSyncTimedOut(HttpConnection *conn, HttpIOCBParam *req, Bool sent) {
  LogTimedOut(conn, req);
  if (sent) {
    HttpDropConnection(conn);
  }
  errno = ETIMEDOUT;
  return -1;
}

// Receives the reply of a synchronous request with blocking receives.
// 0, or -1 with errno.
int HttpSyncReply(HttpConnection *conn, HttpIOCBParam *req) {
  conn->retry = kHttpRetries;
  HttpReplyStep step = HttpReplyStart(req);
  int error = ECONNRESET;
  for (;;) {
    if (Expired(conn)) {
      return HttpSyncTimedOut(conn, req, TRUE);
    }
    int stepMs = HttpStepMs(conn);
    int r = Connected(conn)
                ? AsyncSocket_RecvBlocking(conn->asock, step.where, (int)step.n, NULL, stepMs)
                : ASOCK_ERR_CLOSED;
    if (r == ASOCK_ERR_TIMEOUT && stepMs < kHttpTimeoutMs) {
      continue;  // the deadline bounded the wait: the loop's top sees it pass
    }
    if (r != ASOCK_OK) {
      int last = r == ASOCK_ERR_GENERIC ? AsyncSocket_GetLastError(conn->asock) : 0;
      error = last > 0 ? last : r == ASOCK_ERR_TIMEOUT ? ETIMEDOUT : ECONNRESET;
      // Failed receives are counted for the whole reply: a server that
      // always breaks off the same reply must not be asked for ever.
      if (--conn->retry == 0) {
        errno = error;
        return -1;
      }
      // The connection may have been closed while idle: again from the
      // start on a new one.
      Http_Close(conn);
      if (HttpSendReadRequest(conn, req->url, req->offset, req->count, TRUE) == 0) {
        (void)AsyncSocket_Flush(conn->asock, HttpStepMs(conn));
      }
      step = HttpReplyStart(req);
      continue;
    }
    step = HttpReplyReceived(req, step.n);
    if (step.kind == HttpReplyStep::kDone) {
      return 0;
    }
    if (step.kind == HttpReplyStep::kFailed) {
      error = errno;
      Http_Close(conn);  // rule 2
      errno = error;
      return -1;
    }
  }
}

int HttpReadSync(HttpConnection *conn, HttpIOCBParam *req) {
  DeadlineScope scope(conn, req->deadline);
  errno = 0;
  uint32 sentOn = 0;
  for (int attempt = 0;; attempt++) {
    if (Expired(conn)) {
      return HttpSyncTimedOut(conn, req, attempt > 0);
    }
    if (attempt == kHttpRetries) {
      if (errno == 0) {
        errno = ECONNRESET;
      }
      return -1;
    }
    // Requests in flight on a connection that failed go out again first.
    if ((conn->needRestart || (Oldest(conn) != NULL && !Connected(conn))) &&
        !HttpFlushPipeline(conn)) {
      continue;
    }
    if (HttpSendReadRequest(conn, req->url, req->offset, req->count, Oldest(conn) == NULL) != 0) {
      conn->needRestart = TRUE;
      continue;
    }
    sentOn = conn->generation;
    if (AsyncSocket_Flush(conn->asock, HttpStepMs(conn)) == ASOCK_OK) {
      break;
    }
    conn->needRestart = TRUE;
  }
  // Rule 3. The requests before this one were made earlier: their own
  // deadlines come first.
  (void)Http_Wait(conn);
  if (Expired(conn)) {
    return HttpSyncTimedOut(conn, req, TRUE);
  }
  if (conn->generation != sentOn || !Connected(conn)) {
    if (HttpSendReadRequest(conn, req->url, req->offset, req->count, TRUE) == 0) {
      (void)AsyncSocket_Flush(conn->asock, HttpStepMs(conn));
    }
  }
  return HttpSyncReply(conn, req);
}

}  // namespace

HttpConnection *HttpNewConnection(const char *url) {
  auto *conn = static_cast<HttpConnection *>(Util_SafeCalloc(1, sizeof(HttpConnection)));
  DblLnkLst_Init(&conn->connList);
  DblLnkLst_Init(&conn->httpInFlightRequests);
  VERIFY(HttpParseUrl(url, NULL, &conn->host, &conn->port, NULL, NULL));
  conn->retry = kHttpRetries;
  int32 seconds = Config_GetLong(kHttpDefaultRequestTimeoutSec, "http.requestTimeout");
  conn->requestTimeoutUs = (VmTimeType)(seconds < 1 ? 1 : seconds) * 1000000;
  return conn;
}

void HttpFreeConnection(HttpConnection *conn) {
  FailInFlight(conn, ECANCELED);
  Http_Close(conn);
  if (DblLnkLst_IsLinked(&conn->connList)) {
    DblLnkLst_Unlink1(&conn->connList);
  }
  free(conn->host);
  free(conn);
}

int Http_Connect(HttpConnection *conn, const char *url) {
  // Outside a request (an open), the connect is bounded as a request is.
  DeadlineScope scope(conn, conn->deadline != 0 ? conn->deadline
                                                : Hostinfo_ReadRealTime() + conn->requestTimeoutUs);
  HttpTarget target;
  if (!HttpChooseTarget(url, &target)) {
    errno = EINVAL;
    return -1;
  }
  int error = 0;
  conn->asock =
      AsyncSocket_Connect(target.host.c_str(), target.port, HttpOnConnect, conn, NULL, &error);
  if (conn->asock == NULL) {
    errno = error > 0 ? error : ECONNREFUSED;
    return -1;
  }
  conn->generation++;
  if (AsyncSocket_WaitForConnection(conn->asock, HttpStepMs(conn)) != ASOCK_OK) {
    error = AsyncSocket_GetLastError(conn->asock);
    Http_Close(conn);
    errno = error > 0 ? error : ETIMEDOUT;
    return -1;
  }
  // An "https" URL is never read in the clear.
  if (target.secure && target.viaProxy && !HttpOpenTunnel(conn, target)) {
    Http_Close(conn);
    errno = ECONNREFUSED;
    return -1;
  }
  if (target.secure && !HttpStartTls(conn, target)) {
    int error = errno;
    Http_Close(conn);
    errno = error;
    return -1;
  }
  return 0;
}

void Http_Close(HttpConnection *conn) {
  if (conn->asock != NULL) {
    AsyncSocket *asock = conn->asock;
    conn->asock = NULL;
    // Queued request texts are freed by their send callbacks.
    AsyncSocket_Close(asock);
  }
}

int Http_Reconnect(HttpConnection *conn, const char *url) {
  Http_Close(conn);
  return Http_Connect(conn, url);
}

int Http_Read(HttpConnection *conn, const char *url, uint64 offset, void *buffer, uint64 count,
              HttpIOCompletionFn cb, void *cbData) {
  if (count > (uint64)INT32_MAX || offset > UINT64_MAX - count) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) {
    if (cb != NULL) {
      cb(cbData, 0, 0);
    }
    return 0;
  }
  HttpIOCBParam *req = NewRequest(conn, url, offset, buffer, count, cb, cbData);
  if (cb == NULL) {
    int r = HttpReadSync(conn, req);
    int error = errno;
    FreeRequest(req);
    errno = error;
    return r;
  }
  // A connection that must be opened again gets this request with the
  // others when the pipeline restarts (in Http_Wait, never inside a
  // completion callback).
  DeadlineScope scope(conn, req->deadline);
  errno = 0;
  if (!conn->needRestart &&
      HttpSendReadRequest(conn, req->url, offset, count, Oldest(conn) == NULL) != 0) {
    conn->needRestart = TRUE;
  }
  DblLnkLst_LinkLast(&conn->httpInFlightRequests, &req->reqList);
  if (Oldest(conn) == req && !conn->needRestart && HttpRecvFirstAsyncReq(conn) != 0) {
    // The request must not stay in flight: its text went out, so the
    // connection is dropped with it.
    int error = errno != 0 ? errno : ENOTCONN;
    FreeRequest(req);
    Http_Close(conn);
    errno = error;
    return -1;
  }
  return 0;
}

int Http_GetFileSize(HttpConnection *conn, const char *url, int64 *size) {
  uint8 scratch[4];
  HttpIOCBParam *req = NewRequest(conn, url, 0, scratch, sizeof scratch, NULL, NULL);
  req->getSize = size;
  *size = -1;
  int r = HttpReadSync(conn, req);
  int error = errno;
  FreeRequest(req);
  if (r != 0) {
    *size = -1;
  }
  errno = error;
  return r;
}

Bool Http_Wait(HttpConnection *conn) {
  if (Oldest(conn) == NULL) {
    if (conn->needRestart) {
      (void)HttpFlushPipeline(conn);
    }
    return FALSE;
  }
  HttpIOCBParam *oldest;
  while ((oldest = Oldest(conn)) != NULL) {
    // The steps work for the oldest request: they are bounded by its
    // deadline.
    DeadlineScope scope(conn, oldest->deadline);
    if (Expired(conn)) {
      LogTimedOut(conn, oldest);
      conn->restarts = 0;
      conn->needRestart = FALSE;
      Http_Close(conn);
      errno = ETIMEDOUT;
      CompleteAsync(oldest, FALSE);
      if (Oldest(conn) != NULL) {
        conn->needRestart = TRUE;  // rule 2: the others go out again
      }
      continue;
    }
    int stepMs = HttpStepMs(conn);
    int r = conn->needRestart ? ASOCK_ERR_GENERIC : ASOCK_OK;
    if (r == ASOCK_OK) {
      r = Connected(conn) ? AsyncSocket_Flush(conn->asock, stepMs) : ASOCK_ERR_CLOSED;
    }
    if (r == ASOCK_OK) {
      r = AsyncSocket_DoOneMsg(conn->asock, TRUE, stepMs);
    }
    if (r == ASOCK_OK && !conn->needRestart) {
      continue;
    }
    if (r == ASOCK_ERR_TIMEOUT && stepMs < kHttpTimeoutMs) {
      continue;  // the deadline bounded the wait: the loop's top sees it pass
    }
    int error = r == ASOCK_ERR_GENERIC && conn->asock != NULL
                    ? AsyncSocket_GetLastError(conn->asock)
                    : ECONNRESET;
    if (conn->restarts < kHttpRetries) {
      (void)HttpFlushPipeline(conn);
      continue;
    }
    Log("HTTP: no reply from %s after %d attempts.\n", conn->host, conn->restarts);
    conn->restarts = 0;
    conn->needRestart = FALSE;
    Http_Close(conn);
    FailInFlight(conn, error > 0 ? error : ECONNRESET);
  }
  if (conn->needRestart) {
    (void)HttpFlushPipeline(conn);
  }
  return TRUE;
}
