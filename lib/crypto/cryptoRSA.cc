// RSA keys on the host library's key objects: generation, OAEP encryption
// (SHA-1, empty label), PKCS #1 v1.5 signatures over SHA-1 digests, and PEM
// text in and out.
//
// Stored form (keyData): a key with its private half is an unencrypted
// PKCS #8 "PRIVATE KEY" PEM text, a public key a PKCS #1 "RSA PUBLIC KEY"
// PEM text. Reading accepts RSA keys only: the host library's readers also
// take other key types and "PUBLIC KEY" texts, so the key type and the PEM
// label are checked here.
//
// The host library never prompts: every read passes a password callback
// that fails when no password was given.

#include "cryptoRSA.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoHolders.h"
#include "cryptoKey.h"
#include "cryptoRSARand.h"
#include "log.h"
#include "panic.h"
#include "ssl.h"

namespace {

const char kDefaultLibDir[] = "/Library/Application Support/Tarnex Pellix";
const char kLibDirName[] = "libdir";
const char kRSAPublicLabel[] = "RSA PUBLIC KEY";

// OAEP with SHA-1 takes 42 bytes of the modulus: inputs must be shorter
// than the modulus less 41 bytes.
constexpr size_t kOAEPLimit = 41;
// Iterations of the password-based key of an encrypted PKCS #8 text.
constexpr int kPKCS8Iterations = 2048;

void StartLibrary() {
  SSL_Init(NULL, kDefaultLibDir, kLibDirName);
}

EVP_PKEY *KeyOf(const CryptoKey *key) {
  return static_cast<EVP_PKEY *>(key->priv);
}

// The password of a host library read, or none.
struct PasswordRequest {
  const char *password;
  bool asked;  // the text was encrypted
};

int PasswordCallback(char *buf, int size, int rwflag, void *u) {
  (void)rwflag;
  PasswordRequest *req = static_cast<PasswordRequest *>(u);
  req->asked = true;
  if (req->password == NULL) {
    return -1;
  }
  size_t n = strlen(req->password);
  if (size < 0 || n > (size_t)size) {
    return -1;
  }
  memcpy(buf, req->password, n);
  return (int)n;
}

// A memory BIO whose buffer is zeroed before it is freed.
class MemBio {
 public:
  // An empty buffer to write to.
  MemBio() : bio_(BIO_new(BIO_s_mem())) {}
  // A read-only view of `size` bytes of `text`.
  MemBio(const void *text, size_t size)
      : bio_(size > INT_MAX ? NULL : BIO_new_mem_buf(text, (int)size)), readOnly_(true) {}
  ~MemBio() {
    if (bio_ != NULL && !readOnly_) {
      BUF_MEM *bm = NULL;
      BIO_get_mem_ptr(bio_, &bm);
      if (bm != NULL && bm->data != NULL) {
        OPENSSL_cleanse(bm->data, bm->max);
      }
    }
    BIO_free(bio_);
  }
  MemBio(const MemBio &) = delete;
  MemBio &operator=(const MemBio &) = delete;
  BIO *get() const { return bio_; }

  // The written bytes as a new NUL-terminated buffer (*size excludes the
  // NUL); CRYPTO_ERROR_NOMEM.
  CryptoError Copy(char **text, size_t *size) const {
    BUF_MEM *bm = NULL;
    BIO_get_mem_ptr(bio_, &bm);
    size_t n = bm == NULL ? 0 : bm->length;
    char *copy = static_cast<char *>(Crypto_Alloc(n + 1));
    if (copy == NULL) {
      return CRYPTO_ERROR_NOMEM;
    }
    if (n > 0) {
      memcpy(copy, bm->data, n);
    }
    copy[n] = '\0';
    *text = copy;
    *size = n;
    return CRYPTO_ERROR_SUCCESS;
  }

 private:
  BIO *bio_;
  bool readOnly_ = false;
};

typedef CryptoHolder<EVP_PKEY, EVP_PKEY_free> PKeyHolder;

// Logs `line` (a format whose one conversion is the host library's latest
// error code), clears the host library's errors and gives `err`.
CryptoError HostFailure(const char *line, CryptoError err) {
  Log(line, (unsigned)ERR_peek_last_error());
  ERR_clear_error();
  return err;
}

// The first RSA private key of a PEM text (PKCS #8, encrypted PKCS #8 or
// the traditional form); NULL for none or another key type.
EVP_PKEY *ReadPrivatePEM(BIO *bio, PasswordRequest *req) {
  EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, NULL, PasswordCallback, req);
  if (pkey != NULL && !EVP_PKEY_is_a(pkey, "RSA")) {
    EVP_PKEY_free(pkey);
    pkey = NULL;
  }
  return pkey;
}

// The first "RSA PUBLIC KEY" block of a PEM text; NULL for none.
EVP_PKEY *ReadPublicPEM(BIO *bio, PasswordRequest *req) {
  unsigned char *der = NULL;
  long derLen = 0;
  char *name = NULL;
  EVP_PKEY *pkey = NULL;
  if (PEM_bytes_read_bio(&der, &derLen, &name, kRSAPublicLabel, bio, PasswordCallback, req) == 1) {
    const unsigned char *p = der;
    pkey = d2i_PublicKey(EVP_PKEY_RSA, NULL, &p, derLen);
    if (pkey != NULL && p != der + derLen) {
      EVP_PKEY_free(pkey);
      pkey = NULL;
    }
  }
  OPENSSL_free(der);
  OPENSSL_free(name);
  return pkey;
}

// Writes the PKCS #1 public key PEM of `pkey`; FALSE on failure.
bool WritePublicPEM(BIO *bio, EVP_PKEY *pkey) {
  unsigned char *der = NULL;
  int derLen = i2d_PublicKey(pkey, &der);
  bool ok = derLen > 0 && PEM_write_bio(bio, kRSAPublicLabel, "", der, derLen) > 0;
  OPENSSL_free(der);
  return ok;
}

// Writes the PKCS #8 private key PEM of `pkey`, encrypted with AES-128-CBC
// under a PBKDF2 key (HMAC-SHA-1, as older readers expect) when a password
// is given. CRYPTO_ERROR_NOMEM when the PKCS #8 record cannot be made,
// CRYPTO_ERROR_OPERATION_FAILED when encrypting or writing fails.
CryptoError WritePrivatePEM(BIO *bio, EVP_PKEY *pkey, const char *password) {
  PKCS8_PRIV_KEY_INFO *p8inf = EVP_PKEY2PKCS8(pkey);
  if (p8inf == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  bool ok;
  if (password == NULL) {
    ok = PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio, p8inf) == 1;
  } else {
    X509_ALGOR *pbe =
        PKCS5_pbe2_set_iv(EVP_aes_128_cbc(), kPKCS8Iterations, NULL, 0, NULL, NID_hmacWithSHA1);
    size_t len = strlen(password);
    X509_SIG *p8 =
        pbe == NULL || len > INT_MAX ? NULL : PKCS8_set0_pbe(password, (int)len, p8inf, pbe);
    if (p8 == NULL) {
      X509_ALGOR_free(pbe);
    }
    ok = p8 != NULL && PEM_write_bio_PKCS8(bio, p8) == 1;
    X509_SIG_free(p8);
  }
  PKCS8_PRIV_KEY_INFO_free(p8inf);
  return ok ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

size_t ModulusBytes(EVP_PKEY *pkey) {
  int n = EVP_PKEY_get_size(pkey);
  return n > 0 ? (size_t)n : 0;
}

bool SupportedBits(size_t bits) {
  return bits == 512 || bits == 1024 || bits == 2048 || bits == 4096;
}

}  // namespace

CryptoError CryptoRSA_InitKey(CryptoKey *key) {
  StartLibrary();
  if (!CryptoFips_FipsModeEnabled()) {
    CryptoRSAInstallRandMethod();
  }
  key->hasPrivateKey = FALSE;
  MemBio bio(key->keyData, key->keyDataSize);
  if (bio.get() == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  PasswordRequest req = {.password = NULL, .asked = false};
  EVP_PKEY *pkey = ReadPrivatePEM(bio.get(), &req);
  if (pkey != NULL) {
    key->hasPrivateKey = TRUE;
  } else {
    MemBio again(key->keyData, key->keyDataSize);
    if (again.get() == NULL) {
      ERR_clear_error();
      return CRYPTO_ERROR_NOMEM;
    }
    pkey = ReadPublicPEM(again.get(), &req);
  }
  ERR_clear_error();
  if (pkey == NULL) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  key->priv = pkey;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoRSA_GenerateKey(const CryptoCipher *cipher, uint8 **keyData,
                                  size_t *keyDataSize) {
  *keyData = NULL;
  *keyDataSize = 0;
  unsigned bits;
  if (strcmp(cipher->name, "RSA-512") == 0) {
    bits = 512;
  } else if (strcmp(cipher->name, "RSA-1024") == 0) {
    bits = 1024;
  } else if (strcmp(cipher->name, "RSA-2048") == 0) {
    bits = 2048;
  } else if (strcmp(cipher->name, "RSA-4096") == 0) {
    bits = 4096;
  } else {
    NOT_REACHED();
  }
  StartLibrary();
  CryptoRSAInstallRandMethod();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(NULL, "RSA", NULL);
  if (ctx == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  PKeyHolder key;
  bool ok = EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits) == 1 &&
            EVP_PKEY_generate(ctx, &key.p) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  MemBio bio;
  if (bio.get() == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = WritePrivatePEM(bio.get(), key.p, NULL);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = bio.Copy(reinterpret_cast<char **>(keyData), keyDataSize);
  }
  ERR_clear_error();
  return err;
}

CryptoError CryptoRSA_GetPublicKey(const CryptoKey *key, uint8 **keyData, size_t *keyDataSize) {
  *keyData = NULL;
  *keyDataSize = 0;
  MemBio bio;
  if (bio.get() == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = WritePublicPEM(bio.get(), KeyOf(key))
                        ? bio.Copy(reinterpret_cast<char **>(keyData), keyDataSize)
                        : CRYPTO_ERROR_OPERATION_FAILED;
  ERR_clear_error();
  return err;
}

void CryptoRSA_FreeKey(CryptoKey *key) {
  // The host library zeroes the key's numbers as it frees them.
  EVP_PKEY_free(KeyOf(key));
  key->priv = NULL;
}

namespace {

// Runs `op` (which sets up the context it is given and writes at most
// *len bytes) on a new context of the key, into a new modulus-length
// buffer. With `fullLength` the output must fill the buffer. Bytes past
// the output are zero.
template <typename Op>
CryptoError IntoModulusBuffer(const CryptoKey *key, bool fullLength, Op op, uint8 **out,
                              size_t *outSize) {
  size_t modulus = ModulusBytes(KeyOf(key));
  CryptoHolder<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx;
  ctx.p = EVP_PKEY_CTX_new(KeyOf(key), NULL);
  CryptoSecret buf;
  if (ctx.p == NULL || !buf.Allocate(modulus)) {
    return CRYPTO_ERROR_NOMEM;
  }
  size_t len = modulus;
  bool ok = op(ctx.p, buf.data, &len) && (fullLength ? len == modulus : len <= modulus);
  ERR_clear_error();
  if (!ok) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  OPENSSL_cleanse(buf.data + len, modulus - len);
  buf.Release(out, outSize);
  *outSize = len;
  return CRYPTO_ERROR_SUCCESS;
}

bool SetOAEP(EVP_PKEY_CTX *ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1;
}

bool IsSHA1(const CryptoHash *hash) {
  return hash != NULL && strcmp(hash->name, "SHA-1") == 0;
}

// PKCS #1 v1.5 padding over SHA-1 digests.
bool SetSignature(EVP_PKEY_CTX *ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1;
}

}  // namespace

CryptoError CryptoRSA_PKEncrypt(const CryptoKey *key, const uint8 *in, size_t size, uint8 **out,
                                size_t *outSize) {
  *out = NULL;
  *outSize = 0;
  size_t modulus = ModulusBytes(KeyOf(key));
  if (modulus <= kOAEPLimit || size >= modulus - kOAEPLimit) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  return IntoModulusBuffer(
      key, true,
      [in, size](EVP_PKEY_CTX *ctx, uint8 *buf, size_t *len) {
        return EVP_PKEY_encrypt_init(ctx) == 1 && SetOAEP(ctx) &&
               EVP_PKEY_encrypt(ctx, buf, len, in, size) == 1;
      },
      out, outSize);
}

CryptoError CryptoRSA_PKDecrypt(const CryptoKey *key, const uint8 *in, size_t *size, uint8 **out,
                                size_t *outSize) {
  *out = NULL;
  *outSize = 0;
  size_t modulus = ModulusBytes(KeyOf(key));
  if (modulus == 0 || *size < modulus) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  *size = modulus;
  return IntoModulusBuffer(
      key, false,
      [in, modulus](EVP_PKEY_CTX *ctx, uint8 *buf, size_t *len) {
        return EVP_PKEY_decrypt_init(ctx) == 1 && SetOAEP(ctx) &&
               EVP_PKEY_decrypt(ctx, buf, len, in, modulus) == 1;
      },
      out, outSize);
}

CryptoError CryptoRSA_Sign(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                           size_t digestSize, uint8 **signature, size_t *signatureSize) {
  *signature = NULL;
  *signatureSize = 0;
  if (!IsSHA1(hash)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  return IntoModulusBuffer(
      key, true,
      [digest, digestSize](EVP_PKEY_CTX *ctx, uint8 *buf, size_t *len) {
        return EVP_PKEY_sign_init(ctx) == 1 && SetSignature(ctx) &&
               EVP_PKEY_sign(ctx, buf, len, digest, digestSize) == 1;
      },
      signature, signatureSize);
}

CryptoError CryptoRSA_Verify(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                             size_t digestSize, const uint8 *signature, size_t signatureSize) {
  if (!IsSHA1(hash)) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  CryptoHolder<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx;
  ctx.p = EVP_PKEY_CTX_new(KeyOf(key), NULL);
  if (ctx.p == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  bool ok = EVP_PKEY_verify_init(ctx.p) == 1 && SetSignature(ctx.p) &&
            EVP_PKEY_verify(ctx.p, signature, signatureSize, digest, digestSize) == 1;
  ERR_clear_error();
  return ok ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoRSA_Import(const char *text, size_t size, const char *password, CryptoKey **key) {
  *key = NULL;
  StartLibrary();
  MemBio in(text, size);
  MemBio again(text, size);
  if (in.get() == NULL || again.get() == NULL) {
    return HostFailure("CryptoRSA_Import: call to BIO_new_mem_buf failed, error code = 0x%x\n",
                       CRYPTO_ERROR_NOMEM);
  }
  // No password is the empty one: an encrypted key read without one fails
  // as under a wrong one (CryptoRSA_IsEncryptedPEM tells the two apart).
  PasswordRequest req = {.password = password != NULL ? password : "", .asked = false};
  PKeyHolder pkey;
  pkey.p = ReadPrivatePEM(in.get(), &req);
  bool hasPrivate = pkey.p != NULL;
  if (!hasPrivate) {
    pkey.p = ReadPublicPEM(again.get(), &req);
  }
  if (pkey.p == NULL) {
    return HostFailure(
        "CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%x\n",
        CRYPTO_ERROR_OPERATION_FAILED);
  }
  MemBio out;
  if (out.get() == NULL) {
    return HostFailure("CryptoRSA_Import: call to BIO_new failed, error code = 0x%x\n",
                       CRYPTO_ERROR_NOMEM);
  }
  CryptoError err = hasPrivate                          ? WritePrivatePEM(out.get(), pkey.p, NULL)
                    : WritePublicPEM(out.get(), pkey.p) ? CRYPTO_ERROR_SUCCESS
                                                        : CRYPTO_ERROR_OPERATION_FAILED;
  if (err == CRYPTO_ERROR_NOMEM) {
    return HostFailure("CryptoRSA_Import: call to EVP_PKEY_new, error code = 0x%x\n", err);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    return HostFailure(hasPrivate ? "CryptoRSA_Import: call to PEM_write_bio_PKCS8PrivateKey, "
                                    "error code = 0x%x\n"
                                  : "CryptoRSA_Import: call to PEM_write_bio_RSAPublicKey, error "
                                    "code = 0x%x\n",
                       err);
  }
  ERR_clear_error();
  size_t bits = ModulusBytes(pkey.p) * 8;
  if (!SupportedBits(bits)) {
    Log("CryptoRSA_Import: bit number not supported.\n");
    return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  char name[16];
  snprintf(name, sizeof name, "RSA-%u", (unsigned)bits);
  const CryptoCipher *cipher;
  if (CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
    Log("CryptoRSA_Import: CryptoCipher_FromString failed.\n");
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  BUF_MEM *bm = NULL;
  BIO_get_mem_ptr(out.get(), &bm);
  if (bm == NULL || CryptoKey_Create(cipher, reinterpret_cast<const uint8 *>(bm->data), bm->length,
                                     key) != CRYPTO_ERROR_SUCCESS) {
    Log("CryptoRSA_Import: CryptoKey_Create failed.\n");
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return CRYPTO_ERROR_SUCCESS;
}

Bool CryptoRSA_IsEncryptedPEM(const char *text, size_t size) {
  StartLibrary();
  MemBio in(text, size);
  if (in.get() == NULL) {
    ERR_clear_error();
    return FALSE;
  }
  // The host library asks for a pass phrase only when it meets an
  // encrypted key; none is given, so nothing is decrypted or prompted for.
  PasswordRequest req = {.password = NULL, .asked = false};
  PKeyHolder pkey;
  pkey.p = ReadPrivatePEM(in.get(), &req);
  ERR_clear_error();
  return req.asked && pkey.p == NULL ? TRUE : FALSE;
}

uint32 CryptoRSA_PEMRounds(const char *text, size_t size) {
  StartLibrary();
  MemBio in(text, size);
  if (in.get() == NULL) {
    ERR_clear_error();
    return 0;
  }
  // Only the structure is read: nothing is derived or decrypted.
  X509_SIG *p8 = PEM_read_bio_PKCS8(in.get(), NULL, NULL, NULL);
  uint64 rounds = 0;
  if (p8 != NULL) {
    const X509_ALGOR *alg = NULL;
    X509_SIG_get0(p8, &alg, NULL);
    const ASN1_INTEGER *iter = NULL;
    PBE2PARAM *pbe2 = NULL;
    PBKDF2PARAM *kdf = NULL;
    PBEPARAM *pbe = NULL;
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
      pbe2 = static_cast<PBE2PARAM *>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
      if (pbe2 != NULL && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
        kdf = static_cast<PBKDF2PARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
        iter = kdf != NULL ? kdf->iter : NULL;
      }
    } else {
      pbe = static_cast<PBEPARAM *>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
      iter = pbe != NULL ? pbe->iter : NULL;
    }
    // A count that is no non-negative 64-bit number is as many as can be.
    if (iter != NULL && ASN1_INTEGER_get_uint64(&rounds, iter) != 1) {
      rounds = UINT64_MAX;
    }
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    PBEPARAM_free(pbe);
    X509_SIG_free(p8);
  }
  ERR_clear_error();
  return rounds > UINT32_MAX ? UINT32_MAX : (uint32)rounds;
}

CryptoError CryptoRSA_WhyNotRead(const char *text, size_t size, const char *password) {
  StartLibrary();
  PasswordRequest req = {.password = password != NULL ? password : "", .asked = false};
  CryptoError why = CRYPTO_ERROR_SUCCESS;
  MemBio in(text, size);
  MemBio again(text, size);
  if (in.get() != NULL && again.get() != NULL) {
    // Any key type: a key of another type that decrypts is no password
    // fault.
    PKeyHolder privateKey;
    privateKey.p = PEM_read_bio_PrivateKey(in.get(), NULL, PasswordCallback, &req);
    PKeyHolder publicKeyInfo;
    if (req.asked && privateKey.p == NULL) {
      why = password == NULL ? CRYPTO_ERROR_NEED_PASSWORD : CRYPTO_ERROR_BAD_PASSWORD;
    } else if ((publicKeyInfo.p = PEM_read_bio_PUBKEY(again.get(), NULL, PasswordCallback, &req)) !=
               NULL) {
      why = CRYPTO_ERROR_KEY_FORM_NOT_READ;
    }
  }
  ERR_clear_error();
  return why;
}

CryptoError CryptoRSA_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *size) {
  *text = NULL;
  *size = 0;
  StartLibrary();
  MemBio in(key->keyData, key->keyDataSize);
  if (in.get() == NULL) {
    return HostFailure("CryptoKey_PEMExport: call to BIO_new_mem_buf failed, error code = 0x%x\n",
                       CRYPTO_ERROR_NOMEM);
  }
  PasswordRequest req = {.password = NULL, .asked = false};
  PKeyHolder pkey;
  pkey.p = key->hasPrivateKey ? ReadPrivatePEM(in.get(), &req) : ReadPublicPEM(in.get(), &req);
  if (pkey.p == NULL) {
    return HostFailure(key->hasPrivateKey ? "CryptoKey_PEMExport: call to "
                                            "PEM_read_bio_RSAPrivateKey failed, error code = "
                                            "0x%x\n"
                                          : "CryptoKey_PEMExport: call to "
                                            "PEM_read_bio_RSAPublicKey failed, error code = 0x%x\n",
                       CRYPTO_ERROR_OPERATION_FAILED);
  }
  MemBio out;
  if (out.get() == NULL) {
    return HostFailure("CryptoKey_PEMExport: call to BIO_new failed, error code = 0x%x\n",
                       CRYPTO_ERROR_NOMEM);
  }
  // A public key is never encrypted.
  CryptoError err = key->hasPrivateKey ? WritePrivatePEM(out.get(), pkey.p, password)
                    : WritePublicPEM(out.get(), pkey.p) ? CRYPTO_ERROR_SUCCESS
                                                        : CRYPTO_ERROR_OPERATION_FAILED;
  if (err == CRYPTO_ERROR_OPERATION_FAILED) {
    return HostFailure(key->hasPrivateKey
                           ? "CryptoKey_PEMExport: call to "
                             "PEM_write_bio_PKCS8PrivateKey failed, error code = "
                             "0x%x\n"
                           : "CryptoKey_PEMExport: call to "
                             "PEM_write_bio_RSAPublicKey failed, error code = 0x%x\n",
                       err);
  }
  ERR_clear_error();
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  return out.Copy(text, size);
}
