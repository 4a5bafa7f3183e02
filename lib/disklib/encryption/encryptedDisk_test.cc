// Encrypted disks made and written through the library, decrypted sector by
// sector with the openssl command line tool under the data keys unsealed
// from their descriptors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "byteOrder.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "dataKeys.h"
#include "diskLibOps.h"
#include "testTools.h"
#include "encryptedDiskTestFixture.h"
#include "encryptionTestUtil.h"
#include "file.h"
#include "hostFaults.h"
#include "keySafe.h"
#include "logCapture.h"
#include "sparseFormat.h"
#include "sparseTestUtil.h"

namespace {

using encryptionTest::Bytes;
using encryptionTest::Pattern;
using testSupport::HaveOpensslTool;
using testSupport::RunCommand;

std::string Hex(const Bytes &b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8 x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 0xF];
  }
  return out;
}

// The bytes of a Base64 value of a dictionary.
Bytes Base64Of(const CryptoDict *dict, const char *name) {
  uint8 *data = NULL;
  size_t size = 0;
  EXPECT_EQ(CryptoDict_GetBase64(dict, name, &data, &size), 0u) << name;
  Bytes b(data, data + size);
  Crypto_Free(data, size);
  return b;
}

// The first data key of a descriptor text, unsealed with `ring`: its id,
// key bytes and base IV.
struct UnsealedKey {
  uint32 keyID = 0;
  Bytes key;
  Bytes iv;
};

// The data key dictionary sealed into the descriptor text, unlocked with
// `ring`; empty when the descriptor keeps no keys.
std::string UnlockedKeys(const std::string &descriptor, KeySafeUserRing *ring) {
  size_t at = descriptor.find("encryptionKeys=\"");
  if (at == std::string::npos) {
    return "";
  }
  at += strlen("encryptionKeys=\"");
  std::string sealed = descriptor.substr(at, descriptor.find('"', at) - at);
  KeySafe *ks = NULL;
  EXPECT_EQ(KeySafe_Import(sealed.c_str(), sealed.size(), &ks), 0u);
  EXPECT_EQ(KeySafe_Unlock(NULL, ks, ring), 0u);
  const uint8 *data = NULL;
  size_t size = 0;
  EXPECT_EQ(KeySafe_GetData(ks, &data, &size), 0u);
  std::string text(reinterpret_cast<const char *>(data), size);
  KeySafe_Destroy(ks);
  return text;
}

UnsealedKey Unseal(const std::string &descriptor, KeySafeUserRing *ring) {
  UnsealedKey k;
  std::string keys = UnlockedKeys(descriptor, ring);
  EXPECT_FALSE(keys.empty());
  size_t idAt = descriptor.find("keyID=");
  EXPECT_NE(idAt, std::string::npos);
  uint32 descKeyID = (uint32)strtoul(descriptor.c_str() + idAt + 6, NULL, 16);

  CryptoDict *dict = NULL;
  EXPECT_EQ(CryptoDict_CreateAndImport(keys.c_str(), keys.size(), &dict), 0u);

  k.keyID = (uint32)strtoul(CryptoDict_Get(dict, "dataKey1.keyID"), NULL, 16);
  EXPECT_EQ(k.keyID, descKeyID);
  EXPECT_EQ(strlen(CryptoDict_Get(dict, "dataKey1.keyID")), 8u);
  k.iv = Base64Of(dict, "dataKey1.iv");
  // The key text is itself a dictionary: type, cipher and the key bytes.
  const char *keyText = CryptoDict_Get(dict, "dataKey1.key");
  CryptoDict *keyDict = NULL;
  EXPECT_EQ(CryptoDict_CreateAndImport(keyText, strlen(keyText), &keyDict), 0u);
  EXPECT_STREQ(CryptoDict_Get(keyDict, "cipher"), "AES-128");
  k.key = Base64Of(keyDict, "key");
  CryptoDict_Free(keyDict);
  CryptoDict_Free(dict);
  return k;
}

// The grain table entry of `grain` in a monolithic sparse file: its
// directory, then its table.
uint32 GrainEntry(const Bytes &file, uint64 grain) {
  uint32 perGT = sparseTest::GetLE32(file, kSparseOffNumGTEsPerGT);
  uint64 gd = sparseTest::GetLE64(file, kSparseOffGdOffset);
  uint32 gt = sparseTest::GetLE32(file, gd * 512 + 4 * (grain / perGT));
  return sparseTest::GetLE32(file, (uint64)gt * 512 + 4 * (grain % perGT));
}

// Makes a monolithic sparse disk `name` of 4096 sectors with `crypto`
// (NULL: not encrypted).
void CreateSparse(const std::string &name, DiskLibCryptoCreateParam *crypto,
                  DiskLibCompressAlgorithm compress = DISKLIB_COMP_NONE) {
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.cryptoType = crypto;
  p.u.monoSparse.fileName = name.c_str();
  p.u.monoSparse.capacity = 4096;
  p.u.monoSparse.grainSize = 128;
  p.u.monoSparse.compressAlgorithm = compress;
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
}

class EncryptedDiskTest : public EncryptedDiskFileTest {
 protected:
  // Writes `data` at `sector` and remembers it in the plain model.
  void Write(DiskHandle h, SectorType sector, const Bytes &data) {
    Bytes copy = data;
    ASSERT_EQ(DiskLib_Write(h, sector, data.size() / 512, copy.data(), NULL, NULL), 0u);
    if (model_.size() < sector * 512 + data.size()) {
      model_.resize(sector * 512 + data.size());
    }
    std::copy(data.begin(), data.end(), model_.begin() + (long)(sector * 512));
  }

  // Writes a pattern into a few places of a new disk, closes it and opens
  // it again with the ring: the data reads back.
  void WriteAndReadBack(const char *name) {
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(Path(name).c_str(), 0, ring_, &h), 0u);
    for (SectorType s : {0ull, 1ull, 130ull, 1000ull}) {
      Write(h, s, Pattern(3 * 512, (uint32)s));
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);

    // Without the ring the disk wants its key.
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(Path(name).c_str(), 0, NULL, &h)),
              DISKLIBERR_NEEDKEY);
    ASSERT_EQ(DiskLib_Open(Path(name).c_str(), 0, ring_, &h), 0u);
    Bytes back(model_.size());
    ASSERT_EQ(DiskLib_Read(h, 0, back.size() / 512, back.data(), NULL, NULL), 0u);
    EXPECT_EQ(back, model_);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  // Decrypts sector `sector` of the disk, found at byte `fileOffset` of
  // `file`, with the openssl tool, and compares it with the model.
  void CheckSectorWithTool(const std::string &file, uint64 fileOffset, SectorType sector,
                           const UnsealedKey &k) {
    Bytes ivIn = k.iv;
    uint8 be[8];
    ByteOrder_PutBE64(be, sector);
    for (int i = 0; i < 8; i++) {
      ivIn[i] ^= be[i];
    }
    testSupport::CommandResult iv =
        RunCommand("printf '" + Escaped(ivIn) + "' | openssl enc -aes-128-ecb -nopad -K " +
                   Hex(k.key) + " | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_EQ(iv.status, 0);
    testSupport::CommandResult plain =
        RunCommand("dd if=" + file + " bs=512 skip=" + std::to_string(fileOffset / 512) +
                   " count=1 status=none | openssl enc -d -aes-128-cbc -nopad -K " + Hex(k.key) +
                   " -iv " + iv.out + " | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_EQ(plain.status, 0);
    Bytes expected(model_.begin() + (long)(sector * 512),
                   model_.begin() + (long)(sector * 512 + 512));
    EXPECT_EQ(plain.out, Hex(expected)) << "sector " << sector;
  }

  static std::string Escaped(const Bytes &b) {
    std::string out;
    char buf[8];
    for (uint8 x : b) {
      snprintf(buf, sizeof buf, "\\%03o", x);
      out += buf;
    }
    return out;
  }

  // A new encrypted sparse disk `name` whose first two sectors hold `fill`,
  // open for writing with the ring in *parent.
  void OpenNewParent(const std::string &name, uint8 fill, DiskHandle *parent) {
    ASSERT_NO_FATAL_FAILURE(CreateSparse(name, crypto_));
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, parent), 0u);
    Write(*parent, 0, Bytes(1024, fill));
  }

  Bytes model_;
};

TEST_F(EncryptedDiskTest, FlatDiskDecryptsWithTheOpensslTool) {
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  DiskLibCreateParam p = Param(CREATETYPE_MONOLITHICFLAT);
  std::string name = Path("f.vd");
  p.u.monoFlat.descriptorFile = name.c_str();
  p.u.monoFlat.capacity = 2048;
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(crypto_->dataKeys, nullptr);  // the set of the creation is gone
  std::string descriptor = ReadAll(name);
  EXPECT_NE(descriptor.find("version=2"), std::string::npos) << descriptor;
  ASSERT_NO_FATAL_FAILURE(WriteAndReadBack("f.vd"));

  UnsealedKey k = Unseal(ReadAll(name), ring_);
  ASSERT_EQ(k.key.size(), 16u);
  ASSERT_EQ(k.iv.size(), 16u);
  std::string flat = Path("f-flat.vd");
  // Written sectors, and sectors never written: zeros encrypted at creation.
  for (SectorType s : {0ull, 1ull, 2ull, 131ull, 1002ull}) {
    CheckSectorWithTool(flat, s * 512, s, k);
  }
}

// A flat disk split into extents: each extent's first sector is encrypted
// under its sector number in the disk, not in its file.
TEST_F(EncryptedDiskTest, SplitFlatDiskUsesLogicalSectorNumbers) {
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  SectorType saved = diskLibMiscOptions.twoGBFlatExtentSize;
  diskLibMiscOptions.twoGBFlatExtentSize = 1024;
  DiskLibCreateParam p = Param(CREATETYPE_2GBMAXEXTENTFLAT);
  std::string name = Path("t.vd");
  p.u.twoGBFlat.descriptorFile = name.c_str();
  p.u.twoGBFlat.capacity = 2048;
  DiskLibError err = DiskLib_Create(&p, NULL, NULL);
  diskLibMiscOptions.twoGBFlatExtentSize = saved;
  ASSERT_EQ(err, 0u);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Write(h, 1023, Pattern(1024, 8));  // the last sector of one extent, the first of the next
  ASSERT_EQ(DiskLib_Close(h), 0u);
  UnsealedKey k = Unseal(ReadAll(name), ring_);
  CheckSectorWithTool(Path("t-f001.vd"), 1023 * 512, 1023, k);
  CheckSectorWithTool(Path("t-f002.vd"), 0, 1024, k);
}

TEST_F(EncryptedDiskTest, SparseDiskDecryptsWithTheOpensslTool) {
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  std::string name = Path("s.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(name, crypto_));
  ASSERT_NO_FATAL_FAILURE(WriteAndReadBack("s.vd"));

  Bytes file = sparseTest::ReadFileBytes(name);
  UnsealedKey k = Unseal(std::string(file.begin(), file.end()), ring_);
  uint64 grainSize = sparseTest::GetLE64(file, kSparseOffGrainSize);
  auto fileOffsetOf = [&](SectorType s) {
    uint32 gte = GrainEntry(file, s / grainSize);
    EXPECT_GT(gte, 1u) << s;
    return ((uint64)gte + s % grainSize) * 512;
  };
  for (SectorType s : {0ull, 2ull, 131ull, 1000ull, 1002ull}) {
    CheckSectorWithTool(name, fileOffsetOf(s), s, k);
  }
  // A sector of a written grain that was not written itself: zeros.
  CheckSectorWithTool(name, fileOffsetOf(5), 5, k);
}

TEST_F(EncryptedDiskTest, CreationNeedsAKey) {
  KeySafeUserRing *empty = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&empty), 0u);
  DiskLibCreateParam p = Param(CREATETYPE_MONOLITHICSPARSE);
  std::string name = Path("n.vd");
  p.u.monoSparse.fileName = name.c_str();
  p.u.monoSparse.capacity = 4096;
  p.u.monoSparse.grainSize = 128;
  for (KeySafeUserRing *r : {(KeySafeUserRing *)NULL, empty}) {
    DiskLibCryptoCreateParam_SetUserRing(crypto_, r);
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), (DiskLibError)DISKLIBERR_NOKEY);
    EXPECT_FALSE(File_Exists(name.c_str()));
  }
  KeySafeUserRing_Destroy(empty);

  // A cipher without sector contexts: nothing is made.
  DiskLibCryptoCreateParam_SetUserRing(crypto_, ring_);
  ASSERT_EQ(CryptoCipher_FromString("RSA-512", &crypto_->cipher), 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&p, NULL, NULL)), DISKLIBERR_CRYPTO);
  EXPECT_FALSE(File_Exists(name.c_str()));
}

TEST_F(EncryptedDiskTest, UnknownDefaultCipherMakesNoParameter) {
  const char *saved = diskLibMiscOptions.defaultCipherName;
  diskLibMiscOptions.defaultCipherName = "ROT-13";
  EXPECT_EQ(DiskLibCryptoCreateParam_Create(TRUE), nullptr);
  diskLibMiscOptions.defaultCipherName = "AES-256";
  DiskLibCryptoCreateParam *p = DiskLibCryptoCreateParam_Create(FALSE);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(CryptoCipher_ToString(p->cipher), "AES-256");
  EXPECT_FALSE(p->encryptData);
  EXPECT_EQ(p->userRing, nullptr);
  EXPECT_EQ(p->dataKeys, nullptr);
  DiskLibCryptoCreateParam_Destroy(p);
  diskLibMiscOptions.defaultCipherName = saved;
}

// Compressed grains of an encrypted disk are sealed: they read back, and a
// flipped bit in the stored record makes the read fail instead of giving
// other data.
TEST_F(EncryptedDiskTest, CompressedGrainsAreSealed) {
  std::string name = Path("c.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(name, crypto_, DISKLIB_COMP_DEFLATE));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Bytes text(128 * 512);
  for (size_t i = 0; i < text.size(); i++) {
    text[i] = (uint8)("sealed grain "[i % 13]);
  }
  Write(h, 128, text);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  Bytes file = sparseTest::ReadFileBytes(name);
  // The compressible text is stored neither plain nor merely compressed.
  EXPECT_EQ(std::search(file.begin(), file.end(), text.begin(), text.begin() + 26), file.end());

  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Bytes back(text.size());
  ASSERT_EQ(DiskLib_Read(h, 128, 128, back.data(), NULL, NULL), 0u);
  EXPECT_EQ(back, text);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  // Flip a bit of the grain record's sealed payload (past its 4-byte
  // length field).
  uint32 gte = GrainEntry(file, 1);
  ASSERT_GT(gte, 1u);
  sparseTest::SetByte(name, (uint64)gte * 512 + 20, file[(uint64)gte * 512 + 20] ^ 0x10);
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  std::fill(back.begin(), back.end(), 0);
  EXPECT_NE(DiskLib_Read(h, 128, 128, back.data(), NULL, NULL), 0u);
  EXPECT_NE(back, text);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// A write into the last sealed record of an encrypted compressed disk opens
// it, changes it and seals it again in its place, longer and shorter than
// it was: the grain reads back as written, in the session and after
// reopening.
TEST_F(EncryptedDiskTest, RewrittenLastSealedRecordReadsBack) {
  std::string name = Path("r.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(name, crypto_, DISKLIB_COMP_DEFLATE));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Bytes grain(128 * 512, 0);
  Bytes head(8 * 512);
  for (size_t i = 0; i < head.size(); i++) {
    head[i] = (uint8)("short "[i % 6]);
  }
  std::mt19937 gen(3);
  Bytes noise(64 * 512);
  for (uint8 &x : noise) {
    x = (uint8)gen();
  }
  Bytes tail(8 * 512, 0x5A);
  struct Step {
    SectorType at;
    const Bytes *data;
  } steps[] = {{256, &head}, {256 + 16, &noise}, {256 + 100, &tail}};
  for (const Step &step : steps) {
    ASSERT_NO_FATAL_FAILURE(Write(h, step.at, *step.data));
    std::copy(step.data->begin(), step.data->end(), grain.begin() + (long)((step.at - 256) * 512));
    Bytes back(grain.size());
    ASSERT_EQ(DiskLib_Read(h, 256, 128, back.data(), NULL, NULL), 0u);
    EXPECT_EQ(back, grain) << step.at;
  }
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Bytes back(grain.size());
  ASSERT_EQ(DiskLib_Read(h, 256, 128, back.data(), NULL, NULL), 0u);
  EXPECT_EQ(back, grain);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// A rewrite of a compressed disk's last sealed record, stopped before or
// inside any of the writes from its open to its close: the disk opens again
// (after a repair where its check asks for one) and the grain reads back
// whole, as it was or as written, never torn.
TEST_F(EncryptedDiskTest, RewriteOfASealedRecordStoppedAnywhereKeepsTheGrain) {
  std::string name = Path("t.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(name, crypto_, DISKLIB_COMP_DEFLATE));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Bytes before(128 * 512, 0);
  for (size_t i = 0; i < 16 * 512; i++) {
    before[i] = (uint8)("sealed "[i % 7]);
  }
  Write(h, 256, before);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  Bytes original = sparseTest::ReadFileBytes(name);
  Bytes noise = Pattern(32 * 512, 9);
  Bytes after = before;
  std::copy(noise.begin(), noise.end(), after.begin() + 40 * 512);

  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  const char *unbuf = diskLibMiscOptions.defaultUnbufAioMgr;
  const char *simple = diskLibMiscOptions.defaultSimpleAioMgr;
  auto useFake = [&](bool fake) {
    diskLibMiscOptions.defaultUnbufAioMgr = fake ? "Fake" : unbuf;
    diskLibMiscOptions.defaultSimpleAioMgr = fake ? "Fake" : simple;
  };
  // One run: open, rewrite, close; nothing written when `stop` is 0.
  auto run = [&](uint32 stop, uint64 tear) {
    sparseTest::WriteFileBytes(name, original);
    useFake(true);
    FakeAIOMgr_Reset();
    fakeAIOMgrControl.crashAtWrite = stop;
    fakeAIOMgrControl.crashTearBytes = tear;
    DiskHandle d = NULL;
    if (DiskLib_IsSuccess(DiskLib_Open(name.c_str(), 0, ring_, &d))) {
      Bytes copy = noise;
      (void)DiskLib_Write(d, 256 + 40, 32, copy.data(), NULL, NULL);
      (void)DiskLib_Close(d);
    }
    useFake(false);
    return fakeAIOMgrControl.numWrites;
  };
  uint32 total = run(0, 0);
  ASSERT_GT(total, 4u);
  for (uint32 stop = 1; stop <= total; stop++) {
    for (uint64 tear : {0u, 512u}) {
      SCOPED_TRACE(testing::Message() << "stopped at write " << stop << " after " << tear);
      run(stop, tear);
      DiskLibError err = DiskLib_Open(name.c_str(), 0, ring_, &h);
      if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_NEEDSREPAIR) {
        DiskLibConsistencyError *r = NULL;
        ASSERT_EQ(DiskLib_Check(name.c_str(), ring_, &r), 0u);
        EXPECT_FALSE(r->unrepairable);
        EXPECT_EQ(DiskLib_Repair(name.c_str(), ring_, r), 0u);
        DiskLib_CheckResultsFree(r);
        err = DiskLib_Open(name.c_str(), 0, ring_, &h);
      }
      ASSERT_EQ(err, 0u);
      Bytes back(before.size());
      EXPECT_EQ(DiskLib_Read(h, 256, 128, back.data(), NULL, NULL), 0u);
      EXPECT_TRUE(back == before || back == after);
      ASSERT_EQ(DiskLib_Close(h), 0u);
    }
  }
  FakeAIOMgr_Reset();
}

// The check reads the sealed records of a compressed disk with the disk's
// key: a record whose seal does not verify is reported, and repair cannot
// mend it. Without the key nothing can be read back, and the check says
// nothing of the records.
TEST_F(EncryptedDiskTest, CheckReportsASealedRecordThatDoesNotVerify) {
  std::string name = Path("s.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(name, crypto_, DISKLIB_COMP_DEFLATE));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Write(h, 0, Pattern(128 * 512, 1));
  Write(h, 128, Pattern(128 * 512, 2));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  auto check = [&](KeySafeUserRing *ring, bool needsRepair) {
    DiskLibConsistencyError *r = NULL;
    ASSERT_EQ(DiskLib_Check(name.c_str(), ring, &r), 0u);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ((bool)r->needsRepair, needsRepair);
    EXPECT_EQ((bool)r->unrepairable, needsRepair);
    if (needsRepair) {
      EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Repair(name.c_str(), ring, r)), DISKLIBERR_INVAL);
    }
    DiskLib_CheckResultsFree(r);
  };
  check(ring_, false);
  check(NULL, false);

  Bytes file = sparseTest::ReadFileBytes(name);
  uint32 gte = GrainEntry(file, 0);
  ASSERT_GT(gte, 1u);
  sparseTest::SetByte(name, (uint64)gte * 512 + 20, file[(uint64)gte * 512 + 20] ^ 0x10);
  Bytes damaged = sparseTest::ReadFileBytes(name);
  testSupport::LogCapture capture;
  check(ring_, true);
  EXPECT_TRUE(capture.Logged("Compressed grain [0][0] @" + std::to_string(gte) +
                             ": its record has a seal that does not verify\n"))
      << capture.logs();
  check(NULL, false);
  EXPECT_EQ(sparseTest::ReadFileBytes(name), damaged) << "the refused repair changed the file";
}

// An encrypted child of an encrypted parent carries the parent's key with
// its own: it opens with the ring and reads both disks' data.
TEST_F(EncryptedDiskTest, EncryptedChildCarriesTheParentsKeys) {
  std::string parentName = Path("p.vd");
  DiskHandle parent = NULL;
  ASSERT_NO_FATAL_FAILURE(OpenNewParent(parentName, 0x11, &parent));
  DiskLibCreateParam p = {};
  std::string childName = Path("c.vd");
  ASSERT_EQ(DiskLib_CreateCreateParam(parent, childName.c_str(), &p), 0u);
  DiskLibCryptoCreateParam *childCrypto = DiskLibCryptoCreateParam_Create(TRUE);
  ASSERT_NE(childCrypto, nullptr);
  childCrypto->cipher = NULL;  // the parent's
  DiskLibCryptoCreateParam_SetUserRing(childCrypto, ring_);
  p.cryptoType = childCrypto;
  ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
  EXPECT_EQ(childCrypto->dataKeys, nullptr);
  DiskLibCryptoCreateParam_Destroy(childCrypto);
  ASSERT_EQ(DiskLib_Close(parent), 0u);

  DiskHandle child = NULL;
  ASSERT_EQ(DiskLib_Open(childName.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, ring_, &child), 0u);
  Write(child, 1, Bytes(512, 0x22));
  Bytes back(2048);
  ASSERT_EQ(DiskLib_Read(child, 0, 4, back.data(), NULL, NULL), 0u);
  model_.resize(2048);
  EXPECT_EQ(back, model_);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(child, &info), 0u);
  EXPECT_TRUE(info->encryptedData);
  EXPECT_EQ(info->numLinks, 2);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(child), 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(
                DiskLib_Open(childName.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &child)),
            DISKLIBERR_NEEDKEY);
}

// A child encrypted for a ring of its own carries its parent's key, so that
// it opens with its own ring alone: a parent opened without I/O and without
// its key cannot give it, and the child is refused before anything is made.
TEST_F(EncryptedDiskTest, EncryptedChildOfAParentOpenedWithoutItsKeyIsRefused) {
  std::string parentName = Path("p.vd");
  DiskHandle parent = NULL;
  ASSERT_NO_FATAL_FAILURE(OpenNewParent(parentName, 0x33, &parent));
  ASSERT_EQ(DiskLib_Close(parent), 0u);
  KeySafeUserRing *childRing = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&childRing), 0u);
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(childRing, "the child's own"), 0u);
  DiskLibCryptoCreateParam *childCrypto = DiskLibCryptoCreateParam_Create(TRUE);
  ASSERT_NE(childCrypto, nullptr);
  DiskLibCryptoCreateParam_SetUserRing(childCrypto, childRing);
  std::string childName = Path("c.vd");

  for (KeySafeUserRing *parentRing : {(KeySafeUserRing *)NULL, childRing, ring_}) {
    SCOPED_TRACE(parentRing == ring_ ? "with the parent's key" : "without it");
    ASSERT_EQ(DiskLib_Open(parentName.c_str(), DISKLIB_OPEN_NO_IO, parentRing, &parent), 0u);
    DiskLibCreateParam p = {};
    ASSERT_EQ(DiskLib_CreateCreateParam(parent, childName.c_str(), &p), 0u);
    p.cryptoType = childCrypto;
    testSupport::LogCapture log;
    DiskLibError err = DiskLib_CreateChild(parent, &p);
    ASSERT_EQ(DiskLib_Close(parent), 0u);
    if (parentRing != ring_) {
      EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NEEDKEY);
      EXPECT_TRUE(log.Logged("DISKLIB-LIB   : The data key of " + parentName +
                             " was not given; a child must carry it.\n"))
          << log.logs();
      EXPECT_FALSE(File_Exists(childName.c_str()));
    } else {
      ASSERT_EQ(err, 0u);
    }
    EXPECT_EQ(childCrypto->dataKeys, nullptr);
  }
  DiskLibCryptoCreateParam_Destroy(childCrypto);

  // The child's ring alone opens the chain and reads the parent's data.
  DiskHandle child = NULL;
  ASSERT_EQ(DiskLib_Open(childName.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY,
                         childRing, &child),
            0u);
  Bytes back(1024);
  ASSERT_EQ(DiskLib_Read(child, 0, 2, back.data(), NULL, NULL), 0u);
  EXPECT_EQ(back, Bytes(1024, 0x33));
  ASSERT_EQ(DiskLib_Close(child), 0u);
  KeySafeUserRing_Destroy(childRing);
}

// Whether the key of `keyID` is among the data keys sealed into the
// descriptor of the disk file `text`.
bool CarriesKey(const std::string &text, KeySafeUserRing *ring, DiskKeyID keyID) {
  std::string unlocked = UnlockedKeys(text, ring);
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  (void)DiskLibDataKeysImport(keys, reinterpret_cast<const uint8 *>(unlocked.data()),
                              unlocked.size());
  CryptoSectorCipherCtx *ctx = DiskLibDataKeysGetCipherCtx(keys, keyID);
  bool found = ctx != NULL;
  CryptoSector_CipherCtxRelease(ctx);
  DiskLibDataKeysDestroy(keys);
  return found;
}

// Everything written into a plain child of an encrypted disk would be kept
// in the clear: it is refused before anything is made, whether the parent
// was opened with its key or without I/O and without it. An encrypted child
// is still made and carries the parent's key; a plain parent still takes a
// plain child.
TEST_F(EncryptedDiskTest, ChildOfAnEncryptedDiskMustBeEncrypted) {
  std::string parentName = Path("p.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(parentName, crypto_));
  std::string childName = Path("c.vd");
  DiskLibCryptoCreateParam plainCrypto = {};  // encryptData FALSE
  struct Case {
    const char *what;
    uint32 openFlags;
    KeySafeUserRing *ring;
    DiskLibCryptoCreateParam *crypto;
  } cases[] = {
      {"no I/O, no key, no crypto parameter", DISKLIB_OPEN_NO_IO, NULL, NULL},
      {"no I/O, no key, data not encrypted", DISKLIB_OPEN_NO_IO, NULL, &plainCrypto},
      {"with its key, no crypto parameter", 0, ring_, NULL},
      {"with its key, data not encrypted", 0, ring_, &plainCrypto},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DiskHandle parent = NULL;
    ASSERT_EQ(DiskLib_Open(parentName.c_str(), c.openFlags, c.ring, &parent), 0u);
    DiskLibCreateParam p = {};
    ASSERT_EQ(DiskLib_CreateCreateParam(parent, childName.c_str(), &p), 0u);
    p.cryptoType = c.crypto;
    testSupport::LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_CreateChild(parent, &p)), DISKLIBERR_NOKEYOVERRIDE);
    EXPECT_TRUE(log.Logged("DISKLIB-LIB   : A child of an encrypted disk must be encrypted too.\n"))
        << log.logs();
    EXPECT_FALSE(File_Exists(childName.c_str()));
    ASSERT_EQ(DiskLib_Close(parent), 0u);
  }

  // Opened without I/O but with its key, as a program making a child does.
  DiskHandle parent = NULL;
  ASSERT_EQ(DiskLib_Open(parentName.c_str(), DISKLIB_OPEN_NO_IO, ring_, &parent), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(parent, &info), 0u);
  DiskKeyID parentKey = info->keyID;
  DiskLib_FreeInfo(info);
  DiskLibCreateParam p = {};
  ASSERT_EQ(DiskLib_CreateCreateParam(parent, childName.c_str(), &p), 0u);
  p.cryptoType = crypto_;
  ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
  ASSERT_EQ(DiskLib_Close(parent), 0u);
  std::string child = ReadAll(childName);
  size_t idAt = child.find("keyID=");
  ASSERT_NE(idAt, std::string::npos);
  EXPECT_NE((DiskKeyID)strtoul(child.c_str() + idAt + 6, NULL, 16), parentKey);  // its own key
  EXPECT_TRUE(CarriesKey(child, ring_, parentKey));

  std::string plainName = Path("plain.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(plainName, NULL));
  ASSERT_EQ(DiskLib_Open(plainName.c_str(), DISKLIB_OPEN_NO_IO, NULL, &parent), 0u);
  std::string plainChild = Path("plain-child.vd");
  ASSERT_EQ(DiskLib_CreateCreateParam(parent, plainChild.c_str(), &p), 0u);
  ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
  ASSERT_EQ(DiskLib_Close(parent), 0u);
  EXPECT_EQ(ReadAll(plainChild).find("encryptionKeys="), std::string::npos);
}

// An encrypted flat file is filled whole at creation whatever its
// allocation, so the free-space check asks for all of it: a disk that
// would leave less than the safety margin free is refused before any file
// is made.
TEST_F(EncryptedDiskTest, OnDemandFlatDiskNeedsItsWholeSizeFree) {
  testSupport::TmpfsMount fs("4m");
  if (!fs.mounted()) {
    GTEST_SKIP() << "no tmpfs: " << fs.whyNot();
  }
  const SectorType capacity = 2048;
  SectorType saved = diskLibMiscOptions.createSpaceSafetyMargin;
  for (DiskLibCreateType type : {CREATETYPE_MONOLITHICFLAT, CREATETYPE_2GBMAXEXTENTFLAT}) {
    SCOPED_TRACE(type);
    std::string name = fs.path() + "/disk.vd";
    SectorType freeSectors = File_GetFreeSpace(fs.path().c_str()) / DISKLIB_SECTOR_SIZE;
    // The flat file and one sector for the descriptor.
    const SectorType need = capacity + 1;
    ASSERT_GT(freeSectors, need);
    DiskLibCreateParam p = Param(type, name, capacity, FALSE);
    diskLibMiscOptions.createSpaceSafetyMargin = freeSectors - need + 1;
    {
      testSupport::LogCapture log;
      EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&p, NULL, NULL)), DISKLIBERR_NOSPACE);
      EXPECT_TRUE(log.Logged("Not enough space on")) << log.logs();
    }
    EXPECT_FALSE(File_Exists(name.c_str()));
    EXPECT_FALSE(File_Exists((fs.path() + "/disk-flat.vd").c_str()));
    EXPECT_FALSE(File_Exists((fs.path() + "/disk-f001.vd").c_str()));
    diskLibMiscOptions.createSpaceSafetyMargin = freeSectors - need;
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    EXPECT_EQ(DiskLib_Unlink(name.c_str(), NULL), 0u);
  }
  diskLibMiscOptions.createSpaceSafetyMargin = saved;
}

// The key id stays with the keys it names: SetInfo cannot take it away
// from an encrypted disk nor point it at another key.
TEST_F(EncryptedDiskTest, SetInfoKeepsTheKeyId) {
  std::string name = Path("k.vd");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(name, crypto_));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring_, &h), 0u);
  Write(h, 7, Pattern(512, 7));
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  DiskKeyID keyID = info->keyID;
  ASSERT_NE(keyID, 0u);
  for (DiskKeyID other : {(DiskKeyID)0, keyID + 1}) {
    SCOPED_TRACE(other);
    info->keyID = other;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_SetInfo(h, info)), DISKLIBERR_INVAL);
  }
  info->keyID = keyID;
  EXPECT_EQ(DiskLib_SetInfo(h, info), 0u);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  std::string data = ReadDisk(name, ring_);
  ASSERT_EQ(data.size(), 4096u * 512);
  EXPECT_EQ(Bytes(data.begin() + 7 * 512, data.begin() + 8 * 512),
            Bytes(model_.begin() + 7 * 512, model_.end()));
}

}  // namespace
