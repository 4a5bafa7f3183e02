#include "cryptoRSA.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoPassword.h"
#include "cryptoRandom.h"
#include "cryptoTestUtil.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

using cryptoTest::Bytes;
using cryptoTest::Cipher;
using cryptoTest::FromText;
using cryptoTest::KeyPtr;
using cryptoTest::ReadFile;
using cryptoTest::RunCommand;
using cryptoTest::WriteFile;
typedef cryptoTest::OutBytes Out;
using cryptoTest::OutText;

const CryptoError kOK = CRYPTO_ERROR_SUCCESS;

KeyPtr Generate(const char *name) {
  CryptoKey *key = NULL;
  EXPECT_EQ(CryptoKey_Generate(Cipher(name), &key), kOK);
  return KeyPtr(key);
}

KeyPtr Import(const std::string &text, const char *password, CryptoError expected = kOK) {
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), password, &key), expected);
  if (expected != kOK) {
    EXPECT_EQ(key, nullptr);
  }
  return KeyPtr(expected == kOK ? key : NULL);
}

std::string KeyText(const CryptoKey *key) {
  return std::string(reinterpret_cast<char *>(key->keyData), key->keyDataSize);
}

std::string Export(const CryptoKey *key, const char *password) {
  OutText t;
  EXPECT_EQ(CryptoKey_Export(key, password, &t.text, &t.size), kOK);
  EXPECT_EQ(t.size, t.text == NULL ? 0 : strlen(t.text));
  return t.text == NULL ? "" : std::string(t.text, t.size);
}

bool StartsWith(const std::string &s, const std::string &prefix) {
  return s.rfind(prefix, 0) == 0;
}

// --- Keys made here ---

TEST(CryptoRSATest, GeneratedKeysHoldAPKCS8TextOfTheirModulusLength) {
  for (const char *name : {"RSA-512", "RSA-1024", "RSA-2048"}) {
    SCOPED_TRACE(name);
    KeyPtr key = Generate(name);
    ASSERT_TRUE(key);
    EXPECT_TRUE(CryptoKey_HasPrivateKey(key.get()));
    EXPECT_TRUE(StartsWith(KeyText(key.get()), "-----BEGIN PRIVATE KEY-----\n"));
    // The text imports back as a key of the same cipher.
    KeyPtr back = Import(KeyText(key.get()), NULL);
    ASSERT_TRUE(back);
    EXPECT_EQ(CryptoKey_GetCipher(back.get()), CryptoKey_GetCipher(key.get()));
  }
}

TEST(CryptoRSATest, OAEPTakesInputsShorterThanTheModulusLessFortyOneBytes) {
  KeyPtr key = Generate("RSA-1024");
  ASSERT_TRUE(key);
  Bytes in(87, 0x5A);
  Out c;
  EXPECT_EQ(CryptoKey_PKEncrypt(key.get(), in.data(), 87, &c.data, &c.size),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(c.data, nullptr);
  ASSERT_EQ(CryptoKey_PKEncrypt(key.get(), in.data(), 86, &c.data, &c.size), kOK);
  EXPECT_EQ(c.size, 128u);
  Out p;
  ASSERT_EQ(CryptoKey_PKDecrypt(key.get(), c.data, c.size, &p.data, &p.size), kOK);
  EXPECT_EQ(p.bytes(), Bytes(in.begin(), in.begin() + 86));

  // Too little input, and input that is no OAEP encryption.
  Out q;
  EXPECT_EQ(CryptoKey_PKDecrypt(key.get(), c.data, 127, &q.data, &q.size),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  Bytes junk(128, 0x11);
  EXPECT_EQ(CryptoKey_PKDecrypt(key.get(), junk.data(), junk.size(), &q.data, &q.size),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(q.data, nullptr);
  EXPECT_EQ(q.size, 0u);
}

TEST(CryptoRSATest, EncryptWithMACSealsAFreshAESKeyWithOAEP) {
  KeyPtr key = Generate("RSA-2048");
  ASSERT_TRUE(key);
  Bytes plain = FromText("sealed for the key's owner");
  Out blob;
  ASSERT_EQ(CryptoKey_EncryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, plain.data(),
                                     plain.size(), &blob.data, &blob.size),
            kOK);
  // 256 bytes of OAEP output, then the AES-128 blob of 26 bytes.
  ASSERT_EQ(blob.size, 256u + 16 + 32 + 20);
  Out sessionKey;
  ASSERT_EQ(CryptoKey_PKDecrypt(key.get(), blob.data, 256, &sessionKey.data, &sessionKey.size),
            kOK);
  EXPECT_EQ(sessionKey.size, 16u);

  Out back;
  ASSERT_EQ(CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, blob.data, blob.size,
                                     &back.data, &back.size),
            kOK);
  EXPECT_EQ(back.bytes(), plain);

  // The public half encrypts but cannot decrypt.
  CryptoKey *pub = NULL;
  ASSERT_EQ(CryptoKey_GetPublicKey(key.get(), &pub), kOK);
  KeyPtr pubKey(pub);
  EXPECT_NE(pub, key.get());
  EXPECT_FALSE(CryptoKey_HasPrivateKey(pub));
  EXPECT_TRUE(StartsWith(KeyText(pub), "-----BEGIN RSA PUBLIC KEY-----\n"));
  Out blob2;
  ASSERT_EQ(CryptoKey_EncryptWithMAC(pub, CryptoKeyedHash_HMAC_SHA_1, plain.data(), plain.size(),
                                     &blob2.data, &blob2.size),
            kOK);
  {
    testSupport::LogCapture log;
    Out none;
    EXPECT_EQ(CryptoKey_DecryptWithMAC(pub, CryptoKeyedHash_HMAC_SHA_1, blob2.data, blob2.size,
                                       &none.data, &none.size),
              (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
    EXPECT_TRUE(log.Logged("CryptoKey_DecryptWithMAC: can't decrypt without private key\n"));
  }
  Out back2;
  ASSERT_EQ(CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, blob2.data, blob2.size,
                                     &back2.data, &back2.size),
            kOK);
  EXPECT_EQ(back2.bytes(), plain);

  // A damaged session key or body does not open.
  for (size_t at : {10u, 256u + 20}) {
    blob.data[at] ^= 4;
    testSupport::LogCapture log;
    Out none;
    EXPECT_EQ(CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, blob.data, blob.size,
                                       &none.data, &none.size),
              (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
    blob.data[at] ^= 4;
  }
  Out none;
  EXPECT_EQ(CryptoKey_DecryptWithMAC(key.get(), CryptoKeyedHash_HMAC_SHA_1, blob.data, 100,
                                     &none.data, &none.size),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
}

TEST(CryptoRSATest, SignaturesOverSHA1OnlyAndOnlyWithThePrivateHalf) {
  KeyPtr key = Generate("RSA-1024");
  ASSERT_TRUE(key);
  Bytes data = FromText("signed text");
  Out sig;
  ASSERT_EQ(
      CryptoKey_Sign(key.get(), data.data(), data.size(), CryptoHash_SHA_1, &sig.data, &sig.size),
      kOK);
  EXPECT_EQ(sig.size, 128u);
  EXPECT_EQ(
      CryptoKey_Verify(key.get(), data.data(), data.size(), CryptoHash_SHA_1, sig.data, sig.size),
      kOK);

  CryptoKey *pub = NULL;
  ASSERT_EQ(CryptoKey_GetPublicKey(key.get(), &pub), kOK);
  KeyPtr pubKey(pub);
  EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), CryptoHash_SHA_1, sig.data, sig.size),
            kOK);
  Bytes other = FromText("signed texT");
  EXPECT_EQ(CryptoKey_Verify(pub, other.data(), other.size(), CryptoHash_SHA_1, sig.data, sig.size),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), CryptoHash_SHA_1, sig.data, 0),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  Out none;
  EXPECT_EQ(CryptoKey_Sign(pub, data.data(), data.size(), CryptoHash_SHA_1, &none.data, &none.size),
            (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(CryptoKey_Sign(key.get(), data.data(), data.size(), CryptoHash_SHA_256, &none.data,
                           &none.size),
            (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(none.data, nullptr);

  // In steps: the same signature.
  CryptoHashState *state = NULL;
  ASSERT_EQ(CryptoKey_SignStart(CryptoHash_SHA_1, &state), kOK);
  CryptoKey_SignProcess(state, data.data(), 4);
  CryptoKey_SignProcess(state, data.data() + 4, data.size() - 4);
  Out sig2;
  ASSERT_EQ(CryptoKey_SignFinish(state, key.get(), &sig2.data, &sig2.size), kOK);
  EXPECT_EQ(sig2.bytes(), sig.bytes());
  ASSERT_EQ(CryptoKey_VerifyStart(CryptoHash_SHA_1, &state), kOK);
  CryptoKey_VerifyProcess(state, data.data(), data.size());
  EXPECT_EQ(CryptoKey_VerifyFinish(state, pub, sig2.data, sig2.size), kOK);
}

TEST(CryptoRSATest, ExportWithAPasswordEncryptsOnlyThePrivateKey) {
  KeyPtr key = Generate("RSA-1024");
  ASSERT_TRUE(key);
  std::string plain = Export(key.get(), NULL);
  EXPECT_EQ(plain, KeyText(key.get()));
  std::string sealed = Export(key.get(), "pem password");
  EXPECT_TRUE(StartsWith(sealed, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << sealed;

  KeyPtr back = Import(sealed, "pem password");
  ASSERT_TRUE(back);
  EXPECT_EQ(KeyText(back.get()), KeyText(key.get()));
  {
    testSupport::LogCapture log;
    CryptoKey *none = NULL;
    EXPECT_EQ(CryptoRSA_Import(sealed.data(), sealed.size(), "other password", &none),
              (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
    // No password is the empty one, which is wrong here too.
    EXPECT_EQ(CryptoRSA_Import(sealed.data(), sealed.size(), NULL, &none),
              (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(none, nullptr);
    // Through the key layer the text tells why: a password is wanted, or
    // the one given is wrong.
    Import(sealed, NULL, CRYPTO_ERROR_NEED_PASSWORD);
    Import(sealed, "other password", CRYPTO_ERROR_BAD_PASSWORD);
    EXPECT_EQ(CryptoRSA_WhyNotRead(sealed.data(), sealed.size(), "other password"),
              (CryptoError)CRYPTO_ERROR_BAD_PASSWORD);
    EXPECT_EQ(CryptoRSA_WhyNotRead(plain.data(), plain.size(), "other password"), kOK);
    EXPECT_TRUE(CryptoRSA_IsEncryptedPEM(sealed.data(), sealed.size()));
    EXPECT_TRUE(CryptoKey_NeedsPassword(sealed.data(), sealed.size()));
    EXPECT_FALSE(CryptoRSA_IsEncryptedPEM(plain.data(), plain.size()));
    EXPECT_FALSE(CryptoKey_NeedsPassword(plain.data(), plain.size()));
  }

  // No password is the empty one: a key sealed under it reads without one.
  std::string underEmpty = Export(key.get(), "");
  EXPECT_TRUE(StartsWith(underEmpty, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << underEmpty;
  EXPECT_TRUE(CryptoRSA_IsEncryptedPEM(underEmpty.data(), underEmpty.size()));
  CryptoKey *fromEmpty = NULL;
  ASSERT_EQ(CryptoRSA_Import(underEmpty.data(), underEmpty.size(), NULL, &fromEmpty), kOK);
  KeyPtr holdFromEmpty(fromEmpty);
  EXPECT_EQ(KeyText(fromEmpty), KeyText(key.get()));

  CryptoKey *pub = NULL;
  ASSERT_EQ(CryptoKey_GetPublicKey(key.get(), &pub), kOK);
  KeyPtr pubKey(pub);
  EXPECT_EQ(Export(pub, "pem password"), KeyText(pub));
  EXPECT_FALSE(CryptoRSA_IsEncryptedPEM(KeyText(pub).data(), KeyText(pub).size()));
  EXPECT_TRUE(StartsWith(KeyText(pub), "-----BEGIN RSA PUBLIC KEY-----\n"));
}

TEST(CryptoRSATest, AWrappedPEMTextImportsWithItsPassword) {
  KeyPtr key = Generate("RSA-512");
  ASSERT_TRUE(key);
  std::string pem = KeyText(key.get());
  OutText wrapped;
  ASSERT_EQ(Crypto_PasswordWrapData("wrap", 4, reinterpret_cast<const uint8 *>(pem.data()),
                                    pem.size(), &wrapped.text, &wrapped.size),
            kOK);
  testSupport::LogCapture log;
  Import(wrapped.text, NULL, CRYPTO_ERROR_NEED_PASSWORD);
  Import(wrapped.text, "warp", CRYPTO_ERROR_BAD_PASSWORD);
  EXPECT_TRUE(CryptoKey_NeedsPassword(wrapped.text, wrapped.size));
  EXPECT_FALSE(CryptoRSA_IsEncryptedPEM(wrapped.text, wrapped.size));
  KeyPtr back = Import(wrapped.text, "wrap");
  ASSERT_TRUE(back);
  EXPECT_EQ(KeyText(back.get()), pem);
}

TEST(CryptoRSATest, RandomnessOfTheHostLibraryComesFromOurGenerator) {
  // With the generator seeded alike, two generations give the same key.
  Bytes seed(20, 0x42);
  ASSERT_EQ(CryptoRandom_Seed(seed.data(), seed.size()), kOK);
  KeyPtr a = Generate("RSA-512");
  ASSERT_EQ(CryptoRandom_Seed(seed.data(), seed.size()), kOK);
  KeyPtr b = Generate("RSA-512");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(KeyText(a.get()), KeyText(b.get()));
  ASSERT_EQ(CryptoRandom_Seed(NULL, 0), kOK);
}

// --- Interoperation with the openssl command line tool ---

class CryptoRSAOpensslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cryptoTest::HaveOpensslTool()) {
      GTEST_SKIP() << "the openssl command line tool (package openssl) is missing";
    }
  }
  std::string F(const std::string &name) const { return "'" + dir_.File(name) + "'"; }
  // Runs an openssl command, expecting success.
  std::string Ok(const std::string &args) {
    cryptoTest::CommandResult r = RunCommand("openssl " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    return r.out;
  }
  int Status(const std::string &args) {
    return RunCommand("openssl " + args + " >/dev/null 2>&1").status;
  }
  testSupport::TempDir dir_;
};

TEST_F(CryptoRSAOpensslTest, KeysOfGenrsaImportInEachForm) {
  Ok("genrsa -out " + F("p8") + " 1024");
  Ok("genrsa -traditional -out " + F("trad") + " 1024");
  Ok("genrsa -aes128 -passout pass:genpw -out " + F("enc") + " 1024");
  Ok("genrsa -traditional -aes128 -passout pass:genpw -out " + F("encTrad") + " 1024");
  Ok("rsa -in " + F("p8") + " -RSAPublicKey_out -out " + F("pub"));
  EXPECT_TRUE(StartsWith(ReadFile(dir_.File("p8")), "-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(StartsWith(ReadFile(dir_.File("trad")), "-----BEGIN RSA PRIVATE KEY-----"));

  for (const char *name : {"p8", "trad"}) {
    SCOPED_TRACE(name);
    std::string plain = ReadFile(dir_.File(name));
    EXPECT_EQ(CryptoRSA_PEMRounds(plain.data(), plain.size()), 0u);
    KeyPtr key = Import(ReadFile(dir_.File(name)), NULL);
    ASSERT_TRUE(key);
    EXPECT_TRUE(CryptoKey_HasPrivateKey(key.get()));
    EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(key.get())), "RSA-1024");
    std::string text = ReadFile(dir_.File(name));
    EXPECT_FALSE(CryptoRSA_IsEncryptedPEM(text.data(), text.size()));
    // Stored as unencrypted PKCS #8.
    EXPECT_TRUE(StartsWith(KeyText(key.get()), "-----BEGIN PRIVATE KEY-----\n"));
  }
  for (const char *name : {"enc", "encTrad"}) {
    SCOPED_TRACE(name);
    testSupport::LogCapture log;
    std::string encrypted = ReadFile(dir_.File(name));
    Import(encrypted, NULL, CRYPTO_ERROR_NEED_PASSWORD);
    Import(encrypted, "badpw", CRYPTO_ERROR_BAD_PASSWORD);
    // The rounds its structure asks for: the tool's PBKDF2 count for the
    // PKCS #8 form, none for the traditional one.
    EXPECT_EQ(CryptoRSA_PEMRounds(encrypted.data(), encrypted.size()),
              strcmp(name, "enc") == 0 ? 2048u : 0u);
    EXPECT_TRUE(CryptoRSA_IsEncryptedPEM(encrypted.data(), encrypted.size()));
    KeyPtr key = Import(ReadFile(dir_.File(name)), "genpw");
    ASSERT_TRUE(key);
    EXPECT_TRUE(CryptoKey_HasPrivateKey(key.get()));
    CryptoKey *none = NULL;
    std::string text = ReadFile(dir_.File(name));
    EXPECT_EQ(CryptoRSA_Import(text.data(), text.size(), "badpw", &none),
              (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  }
  KeyPtr pub = Import(ReadFile(dir_.File("pub")), NULL);
  ASSERT_TRUE(pub);
  EXPECT_FALSE(CryptoKey_HasPrivateKey(pub.get()));
  EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(pub.get())), "RSA-1024");
}

TEST_F(CryptoRSAOpensslTest, AnEncryptedKeyWithoutAPasswordNeverPromptsOnTheTerminal) {
  Ok("genrsa -aes128 -passout pass:genpw -out " + F("enc") + " 1024");
  Ok("genrsa -traditional -aes128 -passout pass:genpw -out " + F("encTrad") + " 1024");
  for (const char *name : {"enc", "encTrad"}) {
    SCOPED_TRACE(name);
    std::string text = ReadFile(dir_.File(name));
    // The child has a terminal of its own; a prompt would wait on it.
    int master = -1;
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CryptoKey *key = NULL;
      _exit((int)CryptoKey_Import(text.data(), text.size(), NULL, &key));
    }
    std::string screen;
    int status = -1;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) {
      usleep(100 * 1000);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    char buf[256];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) {
      screen.append(buf, (size_t)n);
    }
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), CRYPTO_ERROR_NEED_PASSWORD);
    EXPECT_EQ(screen, "");
  }
}

TEST_F(CryptoRSAOpensslTest, OtherKeyTypesSubjectPublicKeyTextsAndOddSizesAreRefused) {
  Ok("genrsa -out " + F("p8") + " 1024");
  Ok("rsa -in " + F("p8") + " -pubout -out " + F("spki"));
  Ok("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + F("ec"));
  Ok("genrsa -out " + F("odd") + " 1536");
  testSupport::LogCapture log;
  // Through the key layer a public key of the form that is not read says
  // so; a key of another type is of no known kind.
  const struct {
    const char *name;
    CryptoError keyLayer;
  } kRefused[] = {{"spki", CRYPTO_ERROR_KEY_FORM_NOT_READ}, {"ec", CRYPTO_ERROR_UNKNOWN_ALGORITHM}};
  for (const auto &r : kRefused) {
    SCOPED_TRACE(r.name);
    std::string text = ReadFile(dir_.File(r.name));
    CryptoKey *none = NULL;
    EXPECT_EQ(CryptoRSA_Import(text.data(), text.size(), NULL, &none),
              (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(log.Logged("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed, error "
                           "code = 0x"));
    Import(text, NULL, r.keyLayer);
    Import(text, "some password", r.keyLayer);
  }
  // An encrypted key of another type whose password is right is no
  // password fault.
  Ok("pkcs8 -topk8 -in " + F("ec") + " -v2 aes-128-cbc -passout pass:ecpw -out " + F("ecEnc"));
  std::string ecEnc = ReadFile(dir_.File("ecEnc"));
  Import(ecEnc, "ecpw", CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  Import(ecEnc, "wrong", CRYPTO_ERROR_BAD_PASSWORD);
  std::string odd = ReadFile(dir_.File("odd"));
  CryptoKey *none = NULL;
  EXPECT_EQ(CryptoRSA_Import(odd.data(), odd.size(), NULL, &none),
            (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_TRUE(log.Logged("CryptoRSA_Import: bit number not supported.\n"));
  // The stored form must be an RSA key too.
  const CryptoCipher *rsa = Cipher("RSA-1024");
  std::string ec = ReadFile(dir_.File("ec"));
  EXPECT_EQ(CryptoKey_Create(rsa, reinterpret_cast<const uint8 *>(ec.data()), ec.size(), &none),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(none, nullptr);
}

TEST_F(CryptoRSAOpensslTest, ExportsPassTheToolsChecks) {
  KeyPtr key = Generate("RSA-2048");
  ASSERT_TRUE(key);
  WriteFile(dir_.File("plain"), Export(key.get(), NULL));
  WriteFile(dir_.File("sealed"), Export(key.get(), "export pw"));
  CryptoKey *pub = NULL;
  ASSERT_EQ(CryptoKey_GetPublicKey(key.get(), &pub), kOK);
  KeyPtr pubKey(pub);
  WriteFile(dir_.File("pub"), Export(pub, NULL));

  EXPECT_NE(Ok("pkey -check -noout -in " + F("plain")).find("valid"), std::string::npos);
  Ok("pkcs8 -nocrypt -in " + F("plain") + " -out " + F("plain2"));
  Ok("pkcs8 -in " + F("sealed") + " -passin pass:'export pw' -out " + F("opened"));
  EXPECT_EQ(ReadFile(dir_.File("opened")), ReadFile(dir_.File("plain")));
  EXPECT_NE(Status("pkcs8 -in " + F("sealed") + " -passin pass:wrong"), 0);
  EXPECT_NE(Ok("pkey -check -noout -passin pass:'export pw' -in " + F("sealed")).find("valid"),
            std::string::npos);
  // Encrypted with AES-128-CBC under PBKDF2 with HMAC-SHA-1, the default
  // pseudo-random function, which the encoding leaves out (any other would
  // be named).
  std::string asn1 = Ok("asn1parse -in " + F("sealed"));
  EXPECT_NE(asn1.find("PBES2"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("PBKDF2"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("aes-128-cbc"), std::string::npos) << asn1;
  EXPECT_EQ(asn1.find("hmacWith"), std::string::npos) << asn1;

  Ok("rsa -RSAPublicKey_in -in " + F("pub") + " -noout");
  Ok("rsa -in " + F("plain") + " -RSAPublicKey_out -out " + F("pub2"));
  EXPECT_EQ(ReadFile(dir_.File("pub2")), ReadFile(dir_.File("pub")));
}

TEST_F(CryptoRSAOpensslTest, OAEPAndSignaturesInteroperateBothWays) {
  Ok("genrsa -out " + F("key") + " 2048");
  Ok("rsa -in " + F("key") + " -pubout -out " + F("spki"));
  KeyPtr key = Import(ReadFile(dir_.File("key")), NULL);
  ASSERT_TRUE(key);
  CryptoKey *pub = NULL;
  ASSERT_EQ(CryptoKey_GetPublicKey(key.get(), &pub), kOK);
  KeyPtr pubKey(pub);

  // Encrypted here, decrypted there.
  Bytes secret = FromText("sixteen byte key");
  Out c;
  ASSERT_EQ(CryptoKey_PKEncrypt(pub, secret.data(), secret.size(), &c.data, &c.size), kOK);
  WriteFile(dir_.File("c1"), c.str());
  Ok("pkeyutl -decrypt -inkey " + F("key") + " -pkeyopt rsa_padding_mode:oaep -in " + F("c1") +
     " -out " + F("p1"));
  EXPECT_EQ(ReadFile(dir_.File("p1")), "sixteen byte key");

  // Encrypted there, decrypted here.
  WriteFile(dir_.File("p2"), "from the tool");
  Ok("pkeyutl -encrypt -pubin -inkey " + F("spki") + " -pkeyopt rsa_padding_mode:oaep -in " +
     F("p2") + " -out " + F("c2"));
  std::string c2 = ReadFile(dir_.File("c2"));
  Out p;
  ASSERT_EQ(CryptoKey_PKDecrypt(key.get(), reinterpret_cast<const uint8 *>(c2.data()), c2.size(),
                                &p.data, &p.size),
            kOK);
  EXPECT_EQ(p.str(), "from the tool");

  // Signed here, verified there, over the SHA-1 digest.
  Bytes data = FromText("the signed document");
  WriteFile(dir_.File("doc"), "the signed document");
  Ok("dgst -sha1 -binary -out " + F("digest") + " " + F("doc"));
  Out sig;
  ASSERT_EQ(
      CryptoKey_Sign(key.get(), data.data(), data.size(), CryptoHash_SHA_1, &sig.data, &sig.size),
      kOK);
  WriteFile(dir_.File("sig1"), sig.str());
  EXPECT_NE(Ok("pkeyutl -verify -pubin -inkey " + F("spki") + " -pkeyopt digest:sha1 -in " +
               F("digest") + " -sigfile " + F("sig1"))
                .find("Verified Successfully"),
            std::string::npos);

  // Signed there, verified here.
  Ok("pkeyutl -sign -inkey " + F("key") + " -pkeyopt digest:sha1 -in " + F("digest") + " -out " +
     F("sig2"));
  std::string sig2 = ReadFile(dir_.File("sig2"));
  EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), CryptoHash_SHA_1,
                             reinterpret_cast<const uint8 *>(sig2.data()), sig2.size()),
            kOK);
  EXPECT_EQ(sig2, sig.str());
}

}  // namespace
