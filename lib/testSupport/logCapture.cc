// Collects Log and Warning lines through the log's handlers, and posted
// messages through the message callbacks.

#include "logCapture.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"

namespace testSupport {

namespace {

// The handlers receive no context pointer, so the text is kept here, shared by all captures: a new
// capture clears what an earlier one of its kind collected.
std::string capturedPosts;
std::string capturedLogs;
std::string capturedWarnings;

void Append(std::string *to, const char *fmt, va_list args) {
  char buf[4096];
  // A message longer than 4095 characters is cut there; vsnprintf still terminates it.
  vsnprintf(buf, sizeof buf, fmt, args);
  *to += buf;
}

void CaptureLog(const char *fmt, va_list args) {
  Append(&capturedLogs, fmt, args);
}

void CaptureWarning(const char *fmt, va_list args) {
  Append(&capturedWarnings, fmt, args);
}

void PrintToStderr(const char *fmt, va_list args) {
  vfprintf(stderr, fmt, args);
}

}  // namespace

LogCapture::LogCapture() {
  // The texts are cleared on construction, not destruction, so each capture starts empty.
  capturedLogs.clear();
  capturedWarnings.clear();
  Log_RegisterBasicFunctions(CaptureLog, CaptureWarning);
}

LogCapture::~LogCapture() {
  Log_RegisterBasicFunctions(NULL, NULL);
}

const std::string &LogCapture::logs() const {
  return capturedLogs;
}

const std::string &LogCapture::warnings() const {
  return capturedWarnings;
}

void DiagnosticsToStderr() {
  DiskLib_RegisterBasicFunctions(PrintToStderr, NULL, NULL);
  Log_RegisterBasicFunctions(PrintToStderr, PrintToStderr);
}

PostCapture::PostCapture() {
  capturedPosts.clear();
  Msg_GetCallback(&saved_);
  // Only the post callback is replaced; the others stay as they were. The destructor puts the
  // saved set back, so nested captures must end in reverse order.
  MsgCallback callbacks = saved_;
  callbacks.post = [](MsgSeverity, const char *, const char *text) { capturedPosts += text; };
  Msg_SetCallback(&callbacks);
}

PostCapture::~PostCapture() {
  Msg_SetCallback(&saved_);
}

const std::string &PostCapture::text() const {
  return capturedPosts;
}

void PostCapture::Clear() {
  capturedPosts.clear();
}

}  // namespace testSupport
