/*
 * Tests a chained hash table at two levels: fixed cases for hashing, folding, key equality and
 * walk order, and a long random run compared with a std::map. The fixed cases pin exact hash
 * values and bucket numbers. The random run relies on them, because it calls the same hash
 * functions to predict the order in which entries are visited. Keys and client data are mostly
 * plain numbers cast to pointers, so identity can be checked without allocating anything.
 */
#include "hashTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hashTableInt.h"
#include "panicTestUtil.h"

namespace {

// Integer keys travel in the pointer value itself and are never dereferenced.
const void *IntKey(uint64 n) {
  return (const void *)(uintptr_t)n;
}

void *Data(uintptr_t n) {
  return (void *)n;
}

// Copies the array and frees it, since Hash_ToArray passes ownership to its caller.
std::vector<void *> ToVector(const HashTable *ht) {
  void **array;
  uint32 count;
  Hash_ToArray(ht, &array, &count);
  std::vector<void *> out(array, array + count);
  free(array);
  return out;
}

TEST(HashTableTest, BucketCountThatIsNotAPowerOfTwoPanics) {
  // Covers two adjacent bits (48 and 3), zero, and the highest bit together with the lowest.
  for (uint32 n : {48u, 0u, 3u, 0x80000001u}) {
    SCOPED_TRACE(n);
    EXPECT_PANIC((void)Hash_Alloc(n, HASH_STRING_KEY, NULL),
                 "Hash_Alloc only takes powers of 2 \n");
  }
}

TEST(HashTableTest, UnknownKeyTypePanics) {
  for (int keyType : {3, -1}) {
    SCOPED_TRACE(keyType);
    EXPECT_PANIC((void)Hash_Alloc(16, keyType, NULL), "NOT_REACHED .*hashTable.cc:[0-9]+\n");
  }
}

TEST(HashTableTest, KeyTypeDecidesWhichKeysAreEqual) {
  struct Case {
    int keyType;
    const char *first;
    const char *second;
    bool secondIsNew;
  };
  const Case cases[] = {
      {HASH_ISTRING_KEY, "Disk.FileName", "disk.filename", false},
      {HASH_ISTRING_KEY, "ABC", "abc", false},
      {HASH_ISTRING_KEY, "abc", "abd", true},
      {HASH_ISTRING_KEY, "a\xC4", "A\xE4", true},  // only ASCII letters fold
      {HASH_STRING_KEY, "ABC", "abc", true},
      {HASH_STRING_KEY, "abc", "abc", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    HashTable *ht = Hash_Alloc(512, c.keyType, NULL);
    EXPECT_TRUE(Hash_Insert(ht, c.first, Data(1)));
    // When the second key equals the first, the insert is refused and the lookup below must still
    // give the first key's data.
    EXPECT_EQ(Hash_Insert(ht, c.second, Data(2)), c.secondIsNew);
    void *found = NULL;
    EXPECT_TRUE(Hash_Lookup(ht, c.second, &found));
    EXPECT_EQ(found, c.secondIsNew ? Data(2) : Data(1));
    EXPECT_EQ(Hash_NumEntries(ht), c.secondIsNew ? 2u : 1u);
    Hash_Free(ht);
  }
}

TEST(HashTableTest, IntegerKeysAreComparedByIdentityOverAllPointerBits) {
  HashTable *ht = Hash_Alloc(512, HASH_INT_KEY, NULL);
  // The keys 2^32 and 2^32 + 1 have the same low 32 bits as 0 and 1, so a table that cut keys to
  // 32 bits would refuse them as duplicates.
  const uint64 keys[] = {0, 1, (uint64)1 << 32, ((uint64)1 << 32) + 1, ~(uint64)0};
  for (uint64 k : keys) {
    // For the largest key, k + 7 wraps around to 6, which still differs from the data of the other
    // keys.
    EXPECT_TRUE(Hash_Insert(ht, IntKey(k), Data(k + 7)));
  }
  for (uint64 k : keys) {
    void *found = NULL;
    EXPECT_TRUE(Hash_Lookup(ht, IntKey(k), &found));
    EXPECT_EQ(found, Data(k + 7));
  }
  EXPECT_FALSE(Hash_Lookup(ht, IntKey(2), NULL));
  Hash_Free(ht);
}

TEST(HashTableTest, FoldReducesAHashToTheBucketBits) {
  struct Case {
    uint64 h;
    uint32 numBits;
    uint32 bucket;
  };
  // For 0x12345 with 9 bits, the high part 0x91 XOR the low part 0x145 gives 0x1D4, which is 468.
  // For 0xFFFFFFFF the rounds give 0x7FFE00, then 0x3FFF, then 0x1E0, which is 480.
  const Case cases[] = {
      {511, 9, 511},           {512, 9, 1},
      {1023, 9, 510},          {0x12345, 9, 468},
      {0xFFFFFFFF, 9, 480},  // three rounds
      {(uint64)1 << 63, 9, 1}, {~(uint64)0, 9, 510},
      {0xDEADBEEF, 4, 0},      {0x123456789ABCDEF0, 12, 2805},
      {0xFFFFFFFF, 0, 0},  // a single bucket
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.h);
    EXPECT_EQ(HashTableFold(c.h, c.numBits), c.bucket);
  }
}

TEST(HashTableTest, StringHashXorsEachByteThenRotates) {
  struct Case {
    const char *key;
    uint64 caseSensitive;
    uint64 caseInsensitive;
  };
  // Case changes just bit 0x20 of a letter, and each later rotation moves it by 5. The 'H' of
  // "Hello" is rotated five times, 25 bits in all, so the two hashes differ by 0x40000000.
  const Case cases[] = {
      {"", 0, 0},
      {"a", 0xC20, 0xC20},
      {"ab", 0x18840, 0x18840},
      {"Hello", 0x9667BDE0, 0xD667BDE0},
      {"disk.fileName", 0x66F89D3D, 0x64F89D3D},  // wraps around
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HashTableHashKey(HASH_STRING_KEY, c.key), c.caseSensitive);
    EXPECT_EQ(HashTableHashKey(HASH_ISTRING_KEY, c.key), c.caseInsensitive);
  }
  EXPECT_EQ(HashTableHashKey(HASH_INT_KEY, IntKey(0x123456789)), 0x123456789u);
}

TEST(HashTableTest, FoldedBucketsOrderTheWalk) {
  // With 512 buckets, 512 folds to bucket 1 and 0x12345 to bucket 468.
  HashTable *ht = Hash_Alloc(512, HASH_INT_KEY, NULL);
  for (uint64 k : {(uint64)0x12345, (uint64)1, (uint64)512, (uint64)0}) {
    EXPECT_TRUE(Hash_Insert(ht, IntKey(k), Data(k)));
  }
  // Keys 1 and 512 share bucket 1 and appear in insertion order, while 0x12345, inserted first,
  // comes last because its bucket is the highest.
  EXPECT_EQ(ToVector(ht), (std::vector<void *>{Data(0), Data(1), Data(512), Data(0x12345)}));
  Hash_Free(ht);
}

TEST(HashTableTest, OneBucketTableKeepsInsertionOrder) {
  HashTable *ht = Hash_Alloc(1, HASH_STRING_KEY, NULL);
  for (const char *k : {"c", "a", "b"}) {
    EXPECT_TRUE(Hash_Insert(ht, k, (void *)k));
  }
  // Removing the middle entry must leave its neighbours linked and in order.
  EXPECT_TRUE(Hash_Delete(ht, "a"));
  EXPECT_EQ(ToVector(ht), (std::vector<void *>{(void *)"c", (void *)"b"}));
  Hash_Free(ht);
}

TEST(HashTableTest, EmptyTableGivesNoArray) {
  HashTable *ht = Hash_Alloc(8, HASH_STRING_KEY, NULL);
  void *sentinel = NULL;
  // Both outputs start with values that differ from the expected ones, so the checks fail if
  // Hash_ToArray leaves them unset.
  void **array = &sentinel;
  uint32 count = 99;
  Hash_ToArray(ht, &array, &count);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, 0u);
  Hash_Free(ht);
}

TEST(HashTableTest, ForEachStopsAtTheFirstNonZeroResult) {
  // A single bucket makes the walk follow insertion order, so the keys seen before the stop are
  // predictable.
  HashTable *ht = Hash_Alloc(1, HASH_INT_KEY, NULL);
  for (uint64 k = 1; k <= 5; k++) {
    EXPECT_TRUE(Hash_Insert(ht, IntKey(k), Data(k)));
  }
  std::vector<uintptr_t> seen;
  int rc = Hash_ForEach(
      ht,
      [](const void *key, void *, void *data) {
        auto *v = (std::vector<uintptr_t> *)data;
        v->push_back((uintptr_t)key);
        // A negative result shows that any nonzero value ends the walk and is passed back
        // unchanged.
        return key == IntKey(3) ? -4 : 0;
      },
      &seen);
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3}));
  Hash_Free(ht);
}

// ---------------------------------------------------------------------------
// Randomized comparison against a model.

struct Freed {
  std::vector<uintptr_t> ids;
};
// The free callback receives nothing but the client data, so the record it writes to has to be
// reachable through a global; the fixture sets it for the length of one test.
Freed *gFreed;

void CountFree(void *clientData) {
  gFreed->ids.push_back((uintptr_t)clientData);
}

// What the table should hold: per normalised key, the entry's key pointer,
// client data and insertion sequence.
struct ModelEntry {
  const void *key;
  uintptr_t data;
  uint64 seq;
};

class HashModelTest : public ::testing::TestWithParam<std::tuple<int, uint32>> {
 protected:
  void SetUp() override { gFreed = &freed_; }
  void TearDown() override { gFreed = NULL; }

  // Turns a key into a string that is equal exactly when the table should treat two keys as equal,
  // for use as the map's key. tolower suffices because RandomKey draws ASCII characters.
  std::string Normalise(const void *key) const {
    if (keyType_ == HASH_INT_KEY) {
      return std::to_string((uintptr_t)key);
    }
    std::string s((const char *)key);
    if (keyType_ == HASH_ISTRING_KEY) {
      for (char &c : s) {
        c = (char)tolower((unsigned char)c);
      }
    }
    return s;
  }

  const void *RandomKey(std::mt19937_64 &rng) {
    if (keyType_ == HASH_INT_KEY) {
      // Draws from small values, values just below 2^64, and values whose upper half varies while
      // the lower half is 0 to 3, so that high bits matter in both hashing and comparison.
      switch (rng() % 3) {
        case 0:
          return IntKey(rng() % 64);
        case 1:
          return IntKey(~(uint64)0 - rng() % 64);
        default:
          return IntKey(((rng() % 64) << 32) | (rng() % 4));
      }
    }
    // Short keys over a small alphabet, so that equal and case-equal keys recur.
    static const char kAlphabet[] = "aAbB.";
    std::string s;
    // Lengths 0 to 3 over five characters give 156 possible strings, just 40 when case is ignored,
    // so thousands of steps hit the same keys often.
    for (size_t n = rng() % 4; n > 0; n--) {
      s.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
    }
    keys_.push_back(s);  // keys are not copied by the table
    // Adding to the end of a deque does not move its existing elements, so pointers handed out
    // earlier stay valid; in a vector, growth could move short strings and leave the table with
    // dangling keys.
    return keys_.back().c_str();
  }

  // The order of Hash_ToArray and Hash_ForEach: bucket, then insertion.
  std::vector<const ModelEntry *> ModelOrder(uint32 numBits) const {
    std::vector<const ModelEntry *> out;
    for (const auto &[k, e] : model_) {
      out.push_back(&e);
    }
    auto rank = [&](const ModelEntry *e) {
      // Pairs compare the bucket first and the insertion number second. Using the table's own hash
      // functions means this checks linking and order, not the hash values.
      return std::make_pair(HashTableFold(HashTableHashKey(keyType_, e->key), numBits), e->seq);
    };
    std::sort(out.begin(), out.end(),
              [&](const ModelEntry *a, const ModelEntry *b) { return rank(a) < rank(b); });
    return out;
  }

  int keyType_ = HASH_STRING_KEY;
  std::deque<std::string> keys_;
  std::map<std::string, ModelEntry> model_;
  Freed freed_;
};

// Applies each random operation to the table and the map and compares the results at once. Out of
// ten draws, four insert, three look up and two delete; the tenth clears everything one time in
// 50.
TEST_P(HashModelTest, OperationsMatchAMapModel) {
  const auto [keyType, buckets] = GetParam();
  keyType_ = keyType;
  // Derived from the parameters, so each combination has its own fixed sequence that a failing run
  // can repeat.
  const uint64 seed = 0x48a5u + (uint64)keyType * 1000 + buckets;
  printf("hash model seed %llu\n", (unsigned long long)seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  HashTable *ht = Hash_Alloc(buckets, keyType, CountFree);
  const uint32 numBits = (uint32)__builtin_ctz(buckets);
  uintptr_t nextData = 1;
  uint64 seq = 0;
  size_t freesExpected = 0;

  for (int step = 0; step < 4000; step++) {
    const void *key = RandomKey(rng);
    std::string norm = Normalise(key);
    auto it = model_.find(norm);
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        // A number is used up even when the insert is refused, so data from a refused insert would
        // be recognisable if it turned up in the table.
        uintptr_t data = nextData++;
        bool isNew = it == model_.end();
        ASSERT_EQ(Hash_Insert(ht, key, Data(data)), isNew) << norm;
        if (isNew) {
          // Stores this very pointer: a later equal key at another address must not replace it in
          // the table.
          model_[norm] = {key, data, seq++};
        }
        break;
      }
      case 4:
      case 5:
      case 6: {
        // A marker value: a failed lookup has to leave it in place.
        void *found = Data(0xBAD);
        ASSERT_EQ(Hash_Lookup(ht, key, &found), it != model_.end()) << norm;
        ASSERT_EQ(found, it != model_.end() ? Data(it->second.data) : Data(0xBAD));
        break;
      }
      case 7:
      case 8: {
        bool present = it != model_.end();
        ASSERT_EQ(Hash_Delete(ht, key), present) << norm;
        if (present) {
          freesExpected++;
          // Deletion must run the callback once, and with the removed entry's data.
          ASSERT_EQ(freed_.ids.size(), freesExpected);
          ASSERT_EQ(freed_.ids.back(), it->second.data);
          model_.erase(it);
        }
        break;
      }
      default:
        if (rng() % 50 == 0) {
          Hash_Clear(ht);
          freesExpected += model_.size();
          model_.clear();
        }
        break;
    }
    // Runs after each operation, so a callback triggered by a lookup or a refused insert is caught
    // in the step that caused it.
    ASSERT_EQ(freed_.ids.size(), freesExpected);

    // Full walks are costly, so the contents and order are compared on every sixteenth step.
    if (step % 16 == 0) {
      ASSERT_EQ(Hash_NumEntries(ht), model_.size());
      std::vector<void *> want, keys;
      for (const ModelEntry *e : ModelOrder(numBits)) {
        want.push_back(Data(e->data));
        keys.push_back((void *)e->key);
      }
      ASSERT_EQ(ToVector(ht), want);
      std::vector<void *> walkedKeys, walkedData;
      // The callback gets a single data pointer and captures nothing, so both result vectors
      // travel in one pair.
      std::pair<std::vector<void *> *, std::vector<void *> *> sinks(&walkedKeys, &walkedData);
      ASSERT_EQ(Hash_ForEach(
                    ht,
                    [](const void *k, void *d, void *s) {
                      auto *p = (decltype(sinks) *)s;
                      p->first->push_back((void *)k);
                      p->second->push_back(d);
                      return 0;
                    },
                    &sinks),
                0);
      // Compares addresses, not text, which proves that the table kept the pointer from the
      // successful insert.
      ASSERT_EQ(walkedKeys, keys);
      ASSERT_EQ(walkedData, want);
    }
  }
  size_t left = model_.size();
  Hash_Free(ht);
  // Freeing the table must run the callback once for each entry still in it.
  EXPECT_EQ(freed_.ids.size(), freesExpected + left);
}

// Nine runs: one bucket puts all entries in a single chain, 8 buckets force collisions, and 512
// spread the entries out.
INSTANTIATE_TEST_SUITE_P(AllKeyTypes, HashModelTest,
                         ::testing::Combine(::testing::Values(HASH_STRING_KEY, HASH_ISTRING_KEY,
                                                              HASH_INT_KEY),
                                            ::testing::Values(1u, 8u, 512u)));

}  // namespace
