/*
 * Checks that the mutex calls report success and that SyncMutex_CreateSingleton gives all callers
 * of one slot the same mutex, even when the first calls race. Each singleton test owns a local
 * slot and releases it with FreeSingleton after its last use.
 */
#include "syncMutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace {

void FreeSingleton(SyncMutex **slot) {
  SyncMutex_Destroy(*slot);
  free(*slot);
  *slot = NULL;
}

TEST(SyncMutexTest, LockAndUnlockSucceed) {
  SyncMutex m;
  ASSERT_TRUE(SyncMutex_Init(&m));
  EXPECT_TRUE(SyncMutex_Lock(&m));
  EXPECT_TRUE(SyncMutex_Unlock(&m));
  SyncMutex_Destroy(&m);
}

TEST(SyncMutexTest, SingletonCalledTwiceGivesTheSameMutex) {
  SyncMutex *slot = NULL;
  SyncMutex *first = SyncMutex_CreateSingleton(&slot);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(slot, first);
  EXPECT_EQ(SyncMutex_CreateSingleton(&slot), first);
  EXPECT_TRUE(SyncMutex_Lock(first));
  EXPECT_TRUE(SyncMutex_Unlock(first));
  FreeSingleton(&slot);
}

TEST(SyncMutexTest, ConcurrentFirstCallsAgreeOnOneMutex) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; round++) {
    SyncMutex *slot = NULL;
    std::vector<SyncMutex *> seen(kThreads);
    // Holds the threads until all have arrived, so that their first calls overlap and may reach
    // the losing side of the compare-exchange.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread writes its own element of a vector sized beforehand, so this needs no lock.
        seen[t] = SyncMutex_CreateSingleton(&slot);
      });
    }
    for (std::thread &th : threads) {
      th.join();
    }
    ASSERT_NE(slot, nullptr);
    for (SyncMutex *m : seen) {
      EXPECT_EQ(m, slot);
    }
    FreeSingleton(&slot);
  }
}

}  // namespace
