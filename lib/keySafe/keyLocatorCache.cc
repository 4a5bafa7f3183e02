// The key locator state and its key cache.

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoHolders.h"
#include "cryptoKey.h"
#include "keyLocatorInt.h"

namespace {

// Both holders release their object at the end of the scope, so the early returns below need no
// cleanup of their own.
typedef CryptoHolder<CryptoDict, CryptoDict_Free> DictHolder;
typedef CryptoHolder<CryptoKey, CryptoKey_Free> KeyHolder;

// Holds the state's lock for a scope unless the caller holds it already.
class StateLock {
 public:
  // With `lockHeld` TRUE the object neither locks nor unlocks, so a method called under the lock
  // leaves it to its caller.
  StateLock(KeyLocatorState *state, Bool lockHeld) : state_(state), taken_(!lockHeld) {
    if (taken_) {
      SyncMutex_Lock(&state_->lock);
      state_->isLockHeld = TRUE;
    }
  }
  ~StateLock() {
    if (taken_) {
      // Cleared before the unlock: afterwards another thread may hold the mutex and have set the
      // flag for itself.
      state_->isLockHeld = FALSE;
      SyncMutex_Unlock(&state_->lock);
    }
  }
  // A copy would unlock the mutex a second time.
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;

 private:
  KeyLocatorState *state_;
  bool taken_;
};

// An entry owns its id string and its own reference to the key.
void FreeEntry(KeyLocatorCacheEntry *e) {
  if (e == NULL) {
    return;
  }
  free(e->uniqueId);
  CryptoKey_Free(e->key);
  free(e);
}

// Drops every entry, whether or not the cache is enabled.
void DropAll(KeyLocatorState *state) {
  for (KeyLocatorCacheEntry *e = state->keyCache; e != NULL;) {
    // Read before the entry is freed, as the link lives inside it.
    KeyLocatorCacheEntry *next = e->next;
    FreeEntry(e);
    e = next;
  }
  state->keyCache = NULL;
  state->keyCacheSize = 0;
}

// The caller holds the lock. A disabled cache is left as it is, so its entries are there again
// once it is enabled.
void ClearLocked(KeyLocatorState *state) {
  if (state->keyCacheEnabled && state->keyCache != NULL) {
    DropAll(state);
  }
}

std::string Numbered(const char *name, uint32 i) {
  // Room for the longest name used here: "uniqueId" (8), ten digits and the terminator make 19
  // bytes.
  char buf[32];
  snprintf(buf, sizeof buf, "%s%u", name, (unsigned)i);
  return buf;
}

// Adds the entries of a cache text; the caller clears on failure.
KeyLocError ImportLocked(KeyLocatorState *state, const char *text, size_t size) {
  DictHolder dict;
  if (CryptoDict_CreateAndImport(text, size, &dict.p) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_CRYPTO;
  }
  uint32 count;
  if (CryptoDict_GetUint32(dict.p, "size", &count) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_CRYPTO;
  }
  // The count comes from the text, so it is bounded before the loop. More entries than the cache
  // holds would push out those just added.
  if (count > KEYLOCATOR_CACHE_MAX) {
    return KEYLOC_ERROR_CACHE_ENTRIES;
  }
  char *password = KeyLocatorBuiltinPassword();
  KeyLocError err = KEYLOC_ERROR_SUCCESS;
  for (uint32 i = 0; i < count && err == KEYLOC_ERROR_SUCCESS; i++) {
    const char *id = CryptoDict_Get(dict.p, Numbered("uniqueId", i).c_str());
    if (id == CryptoDict_NotFound) {
      err = KEYLOC_ERROR_CACHE_ENTRIES;
      break;
    }
    CryptoSecret exported;
    KeyHolder key;
    if (CryptoDict_GetBase64(dict.p, Numbered("expKey", i).c_str(), &exported.data,
                             &exported.size) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Import(reinterpret_cast<const char *>(exported.data), exported.size, password,
                         &key.p) != CRYPTO_ERROR_SUCCESS) {
      err = KEYLOC_ERROR_CRYPTO;
      break;
    }
    // TRUE because KeyLocator_ImportKeyCache already holds the lock. The cache takes its own
    // reference, and the holder gives up this one. An id that occurs twice in the text ends the
    // loop with KEYLOC_ERROR_CACHE_DUPLICATE.
    err = KeyLocatorAddCacheEntry(state, id, key.p, TRUE);
  }
  Crypto_FreeString(password);
  return err;
}

}  // namespace

Bool KeyLocator_AllocState(KeyLocatorIndirectCallback callback, void *callbackContext,
                           KeyLocatorState **state) {
  KeySafeInstallDictionaryOps();
  *state = static_cast<KeyLocatorState *>(calloc(1, sizeof **state));
  if (*state == NULL) {
    return FALSE;
  }
  if (!SyncMutex_Init(&(*state)->lock)) {
    free(*state);
    *state = NULL;
    return FALSE;
  }
  (*state)->callback = callback;
  (*state)->callbackContext = callbackContext;
  // The zeroed record means a disabled, empty cache: adding fails until KeyLocator_EnableKeyCache
  // is called.
  return TRUE;
}

// No other thread may still use the state, since the last entries are dropped without the lock and
// the mutex is destroyed.
void KeyLocator_FreeState(KeyLocatorState *state) {
  if (state == NULL) {
    return;
  }
  KeyLocator_ClearKeyCache(state);
  // Entries kept while the cache was disabled are released too.
  DropAll(state);
  SyncMutex_Destroy(&state->lock);
  free(state);
}

void KeyLocator_EnableKeyCache(KeyLocatorState *state) {
  StateLock lock(state, FALSE);
  state->keyCacheEnabled = TRUE;
}

// Entries stay in memory. Lookups give NULL and adding fails until the cache is enabled again.
void KeyLocator_DisableKeyCache(KeyLocatorState *state) {
  StateLock lock(state, FALSE);
  state->keyCacheEnabled = FALSE;
}

void KeyLocator_ClearKeyCache(KeyLocatorState *state) {
  StateLock lock(state, FALSE);
  ClearLocked(state);
}

// Entries kept through a disable are counted too.
uint32 KeyLocator_GetKeyCacheSize(KeyLocatorState *state) {
  StateLock lock(state, FALSE);
  return state->keyCacheSize;
}

CryptoKey *KeyLocatorFindCacheEntry(KeyLocatorState *state, const char *id, Bool lockHeld) {
  StateLock lock(state, lockHeld);
  if (!state->keyCacheEnabled || id == NULL) {
    return NULL;
  }
  for (KeyLocatorCacheEntry *e = state->keyCache; e != NULL; e = e->next) {
    if (strcasecmp(e->uniqueId, id) == 0) {
      // The caller gets a reference of its own, so the key outlives the entry if that is dropped
      // after the lock is released.
      return CryptoKey_Clone(e->key);
    }
  }
  return NULL;
}

KeyLocError KeyLocatorAddCacheEntry(KeyLocatorState *state, const char *id, CryptoKey *key,
                                    Bool lockHeld) {
  StateLock lock(state, lockHeld);
  if (!state->keyCacheEnabled) {
    return KEYLOC_ERROR_CACHE_DISABLED;
  }
  // One walk looks for a duplicate and finds the two oldest entries. With A, B, C in the list it
  // ends with `last` at C and `beforeLast` at B.
  KeyLocatorCacheEntry *last = NULL;
  KeyLocatorCacheEntry *beforeLast = NULL;
  for (KeyLocatorCacheEntry *e = state->keyCache; e != NULL; e = e->next) {
    if (strcasecmp(e->uniqueId, id) == 0) {
      return KEYLOC_ERROR_CACHE_DUPLICATE;
    }
    beforeLast = last;
    last = e;
  }
  // The new entry is allocated before an old one is dropped, so running out of memory here leaves
  // the cache unchanged.
  KeyLocatorCacheEntry *entry = static_cast<KeyLocatorCacheEntry *>(calloc(1, sizeof *entry));
  if (entry == NULL || (entry->uniqueId = strdup(id)) == NULL) {
    free(entry);
    return KEYLOC_ERROR_NOMEM;
  }
  entry->key = CryptoKey_Clone(key);
  // If the list holds a single entry, `beforeLast` is NULL and the head itself is cut.
  if (state->keyCacheSize >= KEYLOCATOR_CACHE_MAX) {
    // The oldest entry gives way; the size stays at the bound.
    (beforeLast != NULL ? beforeLast->next : state->keyCache) = NULL;
    FreeEntry(last);
  } else {
    state->keyCacheSize++;
  }
  // Linked after the eviction, which may have changed the head.
  entry->next = state->keyCache;
  state->keyCache = entry;
  return KEYLOC_ERROR_SUCCESS;
}

KeyLocError KeyLocator_ExportKeyCache(KeyLocatorState *state, char **text, size_t *size) {
  *text = NULL;
  *size = 0;
  StateLock lock(state, FALSE);
  if (!state->keyCacheEnabled) {
    return KEYLOC_ERROR_CACHE_DISABLED;
  }
  DictHolder dict;
  if (CryptoDict_Create(&dict.p) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_NOMEM;
  }
  if (CryptoDict_SetUint32(dict.p, "size", state->keyCacheSize) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_CRYPTO;
  }
  char *password = KeyLocatorBuiltinPassword();
  KeyLocError err = KEYLOC_ERROR_SUCCESS;
  uint32 i = 0;
  for (KeyLocatorCacheEntry *e = state->keyCache; e != NULL && err == KEYLOC_ERROR_SUCCESS;
       e = e->next, i++) {
    char *exported = NULL;
    size_t exportedSize = 0;
    // Tested inside the loop, so an empty cache can be exported without a password.
    if (password == NULL ||
        CryptoKey_Export(e->key, password, &exported, &exportedSize) != CRYPTO_ERROR_SUCCESS ||
        CryptoDict_Set(dict.p, Numbered("uniqueId", i).c_str(), e->uniqueId) !=
            CRYPTO_ERROR_SUCCESS ||
        CryptoDict_SetBase64(dict.p, Numbered("expKey", i).c_str(), exported, exportedSize) !=
            CRYPTO_ERROR_SUCCESS) {
      err = KEYLOC_ERROR_CRYPTO;
    }
    Crypto_Free(exported, exportedSize);
  }
  Crypto_FreeString(password);
  if (err != KEYLOC_ERROR_SUCCESS) {
    return err;
  }
  char *out;
  size_t outSize;
  if (CryptoDict_Export(dict.p, FALSE, &out, &outSize) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_NOMEM;
  }
  *text = out;
  *size = outSize + 1;
  return KEYLOC_ERROR_SUCCESS;
}

KeyLocError KeyLocator_ImportKeyCache(KeyLocatorState *state, const char *text, size_t size) {
  StateLock lock(state, FALSE);
  if (!state->keyCacheEnabled) {
    return KEYLOC_ERROR_CACHE_DISABLED;
  }
  // An import replaces the cache instead of adding to it. With the second clear on failure, the
  // cache ends up holding either the whole text or nothing.
  ClearLocked(state);
  KeyLocError err = ImportLocked(state, text, size);
  if (err != KEYLOC_ERROR_SUCCESS) {
    ClearLocked(state);
  }
  return err;
}
