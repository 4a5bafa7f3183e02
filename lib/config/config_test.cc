#include "config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "configTestHook.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { ConfigTestHook_Clear(); }
};

TEST_F(ConfigTest, UnsetKeysAnswerTheirDefaults) {
  EXPECT_EQ(Config_GetBool(TRUE, "logging"), TRUE);
  EXPECT_EQ(Config_GetLong(1000, "log.throttleBytesPerSec"), 1000);
  EXPECT_EQ(Config_GetTriState(-1, "log.keep"), -1);
  EXPECT_EQ(Config_GetPathName(NULL, "log.fileName"), nullptr);
  char *path = Config_GetPathName("/x/$PID", "log.fileName");
  EXPECT_EQ(std::string(path), "/x/" + std::to_string(getpid()));
  free(path);
}

TEST_F(ConfigTest, HookValuesAreFoundUnderTheFormattedKey) {
  ConfigTestHook_Set("disk.3.size", "42");
  ConfigTestHook_Set("flag", "false");
  ConfigTestHook_Set("tri", "TRUE");
  ConfigTestHook_Set("path", "/p");
  EXPECT_EQ(Config_GetLong(0, "disk.%d.size", 3), 42);
  EXPECT_EQ(Config_GetBool(TRUE, "%s", "flag"), FALSE);
  EXPECT_EQ(Config_GetTriState(-1, "tri"), 1);
  char *path = Config_GetPathName(NULL, "path");
  EXPECT_STREQ(path, "/p");
  free(path);
}

TEST_F(ConfigTest, UnreadableValuesAnswerTheDefault) {
  ConfigTestHook_Set("n", "12abc");
  ConfigTestHook_Set("b", "maybe");
  EXPECT_EQ(Config_GetLong(7, "n"), 7);
  EXPECT_EQ(Config_GetBool(TRUE, "b"), TRUE);
  EXPECT_EQ(Config_GetTriState(0, "b"), -1);
  ConfigTestHook_Set("n", NULL);
  EXPECT_EQ(Config_GetLong(8, "n"), 8);
}

}  // namespace
