// Collects what Log and Warning write, and what Msg_Post shows.
#ifndef LOG_CAPTURE_H
#define LOG_CAPTURE_H

#include <string>

#include "msg.h"

namespace testSupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Log lines, and Warning lines, in order.
  const std::string &logs() const;
  const std::string &warnings() const;
  bool Logged(const std::string &text) const { return logs().find(text) != std::string::npos; }
  bool Warned(const std::string &text) const { return warnings().find(text) != std::string::npos; }
};

// Collects the texts that Msg_Post shows, instead of showing them, while
// it lives.
class PostCapture {
 public:
  PostCapture();
  ~PostCapture();
  PostCapture(const PostCapture &) = delete;
  PostCapture &operator=(const PostCapture &) = delete;

  const std::string &text() const;
  void Clear();
  bool Posted(const std::string &part) const { return text().find(part) != std::string::npos; }

 private:
  MsgCallback saved_;
};

// For death tests: Panic, Log and Warning write to standard error, where
// the test looks for their texts. Call it inside the statement that dies.
void DiagnosticsToStderr();

}  // namespace testSupport

#endif
