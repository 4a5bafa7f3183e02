// The console password prompt: standard input read with echo off.

#include <termios.h>
#include <unistd.h>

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

// One answer: the prompt on standard error, a line read with echo off.
char *ReadOneAnswer(const char *prompt) {
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    Warning("Crypto_GetPassword: couldn't get console attributes\n");
    return NULL;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~(tcflag_t)ECHO;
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
