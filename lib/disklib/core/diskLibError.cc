// Error values of the disk library: the makers that pack a lower layer's
// code into a DiskLibError, and the names and texts of every kind.

#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "aioMgr.h"
#include "blockList.h"
#include "cryptoError.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "diskLibResult.h"
#include "errText.h"
#include "keySafe.h"
#include "msg.h"
#include "nbdClient.h"

namespace {

// Every kind in value order: its name (the enumerator without
// "DISKLIBERR_") and its English text.
#define DISKLIB_ERROR_KINDS                                                                        \
  X(SUCCESS, "The operation completed successfully")                                               \
  X(INVAL, "One of the parameters supplied is invalid")                                            \
  X(NOINIT, "The disk library has not been initialized")                                           \
  X(ASYNC, "Operation completes asynchronously")                                                   \
  X(NOIO, "The called function requires the virtual disk to be opened for I/O")                    \
  X(PARTIALCHAIN, "The called function cannot be performed on partial chains. Please open the "    \
                  "parent virtual disk")                                                           \
  X(RDONLY, "The function was called on a virtual disk opened read-only, but it requires write "   \
            "access to the virtual disk")                                                          \
  X(IOMGR, "XXX I/O Manager error should follow")                                                  \
  X(FILEIO, "XXX File Library error should follow")                                                \
  X(SYSTEM, "XXX System error should follow")                                                      \
  X(CRYPTO, "XXX Crypto error should follow")                                                      \
  X(KEYSAFE, "XXX Key safe error should follow")                                                   \
  X(ZLIB, "XXX zlib error should follow")                                                          \
  X(TOOBIGFORFS, "The destination file system does not support large files")                       \
  X(NOSPACE, "There is not enough space on the file system for the selected operation")            \
  X(NEEDSREPAIR, "The specified virtual disk needs repair")                                        \
  X(INVALIDDISK, "The file specified is not a virtual disk")                                       \
  X(PERMISSIONS, "You have requested access to an area of the virtual disk that is prohibited")    \
  X(OUTOFRANGE, "You have requested access to an area of the virtual disk that is out of bounds")  \
  X(CID_MISMATCH, "The parent virtual disk has been modified since the child was created")         \
  X(CANTSHRINK, "The specified virtual disk cannot be shrunk because it is not the parent disk")   \
  X(INVALIDDEVICE, "The specified device is not a valid physical disk device")                     \
  X(PARTMISMATCH, "The partition table on the physical disk has changed since the disk was "       \
                  "created. Remove the physical disk from the virtual machine, then add it again") \
  X(UNSUPPORTEDDISKVERSION,                                                                        \
    "The version of the virtual disk is newer than the version supported by this program")         \
  X(UNSUPPORTEDFEATURE, "The virtual disk requires a feature not supported by this program")       \
  X(OPENPARENT, "The parent of this virtual disk could not be opened")                             \
  X(NOTSUPPORTED, "The specified feature isn't supported by this version")                         \
  X(FILENOTFOUND, "The system cannot find the file specified")                                     \
  X(NEEDKEY, "One or more required keys were not provided")                                        \
  X(NOKEYOVERRIDE, "Won't create unencrypted child of encrypted disk without explicit request")    \
  X(NOTENCRYPTED, "Not an encrypted disk")                                                         \
  X(NOKEY, "No keys supplied for encrypting disk")                                                 \
  X(INVALIDPARTITIONTABLE, "The partition table is invalid")                                       \
  X(NOTNORMAL, "Only sparse extents with embedded descriptors may be encrypted")                   \
  X(NOTENCDESC, "Not an encrypted descriptor file")                                                \
  X(CANCELLED, "Operation was cancelled")                                                          \
  X(NBD, "XXX Network block device error should follow")                                           \
  X(NOTZORB, "File system isn't ZORB")                                                             \
  X(BLKLST, "Block list server error should follow")                                               \
  X(RAWTOOBIG, "The physical disk is too big. The maximum size allowed is 2TB")                    \
  X(FILENOPERMISSION, "Insufficient permission to access file")                                    \
  X(FILEEXISTS, "The file already exists")                                                         \
  X(TOOMANYOPENFILES, "Reached the host's limit for open files")                                   \
  X(TOOMANYREDO, "Too many levels of redo logs")                                                   \
  X(RAWTOOSMALL, "The physical disk is too small")                                                 \
  X(INVALIDCHAIN, "Invalid disk chain: cannot mix KYO & hosted style disks in the same chain")     \
  X(THIRDPARTY, "ThirdParty Image error description should follow")                                \
  X(NAMETOOLONG, "Filename too long.")                                                             \
  X(CMPRDONLY, "Cannot open compressed disk for writing")                                          \
  X(CANTCMP, "Cannot compress this type of disk")                                                  \
  X(CMPUNSUP, "Unsupported compression algorithm")                                                 \
  X(INVALIDMULTIWRITER, "Thin/TBZ disks cannot be opened in multiwriter mode.")                    \
  X(GENFILE, "Generic Genfile error.")                                                             \
  X(INVCHILDGEN, "Parent generation disk has been modified.")                                      \
  X(INVGENATTACH, "Trying to open/attach invalid genlink chain.")                                  \
  X(INVGENCREATE, "Unsupported number of genlinks in the chain.")                                  \
  X(INVGENCREATEOPENCHAIN, "Genlinks can be only created by opening the complete chain")           \
  X(UPDATEGEN, "Generation update error.")

struct ErrorKind {
  const char *name;
  const char *msg;  // the message with its ID
};

// One list entry yields both strings: INVAL gives the name "INVAL" and a message that starts with
// MSG_MAGIC and "(msg.disklib.INVAL)". DiskLibMsgEnglish depends on this form to cut the ID off,
// so an ID must not contain ')'.
#define X(name, text) {#name, MSG_MAGIC "(msg.disklib." #name ")" text},
constexpr ErrorKind kErrorKinds[] = {DISKLIB_ERROR_KINDS};
#undef X
// Checks the count, not the order: a new kind has to stand in the list at the position of its
// enumerator, or the kinds after it get each other's names and texts.
static_assert(ARRAYSIZE(kErrorKinds) == DISKLIBERR_LAST);

// Indexed by the code packed into a THIRDPARTY error. These texts carry no message ID, so
// DiskLibMsgEnglish returns them unchanged.
constexpr const char *kV2ITexts[] = {
    "The operation completed successfully",
    "This functionality is not implemented",
    "The library is not initialized",
    "A required DLL could not be loaded",
    "Could not allocate memory",
    "A required API was not found",
    "Invalid input",
    "The source computer has more than one disk",
    "Unable to create disk partition layout",
    "A character set specific error occurred",
    "Cannot write to the thirdparty image",
    "A system call failed:",
    "A library function call on thirdparty extent failed:",
    "Could not determine DLL version",
};
static_assert(ARRAYSIZE(kV2ITexts) == V2IERR_DLL_VERSION_ERROR + 1);

// Puts the kind in the low byte and the code above it. The shift must be the one
// DiskLib_Err2MsgString undoes for that kind: 16 for SYSTEM, 12 for FILEIO, 8 for the others that
// carry a code. With SYSTEM as kind 9, code 5 becomes 0x50009.
constexpr DiskLibError Pack(DiskLibErrorType type, uint32 code, unsigned shift) {
  return (DiskLibError)(((uint64)code << shift) | type);
}

}  // namespace

// Kinds with a maker of their own go through it, so the result may be of another kind than asked
// for: SYSTEM with ENOENT comes back as FILENOTFOUND. The other kinds keep ext from bit 8 up; an
// ext of 0 leaves the bare kind.
DiskLibError DiskLib_MakeError(DiskLibErrorType type, uint32 ext) {
  switch (type) {
    case DISKLIBERR_IOMGR:
      return DiskLib_MakeErrorFromAIOMgr(ext);
    case DISKLIBERR_FILEIO:
      return DiskLib_MakeErrorFromFileIO((FileIOResult)ext);
    case DISKLIBERR_SYSTEM:
      return DiskLib_MakeErrorFromSystem((int)ext);
    case DISKLIBERR_NBD:
      return DiskLib_MakeErrorFromNBD(ext);
    default:
      return Pack(type, ext, 8);
  }
}

DiskLibError DiskLib_MakeErrorFromFileIO(FileIOResult r) {
  switch (r) {
    case FILEIO_SUCCESS:
      return Success();
    case FILEIO_ERROR:
      // The result itself says nothing about the cause, so errno is read here. This function must
      // therefore run right after the failed call, before another call overwrites errno.
      return DiskLib_MakeErrorFromSystem(errno);
    // Results with a kind of their own drop the FileIO code, so a file that exists gives the same
    // value whether FileIO or errno reported it.
    case FILEIO_OPEN_ERROR_EXIST:
      return Fail(DISKLIBERR_FILEEXISTS);
    case FILEIO_FILE_NOT_FOUND:
      return Fail(DISKLIBERR_FILENOTFOUND);
    case FILEIO_NO_PERMISSION:
      return Fail(DISKLIBERR_FILENOPERMISSION);
    default:
      // DiskLib_Err2MsgString takes four bits from here, so results up to 15 come back intact.
      return Pack(DISKLIBERR_FILEIO, (uint32)r, 12);
  }
}

// Some errno values become kinds of their own and drop the number; the rest keep it from bit 16 up
// for Err_Errno2String.
DiskLibError DiskLib_MakeErrorFromSystem(int e) {
  switch (e) {
    case 0:
      // Only failures come here; one whose errno was lost stays a failure.
      return Pack(DISKLIBERR_SYSTEM, EIO, 16);
    case ENOENT:
      return Fail(DISKLIBERR_FILENOTFOUND);
    case EACCES:
      return Fail(DISKLIBERR_FILENOPERMISSION);
    case EEXIST:
      return Fail(DISKLIBERR_FILEEXISTS);
    case EMFILE:
      return Fail(DISKLIBERR_TOOMANYOPENFILES);
    default:
      return Pack(DISKLIBERR_SYSTEM, (uint32)e, 16);
  }
}

DiskLibError DiskLib_MakeErrorFromAIOMgr(AIOMgrError a) {
  // The manager's error wraps errors of lower layers. They are unpacked first, so that a system or
  // file error inside it ends up as the same kind as one reported directly.
  switch (AIOMgr_ErrorType(a)) {
    case AIOERR_SUCCESS:
      return Success();
    case AIOERR_SYSTEM:
      // The errno sits in bits 8 to 23, so 0x200 there is 2, ENOENT, and gives FILENOTFOUND.
      return DiskLib_MakeErrorFromSystem((int)((a & 0xFFFF00) >> 8));
    case AIOERR_FILEIO:
      // The FileIO result sits in bits 4 to 7. If it is FILEIO_ERROR, errno is read at this
      // moment, not taken from a.
      return DiskLib_MakeErrorFromFileIO((FileIOResult)((a & 0xF0) >> 4));
    case AIOERR_NBD:
      return DiskLib_MakeErrorFromNBD(a);
    case AIOERR_RDONLY:
      return Fail(DISKLIBERR_RDONLY);
    default:
      // The whole value is packed, type bits included, since AIOMgr_Err2MsgString is later given
      // err >> 8 and not a part of it.
      return Pack(DISKLIBERR_IOMGR, a, 8);
  }
}

DiskLibError DiskLib_MakeErrorFromNBD(uint32 n) {
  return Pack(DISKLIBERR_NBD, n, 8);
}

const char *DiskLib_Err2Name(DiskLibError err) {
  // Only the low byte counts, so 0x50009 is "SYSTEM" whatever its code; a kind past the table
  // gives "UNKNOWN".
  uint32 kind = err & 0xFF;
  return kind < DISKLIBERR_LAST ? kErrorKinds[kind].name : "UNKNOWN";
}

// Most kinds that wrap a lower layer's code are translated by that layer's own function; kinds
// without a code have their text in kErrorKinds. A shift here and the one in the maker must be
// changed together. The result may begin with a message ID, which DiskLib_Err2String removes.
const char *DiskLib_Err2MsgString(DiskLibError err) {
  uint32 kind = err & 0xFF;
  switch (kind) {
    case DISKLIBERR_IOMGR:
      return AIOMgr_Err2MsgString(err >> 8);
    case DISKLIBERR_FILEIO:
      return FileIO_MsgError((FileIOResult)((err & 0xF000) >> 12));
    case DISKLIBERR_SYSTEM:
      return Err_Errno2String((int)(err >> 16));
    case DISKLIBERR_CRYPTO:
      return CryptoError_ToMsgString((CryptoError)(err >> 8));
    case DISKLIBERR_KEYSAFE:
      return KeySafeError_ToMsgString((KeySafeError)(err >> 8));
    case DISKLIBERR_ZLIB: {
      // zlib's codes are small negative numbers: undo the packing's loss of
      // the sign, and keep zError to the codes it has texts for.
      int code = (int32)err >> 8;
      // Z_DATA_ERROR, -3, is packed as 0xFFFFFD above the kind byte; shifting as a signed 32-bit
      // value brings back -3. Codes outside -6 to 2 get the kind's own text.
      return code >= Z_VERSION_ERROR && code <= Z_NEED_DICT ? zError(code) : kErrorKinds[kind].msg;
    }
    case DISKLIBERR_NBD:
      return NBD_Err2MsgString(err >> 8);
    case DISKLIBERR_BLKLST:
      return BlkLst_Err2MsgString(err >> 8);
    // The code comes straight from err, so it is checked before it indexes the texts.
    case DISKLIBERR_THIRDPARTY:
      return (err >> 8) < ARRAYSIZE(kV2ITexts) ? kV2ITexts[err >> 8] : "invalid V2IErr";
    default:
      // The low byte can hold values up to 255, more than there are kinds, so this test must
      // precede the table access.
      if (kind >= DISKLIBERR_LAST) {
        return MSG_MAGIC "(msg.disklib.invalid)Invalid Disklib error";
      }
      return kErrorKinds[kind].msg;
  }
}

// Strips the message ID and returns a pointer into text, so nothing is allocated and the result
// lasts as long as text does. NULL and texts without the magic come back as they are.
const char *DiskLibMsgEnglish(const char *text) {
  if (text == NULL || strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) != 0) {
    return text;
  }
  // The ID starts after the magic and its '('; a text that ends early or has
  // no ')' is returned whole.
  const char *idStart = text + MSG_MAGIC_LEN;
  // Stepping over the terminator would let strchr read past the end of the string.
  if (*idStart != '\0') {
    idStart++;
  }
  // The first ')' ends the ID; later ones belong to the text. When "(msg.disklib.NOKEY)No keys
  // supplied" follows the magic, "No keys supplied" is left.
  const char *close = strchr(idStart, ')');
  return close != NULL ? close + 1 : text;
}

// Works for the texts of lower layers too: those with an ID lose it, and plain ones, such as
// zError's, pass unchanged.
const char *DiskLib_Err2String(DiskLibError err) {
  return DiskLibMsgEnglish(DiskLib_Err2MsgString(err));
}
