// Texts of the key safe error codes.

#include <cstring>

#include "keySafe.h"
#include "msg.h"

namespace {

// Indexed directly by error code, so the order must follow the KEYSAFE_ERROR values, starting with
// success at 0.
constexpr const char *kErrorTexts[] = {
    MSG_MAGIC "(msg.keysafe.success)The operation completed successfully",
    MSG_MAGIC "(msg.keysafe.mem)Memory exhausted",
    MSG_MAGIC "(msg.keysafe.failed)Cryptography failed",
    MSG_MAGIC "(msg.keysafe.needKey)Required key was not supplied",
    MSG_MAGIC "(msg.keysafe.badFormat)Import data format not recognized",
    MSG_MAGIC "(msg.keysafe.unknown)Unknown error",
    MSG_MAGIC "(msg.keysafe.locked)Operation not valid on locked key safe",
    MSG_MAGIC "(msg.keysafe.empty)Key safe contains no locators",
    MSG_MAGIC "(msg.keysafe.io)I/O error",
    MSG_MAGIC "(msg.keysafe.locator)Key locator error",
    MSG_MAGIC "(msg.keysafe.param)Bad parameter",
};
// Catches a code added without a text, or the reverse, but not two texts in the wrong order.
static_assert(ARRAYSIZE(kErrorTexts) == KEYSAFE_ERROR_PARAM + 1);

constexpr const char kUnknownText[] = MSG_MAGIC "(msg.keysafe.inval)Unknown KeySafe error";

}  // namespace

// Codes past the table get the fallback text: with 11 entries, 10 is the last valid index and 11
// is unknown.
const char *KeySafeError_ToMsgString(KeySafeError err) {
  return err < ARRAYSIZE(kErrorTexts) ? kErrorTexts[err] : kUnknownText;
}

// Skips the message id, so "(msg.keysafe.io)I/O error" gives "I/O error". The fallback text needs
// an id too, or the search would return NULL. The result points into static text and must not be
// freed.
const char *KeySafeError_ToString(KeySafeError err) {
  // Every text of the table carries a message id ending in ')'.
  return strchr(KeySafeError_ToMsgString(err), ')') + 1;
}
