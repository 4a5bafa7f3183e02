// The typed preference getters: they ask the preference store through the
// lookup it installs, and answer their defaults while there is none.

#include <atomic>
#include <cstring>

#include "configInt.h"
#include "dictionary.h"
#include "log.h"
#include "preference.h"
#include "util.h"

namespace {

// Only the pointer is kept, so the installed table must outlive its use here. It is NULL while no
// store is installed.
std::atomic<const PreferenceLookup *> storeLookup{nullptr};

}  // namespace

void PreferenceSetLookup(const PreferenceLookup *lookup) {
  // Release pairs with the acquire loads below: a thread that sees the pointer also sees the
  // table's filled-in entries.
  storeLookup.store(lookup, std::memory_order_release);
}

const void *PreferenceGet(const void *defaultValue, int type, const char *key) {
  const PreferenceLookup *lookup = storeLookup.load(std::memory_order_acquire);
  if (lookup == NULL) {
    if (strcmp(key, "msg.dictionary.error") != 0) {
      Log("PREF early %s(%s), using default\n", "PreferenceGet", key);
    }
    return defaultValue;
  }
  return lookup->get(defaultValue, type, key);
}

Bool PreferenceNotSet(const char *key) {
  const PreferenceLookup *lookup = storeLookup.load(std::memory_order_acquire);
  // Without a store no layer can define a key, so the answer is TRUE.
  return lookup == NULL || lookup->notSet(key);
}

Bool Preference_GetBool(Bool defaultValue, const char *key) {
  // The result may point at this parameter itself, so the value is read out before returning.
  return *static_cast<const Bool *>(PreferenceGet(&defaultValue, DICT_BOOL, key));
}

int32 Preference_GetLong(int32 defaultValue, const char *key) {
  return *static_cast<const int32 *>(PreferenceGet(&defaultValue, DICT_LONG, key));
}

int Preference_GetTriState(int defaultValue, const char *key) {
  // The lookup's answer is read as an int32, so the default is held in one too.
  int32 value = defaultValue;
  return *static_cast<const int32 *>(PreferenceGet(&value, DICT_TRISTATE, key));
}

double Preference_GetDouble(double defaultValue, const char *key) {
  return *static_cast<const double *>(PreferenceGet(&defaultValue, DICT_DOUBLE, key));
}

char *Preference_GetString(const char *defaultValue, const char *key) {
  // The looked-up string is valid only until the next lookup; the caller gets its own copy to
  // free.
  return Util_SafeStrdup(
      *static_cast<char *const *>(PreferenceGet(&defaultValue, DICT_STRING, key)));
}

Bool Preference_NotSet(const char *key) {
  return PreferenceNotSet(key);
}
