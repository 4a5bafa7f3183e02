// The console password prompt: standard input read with echo off.
//
// While echo is off, a signal that would end the program (Ctrl-C, Ctrl-\\,
// SIGTERM, SIGHUP, whose action is the default one) first gives the
// terminal its attributes back: the handler restores them, puts back the
// default action and raises the signal again, so that the program ends as
// the signal asks. The handler does only async-signal-safe work.

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "crypto.h"
#include "cryptoFile.h"
#include "log.h"

namespace {

// One line of standard input without its "\n" or "\r\n", in a buffer that
// is zeroed whenever it grows or is given up; NULL at end of input, on a
// read error or when memory runs out.
char *ReadSecretLine(void) {
  size_t capacity = 64;
  size_t length = 0;
  char *line = static_cast<char *>(Crypto_Alloc(capacity));
  if (line == NULL) {
    return NULL;
  }
  bool sawByte = false;
  for (;;) {
    int c = getc(stdin);
    if (c == EOF) {
      if (ferror(stdin) || !sawByte) {
        Crypto_Free(line, capacity);
        return NULL;
      }
      break;
    }
    sawByte = true;
    if (c == '\n') {
      break;
    }
    if (length + 1 == capacity) {
      char *bigger = static_cast<char *>(Crypto_Alloc(capacity * 2));
      if (bigger == NULL) {
        Crypto_Free(line, capacity);
        return NULL;
      }
      memcpy(bigger, line, length);
      Crypto_Free(line, capacity);
      line = bigger;
      capacity *= 2;
    }
    line[length++] = (char)c;
  }
  if (length > 0 && line[length - 1] == '\r') {
    length--;
  }
  line[length] = '\0';
  return line;
}

// The attributes that a signal at the prompt gives back to the terminal;
// read by the handler only while `promptEchoOff` is set.
struct termios promptSaved;
volatile sig_atomic_t promptEchoOff = 0;

const int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void RestoreTerminalAndRaise(int sig) {
  if (promptEchoOff) {
    promptEchoOff = 0;
    // Flushed: a password typed in part does not reach what reads the
    // terminal next.
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSaved);
    // The prompt's line ends, as after an answer.
    ssize_t n = write(STDERR_FILENO, "\n", 1);
    (void)n;
  }
  // The action was reset to the default on entry (SA_RESETHAND); the
  // signal, blocked while this handler runs, is delivered on its return.
  (void)raise(sig);
}

// The handlers of the signals that would end the program, installed for
// one answer (those whose action is not the default are left alone), and
// the former actions put back when it is read.
class PromptSignals {
 public:
  explicit PromptSignals(const struct termios &saved) {
    promptSaved = saved;
    promptEchoOff = 1;
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = RestoreTerminalAndRaise;
    act.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < ARRAYSIZE(kPromptSignals); i++) {
      installed_[i] = sigaction(kPromptSignals[i], NULL, &old_[i]) == 0 &&
                      old_[i].sa_handler == SIG_DFL && !(old_[i].sa_flags & SA_SIGINFO) &&
                      sigaction(kPromptSignals[i], &act, NULL) == 0;
    }
  }
  ~PromptSignals() {
    promptEchoOff = 0;
    for (size_t i = 0; i < ARRAYSIZE(kPromptSignals); i++) {
      if (installed_[i]) {
        (void)sigaction(kPromptSignals[i], &old_[i], NULL);
      }
    }
  }
  PromptSignals(const PromptSignals &) = delete;
  PromptSignals &operator=(const PromptSignals &) = delete;

 private:
  struct sigaction old_[ARRAYSIZE(kPromptSignals)];
  bool installed_[ARRAYSIZE(kPromptSignals)];
};

// One answer: the prompt on standard error, a line read with echo off.
char *ReadOneAnswer(const char *prompt) {
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    Warning("Crypto_GetPassword: couldn't get console attributes\n");
    return NULL;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~(tcflag_t)ECHO;
  // Before echo goes off: a signal from now on gives it back.
  PromptSignals signals(saved);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    Warning("Crypto_GetPassword: couldn't set console attributes\n");
    return NULL;
  }
  if (prompt != NULL) {
    fputs(prompt, stderr);
    fflush(stderr);
  }
  char *answer = ReadSecretLine();
  // The user's Return was not echoed.
  fputc('\n', stderr);
  fflush(stderr);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved) != 0) {
    Warning("Crypto_GetPassword: couldn't reset console attributes\n");
  }
  return answer;
}

}  // namespace

char *Crypto_GetPassword(const char *prompt, Bool verify) {
  if (!verify) {
    return ReadOneAnswer(prompt);
  }
  for (;;) {
    char *first = ReadOneAnswer(prompt);
    if (first == NULL || first[0] == '\0') {
      return first;
    }
    char *second = ReadOneAnswer("again: ");
    if (second == NULL) {
      Crypto_FreeString(first);
      return NULL;
    }
    bool same = strcmp(first, second) == 0;
    Crypto_FreeString(second);
    if (same) {
      return first;
    }
    fputs("no match\n", stderr);
    fflush(stderr);
    Crypto_FreeString(first);
  }
}
