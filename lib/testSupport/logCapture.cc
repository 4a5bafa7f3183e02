// Collects Log and Warning lines through the log's handlers.

#include "logCapture.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"

namespace testSupport {

namespace {

std::string capturedLogs;
std::string capturedWarnings;

void Append(std::string *to, const char *fmt, va_list args) {
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, args);
  *to += buf;
}

void CaptureLog(const char *fmt, va_list args) {
  Append(&capturedLogs, fmt, args);
}

void CaptureWarning(const char *fmt, va_list args) {
  Append(&capturedWarnings, fmt, args);
}

}  // namespace

LogCapture::LogCapture() {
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

}  // namespace testSupport
