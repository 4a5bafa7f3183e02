/*
 * Checks the message module in two ways. The fixture tests swap in callbacks that record what
 * would be shown, and compare the record and the captured log with the expected text, with
 * settings supplied through the configuration hook. The terminal tests leave the built-in
 * callbacks in place and run them in a child process on a pseudo-terminal, where the test reads
 * the prompts and types answers. One further test compares pairs of formats directly, and the last
 * one runs without a terminal to show that nothing waits for input.
 */
#include "msg.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "configTestHook.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "msgInt.h"
#include "panicTestUtil.h"
#include "preference.h"

namespace {

using testSupport::LogCapture;
using testSupport::TempDir;

// Records what reaches the user interface.
struct Shown {
  std::string posts;
  std::string questions;
  std::string ids;
  // Starts at -1 so that a test can tell that nothing was posted.
  int severity = -1;
  // What the recording question callback returns; a test sets it before asking.
  int answer = 0;
  int questionCalls = 0;
  std::string hints;
  std::string progress;
};

// Global because the callbacks are plain function pointers, so their lambdas cannot capture
// anything.
Shown shown;

// Message state outlives a single test, so SetUp and TearDown both clear pending messages, and the
// previous callbacks are put back afterwards.
class MsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigTestHook_LoadNoFiles();
    Msg_Reset(FALSE);
    Msg_GetCallback(&saved_);
    shown = Shown();
    // Starts from the saved table, so the lazy progress entries keep their previous values.
    MsgCallback callbacks = saved_;
    callbacks.post = [](MsgSeverity severity, const char *id, const char *text) {
      shown.severity = severity;
      shown.ids += std::string(id) + ";";
      shown.posts += text;
    };
    callbacks.question = [](const char *const *names, int, const char *id, const char *text) {
      shown.questionCalls++;
      shown.ids += std::string(id) + ";";
      shown.questions += text;
      for (int i = 0; names[i] != NULL; i++) {
        // Button names are recorded in brackets after the text, giving strings such as "Really
        // 2?\n[Yes][No]".
        shown.questions += std::string("[") + names[i] + "]";
      }
      return shown.answer;
    };
    callbacks.hint = [](HintOptions, const char *, const char *text) {
      shown.hints += text;
      return HINT_CANCEL;
    };
    callbacks.progress = [](const char *, const char *message, int percent, Bool) -> Bool {
      shown.progress += std::string(message) + std::to_string(percent) + ";";
      return FALSE;
    };
    Msg_SetCallback(&callbacks);
  }
  void TearDown() override {
    // The terminal tests depend on this: they use no fixture and expect the built-in callbacks.
    Msg_SetCallback(&saved_);
    Msg_Reset(FALSE);
    ConfigTestHook_Clear();
    Preference_Exit();
  }

  MsgCallback saved_;
};

TEST_F(MsgTest, AppendGathersTextWithoutItsId) {
  EXPECT_FALSE(Msg_Present());
  Msg_Append(MSG_MAGIC "(msg.test.one)First %d\n", 1);
  Msg_Append(MSG_MAGIC "(msg.test.two)Second %s\n", "two");
  EXPECT_TRUE(Msg_Present());
  // The IDs are absent here and appear only in the log text checked below.
  EXPECT_STREQ(Msg_GetMessages(), "First 1\nSecond two\n");
  LogCapture capture;
  Msg_Reset(TRUE);
  EXPECT_EQ(capture.logs(), "Msg_Reset:\n[msg.test.one] First 1\n[msg.test.two] Second two\n"
                            "----------------------------------------\n");
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()), "");
}

TEST_F(MsgTest, PostShowsEverythingPendingAndLogsIds) {
  Msg_Append(MSG_MAGIC "(msg.test.first)One.\n");
  LogCapture capture;
  Msg_Post(MSG_WARNING, MSG_MAGIC "(msg.test.second)Two %s.\n", "x");
  EXPECT_EQ(shown.posts, "One.\nTwo x.\n");
  EXPECT_EQ(shown.severity, MSG_WARNING);
  // Only the ID of the message passed to Msg_Post reaches the callback, although the text of both
  // is shown.
  EXPECT_EQ(shown.ids, "msg.test.second;");
  EXPECT_EQ(capture.logs(), "Msg_Post: Warning\n[msg.test.first] One.\n[msg.test.second] Two x.\n"
                            "----------------------------------------\n");
  EXPECT_FALSE(Msg_Present());
}

TEST_F(MsgTest, NoOKHidesAllButErrors) {
  ConfigTestHook_Set("msg.noOK", "TRUE");
  LogCapture capture;
  Msg_Post(MSG_WARNING, MSG_MAGIC "(msg.test.w)Careful.\n");
  EXPECT_EQ(shown.posts, "");
  // The second line end comes from the warning's own format; the first belongs to the message.
  EXPECT_TRUE(capture.Warned("MSG: Careful.\n\n"));
  Msg_Post(MSG_ERROR, MSG_MAGIC "(msg.test.e)Broken.\n");
  EXPECT_EQ(shown.posts, "Broken.\n");
  EXPECT_EQ(Msg_Hint(TRUE, HINT_OK, MSG_MAGIC "(msg.test.h)Hint.\n"), HINT_NOT_SHOWN);
  ConfigTestHook_Set("msg.noOKnoWarning", "TRUE");
  Msg_Post(MSG_INFO, MSG_MAGIC "(msg.test.i)Info.\n");
  // The capture has run since the start of the test, so this shows that the Info message raised no
  // warning at all.
  EXPECT_FALSE(capture.Warned("Info"));
}

TEST_F(MsgTest, PresetAnswersAndAutoAnswer) {
  // The odd case shows that the comparison ignores it. The default is 0, so a reply of 1 can only
  // come from the setting.
  ConfigTestHook_Set("answer.msg.test.q", "nO");
  LogCapture capture;
  EXPECT_EQ(Msg_Question(Msg_YesNoButtons, 0, MSG_MAGIC "(msg.test.q)Really?\n"), 1);
  EXPECT_EQ(shown.questionCalls, 0);
  EXPECT_TRUE(capture.Logged("MsgIsQuestionAnswered: Using config default 'nO' as the answer for "
                             "'msg.test.q'\n"));
  EXPECT_TRUE(capture.Logged("Msg_Question: msg.test.q reply=1\n"));
  // A value that matches no button is ignored.
  ConfigTestHook_Set("answer.msg.test.q", "maybe");
  shown.answer = 0;
  // The default is 1 and the callback answers 0, so the result shows that the user was asked and
  // the default not taken.
  EXPECT_EQ(Msg_Question(Msg_YesNoButtons, 1, MSG_MAGIC "(msg.test.q)Really %d?\n", 2), 0);
  EXPECT_EQ(shown.questionCalls, 1);
  EXPECT_EQ(shown.questions, "Really 2?\n[Yes][No]");
  ConfigTestHook_Set("msg.autoAnswer", "TRUE");
  EXPECT_EQ(Msg_Question(Msg_OKCancelButtons, 1, MSG_MAGIC "(msg.test.auto)Go?\n"), 1);
  EXPECT_EQ(shown.questionCalls, 1);
  EXPECT_TRUE(capture.Logged("Using builtin default 'Cancel' as the answer for 'msg.test.auto'"));
  // Even an error stays hidden under msg.autoAnswer, yet its text must not remain pending.
  Msg_Post(MSG_ERROR, MSG_MAGIC "(msg.test.e)Hidden.\n");
  EXPECT_EQ(shown.posts, "");
  EXPECT_FALSE(Msg_Present());
}

// A default answer that names no button is answered as given; nothing is
// read past the end of the button list.
TEST_F(MsgTest, AutoAnswerWithADefaultThatNamesNoButton) {
  ConfigTestHook_Set("msg.autoAnswer", "TRUE");
  const char *const buttons[] = {MSG_MAGIC "(button.ok)OK", MSG_MAGIC "(button.cancel)Cancel",
                                 NULL};
  // With two buttons, 2 is the position of the closing NULL, 3 and 7 lie beyond it and -1 lies
  // before the list.
  for (int defaultAnswer : {2, 3, 7, -1}) {
    LogCapture capture;
    EXPECT_EQ(Msg_Question(buttons, defaultAnswer, MSG_MAGIC "(msg.test.auto)Go?\n"),
              defaultAnswer);
    EXPECT_TRUE(capture.Logged("Using builtin default '(no button " +
                               std::to_string(defaultAnswer) +
                               ")' as the answer for 'msg.test.auto'"))
        << defaultAnswer;
  }
  EXPECT_EQ(shown.questionCalls, 0);
  EXPECT_FALSE(Msg_Present());
}

TEST_F(MsgTest, ProgressScaled) {
  // Operation 1 of 4 covers 25 to 50 percent, and half of that is recorded as 37. The next two
  // calls pass the end and start marks and record nothing.
  EXPECT_FALSE(Msg_ProgressScaled(50, 1, 4, FALSE));
  EXPECT_FALSE(Msg_ProgressScaled(101, 1, 4, FALSE));
  EXPECT_FALSE(Msg_ProgressScaled(-1, 1, 4, FALSE));
  // With no total the 30 is passed on as it is.
  EXPECT_FALSE(Msg_ProgressScaled(30, 0, 0, FALSE));
  Msg_Progress(5, FALSE, MSG_MAGIC "(msg.test.p)Copying %s", "a");
  EXPECT_EQ(shown.progress, "37;30;Copying a5;");
  // NULL because the fixture leaves the lazy callbacks unset.
  EXPECT_EQ(Msg_LazyProgressStart(MSG_MAGIC "(msg.test.l)Lazy"), nullptr);
}

TEST_F(MsgTest, HintsAreShownWithTheirText) {
  LogCapture capture;
  // The recording callback returns HINT_CANCEL, so this result proves that the hint reached it.
  EXPECT_EQ(Msg_Hint(FALSE, HINT_OKCANCEL, MSG_MAGIC "(msg.test.hint)Tip %d.\n", 3), HINT_CANCEL);
  EXPECT_EQ(shown.hints, "Tip 3.\n");
  EXPECT_TRUE(capture.Logged("Msg_Hint: msg.test.hint (sent)\nTip 3.\n\n"));
  // Hints do not go through the message buffer.
  EXPECT_FALSE(Msg_Present());
}

TEST_F(MsgTest, IdsOfUpTo127Bytes) {
  // 127 bytes is the longest ID accepted; one byte more, below, must panic.
  std::string id127(127, 'i');
  std::string fmt = MSG_MAGIC "(" + id127 + ")text";
  char *text = Msg_GetString(fmt.c_str());
  EXPECT_STREQ(text, "text");
  free(text);
  std::string fmt128 = MSG_MAGIC "(" + std::string(128, 'i') + ")text";
  EXPECT_PANIC(Msg_GetString(fmt128.c_str()), "NOT_IMPLEMENTED .*msg.cc");
}

TEST_F(MsgTest, StringsAndFormats) {
  char *s = Msg_GetStringSafe("plain");
  EXPECT_STREQ(s, "plain");
  free(s);
  s = Msg_GetStringSafe(MSG_MAGIC "(msg.x)with id");
  EXPECT_STREQ(s, "with id");
  free(s);
  EXPECT_EQ(Msg_GetStringSafe(NULL), nullptr);
  s = Msg_Format(MSG_MAGIC "(msg.x)%d-%s", 4, "b");
  EXPECT_STREQ(s, "4-b");
  free(s);
  s = Msg_FormatFloat(3.14159, 2);
  EXPECT_STREQ(s, "3.14");
  free(s);
  // The list holds Retry and Cancel, so index 1 matches whatever the case and index 0 does not.
  EXPECT_EQ(Msg_CompareAnswer(Msg_RetryCancelButtons, 1, "CANCEL"), 0);
  EXPECT_NE(Msg_CompareAnswer(Msg_RetryCancelButtons, 0, "Cancel"), 0);
}

// Number widths and precisions may differ, as may %d and %i; the order, number, type and length of
// the arguments may not. "%n" is refused outright.
TEST(MsgFormatTest, ConversionsMustMatch) {
  struct Case {
    const char *original;
    const char *translated;
    bool same;
  } cases[] = {
      {"File %s line %d", "Datei %s Zeile %d", true},
      {"%d%%", "%i %%", true},
      {"%5.2f", "%g", true},
      {"%*d", "%*d", true},
      {"%s", "%d", false},
      {"%d", "%s", false},
      {"%s %d", "%d %s", false},
      {"%s", "%s %s", false},
      {"%d", "%ld", false},
      {"%s", "%n", false},
      {"%s", "no conversion", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(MsgSameConversions(c.original, c.translated), c.same)
        << c.original << " / " << c.translated;
  }
}

TEST_F(MsgTest, CatalogueTranslatesOnlyWithMatchingConversions) {
  TempDir dir;
  std::string path = dir.File("cat.vmsg");
  // The first entry keeps the single %s of its default. The second asks for three strings where
  // the caller passes one int, so it must be ignored.
  std::ofstream(path) << "msg.test.good = \"Gut %s\"\n"
                         "msg.test.bad = \"Schlecht %s %s %s\"\n";
  ASSERT_TRUE(Msg_LoadMessageFile("de", path.c_str()));
  EXPECT_STREQ(Msg_GetLocale(), "de");
  Msg_Append(MSG_MAGIC "(msg.test.good)Good %s\n", "x");
  Msg_Append(MSG_MAGIC "(msg.test.bad)Bad %d\n", 5);
  // The German text has no line end, so the two messages run together; the second is the English
  // default.
  EXPECT_STREQ(Msg_GetMessages(), "Gut xBad 5\n");
  LogCapture capture;
  Msg_Reset(TRUE);
  // The log keeps the English text with IDs and adds the translated buffer, because a catalogue is
  // loaded.
  EXPECT_EQ(capture.logs(), "Msg_Reset:\n[msg.test.good] Good x\n[msg.test.bad] Bad 5\n"
                            "[localized] Gut xBad 5\n----------------------------------------\n");
  char *utf8 = Msg_GetUtf8String(MSG_MAGIC "(msg.test.good)Good %s\n");
  // The format comes back unfilled, with its conversion still in it.
  EXPECT_STREQ(utf8, "Gut %s");
  free(utf8);
  // Neither a missing path nor an absent file may count as loaded.
  EXPECT_FALSE(Msg_LoadMessageFile("de", NULL));
  EXPECT_FALSE(Msg_LoadMessageFile("de", dir.File("absent").c_str()));
  EXPECT_TRUE(capture.Warned("Cannot load message dictionary"));
  Msg_SetLocale(NULL, NULL);
  EXPECT_EQ(Msg_GetLocale(), nullptr);
  char *path2 = Msg_GetMessageFilePath("fr", "corvane", "vmsg");
  EXPECT_STREQ(path2, "/Library/Application Support/Tarnex Pellix/messages/fr/corvane.vmsg");
  free(path2);
}

// ---- The terminal user interface ----

// Runs `body` in a child on a new pseudo-terminal; `talk` reads what the
// child writes and answers. Returns the child's exit status.
class Terminal {
 public:
  explicit Terminal(const std::function<int()> &body) {
    pid_ = forkpty(&master_, NULL, NULL, NULL);
    if (pid_ == 0) {
      dup2(STDOUT_FILENO, STDERR_FILENO);
      // Leaves at once, so the child does not run the test program's exit handlers. It also skips
      // flushing stdio, which works because the terminal functions flush their own output.
      _exit(body());
    }
  }
  ~Terminal() {
    if (master_ >= 0) {
      close(master_);
    }
  }
  bool ok() const { return pid_ > 0; }

  // Reads until `text` appears (5 s at most); everything read so far.
  bool WaitFor(const std::string &text) {
    // The search covers everything read so far, so text that has already arrived is found without
    // waiting.
    while (output_.find(text) == std::string::npos) {
      struct pollfd p = {master_, POLLIN, 0};
      // The timeout applies to each poll, so it starts again whenever the child writes something.
      if (poll(&p, 1, 5000) <= 0) {
        return false;
      }
      char buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      // Once the child has closed its side, the read fails or returns nothing, and that ends the
      // wait.
      if (n <= 0) {
        return false;
      }
      output_.append(buf, n);
    }
    return true;
  }
  // Returns void because ASSERT_EQ leaves the function with a bare return.
  void Type(const std::string &text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), (ssize_t)text.size());
  }
  // Waits for a text that is not expected to appear, so reading goes on until the child closes the
  // terminal or stays silent for the whole timeout. Only then is it reaped.
  int Exit() {
    // Drain so that the child never blocks on a full terminal.
    WaitFor("\x01never");
    int status;
    waitpid(pid_, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, as in a shell, which keeps it
    // apart from the small answers the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string &output() const { return output_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

TEST(MsgTerminalTest, QuestionAsksUntilANumberInRange) {
  Terminal t([] { return Msg_Question(Msg_YesNoButtons, 0, MSG_MAGIC "(msg.test.q)Proceed?\n"); });
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("Please choose a number [0-1]: "));
  // The terminal turns each "\n" into "\r\n" on output, hence the line ends in the expected text.
  EXPECT_NE(t.output().find("Tarnex Pellix Question:\r\nProceed?\r\n\r\n0) Yes\r\n1) No\r\n"),
            std::string::npos)
      << t.output();
  t.Type("7\n");
  // The 7 and first line end are the terminal's echo of the input; the second line end is printed
  // by the program before it asks again.
  ASSERT_TRUE(t.WaitFor("7\r\n\r\nPlease choose"));
  // The blanks show that spaces around a number are accepted.
  t.Type(" 1 \n");
  EXPECT_EQ(t.Exit(), 1);
}

TEST(MsgTerminalTest, QuestionEndsAtTheEndOfInput) {
  Terminal t([] { return Msg_Question(Msg_YesNoButtons, 1, MSG_MAGIC "(msg.test.q)Proceed?\n"); });
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("[0-1]: "));
  // Typed at the start of a line, this control character makes the read report end of input, so
  // the default answer 1 becomes the exit status.
  t.Type("\x04");  // end of input
  EXPECT_EQ(t.Exit(), 1);
}

TEST(MsgTerminalTest, HintTakesANumber) {
  Terminal t(
      [] { return (int)Msg_Hint(TRUE, HINT_OKCANCEL, MSG_MAGIC "(msg.test.h)Consider this.\n"); });
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("[0-1]: "));
  EXPECT_NE(t.output().find("Tarnex Pellix Hint:\r\nConsider this.\r\n\r\n0) OK\r\n1) Cancel\r\n"),
            std::string::npos)
      << t.output();
  t.Type("1\n");
  // The hint's result is the child's exit status.
  EXPECT_EQ(t.Exit(), HINT_CANCEL);
}

TEST(MsgTerminalTest, PostWaitsForEnter) {
  Terminal t([] {
    Msg_Post(MSG_ERROR, MSG_MAGIC "(msg.test.e)It failed.\n");
    // Written straight to the descriptor, since the child's stdio buffers are not flushed on exit.
    return write(STDOUT_FILENO, "posted\n", 7) == 7 ? 0 : 1;
  });
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("Press \"Enter\" to continue..."));
  EXPECT_NE(t.output().find("Tarnex Pellix Error:\r\nIt failed.\r\n"), std::string::npos)
      << t.output();
  // The prompt is on screen but the marker is not, so Msg_Post has not returned before Enter is
  // typed.
  EXPECT_EQ(t.output().find("posted"), std::string::npos);
  t.Type("\n");
  ASSERT_TRUE(t.WaitFor("posted")) << t.output();
  EXPECT_EQ(t.Exit(), 0);
}

TEST(MsgTerminalTest, WithoutATerminalNothingWaits) {
  int code = testSupport::RunInChild([] {
    int devnull = open("/dev/null", O_RDWR);
    int fds[2];
    // A separate exit code keeps a failed setup apart from a failed check.
    if (devnull < 0 || pipe(fds) != 0) {
      return testSupport::kChildCannotSetUp;
    }
    // Standard input is a pipe that nobody writes to or closes.
    dup2(fds[0], STDIN_FILENO);
    // Prompts go to the null device, so they do not clutter the test output.
    dup2(devnull, STDERR_FILENO);
    Msg_Post(MSG_WARNING, MSG_MAGIC "(msg.test.w)Note.\n");
    int answer = Msg_Question(Msg_YesNoButtons, 1, MSG_MAGIC "(msg.test.q)Proceed?\n");
    HintResult hint = Msg_Hint(TRUE, HINT_OKCANCEL, MSG_MAGIC "(msg.test.h)Hint.\n");
    // The question takes its default of 1 and the hint takes OK. Any attempt to read the silent
    // pipe would block instead of reaching this line.
    return answer == 1 && hint == HINT_CONTINUE ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
