/*
 * Checks ring calls on empty and NULL rings, and the lookup of texts for error codes. The ring
 * test creates and destroys its own ring, while the error test walks a table and needs no ring, so
 * the two share no state.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "keySafe.h"

namespace {

TEST(KeySafeUserRingTest, NewRingIsEmptyAndRefusesKeysWithLocatorError) {
  KeySafeUserRing *ring = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(KeySafeUserRing_IsEmpty(ring));
  EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, "secret"), (KeySafeError)KEYSAFE_ERROR_LOCATOR);
  EXPECT_EQ(KeySafeUserRing_AddKey(ring, NULL), (KeySafeError)KEYSAFE_ERROR_LOCATOR);
  EXPECT_EQ(KeySafeUserRing_GetNumKeys(ring), 0u);
  KeySafeUserRing_Destroy(ring);
  // NULL is a valid argument here: Destroy returns at once, and IsEmpty sees zero keys.
  KeySafeUserRing_Destroy(NULL);
  EXPECT_TRUE(KeySafeUserRing_IsEmpty(NULL));
}

TEST(KeySafeErrorTest, EveryCodeHasItsTextAndEnglishPart) {
  // The last two rows are not named codes; both must fall back to the same "inval" text.
  const struct {
    KeySafeError err;
    const char *msgString;
  } kTexts[] = {
      {KEYSAFE_ERROR_SUCCESS, "@&!*@*@(msg.keysafe.success)The operation completed successfully"},
      {KEYSAFE_ERROR_MEM, "@&!*@*@(msg.keysafe.mem)Memory exhausted"},
      {KEYSAFE_ERROR_FAILED, "@&!*@*@(msg.keysafe.failed)Cryptography failed"},
      {KEYSAFE_ERROR_NEED_KEY, "@&!*@*@(msg.keysafe.needKey)Required key was not supplied"},
      {KEYSAFE_ERROR_BAD_FORMAT, "@&!*@*@(msg.keysafe.badFormat)Import data format not recognized"},
      {KEYSAFE_ERROR_UNKNOWN, "@&!*@*@(msg.keysafe.unknown)Unknown error"},
      {KEYSAFE_ERROR_LOCKED, "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe"},
      {KEYSAFE_ERROR_EMPTY, "@&!*@*@(msg.keysafe.empty)Key safe contains no locators"},
      {KEYSAFE_ERROR_IO, "@&!*@*@(msg.keysafe.io)I/O error"},
      {KEYSAFE_ERROR_LOCATOR, "@&!*@*@(msg.keysafe.locator)Key locator error"},
      {KEYSAFE_ERROR_PARAM, "@&!*@*@(msg.keysafe.param)Bad parameter"},
      {11, "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error"},
      {0xFFFFFFFF, "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error"},
  };
  for (const auto &t : kTexts) {
    SCOPED_TRACE(t.err);
    EXPECT_STREQ(KeySafeError_ToMsgString(t.err), t.msgString);
    // The English part starts after the first ')': "@&!*@*@(msg.keysafe.mem)Memory exhausted"
    // gives "Memory exhausted". A message id containing ')' would break this.
    EXPECT_STREQ(KeySafeError_ToString(t.err), strchr(t.msgString, ')') + 1);
  }
}

}  // namespace
