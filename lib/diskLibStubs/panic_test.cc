/*
 * Checks how a panic ends the process by running it in death-test children and matching exit
 * status and output. One handler that returns and one that exits cover both paths past the handler
 * call in Panic, and tests without a handler cover the fallback. The table at the end sends the
 * macro forms through the exiting handler, because EXPECT_EXIT matches the stderr that this
 * handler writes.
 */
#include "panic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Writes to stdout, like the fallback in Panic, so that one captured stream shows the order of the
// two.
void ReturningHandler(const char *fmt, va_list args) {
  fputs("handler:", stdout);
  vfprintf(stdout, fmt, args);
  fflush(stdout);
}

// Status 1 differs from the fallback's 255, so the status alone tells which path ended the
// process.
void ExitingHandler(const char *fmt, va_list args) {
  vfprintf(stderr, fmt, args);
  exit(1);
}

class PanicTest : public ::testing::Test {
 protected:
  // The registration is global, so a handler left in place would still be active in the next test.
  void TearDown() override { DiskLib_RegisterBasicFunctions(NULL, NULL, NULL); }
};

TEST_F(PanicTest, WithoutHandlerPrintsBannerAndExits255) {
  EXPECT_EXIT(
      {
        // Death-test output on stdout is not captured: route it to stderr.
        dup2(2, 1);
        Panic("boom %d\n", 7);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(PanicTest, BannerTextGoesToStandardOutput) {
  // Capture starts before the child is created, so that the child inherits the redirected stdout.
  testing::internal::CaptureStdout();
  EXPECT_EXIT(Panic("x"), ::testing::ExitedWithCode(255), "");
  std::string out = testing::internal::GetCapturedStdout();
  // The child writes into the captured file before it exits.
  EXPECT_NE(out.find("Panic called (no handler registered):\nx"), std::string::npos) << out;
}

TEST_F(PanicTest, ReturningHandlerIsFollowedByTheBannerAndTheMessageAgain) {
  DiskLib_RegisterBasicFunctions(ReturningHandler, NULL, NULL);
  testing::internal::CaptureStdout();
  EXPECT_EXIT(Panic("msg %s\n", "one"), ::testing::ExitedWithCode(255), "");
  std::string out = testing::internal::GetCapturedStdout();
  // A single search string spans both outputs, so it proves their order as well as their presence.
  EXPECT_NE(out.find("handler:msg one\nPanic called (no handler registered):\nmsg one\n"),
            std::string::npos)
      << out;
}

TEST_F(PanicTest, ExitingHandlerDecidesTheStatus) {
  DiskLib_RegisterBasicFunctions(ExitingHandler, NULL, NULL);
  EXPECT_EXIT(Panic("stop %d\n", 3), ::testing::ExitedWithCode(1), "stop 3");
}

struct FixedForm {
  const char *name;
  void (*fire)();
  // A regular expression searched for in the child's stderr; it need not cover the whole output.
  const char *pattern;
};

// The macros expand inside these lambdas, so the path in the message is this file's. The
// conditions passed in, a NULL pointer and 1 == 2, are chosen to fail.
const FixedForm kForms[] = {
    {"NotReached", [] { NOT_REACHED(); }, "NOT_REACHED .*panic_test.cc:[0-9]+\n"},
    {"NotReachedBug", [] { NOT_REACHED_BUG(42); }, "NOT_REACHED .*:[0-9]+ bugNr=42\n"},
    {"NotImplemented", [] { NOT_IMPLEMENTED(); }, "NOT_IMPLEMENTED .*:[0-9]+\n"},
    {"NotImplementedBug", [] { NOT_IMPLEMENTED_BUG(5); }, "NOT_IMPLEMENTED .*:[0-9]+ bugNr=5\n"},
    {"MemAlloc", [] { VERIFY_MEM_ALLOC((void *)NULL); }, "MEM_ALLOC .*:[0-9]+\n"},
    {"MemFailure", [] { PANIC_MEM_FAILURE(); },
     "Unrecoverable memory allocation failure at .*:[0-9]+\n"},
    {"Verify", [] { VERIFY_BUG(9, 1 == 2); }, "ASSERT .*:[0-9]+ bugNr=9\n"},
};

TEST_F(PanicTest, FixedFormsCarryPathAndLine) {
  DiskLib_RegisterBasicFunctions(ExitingHandler, NULL, NULL);
  for (const FixedForm &f : kForms) {
    SCOPED_TRACE(f.name);
    EXPECT_EXIT(f.fire(), ::testing::ExitedWithCode(1), f.pattern);
  }
}

}  // namespace
