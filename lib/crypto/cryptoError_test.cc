/*
 * Checks the two texts of each crypto error code: the full message string with its id, and the
 * English part after it. A table pairs codes with the full strings, and the English part is worked
 * out from the same entry, so both functions are tested against one source. Two codes outside the
 * known range stand at the end of the table and must give the fallback text.
 */
#include "cryptoError.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct ErrorText {
  CryptoError err;
  const char *msgString;
};

// The marker before each id is spelled out here instead of taken from MSG_MAGIC, so a change to
// the macro makes the test fail.
const ErrorText kTexts[] = {
    {CRYPTO_ERROR_SUCCESS, "@&!*@*@(msg.crypto.success)The operation completed successfully"},
    {CRYPTO_ERROR_OPERATION_FAILED, "@&!*@*@(msg.crypto.failed)Cryptographic operation failed"},
    {CRYPTO_ERROR_UNKNOWN_ALGORITHM,
     "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown"},
    {CRYPTO_ERROR_BAD_BUFFER_SIZE, "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size"},
    {CRYPTO_ERROR_INVALID_OPERATION, "@&!*@*@(msg.crypto.invalid)Invalid operation"},
    {CRYPTO_ERROR_NOMEM, "@&!*@*@(msg.crypto.mem)Memory exhausted"},
    {CRYPTO_ERROR_NEED_PASSWORD, "@&!*@*@(msg.crypto.password)Password required for operation"},
    {CRYPTO_ERROR_BAD_PASSWORD, "@&!*@*@(msg.crypto.badPass)Wrong password supplied"},
    {CRYPTO_ERROR_IOERROR, "@&!*@*@(msg.crypto.io)I/O error"},
    {CRYPTO_ERROR_UNKNOWN_ERROR, "@&!*@*@(msg.crypto.unknown)Unknown error"},
    {CRYPTO_ERROR_NAME_NOT_FOUND, "@&!*@*@(msg.crypto.name)Name not found in dictionary"},
    {CRYPTO_ERROR_NO_CRYPTO, "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported"},
    {CRYPTO_ERROR_FIPS_SELF_TEST_FAILURE,
     "@&!*@*@(msg.crypto.fipsSelfTestFailure)FIPS self-test failure"},
    {CRYPTO_ERROR_FIPS_INTEGRITY,
     "@&!*@*@(msg.crypto.fipsIntegrity)FIPS file integrity check failed"},
    {CRYPTO_ERROR_FIPS_CRNGT_FAILURE, "@&!*@*@(msg.crypto.fipsCRNGTFailure)FIPS CRNG test failure"},
    {CRYPTO_ERROR_LOCK_FAILURE, "@&!*@*@(msg.crypto.lockFailure)Locking failure"},
    {CRYPTO_ERROR_KEY_FORM_NOT_READ,
     "@&!*@*@(msg.crypto.keyForm)No key in a form that is read: an RSA public key is read in "
     "the PKCS#1 form (\"BEGIN RSA PUBLIC KEY\", as openssl rsa -RSAPublicKey_out writes it)"},
    {17, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error"},
    {0xFFFFFFFF, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error"},
};

TEST(CryptoErrorTest, EveryCodeHasItsTextAndEnglishPart) {
  for (const ErrorText &t : kTexts) {
    SCOPED_TRACE(t.err);
    EXPECT_STREQ(CryptoError_ToMsgString(t.err), t.msgString);
    // The English part starts after the first ')', which holds for the key form text too, although
    // its English part contains parentheses of its own.
    EXPECT_STREQ(CryptoError_ToString(t.err), strchr(t.msgString, ')') + 1);
  }
}

// Uses bare numbers and literal texts, which pins the value 7 for the wrong password and 17 as the
// first unknown code.
TEST(CryptoErrorTest, EnglishTextsOfWrongPasswordAndUnknownCode) {
  EXPECT_STREQ(CryptoError_ToString(7), "Wrong password supplied");
  EXPECT_STREQ(CryptoError_ToString(17), "Unknown cryptographic error");
}

}  // namespace
