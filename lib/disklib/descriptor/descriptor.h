// The descriptor of one link: its extents, its identity and its disk
// database, read from and written to the descriptor text.
//
// A descriptor is a text file of its own, or the same text at the start of
// the embedded area of a monolithic sparse extent (the rest of the area is
// zero); either may be encrypted. Legacy disks have texts of their own
// forms, or none (their descriptor is made from their extents' headers).
// The link opens it with DescriptorOpen, stores changes with
// DescriptorWrite and releases it with DescriptorFree.
#ifndef DISKLIB_DESCRIPTOR_H
#define DISKLIB_DESCRIPTOR_H

#include <cstdio>
#include <string>

#include "ddb.h"
#include "diskLibInt.h"
#include "dynbuf.h"
#include "fileIO.h"
#include "stdioLine.h"

struct CryptoKey;
struct KeySafe;

enum DescriptorType {
  DESCRIPTOR_NORMAL = 0,
  DESCRIPTOR_LEGACY = 1,
  DESCRIPTOR_LEGACYSPARSE = 2,
  DESCRIPTOR_LEGACYZORB = 3,
  DESCRIPTOR_LEGACYZORB_SPARSE = 4,
  DESCRIPTOR_LEGACYZORB_RDM = 5,
  DESCRIPTOR_INVALID = 6,
  DESCRIPTOR_ENCRYPTED = 7,
  DESCRIPTOR_VPCSPARSE = 8,
  DESCRIPTOR_VPCFLAT = 9,
  DESCRIPTOR_NBD = 10,
  DESCRIPTOR_BLKLST = 11,
  DESCRIPTOR_THIRDPARTY = 12,
};

// One extent line.
struct ExtentDescriptor {
  DiskLibExtentType type;
  DiskLibPermission perm;
  SectorType size;   // sectors
  char *extentLine;  // owned: the rest of the line after the kind word, or NULL
};

#define DESCRIPTOR_UUID_SIZE 252

// The longest line, without its line end, of a descriptor stored as text
// (in a file of its own or in an embedded area): the readers read lines up
// to this length whole, and the writer refuses a text with a longer line
// before anything is written. It holds the sealed data keys of some 140
// passphrases, or of a passphrase and a few public keys.
constexpr size_t kDescriptorMaxLineLength = size_t{64} * 1024;
// The most bytes the descriptor's place may hold: an encrypted descriptor
// (in a file of its own or in an embedded area), and any embedded area.
constexpr uint64 kDescriptorMaxRegionSize = 16ull * 1024 * 1024;

// What an interrupted rewrite left in an embedded area (see
// descriptorEmbedded.cc).
enum DescriptorRewriteState {
  DESCRIPTOR_REWRITE_NONE,  // the area holds its text and zeros
  DESCRIPTOR_REWRITE_OLD,   // cut short before the new text was safe: the old text stands
  DESCRIPTOR_REWRITE_NEW,   // cut short after the new text was safe: the new text stands
};

struct DescriptorInfo {
  char *fileName;  // owned copy of the name opened
  uint64 offset;   // byte offset of the text in the file; 0 for a file of its own
  uint64 length;   // bytes of the embedded area; 0 for a file of its own
  DescriptorType type;
  FileIODescriptor lockfd;  // holds the descriptor lock only
  Bool hasChanged;          // differs from what is stored
  int version;              // 0 when the text gave none
  DiskContentID CID;
  DiskContentID parentCID;  // 0xFFFFFFFF: no parent
  DiskKeyID keyID;          // 0: data not encrypted
  KeySafe *dataKeySafe;     // sealed data keys, or NULL
  KeySafe *encDescKeySafe;  // key of an encrypted descriptor, or NULL
  char *parentFileNameHint;
  DiskLibCreateType createType;  // CREATETYPE_FIRST: not given
  char *genFilePath;
  DDB *ddb;
  int numExtents;
  ExtentDescriptor *extentDescriptor;
  char uuid[DESCRIPTOR_UUID_SIZE];  // empty: none
  // What an interrupted rewrite of the embedded area left, as read at open
  // (the next write of the descriptor completes or clears it).
  DescriptorRewriteState rewriteState;
};

// An embedded descriptor lives inside another file.
inline Bool DescriptorIsEmbedded(const DescriptorInfo *d) {
  return d->offset != 0;
}

// Names of the text form, indexed by DiskLibPermission and DiskLibExtentType.
extern const char *const permNames[5];
extern const char *const typeNames[16];

// Line readers: each returns one new line (the caller frees it) with
// StdIO_Success, or StdIO_EOF at the end of the text, or StdIO_Error.
typedef StdIO_Status (*GetLineFunction)(void *data, char **line);

struct FileGetLineData {
  FILE *file;
  DescriptorInfo *descFile;
  int readError;         // the errno of a read of the file that failed, else 0
  size_t maxLineLength;  // the longest line read (kDescriptorMaxLineLength for normal text)
};

// The longest line of a legacy text that is read.
constexpr size_t kLegacyMaxLineLength = 2046;

struct BufferGetLineData {
  const char *start;  // cursor
  const char *end;
};

// The text of an embedded area, as DescriptorReadEmbeddedArea gives it.
struct AreaGetLineData {
  const char *start;    // cursor
  const char *textEnd;  // the first NUL byte of the area, or its end
  const char *areaEnd;
};

// Reads a line of a descriptor file of its own; the line end (LF or CRLF)
// is removed. A line longer than the data's maxLineLength is StdIO_Error
// (errno E2BIG).
StdIO_Status FileGetLine(void *data, char **line);
// A line up to and including the first CR or LF (or to the end).
StdIO_Status BufferGetLine(void *data, char **line);
// As FileGetLine, over the text of an embedded area: the text ends at the
// first NUL byte, and a last line that runs to the end of the area without
// one is dropped.
StdIO_Status AreaGetLine(void *data, char **line);

/*
 * Opening and closing.
 */

// Creates the record, finds the descriptor's kind, reads it and opens its
// extents. On success *outDescFile is the record (free it with
// DescriptorFree), *newExtentObjList the first extent object, and
// *cipherCtx (NULL on entry) the cipher context of the data key when the
// descriptor holds one. On failure nothing is returned and nothing stays
// open.
[[nodiscard]] DiskLibError DescriptorOpen(const char *fileName, DescriptorInfo **outDescFile,
                                          uint32 diskOpenFlags, KeySafeUserRing *userRing,
                                          DiskLibDataKeys *dataKeys,
                                          DiskLibObject **newExtentObjList,
                                          CryptoSectorCipherCtx **cipherCtx);
// Stores the descriptor in the form of its kind when it has changed.
[[nodiscard]] DiskLibError DescriptorWrite(DescriptorInfo *descFile, DiskLibObject *extentObjList);
// Releases the lock and everything the record owns. NULL is ignored.
void DescriptorFree(DescriptorInfo *descFile);

// A record with nothing read yet: a copy of the name, an empty disk
// database, no lock. Free it with DescriptorFree.
[[nodiscard]] DescriptorInfo *DescriptorCreate(const char *fileName);

// Takes the descriptor lock (held in lockfd until DescriptorFree); a real
// lock only with DISKLIB_OPEN_LOCK and the diskLocking option. A remote
// descriptor has no lock.
[[nodiscard]] DiskLibError DescriptorLock(DescriptorInfo *descFile, uint32 diskOpenFlags);
// fopen, retried up to 5 times, 1 second apart, while it fails with EBUSY.
// A remote name is read through DescriptorOpenRemote.
[[nodiscard]] FILE *DescriptorOpenWithRetry(const char *fileName, const char *mode);
// Resolves `name`, as the remote descriptor `descName` holds it (an extent's
// file or a parent), against the descriptor's URL: a URL stays as it is,
// any other name is joined to the URL's directory. FALSE, *full unchanged,
// when the result would name a local file (a full path, or a URL with no
// directory).
[[nodiscard]] Bool DescriptorRemoteResolve(const char *descName, const std::string &name,
                                           std::string *full);
// Checks extent `index`'s line (the rest after its kind word, or NULL) of
// the remote descriptor `descName`: a file name in it that would reach the
// local file system is refused (DISKLIBERR_FILENOPERMISSION, logged).
[[nodiscard]] DiskLibError DescriptorCheckRemoteExtent(const char *descName, int index,
                                                       const char *line);
// A stream reading a remote file through the "Http" I/O manager (mode "r"
// only); NULL with errno (EPROTONOSUPPORT when no "Http" manager is
// registered).
[[nodiscard]] FILE *DescriptorOpenRemote(const char *fileName, const char *mode);
// Takes the lock and opens every extent in order; on failure closes those
// already opened. On success *newExtentObjList is the first extent object.
[[nodiscard]] DiskLibError DescriptorOpenExtents(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                 CryptoSectorCipherCtx *cipherCtx,
                                                 DiskLibObject **newExtentObjList);
// Refuses a link whose extents would write the same bytes of one file
// (DISKLIBERR_INVALIDDISK, logged): two extents over overlapping bytes of
// one file or device that both write them (a sparse extent writes its whole
// file, whatever its line's access; a flat one its bytes when its line
// says "RW"), or, with `ownFile`, an extent that writes the file holding
// the descriptor. Names are compared by the file they reach, whatever their
// spelling. Flat extents over separate bytes of one file or device (the
// partitions of a device, the ranges of a raw-device disk) may share it.
[[nodiscard]] DiskLibError DescriptorCheckSharedFiles(const DescriptorInfo *descFile,
                                                      DiskLibObject *extentObjList, Bool ownFile);
// The generation file the descriptor names (its genFilePath), as a path
// to open: a relative name is resolved against the descriptor's directory,
// as extent names are. "" when it names none.
[[nodiscard]] std::string DescriptorGenFilePath(const DescriptorInfo *descFile);
// Parses the normal text form line by line, then opens the extents.
[[nodiscard]] DiskLibError DescriptorOpenGetLine(GetLineFunction getLineFunction, void *getLineData,
                                                 DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                 KeySafeUserRing *userRing,
                                                 DiskLibDataKeys *dataKeys,
                                                 DiskLibObject **newExtentObjList,
                                                 CryptoSectorCipherCtx **cipherCtx);

/*
 * Changing the record. Values are stored in the text between quotes on one
 * line, so a value holding CR, LF or NUL is refused (DISKLIBERR_INVAL).
 */

// TRUE when `value` can be stored in the text form.
[[nodiscard]] Bool DescriptorValueIsSafe(const char *value);
// TRUE when a disk database id reads back as written: not empty, without
// blanks, tabs, "=", double quotes or line ends, and not one of the two ids
// that the reader takes as header values ("createType", "parentFileName",
// in any case).
[[nodiscard]] Bool DescriptorDBIdIsSafe(const char *id);
// Sets (or, with NULL, clears) the parent hint; marks the record changed.
[[nodiscard]] DiskLibError DescriptorSetParentHint(DescriptorInfo *descFile, const char *hint);
// Sets a disk database value; marks the record changed. An id or value
// that the text cannot hold is refused (DISKLIBERR_INVAL) before anything
// changes.
[[nodiscard]] DiskLibError DescriptorDBSet(DescriptorInfo *descFile, const char *id,
                                           const char *value);

/*
 * Writing.
 */

// fsync of a directory, so that a rename in it lasts: 0 or the errno.
[[nodiscard]] int DescriptorSyncDirectory(const char *dir);
// The text that ends every written form before the disk database lines:
// 29 bytes, with a blank after "Base".
extern const char descriptorDDBTrailer[30];

// Appends the rewrite form of the record to `output`.
[[nodiscard]] DiskLibError ComposeNormalDescFile(const DescriptorInfo *descFile, DynBuf *output);
// Stores `writeSize` bytes: with `offset` 0 as the whole content of the
// file `fileName`, replaced atomically; else as the new content of the
// embedded area of `length` bytes at `offset`, zero after the text, through
// DescriptorWriteEmbeddedArea. A text that does not fit the area is
// refused before the file is touched.
[[nodiscard]] DiskLibError DescriptorWriteFromBuffer(const char *fileName, uint64 offset,
                                                     uint64 length, const char *writeBuf,
                                                     size_t writeSize);
// Stores the normal text form as DescriptorWriteFromBuffer does; a text
// holding a line longer than kDescriptorMaxLineLength is refused
// (DISKLIBERR_INVAL) before anything is written.
[[nodiscard]] DiskLibError DescriptorWriteText(const char *fileName, uint64 offset, uint64 length,
                                               const char *text, size_t size);

/*
 * Embedded areas (descriptorEmbedded.cc).
 */

// Reads the embedded area of `length` bytes (at most
// kDescriptorMaxRegionSize) at `offset` as the readers see it: what a
// rewrite that was cut short left safe in place, the rest of the area
// zero after the text. *state says what such a rewrite left.
[[nodiscard]] DiskLibError DescriptorReadEmbeddedArea(AIOHandle aioHandle, uint64 offset,
                                                      uint64 length, std::string *area,
                                                      DescriptorRewriteState *state);
// The same on the area's bytes as they lie in the file.
DescriptorRewriteState DescriptorResolveEmbeddedArea(std::string *area);
// Replaces the content of the embedded area of `length` bytes at `offset`
// of `fileName` by the `size` bytes of `bytes`, zero after them, so that a
// crash at any point leaves the old content or the new one readable. A
// content that does not fit, with the room a safe rewrite needs, is
// refused (DISKLIBERR_INVAL) before the file is touched.
[[nodiscard]] DiskLibError DescriptorWriteEmbeddedArea(const char *fileName, uint64 offset,
                                                       uint64 length, const char *bytes,
                                                       size_t size);
// The bytes of the area's content that its readers read: the three
// packages of an encrypted descriptor, or the text up to its first NUL.
size_t DescriptorEmbeddedContentLength(const std::string &area);

// Writes the creation-time text of the custom creation `createParam`: to
// its descriptor file (created; it must not exist) or, without one, into
// the embedded area of its first extent; nothing for a first extent that
// carries no text. With `cipherCtx` the new data key is added to the
// creation's data keys and their sealed form is written with it;
// `genFile` (or NULL) is the generation file's path. The text carries no
// content ids or create type: the creator sets them afterwards. On failure
// the file written to is deleted.
[[nodiscard]] DiskLibError DiskLinkWriteDescriptor(const DiskLibCreateParam *createParam,
                                                   CryptoSectorCipherCtx *cipherCtx,
                                                   const char *genFile);

/*
 * Kinds.
 */

// A legacy sparse disk: takes the lock, opens every member of the set the
// file `descFile->fileName` begins, and fills the record from the first
// member's header. On failure nothing stays open.
[[nodiscard]] DiskLibError DescriptorOpenLegacyCOW(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                   DiskLibObject **newExtentObjList);
// Synthesised descriptors of files and names that carry no descriptor
// text: a dynamic or fixed VHD image (locked, opened read only), a network
// block device or a block-list address. Each opens its one extent, fills the
// record from the extent's legacy facts and returns the extent. On failure
// nothing stays open.
[[nodiscard]] DiskLibError DescriptorOpenVpcSparse(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                   DiskLibObject **newExtentObjList);
[[nodiscard]] DiskLibError DescriptorOpenVpcFlat(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                 DiskLibObject **newExtentObjList);
[[nodiscard]] DiskLibError DescriptorOpenNbd(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                             DiskLibObject **newExtentObjList);
[[nodiscard]] DiskLibError DescriptorOpenBlklst(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                DiskLibObject **newExtentObjList);

// A clustered-file-system legacy disk (kind DESCRIPTOR_LEGACYZORB or one of
// its two refinements): opens its one extent through the kind's table,
// without the descriptor lock, and fills the record from its legacy facts.
// On failure nothing stays open.
[[nodiscard]] DiskLibError DescriptorOpenLegacyZorb(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                    DiskLibObject **newExtentObjList);

// Legacy text descriptors (DESCRIPTOR_LEGACY): a plain disk of files or a
// raw-device disk of sector ranges of one device, read into flat extents
// (the gaps of a raw disk, and its tail up to the device's capacity, as
// no-access ranges). All parse failures are DISKLIBERR_INVALIDDISK, logged
// with their reason; on failure nothing stays open.
[[nodiscard]] DiskLibError DescriptorOpenLegacy(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                DiskLibObject **newExtentObjList);
// Rewrites a legacy text: every line but the two version lines is kept,
// then "#vm|VERSION" and "#vm|TOOLSVERSION" from the disk database follow.
// The file is replaced atomically; a line too long to read fails the
// rewrite (DISKLIBERR_INVALIDDISK) and leaves the file as it was.
[[nodiscard]] DiskLibError DescriptorWriteLegacy(DescriptorInfo *descFile);
// Splits one legacy extent line: the access word (*outPerm), with
// `outFileStr` in the plain form the file name (quoted, or a word), and the
// two numbers. New strings on success; FALSE (logged, nothing returned)
// when a part is missing or the name is longer than 1024 characters.
[[nodiscard]] Bool DescriptorParseLineLegacy(const char *line, Bool diskIsPlain, char **outPerm,
                                             char **outFileStr, int64 *outFirst, int64 *outSecond);

// Appends an extent entry (a copy of `extentLine`, which may be NULL).
void DescriptorAppendExtent(DescriptorInfo *descFile, DiskLibExtentType type,
                            DiskLibPermission perm, SectorType size, const char *extentLine);
// The order in which a kind stores the two versions in the disk database.
enum DescriptorFactsOrder {
  DESCRIPTOR_FACTS_HW_FIRST,     // "virtualHWVersion", then "toolsVersion"
  DESCRIPTOR_FACTS_TOOLS_FIRST,  // "toolsVersion", then "virtualHWVersion"
  // The geometry first, then as DESCRIPTOR_FACTS_HW_FIRST; the adapter is
  // always "legacyKYO".
  DESCRIPTOR_FACTS_CLUSTERED,
};
// Takes an extent's legacy facts into the record: a child's parent CID and
// hint, or no parent; the non-zero versions, the adapter's name and, for a
// root, its geometry into the disk database, in the kind's order.
void DescriptorTakeLegacyFacts(DescriptorInfo *descFile, const LegacyInfo &info,
                               DescriptorFactsOrder order);

// Stores the record's identity, versions, adapter and geometry in every
// member's header. A record lacking a value the headers need stores
// nothing (with a warning) and succeeds.
[[nodiscard]] DiskLibError DescriptorWriteLegacyEmbedded(DescriptorInfo *descFile,
                                                         DiskLibObject *extentObjList);
// The clustered-file-system legacy probes of kind detection (this host's
// report FALSE); tests put their own in their place.
struct DescriptorZorbProbes {
  Bool (*isLegacyDisk)(AIOHandle aioHandle);
  Bool (*isSparseLegacyDisk)(AIOHandle aioHandle);
  Bool (*isRDMLegacyMapping)(const char *fileName);
};
extern DescriptorZorbProbes descriptorZorbProbes;
// Sets *diskType and, for an embedded or encrypted descriptor, the byte
// offset and length of its bytes.
[[nodiscard]] DiskLibError DescriptorDetermineType(const char *fileName, uint32 diskOpenFlags,
                                                   DescriptorType *diskType, uint64 *descOffset,
                                                   uint64 *descLength);
// The legacy text test on an open stream (read from its start): TRUE for a
// legacy text, with *plain telling the plain form from the raw one. FALSE,
// with the read's errno in *readError (when not NULL; else 0 there), when
// the stream cannot be read.
[[nodiscard]] Bool DescriptorIsLegacy(FILE *file, Bool *plain, int *readError = NULL);
// TRUE when the region holds the packages of an encrypted descriptor
// (ReadEncryptedDescriptorFromAIO with no outputs succeeds).
[[nodiscard]] Bool DescriptorIsEncrypted(AIOHandle aioHandle, uint64 encDescOffset,
                                         uint64 encDescLength);

/*
 * Encrypted descriptors: three packages (the 24-byte clear header, the key
 * safe text, the text encrypted with MAC); the region is at most 16 MiB.
 */

#define DESCRIPTOR_NOIOINFO_SIZE 24

// The clear header: the disk database's "adapterType" (16 bytes, zero
// filled, cut without a terminator), "virtualHWVersion" (3 when absent)
// and the CID, both 32-bit little-endian.
void ComposeNoIOInfo(const DescriptorInfo *descFile, uint8 noIOInfo[DESCRIPTOR_NOIOINFO_SIZE]);
// Reads the packages held by the `size` bytes at `region`, as
// ReadEncryptedDescriptorFromAIO does (but for the region's size).
[[nodiscard]] DiskLibError DecodeEncryptedDescriptor(const uint8 *region, size_t size,
                                                     uint8 *noIOInfo, KeySafe **keySafe,
                                                     uint8 **encDescData, size_t *encDescSize);
// Reads the packages of the region of `descLength` bytes at `descOffset`.
// Each output is optional: the clear header, the imported (locked) key safe
// (KeySafe_Destroy), the ciphertext (free). DISKLIBERR_NOTENCDESC for a
// region above 16 MiB, DISKLIBERR_NEEDSREPAIR for packages that do not
// unpack or a first one not of 24 bytes, DISKLIBERR_KEYSAFE for a key safe
// text that does not import. On failure no output is set.
[[nodiscard]] DiskLibError ReadEncryptedDescriptorFromAIO(AIOHandle aioHandle, uint64 descOffset,
                                                          uint64 descLength, uint8 *noIOInfo,
                                                          KeySafe **keySafe, uint8 **encDescData,
                                                          size_t *encDescSize);
// The symmetric key held in the unlocked `keySafe` (CryptoKey_Free).
[[nodiscard]] DiskLibError GetKeyFromKeySafe(const KeySafe *keySafe, CryptoKey **key);
// Reads, unlocks with `userRing` and decrypts the descriptor, then parses
// it as the normal text. DISKLIBERR_NEEDKEY without a ring or when the ring
// does not open the key safe, DISKLIBERR_NEEDSREPAIR for a damaged
// ciphertext. The unlocked key safe becomes encDescKeySafe.
[[nodiscard]] DiskLibError DescriptorOpenEncrypted(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                                   KeySafeUserRing *userRing,
                                                   DiskLibDataKeys *dataKeys,
                                                   DiskLibObject **newExtentObjList,
                                                   CryptoSectorCipherCtx **cipherCtx);
// Stores the record encrypted under the key of encDescKeySafe
// (DISKLIBERR_RDONLY without one), at the record's offset and length. An
// embedded area too small for the packages is refused before the file is
// touched.
[[nodiscard]] DiskLibError DescriptorWriteEncrypted(DescriptorInfo *descFile);
// Reads one package (a 4-byte little-endian length and that many bytes)
// at *input, advancing *input and *remaining. FALSE, with a NULL packet of
// size 0, when fewer bytes remain than the package needs.
[[nodiscard]] Bool UnpackageBytes(const uint8 **input, size_t *remaining, const uint8 **packet,
                                  size_t *packetSize);
// Appends one package of `size` bytes to `output`.
void PackageBytes(const void *data, size_t size, DynBuf *output);

#endif
