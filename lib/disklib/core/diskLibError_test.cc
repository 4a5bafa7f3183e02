/*
 * Checks the 32-bit error values of the disk library: the makers that build them and the functions
 * that turn them back into a name, a message string with an id, or plain English. The low byte of
 * a value is its kind, and a lower layer's code sits above it at a bit that depends on the kind.
 * The first table drives the check of names and texts by kind, a second pins the bit layout, and
 * the later tests follow codes of the layers underneath to their texts. Beyond constant tables the
 * tests share only errno, so those that depend on it set it right before the call.
 */
#include "diskLib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "blockList.h"
#include "cryptoError.h"
#include "diskLibResult.h"
#include "keySafe.h"
#include "nbdClient.h"

namespace {

// One row for each kind. The same name is expected twice: from DiskLib_Err2Name, and as the last
// part of the message id, so INVAL gives msg.disklib.INVAL.
struct KindCase {
  uint32 kind;
  const char *name;
  // For a kind whose text comes from a lower layer this column is not compared by the table test.
  const char *text;
};

// Every kind: its name, and the English text of its message.
const KindCase kKinds[] = {
    {0, "SUCCESS", "The operation completed successfully"},
    {1, "INVAL", "One of the parameters supplied is invalid"},
    {2, "NOINIT", "The disk library has not been initialized"},
    {3, "ASYNC", "Operation completes asynchronously"},
    {4, "NOIO", "The called function requires the virtual disk to be opened for I/O"},
    {5, "PARTIALCHAIN",
     "The called function cannot be performed on partial chains. Please open the parent virtual "
     "disk"},
    {6, "RDONLY",
     "The function was called on a virtual disk opened read-only, but it requires write access to "
     "the virtual disk"},
    {7, "IOMGR", "XXX I/O Manager error should follow"},
    {8, "FILEIO", "XXX File Library error should follow"},
    {9, "SYSTEM", "XXX System error should follow"},
    {10, "CRYPTO", "XXX Crypto error should follow"},
    {11, "KEYSAFE", "XXX Key safe error should follow"},
    {12, "ZLIB", "XXX zlib error should follow"},
    {13, "TOOBIGFORFS", "The destination file system does not support large files"},
    {14, "NOSPACE", "There is not enough space on the file system for the selected operation"},
    {15, "NEEDSREPAIR", "The specified virtual disk needs repair"},
    {16, "INVALIDDISK", "The file specified is not a virtual disk"},
    {17, "PERMISSIONS",
     "You have requested access to an area of the virtual disk that is prohibited"},
    {18, "OUTOFRANGE",
     "You have requested access to an area of the virtual disk that is out of bounds"},
    {19, "CID_MISMATCH", "The parent virtual disk has been modified since the child was created"},
    {20, "CANTSHRINK",
     "The specified virtual disk cannot be shrunk because it is not the parent disk"},
    {21, "INVALIDDEVICE", "The specified device is not a valid physical disk device"},
    {22, "PARTMISMATCH",
     "The partition table on the physical disk has changed since the disk was created. Remove the "
     "physical disk from the virtual machine, then add it again"},
    {23, "UNSUPPORTEDDISKVERSION",
     "The version of the virtual disk is newer than the version supported by this program"},
    {24, "UNSUPPORTEDFEATURE", "The virtual disk requires a feature not supported by this program"},
    {25, "OPENPARENT", "The parent of this virtual disk could not be opened"},
    {26, "NOTSUPPORTED", "The specified feature isn't supported by this version"},
    {27, "FILENOTFOUND", "The system cannot find the file specified"},
    {28, "NEEDKEY", "One or more required keys were not provided"},
    {29, "NOKEYOVERRIDE",
     "Won't create unencrypted child of encrypted disk without explicit request"},
    {30, "NOTENCRYPTED", "Not an encrypted disk"},
    {31, "NOKEY", "No keys supplied for encrypting disk"},
    {32, "INVALIDPARTITIONTABLE", "The partition table is invalid"},
    {33, "NOTNORMAL", "Only sparse extents with embedded descriptors may be encrypted"},
    {34, "NOTENCDESC", "Not an encrypted descriptor file"},
    {35, "CANCELLED", "Operation was cancelled"},
    {36, "NBD", "XXX Network block device error should follow"},
    {37, "NOTZORB", "File system isn't ZORB"},
    {38, "BLKLST", "Block list server error should follow"},
    {39, "RAWTOOBIG", "The physical disk is too big. The maximum size allowed is 2TB"},
    {40, "FILENOPERMISSION", "Insufficient permission to access file"},
    {41, "FILEEXISTS", "The file already exists"},
    {42, "TOOMANYOPENFILES", "Reached the host's limit for open files"},
    {43, "TOOMANYREDO", "Too many levels of redo logs"},
    {44, "RAWTOOSMALL", "The physical disk is too small"},
    {45, "INVALIDCHAIN",
     "Invalid disk chain: cannot mix KYO & hosted style disks in the same chain"},
    {46, "THIRDPARTY", "ThirdParty Image error description should follow"},
    {47, "NAMETOOLONG", "Filename too long."},
    {48, "CMPRDONLY", "Cannot open compressed disk for writing"},
    {49, "CANTCMP", "Cannot compress this type of disk"},
    {50, "CMPUNSUP", "Unsupported compression algorithm"},
    {51, "INVALIDMULTIWRITER", "Thin/TBZ disks cannot be opened in multiwriter mode."},
    {52, "GENFILE", "Generic Genfile error."},
    {53, "INVCHILDGEN", "Parent generation disk has been modified."},
    {54, "INVGENATTACH", "Trying to open/attach invalid genlink chain."},
    {55, "INVGENCREATE", "Unsupported number of genlinks in the chain."},
    {56, "INVGENCREATEOPENCHAIN", "Genlinks can be only created by opening the complete chain"},
    {57, "UPDATEGEN", "Generation update error."},
};

// Kinds whose text comes from the layer underneath.
bool TextFromLowerLayer(uint32 kind) {
  // Such a kind has no fixed text to compare: code 0 already selects some text of the lower layer.
  // A new kind that takes its text from below has to be added here, or the table test will expect
  // the text of its row.
  return kind == DISKLIBERR_IOMGR || kind == DISKLIBERR_CRYPTO || kind == DISKLIBERR_FILEIO ||
         kind == DISKLIBERR_SYSTEM || kind == DISKLIBERR_ZLIB || kind == DISKLIBERR_NBD ||
         kind == DISKLIBERR_BLKLST || kind == DISKLIBERR_THIRDPARTY || kind == DISKLIBERR_KEYSAFE;
}

TEST(DiskLibErrorTest, EveryKindHasItsNameMessageIdAndText) {
  // Ties the table to the enum: a kind added before DISKLIBERR_LAST without a row here stops the
  // test at once, before the loop could pass without it.
  ASSERT_EQ(ARRAYSIZE(kKinds), (size_t)DISKLIBERR_LAST);
  for (const KindCase &c : kKinds) {
    SCOPED_TRACE(c.name);
    DiskLibError err = c.kind;  // the kind with code 0
    // Stands before the skip below, so the names of the layered kinds are checked too.
    EXPECT_STREQ(DiskLib_Err2Name(c.kind), c.name);
    if (TextFromLowerLayer(c.kind)) {
      continue;
    }
    // A plain kind with code 0 is the bare kind number. This can't be asked of the layered kinds:
    // DISKLIBERR_SYSTEM with code 0, for one, becomes an EIO error.
    EXPECT_EQ(DiskLib_MakeError((DiskLibErrorType)c.kind, 0), c.kind);
    // For kind 1 this builds "@&!*@*@(msg.disklib.INVAL)One of the parameters supplied is
    // invalid". DiskLib_Err2MsgString returns all of it, DiskLib_Err2String only what follows the
    // closing parenthesis.
    std::string msg = std::string("@&!*@*@(msg.disklib.") + c.name + ")" + c.text;
    EXPECT_EQ(DiskLib_Err2MsgString(err), msg);
    EXPECT_STREQ(DiskLib_Err2String(err), c.text);
  }
}

TEST(DiskLibErrorTest, KindAboveTheLastIsUnknownAndInvalid) {
  // 58 is the first number past the last kind, 57, and 0xFF the largest the low byte can hold.
  // Such values must get a fixed name and text instead of an index beyond the known kinds.
  for (uint32 kind : {58u, 59u, 0xFFu}) {
    EXPECT_STREQ(DiskLib_Err2Name(kind), "UNKNOWN");
    EXPECT_STREQ(DiskLib_Err2MsgString(kind), "@&!*@*@(msg.disklib.invalid)Invalid Disklib error");
    EXPECT_STREQ(DiskLib_Err2String(kind), "Invalid Disklib error");
  }
}

// A value some maker returned, the value expected, and a label that names the row when they
// differ.
struct LayoutCase {
  const char *what;
  DiskLibError got;
  DiskLibError want;
};

// Codes start at bit 8 for most layered kinds here, at bit 12 for FileIO and at bit 16 for a
// system errno. Some causes lose their code and become a plain kind instead: ENOENT from either
// the system or the I/O manager is just DISKLIBERR_FILENOTFOUND, while ENOSPC stays a system error
// with its errno.
TEST(DiskLibErrorTest, MakersPackCodesAtTheirBits) {
  // Bits that do not fit are dropped: 0x01234567 shifted by 8 loses its top byte and with kind 12
  // gives 0x2345670C. An I/O manager error has its own kind in the low four bits, with a FileIO
  // code from bit 4 and an errno from bit 8. So FileIO code 4 arrives as (4 << 4) | 3 = 0x43 and
  // is repacked as 0x4008, but the NBD word (18 << 4) | 7 = 0x127 is kept whole and gives 0x12724.
  const LayoutCase cases[] = {
      {"plain kind", DiskLib_MakeError(DISKLIBERR_INVAL, 0), 1},
      {"success", DiskLib_MakeError(DISKLIBERR_SUCCESS, 0), 0},
      {"code from bit 8", DiskLib_MakeError(DISKLIBERR_CRYPTO, 5), (5u << 8) | 10},
      {"code shifted out", DiskLib_MakeError(DISKLIBERR_ZLIB, 0x01234567), 0x2345670Cu},
      {"third party", DiskLib_MakeError(DISKLIBERR_THIRDPARTY, 3), (3u << 8) | 46},
      {"system errno from bit 16", DiskLib_MakeError(DISKLIBERR_SYSTEM, EIO),
       ((uint32)EIO << 16) | 9},
      {"system ENOENT", DiskLib_MakeErrorFromSystem(ENOENT), DISKLIBERR_FILENOTFOUND},
      {"system EACCES", DiskLib_MakeErrorFromSystem(EACCES), DISKLIBERR_FILENOPERMISSION},
      {"system EEXIST", DiskLib_MakeErrorFromSystem(EEXIST), DISKLIBERR_FILEEXISTS},
      {"system EMFILE", DiskLib_MakeErrorFromSystem(EMFILE), DISKLIBERR_TOOMANYOPENFILES},
      {"system ENOSPC", DiskLib_MakeErrorFromSystem(ENOSPC), ((uint32)ENOSPC << 16) | 9},
      {"fileio success", DiskLib_MakeErrorFromFileIO(FILEIO_SUCCESS), 0},
      {"fileio from bit 12", DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_NOSPC),
       (10u << 12) | 8},
      {"fileio lock failed", DiskLib_MakeErrorFromFileIO(FILEIO_LOCK_FAILED), (4u << 12) | 8},
      {"fileio exists", DiskLib_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST),
       DISKLIBERR_FILEEXISTS},
      {"fileio not found", DiskLib_MakeErrorFromFileIO(FILEIO_FILE_NOT_FOUND),
       DISKLIBERR_FILENOTFOUND},
      {"fileio permission", DiskLib_MakeErrorFromFileIO(FILEIO_NO_PERMISSION),
       DISKLIBERR_FILENOPERMISSION},
      {"nbd from bit 8", DiskLib_MakeError(DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED),
       (18u << 8) | 36},
      {"aio success", DiskLib_MakeErrorFromAIOMgr(0), 0},
      {"aio system errno", DiskLib_MakeErrorFromAIOMgr(((uint32)ENOSPC << 8) | 2),
       ((uint32)ENOSPC << 16) | 9},
      {"aio system ENOENT", DiskLib_MakeErrorFromAIOMgr(((uint32)ENOENT << 8) | 2),
       DISKLIBERR_FILENOTFOUND},
      {"aio fileio", DiskLib_MakeErrorFromAIOMgr((FILEIO_LOCK_FAILED << 4) | 3), (4u << 12) | 8},
      {"aio nbd keeps the whole word", DiskLib_MakeErrorFromAIOMgr((18u << 4) | 7),
       (((18u << 4) | 7) << 8) | 36},
      {"aio read-only", DiskLib_MakeErrorFromAIOMgr(11), DISKLIBERR_RDONLY},
      {"aio crypto stays I/O manager", DiskLib_MakeError(DISKLIBERR_IOMGR, (2u << 4) | 4),
       (((2u << 4) | 4) << 8) | 7},
      {"aio async", DiskLib_MakeErrorFromAIOMgr(1), (1u << 8) | 7},
  };
  // The makers have all run by now, while the table was filled; a row that differs does not keep
  // the rest from being compared.
  for (const LayoutCase &c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

// An errno of 0 names no cause, and its strerror text would not describe a failure, so each path
// that can meet one has to put EIO in its place.
TEST(DiskLibErrorTest, FailureWithErrnoZeroIsNeverSuccess) {
  // With EIO as 5 this is 0x50009: the errno from bit 16, kind 9 in the low byte.
  const DiskLibError eio = ((uint32)EIO << 16) | DISKLIBERR_SYSTEM;
  EXPECT_EQ(DiskLib_MakeErrorFromSystem(0), eio);
  EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_SYSTEM, 0), eio);
  // FILEIO_ERROR carries no cause of its own and makes the maker read errno, so a value left by
  // earlier code would hide the case under test.
  errno = 0;
  EXPECT_EQ(DiskLib_MakeErrorFromFileIO(FILEIO_ERROR), eio);
  EXPECT_EQ(DiskLib_MakeErrorFromAIOMgr(2), eio);  // system, errno 0
  // Cleared again because the calls in between may have changed errno. The next value reaches the
  // same FileIO rule by way of the I/O manager: FILEIO_ERROR from bit 4, kind 3 below it.
  errno = 0;
  EXPECT_EQ(DiskLib_MakeErrorFromAIOMgr((FILEIO_ERROR << 4) | 3), eio);
}

// The errno taken from the call goes through the same mapping as DiskLib_MakeErrorFromSystem:
// ENOSPC stays in the code, ENOENT turns into a kind of its own.
TEST(DiskLibErrorTest, FileIOErrorUsesTheErrnoOfTheCall) {
  errno = ENOSPC;
  EXPECT_EQ(DiskLib_MakeErrorFromFileIO(FILEIO_ERROR), ((uint32)ENOSPC << 16) | 9);
  // Nothing may come between this assignment and the maker, which reads errno when it is called.
  errno = ENOENT;
  EXPECT_EQ(DiskLib_MakeErrorFromFileIO(FILEIO_ERROR), (uint32)DISKLIBERR_FILENOTFOUND);
}

// Where the lower layer offers its own text function, the expected text is asked from it, so a
// change of wording there does not break this test. The NBD and block list texts are spelled out.
TEST(DiskLibErrorTest, LowerLayerTexts) {
  // An I/O manager crypto error stays an I/O manager error with its text.
  AIOMgrError aioCrypto = AIOMgr_MakeError(AIOERR_CRYPTO, CRYPTO_ERROR_BAD_PASSWORD);
  DiskLibError fromAio = DiskLib_MakeErrorFromAIOMgr(aioCrypto);
  // The whole I/O manager word becomes the code, which is how the next check can get back to the
  // text of the crypto error inside it.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(fromAio), DISKLIBERR_IOMGR);
  EXPECT_STREQ(DiskLib_Err2MsgString(fromAio), AIOMgr_Err2MsgString(aioCrypto));
  EXPECT_STREQ(DiskLib_Err2MsgString(DiskLib_MakeError(DISKLIBERR_IOMGR, AIOERR_CORRUPT)),
               AIOMgr_Err2MsgString(AIOERR_CORRUPT));
  EXPECT_STREQ(DiskLib_Err2MsgString(DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_NOMEM)),
               CryptoError_ToMsgString(CRYPTO_ERROR_NOMEM));
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeErrorFromSystem(ENOSPC)), strerror(ENOSPC));
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeErrorFromSystem(EIO)), strerror(EIO));
  // Only four bits of the FileIO code count.
  EXPECT_STREQ(DiskLib_Err2MsgString(DiskLib_MakeErrorFromFileIO(FILEIO_LOCK_FAILED)),
               FileIO_MsgError(FILEIO_LOCK_FAILED));
  // The code here is 0x14, whose low four bits are 4, the number of FILEIO_LOCK_FAILED; bit 16 of
  // the value must not affect the choice of text.
  EXPECT_STREQ(DiskLib_Err2MsgString((0x14u << 12) | 8), FileIO_MsgError(FILEIO_LOCK_FAILED));
  // Most zlib codes are negative. Z_DATA_ERROR is -3, packed as 0xFFFFFD0C, so reading it back
  // needs a shift that keeps the sign; otherwise zlib would be asked about a large positive
  // number.
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_ZLIB, (uint32)Z_DATA_ERROR)),
               zError(Z_DATA_ERROR));
  // Z_NEED_DICT is 2, the highest code zlib has a text for.
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_ZLIB, (uint32)Z_NEED_DICT)),
               zError(Z_NEED_DICT));
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_ZLIB, 0)), zError(Z_OK));
  EXPECT_STREQ(DiskLib_Err2MsgString(DiskLib_MakeError(DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED)),
               "@&!*@*@(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED");
  // A code the NBD client doesn't know still gets a text.
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_NBD, 99)), "invalid NBD error code");
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_BLKLST, BlkList_ERR_IO)),
               "I/O Operation failed");
  // For the block list, code 0 is no success but one more code without a text, just like 28.
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_BLKLST, 0)), "Unknown error code");
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_BLKLST, 28)), "Unknown error code");
}

// zError looks its code up in a table that reaches from 2 down to -6. A code outside it must not
// get there and falls back to the kind's own text.
TEST(DiskLibErrorTest, ZlibCodeWithoutTextDoesNotCrash) {
  // 3 and -7 lie just outside the two ends of that range, and 0x7FFFFF is the largest positive
  // number that 24 signed bits can hold.
  for (uint32 code : {3u, 100u, (uint32)-7, 0x7FFFFFu}) {
    EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_ZLIB, code)),
                 "XXX zlib error should follow")
        << code;
  }
}

// Codes 0 to 13 have a text each. 14 is the first without one, and 0xFFFF stands for those far
// beyond; both share the last text.
TEST(DiskLibErrorTest, ThirdPartyTexts) {
  const struct {
    uint32 code;
    const char *text;
  } cases[] = {
      {0, "The operation completed successfully"},
      {1, "This functionality is not implemented"},
      {2, "The library is not initialized"},
      {3, "A required DLL could not be loaded"},
      {4, "Could not allocate memory"},
      {5, "A required API was not found"},
      {6, "Invalid input"},
      {7, "The source computer has more than one disk"},
      {8, "Unable to create disk partition layout"},
      {9, "A character set specific error occurred"},
      {10, "Cannot write to the thirdparty image"},
      {11, "A system call failed:"},
      {12, "A library function call on thirdparty extent failed:"},
      {13, "Could not determine DLL version"},
      {14, "invalid V2IErr"},
      {0xFFFF, "invalid V2IErr"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_THIRDPARTY, c.code)), c.text)
        << c.code;
  }
}

// The message form keeps the key safe's own id, msg.keysafe.locked, and the English form drops it.
// Code 11 shows the text for a code without an entry.
TEST(DiskLibErrorTest, KeySafeErrorsCarryTheKeySafeText) {
  EXPECT_STREQ(DiskLib_Err2MsgString(DiskLib_MakeError(DISKLIBERR_KEYSAFE, KEYSAFE_ERROR_LOCKED)),
               "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe");
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_KEYSAFE, KEYSAFE_ERROR_NEED_KEY)),
               "Required key was not supplied");
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_KEYSAFE, 11)),
               "Unknown KeySafe error");
  // Only the text speaks of success here; the value still has DISKLIBERR_KEYSAFE in its low byte
  // and so is not 0.
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_KEYSAFE, 0)),
               "The operation completed successfully");
}

// Callers can pass a whole error value without masking it first: 0x1201 has low byte 1 and is
// INVAL, whatever the code above it says.
TEST(DiskLibErrorTest, NameTakesTheLowByteOnly) {
  EXPECT_STREQ(DiskLib_Err2Name(((uint32)ENOSPC << 16) | 9), "SYSTEM");
  EXPECT_STREQ(DiskLib_Err2Name(0x1200 | 1), "INVAL");
}

}  // namespace

#include "diskLibInt.h"

namespace {

// EXPECT_EQ on two char pointers compares addresses, so this asks for the very pointer passed in,
// not for an equal string.
TEST(DiskLibErrorTest, EnglishOfTextWithoutCloseIsWholeText) {
  // In turn: an id that is never closed, the marker without its parenthesis, the marker with
  // nothing after it, and no marker.
  const char *cases[] = {"@&!*@*@(msg.x no close", "@&!*@*@", "@&!*@*@(", "plain text"};
  for (const char *text : cases) {
    EXPECT_EQ(DiskLibMsgEnglish(text), text);
  }
  EXPECT_EQ(DiskLibMsgEnglish(NULL), nullptr);
  // The first closing parenthesis ends the id; a later one belongs to the text.
  EXPECT_STREQ(DiskLibMsgEnglish("@&!*@*@(a)b)c"), "b)c");
  // The search starts at the ninth character.
  EXPECT_STREQ(DiskLibMsgEnglish("@&!*@*@)ab)x"), "x");
}

}  // namespace

namespace {

// A failure of a kind that carries a lower layer's code, made without a
// code, is still that failure (never success).
TEST(DiskLibResultTest, FailOfALayeredKindWithoutACodeIsThatKind) {
  // INVAL carries no lower code and is the plain case beside the four layered ones.
  for (DiskLibErrorType kind :
       {DISKLIBERR_IOMGR, DISKLIBERR_FILEIO, DISKLIBERR_SYSTEM, DISKLIBERR_NBD, DISKLIBERR_INVAL}) {
    DiskLibError err = Fail(kind);
    EXPECT_FALSE(DiskLib_IsSuccess(err)) << kind;
    // Filling in a missing code, as is done with EIO for a system error, must leave the low byte
    // alone.
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), (uint32)kind);
  }
  EXPECT_TRUE(DiskLib_IsSuccess(Success()));
  EXPECT_TRUE(IsAsync(Async()));
}

}  // namespace
