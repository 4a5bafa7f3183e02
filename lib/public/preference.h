// Preferences: five layered preference files read through typed getters.
//
// The files, in lookup order (the first that defines a key answers):
//   GLOBAL_SETTINGS   <libdir>/settings
//   USER_PREFERENCES  ~/Library/Preferences/Tarnex Pellix/preferences
//   USER_DEFAULTS     ~/Library/Preferences/Tarnex Pellix/config
//   HOST_DEFAULTS     /Library/Application Support/Tarnex Pellix/config
//   SITE_DEFAULTS     <libdir>/config
// libdir is the setting "libdir" of the host defaults, by default
// "/Library/Application Support/Tarnex Pellix". The host defaults can switch
// the user preferences off ("disableUserPreferences"). A missing file leaves
// an empty layer.
#ifndef PREFERENCE_H
#define PREFERENCE_H

#include "basicTypes.h"

struct Dictionary;
struct KeyLocatorState;

enum PreferenceDictionary {
  GLOBAL_SETTINGS = 0,
  USER_PREFERENCES = 1,
  USER_DEFAULTS = 2,
  HOST_DEFAULTS = 3,
  SITE_DEFAULTS = 4,
  NUM_DICTIONARIES = 5,
};

// The one process-wide record.
struct Preference {
  Bool init;  // loading finished
  Bool disableUserPreferences;
  Bool noPoll;
  int64 fileTime;    // modification time of the user preferences at their last load
  int loadAttempts;  // failed reloads in a row
  Dictionary *dictionaries[NUM_DICTIONARIES];
  char *fileName[NUM_DICTIONARIES];
  double lastPollPeriod;     // smoothed duration of one reload poll, in ms
  KeyLocatorState *klState;  // opens encrypted preference files
};

// Getters with a plain key; each answers `defaultValue` when no file defines
// the key. Strings are new allocations the caller frees (or NULL); path
// names are expanded as Util_ExpandString does.
Bool Preference_GetBool(Bool defaultValue, const char *key);
int32 Preference_GetLong(int32 defaultValue, const char *key);
int Preference_GetTriState(int defaultValue, const char *key);
double Preference_GetDouble(double defaultValue, const char *key);
char *Preference_GetString(const char *defaultValue, const char *key);
char *Preference_GetPathName(const char *defaultValue, const char *key);
// TRUE when no file defines the key, or before Preference_Init.
Bool Preference_NotSet(const char *key);

// Before Preference_Init: a new record without reload polling, or without
// user preferences (each replaces a record made before).
void Preference_IDontWantPoll(void);
void Preference_DisableUserPreferences(void);
// Preference_InitEx(NULL).
Bool Preference_Init(void);
// Loads the preference files, opening encrypted ones with `klState`; TRUE.
Bool Preference_InitEx(KeyLocatorState *klState);
// Restarts the reload poll's timing.
void Preference_Reset(void);
// Logs the non-default entries of every layer but the global settings.
void Preference_Log(void);
// Frees the layers, the file names and the record; getters answer their
// defaults again.
void Preference_Exit(void);

// Reloading: unless Preference_IDontWantPoll made the record, init
// registers a reload poll with the poll interface (Poll_Callback, a one-shot
// POLL_REALTIME entry of the main class set, after 1 s and then after a
// delay that follows the poll's own duration, between 1 s and 15 minutes).
// It runs only while some caller runs the poll loop: it reloads the user
// preferences when their file's modification time changed, and after 60
// failed reloads in a row posts an error. Without an installed poll
// implementation nothing is registered and the files are read once.
//
// The registration goes through a registrar, by default the poll front
// end; a test can set its own (NULL sets the default again). The registrar
// registers `callback` to run once after `delayUs` microseconds.
typedef void (*PreferencePollFunc)(void *clientData);
typedef void (*PreferencePollRegistrar)(PreferencePollFunc callback, int64 delayUs);
void Preference_SetPollRegistrar(PreferencePollRegistrar registrar);

#endif
