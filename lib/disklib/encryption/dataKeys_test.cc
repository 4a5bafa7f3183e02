/*
 * Exercises the data key list, the transfer that encrypts sector by sector, and the dictionary
 * form of the keys. Transfers without a cipher run on the "Simple" manager; encrypted ones run on
 * a fake manager whose global control block counts writes and can delay completions or make
 * requests fail. The encrypted write tests change a plaintext model along with the file and
 * compare it with the file decrypted by a separate path, so that the transfer does not vouch for
 * itself. The text tests export a key list into a key safe, unlock it and import the text, intact
 * or damaged, into a fresh list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <memory>
#include <random>
#include <vector>

#include "aioMgrFake.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "dataKeys.h"
#include "encryptionTestUtil.h"
#include "hostFaults.h"
#include "keySafe.h"
#include "keySafeTestUtil.h"
#include "panicTestUtil.h"

namespace {

// A lookup in an empty list answers NULL for id 0 as well, so 0 is not taken for a match.
// Destroying NULL has to be harmless.
TEST(DataKeys, EmptyListHasNoKeys) {
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->keyList, nullptr);
  EXPECT_EQ(DiskLibDataKeysGetCipherCtx(keys, 0), nullptr);
  EXPECT_EQ(DiskLibDataKeysGetCipherCtx(keys, 0x1234), nullptr);
  DiskLibDataKeysDestroy(keys);
  DiskLibDataKeysDestroy(NULL);
}

// The starting values differ from what a good transfer delivers (id 0, error 0), so a field the
// callback did not set fails its check.
struct Completion {
  int calls = 0;
  AIOMgrRequestId id = 99;
  uint64 bytes = 0;
  AIOMgrError err = 0xFF;
};

// Counts its calls instead of setting a flag, so that a completion delivered twice shows up as 2.
void OnDone(void *data, AIOMgrRequestId id, uint64 bytes, AIOMgrError err) {
  auto *c = static_cast<Completion *>(data);
  c->calls++;
  c->id = id;
  c->bytes = bytes;
  c->err = err;
}

class CipherRWvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AIOMgr_Init());
    ASSERT_EQ(AIOMgr_Open(&h_, dir_.File("f").c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          AIO_OPEN_CREATE, "Simple"),
              0u);
  }
  // The file is closed while the managers still exist; dir_ is a member and goes only after
  // TearDown has run.
  void TearDown() override {
    AIOMgr_Close(h_);
    AIOMgr_Cleanup();
  }
  testSupport::TempDir dir_;
  AIOHandle h_ = NULL;
};

// 1000 bytes are no multiple of 512, so rounding or padding on the path without a cipher would
// change the byte count or the contents.
TEST_F(CipherRWvTest, WithoutCipherItIsAPlainQueue) {
  char out[1000];
  memset(out, 'x', sizeof out);
  struct iovec v = {out, sizeof out};
  // Without a callback the result is the transfer's.
  EXPECT_EQ(CryptoSectorCipherCtxRWv(NULL, h_, &v, 1, OP_WRITE, 512, sizeof out, NULL, NULL, 1),
            0u);

  // With one, the callback gets the result under request id 0, the bytes
  // as asked (no rounding to sectors).
  char in[1000] = {};
  struct iovec r = {in, sizeof in};
  Completion c;
  EXPECT_EQ(AIOMgr_ErrorType(
                CryptoSectorCipherCtxRWv(NULL, h_, &r, 1, OP_READ, 512, sizeof in, OnDone, &c, 1)),
            AIOERR_ASYNC);
  // Nothing waits here: this manager has run the callback by the time the queueing call returns
  // ASYNC.
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.id, 0u);
  EXPECT_EQ(c.bytes, sizeof in);
  EXPECT_EQ(c.err, 0u);
  EXPECT_EQ(memcmp(in, out, sizeof in), 0);

  // A failure reaches the caller unchanged.
  char past[512];
  // The file ends at byte 1512 (512 + 1000), so a read at 1048576 finds nothing there.
  struct iovec p = {past, sizeof past};
  EXPECT_NE(CryptoSectorCipherCtxRWv(NULL, h_, &p, 1, OP_READ, 1 << 20, sizeof past, NULL, NULL, 0),
            0u);
}

using encryptionTest::Bytes;
using encryptionTest::CtxPtr;
using encryptionTest::NewCtx;
using encryptionTest::Pattern;

// An encrypted file of kSectors sectors behind a plain model of its
// contents. The file's sector f holds logical sector f + kLogicalBase: the
// IVs follow logical numbers, not file positions.
class EncryptedRWvTest : public ::testing::Test {
 protected:
  static constexpr uint64 kSectors = 8;
  // Far from the file's own sector numbers, so that using one in place of the other fails to
  // decrypt. File offset 1536 is sector 3 and logical sector 1003.
  static constexpr uint64 kLogicalBase = 1000;

  // The fake's control block is global and outlives a test, hence the reset. The manager has to be
  // added before the open that asks for it by name. The first contents cover all eight sectors, so
  // this write needs no read of a last sector, and later misaligned writes find valid ciphertext
  // to merge with.
  void SetUp() override {
    ASSERT_TRUE(AIOMgr_Init());
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    ASSERT_EQ(AIOMgr_Open(&h_, dir_.File("f").c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          AIO_OPEN_CREATE, "Fake"),
              0u);
    ctx_ = NewCtx();
    model_ = Pattern(kSectors * 512, 1);
    Bytes copy = model_;
    ASSERT_EQ(Write(0, copy), 0u);
  }
  void TearDown() override {
    AIOMgr_Close(h_);
    AIOMgr_Cleanup();
  }

  // Runs synchronously, as it passes no callback. The offset must be a multiple of 512, because
  // the division drops any remainder: 1024 gives logical sector 1002.
  AIOMgrError Write(uint64 offset, Bytes &data) {
    struct iovec v = {data.data(), data.size()};
    return CryptoSectorCipherCtxRWv(ctx_.get(), h_, &v, 1, OP_WRITE, offset, data.size(), NULL,
                                    NULL, kLogicalBase + offset / 512);
  }

  // The file decrypted sector by sector, independently of the transfer.
  Bytes Decrypted() {
    // Reads the raw ciphertext straight from the manager and decrypts it in place, so a mistake in
    // the transfer's read path cannot cancel one in its write path. It does not wait, so it needs
    // a manager that completes at once.
    Bytes file(kSectors * 512);
    struct iovec v = {file.data(), file.size()};
    EXPECT_EQ(AIOMgr_Queue(h_, &v, 1, OP_READ, 0, file.size(), 0, NULL, NULL), 0u);
    for (uint64 i = 0; i < kSectors; i++) {
      EXPECT_EQ(
          CryptoSector_Crypt(FALSE, ctx_.get(), kLogicalBase + i, &file[i * 512], &file[i * 512]),
          0u);
    }
    return file;
  }

  testSupport::TempDir dir_;
  AIOHandle h_ = NULL;
  CtxPtr ctx_;
  Bytes model_;
};

// Writes of every misaligned shape, each through a vector of the given
// entry sizes, must leave the file equal to the model.
TEST_F(EncryptedRWvTest, MisalignedWritesMatchThePlainModel) {
  // The entry sizes choose the path through the iterator. With {100, 412, 512} the first sector is
  // gathered in the buffer and the second is encrypted straight from its entry. With {7, 900, 117}
  // both are gathered: 7 + 505, then 395 + 117. {13, 500} fills one sector with 13 + 499 and
  // leaves one byte to merge into the next. {511} at sector 7 must keep just byte 4095 of the
  // file.
  struct Case {
    const char *what;
    uint64 offset;
    std::vector<size_t> entries;
  } cases[] = {
      {"1 byte at a sector start", 3 * 512, {1}},
      {"1000 bytes", 5 * 512, {1000}},
      {"100+412+512 bytes", 1 * 512, {100, 412, 512}},
      {"513 bytes over two entries", 2 * 512, {13, 500}},
      {"whole sectors in odd entries", 0, {7, 900, 117}},
      {"last byte of the file", 7 * 512, {511}},
  };
  // Each part gets a seed of its own, from 10 on, and none gets the 1 of the initial contents, so
  // that stale or swapped parts would differ from the model.
  uint32 seed = 10;
  for (const Case &c : cases) {
    std::vector<Bytes> parts;
    std::vector<struct iovec> v;
    uint64 total = 0;
    for (size_t n : c.entries) {
      parts.push_back(Pattern(n, seed++));
    }
    for (Bytes &p : parts) {
      v.push_back({p.data(), p.size()});
      // Until the loop ends, total is the position of the current part within the request;
      // afterwards it is the request's size.
      std::copy(p.begin(), p.end(), model_.begin() + (long)(c.offset + total));
      total += p.size();
    }
    uint32 writesBefore = fakeAIOMgrControl.numWrites;
    ASSERT_EQ(CryptoSectorCipherCtxRWv(ctx_.get(), h_, v.data(), (uint32)v.size(), OP_WRITE,
                                       c.offset, total, NULL, NULL, kLogicalBase + c.offset / 512),
              0u)
        << c.what;
    // The whole sectors and the merged last one leave in a single request, since they share one
    // bounce buffer. A second write would mean that the file could be left half updated between
    // the two.
    EXPECT_EQ(fakeAIOMgrControl.numWrites, writesBefore + 1) << c.what;
    EXPECT_EQ(Decrypted(), model_) << c.what;
  }
}

TEST_F(EncryptedRWvTest, ReadsFillExactlyTheBytesAskedFor) {
  struct Case {
    const char *what;
    uint64 offset;
    std::vector<size_t> entries;
  } cases[] = {
      {"513 bytes", 1 * 512, {513}},
      {"100+412+512 bytes", 2 * 512, {100, 412, 512}},
      {"1 byte", 6 * 512, {1}},
      {"513 bytes into a longer entry", 3 * 512, {600}},
  };
  for (const Case &c : cases) {
    std::vector<Bytes> parts;
    std::vector<struct iovec> v;
    uint64 total = 0;
    for (size_t n : c.entries) {
      // The filler marks bytes that the read did not touch.
      parts.push_back(Bytes(n, 0xCC));
    }
    for (Bytes &p : parts) {
      v.push_back({p.data(), p.size()});
      total += p.size();
    }
    // One case asks for less than its vector holds and is recognised by its text, so the two
    // strings must stay equal. There the second sector is decrypted into the iterator's buffer and
    // a single byte (513 - 512) is copied out, leaving 87 filler bytes.
    uint64 asked = strcmp(c.what, "513 bytes into a longer entry") == 0 ? 513 : total;
    ASSERT_EQ(CryptoSectorCipherCtxRWv(ctx_.get(), h_, v.data(), (uint32)v.size(), OP_READ,
                                       c.offset, asked, NULL, NULL, kLogicalBase + c.offset / 512),
              0u)
        << c.what;
    Bytes got;
    for (const Bytes &p : parts) {
      got.insert(got.end(), p.begin(), p.end());
    }
    Bytes want(model_.begin() + (long)c.offset, model_.begin() + (long)(c.offset + asked));
    want.resize(total, 0xCC);  // bytes past the request stay as they were
    EXPECT_EQ(got, want) << c.what;
  }
}

// The last sector of a misaligned write cannot be read: nothing at all is
// written, and the caller hears the read's error.
TEST_F(EncryptedRWvTest, FailedReadOfTheLastSectorWritesNothing) {
  // Taken before the fault is set, because Decrypted() reads too and would use it up.
  Bytes before = Decrypted();
  uint32 writes = fakeAIOMgrControl.numWrites;
  // Hits the next read, which is the one the write makes for its last sector at offset 1536. By
  // then the first sector is already encrypted in the bounce buffer, but it must not go out alone.
  FakeAIOMgr_FailNth(FAKE_AIO_READ, 1, EIO, FALSE);
  Bytes data = Pattern(1000, 3);
  EXPECT_EQ(Write(2 * 512, data), AIOMgr_MakeErrorFromSystem(EIO));
  EXPECT_EQ(fakeAIOMgrControl.numWrites, writes);
  EXPECT_EQ(Decrypted(), before);

  // Past the end of the file the sector does not exist: refused too.
  Bytes tail = Pattern(10, 4);
  // The ten bytes would have to be merged into sector 8, at offset 4096, where the file ends. The
  // unchanged write count shows that the file was not extended.
  EXPECT_NE(Write(kSectors * 512, tail), 0u);
  EXPECT_EQ(fakeAIOMgrControl.numWrites, writes);
}

TEST_F(EncryptedRWvTest, CallbacksReceiveTheOutcomeOnce) {
  fakeAIOMgrControl.completeLater = TRUE;
  Bytes data = Pattern(700, 5);
  struct iovec v = {data.data(), data.size()};
  AIOCompletionRecord rec;
  EXPECT_EQ(CryptoSectorCipherCtxRWv(ctx_.get(), h_, &v, 1, OP_WRITE, 512, data.size(),
                                     AIOCompletion_Record, &rec, kLogicalBase + 1),
            (AIOMgrError)AIOERR_ASYNC);
  // This write takes two requests, the read of sector 2 and then the write queued from that read's
  // callback, so one wait may not be enough. The loop also stops when the wait returns false, and
  // the check of the call count then reports a missing completion.
  while (rec.calls == 0 && AIOMgr_Wait(h_, NULL, NULL)) {
  }
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.id, 0u);
  EXPECT_EQ(rec.bytes, 700u);  // not the 1024 bytes that went to the file
  EXPECT_EQ(rec.err, 0u);
  std::copy(data.begin(), data.end(), model_.begin() + 512);

  // A synchronous caller waits for completions that come later.
  Bytes back(700);
  // Completions are still delayed, so the transfer itself has to wait until its result has
  // arrived.
  struct iovec r = {back.data(), back.size()};
  EXPECT_EQ(CryptoSectorCipherCtxRWv(ctx_.get(), h_, &r, 1, OP_READ, 512, back.size(), NULL, NULL,
                                     kLogicalBase + 1),
            0u);
  EXPECT_EQ(back, data);
  // Has to come before Decrypted(), which queues without waiting.
  fakeAIOMgrControl.completeLater = FALSE;
  EXPECT_EQ(Decrypted(), model_);

  // A failed read reaches the callback undecrypted.
  FakeAIOMgr_FailNth(FAKE_AIO_READ, 1, EIO, FALSE);
  AIOCompletionRecord failed;
  // The filler must survive: the ciphertext goes to the bounce buffer, and the caller's memory is
  // written only while decrypting after a successful read.
  Bytes none(512, 0xAB);
  struct iovec n = {none.data(), none.size()};
  EXPECT_EQ(CryptoSectorCipherCtxRWv(ctx_.get(), h_, &n, 1, OP_READ, 0, 512, AIOCompletion_Record,
                                     &failed, kLogicalBase),
            (AIOMgrError)AIOERR_ASYNC);
  EXPECT_EQ(failed.calls, 1);
  EXPECT_EQ(failed.err, AIOMgr_MakeErrorFromSystem(EIO));
  EXPECT_EQ(none, Bytes(512, 0xAB));
}

TEST_F(EncryptedRWvTest, ZeroMarkerWritesZeros) {
  // The entry has length 0, so the iterator finds no data and the whole sectors are encrypted from
  // zeros. The request's size comes from numBytes alone.
  struct iovec z = {IOV_ZERO_BASE, 0};
  ASSERT_EQ(CryptoSectorCipherCtxRWv(ctx_.get(), h_, &z, 1, OP_WRITE, 2 * 512, 1024, NULL, NULL,
                                     kLogicalBase + 2),
            0u);
  // 1024 bytes from offset 1024 on are sectors 2 and 3.
  std::fill(model_.begin() + 1024, model_.begin() + 2048, 0);
  // Up to a byte inside a sector: the rest of that sector keeps its bytes.
  ASSERT_EQ(CryptoSectorCipherCtxRWv(ctx_.get(), h_, &z, 1, OP_WRITE, 5 * 512, 600, NULL, NULL,
                                     kLogicalBase + 5),
            0u);
  std::fill(model_.begin() + 5 * 512, model_.begin() + 6 * 512, 0);
  EXPECT_EQ(Decrypted(), model_);
}

// The first piece joins 100 and 412 bytes across the empty entry. The 600 bytes of the last entry
// then give one piece that points into the entry itself and a gathered rest of 88.
TEST(IovecIterator, GathersShortEntriesAndSkipsEmptyOnes) {
  Bytes a = Pattern(100, 1), b = Pattern(412, 2), c = Pattern(600, 3);
  struct iovec v[] = {{a.data(), a.size()}, {NULL, 0}, {b.data(), b.size()}, {c.data(), c.size()}};
  IovecIterator it;
  IovecIterateInit(&it, v, 4);
  uint8 *piece = NULL;
  uint32 length = 0;
  ASSERT_TRUE(IovecIterateNext(&it, &piece, &length));
  EXPECT_TRUE(it.dataIsBuffered);
  EXPECT_EQ(length, 512u);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  // Compared before the next short piece is gathered, which would reuse the same buffer.
  EXPECT_EQ(Bytes(piece, piece + length), ab);
  ASSERT_TRUE(IovecIterateNext(&it, &piece, &length));
  EXPECT_FALSE(it.dataIsBuffered);
  EXPECT_EQ(piece, c.data());
  EXPECT_EQ(length, 512u);
  ASSERT_TRUE(IovecIterateNext(&it, &piece, &length));
  EXPECT_TRUE(it.dataIsBuffered);
  EXPECT_EQ(length, 88u);
  // lastPos is where the piece just returned began, not where the iterator stands now; a read
  // scatters its decrypted bytes from there.
  EXPECT_EQ(it.lastPos.iovIdx, 3u);
  EXPECT_EQ(it.lastPos.ofs, 512u);
  EXPECT_FALSE(IovecIterateNext(&it, &piece, &length));
  EXPECT_EQ(piece, nullptr);
  EXPECT_EQ(length, 0u);
  IovecIterateDestroy(&it);
}

// --- Data keys in their dictionary form ---

using keySafeTest::PassRing;
using keySafeTest::RingPtr;

// The unlocked text of a key safe.
std::string Unlocked(KeySafe *ks, KeySafeUserRing *ring) {
  // The data can be had only after unlocking. The result is a copy, so it stays valid once the key
  // safe is destroyed.
  EXPECT_EQ(KeySafe_Unlock(NULL, ks, ring), 0u);
  const uint8 *data = NULL;
  size_t size = 0;
  EXPECT_EQ(KeySafe_GetData(ks, &data, &size), 0u);
  return std::string(reinterpret_cast<const char *>(data), size);
}

// The list is exported from its head, where the newest key stands: deadbeef becomes dataKey1 and
// 11 becomes dataKey2. The import adds them in that order, each in front of the last, so 11 ends
// up at the head.
TEST(DataKeysText, ExportAndImportGiveTheKeysBackInReverseOrder) {
  CtxPtr a = NewCtx(), b = NewCtx("AES-256");
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  DiskLibDataKeysAdd(keys, 0x11, a.get());
  DiskLibDataKeysAdd(keys, 0xdeadbeef, b.get());
  RingPtr ring = PassRing("pw");
  KeySafe *ks = NULL;
  ASSERT_EQ(DiskLibExportEncryptionKeys(ring.get(), keys, &ks), 0u);
  ASSERT_NE(ks, nullptr);
  std::string text = Unlocked(ks, ring.get());
  // Newest first, one pair per line.
  EXPECT_EQ(text.find("dataKey1.keyID=deadbeef\n"), 0u) << text;
  EXPECT_NE(text.find("dataKey2.keyID=00000011\n"), std::string::npos) << text;
  // The dictionary escapes "=" and ":" inside a value as %3d and %3a, so the key's text is
  // searched for in that form.
  EXPECT_NE(text.find("dataKey2.key=type%3dkey%3acipher%3dAES-128%3akey%3d"), std::string::npos)
      << text;

  DiskLibDataKeys *back = DiskLibDataKeysCreate();
  EXPECT_EQ(DiskLibDataKeysImport(back, reinterpret_cast<const uint8 *>(text.data()), text.size()),
            2);
  ASSERT_NE(back->keyList, nullptr);
  EXPECT_EQ(back->keyList->keyID, 0x11u);  // the order is reversed
  for (auto [id, orig] :
       {std::pair<DiskKeyID, CryptoSectorCipherCtx *>{0x11, a.get()}, {0xdeadbeef, b.get()}}) {
    CtxPtr got(DiskLibDataKeysGetCipherCtx(back, id));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got->iv, orig->iv, 16), 0);
    EXPECT_EQ(CryptoSector_CipherCtxGetCipher(got.get()), CryptoSector_CipherCtxGetCipher(orig));
    Bytes plain = Pattern(512, 9), x(512), y(512);
    // Equal ciphertext for the same data and sector number shows that the key itself came back,
    // which the checks of IV and cipher cannot tell.
    ASSERT_EQ(CryptoSector_Crypt(TRUE, got.get(), 77, plain.data(), x.data()), 0u);
    ASSERT_EQ(CryptoSector_Crypt(TRUE, orig, 77, plain.data(), y.data()), 0u);
    EXPECT_EQ(x, y);
  }
  DiskLibDataKeysDestroy(back);
  KeySafe_Destroy(ks);
  DiskLibDataKeysDestroy(keys);
}

// Ids 1, 2 and 3 are exported newest first, so dataKey1 holds id 3 and dataKey3 holds id 1; this
// explains the last column of the table. A bad key or IV costs only its own entry. An unreadable
// id ends the import, so with dataKey2.keyID damaged only id 3 is added.
TEST(DataKeysText, KeysThatCannotBeReadAreSkipped) {
  CtxPtr a = NewCtx();
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  DiskLibDataKeysAdd(keys, 1, a.get());
  DiskLibDataKeysAdd(keys, 2, a.get());
  DiskLibDataKeysAdd(keys, 3, a.get());
  RingPtr ring = PassRing("pw");
  KeySafe *ks = NULL;
  ASSERT_EQ(DiskLibExportEncryptionKeys(ring.get(), keys, &ks), 0u);
  std::string text = Unlocked(ks, ring.get());
  KeySafe_Destroy(ks);
  DiskLibDataKeysDestroy(keys);

  struct Case {
    const char *what;
    const char *name;
    // Written in the dictionary's escaped form. For the public key case it is filled in at run
    // time.
    const char *value;
    int added;
    DiskKeyID missing;
  } cases[] = {
      {"IV of the wrong size", "dataKey2.iv", "AAECAwQFBgc%3d", 2, 2},
      {"IV that is not Base64", "dataKey1.iv", "!!", 2, 3},
      {"key text that does not read", "dataKey3.key", "type%3dkey", 2, 1},
      {"public key", "dataKey2.key", "", 2, 2},
      {"id that is not hexadecimal: the list ends", "dataKey2.keyID", "xyz", 1, 2},
  };
  for (const Case &c : cases) {
    // Parsed afresh from the intact text, so that each case has just its own damage.
    CryptoDict *dict = NULL;
    ASSERT_EQ(CryptoDict_CreateAndImport(text.data(), text.size(), &dict), 0u);
    std::string value = c.value;
    // An RSA key reads back without error, so this case gets past the import of the key's text and
    // is turned down by the check for a symmetric cipher.
    if (strcmp(c.what, "public key") == 0) {
      const CryptoCipher *rsa = NULL;
      ASSERT_EQ(CryptoCipher_FromString("RSA-512", &rsa), 0u);
      CryptoKey *key = NULL;
      ASSERT_EQ(CryptoKey_Generate(rsa, &key), 0u);
      char *pem = NULL;
      size_t size = 0;
      ASSERT_EQ(CryptoKey_Export(key, NULL, &pem, &size), 0u);
      value = pem;
      Crypto_FreeString(pem);
      CryptoKey_Free(key);
      (void)CryptoDict_Set(dict, c.name, value.c_str());
    } else {
      CryptoDict *v = NULL;
      // A small dictionary with the one name "x" undoes the escapes, since setting a value takes
      // it unescaped. The 2 counts the characters of "x=".
      ASSERT_EQ(CryptoDict_CreateAndImport(("x=" + value).c_str(), value.size() + 2, &v), 0u);
      (void)CryptoDict_Set(dict, c.name, CryptoDict_Get(v, "x"));
      CryptoDict_Free(v);
    }
    char *changed = NULL;
    size_t size = 0;
    ASSERT_EQ(CryptoDict_Export(dict, TRUE, &changed, &size), 0u);
    CryptoDict_Free(dict);
    DiskLibDataKeys *back = DiskLibDataKeysCreate();
    EXPECT_EQ(DiskLibDataKeysImport(back, reinterpret_cast<const uint8 *>(changed), size), c.added)
        << c.what;
    CryptoSectorCipherCtx *gone = DiskLibDataKeysGetCipherCtx(back, c.missing);
    EXPECT_EQ(gone, nullptr) << c.what;
    CryptoSector_CipherCtxRelease(gone);
    DiskLibDataKeysDestroy(back);
    Crypto_FreeString(changed);
  }
  DiskLibDataKeys *none = DiskLibDataKeysCreate();
  // The count is 0 both for text that does not parse and for text without a readable first id, so
  // it does not tell the two apart.
  EXPECT_EQ(DiskLibDataKeysImport(none, reinterpret_cast<const uint8 *>(""), 0), 0);
  DiskLibDataKeysDestroy(none);
}

TEST(DataKeysText, ExportNeedsAKey) {
  CtxPtr a = NewCtx();
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  DiskLibDataKeysAdd(keys, 1, a.get());
  KeySafeUserRing *rawEmpty = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&rawEmpty), 0u);
  RingPtr empty(rawEmpty);
  // Any non-null value serves, as it is not dereferenced. It shows that the export clears the
  // result even when it gives up at once.
  KeySafe *ks = reinterpret_cast<KeySafe *>(&keys);
  EXPECT_EQ(DiskLibExportEncryptionKeys(empty.get(), keys, &ks), (DiskLibError)DISKLIBERR_NOKEY);
  EXPECT_EQ(ks, nullptr);
  // A missing ring is treated like an empty one.
  EXPECT_EQ(DiskLibExportEncryptionKeys(NULL, keys, &ks), (DiskLibError)DISKLIBERR_NOKEY);
  DiskLibDataKeysDestroy(keys);
}

// A cipher whose keys cannot be written as text.
CryptoError FakeInitKey(CryptoKey *) {
  return CRYPTO_ERROR_SUCCESS;
}
// Leaves nothing to free, so the export may return on the error without releasing a text.
CryptoError FakeExportKey(const CryptoKey *, const char *, char **text, size_t *size) {
  *text = NULL;
  *size = 0;
  return CRYPTO_ERROR_NOMEM;
}
// Only creating a key and exporting it are needed here, so the encrypting functions stay NULL and
// a context with this cipher must not be used for a transfer.
const CryptoCipher kUnexportable = {
    .name = "UNEXPORTABLE",
    .type = CRYPTO_CIPHER_SYMMETRIC,
    .ivSize = 16,
    .keySize = 16,
    .InitKey = FakeInitKey,
    .GenerateKey = NULL,
    .GetPublicKey = NULL,
    .FreeKey = NULL,
    .ECBEncrypt = NULL,
    .ECBDecrypt = NULL,
    .PKEncrypt = NULL,
    .PKDecrypt = NULL,
    .Sign = NULL,
    .Verify = NULL,
    .ImportKey = NULL,
    .ExportKey = FakeExportKey,
    .CBCEncrypt = NULL,
    .CBCDecrypt = NULL,
    .CTRCrypt = NULL,
};

// One key of the set cannot be written: the export fails rather than seal
// the others alone (a disk sealed so could not be opened with that key).
TEST(DataKeysText, SetThatCannotBeWrittenWholeIsNotSealed) {
  // The unwritable key is the second of three, so the dictionary already holds dataKey1 when the
  // export stops. That partial set must be dropped before a key safe is made.
  CtxPtr a = NewCtx(), c = NewCtx();
  CryptoKey *key = NULL;
  uint8 bytes[16] = {1};
  ASSERT_EQ(CryptoKey_Create(&kUnexportable, bytes, sizeof bytes, &key), 0u);
  CtxPtr b(CryptoSector_CipherCtxCreate(key, bytes, 16));
  // Gives up only the test's own hold; the context still needs the key when the export asks for
  // it.
  CryptoKey_Free(key);
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  DiskLibDataKeysAdd(keys, 1, a.get());
  DiskLibDataKeysAdd(keys, 2, b.get());
  DiskLibDataKeysAdd(keys, 3, c.get());
  RingPtr ring = PassRing("pw");
  KeySafe *ks = NULL;
  // The error also carries the crypto error within it, so only its type is compared.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLibExportEncryptionKeys(ring.get(), keys, &ks)),
            DISKLIBERR_CRYPTO);
  EXPECT_EQ(ks, nullptr);
  DiskLibDataKeysDestroy(keys);
}

}  // namespace
