// The information record of an open disk, the disk database on a handle and
// the geometry kept in it.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cryptoSector.h"
#include "ddb.h"
#include "diskLibInfo.h"
#include "diskLibResult.h"
#include "extentKinds.h"
#include "linkInt.h"
#include "log.h"
#include "util.h"

namespace {

// Reads and changes what an open disk records about itself, going through the operations table of
// the chain behind the handle. The information calls fetch a per-link record from the chain,
// condense it into one flat record taken partly from the top link and partly from the bottom one,
// and give the chain's record back; the single-field getters are built on that. Database calls
// pass text entries to the chain, and the integer, thin-provisioning and geometry helpers parse or
// format that text. An information record obtained here belongs to the caller and goes back
// through DiskLib_FreeInfo.
const ChainInterface *ChainIF(DiskHandle handle) {
  return static_cast<const ChainInterface *>(handle->hdr->iface);
}

// Builds the caller's record from the chain's temporary one. *out is written only on success, so a
// caller must not read it after an error.
DiskLibError DiskLibGetInfo(DiskHandle handle, DiskLibInfo **out, Bool withPartitionList) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  DiskLibError err;
  DiskChainInfo *chainInfo = NULL;
  // Validity is tested before ChainIF, which dereferences the handle.
  if (!DiskLibHandleIsValid(handle) || out == NULL) {
    err = Fail(DISKLIBERR_INVAL);
  } else {
    err = DISKLIB_TABLE_SLOT(ChainIF(handle), GetInfo)(handle->hdr, &chainInfo);
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to get info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  VERIFY(chainInfo != NULL);  // a GetInfo that succeeds gives its record
  // Links are listed child first: with three links, index 0 is the child and index 2 the base.
  // Content id, capacity and encryption come from the child; create type, parent hint and parent
  // content id from the base. With a single link both pointers name the same record.
  const DiskLinkInfo *top = chainInfo->linkInfo[0];
  const DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
  // Zeroed memory matters: fields skipped below, such as deviceName and partitionList, stay NULL
  // and can be passed to DiskLib_FreeInfo.
  DiskLibInfo *info = static_cast<DiskLibInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->capacity = top->capacity;
  info->createType = bottom->createType;
  info->parentFileNameHint = Util_SafeStrdup(bottom->parentFileNameHint);
  info->CID = top->CID;
  info->parentCID = bottom->parentCID;
  info->keyID = top->keyID;
  info->numLinks = chainInfo->numLinks;
  info->spaceUsed = top->spaceUsed;
  info->bottomEmpty = top->CID == top->parentCID;
  info->diskOpenFlags = handle->diskOpenFlags;
  info->cipher = CryptoSector_CipherCtxGetCipher(top->cipherCtx);
  info->numIOs = handle->numIOs;
  info->numMergedIOs = handle->numMergedIOs;
  info->numSplitIOs = handle->numSplitIOs;
  info->encryptedDesc = top->encryptedDesc;
  info->encryptedData = top->encryptedData;
  if (top->numExtents > 0) {
    info->compressAlgorithm = top->extentInfo[0]->compressAlgorithm;
  }
  memcpy(info->uuid, top->uuid, sizeof info->uuid);
  // Kept apart from err so that a failed partition query still reaches the release of chainInfo
  // below.
  DiskLibError listErr = Success();
  switch (DiskLib_CreateTypeProperties(bottom->createType)->deviceName) {
    case DISKLIB_DEVICE_PARTITION_LIST:
      if (withPartitionList) {
        listErr = DiskLibHostServicesOf().GetPartitionList != nullptr
                      ? DiskLibHostServicesOf().GetPartitionList(bottom, &info->partitionList)
                      : Fail(DISKLIBERR_NOTSUPPORTED);
        if (DiskLib_IsSuccess(listErr)) {
          info->deviceName = Util_SafeStrdup(info->partitionList->deviceName);
        }
      }
      break;
    case DISKLIB_DEVICE_FIRST_EXTENT:
      if (bottom->numExtents > 0) {
        info->deviceName = Util_SafeStrdup(bottom->extentInfo[0]->fileName);
      }
      break;
    case DISKLIB_DEVICE_NONE:
      break;
  }
  // Must follow the switch, which still reads bottom; strings kept in info were duplicated for
  // this reason.
  DISKLIB_TABLE_SLOT(ChainIF(handle), FreeInfo)(chainInfo);
  if (!DiskLib_IsSuccess(listErr)) {
    Log("DISKLIB-LIB   : Failed to get partition list\n");
    DiskLib_FreeInfo(info);
    return listErr;
  }
  *out = info;
  return Success();
}

}  // namespace

DiskLibError DiskLib_GetInfo(DiskHandle handle, DiskLibInfo **info) {
  return DiskLibGetInfo(handle, info, TRUE);
}

// For a partition-list disk this leaves both partitionList and deviceName NULL, and cannot fail
// because of the partition query.
DiskLibError DiskLib_GetInfoNoPartitionList(DiskHandle handle, DiskLibInfo **info) {
  return DiskLibGetInfo(handle, info, FALSE);
}

void DiskLib_FreeInfo(DiskLibInfo *info) {
  if (info == NULL) {
    return;
  }
  free(info->parentFileNameHint);
  free(info->deviceName);
  DiskLib_FreePartitionList(info->partitionList);
  free(info->scsiDiskId);
  free(info);
}

// Read, modify, write: fetches the chain's current record, replaces five values and hands it back.
// Changes to other fields of info, such as capacity, are ignored. Four of the five are copied
// unconditionally, so start from a record filled by DiskLib_GetInfo.
DiskLibError DiskLib_SetInfo(DiskHandle handle, const DiskLibInfo *info) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  DiskLibError err;
  DiskChainInfo *chainInfo = NULL;
  if (!DiskLibHandleIsValid(handle) || info == NULL) {
    err = Fail(DISKLIBERR_INVAL);
  } else {
    err = DISKLIB_TABLE_SLOT(ChainIF(handle), GetInfo)(handle->hdr, &chainInfo);
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  VERIFY(chainInfo != NULL);
  DiskLinkInfo *top = chainInfo->linkInfo[0];
  DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
  bottom->createType = info->createType;
  // NULL means keep the stored hint, not clear it.
  if (info->parentFileNameHint != NULL) {
    free(bottom->parentFileNameHint);
    bottom->parentFileNameHint = Util_SafeStrdup(info->parentFileNameHint);
  }
  top->CID = info->CID;
  top->keyID = info->keyID;
  bottom->parentCID = info->parentCID;
  err = DISKLIB_TABLE_SLOT(ChainIF(handle), SetInfo)(handle->hdr, chainInfo);
  // The record is released whether or not SetInfo succeeded; its error is what the caller gets.
  DISKLIB_TABLE_SLOT(ChainIF(handle), FreeInfo)(chainInfo);
  return err;
}

// Copies one field out of a full record and then frees that record. The field must therefore not
// be a pointer that DiskLib_FreeInfo releases. *out is untouched on failure.
template <typename T, typename F>
static DiskLibError GetField(DiskHandle handle, T *out, F field) {
  if (out == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(err)) {
    VERIFY(info != NULL);
    *out = field(info);
    DiskLib_FreeInfo(info);
  }
  return err;
}

DiskLibError DiskLib_GetCompressAlgorithm(DiskHandle handle, DiskLibCompressAlgorithm *algorithm) {
  DiskLibError err =
      GetField(handle, algorithm, [](DiskLibInfo *i) { return i->compressAlgorithm; });
  // Unlike the other getters, this one gives its output a defined value on failure too.
  if (!DiskLib_IsSuccess(err) && algorithm != NULL) {
    *algorithm = DISKLIB_COMP_NONE;
  }
  return err;
}

DiskLibError DiskLib_GetCipher(DiskHandle handle, const CryptoCipher **cipher) {
  return GetField(handle, cipher, [](DiskLibInfo *i) { return i->cipher; });
}

DiskLibError DiskLib_GetKeyID(DiskHandle handle, DiskKeyID *keyID) {
  return GetField(handle, keyID, [](DiskLibInfo *i) { return i->keyID; });
}

DiskLibError DiskLib_GetContentID(DiskHandle handle, DiskContentID *cid) {
  return GetField(handle, cid, [](DiskLibInfo *i) { return i->CID; });
}

DiskLibError DiskLib_UpdateContentID(DiskHandle handle) {
  if (handle == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  return DISKLIB_TABLE_SLOT(ChainIF(handle), UpdateContentID)(handle->hdr);
}

// Success can still leave *value NULL, when no link has the entry, so callers test both. A
// returned string is the caller's to free.
DiskLibError DiskLib_DBGet(DiskHandle handle, const char *id, char **value) {
  if (!DiskLibHandleIsValid(handle)) {
    Log("DISKLIB-LIB   : DB: invalid handle\n");
    return Fail(DISKLIBERR_INVAL);
  }
  if (id == NULL || value == NULL) {
    Log("DISKLIB-LIB   : DB: incorrect query id = '%s'.\n", id != NULL ? id : "(null)");
    return Fail(DISKLIBERR_INVAL);
  }
  return DISKLIB_TABLE_SLOT(ChainIF(handle), DBGet)(handle->hdr, id, value, TRUE);
}

// Stores in the top link only, whereas DiskLib_DBGet searches child first, so a new value hides
// one of the same id further down.
DiskLibError DiskLib_DBSet(DiskHandle handle, const char *id, const char *value) {
  if (!DiskLibHandleIsValid(handle) || id == NULL || value == NULL) {
    Log("DISKLIB-LIB   : DB: incorrect set operation '%s' = '%s'.\n", id != NULL ? id : "(null)",
        value != NULL ? value : "(null)");
    return Fail(DISKLIBERR_INVAL);
  }
  return DISKLIB_TABLE_SLOT(ChainIF(handle), DBSet)(handle->hdr, id, value);
}

char **DiskLib_DBEnum(DiskHandle handle) {
  if (!DiskLibHandleIsValid(handle)) {
    return NULL;
  }
  return DISKLIB_TABLE_SLOT(ChainIF(handle), DBEnum)(handle->hdr);
}

// FALSE covers a failed lookup, an absent entry and text that does not parse alike.
Bool DiskLibDBGetUint32(DiskHandle handle, const char *id, uint32 *value) {
  char *text = NULL;
  if (!DiskLib_IsSuccess(DiskLib_DBGet(handle, id, &text)) || text == NULL) {
    return FALSE;
  }
  Bool ok = DDBParseUint32(text, value);
  free(text);
  return ok;
}

Bool DiskLibIsThinProv(DiskHandle handle) {
  char *text = NULL;
  if (!DiskLib_IsSuccess(DiskLib_DBGet(handle, "thinProvisioned", &text)) || text == NULL) {
    return FALSE;
  }
  // atoi gives 0 for text without a leading number, so "1" counts as thin while "0" and "true" do
  // not.
  Bool thin = atoi(text) == 1;
  free(text);
  return thin;
}

// Row 0 is the physical geometry, row 1 the BIOS one. The column order must match the fields and
// values arrays below.
static const char *const kGeometryKeys[2][3] = {
    {"geometry.cylinders", "geometry.heads", "geometry.sectors"},
    {"geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors"},
};

// Tries all three entries even after one is missing. With only heads absent, cylinders and sectors
// are filled, heads stays 0, read ends at 2 and the result is DISKLIBERR_INVAL.
DiskLibError DiskLibGetGeometry(DiskHandle handle, DiskGeometry *geometry, Bool bios) {
  *geometry = DiskGeometry{};
  uint32 *fields[3] = {&geometry->cylinders, &geometry->heads, &geometry->sectors};
  int read = 0;
  for (int i = 0; i < 3; i++) {
    if (DiskLibDBGetUint32(handle, kGeometryKeys[bios ? 1 : 0][i], fields[i])) {
      read++;
    }
  }
  return read == 3 ? Success() : Fail(DISKLIBERR_INVAL);
}

// Stores the entries one by one without rollback: if heads fails, the new cylinders value is
// already stored and sectors is not attempted.
DiskLibError DiskLibSetGeometry(DiskHandle handle, const DiskGeometry *geometry, Bool bios) {
  const uint32 values[3] = {geometry->cylinders, geometry->heads, geometry->sectors};
  for (int i = 0; i < 3; i++) {
    // The largest uint32, 4294967295, needs 10 digits and a terminator, so 20 bytes suffice.
    char text[20];
    snprintf(text, sizeof text, "%u", values[i]);
    DiskLibError err = DiskLib_DBSet(handle, kGeometryKeys[bios ? 1 : 0][i], text);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  return Success();
}
