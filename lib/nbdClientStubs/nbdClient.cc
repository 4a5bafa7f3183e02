// The network block device client of this host: no client. Every
// operation answers NBD_ERR_NOT_IMPLEMENTED and touches nothing; the texts
// of the result codes are complete.

#include "nbdClient.h"

#include <cstring>

#include "msg.h"

namespace {

// Indexed directly by result code, so the rows must stay in the order of the NBD_ERR_ values. Each
// row is a message id in parentheses followed by the plain text, a form that NBD_Err2String
// depends on.
constexpr const char *kNbdMsgs[] = {
    MSG_MAGIC "(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS",
    MSG_MAGIC "(msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC",
    MSG_MAGIC "(msg.nbd.NBD_ERR_INVALID_INPUT)NBD_ERR_INVALID_INPUT",
    MSG_MAGIC "(msg.nbd.NBD_ERR_INSUFFICIENT_RESOURCES)NBD_ERR_INSUFFICIENT_RESOURCES",
    MSG_MAGIC "(msg.nbd.NBD_ERR_SYSTEM_CALL)NBD_ERR_SYSTEM_CALL",
    MSG_MAGIC "(msg.nbd.NBD_ERR_MALFORMED_NAME)NBD_ERR_MALFORMED_NAME",
    MSG_MAGIC "(msg.nbd.NBD_ERR_HANDSHAKE)NBD_ERR_HANDSHAKE",
    MSG_MAGIC "(msg.nbd.NBD_ERR_SOCKET_CREATION)NBD_ERR_SOCKET_CREATION",
    MSG_MAGIC "(msg.nbd.NBD_ERR_HOSTNAME_LOOKUP)NBD_ERR_HOSTNAME_LOOKUP",
    MSG_MAGIC "(msg.nbd.NBD_ERR_NETWORK_CONNECT)NBD_ERR_NETWORK_CONNECT",
    MSG_MAGIC "(msg.nbd.NBD_ERR_SOCKET_IO)NBD_ERR_SOCKET_IO",
    MSG_MAGIC "(msg.nbd.NBD_ERR_DEVICE_SERVER)NBD_ERR_DEVICE_SERVER",
    MSG_MAGIC "(msg.nbd.NBD_ERR_LOST_CONNECTION)NBD_ERR_LOST_CONNECTION",
    MSG_MAGIC "(msg.nbd.NBD_ERR_HASHFILE_VOLUME)NBD_ERR_HASHFILE_VOLUME",
    MSG_MAGIC "(msg.nbd.NBD_ERR_HASHFILE_CREATION)NBD_ERR_HASHFILE_CREATION",
    MSG_MAGIC "(msg.nbd.NBD_ERR_HASHFILE_INIT)NBD_ERR_HASHFILE_INIT",
    MSG_MAGIC "(msg.nbd.NBD_ERR_HASHFILE_IO)NBD_ERR_HASHFILE_IO",
    MSG_MAGIC "(msg.nbd.NBD_ERR_WRITE_FAILED)NBD_ERR_WRITE_FAILED",
    MSG_MAGIC "(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED",
    MSG_MAGIC "(msg.nbd.NBD_ERR_DISKLIB)NBD_ERR_DISKLIB",
};
// Catches a code added without its text, or the reverse. It compares only the counts, so two
// swapped rows would still compile.
static_assert(sizeof(kNbdMsgs) / sizeof(kNbdMsgs[0]) == NBD_ERR_LAST);

}  // namespace

const char *NBD_Err2MsgString(uint32 code) {
  // The code is unsigned, so this single comparison covers the whole range: NBD_ERR_LAST and
  // above, including a negative number converted to uint32, get the fallback text.
  return code < NBD_ERR_LAST ? kNbdMsgs[code] : MSG_MAGIC "(msg.nbd.invalid)invalid NBD error code";
}

const char *NBD_Err2String(uint32 code) {
  const char *text = NBD_Err2MsgString(code);
  // Skips the message id, so "(msg.nbd.NBD_ERR_DISKLIB)NBD_ERR_DISKLIB" yields "NBD_ERR_DISKLIB".
  // The fallback text has a parenthesis too, so strchr finds one for any code. The result points
  // into a string literal and must not be freed.
  return strchr(text, ')') + 1;
}

// The handle, geometry and error outputs are left unwritten, so a caller must look at the result
// before reading any of them.
NbdErr NBD_ClientOpen(const char *, void *, uint32, NBD_Handle *, NBD_Geometry *, DiskLibError *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NbdErr NBD_ClientClose(NBD_Handle, DiskLibError *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

// The buffers behind the iovec are not filled, so their contents mean nothing after this call.
NbdErr NBD_ClientRead(NBD_Handle, SectorType, uint32, struct iovec *, DiskLibError *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NbdErr NBD_ClientWrite(NBD_Handle, SectorType, uint32, struct iovec *, DiskLibError *) {
  return NBD_ERR_NOT_IMPLEMENTED;
}
