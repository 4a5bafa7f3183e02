// Death-test helper for code that panics.
#ifndef PANIC_TEST_UTIL_H
#define PANIC_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

// Expects `statement` to panic with a message matching `regex`. Panic writes
// to standard output, which death tests do not capture, so the child sends
// it to standard error.
#define EXPECT_PANIC(statement, regex) \
  EXPECT_EXIT(                         \
      {                                \
        dup2(2, 1);                    \
        statement;                     \
      },                               \
      ::testing::ExitedWithCode(255), regex)

#endif
