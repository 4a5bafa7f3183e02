// Texts of the crypto error codes.

#include "cryptoError.h"

#include <cstring>

#include "msg.h"

namespace {

// Indexed directly by error code, so the entries must stand in the order of the code values,
// starting at 0 for success.
constexpr const char *kErrorTexts[] = {
    MSG_MAGIC "(msg.crypto.success)The operation completed successfully",
    MSG_MAGIC "(msg.crypto.failed)Cryptographic operation failed",
    MSG_MAGIC "(msg.crypto.algorithm)The specified algorithm is unknown",
    MSG_MAGIC "(msg.crypto.buffer)Input or output buffer invalid size",
    MSG_MAGIC "(msg.crypto.invalid)Invalid operation",
    MSG_MAGIC "(msg.crypto.mem)Memory exhausted",
    MSG_MAGIC "(msg.crypto.password)Password required for operation",
    MSG_MAGIC "(msg.crypto.badPass)Wrong password supplied",
    MSG_MAGIC "(msg.crypto.io)I/O error",
    MSG_MAGIC "(msg.crypto.unknown)Unknown error",
    MSG_MAGIC "(msg.crypto.name)Name not found in dictionary",
    MSG_MAGIC "(msg.crypto.noCrypto)Cryptography not supported",
    MSG_MAGIC "(msg.crypto.fipsSelfTestFailure)FIPS self-test failure",
    MSG_MAGIC "(msg.crypto.fipsIntegrity)FIPS file integrity check failed",
    MSG_MAGIC "(msg.crypto.fipsCRNGTFailure)FIPS CRNG test failure",
    MSG_MAGIC "(msg.crypto.lockFailure)Locking failure",
    MSG_MAGIC "(msg.crypto.keyForm)No key in a form that is read: an RSA public key is read "
              "in the PKCS#1 form (\"BEGIN RSA PUBLIC KEY\", as openssl rsa -RSAPublicKey_out "
              "writes it)",
};
// Ties the table's length to the last code. It checks the count only, so two swapped entries would
// still compile.
static_assert(ARRAYSIZE(kErrorTexts) == CRYPTO_ERROR_KEY_FORM_NOT_READ + 1);

constexpr const char kUnknownText[] =
    MSG_MAGIC "(msg.crypto.crypto.unknown)Unknown cryptographic error";

}  // namespace

// Codes past the table get the fallback text. With 17 entries, code 16 is the last with its own
// text and 17 is the first without.
const char *CryptoError_ToMsgString(CryptoError err) {
  return err < ARRAYSIZE(kErrorTexts) ? kErrorTexts[err] : kUnknownText;
}

// Returns a pointer into the same constant text, just past the message id, so there is nothing to
// free.
const char *CryptoError_ToString(CryptoError err) {
  const char *text = CryptoError_ToMsgString(err);
  if (strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
    // The first ')' ends the id. The key form text has another one at its end, so searching from
    // the back would return an empty string.
    const char *close = strchr(text + MSG_MAGIC_LEN, ')');
    if (close != NULL) {
      return close + 1;
    }
  }
  return text;
}
