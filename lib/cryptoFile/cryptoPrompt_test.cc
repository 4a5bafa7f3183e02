#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoFile.h"
#include "logCapture.h"

namespace {

// A child running Crypto_GetPassword on a pseudo-terminal: the test reads
// what the child writes to the terminal, types answers, and gets the
// result back through a pipe ("NULL", or "=" and the password).
class PromptChild {
 public:
  // `before` runs in the child before it asks.
  PromptChild(const char *prompt, Bool verify, void (*before)(void) = NULL) {
    int result[2];
    if (pipe(result) != 0) {
      return;
    }
    pid_ = forkpty(&master_, NULL, NULL, NULL);
    if (pid_ == 0) {
      close(result[0]);
      if (before != NULL) {
        before();
      }
      char *pw = Crypto_GetPassword(prompt, verify);
      std::string out = pw == NULL ? "NULL" : std::string("=") + pw;
      Crypto_FreeString(pw);
      ssize_t n = write(result[1], out.data(), out.size());
      _exit(n == (ssize_t)out.size() ? 0 : 1);
    }
    close(result[1]);
    result_ = result[0];
  }
  ~PromptChild() {
    if (master_ >= 0) {
      close(master_);
    }
    if (result_ >= 0) {
      close(result_);
    }
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  PromptChild(const PromptChild &) = delete;
  PromptChild &operator=(const PromptChild &) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads the terminal until `text` has appeared since the last wait (at
  // most ten seconds); everything read is kept in screen().
  bool WaitFor(const std::string &text) {
    for (int i = 0; i < 100; i++) {
      if (screen_.find(text, seen_) != std::string::npos) {
        seen_ = screen_.find(text, seen_) + text.size();
        return true;
      }
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
          return false;
        }
        screen_.append(buf, (size_t)n);
      }
    }
    return false;
  }
  void Type(const std::string &line) {
    ASSERT_EQ(write(master_, line.data(), line.size()), (ssize_t)line.size());
  }
  // The child's result.
  std::string Result() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(result_, buf, sizeof buf)) > 0) {
      out.append(buf, (size_t)n);
    }
    // Whatever the child wrote to the terminal after the last answer.
    struct pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (n = read(master_, buf, sizeof buf)) > 0) {
      screen_.append(buf, (size_t)n);
    }
    return out;
  }
  const std::string &screen() const { return screen_; }
  pid_t pid() const { return pid_; }
  // Whether the terminal echoes what is typed.
  bool EchoOn() const {
    struct termios t;
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // The child's wait status once it has ended.
  int WaitStatus() {
    int status = -1;
    if (waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int result_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

TEST(CryptoPromptTest, ReadsOneLineWithoutEcho) {
  PromptChild child("password for disk: ", FALSE);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitFor("password for disk: ")) << child.screen();
  child.Type("s3cret words\n");
  EXPECT_EQ(child.Result(), "=s3cret words");
  EXPECT_EQ(child.screen().find("s3cret"), std::string::npos) << child.screen();
}

TEST(CryptoPromptTest, ConfirmationAsksAgainUntilBothAnswersMatch) {
  PromptChild child("new password: ", TRUE);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitFor("new password: ")) << child.screen();
  child.Type("first\n");
  ASSERT_TRUE(child.WaitFor("again: ")) << child.screen();
  child.Type("second\n");
  ASSERT_TRUE(child.WaitFor("no match")) << child.screen();
  ASSERT_TRUE(child.WaitFor("new password: ")) << child.screen();
  child.Type("third\n");
  ASSERT_TRUE(child.WaitFor("again: ")) << child.screen();
  child.Type("third\n");
  EXPECT_EQ(child.Result(), "=third");
  EXPECT_EQ(child.screen().find("third"), std::string::npos) << child.screen();
}

TEST(CryptoPromptTest, AnEmptyFirstAnswerIsReturnedUnconfirmed) {
  PromptChild child("pw: ", TRUE);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitFor("pw: ")) << child.screen();
  child.Type("\n");
  EXPECT_EQ(child.Result(), "=");
  EXPECT_EQ(child.screen().find("again: "), std::string::npos) << child.screen();
}

TEST(CryptoPromptTest, EndOfInputGivesNull) {
  PromptChild child("pw: ", TRUE);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitFor("pw: ")) << child.screen();
  child.Type("only once\n");
  ASSERT_TRUE(child.WaitFor("again: ")) << child.screen();
  // Ctrl-D on an empty line: end of input.
  child.Type("\x04");
  EXPECT_EQ(child.Result(), "NULL");
}

// A signal that ends the program while a password is typed with echo off
// (Ctrl-C or Ctrl-\\ typed on the terminal, SIGTERM or SIGHUP sent) first
// gives the terminal its echo back; the program then ends by that signal.
TEST(CryptoPromptTest, ASignalAtThePromptRestoresEchoAndEndsAsItAsks) {
  const struct {
    const char *typed;  // NULL: sent with kill
    int sig;
  } kCases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}, {NULL, SIGTERM}, {NULL, SIGHUP}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(strsignal(c.sig));
    PromptChild child("pw: ", TRUE);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitFor("pw: ")) << child.screen();
    EXPECT_FALSE(child.EchoOn());
    child.Type("half-typed");
    if (c.typed != NULL) {
      child.Type(c.typed);
    } else {
      ASSERT_EQ(kill(child.pid(), c.sig), 0);
    }
    int status = child.WaitStatus();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_TRUE(child.EchoOn());
  }
}

void IgnoreTerminate(void) {
  signal(SIGTERM, SIG_IGN);
}

// A signal whose action is not the default one is left to it: an ignored
// SIGTERM does not end the prompt.
TEST(CryptoPromptTest, ASignalThatIsNotTheDefaultsIsLeftAlone) {
  PromptChild child("pw: ", FALSE, IgnoreTerminate);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitFor("pw: ")) << child.screen();
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  child.Type("still asked\n");
  EXPECT_EQ(child.Result(), "=still asked");
  int status = child.WaitStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(child.EchoOn());
}

// Runs `body` with standard input taken from /dev/null.
template <typename Body>
void WithStdinFromDevNull(Body body) {
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  ASSERT_EQ(dup2(null, STDIN_FILENO), STDIN_FILENO);
  close(null);
  body();
  ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
  close(saved);
}

TEST(CryptoPromptTest, NotATerminalWarnsAndGivesNullWithoutReading) {
  WithStdinFromDevNull([] {
    for (Bool verify : {FALSE, TRUE}) {
      testSupport::LogCapture log;
      EXPECT_EQ(Crypto_GetPassword("pw: ", verify), nullptr);
      EXPECT_TRUE(log.Warned("Crypto_GetPassword: couldn't get console attributes"))
          << log.warnings();
    }
  });
}

}  // namespace
