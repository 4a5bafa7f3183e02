#include "uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hostinfo.h"

namespace {

TEST(UuidTest, TextFormHasBlanksAndOneDash) {
  uint8 id[16];
  for (int i = 0; i < 16; i++) {
    id[i] = (uint8)(i * 17);
  }
  char *text = UUID_ConvertToText(id);
  EXPECT_STREQ(text, "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff");
  free(text);
}

TEST(UuidTest, HostUuidIsTheMachineId) {
  uint8 id[16];
  char *text = UUID_GetHostUUID();
  if (!Hostinfo_MachineUUID(id)) {
    EXPECT_EQ(text, nullptr);
    return;
  }
  char *expected = UUID_ConvertToText(id);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(std::string(text).size(), 47u);
  free(expected);
  free(text);
}

}  // namespace
