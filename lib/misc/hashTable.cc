// Chained hash table.

#include "hashTable.h"

#include <cstdlib>
#include <cstring>

#include "hashTableInt.h"
#include "panic.h"

namespace {

unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

// Case-insensitive comparison limited to ASCII, so that it agrees with the
// hash whatever the locale.
bool AsciiCaseEqual(const char *a, const char *b) {
  for (;; a++, b++) {
    if (AsciiLower((unsigned char)*a) != AsciiLower((unsigned char)*b)) {
      return false;
    }
    if (*a == '\0') {
      return true;
    }
  }
}

// XORs in each byte and then rotates the 32-bit state: "a" is 0x61, rotated to 0xC20; adding "b"
// gives 0xC42, rotated to 0x18840. With `foldCase`, keys that AsciiCaseEqual calls equal get the
// same hash, without which they could land in different buckets and never be compared.
uint32 StringHash(const char *s, bool foldCase) {
  uint32 h = 0;
  for (; *s != '\0'; s++) {
    unsigned char b = (unsigned char)*s;
    h ^= foldCase ? AsciiLower(b) : b;
    h = (h >> 27) | (h << 5);  // rotate right by 27
  }
  return h;
}

// Has to agree with HashTableHashKey: keys equal here must hash alike. Integer keys are the
// pointer values themselves and are never dereferenced.
bool KeysEqual(int keyType, const void *a, const void *b) {
  switch (keyType) {
    case HASH_STRING_KEY:
      return strcmp((const char *)a, (const char *)b) == 0;
    case HASH_ISTRING_KEY:
      return AsciiCaseEqual((const char *)a, (const char *)b);
    case HASH_INT_KEY:
      return a == b;
    default:
      NOT_REACHED();
  }
}

DblLnkLst_Links *BucketOf(const HashTable *ht, const void *key) {
  return &ht->buckets[HashTableFold(HashTableHashKey(ht->keyType, key), ht->numBits)];
}

HashEntry *FindEntry(const HashTable *ht, const void *key) {
  DblLnkLst_Links *head = BucketOf(ht, key);
  DblLnkLst_Links *curr;
  DblLnkLst_ForEach(curr, head) {
    HashEntry *e = DblLnkLst_Container(curr, HashEntry, l);
    if (KeysEqual(ht->keyType, e->keyStr, key)) {
      return e;
    }
  }
  return NULL;
}

// Hands the client data to the table's callback, if there is one, while the entry is still linked.
// The key is left alone, since the table stores just the caller's pointer.
void FreeEntry(const HashTable *ht, HashEntry *e) {
  if (ht->freeEntryFn != NULL) {
    ht->freeEntryFn(e->clientData);
  }
  DblLnkLst_Unlink1(&e->l);
  free(e);
}

}  // namespace

uint64 HashTableHashKey(int keyType, const void *key) {
  switch (keyType) {
    case HASH_STRING_KEY:
    case HASH_ISTRING_KEY:
      VERIFY(key != NULL);
      return StringHash((const char *)key, keyType == HASH_ISTRING_KEY);
    case HASH_INT_KEY:
      return (uintptr_t)key;
    default:
      NOT_REACHED();
  }
}

// Folding brings the high bits into the index. With 9 bits, 512 exceeds the mask 511 and becomes 1
// ^ 0 = 1, while 1023 becomes 1 ^ 511 = 510.
uint32 HashTableFold(uint64 h, uint32 numBits) {
  // A single bucket has no bits to fold into; shifting by 0 would never end.
  if (numBits == 0) {
    return 0;
  }
  uint64 mask = ((uint64)1 << numBits) - 1;
  while (h > mask) {
    h = (h >> numBits) ^ (h & mask);
  }
  return (uint32)h;
}

// `numEntries` is the number of buckets, not a limit on entries; no operation here changes it
// later, so chains grow longer as the table fills.
HashTable *Hash_Alloc(uint32 numEntries, int keyType, HashFreeEntryFn fn) {
  // A power of 2 shares no bit with its predecessor: 48 & 47 is 32, so 48 is refused. Zero needs
  // its own test because it would pass this one, and __builtin_ctz is undefined for it.
  if (numEntries == 0 || (numEntries & (numEntries - 1)) != 0) {
    Panic("Hash_Alloc only takes powers of 2 \n");
  }
  if (keyType != HASH_STRING_KEY && keyType != HASH_ISTRING_KEY && keyType != HASH_INT_KEY) {
    NOT_REACHED();
  }
  HashTable *ht = (HashTable *)malloc(sizeof *ht);
  VERIFY_MEM_ALLOC(ht);
  ht->buckets = (DblLnkLst_Links *)malloc(numEntries * sizeof ht->buckets[0]);
  VERIFY_MEM_ALLOC(ht->buckets);
  ht->numEntries = numEntries;
  ht->numBits = (uint32)__builtin_ctz(numEntries);
  ht->keyType = keyType;
  ht->freeEntryFn = fn;
  for (uint32 i = 0; i < numEntries; i++) {
    DblLnkLst_Init(&ht->buckets[i]);
  }
  return ht;
}

void Hash_Free(HashTable *ht) {
  if (ht == NULL) {
    return;
  }
  // Clearing first releases the entries and runs the free callback on their client data; NULL was
  // already accepted as nothing to free.
  Hash_Clear(ht);
  free(ht->buckets);
  free(ht);
}

void Hash_Clear(HashTable *ht) {
  for (uint32 i = 0; i < ht->numEntries; i++) {
    DblLnkLst_Links *curr, *next;
    // The safe walk fetches the next link beforehand, because FreeEntry releases the current one.
    // The buckets themselves remain, so the table can be filled again.
    DblLnkLst_ForEachSafe(curr, next, &ht->buckets[i]) {
      FreeEntry(ht, DblLnkLst_Container(curr, HashEntry, l));
    }
  }
}

// Refuses a key already present: the old data stays, and the new `clientData` is neither stored
// nor freed, so it remains the caller's. The key pointer is kept without copying, so what it
// points to must outlive the entry and stay unchanged.
Bool Hash_Insert(HashTable *ht, const void *key, void *clientData) {
  if (FindEntry(ht, key) != NULL) {
    return FALSE;
  }
  HashEntry *e = (HashEntry *)malloc(sizeof *e);
  VERIFY_MEM_ALLOC(e);
  DblLnkLst_Init(&e->l);
  e->keyStr = key;
  e->clientData = clientData;
  // Adding at the tail makes walks visit a bucket's entries in insertion order.
  DblLnkLst_LinkLast(BucketOf(ht, key), &e->l);
  return TRUE;
}

// On a miss `clientDataOut` is left untouched; pass NULL to ask just whether the key exists.
Bool Hash_Lookup(const HashTable *ht, const void *key, void **clientDataOut) {
  HashEntry *e = FindEntry(ht, key);
  if (e == NULL) {
    return FALSE;
  }
  if (clientDataOut != NULL) {
    *clientDataOut = e->clientData;
  }
  return TRUE;
}

Bool Hash_Delete(HashTable *ht, const void *key) {
  HashEntry *e = FindEntry(ht, key);
  if (e == NULL) {
    return FALSE;
  }
  FreeEntry(ht, e);
  return TRUE;
}

// Visits buckets by index and stops at the first nonzero callback result, which it returns. The
// callback must not delete the entry it is given, because the walk still needs that entry's link
// afterwards.
int Hash_ForEach(const HashTable *ht, HashForEachCallback callback, void *data) {
  for (uint32 i = 0; i < ht->numEntries; i++) {
    DblLnkLst_Links *curr;
    DblLnkLst_ForEach(curr, &ht->buckets[i]) {
      HashEntry *e = DblLnkLst_Container(curr, HashEntry, l);
      int rc = callback(e->keyStr, e->clientData, data);
      if (rc != 0) {
        return rc;
      }
    }
  }
  return 0;
}

// No count is stored, so each call walks all buckets and entries.
uint32 Hash_NumEntries(const HashTable *ht) {
  uint32 n = 0;
  (void)Hash_ForEach(
      ht,
      [](const void *, void *, void *count) {
        (*(uint32 *)count)++;
        return 0;
      },
      &n);
  return n;
}

// Gives the client data in Hash_ForEach order, in an array the caller frees; an empty table gives
// NULL and 0.
void Hash_ToArray(const HashTable *ht, void ***arrayOut, uint32 *countOut) {
  uint32 n = Hash_NumEntries(ht);
  *countOut = n;
  *arrayOut = NULL;
  if (n == 0) {
    return;
  }
  void **array = (void **)malloc(n * sizeof array[0]);
  VERIFY_MEM_ALLOC(array);
  void **next = array;
  (void)Hash_ForEach(
      ht,
      [](const void *, void *clientData, void *cursor) {
        *(*(void ***)cursor)++ = clientData;
        return 0;
      },
      &next);
  *arrayOut = array;
}
