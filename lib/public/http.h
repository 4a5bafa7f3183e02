// The HTTP range client and the "Http" I/O manager: files named by "http://"
// and "https://" URLs, read with HTTP/1.0 range requests on one kept-alive
// connection per handle.
//
// Requests with a completion callback are pipelined: each is sent at once,
// and replies are taken strictly in the order the requests went out, each
// body going straight into the caller's buffer. Callbacks run only inside
// Http_Wait (AIOMgr_Wait for the manager) or a synchronous request on the
// same connection. A reply counts only with status 206 and a Content-Range
// that names exactly the bytes asked for; anything else fails the request,
// and the connection is opened again so that no stray bytes are taken for
// the next reply. "https" URLs are read over TLS with the server's
// certificate verified for the URL's host (through an "https_proxy" with a
// tunnel). URLs holding blanks or control characters are refused.
//
// The remote transport: only the disk creation tool links it, and it needs
// the default poll implementation installed (Poll_InitDefault).
#ifndef HTTP_H
#define HTTP_H

#include "aioMgr.h"
#include "basicTypes.h"

// Declared for callers; not used by this client.
enum HttpError {
  HTTP_CONNECT = 0,
  HTTP_FILE = 1,
};

// Completion of an asynchronous request: error 0 with the bytes received,
// or -1 with 0 bytes (errno tells why).
typedef void (*HttpIOCompletionFn)(void *cbData, int64 bytes, int32 error);

struct HttpConnection;

// Splits `url` ("scheme://host[:port][/path]", the scheme "http" when
// missing). Every out may be NULL; texts are new allocations the caller
// frees. FALSE for a URL without a host, with a bad port, with a scheme
// other than "http" or "https" (unless a port is given), or holding a
// blank, a control character or DEL.
[[nodiscard]] Bool HttpParseUrl(const char *url, char **scheme, char **host, uint32 *port,
                                char **path, Bool *secure);
// Where to connect for `url`: the URL's host, or the proxy named by the
// "http_proxy" ("https_proxy" for secure URLs) variable when the setting
// "http.useProxy" (default TRUE) allows. `request` (may be NULL) gets the
// plain request text of the URL. FALSE, with a log line, when the URL or
// the proxy is not usable.
[[nodiscard]] Bool HttpCreateRequest(const char *url, char **host, uint32 *port, Bool *secure,
                                     char **request);
// The range request for `count` bytes at `offset` (count at least 1); a new
// text the caller frees. NULL for a URL HttpParseUrl refuses.
char *HttpFormatReadRequest(const char *url, uint64 offset, uint64 count);
// TRUE for 200 to 299.
Bool HttpHasBody(int status);
// Finds the header line `name` (at a line start, followed by ':') within
// the first `len` bytes of a reply header. Returns the position just after
// the blank line that ends the header, or NULL when the line or the end of
// the header is missing. With `value`, the value of "Content-Length" is
// stored as an int64 and that of "Content-Range" as a const char pointer.
const char *HttpCheckHeader(const char *header, int len, const char *name, void *value);

// A connection (the manager keeps one per handle). Http_Connect: 0, or -1
// with errno. Http_Close closes its socket; Http_Reconnect closes, then
// connects.
int Http_Connect(HttpConnection *conn, const char *url);
void Http_Close(HttpConnection *conn);
int Http_Reconnect(HttpConnection *conn, const char *url);
// Reads `count` bytes at `offset` into `buffer`. With `cb` the request is
// queued (0, or -1 when it could not be) and completes later; without, it
// completes first every request in flight, then its own (0, or -1 with
// errno).
int Http_Read(HttpConnection *conn, const char *url, uint64 offset, void *buffer, uint64 count,
              HttpIOCompletionFn cb, void *cbData);
// The size of the file: 0, or -1 (with *size -1).
int Http_GetFileSize(HttpConnection *conn, const char *url, int64 *size);
// Completes every request in flight; TRUE if there was any.
Bool Http_Wait(HttpConnection *conn);

// The "Http" I/O manager. Writes, truncation and syncing are refused (a
// write gives the system form of EPERM without calling its callback).
extern const AIOMgrInterface gHttpAIOMgr;

#endif
