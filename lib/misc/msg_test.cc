/*
 * Checks that appended messages come back formatted, in order and without their IDs, and that
 * fetching them empties the buffer.
 */
#include "msg.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MsgTest, AppendGathersTextWithoutItsId) {
  Msg_Reset(FALSE);
  Msg_Append(MSG_MAGIC "(msg.test.one)First %d\n", 1);
  Msg_Append(MSG_MAGIC "(msg.test.two)Second %s\n", "two");
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()), "First 1\nSecond two\n");
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()), "");
}

}  // namespace
