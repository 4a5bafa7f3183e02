// diskCheckTool: a test helper that runs the disk library's check, repair,
// open, read and write on one disk, for the end-to-end tests of programs
// that damage or interrupt disks.
//
// Options before the command:
//   -p <passphrase>                       (repeated) the keys that open the
//                                         disks and encrypt a created one
//
//   diskCheckTool check <disk>            prints the check's findings, and
//                                         what an interrupted rewrite left in
//                                         the descriptor
//                                         ("descriptorRewrite=none|old|new":
//                                         the text in effect)
//   diskCheckTool create <disk> <type> <sectors> <extent> [genlink]
//                                         creates a disk of the create type
//                                         named <type>, split into extents of
//                                         <extent> sectors, with a generation
//                                         file when a fifth word is given
//   diskCheckTool rekey <disk> <passphrase>...
//                                         seals its data keys for those
//   diskCheckTool reencrypt <disk> [<passphrase>...]
//                                         encrypts its descriptor for those,
//                                         or stores it as text for none
//   diskCheckTool rename <disk> <name>    renames it
//   diskCheckTool unlink <disk>           deletes it
//   diskCheckTool repair <disk>           checks, then repairs what was found
//   diskCheckTool recover <disk>          opens writable; when the open asks
//                                         for a repair, checks, repairs and
//                                         opens again; then prints a check
//   diskCheckTool read <disk> <file>      writes the disk's sectors (through
//                                         its parents) to <file>
//   diskCheckTool write <disk> <sector> <file>
//                                         writes <file> (whole sectors) at
//                                         <sector>
//   diskCheckTool child <disk> <child>    makes <child>, a child of <disk>
//   diskCheckTool defragment <disk>       defragments the disk
//   diskCheckTool shrink <disk> copy|inPlace
//                                         shrinks it through a copy or in
//                                         place
//   diskCheckTool grow <disk> <sectors>   grows it to <sectors>
//   diskCheckTool clone <disk> <dest> <grain>
//                                         clones it into a new monolithic
//                                         sparse disk <dest> of grains of
//                                         <grain> sectors
//   diskCheckTool combine <disk> <link>...
//                                         opens the base <disk> and its
//                                         links (each the child of the one
//                                         before) writable, attaches them and
//                                         combines them into the base
//   diskCheckTool invalidate <disk> <chunk> <n>...
//                                         drops the data of chunks n... (of
//                                         <chunk> sectors each) from the disk
//
// The exit status is 0, 2 for a usage error, else the kind of the disk
// library error that ended the command.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitvector.h"
#include "chainInt.h"
#include "diskLib.h"
#include "diskLibFileOps.h"
#include "diskLibInfo.h"
#include "diskLibMaint.h"
#include "diskLibOps.h"
#include "diskLibResult.h"
#include "keySafe.h"
#include "linkInt.h"

namespace {

// The keys that open the disks: the passphrases of -p options.
KeySafeUserRing *gRing = NULL;

int Kind(DiskLibError err) {
  return (int)DISKLIB_ERROR_TYPE(err);
}

int Report(const char *what, DiskLibError err) {
  printf("%s: %s\n", what, DiskLib_IsSuccess(err) ? "ok" : DiskLib_Err2String(err));
  return Kind(err);
}

void PrintFindings(const DiskLibConsistencyError *r, const char *rewrite) {
  printf("needsRepair=%d unrepairable=%d scary=%d tooManyErrors=%d lost=%llu "
         "descriptorRewrite=%s\n",
         (int)r->needsRepair, (int)r->unrepairable, (int)r->scary, (int)r->tooManyErrors,
         (unsigned long long)r->numSectorsLost, rewrite);
}

// What an interrupted rewrite left in the disk's embedded descriptor, as
// its open found it ("none" for a descriptor of another kind).
const char *RewriteState(const char *disk) {
  DiskHandle h = NULL;
  if (!DiskLib_IsSuccess(
          DiskLib_Open(disk, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY, gRing, &h))) {
    return "unknown";
  }
  DiskLibObject *link = ChainOf(h->hdr)->chainLinkList->hdr;
  DescriptorRewriteState state = LinkOf(link)->descriptor->rewriteState;
  (void)DiskLib_Close(h);
  return state == DESCRIPTOR_REWRITE_NEW ? "new" : state == DESCRIPTOR_REWRITE_OLD ? "old" : "none";
}

DiskLibError CheckAndRepair(const char *disk, Bool repair) {
  DiskLibConsistencyError *r = NULL;
  DiskLibError err = DiskLib_Check(disk, gRing, &r);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  PrintFindings(r, RewriteState(disk));
  if (repair) {
    err = DiskLib_Repair(disk, gRing, r);
  }
  DiskLib_CheckResultsFree(r);
  return err;
}

DiskLibError Recover(const char *disk) {
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(disk, 0, gRing, &h);
  if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_NEEDSREPAIR) {
    printf("open: %s\n", DiskLib_Err2String(err));
    err = CheckAndRepair(disk, TRUE);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    err = DiskLib_Open(disk, 0, gRing, &h);
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = DiskLib_Close(h);
  return DiskLib_IsSuccess(err) ? CheckAndRepair(disk, FALSE) : err;
}

DiskLibError ReadAll(const char *disk, const char *out) {
  DiskHandle h = NULL;
  DiskLibError err =
      DiskLib_Open(disk, DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_FOLLOW_PARENTS, gRing, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(h, &info);
  std::vector<uint8> data;
  if (DiskLib_IsSuccess(err)) {
    data.resize(info->capacity * DISKLIB_SECTOR_SIZE);
    err = DiskLib_Read(h, 0, info->capacity, data.data(), NULL, NULL);
    DiskLib_FreeInfo(info);
  }
  DiskLibError closeErr = DiskLib_Close(h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  FILE *f = fopen(out, "wb");
  if (f == NULL || fwrite(data.data(), 1, data.size(), f) != data.size()) {
    perror(out);
    exit(1);
  }
  fclose(f);
  return closeErr;
}

DiskLibError WriteAt(const char *disk, SectorType sector, const char *in) {
  FILE *f = fopen(in, "rb");
  if (f == NULL) {
    perror(in);
    exit(1);
  }
  std::vector<uint8> data;
  uint8 chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    data.insert(data.end(), chunk, chunk + n);
  }
  fclose(f);
  if (data.empty() || data.size() % DISKLIB_SECTOR_SIZE != 0) {
    fprintf(stderr, "%s: not whole sectors\n", in);
    exit(2);
  }
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(disk, DISKLIB_OPEN_FOLLOW_PARENTS, gRing, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = DiskLib_Write(h, sector, data.size() / DISKLIB_SECTOR_SIZE, data.data(), NULL, NULL);
  DiskLibError closeErr = DiskLib_Close(h);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

void OnDone(void *data, DiskLibError err) {
  *static_cast<DiskLibError *>(data) = err;
}

// Defragments (`shrink` NULL) or shrinks the disk opened writable.
DiskLibError Maintain(const char *disk, const char *shrink) {
  ShrinkMode mode = SHRINK_DEFAULT;
  if (shrink != NULL) {
    if (strcmp(shrink, "copy") == 0) {
      mode = SHRINK_COPY;
    } else if (strcmp(shrink, "inPlace") == 0) {
      mode = SHRINK_IN_PLACE;
    } else {
      return Fail(DISKLIBERR_INVAL);
    }
  }
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(disk, DISKLIB_OPEN_LOCK, gRing, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibError done = Async();
  err = shrink == NULL
            ? DISKLIB_SLOT(ChainInterface, h->hdr, Defragment)(h->hdr, NULL, NULL, OnDone, &done)
            : DISKLIB_SLOT(ChainInterface, h->hdr, Shrink)(h->hdr, NULL, NULL, OnDone, &done, mode);
  if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_ASYNC) {
    (void)DiskLib_Wait(h);
    err = done;
  }
  DiskLibError closeErr = DiskLib_Close(h);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

DiskLibError Clone(const char *disk, const char *dest, SectorType grain) {
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(disk, DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_LOCK, gRing, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse = {dest, 0, grain, DISKLIB_COMP_NONE};  // the clone sets the capacity
  err = DiskLib_Clone(h, &p, NULL, NULL);
  DiskLibError closeErr = DiskLib_Close(h);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

DiskLibError MakeChild(const char *disk, const char *child) {
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(disk, DISKLIB_OPEN_FOLLOW_PARENTS, gRing, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibCreateParam p = {};
  err = DiskLib_CreateCreateParam(h, child, &p);
  if (DiskLib_IsSuccess(err)) {
    err = DiskLib_CreateChild(h, &p);
  }
  DiskLibError closeErr = DiskLib_Close(h);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// Combines the chain `links` (the base first) into its base.
DiskLibError Combine(const std::vector<const char *> &links) {
  // Attached from the top down, so each link meets its parent with the
  // links above it already in its chain.
  DiskHandle top = NULL;
  DiskLibError err = Success();
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    DiskHandle h = NULL;
    err = DiskLib_Open(*link, DISKLIB_OPEN_LOCK, gRing, &h);
    if (DiskLib_IsSuccess(err) && top != NULL) {
      err = DiskLib_Attach(h, top);  // takes h on success
      if (!DiskLib_IsSuccess(err)) {
        (void)DiskLib_Close(h);
      }
    }
    if (!DiskLib_IsSuccess(err)) {
      break;
    }
    if (top == NULL) {
      top = h;
    }
  }
  if (DiskLib_IsSuccess(err)) {
    err = DiskLib_SyncCombine(top, 0, (uint32)links.size(), NULL, NULL);
  }
  DiskLibError closeErr = top != NULL ? DiskLib_Close(top) : Success();
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// Drops chunks `chunks` (of `chunkSize` sectors) of the disk opened
// writable.
DiskLibError Invalidate(const char *disk, SectorType chunkSize, const std::vector<uint64> &chunks) {
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(disk, DISKLIB_OPEN_LOCK, gRing, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(h, &info);
  if (DiskLib_IsSuccess(err) && chunkSize > 0) {
    BitVector *bv = BitVector_Alloc((int)((info->capacity + chunkSize - 1) / chunkSize));
    for (uint64 c : chunks) {
      BitVector_Set(bv, (uint32)c);
    }
    err = DiskLib_InvalidateSectorChunks(h, 0, 1, NULL, NULL, chunkSize, bv);
    BitVector_Free(bv);
  }
  DiskLib_FreeInfo(info);
  DiskLibError closeErr = DiskLib_Close(h);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// A ring of the passphrases `names`, or NULL for none.
KeySafeUserRing *RingOf(const std::vector<const char *> &names) {
  KeySafeUserRing *ring = NULL;
  if (names.empty() || KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS) {
    return NULL;
  }
  for (const char *n : names) {
    if (KeySafeUserRing_AddPassphrase(ring, n) != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(ring);
      return NULL;
    }
  }
  return ring;
}

// Creates a disk of the create type named `type` of `sectors`, split into
// extents of `extent` sectors; its data encrypted for the -p passphrases
// when there are any, and with a generation file when `genLink`.
DiskLibError Create(const char *disk, const char *type, SectorType sectors, SectorType extent,
                    Bool genLink) {
  diskLibMiscOptions.twoGBSparseExtentSize = extent;
  diskLibMiscOptions.twoGBFlatExtentSize = extent;
  DiskLibCreateParam p = {};
  p.type = DiskLibStr2CreateType(type);
  p.adapterType = ADAPTER_IDE;
  p.genLink = genLink;
  switch (p.type) {
    case CREATETYPE_MONOLITHICSPARSE:
      p.u.monoSparse = {disk, sectors, 16, DISKLIB_COMP_NONE};
      break;
    case CREATETYPE_2GBMAXEXTENTSPARSE:
      p.u.twoGBSparse = {disk, sectors, 16, DISKLIB_COMP_NONE};
      break;
    case CREATETYPE_MONOLITHICFLAT:
      p.u.monoFlat = {disk, sectors, DISKLIB_ALLOC_ZERO_PREALLOC, NULL};
      break;
    case CREATETYPE_2GBMAXEXTENTFLAT:
      p.u.twoGBFlat = {disk, sectors, TRUE};
      break;
    case CREATETYPE_LEGACYSPARSE:
      p.u.legacySparse = {disk, sectors, FALSE};
      break;
    default:
      return Fail(DISKLIBERR_INVAL);
  }
  DiskLibCryptoCreateParam *crypto = NULL;
  if (gRing != NULL) {
    crypto = DiskLibCryptoCreateParam_Create(TRUE);
    DiskLibCryptoCreateParam_SetUserRing(crypto, gRing);
    p.cryptoType = crypto;
  }
  DiskLibError err = DiskLib_Create(&p, NULL, NULL);
  DiskLibCryptoCreateParam_Destroy(crypto);
  return err;
}

// Runs `change` (DiskLib_Rekey or DiskLib_ReencryptDescriptor) on the disk
// opened writable with a ring of the passphrases `names` (NULL for none).
DiskLibError ChangeKeys(const char *disk, const std::vector<const char *> &names,
                        DiskLibError (*change)(DiskHandle, KeySafeUserRing *)) {
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(disk, DISKLIB_OPEN_LOCK, gRing, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  KeySafeUserRing *ring = RingOf(names);
  err = change(h, ring);
  KeySafeUserRing_Destroy(ring);
  DiskLibError closeErr = DiskLib_Close(h);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

int Usage() {
  fprintf(stderr, "Usage: diskCheckTool [-p <passphrase>]... <command> <disk> ...\n"
                  "       diskCheckTool check|repair|recover <disk>\n"
                  "       diskCheckTool create <disk> <type> <sectors> <extent sectors> [genlink]\n"
                  "       diskCheckTool rekey <disk> <passphrase>...\n"
                  "       diskCheckTool reencrypt <disk> [<passphrase>...]\n"
                  "       diskCheckTool rename <disk> <new name>\n"
                  "       diskCheckTool unlink <disk>\n"
                  "       diskCheckTool read <disk> <file>\n"
                  "       diskCheckTool write <disk> <sector> <file>\n"
                  "       diskCheckTool child <disk> <child>\n"
                  "       diskCheckTool defragment <disk>\n"
                  "       diskCheckTool shrink <disk> copy|inPlace\n"
                  "       diskCheckTool grow <disk> <sectors>\n"
                  "       diskCheckTool clone <disk> <dest> <grain>\n"
                  "       diskCheckTool combine <disk> <link>...\n"
                  "       diskCheckTool invalidate <disk> <chunk> <n>...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (!DiskLib_Init()) {
    fprintf(stderr, "Failed to initialize the disk library.\n");
    return 1;
  }
  std::vector<const char *> passphrases;
  while (argc >= 3 && strcmp(argv[1], "-p") == 0) {
    passphrases.push_back(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    DiskLib_Exit();
    return Usage();
  }
  gRing = RingOf(passphrases);
  std::string cmd = argv[1];
  const char *disk = argv[2];
  std::vector<const char *> rest(argv + 3, argv + argc);
  int status;
  if (cmd == "create" && (argc == 6 || argc == 7)) {
    status = Report("create", Create(disk, argv[3], strtoull(argv[4], NULL, 0),
                                     strtoull(argv[5], NULL, 0), argc == 7));
  } else if (cmd == "rekey" && argc >= 4) {
    status = Report("rekey", ChangeKeys(disk, rest, DiskLib_Rekey));
  } else if (cmd == "reencrypt") {
    status = Report("reencrypt", ChangeKeys(disk, rest, DiskLib_ReencryptDescriptor));
  } else if (cmd == "rename" && argc == 4) {
    status = Report("rename", DiskLib_Rename(disk, argv[3], gRing));
  } else if (cmd == "unlink" && argc == 3) {
    status = Report("unlink", DiskLib_Unlink(disk, gRing));
  } else if (cmd == "check" && argc == 3) {
    status = Report("check", CheckAndRepair(disk, FALSE));
  } else if (cmd == "repair" && argc == 3) {
    status = Report("repair", CheckAndRepair(disk, TRUE));
  } else if (cmd == "recover" && argc == 3) {
    status = Report("recover", Recover(disk));
  } else if (cmd == "read" && argc == 4) {
    status = Report("read", ReadAll(disk, argv[3]));
  } else if (cmd == "write" && argc == 5) {
    status = Report("write", WriteAt(disk, strtoull(argv[3], NULL, 0), argv[4]));
  } else if (cmd == "defragment" && argc == 3) {
    status = Report("defragment", Maintain(disk, NULL));
  } else if (cmd == "shrink" && argc == 4) {
    status = Report("shrink", Maintain(disk, argv[3]));
  } else if (cmd == "grow" && argc == 4) {
    status = Report("grow", DiskLib_Grow(disk, gRing, strtoull(argv[3], NULL, 0), NULL, NULL));
  } else if (cmd == "clone" && argc == 5) {
    status = Report("clone", Clone(disk, argv[3], strtoull(argv[4], NULL, 0)));
  } else if (cmd == "child" && argc == 4) {
    status = Report("child", MakeChild(disk, argv[3]));
  } else if (cmd == "invalidate" && argc >= 5) {
    std::vector<uint64> chunks;
    for (int i = 4; i < argc; i++) {
      chunks.push_back(strtoull(argv[i], NULL, 0));
    }
    status = Report("invalidate", Invalidate(disk, strtoull(argv[3], NULL, 0), chunks));
  } else if (cmd == "combine" && argc >= 4) {
    status = Report("combine", Combine(std::vector<const char *>(argv + 2, argv + argc)));
  } else {
    status = Usage();
  }
  KeySafeUserRing_Destroy(gRing);
  DiskLib_Exit();
  return status;
}
