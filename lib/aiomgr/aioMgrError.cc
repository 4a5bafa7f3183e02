// Texts of the I/O manager errors.

#include <cstring>

#include "aioMgr.h"
#include "cryptoError.h"
#include "fileIO.h"
#include "msg.h"
#include "tempForFileIO.h"

namespace {

// Texts of the error types that carry no detail, by type; NULL for the
// types whose text comes from their detail or the default.
constexpr const char *kTypeTexts[AIOERR_LAST] = {
    MSG_MAGIC "(msg.aiomgr.success)The command completed successfully",
    MSG_MAGIC "(msg.aiomgr.async)Command completes asynchronously",
    NULL,  // AIOERR_SYSTEM
    NULL,  // AIOERR_FILEIO
    NULL,  // AIOERR_CRYPTO
    MSG_MAGIC "(msg.aiomgr.invalid)Invalid IO manager type",
    MSG_MAGIC "(msg.aiomgr.sectorcheck)Disk sector size check failed",
    NULL,  // AIOERR_NBD
    NULL,  // AIOERR_TARNEX
    MSG_MAGIC "(msg.aiomgr.endoffile)Read beyond the end of file",
    MSG_MAGIC "(msg.aiomgr.corrupt)Data corruption detected",
    MSG_MAGIC "(msg.aiomgr.rdonly)Cannot write read-only file",
    MSG_MAGIC "(msg.aiomgr.authd)Failed to open file using authd",
};

constexpr const char kUnknownText[] = MSG_MAGIC "(msg.aiomgr.unknown)Invalid IO Manager error";

}  // namespace

const char *AIOMgr_Err2MsgString(AIOMgrError err) {
  AIOMgrErrorType type = AIOMgr_ErrorType(err);
  switch (type) {
    case AIOERR_SYSTEM:
      return Err_Errno2String((int)((err >> 8) & 0xFFFF));
    case AIOERR_FILEIO: {
      // A word that no FileIO result made has no FileIO text.
      uint32 result = (err >> 4) & 0xF;
      return result < FILEIO_ERROR_LAST ? FileIO_MsgError((FileIOResult)result) : kUnknownText;
    }
    case AIOERR_CRYPTO:
      return CryptoError_ToString((err >> 4) & 0xF);
    default:
      if ((uint32)type < AIOERR_LAST && kTypeTexts[type] != NULL) {
        return kTypeTexts[type];
      }
      return kUnknownText;
  }
}

const char *AIOMgr_Err2String(AIOMgrError err) {
  const char *text = AIOMgr_Err2MsgString(err);
  if (strncmp(text, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) == 0) {
    const char *close = strchr(text, ')');
    if (close != NULL) {
      return close + 1;
    }
  }
  return text;
}
