// The in-memory descriptor of one link: its identity, its extents and its
// disk database, and the functions that read and write it.
#ifndef DISKLIB_DESCRIPTOR_H
#define DISKLIB_DESCRIPTOR_H

#include "diskLibInfo.h"
#include "diskLibInt.h"
#include "fileIO.h"

struct DDB;
struct KeySafe;
struct LinkExtent;

enum DiskLibExtentType {
  TYPE_SPARSE = 0,
  TYPE_FLAT = 1,
  TYPE_ZERO = 2,
  TYPE_ZORB = 3,
  TYPE_VPCSPARSE = 4,
  TYPE_NBD = 5,
  TYPE_VPCFLAT = 6,
  TYPE_LEGACYZORB = 7,
  TYPE_ZORBSPARSE = 8,
  TYPE_BLKLST = 9,
  TYPE_ZORB_RDM = 10,
  TYPE_ZORB_RAW = 11,
  TYPE_ZORB_FLATDELTA = 12,
  TYPE_LEGACYZORB_SPARSE = 13,
  TYPE_LEGACYZORB_RDM = 14,
  TYPE_THIRDPARTY = 15,
};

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

struct ExtentDescriptor {
  DiskLibExtentType type;
  DiskLibPermission perm;
  SectorType size;   // sectors
  char *extentLine;  // owned; the rest of the line after the kind word, or NULL
};

struct DescriptorInfo {
  char *fileName;    // owned
  uint64 offset;     // of the descriptor bytes inside their file
  uint64 length;     // of an embedded descriptor's area, else 0
  DescriptorType type;
  FileIODescriptor lockfd;
  Bool hasChanged;   // DescriptorWrite writes only when set
  int version;
  DiskContentID CID;
  DiskContentID parentCID;
  DiskKeyID keyID;
  KeySafe *dataKeySafe;
  KeySafe *encDescKeySafe;
  char *parentFileNameHint;
  DiskLibCreateType createType;
  char *genFilePath;
  DDB *ddb;
  int numExtents;
  ExtentDescriptor *extentDescriptor;
  char uuid[DISKLIB_UUID_SIZE];
};

// Reads the descriptor `fileName` and opens its extents. On success
// *outDescFile receives the record (free with DescriptorFree), *extents the
// first extent's node and *cipherCtx (NULL on entry) the data cipher when
// the descriptor holds keys. On failure nothing is returned.
[[nodiscard]] DiskLibError DescriptorOpen(const char *fileName, DescriptorInfo **outDescFile,
                                          uint32 diskOpenFlags, KeySafeUserRing *userRing,
                                          DiskLibDataKeys *dataKeys, LinkExtent **extents,
                                          CryptoSectorCipherCtx **cipherCtx);
// Stores a changed descriptor and clears hasChanged on success; an unchanged
// one is not written.
[[nodiscard]] DiskLibError DescriptorWrite(DescriptorInfo *descFile, LinkExtent *extents);
// Frees the record and everything it owns; NULL is ignored.
void DescriptorFree(DescriptorInfo *descFile);
// Writes the creation-time descriptor of a new disk.
[[nodiscard]] DiskLibError DiskLinkWriteDescriptor(const DiskLibCreateParam *createParam,
                                                   CryptoSectorCipherCtx *cipherCtx,
                                                   const char *genFile);

#endif
