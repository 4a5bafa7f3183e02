// Replies to range requests: the strict reading of the status line and
// header, and the steps that receive one reply.
//
// A reply is taken as data only when its status is 206, its header lines
// are well formed (no folded or bare-LF lines, no control characters, at
// most kHttpMaxHeader bytes), it has one Content-Length and one
// Content-Range and no Transfer-Encoding, and the range is exactly the one
// asked for (a size query may get fewer bytes at the end of the file).
// Nothing is ever received past the end of the reply: before the header
// end is seen, each receive asks for no more than could still belong to the
// header and the body that Content-Length announced.
#ifndef HTTP_REPLY_H
#define HTTP_REPLY_H

#include <cstddef>

#include "httpInt.h"

// Finds the complete header line `name` (any case) after the status line
// within the first `len` bytes: its value (after ':' and blanks) and the
// CR that ends the line.
[[nodiscard]] Bool HttpFindHeaderLine(const char *header, size_t len, const char *name,
                                      const char **valueStart, const char **lineEnd);

// What the receiver does next.
struct HttpReplyStep {
  enum Kind {
    kMore,    // receive exactly `n` bytes at `where`, then call HttpReplyReceived
    kDone,    // the reply is complete and matched the request
    kFailed,  // the request failed (errno says why); the connection holds
              // unread bytes of the reply
  } kind;
  char *where;
  size_t n;
};

// Starts receiving the reply of `req` from its status line.
HttpReplyStep HttpReplyStart(HttpIOCBParam *req);
// Takes `received` bytes just put at req->cursor.
HttpReplyStep HttpReplyReceived(HttpIOCBParam *req, size_t received);

#endif
