// User messages: the pending-message buffer.
//
// Only gathering is here so far; translation, posting and questions come
// with the rest of the message service.

#include "msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "str.h"

namespace {

struct MsgState {
  std::string buffer;     // pending messages, formatted
  std::string logBuffer;  // the same, each as "[" ID "] " text
  std::string lastCopy;   // kept for Msg_GetMessagesAndReset
  Bool everAppended = FALSE;
};

MsgState &State() {
  static MsgState state;
  return state;
}

// Splits "@&!*@*@(id)text" into the ID and the text; a format without the
// ID form is taken whole as text.
void SplitIdFmt(const char *idFmt, std::string *id, const char **text) {
  *text = idFmt;
  id->clear();
  if (strncmp(idFmt, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) == 0) {
    const char *start = idFmt + MSG_MAGIC_LEN + 1;
    const char *close = strchr(start, ')');
    if (close != NULL) {
      id->assign(start, close - start);
      *text = close + 1;
    }
  }
}

void MsgAppendV(const char *idFmt, va_list args) {
  MsgState &s = State();
  std::string id;
  const char *fmt;
  SplitIdFmt(idFmt, &id, &fmt);

  std::string text = Str_FormatV(fmt, args);

  s.buffer += text;
  s.logBuffer += "[" + id + "] " + text;
  s.everAppended = TRUE;
}

}  // namespace

void Msg_Append(const char *idFmt, ...) {
  va_list args;
  va_start(args, idFmt);
  MsgAppendV(idFmt, args);
  va_end(args);
}

// Nobody is asked yet: the question stays pending and the default answer is
// given.
int Msg_Question(const char *const buttons[], int defaultAnswer, const char *idFmt, ...) {
  (void)buttons;
  va_list args;
  va_start(args, idFmt);
  MsgAppendV(idFmt, args);
  va_end(args);
  return defaultAnswer;
}

void Msg_Reset(Bool log) {
  MsgState &s = State();
  if (!s.everAppended) {
    return;
  }
  if (log) {
    Log("Msg_Reset:\n%s%s%s----------------------------------------\n", s.logBuffer.c_str(), "",
        "");
  }
  s.buffer.clear();
  s.logBuffer.clear();
}

const char *Msg_GetMessagesAndReset(void) {
  MsgState &s = State();
  s.lastCopy = s.buffer;
  Msg_Reset(FALSE);
  return s.lastCopy.c_str();
}
