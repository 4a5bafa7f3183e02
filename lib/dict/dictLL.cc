// The dictionary's line layer: parsing and writing one line of the file.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary.h"
#include "escape.h"
#include "panic.h"
#include "util.h"

namespace {

const char kEscapeByte = '|';

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsNameByte(char c) {
  return c != '\0' && !IsBlank(c) && c != '#' && c != '=';
}

bool IsBareValueByte(char c) {
  return c != '\0' && !IsBlank(c) && c != '#';
}

// The bytes written as "|" and two hexadecimal digits.
struct ValueEscapes {
  int table[256] = {};
  ValueEscapes() {
    for (int b = 0x00; b <= 0x1F; b++) {
      table[b] = b != '\t';
    }
    table[0x22] = table[0x23] = table[0x7C] = table[0x7F] = 1;  // " # | DEL
  }
};

const int *ValueEscapeTable() {
  static const ValueEscapes escapes;
  return escapes.table;
}

// Parses `text` (the line without its end). TRUE with name and raw value
// for a setting line.
bool ParseSetting(const std::string &text, std::string *name, std::string *value) {
  if (text.find('\0') != std::string::npos) {
    return false;
  }
  const char *p = text.c_str();
  while (IsBlank(*p)) {
    p++;
  }
  const char *nameStart = p;
  while (IsNameByte(*p)) {
    p++;
  }
  if (p == nameStart) {
    return false;
  }
  name->assign(nameStart, p - nameStart);
  while (IsBlank(*p)) {
    p++;
  }
  if (*p != '=') {
    return false;
  }
  p++;
  while (IsBlank(*p)) {
    p++;
  }
  if (*p == '"') {
    const char *close = strchr(p + 1, '"');
    if (close == NULL) {
      return false;
    }
    value->assign(p + 1, close - p - 1);
    p = close + 1;
  } else {
    const char *valueStart = p;
    while (IsBareValueByte(*p)) {
      p++;
    }
    value->assign(valueStart, p - valueStart);
  }
  while (IsBlank(*p)) {
    p++;
  }
  return *p == '\0' || *p == '#';
}

// Fills the three outputs from the line text. Carriage returns at its end
// belong to the line end, also on a last line without "\n": a line kept
// with one would be written back with "\n" after it and read again without
// it, as another value.
void ParseLine(std::string text, char **line, char **name, char **value) {
  while (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  *line = Util_SafeStrdup(text.c_str());
  *name = NULL;
  *value = NULL;
  std::string n;
  std::string v;
  if (ParseSetting(text, &n, &v)) {
    char *unescaped = Escape_Undo(kEscapeByte, v.data(), v.size(), NULL);
    VERIFY_MEM_ALLOC(unescaped);
    *name = Util_SafeStrdup(n.c_str());
    *value = unescaped;
  }
}

}  // namespace

const char *DictLL_UnmarshalLine(const char *buf, size_t size, char **line, char **name,
                                 char **value) {
  if (size == 0) {
    *line = *name = *value = NULL;
    return NULL;
  }
  const char *end = static_cast<const char *>(memchr(buf, '\n', size));
  const char *next = end == NULL ? buf + size : end + 1;
  size_t len = (end == NULL ? buf + size : end) - buf;
  ParseLine(std::string(buf, len), line, name, value);
  return next;
}

StdIO_Status DictLL_ReadLine(FILE *stream, char **line, char **name, char **value) {
  *line = *name = *value = NULL;
  char *text = NULL;
  size_t len = 0;
  StdIO_Status status = StdIO_ReadNextLine(stream, &text, 0, &len);
  if (status != StdIO_Success) {
    return status;
  }
  ParseLine(std::string(text, len), line, name, value);
  free(text);
  return StdIO_Success;
}

Bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value) {
  if (name == NULL) {
    size_t len = value == NULL ? 0 : strlen(value);
    return DynBuf_Append(output, value, len) && DynBuf_Append(output, "\n", 1);
  }
  if (value == NULL) {
    value = "";
  }
  size_t escapedLen = 0;
  char *escaped = Escape_Do(kEscapeByte, ValueEscapeTable(), value, strlen(value), &escapedLen);
  if (escaped == NULL) {
    return FALSE;
  }
  Bool ok = DynBuf_Append(output, name, strlen(name)) && DynBuf_Append(output, " = \"", 4) &&
            DynBuf_Append(output, escaped, escapedLen) && DynBuf_Append(output, "\"\n", 2);
  free(escaped);
  return ok;
}

Bool DictLL_WriteLine(FILE *stream, const char *name, const char *value) {
  DynBuf buf;
  DynBuf_Init(&buf);
  if (!DictLL_MarshalLine(&buf, name, value)) {
    DynBuf_Destroy(&buf);
    errno = ENOMEM;
    return FALSE;
  }
  size_t size = DynBuf_GetSize(&buf);
  Bool ok = fwrite(DynBuf_Get(&buf), 1, size, stream) == size;
  DynBuf_Destroy(&buf);
  return ok;
}
