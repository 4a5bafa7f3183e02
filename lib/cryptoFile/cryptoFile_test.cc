#include "cryptoFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cryptoCipher.h"
#include "cryptoKey.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

const CryptoError kOK = CRYPTO_ERROR_SUCCESS;
const char kKeyText[] = "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d";

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned ModeOf(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class CryptoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const CryptoCipher *aes;
    ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), kOK);
    uint8 bytes[16];
    for (int i = 0; i < 16; i++) {
      bytes[i] = (uint8)i;
    }
    ASSERT_EQ(CryptoKey_Create(aes, bytes, sizeof bytes, &key_), kOK);
  }
  void TearDown() override { CryptoKey_Free(key_); }

  // Imports `path` and expects `err`; a key read is compared with key_.
  void ExpectImport(const std::string &path, const char *password, CryptoError err) {
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(CryptoFile_ImportFromFile(path.c_str(), password, &key), err);
    if (err != kOK) {
      EXPECT_EQ(key, nullptr);
      return;
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->cipher, key_->cipher);
    EXPECT_EQ(key->keyDataSize, 16u);
    EXPECT_EQ(memcmp(key->keyData, key_->keyData, 16), 0);
    CryptoKey_Free(key);
  }

  // The names in the directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR *d = opendir(dir_.path().c_str());
    for (struct dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    if (d != NULL) {
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  CryptoKey *key_ = NULL;
  testSupport::TempDir dir_;
};

TEST_F(CryptoFileTest, KeyFileIsTheKeyTextAndALineBreakWithOwnerOnlyAccess) {
  std::string path = dir_.File("key");
  ASSERT_EQ(CryptoFile_ExportToFile(key_, NULL, path.c_str()), kOK);
  EXPECT_EQ(ReadAll(path), std::string(kKeyText) + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  ExpectImport(path, NULL, kOK);
  // A password is not needed for a key that is not wrapped.
  ExpectImport(path, "unused", kOK);
}

TEST_F(CryptoFileTest, AnExistingFileIsReplacedWholeWithOwnerOnlyAccess) {
  std::string path = dir_.File("key");
  {
    std::ofstream out(path);
    out << std::string(500, 'x');
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(CryptoFile_ExportToFile(key_, NULL, path.c_str()), kOK);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadAll(path), std::string(kKeyText) + "\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"key"});

  // Through a symbolic link the target is replaced and the link stays.
  std::string link = dir_.File("link");
  ASSERT_EQ(symlink("key", link.c_str()), 0);
  ASSERT_EQ(CryptoFile_ExportToFile(key_, "pw", link.c_str()), kOK);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadAll(path).rfind("type=wrappedData:", 0), 0u);
  ExpectImport(link, "pw", kOK);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"key", "link"}));
}

TEST_F(CryptoFileTest, AFailedExportLeavesTheOldKeyFileAsItWas) {
  std::string path = dir_.File("key");
  ASSERT_EQ(CryptoFile_ExportToFile(key_, NULL, path.c_str()), kOK);
  // The new text does not fit under the file size limit.
  int status = testSupport::RunWithFileSizeLimit(20, [this, &path] {
    return CryptoFile_ExportToFile(key_, "a password", path.c_str()) == CRYPTO_ERROR_IOERROR ? 0
                                                                                             : 1;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadAll(path), std::string(kKeyText) + "\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"key"});
  ExpectImport(path, NULL, kOK);
}

TEST_F(CryptoFileTest, WrappedKeyFileNeedsItsPassword) {
  std::string path = dir_.File("wrapped");
  ASSERT_EQ(CryptoFile_ExportToFile(key_, "file password", path.c_str()), kOK);
  std::string text = ReadAll(path);
  EXPECT_EQ(text.rfind("type=wrappedData:", 0), 0u);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find("AAECAwQFBgcICQoLDA0ODw"), std::string::npos);
  testSupport::LogCapture log;
  ExpectImport(path, NULL, CRYPTO_ERROR_NEED_PASSWORD);
  ExpectImport(path, "other password", CRYPTO_ERROR_BAD_PASSWORD);
  ExpectImport(path, "file password", kOK);
  EXPECT_TRUE(CryptoFile_NeedsPassword(path.c_str()));
  std::string plain = dir_.File("plain");
  ASSERT_EQ(CryptoFile_ExportToFile(key_, NULL, plain.c_str()), kOK);
  EXPECT_FALSE(CryptoFile_NeedsPassword(plain.c_str()));
  EXPECT_FALSE(CryptoFile_NeedsPassword(dir_.File("missing").c_str()));
}

// An RSA key file under a pass phrase says that it needs one, and that a
// wrong one is wrong; whether it needs one is also told by its text.
TEST_F(CryptoFileTest, EncryptedPEMKeyFileIsToldByItsText) {
  const CryptoCipher *rsa;
  ASSERT_EQ(CryptoCipher_FromString("RSA-512", &rsa), kOK);
  CryptoKey *rsaKey = NULL;
  ASSERT_EQ(CryptoKey_Generate(rsa, &rsaKey), kOK);
  std::string sealed = dir_.File("sealed.pem");
  std::string open = dir_.File("open.pem");
  EXPECT_EQ(CryptoFile_ExportToFile(rsaKey, "pem pass", sealed.c_str()), kOK);
  EXPECT_EQ(CryptoFile_ExportToFile(rsaKey, NULL, open.c_str()), kOK);
  CryptoKey_Free(rsaKey);
  testSupport::LogCapture log;
  CryptoKey *key = NULL;
  EXPECT_EQ(CryptoFile_ImportFromFile(sealed.c_str(), NULL, &key),
            (CryptoError)CRYPTO_ERROR_NEED_PASSWORD);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(CryptoFile_ImportFromFile(sealed.c_str(), "not it", &key),
            (CryptoError)CRYPTO_ERROR_BAD_PASSWORD);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(CryptoFile_NeedsPassword(sealed.c_str()));
  ASSERT_EQ(CryptoFile_ImportFromFile(sealed.c_str(), "pem pass", &key), kOK);
  CryptoKey_Free(key);
  EXPECT_FALSE(CryptoFile_NeedsPassword(open.c_str()));
  ASSERT_EQ(CryptoFile_ImportFromFile(open.c_str(), NULL, &key), kOK);
  CryptoKey_Free(key);
}

TEST_F(CryptoFileTest, FilesThatCannotBeReadGiveIOErrorWithTheirLogLines) {
  testSupport::LogCapture log;
  std::string missing = dir_.File("missing");
  ExpectImport(missing, NULL, CRYPTO_ERROR_IOERROR);
  EXPECT_TRUE(log.Logged(missing + ": open: ")) << log.logs();

  // A file of 4 GiB is refused before anything is read.
  std::string huge = dir_.File("huge");
  int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t)1 << 32), 0);
  close(fd);
  ExpectImport(huge, NULL, CRYPTO_ERROR_IOERROR);
  EXPECT_TRUE(log.Logged(huge + ": stat: ")) << log.logs();

  // A directory opens but cannot be read.
  ExpectImport(dir_.path(), NULL, CRYPTO_ERROR_IOERROR);

  // Text of no known kind.
  std::string junk = dir_.File("junk");
  {
    std::ofstream out(junk);
    out << "no key in here\n";
  }
  ExpectImport(junk, NULL, CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

// What cannot hold a key text is refused before anything is read from it:
// a FIFO that no one writes (which would hold the read for ever), a device,
// a directory, and a regular file larger than any key text, even one that
// starts with a key text. A key text with room to spare still reads.
TEST_F(CryptoFileTest, WhatIsNoKeyFileIsRefusedBeforeItIsRead) {
  std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto padded = [this](const char *name, size_t size) {
    std::string path = dir_.File(name);
    std::string text = kKeyText;
    text.resize(size, '\n');
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  std::string sparse = dir_.File("sparse");
  int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t)100 << 20), 0);
  close(fd);
  const struct {
    std::string path;
    const char *line;  // after the path and ": stat: "
  } kCases[] = {
      {fifo, "not a regular file.\n"},
      {"/dev/zero", "not a regular file.\n"},
      {dir_.path(), "not a regular file.\n"},
      {padded("over", 64 * 1024 + 1), "65537 bytes, more than a key text holds.\n"},
      {sparse, "104857600 bytes, more than a key text holds.\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.path);
    testSupport::LogCapture log;
    ExpectImport(c.path, NULL, CRYPTO_ERROR_IOERROR);
    EXPECT_FALSE(CryptoFile_NeedsPassword(c.path.c_str()));
    EXPECT_TRUE(log.Logged(c.path + ": stat: " + c.line)) << log.logs();
  }
  ExpectImport(padded("full", 64 * 1024), NULL, kOK);
}

TEST_F(CryptoFileTest, ExportToAPathThatCannotBeWrittenGivesIOError) {
  testSupport::LogCapture log;
  std::string path = dir_.File("no/such/dir/key");
  EXPECT_EQ(CryptoFile_ExportToFile(key_, NULL, path.c_str()), (CryptoError)CRYPTO_ERROR_IOERROR);
  EXPECT_TRUE(log.Logged(path + ": open: ")) << log.logs();
  // A full device takes the open but not the text.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(CryptoFile_ExportToFile(key_, NULL, "/dev/full"), (CryptoError)CRYPTO_ERROR_IOERROR);
    EXPECT_TRUE(log.Logged("/dev/full: write: ")) << log.logs();
  }
}

}  // namespace
