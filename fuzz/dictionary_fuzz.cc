// Fuzz target: a configuration dictionary file, loaded from a buffer and
// from the file; what loads is written back and must load again to the
// same entries.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary.h"
#include "fuzzSupport.h"
#include "msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  std::string text(reinterpret_cast<const char *>(data), size);
  Dictionary *dict = Dictionary_Create();
  Bool fromBuffer = Dictionary_LoadFromBuffer(dict, text.c_str(), 0, FALSE);

  std::string path = fuzz::WriteInput("config", data, size);
  Dictionary *fromFile = Dictionary_Create();
  (void)Dictionary_Load(fromFile, path.c_str(), 0);
  Dictionary_Free(fromFile);

  if (fromBuffer) {
    std::string saved = fuzz::WriteInput("saved", NULL, 0);
    if (!Dictionary_Write(dict, saved.c_str())) {
      fprintf(stderr, "a loaded dictionary could not be written\n");
      abort();
    }
    Dictionary *again = Dictionary_Create();
    if (!Dictionary_Load(again, saved.c_str(), 0) ||
        fuzz::DictionaryEntries(again) != fuzz::DictionaryEntries(dict)) {
      fprintf(stderr, "a written dictionary does not load to the same entries\n");
      abort();
    }
    Dictionary_Free(again);
  }
  // Getters add their defaults to the dictionary.
  free(Dict_GetString(dict, "none", "libdir"));
  (void)Dict_GetBool(dict, FALSE, "msg.autoAnswer");
  (void)Dict_GetLong(dict, 0, "answer.%d", 1);
  Dictionary_Free(dict);
  Msg_Reset(FALSE);
  return 0;
}
