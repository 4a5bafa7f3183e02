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

#include "byteOrder.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "dataKeys.h"
#include "diskLibFileTestFixture.h"
#include "diskLibOps.h"
#include "file.h"
#include "keySafe.h"
#include "sparseFormat.h"
#include "sparseTestUtil.h"

namespace {

typedef std::vector<uint8> Bytes;

std::string Hex(const Bytes &b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8 x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 0xF];
  }
  return out;
}

std::string RunCommand(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == NULL) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool HaveOpensslTool() {
  int status = 0;
  RunCommand("openssl version >/dev/null 2>&1", &status);
  return status == 0;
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

UnsealedKey Unseal(const std::string &descriptor, KeySafeUserRing *ring) {
  UnsealedKey k;
  size_t at = descriptor.find("encryptionKeys=\"");
  EXPECT_NE(at, std::string::npos);
  at += strlen("encryptionKeys=\"");
  std::string sealed = descriptor.substr(at, descriptor.find('"', at) - at);
  size_t idAt = descriptor.find("keyID=");
  EXPECT_NE(idAt, std::string::npos);
  uint32 descKeyID = (uint32)strtoul(descriptor.c_str() + idAt + 6, NULL, 16);

  KeySafe *ks = NULL;
  EXPECT_EQ(KeySafe_Import(sealed.c_str(), sealed.size(), &ks), 0u);
  EXPECT_EQ(KeySafe_Unlock(NULL, ks, ring), 0u);
  const uint8 *data = NULL;
  size_t size = 0;
  EXPECT_EQ(KeySafe_GetData(ks, &data, &size), 0u);
  CryptoDict *dict = NULL;
  EXPECT_EQ(CryptoDict_CreateAndImport(reinterpret_cast<const char *>(data), size, &dict), 0u);
  KeySafe_Destroy(ks);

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

class EncryptedDiskTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0u);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring_, "disk pass"), 0u);
    crypto_ = DiskLibCryptoCreateParam_Create(TRUE);
    ASSERT_NE(crypto_, nullptr);
    DiskLibCryptoCreateParam_SetUserRing(crypto_, ring_);
  }
  void TearDown() override {
    DiskLibCryptoCreateParam_Destroy(crypto_);
    KeySafeUserRing_Destroy(ring_);
    DiskLibFileTest::TearDown();
  }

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
    std::mt19937 gen(7);
    for (SectorType s : {0ull, 1ull, 130ull, 1000ull}) {
      Bytes data(3 * 512);
      for (uint8 &x : data) {
        x = (uint8)gen();
      }
      Write(h, s, data);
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
    int status = 0;
    std::string iv =
        RunCommand("printf '" + Escaped(ivIn) + "' | openssl enc -aes-128-ecb -nopad -K " +
                       Hex(k.key) + " | od -An -v -tx1 | tr -d ' \\n'",
                   &status);
    ASSERT_EQ(status, 0);
    std::string plain =
        RunCommand("dd if=" + file + " bs=512 skip=" + std::to_string(fileOffset / 512) +
                       " count=1 status=none | openssl enc -d -aes-128-cbc -nopad -K " +
                       Hex(k.key) + " -iv " + iv + " | od -An -v -tx1 | tr -d ' \\n'",
                   &status);
    ASSERT_EQ(status, 0);
    Bytes expected(model_.begin() + (long)(sector * 512),
                   model_.begin() + (long)(sector * 512 + 512));
    EXPECT_EQ(plain, Hex(expected)) << "sector " << sector;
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

  KeySafeUserRing *ring_ = NULL;
  DiskLibCryptoCreateParam *crypto_ = NULL;
  Bytes model_;
};

TEST_F(EncryptedDiskTest, FlatDiskDecryptsWithTheOpensslTool) {
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_MONOLITHICFLAT;
  p.cryptoType = crypto_;
  std::string name = Path("f.vmdk");
  p.u.monoFlat.descriptorFile = name.c_str();
  p.u.monoFlat.capacity = 2048;
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(crypto_->dataKeys, nullptr);  // the set of the creation is gone
  std::string descriptor = ReadAll(name);
  EXPECT_NE(descriptor.find("version=2"), std::string::npos) << descriptor;
  ASSERT_NO_FATAL_FAILURE(WriteAndReadBack("f.vmdk"));

  UnsealedKey k = Unseal(ReadAll(name), ring_);
  ASSERT_EQ(k.key.size(), 16u);
  ASSERT_EQ(k.iv.size(), 16u);
  std::string flat = Path("f-flat.vmdk");
  // Written sectors, and sectors never written: zeros encrypted at creation.
  for (SectorType s : {0ull, 1ull, 2ull, 131ull, 1002ull}) {
    CheckSectorWithTool(flat, s * 512, s, k);
  }
}

TEST_F(EncryptedDiskTest, SparseDiskDecryptsWithTheOpensslTool) {
  if (!HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.cryptoType = crypto_;
  std::string name = Path("s.vmdk");
  p.u.monoSparse.fileName = name.c_str();
  p.u.monoSparse.capacity = 4096;
  p.u.monoSparse.grainSize = 128;
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  ASSERT_NO_FATAL_FAILURE(WriteAndReadBack("s.vmdk"));

  Bytes file = sparseTest::ReadFileBytes(name);
  UnsealedKey k = Unseal(std::string(file.begin(), file.end()), ring_);
  // Where a sector lies: directory, table, grain.
  uint64 grainSize = sparseTest::GetLE64(file, kSparseOffGrainSize);
  uint32 perGT = sparseTest::GetLE32(file, kSparseOffNumGTEsPerGT);
  uint64 gd = sparseTest::GetLE64(file, kSparseOffGdOffset);
  auto fileOffsetOf = [&](SectorType s) {
    uint64 grain = s / grainSize;
    uint32 gt = sparseTest::GetLE32(file, gd * 512 + 4 * (grain / perGT));
    uint32 gte = sparseTest::GetLE32(file, (uint64)gt * 512 + 4 * (grain % perGT));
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
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.cryptoType = crypto_;
  std::string name = Path("n.vmdk");
  p.u.monoSparse.fileName = name.c_str();
  p.u.monoSparse.capacity = 4096;
  for (KeySafeUserRing *r : {(KeySafeUserRing *)NULL, empty}) {
    DiskLibCryptoCreateParam_SetUserRing(crypto_, r);
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), (DiskLibError)DISKLIBERR_NOKEY);
    EXPECT_FALSE(File_Exists(name.c_str()));
  }
  KeySafeUserRing_Destroy(empty);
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

// Makes a monolithic sparse disk `name` of 4096 sectors with the test's
// crypto parameter (when `encrypted`).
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

// Compressed grains of an encrypted disk are sealed: they read back, and a
// flipped bit in the stored record makes the read fail instead of giving
// other data.
TEST_F(EncryptedDiskTest, CompressedGrainsAreSealed) {
  std::string name = Path("c.vmdk");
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

  // The grain's record: the last one of the file. Flip a bit of its sealed
  // payload (past the 12-byte record header).
  uint64 grainSize = sparseTest::GetLE64(file, kSparseOffGrainSize);
  uint32 perGT = sparseTest::GetLE32(file, kSparseOffNumGTEsPerGT);
  uint64 gd = sparseTest::GetLE64(file, kSparseOffGdOffset);
  uint32 gt = sparseTest::GetLE32(file, gd * 512);
  uint32 gte = sparseTest::GetLE32(file, (uint64)gt * 512 + 4 * (1 % perGT));
  ASSERT_GT(gte, 1u);
  (void)grainSize;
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
  std::string name = Path("r.vmdk");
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

// An encrypted child of an encrypted parent carries the parent's key with
// its own: it opens with the ring and reads both disks' data.
TEST_F(EncryptedDiskTest, EncryptedChildCarriesTheParentsKeys) {
  std::string parentName = Path("p.vmdk");
  ASSERT_NO_FATAL_FAILURE(CreateSparse(parentName, crypto_));
  DiskHandle parent = NULL;
  ASSERT_EQ(DiskLib_Open(parentName.c_str(), 0, ring_, &parent), 0u);
  Write(parent, 0, Bytes(1024, 0x11));
  DiskLibCreateParam p = {};
  std::string childName = Path("c.vmdk");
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

}  // namespace
