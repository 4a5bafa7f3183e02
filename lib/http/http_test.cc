// The HTTP client's texts and its handling of replies, against a scripted
// server (plain and TLS) and openssl s_server.

#include <gtest/gtest.h>
#include <sys/poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configTestHook.h"
#include "hostFaults.h"
#include "httpInt.h"
#include "logCapture.h"
#include "scriptedServer.h"
#include "serverProcess.h"
#include "ssl.h"

namespace {

using testSupport::BackgroundProcess;
using testSupport::FindProgram;
using testSupport::FreePort;
using testSupport::LogCapture;
using testSupport::ScriptedReply;
using testSupport::ScriptedRequest;
using testSupport::ScriptedServer;
using testSupport::StartTlsServer;
using testSupport::TempDir;
using testSupport::TestCertificates;
using testSupport::TrustTestCA;
using testSupport::TunnelProxy;
using testSupport::UntrustTestCA;

// Proxy variables of the environment would send the tests elsewhere.
class NoProxyEnvironment {
 public:
  // The fixtures hold this class as a member, so the variables are gone before SetUp and the test
  // body run. Nothing puts them back, and a test that sets them has to unset them itself.
  NoProxyEnvironment() {
    unsetenv("http_proxy");
    unsetenv("https_proxy");
  }
};

// The expected parts have defaults so that a refused URL needs only its text and false. The table
// test reads them only when ok is true.
struct UrlCase {
  const char *url;
  bool ok;
  const char *scheme = NULL;
  const char *host = NULL;
  uint32 port = 0;
  const char *path = NULL;
  bool secure = false;
};

// The accepted rows fix the defaults: no scheme means http, no port means 80 or 443 by scheme, and
// no path means "/". The refused rows lack a host, have a port that is 0, 65536 or not a number,
// or hold a blank or control character, which could otherwise break out of the request line.
TEST(HttpParseUrl, Table) {
  const UrlCase cases[] = {
      {"http://h/f", true, "http", "h", 80, "/f", false},
      {"https://h/f", true, "https", "h", 443, "/f", true},
      {"h:8080/f", true, "http", "h", 8080, "/f", false},
      {"http://h", true, "http", "h", 80, "/", false},
      {"http://h:81", true, "http", "h", 81, "/", false},
      {"HTTP://h/a/b?c", true, "HTTP", "h", 80, "/a/b?c", false},
      {"ftp://h:21/f", true, "ftp", "h", 21, "/f",
       false},  // with a port the scheme is not examined
      {"ftp://h/f", false},
      {"http:///f", false},
      {"http://:80/f", false},
      {"http://h:x/f", false},
      {"http://h:0/f", false},
      {"http://h:65536/f", false},
      {"http://h/f\r\nX-Injected: 1", false},
      {"http://h/f\nX: 1", false},
      {"http://h/a b", false},
      {"http://h/a\tb", false},
      {"http://h/\x7f", false},
      {"http://h\r/f", false},
  };
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(c.url);
    // Starting from NULL keeps the frees below harmless when a refused URL stores nothing, since
    // free(NULL) does nothing.
    char *scheme = NULL, *host = NULL, *path = NULL;
    uint32 port = 0;
    Bool secure = FALSE;
    ASSERT_EQ(HttpParseUrl(c.url, &scheme, &host, &port, &path, &secure), c.ok);
    if (c.ok) {
      EXPECT_STREQ(scheme, c.scheme);
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
      EXPECT_STREQ(path, c.path);
      EXPECT_EQ(secure, c.secure);
    }
    free(scheme);
    free(host);
    free(path);
  }
  // Each output is optional, so a caller can use the function just to check a URL.
  EXPECT_TRUE(HttpParseUrl("http://h/f", NULL, NULL, NULL, NULL, NULL));
}

// The range sent is inclusive, so its end is offset + count - 1: 4096 + 1000 - 1 = 5095, and a
// single byte at 0 is "0-0". Keep-Alive has to be asked for because an HTTP/1.0 connection
// otherwise ends after one reply. The text belongs to the caller, who frees it.
TEST(HttpFormatReadRequest, RangeHostAndKeepAlive) {
  char *text = HttpFormatReadRequest("http://example.test/dir/disk.vd", 4096, 1000);
  EXPECT_STREQ(text, "GET http://example.test/dir/disk.vd HTTP/1.0\r\nHost: example.test\r\n"
                     "Range: bytes=4096-5095\r\nConnection: Keep-Alive\r\n\r\n");
  free(text);
  // A missing scheme is filled in as http, and a port other than the default stays in both the
  // request line and Host.
  text = HttpFormatReadRequest("h:8080/f", 0, 1);
  EXPECT_STREQ(text, "GET http://h:8080/f HTTP/1.0\r\nHost: h:8080\r\nRange: bytes=0-0\r\n"
                     "Connection: Keep-Alive\r\n\r\n");
  free(text);
  // The default port 443 disappears from the URL and from Host. The offset is above 4294967295, so
  // a 32-bit step anywhere in the formatting would change the printed range.
  text = HttpFormatReadRequest("https://h:443/f", 6000000000ull, 2);
  EXPECT_STREQ(text, "GET https://h/f HTTP/1.0\r\nHost: h\r\nRange: bytes=6000000000-6000000001\r\n"
                     "Connection: Keep-Alive\r\n\r\n");
  free(text);
  // A line break in the URL would end the request line early and turn "X: y" into a header of its
  // own, so the answer is NULL instead of a request.
  EXPECT_EQ(HttpFormatReadRequest("http://h/f\r\nX: y", 0, 1), nullptr);
}

// One call answers two questions: where the body starts, and what value the named header has. The
// X-Note line carries "Content-Length: 9" inside its value to show that a plain substring search
// would find the wrong number.
TEST(HttpCheckHeader, FindsLinesAndTheBody) {
  const char reply[] =
      "HTTP/1.1 206 Partial Content\r\nX-Note: Content-Length: 9\r\nContent-Length: 1000\r\n"
      "Content-Range: bytes 4096-5095/6000000000\r\n\r\nBODY";
  int len = (int)strlen(reply);
  int64 length = 0;
  const char *body = HttpCheckHeader(reply, len, "Content-Length", &length);
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body, "BODY");
  EXPECT_EQ(length, 1000) << "the name counts only at a line start";
  const char *range = NULL;
  EXPECT_EQ(HttpCheckHeader(reply, len, "Content-Range", &range), body);
  // The value is not cut at the end of its line, hence the comparison of a fixed length: 26
  // characters of range plus CR and LF make 28.
  EXPECT_EQ(strncmp(range, "bytes 4096-5095/6000000000\r\n", 28), 0);
  // A header that is absent gives NULL even though the reply has a body, so NULL does not by
  // itself mean that more bytes are needed.
  EXPECT_EQ(HttpCheckHeader(reply, len, "ETag", NULL), nullptr);
  // Without the end of the header there is no body yet.
  EXPECT_EQ(HttpCheckHeader(reply, len - 6, "Content-Length", &length), nullptr);
  // The values 199, 200 and 299 test the edges of the 2xx class. A 404 counts as having no body
  // here even if the server sends an error page with it.
  EXPECT_TRUE(HttpHasBody(200));
  EXPECT_TRUE(HttpHasBody(299));
  EXPECT_FALSE(HttpHasBody(199));
  EXPECT_FALSE(HttpHasBody(404));
}

// The environment and the configuration belong to the whole process, so TearDown clears both;
// otherwise a proxy set by one test would redirect the connections of the next.
class HttpProxyTest : public ::testing::Test {
 protected:
  NoProxyEnvironment env_;
  void TearDown() override {
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    ConfigTestHook_Clear();
  }
};

TEST_F(HttpProxyTest, ProxyVariablesChooseWhereToConnect) {
  char *host = NULL;
  char *request = NULL;
  uint32 port = 0;
  // Starts as TRUE so that the EXPECT_FALSE below proves the call wrote it.
  Bool secure = TRUE;
  ASSERT_TRUE(HttpCreateRequest("http://h/f", &host, &port, &secure, &request));
  EXPECT_STREQ(host, "h");
  EXPECT_EQ(port, 80u);
  EXPECT_FALSE(secure);
  EXPECT_STREQ(request, "GET http://h/f HTTP/1.0\r\n\r\n");
  free(host);
  free(request);

  // Both variables are set at once, with different hosts and ports, so that a mix-up between them
  // shows. One URL ends in "/" and the other does not, and both forms have to be accepted.
  setenv("http_proxy", "http://proxy.test:3128/", 1);
  setenv("https_proxy", "http://tls-proxy.test:3129", 1);
  ASSERT_TRUE(HttpCreateRequest("http://h/f", &host, &port, NULL, NULL));
  EXPECT_STREQ(host, "proxy.test");
  EXPECT_EQ(port, 3128u);
  free(host);
  ASSERT_TRUE(HttpCreateRequest("https://h/f", &host, &port, &secure, NULL));
  EXPECT_STREQ(host, "tls-proxy.test");
  EXPECT_EQ(port, 3129u);
  // The flag describes the target and not the hop to the proxy: the proxy's own URL is plain http,
  // yet the request for an https file stays marked as secure.
  EXPECT_TRUE(secure);
  free(host);

  // The proxy variables are still set at this point, so getting "h" back shows that the
  // configuration switch overrides them.
  ConfigTestHook_Set("http.useProxy", "FALSE");
  ASSERT_TRUE(HttpCreateRequest("http://h/f", &host, &port, NULL, NULL));
  EXPECT_STREQ(host, "h");
  free(host);
}

TEST_F(HttpProxyTest, UnusableUrlsAndProxiesAreRefusedWithALogLine) {
  LogCapture log;
  EXPECT_FALSE(HttpCreateRequest("ftp://h/f", NULL, NULL, NULL, NULL));
  EXPECT_TRUE(log.Logged("HTTP: Unrecognized URL \"ftp://h/f\".\n"));
  EXPECT_FALSE(HttpCreateRequest("ftp://h:21/f", NULL, NULL, NULL, NULL));
  EXPECT_TRUE(log.Logged("HTTP: Unrecognized URL \"ftp://h:21/f\".\n"));
  // A proxy is a host and a port, so a path beyond "/" makes its URL unusable. The request then
  // fails and does not fall back to a direct connection.
  setenv("http_proxy", "http://proxy.test:3128/path", 1);
  EXPECT_FALSE(HttpCreateRequest("http://h/f", NULL, NULL, NULL, NULL));
  EXPECT_TRUE(log.Logged("HTTP: Unrecognized HTTP proxy URL \"http://proxy.test:3128/path\".\n"));
}

// A file for the scripted server to serve.
std::string Pattern(size_t size) {
  // The fixed start value gives the same bytes in every run, and the varied content makes data
  // taken from a wrong offset fail the comparisons.
  std::string s(size, '\0');
  uint32 x = 12345;
  for (char &c : s) {
    // The product is meant to overflow: uint32 arithmetic wraps modulo 2^32, which is part of the
    // generator.
    x = x * 1103515245 + 12345;
    // The low bits of such a generator repeat quickly; its lowest byte would come back every 256
    // steps. Bits 16 to 23 have a period far longer than the 100000 bytes the tests use.
    c = (char)(x >> 16);
  }
  return s;
}

// Base of the tests that talk to a server. A test starts its server, calls Connect once, which
// stores the connection in conn_, and then reads through Read or Http_Read. The server's script
// usually cuts its replies from file_, so the expected data is a substr of the same string.
// Polling is set up before a connection exists and ends after it is freed.
class HttpClientTest : public ::testing::Test {
 protected:
  NoProxyEnvironment env_;
  std::string file_ = Pattern(100000);
  HttpConnection *conn_ = NULL;

  void SetUp() override { Poll_InitDefault(); }
  // The connection is freed before Poll_Exit, while polling still exists. A test that frees conn_
  // itself has to set it to NULL, or it would be freed twice here.
  void TearDown() override {
    if (conn_ != NULL) {
      HttpFreeConnection(conn_);
    }
    Poll_Exit();
  }
  // The connection is stored before the attempt, so TearDown frees it even when the connect fails.
  // A second call overwrites conn_, so the earlier connection has to be freed first.
  int Connect(const std::string &url) {
    conn_ = HttpNewConnection(url.c_str());
    return Http_Connect(conn_, url.c_str());
  }
  // A synchronous read; the bytes, or "" with *ok false.
  std::string Read(const std::string &url, uint64 offset, uint64 count, bool *ok) {
    // The fill byte makes untouched parts of the buffer visible. The buffer is returned after a
    // failure too, at its full length, which lets a test check that a failed read wrote nothing.
    std::string buf(count, '\xEE');
    // Cleared so that a value found after the call was set during this read. The NULL callback
    // below is what makes the read synchronous.
    errno = 0;
    *ok = Http_Read(conn_, url.c_str(), offset, buf.data(), count, NULL, NULL) == 0;
    return buf;
  }
};

// Checks the exact bytes of a request on the wire, then makes a size query on the same connection.
// The count of connections at the end shows that the query reused it.
TEST_F(HttpClientTest, RequestTextAndDataOfASynchronousRead) {
  ScriptedServer server(
      [&](const ScriptedRequest &r, int) { return ScriptedServer::Partial(file_, r); });
  std::string url = server.Url("disk.vd");
  ASSERT_EQ(Connect(url), 0);
  bool ok;
  EXPECT_EQ(Read(url, 4096, 1000, &ok), file_.substr(4096, 1000));
  EXPECT_TRUE(ok);
  ASSERT_EQ(server.requests().size(), 1u);
  std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.requests()[0].text, "GET http://" + authority +
                                           "/disk.vd HTTP/1.0\r\nHost: " + authority +
                                           "\r\nRange: bytes=4096-5095\r\n"
                                           "Connection: Keep-Alive\r\n\r\n");
  int64 size = 0;
  EXPECT_EQ(Http_GetFileSize(conn_, url.c_str(), &size), 0);
  EXPECT_EQ(size, (int64)file_.size());
  EXPECT_EQ(server.connections(), 1) << "one kept-alive connection";
}

// The reply has to cover bytes 0-3 exactly: HeaderDone lets a size query have fewer bytes than
// asked only if the whole file is smaller than the query. The total does not fit in 32 bits, where
// it would become 1705032704.
TEST_F(HttpClientTest, SizeAboveFourGigabytesIsReadWhole) {
  ScriptedServer server([](const ScriptedRequest &, int) {
    return ScriptedReply{"HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n"
                         "Content-Range: bytes 0-3/6000000000\r\n\r\nabcd"};
  });
  ASSERT_EQ(Connect(server.Url("big")), 0);
  int64 size = 0;
  EXPECT_EQ(Http_GetFileSize(conn_, server.Url("big").c_str(), &size), 0);
  EXPECT_EQ(size, 6000000000);
}

// HeaderDone accepts this reply for a size query because it starts at 0, ends at the last byte (1
// + 1 == 2) and the total of 2 is below the count asked for. A plain read has no getSize, so the
// same reply fails the exact range check.
TEST_F(HttpClientTest, SizeOfAFileShorterThanTheQuery) {
  ScriptedServer server([](const ScriptedRequest &, int) {
    return ScriptedReply{"HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n"
                         "Content-Range: bytes 0-1/2\r\n\r\nab"};
  });
  ASSERT_EQ(Connect(server.Url("tiny")), 0);
  int64 size = 0;
  EXPECT_EQ(Http_GetFileSize(conn_, server.Url("tiny").c_str(), &size), 0);
  EXPECT_EQ(size, 2);
  // A read of 4 bytes gets the same short reply: an error.
  bool ok;
  Read(server.Url("tiny"), 0, 4, &ok);
  EXPECT_FALSE(ok);
}

// Replies that must fail the request, never give data.
struct BadReply {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; the file and
  // the request reach them as arguments.
  std::string (*make)(const std::string &file, const ScriptedRequest &r);
  int expectErrno;  // 0: any
};

// Each line in `lines` must bring its own CRLF. The CRLF added last is the blank line that ends
// the header, and the caller appends the body after it.
std::string Head(const char *status, const std::string &lines) {
  return std::string("HTTP/1.1 ") + status + "\r\n" + lines + "\r\n";
}
// Both ends of a range are inclusive: for 1000-1049 the length is 1049 - 1000 + 1 = 50.
std::string RangeLines(const ScriptedRequest &r, size_t total) {
  return "Content-Length: " + std::to_string(r.last - r.first + 1) + "\r\nContent-Range: bytes " +
         std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(total) +
         "\r\n";
}
std::string Body(const std::string &file, const ScriptedRequest &r) {
  return file.substr(r.first, r.last - r.first + 1);
}

// Each row breaks one rule and keeps the rest of the reply plausible, so that the rule in its name
// is what refuses it. The expected errno comes from StatusErrno for a status other than 206, and
// is EPROTO for a bad header or range.
const BadReply kBadReplies[] = {
    {"ServerIgnoresTheRange",
     [](const std::string &f, const ScriptedRequest &) {
       // Fails on the status alone, before the header is read, so the whole file is left unread on
       // the connection.
       return Head("200 OK", "Content-Length: " + std::to_string(f.size()) + "\r\n") + f;
     },
     EPROTO},
    {"NotFoundWithABody",
     [](const std::string &, const ScriptedRequest &) {
       // The body is exactly the 20 bytes announced. Those bytes are what the next read must not
       // mistake for its own reply.
       return Head("404 Not Found", "Content-Length: 20\r\n") + "<html>missing</html>";
     },
     ENOENT},
    {"RangeNotSatisfiableWithABody",
     [](const std::string &f, const ScriptedRequest &) {
       return Head("416 Range Not Satisfiable", "Content-Length: 10\r\nContent-Range: bytes */" +
                                                    std::to_string(f.size()) + "\r\n") +
              "0123456789";
     },
     EPROTO},
    {"ShortReplyAtEndOfFile",
     [](const std::string &f, const ScriptedRequest &r) {
       ScriptedRequest shorter = r;
       // For the read of 1000-1049 this gives 1000 + 49 / 2 = 1024, so 25 bytes. Length and range
       // agree with each other, and the comparison with the requested count is what fails.
       shorter.last = r.first + (r.last - r.first) / 2;
       return Head("206 Partial Content", RangeLines(shorter, f.size())) + Body(f, shorter);
     },
     EPROTO},
    {"OtherBytesThanAsked",
     [](const std::string &f, const ScriptedRequest &r) {
       ScriptedRequest other = r;
       // Shifting both ends keeps the count right, so only the comparison of the first byte with
       // the requested offset can notice it.
       other.first += 1;
       other.last += 1;
       return Head("206 Partial Content", RangeLines(other, f.size())) + Body(f, other);
     },
     EPROTO},
    {"ContentLengthDisagreesWithRange",
     [](const std::string &f, const ScriptedRequest &r) {
       // The range is the one asked for, but 3 bytes are announced for 50. The check runs before
       // HeaderDone copies body bytes, so "abc" never gets to the buffer.
       return Head("206 Partial Content",
                   "Content-Length: 3\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
                       std::to_string(r.last) + "/" + std::to_string(f.size()) + "\r\n") +
              "abc";
     },
     EPROTO},
    {"BareLineFeed",
     [](const std::string &f, const ScriptedRequest &r) {
       // Lines are split at CRLF only, so this is a single line whose value contains a line feed,
       // and IsValueText refuses that. Taking it as two lines would let peers disagree about which
       // headers exist.
       return Head("206 Partial Content", "X-A: 1\nX-B: 2\r\n" + RangeLines(r, f.size())) +
              Body(f, r);
     },
     EPROTO},
    {"FoldedLine",
     [](const std::string &f, const ScriptedRequest &r) {
       // The continuation starts with a blank, which cannot be part of a header name, so
       // ValidateHeader finds an empty name and refuses the line.
       return Head("206 Partial Content", RangeLines(r, f.size()) + "X-A: 1\r\n  folded\r\n") +
              Body(f, r);
     },
     EPROTO},
    {"LineWithoutColon",
     [](const std::string &f, const ScriptedRequest &r) {
       // The scan for the name stops at the blank after "Garbage", where a colon would have to be.
       return Head("206 Partial Content", "Garbage line\r\n" + RangeLines(r, f.size())) +
              Body(f, r);
     },
     EPROTO},
    {"ControlCharacterInValue",
     [](const std::string &f, const ScriptedRequest &r) {
       // The hex escape ends at "z" because that is not a hex digit; a letter from a to f in its
       // place would become part of the escape.
       return Head("206 Partial Content",
                   std::string("X-A: a\x01z\r\n") + RangeLines(r, f.size())) +
              Body(f, r);
     },
     EPROTO},
    {"TwoContentLengths",
     [](const std::string &f, const ScriptedRequest &r) {
       // The correct length comes first, and HttpFindHeaderLine returns the first match. Only the
       // count kept by ValidateHeader notices the second one.
       return Head("206 Partial Content", RangeLines(r, f.size()) + "Content-Length: 1\r\n") +
              Body(f, r);
     },
     EPROTO},
    {"ChunkedTransfer",
     [](const std::string &f, const ScriptedRequest &r) {
       // Length and range are both right, yet the line is refused at once: with chunked framing
       // the bytes after the header would not be the bare file data.
       return Head("206 Partial Content",
                   "Transfer-Encoding: chunked\r\n" + RangeLines(r, f.size())) +
              Body(f, r);
     },
     EPROTO},
    {"NoContentRange",
     [](const std::string &, const ScriptedRequest &r) {
       // The body has the right length, so without the required Content-Range these bytes could
       // pass for the file's data.
       return Head("206 Partial Content",
                   "Content-Length: " + std::to_string(r.last - r.first + 1) + "\r\n") +
              std::string(r.last - r.first + 1, 'x');
     },
     EPROTO},
    {"MalformedStatusLine",
     [](const std::string &, const ScriptedRequest &) { return std::string("ICY 206 OK\r\n\r\n"); },
     EPROTO},
    {"RangeMalformed",
     [](const std::string &f, const ScriptedRequest &r) {
       // "bytes=" is the form used in a request; a reply needs "bytes " and a total. Both headers
       // appear once, so ValidateHeader passes and ParseContentRange is what refuses it.
       return Head("206 Partial Content",
                   "Content-Length: " + std::to_string(r.last - r.first + 1) +
                       "\r\nContent-Range: bytes=" + std::to_string(r.first) + "-" +
                       std::to_string(r.last) + "\r\n") +
              Body(f, r);
     },
     EPROTO},
};

class HttpBadReplyTest : public HttpClientTest, public ::testing::WithParamInterface<BadReply> {};

// Every read first gets the bad reply, then good ones: the failing read
// leaves nothing behind that the next read could take for its reply.
TEST_P(HttpBadReplyTest, FailsTheReadAndTheNextReadIsRight) {
  const BadReply &bad = GetParam();
  ScriptedServer server([&](const ScriptedRequest &r, int index) {
    return index == 0 ? ScriptedReply{bad.make(file_, r)} : ScriptedServer::Partial(file_, r);
  });
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  bool ok = true;
  std::string got = Read(url, 1000, 50, &ok);
  EXPECT_FALSE(ok);
  if (bad.expectErrno != 0) {
    EXPECT_EQ(errno, bad.expectErrno);
  }
  // Holds because HeaderDone copies the body bytes that came with the header only after all its
  // checks have passed.
  EXPECT_EQ(got, std::string(50, '\xEE')) << "no byte of a bad reply reaches the buffer";
  // Offset and length both differ from the first read, so bytes left over from the bad reply could
  // not match.
  got = Read(url, 2000, 60, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, file_.substr(2000, 60));
}

INSTANTIATE_TEST_SUITE_P(Replies, HttpBadReplyTest, ::testing::ValuesIn(kBadReplies),
                         [](const auto &info) { return std::string(info.param.name); });

// The header is complete and correct, and 90 of the 100 body bytes arrive before the connection
// closes. Some data may therefore be in the buffer already, which is why only the result is
// checked.
TEST_F(HttpClientTest, ShortBodyThenCloseIsAnError) {
  ScriptedServer server([&](const ScriptedRequest &r, int) {
    std::string whole = ScriptedServer::Partial(file_, r).bytes;
    return ScriptedReply{whole.substr(0, whole.size() - 10), true};
  });
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  bool ok = true;
  Read(url, 0, 100, &ok);
  EXPECT_FALSE(ok);
}

// Records one asynchronous read. The starting values of bytes and error are ones that no
// completion in these tests reports, so a callback that never ran cannot look like a success or a
// failure. The object must stay in place until its read has completed.
struct Completion {
  int calls = 0;
  int64 bytes = -1;
  int32 error = 1;
  int err = 0;
  std::vector<int> *order = NULL;
  int id = 0;
};
// errno carries the reason of a failure only while the callback runs, so it is saved here, ahead
// of push_back, which may allocate and change it. Counting the calls lets tests prove that a
// request completes exactly once.
void OnRead(void *data, int64 bytes, int32 error) {
  auto *c = static_cast<Completion *>(data);
  c->calls++;
  c->bytes = bytes;
  c->error = error;
  c->err = errno;
  if (c->order != NULL) {
    c->order->push_back(c->id);
  }
}

// Queues three asynchronous reads of `size` bytes at 0, 1000 and 2000 into
// buffers of 0xEE; their completions note their order.
void QueueThreeReads(HttpConnection *conn, const std::string &url, uint64 size, Completion c[3],
                     std::string buf[3], std::vector<int> *order) {
  for (int i = 0; i < 3; i++) {
    c[i].order = order;
    c[i].id = i;
    buf[i].assign(size, '\xEE');
    // From here until the read completes the buffer must not be resized or moved, as the request
    // holds a pointer into it. If this ASSERT fails it leaves just this helper, and the calling
    // test goes on.
    ASSERT_EQ(Http_Read(conn, url.c_str(), 1000 * i, buf[i].data(), size, OnRead, &c[i]), 0);
  }
}

TEST_F(HttpClientTest, PipelinedErrorFailsOnlyItsRequest) {
  // The second of three replies is a 404 with a body.
  ScriptedServer server([&](const ScriptedRequest &r, int index) {
    // The 404 sits between two good replies, and its 9 body bytes arrive where the third reply
    // would be expected. The third read still has to get its own data.
    if (index == 1) {
      return ScriptedReply{Head("404 Not Found", "Content-Length: 9\r\n") + "not found"};
    }
    return ScriptedServer::Partial(file_, r);
  });
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  std::vector<int> order;
  Completion c[3];
  std::string buf[3];
  QueueThreeReads(conn_, url, 100, c, buf, &order);
  for (const Completion &x : c) {
    EXPECT_EQ(x.calls, 0) << "nothing completes before the wait";
  }
  // The result tells whether there was anything to wait for: TRUE while the three reads are
  // pending, FALSE once they have completed.
  EXPECT_TRUE(Http_Wait(conn_));
  EXPECT_FALSE(Http_Wait(conn_));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(c[0].error, 0);
  EXPECT_EQ(buf[0], file_.substr(0, 100));
  EXPECT_EQ(c[1].error, -1);
  EXPECT_EQ(c[1].bytes, 0);
  EXPECT_EQ(c[1].err, ENOENT);
  EXPECT_EQ(buf[1], std::string(100, '\xEE'));
  EXPECT_EQ(c[2].error, 0);
  EXPECT_EQ(buf[2], file_.substr(2000, 100));
}

// Replies on a connection come in the order of the requests, so the synchronous read cannot get
// its own before the queued one is finished. The callback has therefore run when Read returns,
// without a call of Http_Wait.
TEST_F(HttpClientTest, SynchronousReadFinishesThePipelineFirst) {
  ScriptedServer server(
      [&](const ScriptedRequest &r, int) { return ScriptedServer::Partial(file_, r); });
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  Completion c;
  std::string a(10, '\0');
  ASSERT_EQ(Http_Read(conn_, url.c_str(), 10, a.data(), 10, OnRead, &c), 0);
  bool ok;
  EXPECT_EQ(Read(url, 500, 20, &ok), file_.substr(500, 20));
  EXPECT_TRUE(ok);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(a, file_.substr(10, 10));
}

// The server answers one request per connection, so the requests pipelined behind it get no reply
// there and need another connection. None of them may fail for that, and the reads afterwards must
// still work.
TEST_F(HttpClientTest, ServerThatClosesEveryConnectionIsReconnected) {
  ScriptedServer server([&](const ScriptedRequest &r, int) {
    ScriptedReply reply = ScriptedServer::Partial(file_, r);
    reply.close = true;
    return reply;
  });
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  Completion c[4];
  std::string buf[4];
  for (int i = 0; i < 4; i++) {
    buf[i].assign(64, '\0');
    ASSERT_EQ(Http_Read(conn_, url.c_str(), 64 * i, buf[i].data(), 64, OnRead, &c[i]), 0);
  }
  Http_Wait(conn_);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(c[i].error, 0) << i;
    EXPECT_EQ(buf[i], file_.substr(64 * i, 64)) << i;
  }
  bool ok;
  EXPECT_EQ(Read(url, 7, 9, &ok), file_.substr(7, 9));
  EXPECT_TRUE(ok);
}

// The counterpart of the test above: every connection closes without a single byte. Reconnecting
// must come to an end, with one failing callback for the queued read and an error for the
// synchronous one.
TEST_F(HttpClientTest, ServerThatStopsAnsweringFailsTheRequestsInTheEnd) {
  ScriptedServer server([&](const ScriptedRequest &, int) { return ScriptedReply{"", true}; });
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  Completion c;
  std::string buf(8, '\0');
  ASSERT_EQ(Http_Read(conn_, url.c_str(), 0, buf.data(), 8, OnRead, &c), 0);
  Http_Wait(conn_);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.error, -1);
  bool ok = true;
  Read(url, 0, 8, &ok);
  EXPECT_FALSE(ok);
}

// Servers that hold a request: each first reply is slow, the later ones
// are good. With a request timeout of 1 s the slow request fails with
// ETIMEDOUT, once (it is not sent again), and the next request on the
// connection gets its own bytes.
struct SlowReply {
  const char *name;
  // Returns a whole ScriptedReply and not just text, because a row may need to set the delay
  // between bytes.
  ScriptedReply (*make)(const std::string &file, const ScriptedRequest &r);
};

const SlowReply kSlowReplies[] = {
    {"SilentKeptAliveConnection",
     [](const std::string &, const ScriptedRequest &) { return ScriptedReply{""}; }},
    {"OneByteEvery10ms",
     [](const std::string &f, const ScriptedRequest &r) {
       ScriptedReply reply = ScriptedServer::Partial(f, r);
       // At 10 ms a byte, the 1000 bytes of data alone take 10 s, well over the limit of 1 s.
       // Bytes keep arriving all the time, so a timer restarted by each receive would never run
       // out.
       reply.byteDelayMs = 10;
       return reply;
     }},
    {"ContentLengthBeyondTheBody",
     [](const std::string &f, const ScriptedRequest &r) {
       // The header is valid and 990 of 1000 bytes come, but the connection stays open, so neither
       // an error nor a close ends the wait; the deadline has to.
       std::string whole = ScriptedServer::Partial(f, r).bytes;
       return ScriptedReply{whole.substr(0, whole.size() - 10)};
     }},
};

// Runs each test against each slow server with a limit of one second. TearDown takes the setting
// back so that it does not reach later tests.
class HttpSlowServerTest : public HttpClientTest, public ::testing::WithParamInterface<SlowReply> {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    ConfigTestHook_Set("http.requestTimeout", "1");
  }
  void TearDown() override {
    HttpClientTest::TearDown();
    ConfigTestHook_Set("http.requestTimeout", NULL);
  }
  ScriptedServer::Script Script() {
    return [this](const ScriptedRequest &r, int index) {
      // A second sending of the slow request would get a quick, good reply and hide the timeout,
      // so the tests also check the number of requests.
      return index == 0 ? GetParam().make(file_, r) : ScriptedServer::Partial(file_, r);
    };
  }
};

TEST_P(HttpSlowServerTest, SynchronousReadTimesOut) {
  ScriptedServer server(Script());
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  LogCapture capture;
  bool ok = true;
  std::string got = Read(url, 0, 1000, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(capture.Logged("HTTP: no reply from 127.0.0.1 for bytes 0-999 within 1 s.\n"));
  // Counted before the next read, which adds its own request and brings the total to 2.
  EXPECT_EQ(server.requests().size(), 1u) << "a timed-out request is not sent again";
  EXPECT_EQ(Read(url, 3000, 100, &ok), file_.substr(3000, 100));
  EXPECT_TRUE(ok);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_P(HttpSlowServerTest, PipelinedReadTimesOut) {
  ScriptedServer server(Script());
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  Completion c;
  std::string buf(1000, '\xEE');
  ASSERT_EQ(Http_Read(conn_, url.c_str(), 0, buf.data(), buf.size(), OnRead, &c), 0);
  EXPECT_TRUE(Http_Wait(conn_));
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.error, -1);
  // A failed read reports 0 bytes even if part of the body had arrived, as with the server that
  // stops 10 bytes short.
  EXPECT_EQ(c.bytes, 0);
  EXPECT_EQ(c.err, ETIMEDOUT);
  EXPECT_EQ(server.requests().size(), 1u) << "a timed-out request is not sent again";
  Completion next;
  std::string data(100, '\0');
  ASSERT_EQ(Http_Read(conn_, url.c_str(), 5000, data.data(), data.size(), OnRead, &next), 0);
  EXPECT_TRUE(Http_Wait(conn_));
  EXPECT_EQ(next.error, 0);
  EXPECT_EQ(data, file_.substr(5000, 100));
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpSlowServerTest, ::testing::ValuesIn(kSlowReplies),
                         [](const auto &info) { return std::string(info.param.name); });

// A request's time runs from when it was made: requests pipelined behind
// one that the server holds time out with it, each once. The connection
// then serves the next request.
TEST_F(HttpClientTest, RequestsPipelinedBehindAHeldOneTimeOutWithIt) {
  ConfigTestHook_Set("http.requestTimeout", "1");
  // The three pipelined reads are slow, wherever they are sent.
  ScriptedServer server([&](const ScriptedRequest &r, int) {
    ScriptedReply reply = ScriptedServer::Partial(file_, r);
    // The choice goes by offset and not by index, so the reads at 0, 1000 and 2000 stay slow even
    // if they are sent again on another connection, while the read at 5007 is answered at full
    // speed.
    reply.byteDelayMs = r.first < 3000 ? 10 : 0;
    return reply;
  });
  std::string url = server.Url("f");
  ASSERT_EQ(Connect(url), 0);
  std::vector<int> order;
  Completion c[3];
  std::string buf[3];
  QueueThreeReads(conn_, url, 1000, c, buf, &order);
  EXPECT_TRUE(Http_Wait(conn_));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const Completion &x : c) {
    EXPECT_EQ(x.error, -1);
    EXPECT_EQ(x.err, ETIMEDOUT);
  }
  bool ok;
  EXPECT_EQ(Read(url, 5007, 9, &ok), file_.substr(5007, 9));
  EXPECT_TRUE(ok);
  ConfigTestHook_Set("http.requestTimeout", NULL);
}

// Nothing listens on the port, so the connect itself is refused and the caller finds the system's
// errno unchanged.
TEST_F(HttpClientTest, RefusedPortFailsTheConnect) {
  std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/f";
  EXPECT_EQ(Connect(url), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(HttpClientTest, HttpsIsNeverSentInTheClear) {
  // A plain server on the port of an "https" URL.
  ScriptedServer server(
      [&](const ScriptedRequest &r, int) { return ScriptedServer::Partial(file_, r); });
  // Built by hand to put the https scheme on the port of a plain server. The TLS handshake cannot
  // succeed there, and the client must not fall back to sending the request unencrypted.
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/f";
  SSL_Init(NULL, NULL, NULL);
  EXPECT_EQ(Connect(url), -1);
  EXPECT_TRUE(server.requests().empty());
  // An empty list of requests would not reveal a fragment of one, so the server's stray text is
  // searched for GET as well.
  EXPECT_EQ(server.stray().find("GET"), std::string::npos);
  SSL_Exit();
}

// A peer that takes connections and says nothing until the test ends.
class SilentPeer : public testSupport::LoopbackService {
 public:
  SilentPeer() {
    Start([this](int) {
      // The handler keeps its connection open by sleeping without a time limit until the stop
      // descriptor becomes readable, so the client sees neither data nor a close.
      pollfd stop = {stopFd(), POLLIN, 0};
      (void)poll(&stop, 1, -1);
    });
  }
  // The service is stopped here, while the object that the handler captured is still complete.
  ~SilentPeer() { Stop(); }
};

// The handshake of an "https" connection is part of the request that
// needs it: a peer that never answers it fails the connect at the
// request's deadline, with ETIMEDOUT.
TEST_F(HttpClientTest, SilentTlsPeerTimesOutAtTheRequestsDeadline) {
  ConfigTestHook_Set("http.requestTimeout", "1");
  SSL_Init(NULL, NULL, NULL);
  SilentPeer peer;
  // The peer accepts the TCP connection, so the attempt gets as far as the handshake and hangs
  // there. That is why the error is ETIMEDOUT and not the ECONNREFUSED of a closed port.
  std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/f";
  LogCapture capture;
  EXPECT_EQ(Connect(url), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(capture.Logged("the handshake timed out")) << capture.logs();
  SSL_Exit();
  ConfigTestHook_Set("http.requestTimeout", NULL);
}

// TLS peers: a certificate from a test CA that the client trusts.
class HttpTlsTest : public HttpClientTest {
 protected:
  const TestCertificates *certs_ = NULL;
  TempDir dir_;

  void SetUp() override {
    if (FindProgram("openssl").empty()) {
      // The macro also returns from SetUp, so the steps below are left out and the test body does
      // not run.
      GTEST_SKIP() << "the openssl command is not installed";
    }
    certs_ = &TrustTestCA();
    ASSERT_TRUE(certs_->ok());
    SSL_Init(NULL, NULL, NULL);
    HttpClientTest::SetUp();
  }
  // Undoes SetUp in reverse order, so that the connection, which may hold TLS state, is freed
  // before SSL_Exit.
  void TearDown() override {
    HttpClientTest::TearDown();
    SSL_Exit();
    UntrustTestCA();
  }
  // openssl s_server with the certificate `name`; its URL for `host`.
  std::string Serve(BackgroundProcess *server, const std::string &name, const std::string &host) {
    int port = StartTlsServer(server, *certs_, name, {"-WWW"}, dir_.File("s_server.log"));
    // A function that returns a value cannot use ASSERT, so a server that did not start is
    // reported here and the connect that follows fails as well.
    EXPECT_NE(port, 0);
    return "https://" + host + ":" + std::to_string(port) + "/ca.pem";
  }
};

// The same certificate has to match both the name and the address, so the URL's host is checked in
// either form.
TEST_F(HttpTlsTest, TrustedCertificateIsAccepted) {
  BackgroundProcess server;
  EXPECT_EQ(Connect(Serve(&server, "localhost", "localhost")), 0);
  HttpFreeConnection(conn_);
  // Without this reset, a failure to replace conn_ would leave TearDown with a pointer already
  // freed.
  conn_ = NULL;
  EXPECT_EQ(Connect(Serve(&server, "localhost", "127.0.0.1")), 0);
}

TEST_F(HttpTlsTest, SelfSignedCertificateIsRefused) {
  BackgroundProcess server;
  EXPECT_EQ(Connect(Serve(&server, "selfsigned", "localhost")), -1);
}

// Being issued by a trusted CA is not enough: the name in the certificate must also match the host
// in the URL.
TEST_F(HttpTlsTest, CertificateForAnotherHostIsRefused) {
  BackgroundProcess server;
  EXPECT_EQ(Connect(Serve(&server, "other.example", "localhost")), -1);
}

TEST_F(HttpTlsTest, RangesAreReadOverTls) {
  // The scripted server runs in this process, so its certificate and key are set through the same
  // SSL module that the client uses.
  SSL_SetCerts(certs_->Path("localhost.pem").c_str(), certs_->Path("localhost.key").c_str());
  ScriptedServer server(
      [&](const ScriptedRequest &r, int) { return ScriptedServer::Partial(file_, r); }, true);
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/f";
  ASSERT_EQ(Connect(url), 0);
  Completion c[3];
  std::string buf[3];
  for (int i = 0; i < 3; i++) {
    buf[i].assign(5000, '\0');
    ASSERT_EQ(Http_Read(conn_, url.c_str(), 7000 * i, buf[i].data(), 5000, OnRead, &c[i]), 0);
  }
  Http_Wait(conn_);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(c[i].error, 0);
    EXPECT_EQ(buf[i], file_.substr(7000 * i, 5000));
  }
  bool ok;
  // Ends exactly at the last byte of the file: 99990 + 10 = 100000.
  EXPECT_EQ(Read(url, 99990, 10, &ok), file_.substr(99990, 10));
  EXPECT_TRUE(ok);
  // Three pipelined reads and one synchronous read make four, so nothing was sent twice.
  ASSERT_EQ(server.requests().size(), 4u);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(server.requests()[0].text.rfind("GET https://localhost:", 0), 0u);
}

TEST_F(HttpTlsTest, HttpsGoesThroughATunnelOfTheProxy) {
  SSL_SetCerts(certs_->Path("localhost.pem").c_str(), certs_->Path("localhost.key").c_str());
  ScriptedServer server(
      [&](const ScriptedRequest &r, int) { return ScriptedServer::Partial(file_, r); }, true);
  TunnelProxy proxy;
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/f";
  ASSERT_EQ(Connect(url), 0);
  bool ok;
  EXPECT_EQ(Read(url, 300, 700, &ok), file_.substr(300, 700));
  EXPECT_TRUE(ok);
  // The proxy sees a single request, the CONNECT. The GET travels encrypted inside the tunnel, and
  // the CONNECT names the target's host and port so that the proxy knows where to lead it.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.0");
  unsetenv("https_proxy");
}

TEST_F(HttpTlsTest, RefusedTunnelFailsTheConnect) {
  TunnelProxy proxy(true);
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // Nothing has to listen on port 443, because the proxy turns the tunnel down before the target
  // is involved. The count below shows that the client did ask the proxy, and only once.
  EXPECT_EQ(Connect("https://localhost:443/f"), -1);
  EXPECT_EQ(proxy.requests().size(), 1u);
  unsetenv("https_proxy");
}

}  // namespace
