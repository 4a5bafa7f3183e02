// User messages.
//
// A message format carries its ID and an English default text:
// "@&!*@*@(" ID ")" text, where the ID has 1 to 127 bytes without ")" and the
// text is a printf-style format in UTF-8. A message catalogue (a dictionary
// file whose names are IDs and whose values are translated formats) can
// replace the text; a translation is used only when its conversion
// specifiers are those of the default text, in order and kind.
//
// Messages gather in a pending buffer until they are posted, asked as a
// question or reset. Showing is done by a table of callbacks; the built-in
// ones write to standard error and read answers from standard input. They
// wait for or read an answer only while standard input is a terminal, and
// end at the end of input: without a terminal a post does not wait and a
// question or hint takes its default.
//
// Settings: "msg.autoAnswer" (answer every question with its default, show
// nothing), "msg.noOK" (show no posts but errors, no hints),
// "msg.noOKnoWarning" (with "msg.noOK", no warning copy of hidden posts),
// "answer.<ID>" (the English text of a button that answers that question).
#ifndef MSG_H
#define MSG_H

#include <cstdarg>

#include "basicTypes.h"

#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7
// The longest message ID.
#define MSG_MAX_ID 127

// A message format held as a value.
struct Msg_String {
  const char *idFmt;
};

enum MsgSeverity {
  MSG_INFO = 0,
  MSG_INFO_TIMEOUT = 1,
  MSG_WARNING = 2,
  MSG_ERROR = 3,
  MSG_CONFIG_EDITOR = 4,
  MSG_WEB_LINK_HOME_PAGE_INFO = 8,
};

// The severity name formats, indexed by severity (NULL for 5 to 7).
extern const char *const Msg_Severities[MSG_WEB_LINK_HOME_PAGE_INFO + 1];

// NULL-terminated button lists; a question's answer is an index into one.
extern const char *const Msg_RetryAbortButtons[];
extern const char *const Msg_OKCancelButtons[];
extern const char *const Msg_RetryCancelButtons[];
extern const char *const Msg_OKButtons[];
extern const char *const Msg_YesNoButtons[];

enum HintOptions {
  HINT_OK = 0,
  HINT_OKCANCEL = 1,
};

enum HintResult {
  HINT_CONTINUE = 0,
  HINT_CANCEL = 1,
  HINT_NOT_SHOWN = 2,
};

// The user interface. Texts arrive formatted and converted to the current
// code set.
struct MsgCallback {
  void (*post)(MsgSeverity severity, const char *msgID, const char *text);
  // The chosen index into `names`.
  int (*question)(const char *const *names, int defaultAnswer, const char *msgID, const char *text);
  // TRUE when the user cancelled.
  Bool (*progress)(const char *msgID, const char *message, int percent, Bool cancelButton);
  HintResult (*hint)(HintOptions options, const char *msgID, const char *text);
  void *(*lazyProgressStart)(const char *msgID, const char *message);
  void (*lazyProgress)(void *handle, int percent);
  void (*lazyProgressEnd)(void *handle);
};

// ---- Gathering and showing ----

// Appends a message to the pending messages.
void Msg_Append(const char *idFmt, ...) PRINTF_DECL(1, 2);
// Appends, then shows everything pending with `severity` and empties the
// pending messages.
void Msg_Post(MsgSeverity severity, const char *idFmt, ...) PRINTF_DECL(2, 3);
// Appends, then asks with the NULL-terminated `buttons`; returns the index
// of the answer. The pending messages are emptied.
int Msg_Question(const char *const buttons[], int defaultAnswer, const char *idFmt, ...)
    PRINTF_DECL(3, 4);
// Shows a hint (the pending messages are untouched); HINT_NOT_SHOWN when
// hints are switched off. `defaultShow` is not consulted.
HintResult Msg_Hint(Bool defaultShow, HintOptions options, const char *idFmt, ...)
    PRINTF_DECL(3, 4);
// Reports progress; with a NULL format an empty message. TRUE when the user
// cancelled.
Bool Msg_Progress(int percentDone, Bool cancelButton, const char *idFmt, ...) PRINTF_DECL(3, 4);
// Progress of step `opsDone` of `opsTotal`, `percentDone` into it.
Bool Msg_ProgressScaled(int percentDone, int opsDone, int opsTotal, Bool cancelButton);
// Pass to the lazy-progress callbacks; nothing (NULL) when they are not set.
void *Msg_LazyProgressStart(const char *idFmt, ...) PRINTF_DECL(1, 2);
void Msg_LazyProgress(void *handle, int percent);
void Msg_LazyProgressEnd(void *handle);

// ---- The pending messages ----

// TRUE when anything is pending.
Bool Msg_Present(void);
// The pending text ("" when nothing was ever appended); owned by the module.
const char *Msg_GetMessages(void);
// A copy of the pending text (valid until the next call), then Msg_Reset(FALSE).
const char *Msg_GetMessagesAndReset(void);
// Empties the pending messages; with `log`, writes them to the log first.
void Msg_Reset(Bool log);

// ---- Strings ----

// The translated (or default) text, in the current code set / in UTF-8; new
// allocations.
char *Msg_GetString(const char *idFmt);
char *Msg_GetUtf8String(const char *idFmt);
// Msg_GetString for a text with the ID form, a copy of any other text, NULL
// for NULL.
char *Msg_GetStringSafe(const char *text);
// The translated format filled in; a new allocation.
char *Msg_VFormat(const char *idFmt, va_list args) PRINTF_DECL(1, 0);
char *Msg_Format(const char *idFmt, ...) PRINTF_DECL(1, 2);
// `value` with thousands grouping and `precision` decimals; a new allocation.
char *Msg_FormatFloat(double value, unsigned int precision);
// Compares the English text of buttons[index] and `answer` without regard to
// letter case (strcasecmp's result).
int Msg_CompareAnswer(const char *const *buttons, unsigned int index, const char *answer);

// ---- Callbacks and catalogue ----

void Msg_SetCallback(const MsgCallback *callbacks);
void Msg_GetCallback(MsgCallback *callbacks);
// With FALSE the terminal post does not wait for Enter.
void MsgSetPostStderrBlock(Bool block);
// The current locale (owned by the module), or NULL.
const char *Msg_GetLocale(void);
// Loads the catalogue of `locale` for `programName`; NULL drops catalogue
// and locale. A catalogue that cannot be loaded is warned about and the old
// one stays.
void Msg_SetLocale(const char *locale, const char *programName);
// libdir/messages/locale/programName.extension; a new allocation.
char *Msg_GetMessageFilePath(const char *locale, const char *programName, const char *extension);
// Adds the entries of a catalogue file to the catalogue. FALSE for NULL or
// when the file cannot be loaded.
Bool Msg_LoadMessageFile(const char *locale, const char *fileName);
// Frees the pending messages, the catalogue, the locale and the state.
void Msg_Exit(void);

#endif
