// The message catalogue: the translations of a locale, a dictionary file
// that the message buffer consults through the operations handed over with
// it.

#include <cstdlib>

#include "dictionary.h"
#include "log.h"
#include "msg.h"
#include "msgInt.h"
#include "preference.h"
#include "str.h"

namespace {

// Checking that the id is defined first makes an id without a translation come back as NULL. The
// NULL default passed to Dictionary_Get is there only to satisfy the call.
const char *CatalogLookup(Dictionary *catalog, const char *id) {
  if (!Dictionary_IsDefined(catalog, id)) {
    return NULL;
  }
  const char *none = NULL;
  return *static_cast<char **>(Dictionary_Get(catalog, &none, DICT_STRING, id));
}

const MsgCatalogOps kCatalogOps = {.lookup = CatalogLookup, .free = Dictionary_Free};

}  // namespace

void Msg_SetLocale(const char *locale, const char *programName) {
  // A NULL locale drops both the catalogue and the locale name, and no file is looked for.
  if (locale == NULL) {
    MsgSetCatalog(NULL, NULL);
    MsgSetLocaleName(NULL);
    return;
  }
  char *path = Msg_GetMessageFilePath(locale, programName, "vmsg");
  Dictionary *dict = Dictionary_Create();
  // On failure the new dictionary was never installed, so it is freed here and the locale name is
  // not set. The path is freed only after the warning has printed it.
  if (!Dictionary_Load(dict, path, 0)) {
    Msg_Reset(TRUE);
    Warning("Cannot load message dictionary \"%s\".\n", path);
    Dictionary_Free(dict);
    free(path);
    return;
  }
  free(path);
  // The dictionary goes over together with its operations, whose free is Dictionary_Free, so this
  // function does not free it on success.
  MsgSetCatalog(dict, &kCatalogOps);
  MsgSetLocaleName(locale);
}

char *Msg_GetMessageFilePath(const char *locale, const char *programName, const char *extension) {
  char *libdir = Preference_GetPathName("/Library/Application Support/Tarnex Pellix", "libdir");
  if (libdir == NULL) {
    NOT_IMPLEMENTED();
  }
  // For libdir "/lib", locale "ja", program "app" and extension "vmsg" this gives
  // "/lib/messages/ja/app.vmsg". The caller frees the result.
  char *path = Str_Asprintf(NULL, "%s%smessages%s%s%s%s.%s", libdir, "/", "/", locale, "/",
                            programName, extension);
  free(libdir);
  VERIFY_MEM_ALLOC(path);
  return path;
}

Bool Msg_LoadMessageFile(const char *locale, const char *fileName) {
  if (fileName == NULL) {
    return FALSE;
  }
  // Remembers whether this call made the catalogue: a failed append takes down only a catalogue
  // made here, and one that was already installed stays.
  bool created = MsgGetCatalog() == NULL;
  if (created) {
    MsgSetCatalog(Dictionary_Create(), &kCatalogOps);
  }
  if (!Dictionary_Append(MsgGetCatalog(), fileName, 0)) {
    if (created) {
      MsgSetCatalog(NULL, NULL);
    }
    Msg_Reset(TRUE);
    Warning("Cannot load message dictionary \"%s\".\n", fileName);
    return FALSE;
  }
  // Texts appended to an existing catalogue leave the locale name as it was.
  if (created && locale != NULL) {
    MsgSetLocaleName(locale);
  }
  return TRUE;
}
