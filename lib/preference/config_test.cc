/*
 * Tests how settings are looked up through a stack of preference files, and how the user's file is
 * reloaded when it changes. Each fixture test works on files in its own temporary directory, and
 * since loading happens at init, the files are written before Init or InitPolling. Init loads the
 * layers with reloading off, while InitPolling leaves it on and needs a poll implementation
 * installed first for reloads to happen. Reloads are then fired by hand through a recording poll
 * implementation, or by the default loop in real time. The preference and poll states are global,
 * so TearDown drops both.
 */
#include "config.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "configTestHook.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "msg.h"
#include "panicTestUtil.h"
#include "poll.h"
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
    savedHome_ = home == NULL ? "" : home;
    // Tells an unset HOME from an empty one, so that TearDown can restore either.
    hadHome_ = home != NULL;
    setenv("HOME", dir_.File("home").c_str(), 1);
    mkdir(dir_.File("home").c_str(), 0700);
    userDir_ = dir_.File("home/Library/Preferences/Tarnex Pellix");
    // The quotes keep the path in one piece for the shell, as it contains a space.
    std::string mk = "mkdir -p '" + userDir_ + "' '" + dir_.File("lib") + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    ConfigTestHook_Clear();
    // Starts from unloaded preferences, which the tests of getters before init depend on.
    Preference_Exit();
  }

  void TearDown() override {
    // Preferences go first, while the poll implementation that may hold their reload registration
    // is still installed.
    Preference_Exit();
    Poll_Exit();
    Msg_Reset(FALSE);
    if (hadHome_) {
      setenv("HOME", savedHome_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  static void Write(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before anything loads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string UserPreferences() const { return userDir_ + "/preferences"; }
  std::string UserDefaults() const { return userDir_ + "/config"; }
  std::string HostDefaults() const { return dir_.File("host-config"); }

  // Loads the layers, the host defaults from the fixture directory (which
  // name the fixture's library directory).
  void Init() {
    // Must come before Preference_Init and lasts until Preference_Exit: an init after that
    // registers the reload poll again.
    Preference_IDontWantPoll();
    PreferenceSetFileName(HOST_DEFAULTS, HostDefaults().c_str());
    ASSERT_TRUE(Preference_Init());
  }
  // The same with reloading on.
  void InitPolling() {
    PreferenceSetFileName(HOST_DEFAULTS, HostDefaults().c_str());
    ASSERT_TRUE(Preference_Init());
  }
  // Rewrites the user preferences with a modification time `age` seconds
  // from now, so that the change is seen within the same second.
  void Rewrite(const std::string &text, int age) {
    Write(UserPreferences(), text);
    struct timeval times[2];
    gettimeofday(&times[0], NULL);
    // A positive age puts the time in the future. Successive rewrites in one test need different
    // ages, such as 10 and then 20, or the second change could go unnoticed.
    times[0].tv_sec += age;
    times[1] = times[0];
    ASSERT_EQ(utimes(UserPreferences().c_str(), times), 0);
  }
  // Gives "(null)" for an unset key, so that comparisons need no NULL check. The key goes in
  // through "%s" because the getter takes a format string. The getter's result belongs to the
  // caller and is freed here.
  std::string Value(const char *key) {
    char *value = Config_GetString(NULL, "%s", key);
    std::string text = value == NULL ? "(null)" : value;
    free(value);
    return text;
  }

  TempDir dir_;
  std::string userDir_;
  std::string savedHome_;
  bool hadHome_ = false;
};

TEST_F(PreferenceTest, FirstLayerThatDefinesAKeyAnswers) {
  // libdir leads the loader to the config and settings files below. The key `both` is set in four
  // files with different values, so the answer shows which layer comes first.
  Write(HostDefaults(), "libdir = \"" + dir_.File("lib") + "\"\nboth = \"host\"\nhostOnly = 7\n");
  Write(UserPreferences(), "both = \"user\"\nflag = \"off\"\n");
  Write(UserDefaults(), "both = \"userDefaults\"\nratio = 2.5\n");
  Write(dir_.File("lib/config"), "siteOnly = \"site\"\nhostOnly = 9\n");
  Write(dir_.File("lib/settings"), "global = \"g\"\nboth = \"global\"\n");
  Init();

  char *both = Config_GetString(NULL, "both");
  EXPECT_STREQ(both, "global");  // the global settings come first
  free(both);
  char *site = Config_GetString(NULL, "%sOnly", "site");
  EXPECT_STREQ(site, "site");
  free(site);
  // The host defaults give 7 and the library's config gives 9; the host defaults are asked first.
  EXPECT_EQ(Config_GetLong(0, "hostOnly"), 7);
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
  // The getter returned its own default, and that must not make the key count as set.
  EXPECT_EQ(Config_GetLong(1000, "log.throttleBytesPerSec"), 1000);
  EXPECT_TRUE(Config_NotSet("log.throttleBytesPerSec"));
  // A later caller's own default is answered, not the first one recorded.
  EXPECT_EQ(Config_GetLong(5, "log.throttleBytesPerSec"), 5);
  EXPECT_EQ(Config_GetBool(TRUE, "logging"), TRUE);
  EXPECT_EQ(Config_GetTriState(-1, "log.keep"), -1);
  EXPECT_DOUBLE_EQ(Config_GetDouble(1.5, "d"), 1.5);
  EXPECT_EQ(Config_GetString(NULL, "s"), nullptr);
  EXPECT_EQ(Config_GetPathName(NULL, "log.fileName"), nullptr);
  // Defaults are expanded like stored values: ~ becomes HOME and $PID the process id.
  char *path = Config_GetPathName("~/x/$PID", "log.fileName");
  EXPECT_EQ(std::string(path), dir_.File("home") + "/x/" + std::to_string(getpid()));
  free(path);
  // The recorded defaults never reach the user preferences file.
  EXPECT_NE(access(UserPreferences().c_str(), F_OK), 0);
}

TEST_F(PreferenceTest, HostDefaultsCanDisableUserPreferences) {
  Write(HostDefaults(), "disableUserPreferences = \"TRUE\"\nkey = \"host\"\n");
  Write(UserPreferences(), "key = \"user\"\nuserOnly = \"u\"\n");
  // Set up before Init, because the message is logged while the layers load.
  LogCapture capture;
  Init();
  EXPECT_TRUE(capture.Logged("PREF Disabling user preferences because disableUserPreferences "
                             "is set.\n"));
  char *value = Config_GetString(NULL, "key");
  EXPECT_STREQ(value, "host");
  free(value);
  // This key exists in the user file alone, so being unset shows that the whole layer was left
  // out, not merely outranked.
  EXPECT_TRUE(Config_NotSet("userOnly"));
}

TEST_F(PreferenceTest, MissingFilesLeaveEmptyLayers) {
  LogCapture capture;
  Init();
  EXPECT_TRUE(capture.Logged("PREF Optional preferences file not found at " + HostDefaults() +
                             ". Using default values.\n"));
  EXPECT_TRUE(capture.Logged("PREF Failed to load user preferences.\n"));
  EXPECT_EQ(Config_GetLong(3, "anything"), 3);
  // Missing files are logged but leave no message for the user.
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "");
}

TEST_F(PreferenceTest, GetterBeforeInitLogsAndAnswersTheDefault) {
  LogCapture capture;
  // Init has not run, so no layer exists; the getter logs the early call and falls back to its
  // argument.
  EXPECT_EQ(Config_GetLong(42, "early.key"), 42);
  EXPECT_TRUE(capture.Logged("PREF early PreferenceGet(early.key), using default\n"));
  EXPECT_TRUE(Config_NotSet("early.key"));
  // An early read of this key gives the default like the others but must not be logged.
  EXPECT_EQ(Preference_GetBool(FALSE, "msg.dictionary.error"), FALSE);
  EXPECT_FALSE(capture.Logged("msg.dictionary.error"));
}

TEST_F(PreferenceTest, BadValuesArePostedAndReplaced) {
  Write(UserPreferences(), "n = \"12abc\"\nb = \"maybe\"\nbig = \"99999999999\"\n");
  Init();
  testSupport::PostCapture posts;
  // The leading digits are used, so the answer is 12 and not the default 7.
  EXPECT_EQ(Config_GetLong(7, "n"), 12);
  // An unreadable boolean counts as FALSE, even though the default passed in is TRUE.
  EXPECT_EQ(Config_GetBool(TRUE, "b"), FALSE);
  // 99999999999 does not fit in 32 bits, so the answer is -1 rather than the default or a cut-off
  // number.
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
  // Starts after Init, so that it holds the dump and not the messages of loading.
  LogCapture capture;
  Preference_Log();
  EXPECT_TRUE(capture.Logged("DICT --- USER PREFERENCES\n"));
  EXPECT_TRUE(capture.Logged("DICT --- SITE DEFAULTS\n"));
  EXPECT_TRUE(capture.Logged("DICT                         a = 1\n"));
  // The value of secret.key is replaced by this marker; the next check makes sure it does not
  // appear elsewhere in the dump.
  EXPECT_TRUE(capture.Logged("<not printed>"));
  EXPECT_FALSE(capture.Logged("hidden"));
}

TEST_F(PreferenceTest, ReloadPollRegistersOnlyWithPolling) {
  // Static because the registrar is a plain function pointer, so the lambda cannot capture. Static
  // values outlive a run of the test, hence the reset below.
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
  // Called directly instead of through Init, which would turn polling off again.
  ASSERT_TRUE(Preference_Init());
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(lastDelay, 1000000);
  // Preference_Exit does not clear the registrar, as the registration after the exit above shows.
  // Left in place, it would swallow the registrations of later tests.
  Preference_SetPollRegistrar(NULL);
}

// A poll implementation that only keeps the registrations, for the test
// to fire them.
struct Registration {
  PollClassSet classSet;
  uint32 flags;
  PollerFunction f;
  void *clientData;
  PollEventType type;
  int32 info;
};
std::vector<Registration> registered;

void RecordingInit(void) {
  registered.clear();
}
void RecordingExit(void) {
  registered.clear();
}
// Never fires anything; tests call FirePending instead and so need not wait.
void RecordingLoop(Bool, Bool *, PollClass, int32) {}
TarnexStatus RecordingCallback(PollClassSet classSet, uint32 flags, PollerFunction f,
                               void *clientData, PollEventType type, int32 info, DeviceLock *) {
  registered.push_back({classSet, flags, f, clientData, type, info});
  return TARNEX_STATUS_SUCCESS;
}
// Matches on all five values, as the default implementation does, and takes off the first match.
// It returns straight after erase, which invalidates the iterator.
Bool RecordingRemove(PollClassSet classSet, uint32 flags, PollerFunction f, void *clientData,
                     PollEventType type) {
  for (auto it = registered.begin(); it != registered.end(); ++it) {
    if (it->classSet == classSet && it->flags == flags && it->f == f &&
        it->clientData == clientData && it->type == type) {
      registered.erase(it);
      return TRUE;
    }
  }
  return FALSE;
}
// Initialized by position, so the order must stay that of the fields of PollImpl.
const PollImpl kRecordingPoll = {RecordingInit, RecordingExit, RecordingLoop, RecordingCallback,
                                 RecordingRemove};

// Fires the one pending registration, as a poll loop would once it is due.
void FirePending() {
  ASSERT_EQ(registered.size(), 1u);
  // Copied and taken off the list before the call, because the reload function registers its
  // successor. Clearing afterwards would drop that successor, and a reference into the vector
  // could dangle.
  Registration r = registered[0];
  registered.clear();
  r.f(r.clientData);
}

TEST_F(PreferenceTest, ReloadPollIsRegisteredWithThePollInterface) {
  // Installed before init, which looks for a poll implementation to register with.
  Poll_InitWithImpl(&kRecordingPoll);
  InitPolling();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].classSet, 0x80000001u);
  EXPECT_EQ(registered[0].flags, 0u);
  EXPECT_EQ(registered[0].type, POLL_REALTIME);
  EXPECT_EQ(registered[0].info, 1000000);
  EXPECT_EQ(registered[0].clientData, nullptr);
  // Each poll registers the next one, at least a second later; a reset
  // leaves one pending, not two.
  FirePending();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].info, 1000000);
  Preference_Reset();
  // Reset registers a poll of its own, so the earlier one must have been withdrawn for the count
  // to stay at one.
  EXPECT_EQ(registered.size(), 1u);
  // Exit withdraws it.
  Preference_Exit();
  EXPECT_TRUE(registered.empty());
}

TEST_F(PreferenceTest, NoPollImplementationMeansTheFilesAreReadOnce) {
  LogCapture capture;
  // Init still succeeds without a poll implementation; the lack is logged and the values stay as
  // first read.
  InitPolling();
  EXPECT_TRUE(capture.Logged("PREF No poll implementation: user preferences will not be "
                             "reloaded.\n"));
  EXPECT_FALSE(Poll_IsInitialized());
}

// The user edits the preferences file while the default poll loop runs.
TEST_F(PreferenceTest, EditedUserPreferencesAreReloadedByThePollLoop) {
  Write(UserPreferences(), "key = \"old\"\n");
  Poll_InitDefault();
  InitPolling();
  EXPECT_EQ(Value("key"), "old");
  Rewrite("key = \"new\"\nadded = 5\n", 10);
  // The first poll is due a second after init.
  for (int pass = 0; pass < 10 && Value("key") == "old"; pass++) {
    // This test runs on the real clock. A pass waits at most half a second, so the reload due
    // after one second comes at about the third pass. The limit of ten ends the loop if it never
    // comes.
    Poll_LoopTimeout(FALSE, NULL, POLL_CLASS_MAIN, 500000);
  }
  EXPECT_EQ(Value("key"), "new");
  EXPECT_EQ(Config_GetLong(0, "added"), 5);
}

TEST_F(PreferenceTest, SixtyFailedReloadsInARowEndInAPost) {
  Write(UserPreferences(), "key = \"old\"\n");
  Poll_InitWithImpl(&kRecordingPoll);
  InitPolling();
  // The second line cannot be parsed, so the whole load fails. The good first line must not take
  // effect either, which the check for "old" below confirms.
  Rewrite("key = \"new\"\nthis line is no setting\n", 10);
  testSupport::PostCapture posts;
  LogCapture capture;
  // Runs 59 times, one short of the limit: failures so far are counted and logged but not posted.
  for (int i = 1; i < 60; i++) {
    FirePending();
  }
  EXPECT_TRUE(capture.Logged("PREF Failed to load 59 time(s).\n"));
  EXPECT_EQ(posts.text(), "");
  EXPECT_EQ(preference->loadAttempts, 59);
  // The 60th failure in a row is posted instead of logged, and the count starts again at 0.
  FirePending();
  EXPECT_TRUE(posts.Posted("Unable to read user preferences.\n"));
  EXPECT_FALSE(capture.Logged("PREF Failed to load 60 time(s)."));
  EXPECT_EQ(preference->loadAttempts, 0);
  // The file's time is taken as read: it is not tried again until it
  // changes.
  posts.Clear();
  FirePending();
  EXPECT_EQ(posts.text(), "");
  EXPECT_EQ(preference->loadAttempts, 0);
  EXPECT_EQ(Value("key"), "old");
  // A good version is read at the next poll.
  Rewrite("key = \"fixed\"\n", 20);
  // The new modification time ends the pause, and the load replaces the old value.
  FirePending();
  EXPECT_EQ(Value("key"), "fixed");
}

TEST_F(PreferenceTest, DisabledUserPreferencesAreNeverRead) {
  Write(UserPreferences(), "key = \"user\"\n");
  Write(HostDefaults(), "key = \"host\"\n");
  Poll_InitWithImpl(&kRecordingPoll);
  LogCapture capture;
  // Set before init, so that the user file's name is never filled in and there is nothing to load.
  Preference_DisableUserPreferences();
  InitPolling();
  EXPECT_TRUE(capture.Logged("PREF Disabling user preferences because disableUserPreferences "
                             "is set.\n"));
  EXPECT_EQ(Value("key"), "host");
  EXPECT_EQ(preference->fileName[USER_PREFERENCES], nullptr);
  // Not by the reload poll either.
  Rewrite("key = \"edited\"\n", 10);
  // The reload poll is registered even so; FirePending would fail if none were pending.
  FirePending();
  EXPECT_EQ(Value("key"), "host");
}

TEST_F(PreferenceTest, PathNamesAreExpanded) {
  Write(UserPreferences(), "dir = \"~/sub/$PID\"\nplain = \"/abs/x\"\n");
  Init();
  std::string home = dir_.File("home");
  char *dir = Preference_GetPathName(NULL, "dir");
  EXPECT_EQ(std::string(dir), home + "/sub/" + std::to_string(getpid()));
  free(dir);
  char *plain = Preference_GetPathName(NULL, "plain");
  EXPECT_STREQ(plain, "/abs/x");
  free(plain);
  // With neither a value nor a default there is nothing to expand, and the result is NULL.
  EXPECT_EQ(Preference_GetPathName(NULL, "unset"), nullptr);
  char *byDefault = Preference_GetPathName("~/d", "unset2");
  EXPECT_EQ(std::string(byDefault), home + "/d");
  free(byDefault);
}

TEST_F(PreferenceTest, TestValuesAnswerFirst) {
  // No Init here: values set through the hook answer even before any layer is loaded.
  ConfigTestHook_Set("disk.3.size", "42");
  EXPECT_EQ(Config_GetLong(0, "disk.%d.size", 3), 42);
  EXPECT_FALSE(Config_NotSet("disk.3.size"));
  // NULL takes the value away again, so the next getter falls back to its default.
  ConfigTestHook_Set("disk.3.size", NULL);
  EXPECT_EQ(Config_GetLong(8, "disk.3.size"), 8);
  ConfigTestHook_Clear();
}

TEST(ConfigDeathTest, SettersStopTheProgram) {
  // The pattern also names the source file, which shows that the panic comes from the Config
  // function itself and not from something it calls elsewhere.
  EXPECT_PANIC(Config_SetBool(TRUE, "x"), "NOT_IMPLEMENTED .*config.cc");
  EXPECT_PANIC(Config_SetString("v", "x"), "NOT_IMPLEMENTED");
  EXPECT_PANIC(Config_SetLong(1, "x"), "NOT_IMPLEMENTED");
  EXPECT_PANIC(Config_GetBoolPlain(TRUE, "x"), "NOT_IMPLEMENTED");
  EXPECT_PANIC(Config_WriteNoMsg(), "NOT_REACHED");
  EXPECT_PANIC(Config_GetDataFileKey(), "NOT_REACHED");
}

}  // namespace
