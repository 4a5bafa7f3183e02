/*
 * Loads the host's libcrypto and libssl through SSLLoadSharedLibrary, then checks the function
 * pointers it leaves behind, both directly and through the __wrap_ functions that call them. The
 * cases that must stop the program do their loading inside EXPECT_DEATH, so neither the abort nor
 * what was bound there reaches the test process.
 */
#include "sslLoader.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "log.h"
#include "logCapture.h"
#include "panic.h"

namespace {

using testSupport::DiagnosticsToStderr;
using testSupport::LogCapture;

TEST(SSLLoader, BindsTheHostLibrariesAndLogsWhatIsMissing) {
  EXPECT_EQ(kSSLNumBoundFunctions, 148);
  LogCapture log;
  Bool useSystem = TRUE;
  SSLLoadSharedLibrary(NULL, &useSystem, TRUE);
  EXPECT_TRUE(useSystem);
  EXPECT_NE(libcryptoHandle, nullptr);
  EXPECT_NE(libsslHandle, nullptr);
  EXPECT_TRUE(log.Logged("Using system libcrypto, version 30"));
  // Bound from both libraries; the guards call through.
  ASSERT_NE(ERR_peek_errorFn, nullptr);
  ASSERT_NE(SSL_newFn, nullptr);
  // Empties this thread's error queue first, so that zero is the right answer whatever loading
  // left in it.
  ERR_clear_error();
  EXPECT_EQ(__wrap_ERR_peek_error(), 0ul);
  EXPECT_EQ(__wrap_RAND_status(), RAND_status());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned char expect[SHA256_DIGEST_LENGTH];
  // SHA256 returns its output pointer, so this also checks that the wrapper hands the result back.
  EXPECT_EQ(__wrap_SHA256(reinterpret_cast<const unsigned char *>("abc"), 3, digest), digest);
  SHA256(reinterpret_cast<const unsigned char *>("abc"), 3, expect);
  EXPECT_EQ(memcmp(digest, expect, sizeof digest), 0);
  // Functions the host's libraries no longer have stay unbound.
  EXPECT_EQ(FIPS_modeFn, nullptr);
  EXPECT_EQ(SSLv3_methodFn, nullptr);
  EXPECT_TRUE(log.Logged("DLSYM: Failed to resolve FIPS_mode: "));
  EXPECT_TRUE(log.Logged("DLSYM: Failed to resolve SSLv2_method: "));
}

TEST(SSLLoader, UnboundFunctionStopsTheProgram) {
  EXPECT_DEATH(
      {
        DiagnosticsToStderr();
        Bool useSystem = TRUE;
        SSLLoadSharedLibrary(NULL, &useSystem, TRUE);
        (void)__wrap_FIPS_mode();
      },
      "SSL wrapper: invoked uninitialized function FIPS_mode!");
}

TEST(SSLLoader, NotUsingTheSystemLibrariesStopsTheProgram) {
  EXPECT_DEATH(
      {
        DiagnosticsToStderr();
        Bool useSystem = FALSE;
        SSLLoadSharedLibrary(NULL, &useSystem, TRUE);
      },
      "NOT_IMPLEMENTED");
  // A library that cannot be opened gives a null handle and the process goes on.
  EXPECT_EQ(SSLOpenLibrary("libno-such-library.so.0"), nullptr);
}

}  // namespace
