// The HTTP client's texts: URLs, where to connect, range requests and reply
// header lookup.

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "httpInt.h"
#include "httpReply.h"
#include "log.h"
#include "panic.h"
#include "strutil.h"
#include "util.h"

// The type decides what HttpCheckHeader stores through `value`: an int64 for HTTP_HEADER_INT, a
// pointer into the header for HTTP_HEADER_CHAR. For a name that is not listed it stores nothing.
const HttpKeyValue httpKv[2] = {
    {"Content-Length", HTTP_HEADER_INT},
    {"Content-Range", HTTP_HEADER_CHAR},
};

namespace {

char *Copy(const std::string &s) {
  return Util_SafeStrdup(s.c_str());
}

// The parts of a URL.
struct Url {
  std::string scheme;
  std::string host;
  uint32 port = 0;
  std::string path;
  Bool secure = FALSE;
};

// Blanks, control characters and DEL would let a URL end the request line
// or add header lines of its own.
Bool HasForbiddenBytes(const char *url) {
  for (const char *c = url; *c != '\0'; c++) {
    // Without the cast, bytes from 0x80 up could be negative and count as control characters.
    if ((uint8)*c <= 0x20 || *c == 0x7F) {
      return TRUE;
    }
  }
  return FALSE;
}

Bool ParseUrl(const char *url, Url *u) {
  if (url == NULL || HasForbiddenBytes(url)) {
    return FALSE;
  }
  std::string text(url);
  size_t hostStart = 0;
  size_t sep = text.find("://");
  if (sep != std::string::npos) {
    u->scheme = text.substr(0, sep);
    hostStart = sep + 3;
  } else {
    u->scheme = "http";
  }
  size_t hostEnd = text.find_first_of(":/", hostStart);
  u->host = text.substr(hostStart,
                        hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  if (u->host.empty()) {
    return FALSE;
  }
  size_t rest = hostEnd;
  if (hostEnd != std::string::npos && text[hostEnd] == ':') {
    unsigned int index = (unsigned int)hostEnd + 1;
    // Port 0 and ports above 65535 are refused.
    if (!StrUtil_GetNextUintToken(&u->port, &index, url, "/") || u->port == 0 || u->port > 65535) {
      return FALSE;
    }
    rest = index;
  } else if (strcasecmp(u->scheme.c_str(), "http") == 0) {
    u->port = 80;
  } else if (strcasecmp(u->scheme.c_str(), "https") == 0) {
    u->port = 443;
  } else {
    // Another scheme has no default port here, so without an explicit one the URL fails.
    return FALSE;
  }
  // With nothing after the host, rest is npos, the largest size_t, so the size test fails before
  // text is indexed and the path becomes "/".
  u->path = rest < text.size() && text[rest] == '/' ? text.substr(rest) : "/";
  u->secure = strcasecmp(u->scheme.c_str(), "https") == 0;
  return TRUE;
}

Bool IsHttpScheme(const Url &u) {
  return strcasecmp(u.scheme.c_str(), "http") == 0 || strcasecmp(u.scheme.c_str(), "https") == 0;
}

// "host" or "host:port" when the port is not the scheme's own.
std::string Authority(const Url &u) {
  // http on port 443 gives "h:443", https on port 443 just "h".
  uint32 defaultPort = u.secure ? 443 : 80;
  return u.port == defaultPort ? u.host : u.host + ":" + std::to_string(u.port);
}

}  // namespace

// Any output may be NULL, so a call with all of them NULL only checks the URL, as HttpAIOMgrOpen
// does. Nothing is stored on failure; the caller frees the strings.
Bool HttpParseUrl(const char *url, char **scheme, char **host, uint32 *port, char **path,
                  Bool *secure) {
  Url u;
  if (!ParseUrl(url, &u)) {
    return FALSE;
  }
  if (scheme != NULL) {
    *scheme = Copy(u.scheme);
  }
  if (host != NULL) {
    *host = Copy(u.host);
  }
  if (port != NULL) {
    *port = u.port;
  }
  if (path != NULL) {
    *path = Copy(u.path);
  }
  if (secure != NULL) {
    *secure = u.secure;
  }
  return TRUE;
}

Bool HttpChooseTarget(const char *url, HttpTarget *target) {
  Url origin;
  if (!ParseUrl(url, &origin)) {
    Log("HTTP: Unrecognized URL \"%s\".\n", url != NULL ? url : "");
    return FALSE;
  }
  const char *proxy = NULL;
  if (Config_GetBool(TRUE, "http.useProxy")) {
    // The origin's scheme picks the variable, not the proxy's. An unset or empty one means a
    // direct connection.
    proxy = getenv(origin.secure ? "https_proxy" : "http_proxy");
  }
  Bool viaProxy = proxy != NULL && proxy[0] != '\0';
  const char *targetUrl = viaProxy ? proxy : url;
  Url t;
  if (!ParseUrl(targetUrl, &t) || !IsHttpScheme(t) || (viaProxy && t.path != "/")) {
    Log("HTTP: Unrecognized %sURL \"%s\".\n", viaProxy ? "HTTP proxy " : "", targetUrl);
    return FALSE;
  }
  target->host = t.host;
  target->port = t.port;
  target->viaProxy = viaProxy;
  target->secure = origin.secure;
  target->originHost = origin.host;
  target->originPort = origin.port;
  return TRUE;
}

Bool HttpCreateRequest(const char *url, char **host, uint32 *port, Bool *secure, char **request) {
  HttpTarget target;
  if (!HttpChooseTarget(url, &target)) {
    return FALSE;
  }
  if (host != NULL) {
    *host = Copy(target.host);
  }
  if (port != NULL) {
    *port = target.port;
  }
  if (secure != NULL) {
    *secure = target.secure;
  }
  if (request != NULL) {
    *request = Copy("GET " + std::string(url) + " HTTP/1.0\r\n\r\n");
  }
  return TRUE;
}

char *HttpFormatReadRequest(const char *url, uint64 offset, uint64 count) {
  Url u;
  // The last byte is offset + count - 1, as a range is inclusive: offset 100 with count 50 asks
  // for bytes=100-149. Count 0 would have no last byte, and the second test keeps the sum from
  // wrapping.
  VERIFY(count >= 1 && offset <= UINT64_MAX - (count - 1));
  if (!ParseUrl(url, &u)) {
    return NULL;
  }
  // The URL goes whole (scheme and host too), as a proxy needs it.
  std::string target = (u.secure ? "https://" : "http://") + Authority(u) + u.path;
  char *text = NULL;
  // HTTP/1.0 closes after a reply by default, so Keep-Alive is asked for to reuse the connection.
  // Host names the origin even when the request goes to a proxy.
  if (asprintf(&text,
               "GET %s HTTP/1.0\r\nHost: %s\r\nRange: bytes=%" PRIu64 "-%" PRIu64
               "\r\nConnection: Keep-Alive\r\n\r\n",
               target.c_str(), Authority(u).c_str(), offset, offset + count - 1) < 0) {
    PANIC_MEM_ALLOC();
  }
  return text;
}

Bool HttpHasBody(int status) {
  return status >= 200 && status <= 299;
}

// Returns the first byte after the blank line that ends the header, or NULL when the named line or
// that blank line is not within the len bytes. `value` may be NULL; otherwise its type must match
// the entry in httpKv.
const char *HttpCheckHeader(const char *header, int len, const char *name, void *value) {
  const char *valueStart;
  const char *lineEnd;
  // A negative len is refused first, since the cast would make it a huge size.
  if (len < 0 || !HttpFindHeaderLine(header, (size_t)len, name, &valueStart, &lineEnd)) {
    return NULL;
  }
  const char *end =
      static_cast<const char *>(memmem(lineEnd, (size_t)(header + len - lineEnd), "\r\n\r\n", 4));
  if (end == NULL) {
    return NULL;
  }
  if (value != NULL) {
    for (const HttpKeyValue &kv : httpKv) {
      if (strcmp(kv.key, name) != 0) {
        continue;
      }
      // The pointer leads into the caller's header. It is not cut off at the end of the line and
      // is valid only as long as that buffer.
      if (kv.type == HTTP_HEADER_CHAR) {
        *static_cast<const char **>(value) = valueStart;
      } else {
        int64 v = 0;
        for (const char *c = valueStart; c < lineEnd && *c >= '0' && *c <= '9'; c++) {
          v = v * 10 + (*c - '0');
          // Below this bound v * 10 + 9 still fits in an int64. Past it the remaining digits are
          // not read.
          if (v > (INT64_MAX - 9) / 10) {
            break;
          }
        }
        *static_cast<int64 *>(value) = v;
      }
    }
  }
  return end + 4;
}
