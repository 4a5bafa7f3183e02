// Comparing the conversions of two printf formats.

#include <cstring>
#include <string>

#include "msgInt.h"

namespace {

// The argument kinds that `format` consumes, one letter (with its length
// modifier) per argument; FALSE for a conversion that is unknown or "%n".
bool ArgumentKinds(const char *format, std::string *kinds) {
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') {
      continue;
    }
    p++;
    // "%%" takes no argument, so "%d%%" and "%i %%" both give "i;".
    if (*p == '%') {
      continue;
    }
    // Position ("1$"), flags, width, precision.
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
      p++;
    }
    // Digits count as a position only when "$" follows: "%1$s" gives "$1s;". Otherwise the scan
    // goes back and reads them as flags and width.
    if (*p == '$') {
      kinds->append("$");
      kinds->append(digits, p - digits);
      p++;
    } else {
      p = digits;
    }
    while (*p != '\0' && strchr("-+ #0'", *p) != NULL) {
      p++;
    }
    // The first pass reads the width, the second the precision after a dot. Plain numbers leave no
    // trace, so "%5.2f" equals "%g", but "*" takes an int argument: "%*d" gives "i;i;".
    for (int part = 0; part < 2; part++) {
      if (part == 1) {
        if (*p != '.') {
          break;
        }
        p++;
      }
      if (*p == '*') {
        kinds->append("i;");
        p++;
      } else {
        while (*p >= '0' && *p <= '9') {
          p++;
        }
      }
    }
    // Kept in the result because it changes the argument's size: "%ld" gives "li;" and does not
    // match "%d".
    std::string length;
    while (*p != '\0' && strchr("hlLqjzt", *p) != NULL) {
      length.push_back(*p++);
    }
    char kind;
    switch (*p) {
      case 'd':
      case 'i':
        kind = 'i';
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        kind = 'u';
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        kind = 'f';
        break;
      case 'c':
      case 's':
      case 'p':
        kind = *p;
        break;
      default:
        // Also reached when the format ends right after "%".
        return false;
    }
    kinds->append(length);
    kinds->push_back(kind);
    kinds->push_back(';');
  }
  return true;
}

}  // namespace

bool MsgSameConversions(const char *original, const char *translated) {
  std::string a;
  std::string b;
  // If either format cannot be parsed the answer is false, even for two identical strings.
  return ArgumentKinds(original, &a) && ArgumentKinds(translated, &b) && a == b;
}
