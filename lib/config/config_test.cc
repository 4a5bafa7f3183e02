/*
 * Checks the settings getters against small preference files written into a temporary directory:
 * which layer answers, how defaults and malformed values come out, and what is logged or posted.
 * HOME and the host defaults path are pointed into that directory. A test writes its files first
 * and calls Init afterwards, since that is when the layers are loaded. The preference store is
 * process-wide, so the fixture shuts it down on both sides of a test. The death tests at the end
 * need no files and run without the fixture.
 */
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "configTestHook.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "msg.h"
#include "panicTestUtil.h"
#include "preference.h"
#include "preferenceInt.h"

namespace {

using testSupport::LogCapture;
using testSupport::TempDir;

// A fixture directory standing for the host: HOME points into it, and the
// host-wide files are placed in it too.
class PreferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *home = getenv("HOME");
    // An unset HOME and an empty one both save as "", so hadHome_ records which it was and
    // TearDown can unset it again.
    savedHome_ = home == NULL ? "" : home;
    hadHome_ = home != NULL;
    setenv("HOME", dir_.File("home").c_str(), 1);
    mkdir(dir_.File("home").c_str(), 0700);
    userDir_ = dir_.File("home/Library/Preferences/Tarnex Pellix");
    // The quotes are needed because the user directory's path contains a space; -p creates the
    // missing parents.
    std::string mk = "mkdir -p '" + userDir_ + "' '" + dir_.File("lib") + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    // Test values and a record left by earlier code in the same process would answer before this
    // test's files.
    ConfigTestHook_Clear();
    Preference_Exit();
  }

  void TearDown() override {
    Preference_Exit();
    Msg_Reset(FALSE);
    if (hadHome_) {
      setenv("HOME", savedHome_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  static void Write(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of the statement, so the file is complete before Init
    // reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string UserPreferences() const { return userDir_ + "/preferences"; }
  std::string UserDefaults() const { return userDir_ + "/config"; }
  std::string HostDefaults() const { return dir_.File("host-config"); }

  // Loads the layers, the host defaults from the fixture directory (which
  // name the fixture's library directory).
  void Init() {
    // The file name override is only meant to be set between this call and Preference_Init.
    Preference_IDontWantPoll();
    PreferenceSetFileName(HOST_DEFAULTS, HostDefaults().c_str());
    ASSERT_TRUE(Preference_Init());
  }

  TempDir dir_;
  std::string userDir_;
  std::string savedHome_;
  bool hadHome_ = false;
};

// The host defaults name the library directory through libdir, which is how lib/config and
// lib/settings are found. The key "both" stands in four files and the settings file wins;
// "hostOnly" is 7 in the host defaults and 9 in lib/config, and 7 wins.
TEST_F(PreferenceTest, FirstLayerThatDefinesAKeyAnswers) {
  Write(HostDefaults(), "libdir = \"" + dir_.File("lib") + "\"\nboth = \"host\"\nhostOnly = 7\n");
  Write(UserPreferences(), "both = \"user\"\nflag = \"off\"\n");
  Write(UserDefaults(), "both = \"userDefaults\"\nratio = 2.5\n");
  Write(dir_.File("lib/config"), "siteOnly = \"site\"\nhostOnly = 9\n");
  Write(dir_.File("lib/settings"), "global = \"g\"\nboth = \"global\"\n");
  Init();

  char *both = Config_GetString(NULL, "both");
  EXPECT_STREQ(both, "global");  // the global settings come first
  // String getters hand out a copy that the caller frees.
  free(both);
  // The key is a printf format: "%sOnly" with "site" looks up "siteOnly".
  char *site = Config_GetString(NULL, "%sOnly", "site");
  EXPECT_STREQ(site, "site");
  free(site);
  EXPECT_EQ(Config_GetLong(0, "hostOnly"), 7);
  // The default is TRUE, so FALSE can only come from the "off" in the file.
  EXPECT_EQ(Config_GetBool(TRUE, "flag"), FALSE);
  EXPECT_DOUBLE_EQ(Config_GetDouble(0, "ratio"), 2.5);
  EXPECT_FALSE(Config_NotSet("siteOnly"));
}

TEST_F(PreferenceTest, UserPreferencesComeBeforeHostDefaults) {
  Write(HostDefaults(), "key = \"host\"\n");
  Write(UserPreferences(), "KEY = \"user\"\n");  // names ignore letter case
  Init();
  char *value = Config_GetString(NULL, "key");
  EXPECT_STREQ(value, "user");
  free(value);
}

TEST_F(PreferenceTest, GettersAnswerTheirDefaultsAndLeaveKeysUnset) {
  Init();
  EXPECT_EQ(Config_GetLong(1000, "log.throttleBytesPerSec"), 1000);
  EXPECT_TRUE(Config_NotSet("log.throttleBytesPerSec"));
  // A later caller's own default is answered, not the first one recorded.
  EXPECT_EQ(Config_GetLong(5, "log.throttleBytesPerSec"), 5);
  EXPECT_EQ(Config_GetBool(TRUE, "logging"), TRUE);
  EXPECT_EQ(Config_GetTriState(-1, "log.keep"), -1);
  EXPECT_DOUBLE_EQ(Config_GetDouble(1.5, "d"), 1.5);
  EXPECT_EQ(Config_GetString(NULL, "s"), nullptr);
  EXPECT_EQ(Config_GetPathName(NULL, "log.fileName"), nullptr);
  // "~" becomes the fixture's HOME and "$PID" the process id, and this expansion applies to a
  // default as well as to a file's value.
  char *path = Config_GetPathName("~/x/$PID", "log.fileName");
  EXPECT_EQ(std::string(path), dir_.File("home") + "/x/" + std::to_string(getpid()));
  free(path);
  // The recorded defaults never reach the user preferences file.
  EXPECT_NE(access(UserPreferences().c_str(), F_OK), 0);
}

TEST_F(PreferenceTest, HostDefaultsCanDisableUserPreferences) {
  Write(HostDefaults(), "disableUserPreferences = \"TRUE\"\nkey = \"host\"\n");
  Write(UserPreferences(), "key = \"user\"\nuserOnly = \"u\"\n");
  LogCapture capture;
  Init();
  EXPECT_TRUE(capture.Logged("PREF Disabling user preferences because disableUserPreferences "
                             "is set.\n"));
  char *value = Config_GetString(NULL, "key");
  EXPECT_STREQ(value, "host");
  free(value);
  // The whole user layer is gone, so a key defined only there counts as unset.
  EXPECT_TRUE(Config_NotSet("userOnly"));
}

TEST_F(PreferenceTest, MissingFilesLeaveEmptyLayers) {
  LogCapture capture;
  Init();
  EXPECT_TRUE(capture.Logged("PREF Optional preferences file not found at " + HostDefaults() +
                             ". Using default values.\n"));
  EXPECT_TRUE(capture.Logged("PREF Failed to load user preferences.\n"));
  EXPECT_EQ(Config_GetLong(3, "anything"), 3);
  // Missing files are reported in the log alone; no message is left for the user.
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "");
}

// Init is left out on purpose: SetUp has closed the store, so the getters find no lookup.
TEST_F(PreferenceTest, GetterBeforeInitLogsAndAnswersTheDefault) {
  LogCapture capture;
  EXPECT_EQ(Config_GetLong(42, "early.key"), 42);
  EXPECT_TRUE(capture.Logged("PREF early PreferenceGet(early.key), using default\n"));
  EXPECT_TRUE(Config_NotSet("early.key"));
  // This is the one key for which PreferenceGet skips its early-use log line.
  EXPECT_EQ(Preference_GetBool(FALSE, "msg.dictionary.error"), FALSE);
  EXPECT_FALSE(capture.Logged("msg.dictionary.error"));
}

TEST_F(PreferenceTest, BadValuesArePostedAndReplaced) {
  Write(UserPreferences(), "n = \"12abc\"\nb = \"maybe\"\nbig = \"99999999999\"\n");
  Init();
  testSupport::PostCapture posts;
  // The leading digits are kept, so "12abc" gives 12 and not the default 7.
  EXPECT_EQ(Config_GetLong(7, "n"), 12);
  EXPECT_EQ(Config_GetBool(TRUE, "b"), FALSE);
  // 99999999999 is beyond the int32 maximum of 2147483647; the answer is -1, again not the
  // default.
  EXPECT_EQ(Config_GetLong(7, "big"), -1);
  const std::string &posted = posts.text();
  EXPECT_NE(posted.find("Value \"12abc\" for variable \"n\" is not a valid integer value. Using "
                        "value \"12\"."),
            std::string::npos);
  EXPECT_NE(posted.find("Value \"maybe\" for variable \"b\" is not a valid boolean value. Using "
                        "value \"FALSE\"."),
            std::string::npos);
  EXPECT_NE(posted.find("is too large. Using value \"-1\"."), std::string::npos);
}

TEST_F(PreferenceTest, LogShowsTheLayersButNotSecrets) {
  Write(UserPreferences(), "a = \"1\"\nsecret.key = \"hidden\"\n");
  Init();
  // Capturing starts after Init, so the lines checked below come from Preference_Log and not from
  // loading.
  LogCapture capture;
  Preference_Log();
  EXPECT_TRUE(capture.Logged("DICT --- USER PREFERENCES\n"));
  EXPECT_TRUE(capture.Logged("DICT --- SITE DEFAULTS\n"));
  EXPECT_TRUE(capture.Logged("DICT                         a = 1\n"));
  EXPECT_TRUE(capture.Logged("<not printed>"));
  EXPECT_FALSE(capture.Logged("hidden"));
}

TEST_F(PreferenceTest, ReloadPollRegistersOnlyWithPolling) {
  // The lambda captures nothing, so it reports through statics; they outlive a run of the test and
  // are reset first.
  static int registrations;
  static int64 lastDelay;
  registrations = 0;
  Preference_SetPollRegistrar([](PreferencePollFunc, int64 delayUs) {
    registrations++;
    lastDelay = delayUs;
  });
  Init();
  EXPECT_EQ(registrations, 0);
  Preference_Exit();
  // This calls Preference_Init directly because the fixture's Init would turn polling off again.
  ASSERT_TRUE(Preference_Init());
  EXPECT_EQ(registrations, 1);
  // The delay is in microseconds: one second.
  EXPECT_EQ(lastDelay, 1000000);
  // The registrar would otherwise stay installed for later tests.
  Preference_SetPollRegistrar(NULL);
}

TEST_F(PreferenceTest, TestValuesAnswerFirst) {
  ConfigTestHook_Set("disk.3.size", "42");
  EXPECT_EQ(Config_GetLong(0, "disk.%d.size", 3), 42);
  EXPECT_FALSE(Config_NotSet("disk.3.size"));
  // NULL removes the test value, so the next getter falls back to its default of 8.
  ConfigTestHook_Set("disk.3.size", NULL);
  EXPECT_EQ(Config_GetLong(8, "disk.3.size"), 8);
  ConfigTestHook_Clear();
}

TEST(ConfigDeathTest, SettersStopTheProgram) {
  // The pattern also checks that the panic names config.cc as its source.
  EXPECT_PANIC(Config_SetBool(TRUE, "x"), "NOT_IMPLEMENTED .*config.cc");
  EXPECT_PANIC(Config_SetString("v", "x"), "NOT_IMPLEMENTED");
  EXPECT_PANIC(Config_SetLong(1, "x"), "NOT_IMPLEMENTED");
  EXPECT_PANIC(Config_GetBoolPlain(TRUE, "x"), "NOT_IMPLEMENTED");
  EXPECT_PANIC(Config_WriteNoMsg(), "NOT_REACHED");
  EXPECT_PANIC(Config_GetDataFileKey(), "NOT_REACHED");
}

}  // namespace
