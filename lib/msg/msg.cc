// User messages: gathering, translation, posting, questions and the
// terminal user interface.

#include "msg.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codeset.h"
#include "config.h"
#include "log.h"
#include "msgInt.h"
#include "productState.h"
#include "str.h"
#include "util.h"

// Indexed by MsgSeverity. A NULL entry has no name of its own: the terminal poster then shows the
// MSG_INFO name, while the log line of Msg_Post gets an empty one.
const char *const Msg_Severities[MSG_WEB_LINK_HOME_PAGE_INFO + 1] = {
    MSG_MAGIC "(msg.msg.info)Information",
    MSG_MAGIC "(msg.msg.info)Information",
    MSG_MAGIC "(msg.msg.warning)Warning",
    MSG_MAGIC "(msg.msg.error)Error",
    MSG_MAGIC "(msg.msg.configEditor)Configuration editor",
    NULL,
    NULL,
    NULL,
    MSG_MAGIC "(msg.msg.homePageInfo)Home page info",
};

#define MSG_BUTTON_RETRY MSG_MAGIC "(button.retry)Retry"
#define MSG_BUTTON_ABORT MSG_MAGIC "(button.abort)Abort"
#define MSG_BUTTON_OK MSG_MAGIC "(button.ok)OK"
#define MSG_BUTTON_CANCEL MSG_MAGIC "(button.cancel)Cancel"

// Each button list ends with NULL, because every loop over buttons counts up to it. A button's
// position is the answer Msg_Question returns, so reordering a list changes what its callers
// receive.
const char *const Msg_RetryAbortButtons[] = {MSG_BUTTON_RETRY, MSG_BUTTON_ABORT, NULL};
const char *const Msg_OKCancelButtons[] = {MSG_BUTTON_OK, MSG_BUTTON_CANCEL, NULL};
const char *const Msg_RetryCancelButtons[] = {MSG_BUTTON_RETRY, MSG_BUTTON_CANCEL, NULL};
const char *const Msg_OKButtons[] = {MSG_BUTTON_OK, NULL};
const char *const Msg_YesNoButtons[] = {MSG_MAGIC "(button.yes)Yes", MSG_MAGIC "(button.no)No",
                                        NULL};

namespace {

constexpr const char kIdStart[] = MSG_MAGIC "(";
// The extra one is for the opening parenthesis that follows the magic bytes in kIdStart.
constexpr size_t kIdStartLen = MSG_MAGIC_LEN + 1;
constexpr const char kRule[] = "----------------------------------------\n";
constexpr int kMaxButtons = 9;
constexpr size_t kAnswerLineSize = 1024;
constexpr size_t kProgressTitleSize = 80;

// Declared ahead because the table of initial callbacks below takes their addresses.
void MsgPostStderr(MsgSeverity severity, const char *msgID, const char *text);
int MsgQuestionStdio(const char *const *names, int defaultAnswer, const char *msgID,
                     const char *text);
Bool MsgProgressStdio(const char *msgID, const char *message, int percent, Bool cancelButton);
HintResult MsgHintStdio(HintOptions options, const char *msgID, const char *text);

// The terminal interface has no lazy progress. With these entries NULL, Msg_LazyProgressStart
// returns NULL and the other two lazy calls do nothing.
const MsgCallback kInitialCallbacks = {
    .post = MsgPostStderr,
    .question = MsgQuestionStdio,
    .progress = MsgProgressStdio,
    .hint = MsgHintStdio,
    .lazyProgressStart = NULL,
    .lazyProgress = NULL,
    .lazyProgressEnd = NULL,
};

// All state of the module, in one heap object that State() creates on first use and Msg_Exit
// deletes. The two buffers grow together in MsgAppend and are emptied together in ClearBuffers, so
// they describe the same pending messages.
struct MsgState {
  MsgCallback callback = kInitialCallbacks;
  std::string buffer;     // pending messages, translated and formatted
  std::string logBuffer;  // the same in English, each as "[" ID "] " text
  // Stays true once set, even after the buffers are cleared; until then Msg_Reset returns early
  // and logs nothing.
  bool everAppended = false;
  std::string locale;
  // Tells a missing locale, reported as NULL, from one whose name is empty.
  bool haveLocale = false;
  Dictionary *dict = NULL;                 // the catalogue
  const MsgCatalogOps *catalogOps = NULL;  // its operations, with it
  Bool postStderrNoBlock = FALSE;
  bool haveSeverities = false;
  // English severity names for the log, without their IDs; filled by the first Msg_Post.
  std::string severities[MSG_WEB_LINK_HOME_PAGE_INFO + 1];
  // Owns the text behind the returned pointer, which lasts until the next such call or Msg_Exit.
  std::string lastCopy;  // of Msg_GetMessagesAndReset
};

MsgState *msgState = NULL;

MsgState &State() {
  // After Msg_Exit the next call builds a fresh state, with the terminal callbacks and no
  // catalogue.
  if (msgState == NULL) {
    msgState = new MsgState;
  }
  return *msgState;
}

// The ID of `idFmt` and the default text after it. A format without the ID
// form has an empty ID and is all text.
void SplitIdFmt(const char *idFmt, std::string *id, const char **text) {
  // Both results are set before the checks, so each early return yields an empty ID and the whole
  // input as text. `text` points into `idFmt` and lives as long as it does.
  id->clear();
  *text = idFmt;
  if (strncmp(idFmt, kIdStart, kIdStartLen) != 0) {
    return;
  }
  const char *start = idFmt + kIdStartLen;
  const char *close = strchr(start, ')');
  if (close == NULL) {
    return;
  }
  // An ID of exactly MSG_MAX_ID bytes is accepted; one byte more panics.
  if (close - start > MSG_MAX_ID) {
    NOT_IMPLEMENTED();
  }
  id->assign(start, close - start);
  *text = close + 1;
}

// The translated format when the catalogue has one whose conversions match
// the default's, else the default text.
const char *MsgGetString(const char *idFmt, bool noLocalize, std::string *idOut) {
  std::string id;
  const char *text;
  SplitIdFmt(idFmt, &id, &text);
  MsgState &s = State();
  if (!noLocalize && s.dict != NULL && !id.empty()) {
    const char *translated = s.catalogOps->lookup(s.dict, id.c_str());
    // The caller's arguments were written for the default text. A translation that read other
    // types or more arguments would misread the va_list, so a mismatch falls back to the default.
    if (translated != NULL && MsgSameConversions(text, translated)) {
      text = translated;
    }
  }
  // The ID is reported whether or not a translation was found, so callers pass `noLocalize` as
  // true to get the ID together with the English format.
  if (idOut != NULL) {
    *idOut = id;
  }
  return text;
}

// `text` in the current code set; a failed conversion panics.
std::string ToCurrent(const char *text) {
  char *out = NULL;
  size_t outLen = 0;
  if (!CodeSet_Utf8ToCurrentTranslit(text, strlen(text), &out, &outLen)) {
    NOT_IMPLEMENTED();
  }
  // The length comes from the converter, and the converted buffer is owned here and freed once
  // copied.
  std::string result(out, outLen);
  free(out);
  return result;
}

// Consumes `args`; a caller that needs them again must va_copy first. A NULL result counts as an
// allocation failure and panics.
std::string Fill(const char *format, va_list args) {
  char *text = Str_Vasprintf(NULL, format, args);
  if (text == NULL) {
    PANIC_MEM_ALLOC();
  }
  std::string result = text;
  free(text);
  return result;
}

// The translated format filled in.
std::string MsgFormat(const char *idFmt, va_list args) {
  // The format is converted to the current code set before it is filled in, so the arguments go in
  // as they are and must already be in that code set.
  return Fill(ToCurrent(MsgGetString(idFmt, false, NULL)).c_str(), args);
}

// The translated format filled in, and its ID.
std::string MsgFormatWithId(const char *idFmt, va_list args, std::string *id) {
  // This lookup only fetches the ID; MsgFormat does the translating lookup itself.
  MsgGetString(idFmt, true, id);
  return MsgFormat(idFmt, args);
}

// Appends one message to both buffers; returns its ID.
std::string MsgAppend(const char *idFmt, va_list args) {
  MsgState &s = State();
  std::string id;
  const char *english = MsgGetString(idFmt, true, &id);
  va_list copy;
  // The arguments are read twice, once for the translated text and once for the English one, and a
  // va_list cannot be reused after the first pass.
  va_copy(copy, args);
  s.buffer += MsgFormat(idFmt, args);
  // With ID msg.test.one and text "First 1\n" this adds "[msg.test.one] First 1\n".
  s.logBuffer += "[" + id + "] " + Fill(english, copy);
  va_end(copy);
  s.everAppended = true;
  return id;
}

// "[localized] " and the translated buffer when a catalogue is loaded.
std::string LocalizedPart(const MsgState &s) {
  return s.dict != NULL ? "[localized] " + s.buffer : "";
}

// Callers that still need the text must copy it first, since both buffers are emptied in place.
void ClearBuffers(MsgState &s) {
  s.buffer.clear();
  s.logBuffer.clear();
}

// The English text of a button format.
const char *EnglishText(const char *idFmt) {
  std::string id;
  const char *text;
  SplitIdFmt(idFmt, &id, &text);
  // Points into `idFmt`, not into the local ID, so it stays valid after the return.
  return text;
}

// Returns the format unfilled; any conversions in it are still there for the caller to supply.
std::string Translated(const char *idFmt) {
  return ToCurrent(MsgGetString(idFmt, false, NULL));
}

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) != 0;
}

// Reads standard input up to a line end or its end.
void SkipLine() {
  // An int, so that EOF stays distinct from every byte value.
  int c;
  do {
    c = getchar();
  } while (c != EOF && c != '\n');
}

void MsgPostStderr(MsgSeverity severity, const char *, const char *text) {
  MsgState &s = State();
  // It waits for Enter only when someone can press it: with input from a pipe or file, or with
  // blocking turned off through MsgSetPostStderrBlock, the message is printed and the call
  // returns.
  bool wait = !s.postStderrNoBlock && StdinIsTerminal();
  // The unsigned cast turns a negative severity into a large number, so one comparison covers both
  // ends of the table.
  const char *name =
      (unsigned)severity < ARRAYSIZE(Msg_Severities) && Msg_Severities[severity] != NULL
          ? Msg_Severities[severity]
          : Msg_Severities[MSG_INFO];
  std::string prompt = wait ? Translated(MSG_MAGIC "(msg.msg.pressEnter)Press \"Enter\" to "
                                                   "continue...")
                            : "";
  fprintf(stderr, "\n\n%s %s:\n%s\n%s\n", ProductState_GetName(), Translated(name).c_str(), text,
          prompt.c_str());
  fflush(stderr);
  if (wait) {
    SkipLine();
  }
}

// The number in `line` (blanks around it allowed) when it is below `limit`;
// -1 otherwise.
int ParseChoice(const char *line, int limit) {
  const char *p = line;
  while (*p == ' ' || *p == '\t' || *p == '\r') {
    p++;
  }
  if (!isdigit((unsigned char)*p)) {
    return -1;
  }
  // The limit is checked after each digit, so `value` stays below it before the next
  // multiplication and a long run of digits cannot overflow. With limit 2, "7" gives -1 and " 1 "
  // gives 1.
  long value = 0;
  while (isdigit((unsigned char)*p)) {
    value = value * 10 + (*p - '0');
    if (value >= limit) {
      return -1;
    }
    p++;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
    p++;
  }
  // Anything but blanks after the number rejects the whole line, so "1x" is no answer.
  return *p == '\0' ? (int)value : -1;
}

// Asks for a number below `count` until one is given. At the end of input,
// or without a terminal, `fallback` is taken (and shown after the prompt).
int ChooseNumber(int count, int fallback) {
  // Serves as a printf format below. A translation reaches this point only if it has the same
  // single %d as the default; two choices give "[0-1]".
  std::string prompt =
      Translated(MSG_MAGIC "(msg.msg.chooseNumber)Please choose a number [0-%d]: ");
  bool terminal = StdinIsTerminal();
  for (;;) {
    fprintf(stderr, prompt.c_str(), count - 1);
    if (!terminal) {
      fprintf(stderr, "%d\n", fallback);
      fflush(stderr);
      return fallback;
    }
    fflush(stderr);
    char line[kAnswerLineSize];
    if (fgets(line, sizeof line, stdin) == NULL) {
      // The end-of-input mark is cleared before returning, so that a later question can read from
      // the terminal again. Any other read failure clears the error and prompts once more.
      if (feof(stdin)) {
        fprintf(stderr, "\n");
        clearerr(stdin);
        return fallback;
      }
      clearerr(stdin);
      fprintf(stderr, "\n\n");
      continue;
    }
    if (strchr(line, '\n') == NULL) {
      SkipLine();  // the rest of an overlong line is no answer
    }
    fprintf(stderr, "\n");
    int choice = ParseChoice(line, count);
    if (choice >= 0) {
      return choice;
    }
  }
}

int MsgQuestionStdio(const char *const *names, int defaultAnswer, const char *, const char *text) {
  fprintf(stderr, "\n\n%s %s:\n%s\n", ProductState_GetName(),
          Translated(MSG_MAGIC "(msg.msg.question)Question").c_str(), text);
  int count = 0;
  for (; names[count] != NULL; count++) {
    fprintf(stderr, "%d) %s\n", count, names[count]);
  }
  fprintf(stderr, "\n");
  // Unlike the automatic answer in Msg_Question, a default outside the list becomes 0 here, since
  // the result must name a listed button: with two buttons, 2 and -1 both give 0.
  int fallback = defaultAnswer >= 0 && defaultAnswer < count ? defaultAnswer : 0;
  return ChooseNumber(count, fallback);
}

HintResult MsgHintStdio(HintOptions options, const char *, const char *text) {
  fprintf(stderr, "\n\n%s %s:\n%s\n", ProductState_GetName(),
          Translated(MSG_MAGIC "(msg.msg.hint)Hint").c_str(), text);
  fprintf(stderr, "%d) %s\n", 0, Translated(MSG_BUTTON_OK).c_str());
  int count = 1;
  if (options == HINT_OKCANCEL) {
    fprintf(stderr, "%d) %s\n", 1, Translated(MSG_BUTTON_CANCEL).c_str());
    count = 2;
  }
  // With only OK listed, `count` is 1 and choice 1 is refused, so HINT_CANCEL can come only from
  // HINT_OKCANCEL. End of input and a missing terminal take choice 0, which continues.
  return ChooseNumber(count, 0) == 1 ? HINT_CANCEL : HINT_CONTINUE;
}

Bool MsgProgressStdio(const char *, const char *message, int percent, Bool) {
  // Kept between calls: a negative percentage sets the title, and later calls with percentages
  // from 0 up reuse it and ignore their own message.
  static char title[kProgressTitleSize];
  if (percent < 0) {
    Str_Snprintf(title, sizeof title, "%s", message);
  }
  char line[kProgressTitleSize];
  // The title is cut to 64 characters, which leaves room in the 80-byte line for the percentage.
  // Padding to 79 columns after the carriage return overwrites whatever the previous, perhaps
  // longer, line left behind.
  Str_Snprintf(line, sizeof line, "%.*s (%d%%)", 64, title, percent);
  fprintf(stdout, "\r%-79s", line);
  // A percentage above 100 ends the progress, so the line is finished and later output starts on a
  // new one.
  if (percent > 100) {
    fprintf(stdout, "\n");
  }
  fflush(stdout);
  return FALSE;
}

}  // namespace

// ---- Gathering and showing ----

void Msg_Append(const char *idFmt, ...) {
  va_list args;
  va_start(args, idFmt);
  MsgAppend(idFmt, args);
  va_end(args);
}

// Posts this message together with everything appended before it. The log gets the English text in
// every case; the configuration decides only whether the callback sees the translated one.
void Msg_Post(MsgSeverity severity, const char *idFmt, ...) {
  MsgState &s = State();
  va_list args;
  va_start(args, idFmt);
  std::string id = MsgAppend(idFmt, args);
  va_end(args);
  if (!s.haveSeverities) {
    for (size_t i = 0; i < ARRAYSIZE(Msg_Severities); i++) {
      // A missing name becomes empty, since EnglishText would read through the NULL.
      s.severities[i] = Msg_Severities[i] == NULL ? "" : EnglishText(Msg_Severities[i]);
    }
    s.haveSeverities = true;
  }
  const std::string &name =
      (unsigned)severity < ARRAYSIZE(Msg_Severities) ? s.severities[severity] : s.severities[0];
  std::string localized = LocalizedPart(s);
  Log("Msg_Post: %s\n%s%s%s", name.c_str(), s.logBuffer.c_str(), localized.c_str(), kRule);
  // The text is copied and the buffers emptied before the callback runs, so the early returns
  // leave nothing pending and messages appended during the callback start a new batch.
  std::string text = s.buffer;
  ClearBuffers(s);

  // Automatic answering silences errors too, whereas msg.noOK below still lets MSG_ERROR through.
  if (Config_GetBool(FALSE, "msg.autoAnswer")) {
    return;
  }
  if (severity != MSG_ERROR && Config_GetBool(FALSE, "msg.noOK")) {
    if (!Config_GetBool(FALSE, "msg.noOKnoWarning")) {
      Warning("MSG: %s\n", text.c_str());
    }
    return;
  }
  s.callback.post(severity, id.c_str(), text.c_str());
}

// Looks for an answer in three places, in order: the setting "answer." plus the message ID, then
// `defaultAnswer` when msg.autoAnswer is on, then the question callback. Each path empties the
// buffers, so pending messages belong to this question alone.
int Msg_Question(const char *const buttons[], int defaultAnswer, const char *idFmt, ...) {
  MsgState &s = State();
  va_list args;
  va_start(args, idFmt);
  std::string id = MsgAppend(idFmt, args);
  va_end(args);
  std::string localized = LocalizedPart(s);
  Log("Msg_Question:\n%s%s%s", s.logBuffer.c_str(), localized.c_str(), kRule);

  int reply = -1;
  bool answered = false;
  char *answer = Config_GetString(NULL, "answer.%s", id.c_str());
  if (answer != NULL) {
    for (int i = 0; buttons[i] != NULL; i++) {
      // Compared with the English button text, ignoring case, so settings work under any locale:
      // "nO" picks index 1 of Msg_YesNoButtons. A value that matches no button falls through to
      // the next step.
      if (Msg_CompareAnswer(buttons, i, answer) == 0) {
        reply = i;
        answered = true;
        Log("MsgIsQuestionAnswered: Using config default '%s' as the answer for '%s'\n", answer,
            id.c_str());
        ClearBuffers(s);
        break;
      }
    }
    free(answer);
  }
  if (!answered && Config_GetBool(FALSE, "msg.autoAnswer")) {
    reply = defaultAnswer;
    answered = true;
    // A default that names no button is answered as it is; only a button's
    // text is read.
    int count = 0;
    while (buttons[count] != NULL) {
      count++;
    }
    std::string name = defaultAnswer >= 0 && defaultAnswer < count
                           ? Translated(buttons[defaultAnswer])
                           : "(no button " + std::to_string(defaultAnswer) + ")";
    Log("MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n", name.c_str(),
        id.c_str());
    ClearBuffers(s);
  }
  if (!answered) {
    // The callback gets plain pointers, so `names` must own the translated strings until it
    // returns. At most kMaxButtons are passed on, followed by the NULL that ends the list.
    std::string names[kMaxButtons];
    const char *namePtrs[kMaxButtons + 1];
    int n = 0;
    for (; n < kMaxButtons && buttons[n] != NULL; n++) {
      names[n] = Translated(buttons[n]);
      namePtrs[n] = names[n].c_str();
    }
    namePtrs[n] = NULL;
    std::string text = s.buffer;
    ClearBuffers(s);
    reply = s.callback.question(namePtrs, defaultAnswer, id.c_str(), text.c_str());
  }
  Log("Msg_Question: %s reply=%d\n", id.c_str(), reply);
  return reply;
}

// A hint bypasses the buffers: pending messages are neither shown with it nor cleared.
HintResult Msg_Hint(Bool, HintOptions options, const char *idFmt, ...) {
  MsgState &s = State();
  std::string id;
  const char *english = MsgGetString(idFmt, true, &id);
  va_list args;
  va_start(args, idFmt);
  va_list copy;
  va_copy(copy, args);
  std::string text = MsgFormat(idFmt, args);
  std::string englishText = Fill(english, copy);
  va_end(copy);
  va_end(args);
  // Either setting suppresses the hint, but the log line is written all the same and records
  // whether it was sent.
  bool shown = !Config_GetBool(FALSE, "msg.autoAnswer") && !Config_GetBool(FALSE, "msg.noOK");
  Log("Msg_Hint: %s (%ssent)\n%s\n---------------------------------------\n", id.c_str(),
      shown ? "" : "not ", englishText.c_str());
  if (!shown) {
    return HINT_NOT_SHOWN;
  }
  return s.callback.hint(options, id.c_str(), text.c_str());
}

Bool Msg_Progress(int percentDone, Bool cancelButton, const char *idFmt, ...) {
  MsgState &s = State();
  // No format means no new message. The terminal callback then keeps its earlier title, as long as
  // the percentage is not negative.
  if (idFmt == NULL) {
    return s.callback.progress(NULL, "", percentDone, cancelButton);
  }
  std::string id;
  va_list args;
  va_start(args, idFmt);
  std::string text = MsgFormatWithId(idFmt, args, &id);
  va_end(args);
  return s.callback.progress(id.c_str(), text.c_str(), percentDone, cancelButton);
}

// Maps the progress of one operation onto its share of the whole. Half of the second of four
// operations (50, 1, 4) has low 25 and high 50, and reports 25 + 25 * 50 / 100 = 37.
Bool Msg_ProgressScaled(int percentDone, int opsDone, int opsTotal, Bool cancelButton) {
  // Without a total there is nothing to scale by, and dividing would fail, so the percentage is
  // passed on unchanged.
  if (opsTotal == 0) {
    return Msg_Progress(percentDone, cancelButton, NULL);
  }
  // These values are the start and end marks of a single operation; passing them on would begin or
  // finish the overall display at each operation.
  if (percentDone == -1 || percentDone == 101) {
    return FALSE;
  }
  int low = opsDone * 100 / opsTotal;
  int high = (opsDone * 100 + 100) / opsTotal;
  return Msg_Progress(low + (high - low) * percentDone / 100, cancelButton, NULL);
}

void *Msg_LazyProgressStart(const char *idFmt, ...) {
  MsgState &s = State();
  if (s.callback.lazyProgressStart == NULL) {
    // Returns before formatting anything, so callers must expect a NULL handle.
    return NULL;
  }
  std::string id;
  va_list args;
  va_start(args, idFmt);
  std::string text = MsgFormatWithId(idFmt, args, &id);
  va_end(args);
  return s.callback.lazyProgressStart(id.c_str(), text.c_str());
}

void Msg_LazyProgress(void *handle, int percent) {
  MsgState &s = State();
  if (s.callback.lazyProgress != NULL) {
    s.callback.lazyProgress(handle, percent);
  }
}

void Msg_LazyProgressEnd(void *handle) {
  MsgState &s = State();
  if (s.callback.lazyProgressEnd != NULL) {
    s.callback.lazyProgressEnd(handle);
  }
}

// ---- The pending messages ----

Bool Msg_Present(void) {
  return !State().buffer.empty();
}

const char *Msg_GetMessages(void) {
  // Points into the live buffer: the next append, post, question or reset may invalidate it.
  return State().buffer.c_str();
}

const char *Msg_GetMessagesAndReset(void) {
  MsgState &s = State();
  // Copied before the reset, which empties the buffer the text comes from.
  s.lastCopy = s.buffer;
  Msg_Reset(FALSE);
  return s.lastCopy.c_str();
}

void Msg_Reset(Bool log) {
  MsgState &s = State();
  if (!s.everAppended) {
    return;
  }
  if (log) {
    std::string localized = LocalizedPart(s);
    Log("Msg_Reset:\n%s%s%s", s.logBuffer.c_str(), localized.c_str(), kRule);
  }
  ClearBuffers(s);
}

// ---- Strings ----

char *Msg_GetString(const char *idFmt) {
  // The result is a heap copy that the caller frees, as with the other functions here that return
  // char *.
  return Util_SafeStrdup(Translated(idFmt).c_str());
}

char *Msg_GetUtf8String(const char *idFmt) {
  // Skips the conversion to the current code set, so the catalogue text comes back as stored.
  return Util_SafeStrdup(MsgGetString(idFmt, false, NULL));
}

char *Msg_GetStringSafe(const char *text) {
  if (text == NULL) {
    return NULL;
  }
  // Only text that starts with the magic bytes is looked up; other text is copied literally.
  if (strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
    return Msg_GetString(text);
  }
  return Util_SafeStrdup(text);
}

char *Msg_VFormat(const char *idFmt, va_list args) {
  return Util_SafeStrdup(MsgFormat(idFmt, args).c_str());
}

char *Msg_Format(const char *idFmt, ...) {
  va_list args;
  va_start(args, idFmt);
  char *text = Msg_VFormat(idFmt, args);
  va_end(args);
  return text;
}

char *Msg_FormatFloat(double value, unsigned int precision) {
  char format[32];
  // Builds the real format first: precision 2 gives "%'.2f", where the quote asks printf for the
  // locale's digit grouping.
  Str_Snprintf(format, sizeof format, "%%'.%uf", precision);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  char *text = Str_Asprintf(NULL, format, value);
#pragma GCC diagnostic pop
  VERIFY_MEM_ALLOC(text);
  return text;
}

int Msg_CompareAnswer(const char *const *buttons, unsigned int index, const char *answer) {
  // Returns 0 for a match, like strcasecmp. The index is not checked, so it must name a button of
  // the list.
  return strcasecmp(EnglishText(buttons[index]), answer);
}

// ---- Callbacks and catalogue ----

void Msg_SetCallback(const MsgCallback *callbacks) {
  // Replaces the whole table by a copy. To change one entry, read the current table with
  // Msg_GetCallback, edit it and set it back, as the lazy entries may be NULL but the others are
  // called unchecked.
  State().callback = *callbacks;
}

void Msg_GetCallback(MsgCallback *callbacks) {
  *callbacks = State().callback;
}

void MsgSetPostStderrBlock(Bool block) {
  State().postStderrNoBlock = !block;
}

const char *Msg_GetLocale(void) {
  MsgState &s = State();
  return s.haveLocale ? s.locale.c_str() : NULL;
}

Dictionary *MsgGetCatalog(void) {
  return State().dict;
}

void MsgSetCatalog(Dictionary *catalog, const MsgCatalogOps *ops) {
  MsgState &s = State();
  // Setting the same catalogue again must not free it. The old one is released before `catalogOps`
  // changes, because it needs the operations it came with.
  if (s.dict != NULL && s.dict != catalog) {
    s.catalogOps->free(s.dict);
  }
  s.dict = catalog;
  s.catalogOps = catalog != NULL ? ops : NULL;
}

void MsgSetLocaleName(const char *locale) {
  MsgState &s = State();
  s.haveLocale = locale != NULL;
  // A std::string cannot be built from NULL, so the name becomes empty and `haveLocale` carries
  // the difference.
  s.locale = locale != NULL ? locale : "";
}

void Msg_Exit(void) {
  if (msgState != NULL) {
    // The state only points to the catalogue, so deleting the state would not release it. Pointers
    // handed out earlier by Msg_GetMessages or Msg_GetLocale end here as well.
    if (msgState->dict != NULL) {
      msgState->catalogOps->free(msgState->dict);
    }
    delete msgState;
    msgState = NULL;
  }
}
