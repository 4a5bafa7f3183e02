// Collects what Log and Warning write while it lives.
#ifndef LOG_CAPTURE_H
#define LOG_CAPTURE_H

#include <string>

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

}  // namespace testSupport

#endif
