// A chained hash table with string or integer keys.
//
// Buckets are rings of entries; a new entry goes to the tail of its bucket.
// Keys are not copied: the caller keeps a string key alive while its entry
// exists. Integer keys are the pointer-sized value itself, passed as a
// pointer (for example (const void *)(uintptr_t)n).
#ifndef HASH_TABLE_H
#define HASH_TABLE_H

#include "basicTypes.h"
#include "dbllnklst.h"

// Key types.
#define HASH_STRING_KEY 0   // strings, compared case-sensitively
#define HASH_ISTRING_KEY 1  // strings, compared without regard to ASCII case
#define HASH_INT_KEY 2      // pointer-sized integers, compared by identity

// Called with an entry's client data when the entry is deleted or cleared.
typedef void (*HashFreeEntryFn)(void *clientData);
// Called by Hash_ForEach; a non-zero result stops the walk.
typedef int (*HashForEachCallback)(const void *key, void *clientData, void *data);

struct HashEntry {
  DblLnkLst_Links l;  // in its bucket's ring
  const void *keyStr;
  void *clientData;
};

struct HashTable {
  uint32 numEntries;  // number of buckets, a power of 2
  uint32 numBits;     // log2(numEntries)
  int keyType;
  HashFreeEntryFn freeEntryFn;  // may be NULL
  DblLnkLst_Links *buckets;     // numEntries ring heads
};

// A table with `numEntries` empty buckets. A bucket count that is not a power
// of 2 panics "Hash_Alloc only takes powers of 2 \n", an unknown key type
// panics in the NOT_REACHED form, and allocation failure in the MEM_ALLOC form.
// Free with Hash_Free.
HashTable *Hash_Alloc(uint32 numEntries, int keyType, HashFreeEntryFn fn);

// Clears the table (see Hash_Clear) and frees it. NULL is ignored.
void Hash_Free(HashTable *ht);

// Calls freeEntryFn (if set) on every entry's client data, bucket by bucket,
// and frees the entries. The table stays usable.
void Hash_Clear(HashTable *ht);

// Adds an entry at the tail of its bucket: TRUE. FALSE, with nothing changed,
// when an equal key is present.
[[nodiscard]] Bool Hash_Insert(HashTable *ht, const void *key, void *clientData);

// TRUE when `key` is present; its client data is stored in *clientDataOut
// when clientDataOut is not NULL.
[[nodiscard]] Bool Hash_Lookup(const HashTable *ht, const void *key, void **clientDataOut);

// Removes the entry of `key`, calling freeEntryFn (if set) on its client data:
// TRUE. FALSE when absent.
Bool Hash_Delete(HashTable *ht, const void *key);

// The number of entries (counted by walking every bucket).
[[nodiscard]] uint32 Hash_NumEntries(const HashTable *ht);

// *countOut = the number of entries; *arrayOut = NULL when there are none,
// else a new array (freed by the caller with free) of every entry's client
// data, buckets in order and each bucket from head to tail.
void Hash_ToArray(const HashTable *ht, void ***arrayOut, uint32 *countOut);

// Calls callback(key, clientData, data) for every entry in Hash_ToArray's
// order. The first non-zero result stops the walk and is returned; else 0.
// The callback must not change the table.
int Hash_ForEach(const HashTable *ht, HashForEachCallback callback, void *data);

#endif
