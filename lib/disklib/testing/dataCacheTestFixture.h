// The fixture of the data cache tests: the library started with the fake
// chain kind, whose disk lives in memory and whose requests complete later
// than the call (in the chain's Wait, or one by one as the test says).
#ifndef DATA_CACHE_TEST_FIXTURE_H
#define DATA_CACHE_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dataCache.h"
#include "diskLibInt.h"
#include "diskLibTestChain.h"

class DataCacheTest : public ::testing::Test {
 protected:
  static constexpr SectorType kCapacity = 4096;

  // A request submitted with a callback.
  struct Request {
    std::vector<uint8> buf;
    int calls = 0;
    DiskLibError err = 0xFFFFFFFF;
  };

  void SetUp() override {
    fakeChain = FakeChainControl();
    diskLibChain = &fakeChainInterface;
    ASSERT_TRUE(DiskLib_Init());
    disk_.resize(kCapacity * DISKLIB_SECTOR_SIZE);
    for (size_t i = 0; i < disk_.size(); i++) {
      disk_[i] = (uint8)(i / DISKLIB_SECTOR_SIZE * 7 + i % 251);
    }
    fakeChain.disk = &disk_;
    fakeChain.mode = FakeRWv::kLater;
    fakeChain.links = {{kCapacity, CREATETYPE_MONOLITHICSPARSE, 128}};
  }

  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    diskLibChain = &chainInterface;
  }

  // Opens the disk with the options as they stand; the handle has a cache.
  void Open() {
    ASSERT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &h_), 0u);
    ASSERT_NE(h_->dataCache, nullptr);
  }
  DataCache *Cache() const { return h_->dataCache; }
  const DataCacheRAInfo &RA() const { return h_->dataCache->readAheadInfo; }

  // The fake disk's bytes of `n` sectors from `start`.
  std::vector<uint8> OnDisk(SectorType start, SectorType n) const {
    auto first = disk_.begin() + (long)(start * DISKLIB_SECTOR_SIZE);
    return std::vector<uint8>(first, first + (long)(n * DISKLIB_SECTOR_SIZE));
  }
  static std::vector<uint8> Bytes(SectorType n, uint8 b) {
    return std::vector<uint8>(n * DISKLIB_SECTOR_SIZE, b);
  }

  // Waits for the result.
  DiskLibError Read(SectorType start, SectorType n, std::vector<uint8> *out) {
    out->assign(n * DISKLIB_SECTOR_SIZE, 0xEE);
    return DiskLib_Read(h_, start, n, out->data(), NULL, NULL);
  }
  std::vector<uint8> ReadOk(SectorType start, SectorType n) {
    std::vector<uint8> out;
    EXPECT_EQ(Read(start, n, &out), 0u) << start << "+" << n;
    return out;
  }
  DiskLibError Write(SectorType start, std::vector<uint8> data) {
    return DiskLib_Write(h_, start, data.size() / DISKLIB_SECTOR_SIZE, data.data(), NULL, NULL);
  }

  // Submits with a callback; the result arrives later.
  std::unique_ptr<Request> StartRead(SectorType start, SectorType n) {
    auto r = std::make_unique<Request>();
    r->buf.assign(n * DISKLIB_SECTOR_SIZE, 0xEE);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h_, start, n, r->buf.data(), Done, r.get())),
              DISKLIBERR_ASYNC);
    return r;
  }
  std::unique_ptr<Request> StartWrite(SectorType start, std::vector<uint8> data) {
    auto r = std::make_unique<Request>();
    r->buf = std::move(data);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(h_, start, r->buf.size() / DISKLIB_SECTOR_SIZE,
                                               r->buf.data(), Done, r.get())),
              DISKLIBERR_ASYNC);
    return r;
  }
  static void Done(void *data, DiskLibError err) {
    auto *r = static_cast<Request *>(data);
    r->calls++;
    r->err = err;
  }

  // Chain reads so far.
  int ChainReads() const {
    int n = 0;
    for (const FakeRequest &r : fakeChain.requests) {
      n += r.read ? 1 : 0;
    }
    return n;
  }
  // The index in fakeChain.inFlight of the request starting at `start`.
  static size_t InFlight(Bool read, SectorType start) {
    for (size_t i = 0; i < fakeChain.inFlight.size(); i++) {
      if (fakeChain.inFlight[i].read == read && fakeChain.inFlight[i].startSector == start) {
        return i;
      }
    }
    ADD_FAILURE() << "no request in flight at " << start;
    return 0;
  }
  // The cached entry of `page`, or NULL.
  DataCacheEntry *Entry(uint64 page) const { return DataCacheLookup(h_->dataCache, page); }

  std::vector<uint8> disk_;
  DiskHandle h_ = NULL;
};

#endif
