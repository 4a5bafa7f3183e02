// Encrypted descriptors: the normal text encrypted under a key that a key
// safe holds, in a file of its own or in the embedded area of a sparse
// extent. The stored bytes are three packages, each a 4-byte little-endian
// length and that many bytes:
//   1. the clear header, exactly 24 bytes: the adapter's name (16 bytes,
//      zero-filled, cut without a terminator), the hardware version and
//      the content id (both 32-bit little-endian);
//   2. the key safe's text with its terminating NUL;
//   3. the rewrite text encrypted with MAC ("HMAC-SHA-1").
// The whole region is at most 16 MiB; bytes after the packages are ignored.

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byteOrder.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "descriptor.h"
#include "extentFile.h"
#include "diskLibResult.h"
#include "keySafe.h"
#include "log.h"
#include "util.h"

namespace {

// This ties the cap to the descriptor-wide region limit, and the assertion below stops the build
// if that limit moves away from 0x1000000, which is the 16 MiB the format allows.
constexpr uint64 kMaxEncryptedSize = kDescriptorMaxRegionSize;
static_assert(kMaxEncryptedSize == 0x1000000);
constexpr size_t kPackageLengthSize = 4;
constexpr size_t kAdapterTypeSize = 16;
// Fixed positions inside the 24-byte clear header: bytes 0-15 adapter name, 16-19 hardware
// version, 20-23 content id. The assertion below checks that the last field ends exactly at the
// header's size, 20 + 4 = 24.
constexpr size_t kHwVersionOffset = 16;
constexpr size_t kCIDOffset = 20;
static_assert(kCIDOffset + 4 == DESCRIPTOR_NOIOINFO_SIZE);
constexpr uint32 kDefaultHwVersion = 3;
// The open and the write both look the hash up by this name, so text written here decrypts on the
// next open. A different name would make existing descriptors unreadable.
constexpr const char *kKeyedHashName = "HMAC-SHA-1";

// Lets a unique_ptr release an imported key, so the many early returns after the import need no
// explicit free.
struct KeyDeleter {
  void operator()(CryptoKey *key) const { CryptoKey_Free(key); }
};
typedef std::unique_ptr<CryptoKey, KeyDeleter> KeyPtr;

// Each output is optional and a null pointer means the caller does not want it. Clearing at entry
// means a failed read leaves null and zero behind rather than stale values.
void ClearOutputs(KeySafe **keySafe, uint8 **encDescData, size_t *encDescSize) {
  if (keySafe != NULL) {
    *keySafe = NULL;
  }
  if (encDescData != NULL) {
    *encDescData = NULL;
  }
  if (encDescSize != NULL) {
    *encDescSize = 0;
  }
}

}  // namespace

// Takes one length-prefixed package off the front of the input. On success the packet points into
// the caller's buffer, so it is valid only as long as that buffer, and the cursor moves past it.
// On failure the cursor and the remaining count stay as they were.
Bool UnpackageBytes(const uint8 **input, size_t *remaining, const uint8 **packet,
                    size_t *packetSize) {
  *packet = NULL;
  *packetSize = 0;
  if (*remaining < kPackageLengthSize) {
    return FALSE;
  }
  uint32 length = ByteOrder_GetLE32(*input);
  // The check above guarantees at least 4 bytes, so the subtraction cannot wrap. With 28 bytes
  // remaining, a length of 24 passes and leaves 0, while 25 is refused. Comparing this way also
  // avoids adding to an untrusted length, which could overflow.
  if (length > *remaining - kPackageLengthSize) {
    return FALSE;
  }
  *packet = *input + kPackageLengthSize;
  *packetSize = length;
  *input += kPackageLengthSize + length;
  *remaining -= kPackageLengthSize + length;
  return TRUE;
}

// The inverse of UnpackageBytes: appends a little-endian length and then the bytes. The data is
// copied into the buffer, so the caller may free its own right afterwards. A failed append panics,
// which is why there is no result to check.
void PackageBytes(const void *data, size_t size, DynBuf *output) {
  // The length field has 32 bits; a larger size would be cut by the cast below and the reader
  // would split the packages in the wrong place.
  VERIFY(size <= UINT32_MAX);
  uint8 length[kPackageLengthSize];
  ByteOrder_PutLE32(length, (uint32)size);
  if (!DynBuf_Append(output, length, sizeof length) || !DynBuf_Append(output, data, size)) {
    Panic("PackageBytes: out of memory");
  }
}

// Fills the header that stays readable without a key. Missing database entries are logged and
// replaced by zeros or a default, so composing it cannot fail. With adapter "ide" and content id
// 0x2a, bytes 0-2 hold the name, 3-15 are zero and 20-23 are 2a 00 00 00.
void ComposeNoIOInfo(const DescriptorInfo *descFile, uint8 noIOInfo[DESCRIPTOR_NOIOINFO_SIZE]) {
  memset(noIOInfo, 0, DESCRIPTOR_NOIOINFO_SIZE);
  char *adapter = DDBGet(descFile->ddb, "adapterType");
  if (adapter == NULL) {
    Log("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get adapterType\n");
  } else {
    // No terminator when the name fills the field.
    std::copy_n(adapter, std::min(strlen(adapter), kAdapterTypeSize), noIOInfo);
    free(adapter);
  }
  uint32 hwVersion = kDefaultHwVersion;
  if (!DDBGetUint32(descFile->ddb, "virtualHWVersion", &hwVersion)) {
    Log("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get hwVersion\n");
    // Set again so that a failed lookup cannot leave another value in the header.
    hwVersion = kDefaultHwVersion;
  }
  ByteOrder_PutLE32(noIOInfo + kHwVersionOffset, hwVersion);
  ByteOrder_PutLE32(noIOInfo + kCIDOffset, descFile->CID);
}

// Loads the whole region into memory and leaves the parsing to DecodeEncryptedDescriptor. The
// output pointers may be null; those that are not must be released by the caller on success.
DiskLibError ReadEncryptedDescriptorFromAIO(AIOHandle aioHandle, uint64 descOffset,
                                            uint64 descLength, uint8 *noIOInfo, KeySafe **keySafe,
                                            uint8 **encDescData, size_t *encDescSize) {
  ClearOutputs(keySafe, encDescData, encDescSize);
  // Checked before the allocation, because the length comes from the caller and sizes the buffer
  // directly.
  if (descLength > kMaxEncryptedSize) {
    Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: Encrypted descriptor above max size\n");
    return Fail(DISKLIBERR_NOTENCDESC);
  }
  std::vector<uint8> region((size_t)descLength);
  struct iovec v = {region.data(), region.size()};
  AIOMgrError aioErr =
      AIOMgr_Queue(aioHandle, &v, 1, OP_READ, descOffset, region.size(), 0, NULL, NULL);
  if (aioErr != AIOERR_SUCCESS) {
    Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: AIOMgr_Queue failed\n");
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }
  return DecodeEncryptedDescriptor(region.data(), region.size(), noIOInfo, keySafe, encDescData,
                                   encDescSize);
}

// Parses a region already in memory. Which outputs are requested decides how deep the check goes:
// the key safe is imported only if keySafe is given, and the third package is looked at only if
// encDescData is given. The first two packages must be well formed in either case.
DiskLibError DecodeEncryptedDescriptor(const uint8 *region, size_t size, uint8 *noIOInfo,
                                       KeySafe **keySafe, uint8 **encDescData,
                                       size_t *encDescSize) {
  // Repeated here because DescriptorOpenEncrypted calls this function directly for an embedded
  // area.
  ClearOutputs(keySafe, encDescData, encDescSize);
  if (size > kMaxEncryptedSize) {
    Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: Encrypted descriptor above max size\n");
    return Fail(DISKLIBERR_NOTENCDESC);
  }
  const uint8 *cursor = region;
  size_t remaining = size;
  const uint8 *header, *safeText, *cipherText;
  size_t headerSize, safeSize, cipherSize;
  // The exact header size is what tells this format from plain text. A normal descriptor starting
  // with "# Di" would give the length 0x69442023, far beyond the 16 MiB limit, and so fails here.
  if (!UnpackageBytes(&cursor, &remaining, &header, &headerSize) ||
      headerSize != DESCRIPTOR_NOIOINFO_SIZE) {
    return Fail(DISKLIBERR_NEEDSREPAIR);
  }
  if (!UnpackageBytes(&cursor, &remaining, &safeText, &safeSize)) {
    Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: UnpackageBytes failed (2)\n");
    return Fail(DISKLIBERR_NEEDSREPAIR);
  }
  KeySafe *safe = NULL;
  if (keySafe != NULL) {
    KeySafeError kse = KeySafe_Import(reinterpret_cast<const char *>(safeText), safeSize, &safe);
    if (kse != KEYSAFE_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: KeySafe_Import failed\n");
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
    }
  }
  uint8 *data = NULL;
  if (encDescData != NULL) {
    if (!UnpackageBytes(&cursor, &remaining, &cipherText, &cipherSize)) {
      Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: error unpackaging descriptor\n");
      // The safe has been imported by now but not yet handed to the caller, so this return has to
      // release it.
      KeySafe_Destroy(safe);
      return Fail(DISKLIBERR_NEEDSREPAIR);
    }
    // The bytes are copied because the package points into the caller's region, which may be gone
    // after the return. The extra byte keeps the request above zero for an empty package. This is
    // the last step that follows a possible failure, so the outputs are filled in together.
    data = static_cast<uint8 *>(Util_SafeMalloc(cipherSize + 1));
    memcpy(data, cipherText, cipherSize);
    *encDescData = data;
    if (encDescSize != NULL) {
      *encDescSize = cipherSize;
    }
  }
  if (noIOInfo != NULL) {
    memcpy(noIOInfo, header, DESCRIPTOR_NOIOINFO_SIZE);
  }
  if (keySafe != NULL) {
    *keySafe = safe;
  }
  return Success();
}

// Asks for no outputs, so this tests the layout of the first two packages without importing the
// safe or checking the encrypted text. A read error also counts as not encrypted.
Bool DescriptorIsEncrypted(AIOHandle aioHandle, uint64 encDescOffset, uint64 encDescLength) {
  return DiskLib_IsSuccess(ReadEncryptedDescriptorFromAIO(aioHandle, encDescOffset, encDescLength,
                                                          NULL, NULL, NULL, NULL));
}

// The data held by the safe is itself a serialized key, which is imported here. On success the
// caller owns the key and must free it; on failure the output is null.
DiskLibError GetKeyFromKeySafe(const KeySafe *keySafe, CryptoKey **key) {
  *key = NULL;
  const uint8 *data = NULL;
  size_t size = 0;
  KeySafeError kse = KeySafe_GetData(keySafe, &data, &size);
  if (kse != KEYSAFE_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:GetKeyFromKeySafe: KeySafe_GetData failed\n");
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
  }
  CryptoKey *imported = NULL;
  CryptoError cerr = CryptoKey_Import(reinterpret_cast<const char *>(data), size, NULL, &imported);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:GetKeyFromKeySafe: CryptoKey_Import failed\n");
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  // The descriptor text is encrypted and decrypted with one and the same key, so any other kind of
  // cipher is rejected.
  if (CryptoCipher_GetType(CryptoKey_GetCipher(imported)) != CRYPTO_CIPHER_SYMMETRIC) {
    Log("DISKLIB-DSCPTR:GetKeyFromKeySafe: imported key not symmetric\n");
    CryptoKey_Free(imported);
    return Fail(DISKLIBERR_NEEDSREPAIR);
  }
  *key = imported;
  return Success();
}

// Reads the packages, unlocks the key safe with the user's ring, takes the key from it, decrypts
// the text and parses that as a normal descriptor. Until the safe is stored in descFile, each
// error return after the read must destroy it.
DiskLibError DescriptorOpenEncrypted(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                     KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys,
                                     DiskLibObject **newExtentObjList,
                                     CryptoSectorCipherCtx **cipherCtx) {
  if (userRing == NULL) {
    return Fail(DISKLIBERR_NEEDKEY);
  }
  AIOHandle h = NULL;
  // The sync flag is dropped for this handle, and read access is added whatever the caller's flags
  // say.
  int access = DiskLibFlagsToAioFlags(diskOpenFlags & ~DISKLIB_OPEN_SYNC) | FILEIO_ACCESS_READ;
  AIOMgrError aioErr = AIOMgr_Open(&h, descFile->fileName, access, AIO_OPEN,
                                   DiskLibIsRemoteName(descFile->fileName) ? "Http" : "Simple");
  if (aioErr != AIOERR_SUCCESS) {
    Log("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromFile: AIOMgr_Open failed\n");
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }
  KeySafe *safe = NULL;
  uint8 *cipherText = NULL;
  size_t cipherSize = 0;
  DiskLibError err;
  if (DescriptorIsEmbedded(descFile)) {
    // What an interrupted rewrite left safe is read in its place.
    std::string area;
    err = DescriptorReadEmbeddedArea(h, descFile->offset, descFile->length, &area,
                                     &descFile->rewriteState);
    if (DiskLib_IsSuccess(err)) {
      err = DecodeEncryptedDescriptor(reinterpret_cast<const uint8 *>(area.data()), area.size(),
                                      NULL, &safe, &cipherText, &cipherSize);
    }
  } else {
    err = ReadEncryptedDescriptorFromAIO(h, descFile->offset, descFile->length, NULL, &safe,
                                         &cipherText, &cipherSize);
  }
  // Closed before the result is examined, so success and failure share one close; everything
  // needed later is already in memory.
  AIOMgr_Close(h);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-DSCPTR:DescriptorOpenEncrypted: ReadEncryptedDescriptorFromFile failed\n");
    return err;
  }
  std::unique_ptr<uint8, decltype(&free)> cipherOwner(cipherText, &free);
  // Any unlock failure is reported as a missing key, so the caller sees the same error as when no
  // ring was passed. The specific cause is not returned.
  if (KeySafe_Unlock(NULL, safe, userRing) != KEYSAFE_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:DescriptorOpenEncrypted: KeySafe_Unlock failed\n");
    KeySafe_Destroy(safe);
    return Fail(DISKLIBERR_NEEDKEY);
  }
  CryptoKey *rawKey = NULL;
  err = GetKeyFromKeySafe(safe, &rawKey);
  if (!DiskLib_IsSuccess(err)) {
    KeySafe_Destroy(safe);
    return err;
  }
  KeyPtr key(rawKey);
  // A text that does not decrypt under the key that its own safe holds is
  // damaged beyond what a repair can mend: the crypto error says what failed.
  const CryptoKeyedHash *keyedHash = NULL;
  CryptoError cerr = CryptoKeyedHash_FromString(kKeyedHashName, &keyedHash);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:DescriptorOpenEncrypted: CryptoKeyedHash_FromString failed\n");
    KeySafe_Destroy(safe);
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  uint8 *plain = NULL;
  size_t plainSize = 0;
  cerr = CryptoKey_DecryptWithMAC(key.get(), keyedHash, cipherText, cipherSize, &plain, &plainSize);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:DescriptorOpenEncrypted: CryptoKey_DecryptWithMAC failed\n");
    KeySafe_Destroy(safe);
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  // The end pointer bounds the text, so the line reader needs no terminator. The lines are read
  // out of the decrypted buffer, which therefore must outlive the parse below.
  BufferGetLineData lines = {reinterpret_cast<const char *>(plain),
                             reinterpret_cast<const char *>(plain) + plainSize};
  err = DescriptorOpenGetLine(BufferGetLine, &lines, descFile, diskOpenFlags, userRing, dataKeys,
                              newExtentObjList, cipherCtx);
  // The safe stays unlocked with the record, so that later writes can
  // encrypt again; DescriptorFree destroys it.
  KeySafe_Destroy(descFile->encDescKeySafe);
  // Done even when the parse failed, so from here on the record owns the safe and the error is
  // returned without destroying it.
  descFile->encDescKeySafe = safe;
  Crypto_Free(plain, plainSize + 1);
  return err;
}

// Composes the normal text, encrypts it under the key from the stored safe, and writes header,
// safe and ciphertext as three packages in the order the decoder expects. Without a stored safe
// there is no key to encrypt with, so the write is refused as read-only.
DiskLibError DescriptorWriteEncrypted(DescriptorInfo *descFile) {
  if (descFile->encDescKeySafe == NULL) {
    return Fail(DISKLIBERR_RDONLY);
  }
  DynBuf text;
  DynBuf_Init(&text);
  DiskLibError err = ComposeNormalDescFile(descFile, &text);
  // The composed text is plaintext, so its bytes are zeroed before the buffer is released. The
  // paths below all go through this, including the successful one.
  auto scrubText = [&text]() {
    if (DynBuf_Get(&text) != NULL) {
      memset(DynBuf_Get(&text), 0, DynBuf_GetSize(&text));
    }
    DynBuf_Destroy(&text);
  };
  if (!DiskLib_IsSuccess(err)) {
    scrubText();
    return err;
  }
  uint8 noIOInfo[DESCRIPTOR_NOIOINFO_SIZE];
  // Taken from the same record as the encrypted text, so the clear copy of the content id agrees
  // with the one inside.
  ComposeNoIOInfo(descFile, noIOInfo);

  CryptoKey *rawKey = NULL;
  err = GetKeyFromKeySafe(descFile->encDescKeySafe, &rawKey);
  if (!DiskLib_IsSuccess(err)) {
    scrubText();
    return err;
  }
  KeyPtr key(rawKey);
  const CryptoKeyedHash *keyedHash = NULL;
  CryptoError cerr = CryptoKeyedHash_FromString(kKeyedHashName, &keyedHash);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:EncryptDescriptorFile: CryptoKeyedHash_FromString failed\n");
    scrubText();
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  uint8 *cipherText = NULL;
  size_t cipherSize = 0;
  cerr = CryptoKey_EncryptWithMAC(key.get(), keyedHash, static_cast<uint8 *>(DynBuf_Get(&text)),
                                  DynBuf_GetSize(&text), &cipherText, &cipherSize);
  // Called before the encryption result is checked, so the plaintext is gone whether or not it
  // succeeded.
  scrubText();
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:EncryptDescriptorFile: CryptoKey_EncryptWithMAC failed\n");
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  char *safeText = NULL;
  size_t safeSize = 0;
  KeySafeError kse = KeySafe_Export(descFile->encDescKeySafe, &safeText, &safeSize);
  if (kse != KEYSAFE_ERROR_SUCCESS) {
    Log("DISKLIB-DSCPTR:AssembleEncryptedDescriptor: KeySafe_Export failed\n");
    Crypto_Free(cipherText, cipherSize);
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
  }
  DynBuf packages;
  DynBuf_Init(&packages);
  // The total is three 4-byte lengths, the 24-byte header, the safe's text and the ciphertext: 36
  // bytes plus the last two.
  PackageBytes(noIOInfo, sizeof noIOInfo, &packages);
  PackageBytes(safeText, safeSize, &packages);
  Crypto_FreeString(safeText);
  PackageBytes(cipherText, cipherSize, &packages);
  Crypto_Free(cipherText, cipherSize);
  // Packages the reader would not read, and an embedded area too small for
  // them, are refused before the file is opened.
  if (DynBuf_GetSize(&packages) > kMaxEncryptedSize) {
    Log("DISKLIB-DSCPTR: \"%s\": an encrypted descriptor of %u bytes is above max size.\n",
        descFile->fileName, DynBuf_GetSize(&packages));
    DynBuf_Destroy(&packages);
    return Fail(DISKLIBERR_INVAL);
  }
  // The offset and length are those the descriptor was opened with, so an embedded descriptor goes
  // back into its own area.
  err = DescriptorWriteFromBuffer(descFile->fileName, descFile->offset, descFile->length,
                                  static_cast<const char *>(DynBuf_Get(&packages)),
                                  DynBuf_GetSize(&packages));
  DynBuf_Destroy(&packages);
  return err;
}
