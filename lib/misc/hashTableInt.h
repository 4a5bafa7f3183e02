// Bucket selection of the hash table, shared with its tests.
#ifndef HASH_TABLE_INT_H
#define HASH_TABLE_INT_H

#include "basicTypes.h"

// The full hash of `key` for `keyType` (an unknown type panics NOT_REACHED).
uint64 HashTableHashKey(int keyType, const void *key);

// Folds a hash to a bucket index of `numBits` bits by repeated shift and XOR.
uint32 HashTableFold(uint64 h, uint32 numBits);

#endif
