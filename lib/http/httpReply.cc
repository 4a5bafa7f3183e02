// Receiving and checking the reply of one range request.

#include "httpReply.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr size_t kStatusBytes = 12;  // "HTTP/1.1 206"
constexpr int32 kHeaderGrowth = 512;

const char *FindCrlf(const char *from, const char *end) {
  return static_cast<const char *>(memmem(from, (size_t)(end - from), "\r\n", 2));
}

Bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The characters of a header name (RFC 9110 tchar).
Bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
         strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

// Field values and the reason phrase: visible characters, blanks, tabs and
// bytes above 0x7F; no other control character (CR and LF included).
Bool IsValueText(const char *from, const char *end) {
  for (const char *c = from; c < end; c++) {
    uint8 b = (uint8)*c;
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      return FALSE;
    }
  }
  return TRUE;
}

// Reads decimal digits in [*c, end) into *value; FALSE when there are none
// or the number is too large.
Bool ParseNumber(const char **c, const char *end, uint64 *value) {
  const char *start = *c;
  uint64 v = 0;
  for (; *c < end && IsDigit(**c); (*c)++) {
    if (v > (UINT64_MAX - 9) / 10) {
      return FALSE;
    }
    v = v * 10 + (uint64)(**c - '0');
  }
  *value = v;
  return *c > start;
}

const char *TrimBlanks(const char *from, const char *end) {
  while (end > from && (end[-1] == ' ' || end[-1] == '\t')) {
    end--;
  }
  return end;
}

// The status of a status line start ("HTTP/1.x ddd"), or -1.
int ParseStatus(const char *s) {
  if (strncmp(s, "HTTP/1.", 7) != 0 || !IsDigit(s[7]) || s[8] != ' ' || !IsDigit(s[9]) ||
      !IsDigit(s[10]) || !IsDigit(s[11])) {
    return -1;
  }
  return (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
}

// Checks every line of a complete header (`end` just after its blank line)
// and that the framing headers appear once (Transfer-Encoding never).
Bool ValidateHeader(const char *header, const char *end) {
  const char *lineEnd = FindCrlf(header, end);
  if (lineEnd == NULL || ParseStatus(header) < 0 ||
      (lineEnd > header + kStatusBytes && header[kStatusBytes] != ' ') ||
      !IsValueText(header + kStatusBytes, lineEnd)) {
    return FALSE;
  }
  int contentLength = 0;
  int contentRange = 0;
  for (const char *line = lineEnd + 2;; line = lineEnd + 2) {
    lineEnd = FindCrlf(line, end);
    if (lineEnd == NULL) {
      return FALSE;
    }
    if (lineEnd == line) {
      return lineEnd + 2 == end && contentLength == 1 && contentRange == 1;
    }
    const char *colon = line;
    while (colon < lineEnd && IsTokenChar(*colon)) {
      colon++;
    }
    if (colon == line || colon == lineEnd || *colon != ':' || !IsValueText(colon + 1, lineEnd)) {
      return FALSE;
    }
    size_t nameLen = (size_t)(colon - line);
    auto is = [&](const char *name) {
      return nameLen == strlen(name) && strncasecmp(line, name, nameLen) == 0;
    };
    if (is("Content-Length")) {
      contentLength++;
    } else if (is("Content-Range")) {
      contentRange++;
    } else if (is("Transfer-Encoding")) {
      return FALSE;
    }
  }
}

// "bytes first-last/total".
Bool ParseContentRange(const char *value, const char *lineEnd, uint64 *first, uint64 *last,
                       uint64 *total) {
  const char *end = TrimBlanks(value, lineEnd);
  if ((size_t)(end - value) < 6 || strncasecmp(value, "bytes ", 6) != 0) {
    return FALSE;
  }
  const char *c = value + 6;
  if (!ParseNumber(&c, end, first) || c == end || *c++ != '-' || !ParseNumber(&c, end, last) ||
      c == end || *c++ != '/' || !ParseNumber(&c, end, total)) {
    return FALSE;
  }
  return c == end && *first <= *last && *last < *total && *total <= (uint64)INT64_MAX;
}

Bool ParseContentLength(const char *value, const char *lineEnd, uint64 *length) {
  const char *end = TrimBlanks(value, lineEnd);
  const char *c = value;
  return ParseNumber(&c, end, length) && c == end;
}

HttpReplyStep Failed(int error) {
  errno = error;
  return {HttpReplyStep::kFailed, NULL, 0};
}

HttpReplyStep Malformed(const char *what) {
  Warning("HTTPIO:  Error: %s.\n", what);
  return Failed(EPROTO);
}

int StatusErrno(int status) {
  switch (status) {
    case 404:
    case 410:
      return ENOENT;
    case 401:
    case 403:
    case 407:
      return EACCES;
    default:
      return EPROTO;
  }
}

// How many bytes of "\r\n\r\n" the received header already ends with.
size_t PartialHeaderEnd(const char *header, size_t used) {
  for (size_t m = 3; m > 0; m--) {
    if (used >= m && memcmp(header + used - m, "\r\n\r\n", m) == 0) {
      return m;
    }
  }
  return 0;
}

// The next receive of header bytes: never more than could still belong to
// the header and the announced body.
HttpReplyStep NextHeaderReceive(HttpIOCBParam *req) {
  size_t used = (size_t)(req->cursor - req->header);
  uint64 n = 4 - PartialHeaderEnd(req->header, used);
  const char *value;
  const char *lineEnd;
  uint64 announced;
  if (HttpFindHeaderLine(req->header, used, "Content-Length", &value, &lineEnd) &&
      ParseContentLength(value, lineEnd, &announced)) {
    n += std::min<uint64>(announced, kHttpMaxHeader);
  }
  if (used == (size_t)req->alloc) {
    req->alloc += kHeaderGrowth;
    req->header = static_cast<char *>(Util_SafeRealloc(req->header, (size_t)req->alloc));
    req->cursor = req->header + used;
  }
  n = std::min<uint64>(n, (size_t)req->alloc - used);
  return {HttpReplyStep::kMore, req->cursor, (size_t)n};
}

// The header is complete (`end` bytes): check it and start the body.
HttpReplyStep HeaderDone(HttpIOCBParam *req, size_t end) {
  size_t used = (size_t)(req->cursor - req->header);
  const char *value;
  const char *lineEnd;
  uint64 length = 0;
  uint64 first = 0;
  uint64 last = 0;
  uint64 total = 0;
  if (!ValidateHeader(req->header, req->header + end) ||
      !HttpFindHeaderLine(req->header, end, "Content-Length", &value, &lineEnd) ||
      !ParseContentLength(value, lineEnd, &length) ||
      !HttpFindHeaderLine(req->header, end, "Content-Range", &value, &lineEnd) ||
      !ParseContentRange(value, lineEnd, &first, &last, &total)) {
    return Malformed("malformed reply header");
  }
  // Only a size query may get fewer bytes than asked: the whole file.
  Bool exact = first == req->offset && last - first + 1 == req->count;
  Bool wholeSmallFile =
      req->getSize != NULL && first == 0 && last + 1 == total && total < req->count;
  if ((!exact && !wholeSmallFile) || length != last - first + 1) {
    Warning("HTTPIO:  Error: reply holds bytes %llu-%llu/%llu, not the %llu bytes at %llu asked "
            "for.\n",
            (unsigned long long)first, (unsigned long long)last, (unsigned long long)total,
            (unsigned long long)req->count, (unsigned long long)req->offset);
    return Failed(EPROTO);
  }
  req->count = length;
  if (req->getSize != NULL) {
    *req->getSize = (int64)total;
  }
  // Bytes of the body that came with the last header receive.
  size_t after = used - end;
  VERIFY(after <= req->count);
  memcpy(req->buffer, req->header + end, after);
  req->state = HTTP_RECV_DONE;
  req->cursor = reinterpret_cast<char *>(req->buffer) + after;
  if (after == req->count) {
    return {HttpReplyStep::kDone, NULL, 0};
  }
  return {HttpReplyStep::kMore, req->cursor, (size_t)(req->count - after)};
}

}  // namespace

Bool HttpFindHeaderLine(const char *header, size_t len, const char *name, const char **valueStart,
                        const char **lineEnd) {
  const char *end = header + len;
  size_t nameLen = strlen(name);
  const char *line = FindCrlf(header, end);
  while (line != NULL) {
    line += 2;
    const char *e = FindCrlf(line, end);
    if (e == NULL || e == line) {
      return FALSE;
    }
    if ((size_t)(e - line) > nameLen && strncasecmp(line, name, nameLen) == 0 &&
        line[nameLen] == ':') {
      const char *v = line + nameLen + 1;
      while (v < e && (*v == ' ' || *v == '\t')) {
        v++;
      }
      *valueStart = v;
      *lineEnd = e;
      return TRUE;
    }
    line = e;
  }
  return FALSE;
}

HttpReplyStep HttpReplyStart(HttpIOCBParam *req) {
  req->state = HTTP_RECV_NONE;
  req->cursor = req->header;
  return {HttpReplyStep::kMore, req->cursor, kStatusBytes};
}

HttpReplyStep HttpReplyReceived(HttpIOCBParam *req, size_t received) {
  req->cursor += received;
  switch (req->state) {
    case HTTP_RECV_NONE: {
      int status = ParseStatus(req->header);
      if (status < 0) {
        return Malformed("malformed status line");
      }
      if (status != 206) {
        // A reply without the range: an error, or the whole file.
        Warning("HTTPIO:  Error: Recvd errcode %d => no body.\n", status);
        return Failed(StatusErrno(status));
      }
      req->state = HTTP_RECV_PARSE_HEADER;
      return NextHeaderReceive(req);
    }
    case HTTP_RECV_PARSE_HEADER: {
      size_t used = (size_t)(req->cursor - req->header);
      const char *end = static_cast<const char *>(memmem(req->header, used, "\r\n\r\n", 4));
      if (end != NULL) {
        return HeaderDone(req, (size_t)(end + 4 - req->header));
      }
      if (used >= (size_t)kHttpMaxHeader) {
        return Malformed("reply header too long");
      }
      return NextHeaderReceive(req);
    }
    case HTTP_RECV_DONE:
      return {HttpReplyStep::kDone, NULL, 0};
  }
  NOT_REACHED();
}
