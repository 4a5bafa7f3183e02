// User messages. A message format carries its ID: "@&!*@*@(" ID ")" text.
#ifndef MSG_H
#define MSG_H

#include "basicTypes.h"

#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7

// Appends a formatted message to the pending messages.
void Msg_Append(const char *idFmt, ...) PRINTF_DECL(1, 2);
// Appends the question to the pending messages and answers it; `buttons` is
// a NULL-terminated list of button formats and the answer is an index into
// it. Without a user interface the default answer is given.
int Msg_Question(const char *const buttons[], int defaultAnswer, const char *idFmt, ...)
    PRINTF_DECL(3, 4);
// Empties the pending messages; with `log`, writes them to the log first.
void Msg_Reset(Bool log);
// A copy of the pending text (valid until the next call), then Msg_Reset(FALSE).
const char *Msg_GetMessagesAndReset(void);

#endif
