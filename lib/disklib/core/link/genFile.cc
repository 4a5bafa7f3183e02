// Generation files: the on-disk form, the in-memory copy a link keeps while
// it is open, and the comparison of a child's numbers with its parent's.

#include "genFile.h"

#include <bitset>
#include <cstring>
#include <memory>

#include "diskLibResult.h"
#include "file.h"
#include "log.h"
#include "byteOrder.h"

// Holds a link's generation numbers in memory as the file's own little-endian bytes and carries
// changes back to disk. Load checks the header and the directory and reads the whole table area
// once; later reads and comparisons use only genShadow. A write changes genShadow first, marks
// dirtyTables and cdDirty, and Flush then sends out what is marked. A zero in genCD means the
// table is absent, whatever its bytes in CTArray, so genCD[d] must be found non-zero before
// TableOf is called.
struct GenFileShadow {
  char version[kGenFileVersionSize];
  uint64 chunkSize;
  uint32 genNumSize;
  uint32 maxCTBaseOffset;
  uint32 genCD[kGenFileCDEntries];  // file offset of each table, 0 = absent
  std::vector<uint8> CTArray;       // the file from kGenFileOffCT on
};

struct GenFile {
  FileIODescriptor genFD;
  GenFileShadow genShadow;
  // Changes not yet in the file: tables, and the directory.
  std::bitset<kGenFileCDEntries> dirtyTables;
  // Set when a table is first given its place, since only then does the directory change; later
  // writes to that table leave it alone.
  bool cdDirty = false;

  GenFile() { FileIO_Invalidate(&genFD); }
  // Closes without flushing: changes still pending after a failed write are dropped here. The
  // validity test covers a record whose open failed.
  ~GenFile() {
    if (FileIO_IsValid(&genFD)) {
      (void)FileIO_Close(&genFD);
    }
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  GenFile(const GenFile &) = delete;
  GenFile &operator=(const GenFile &) = delete;

  const char *Name() const { return genFD.fileName != NULL ? genFD.fileName : ""; }
};

namespace {

constexpr uint64 kDefaultChunkSize = 0;  // what create stores: "not stated"

DiskLibError Refuse(const char *name, const char *why) {
  Log("DISKLIB-GEN   : '%s': %s.\n", name, why);
  return Fail(DISKLIBERR_GENFILE);
}

// Table 1 lies at 4116 + 1024 = 5140 and the last one, 1023, at 1051668, so each result also fits
// the 32-bit directory entry.
uint64 FixedTableOffset(uint32 d) {
  return kGenFileOffCT + uint64(d) * kGenFileCTSize;
}

DiskLibError ReadAt(FileIODescriptor *fd, void *buf, size_t len, uint64 offset) {
  return DiskLib_MakeErrorFromFileIO(FileIO_Pread(fd, buf, len, offset));
}

DiskLibError WriteAt(FileIODescriptor *fd, const void *buf, size_t len, uint64 offset) {
  return DiskLib_MakeErrorFromFileIO(FileIO_Pwrite(fd, buf, len, offset));
}

void DecodeCD(const uint8 *bytes, uint32 *cd) {
  for (uint32 d = 0; d < kGenFileCDEntries; d++) {
    cd[d] = ByteOrder_GetLE32(bytes + size_t{4} * d);
  }
}

// One table's numbers: the 1024 bytes as stored in the file.
uint16 Entry(const uint8 *table, uint32 e) {
  return ByteOrder_GetLE16(table + size_t{2} * e);
}

// Needs genCD[d] to be non-zero: for 0 the unsigned subtraction would wrap to a huge offset. The
// pointer stays good because CTArray is not resized after Load.
uint8 *TableOf(GenFile *gf, uint32 d) {
  return gf->genShadow.CTArray.data() + GenFileFileToMemBufOffset(gf->genShadow.genCD[d]);
}

// Reads the header, directory and tables of an open file into the shadow.
DiskLibError Load(GenFile *gf) {
  GenFileShadow &s = gf->genShadow;
  int64 size = FileIO_GetSize(&gf->genFD);
  // Checked before anything is read, so all the fixed offsets used below lie inside the file. The
  // size must match exactly; one byte more is refused too.
  if (size != static_cast<int64>(kGenFileSize)) {
    return Refuse(gf->Name(), "wrong size (truncated or not a generation file)");
  }
  DiskLibError err = GenFileGetVerifyVersion(&gf->genFD, GENFILE_VERSION, s.version);
  if (!DiskLib_IsSuccess(err)) {
    // Only a version mismatch is logged here; a read error goes back to the caller as it came.
    if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_GENFILE) {
      Log("DISKLIB-GEN   : '%s': unknown version.\n", gf->Name());
    }
    return err;
  }
  err = GenFileGetChunkSize(&gf->genFD, &s.chunkSize);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // Numbers are always kept per kGenFileChunkSectors: a file that states
  // another chunk size cannot be read correctly.
  if (s.chunkSize != kDefaultChunkSize && s.chunkSize != kGenFileChunkSectors) {
    return Refuse(gf->Name(), "unknown chunk size");
  }
  err = GenFileGetGenNumSize(&gf->genFD, &s.genNumSize);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  uint8 word[4];
  err = ReadAt(&gf->genFD, word, sizeof word, kGenFileOffMaxCTBaseOffset);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  s.maxCTBaseOffset = ByteOrder_GetLE32(word);
  std::vector<uint8> cd(kGenFileCDSize);
  err = ReadAt(&gf->genFD, cd.data(), cd.size(), GenFileGetCDOffset());
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DecodeCD(cd.data(), s.genCD);
  // Tables only ever live at their fixed places; any other offset is
  // damage, and following it would read or write another table.
  for (uint32 d = 0; d < kGenFileCDEntries; d++) {
    // Entry 3, for example, may hold 0 or 4116 + 3072 = 7188 and nothing else, so two entries can
    // never share a table.
    if (s.genCD[d] != 0 && s.genCD[d] != FixedTableOffset(d)) {
      return Refuse(gf->Name(), "damaged chunk directory");
    }
  }
  // The area is read whole, absent tables included, so that a table's place in CTArray follows
  // from its file offset alone.
  s.CTArray.assign(kGenFileCTAreaSize, 0);
  return ReadAt(&gf->genFD, s.CTArray.data(), s.CTArray.size(), kGenFileOffCT);
}

// Writes what is pending: tables first, then the directory that points at
// them. What fails stays pending.
DiskLibError Flush(GenFile *gf) {
  for (uint32 d = 0; d < kGenFileCDEntries; d++) {
    if (!gf->dirtyTables.test(d)) {
      continue;
    }
    DiskLibError err = WriteAt(&gf->genFD, TableOf(gf, d), kGenFileCTSize, gf->genShadow.genCD[d]);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    // Cleared only after its own write succeeded. An error above returns with this bit and those
    // of the later tables still set, which is what lets the next Flush resume.
    gf->dirtyTables.reset(d);
  }
  // Reached only when no table is dirty any more, so each entry written here points at a table
  // already in the file.
  if (gf->cdDirty) {
    uint8 cd[kGenFileCDSize];
    for (uint32 d = 0; d < kGenFileCDEntries; d++) {
      ByteOrder_PutLE32(cd + size_t{4} * d, gf->genShadow.genCD[d]);
    }
    DiskLibError err = WriteAt(&gf->genFD, cd, sizeof cd, GenFileGetCDOffset());
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    gf->cdDirty = false;
  }
  return Success();
}

void LogTable(uint32 d, const uint8 *table) {
  Log("************ CT %d **************\n", (int)d);
  for (uint32 e = 0; e < kGenFileCTEntries; e++) {
    uint16 n = Entry(table, e);
    if (n != 0) {
      // The chunk number is rebuilt from both indexes: entry 188 of table 1 is 512 + 188 = 700.
      Log("GRAIN(%d) = {%d}\n ", (int)(d * kGenFileCTEntries + e), (int)n);
    }
  }
}

}  // namespace

// The limit itself fits: 67108864 sectors end with chunk 524287, the last entry of table 1023.
Bool GenFileCapacityFits(uint64 capacity) {
  return capacity <= kGenFileMaxCapacity;
}

uint64 GenFileGetCDOffset(void) {
  return kGenFileOffCD;
}

// Offset 5140 gives 1024, the start of table 1 in CTArray. An offset below 4116 would wrap, as the
// type is unsigned.
uint64 GenFileFileToMemBufOffset(uint64 offset) {
  return offset - kGenFileOffCD - kGenFileCDSize;
}

DiskLibError GenFileGetVerifyVersion(FileIODescriptor *fd, const char *expected, char *buffer) {
  // Only three characters are compared below, so a longer expected version could match on its
  // beginning alone.
  if (strlen(expected) > 3) {
    return Fail(DISKLIBERR_GENFILE);
  }
  DiskLibError err = ReadAt(fd, buffer, kGenFileVersionSize, kGenFileOffVersion);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The comparison takes in the terminating zero, so a stored "1x" does not match "1". The fourth
  // stored byte is not compared.
  return strncmp(buffer, expected, 3) == 0 ? Success() : Fail(DISKLIBERR_GENFILE);
}

// *chunkSize is set only after a full read, so on an error the caller's value stays.
DiskLibError GenFileGetChunkSize(FileIODescriptor *fd, uint64 *chunkSize) {
  uint8 b[8];
  DiskLibError err = ReadAt(fd, b, sizeof b, kGenFileOffChunkSize);
  if (DiskLib_IsSuccess(err)) {
    *chunkSize = ByteOrder_GetLE64(b);
  }
  return err;
}

DiskLibError GenFileGetGenNumSize(FileIODescriptor *fd, uint32 *genNumSize) {
  uint8 b[4];
  DiskLibError err = ReadAt(fd, b, sizeof b, kGenFileOffGenNumSize);
  if (DiskLib_IsSuccess(err)) {
    *genNumSize = ByteOrder_GetLE32(b);
  }
  return err;
}

DiskLibError GenFileCreate(const char *path) {
  // This return and the one for a failed open come before the unlink at the end, so a file this
  // call did not make is never removed.
  if (File_Exists(path)) {
    return Refuse(path, "already exists");
  }
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult r =
      FileIO_Open(&fd, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE);
  if (r != FILEIO_SUCCESS) {
    return DiskLib_MakeErrorFromFileIO(r);
  }
  const char version[kGenFileVersionSize] = {GENFILE_VERSION[0], 0, 0, 0};
  DiskLibError err = WriteAt(&fd, version, sizeof version, kGenFileOffVersion);
  // Growing the file supplies the zeros after the version. A zero directory means that all tables
  // are absent, so nothing more has to be written.
  if (DiskLib_IsSuccess(err) && !FileIO_Truncate(&fd, kGenFileSize)) {
    err = Refuse(path, "cannot be given its size");
  }
  (void)FileIO_Close(&fd);
  // A half-made file would make every later create and open fail.
  if (!DiskLib_IsSuccess(err)) {
    (void)File_Unlink(path);
  }
  return err;
}

DiskLibError GenFileOpen(const char *path, GenFile **genFile) {
  // Owns the record until Load has succeeded; each early return destroys it and so closes the
  // descriptor.
  auto gf = std::make_unique<GenFile>();
  FileIOResult r =
      FileIO_Open(&gf->genFD, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN);
  if (r != FILEIO_SUCCESS) {
    return DiskLib_MakeErrorFromFileIO(r);
  }
  DiskLibError err = Load(gf.get());
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  *genFile = gf.release();
  return Success();
}

void GenFileClose(GenFile *genFile) {
  delete genFile;
}

DiskLibError GenFileGenerationRW(GenFile *genFile, Bool read, DiskLibGenChunks *chunks) {
  // A pass of its own, so that a bad last item is found before earlier ones are stored or filled
  // in. It also keeps the directory index below 1024.
  for (const ChunkInfo &c : chunks->chunks) {
    if (c.chunkNum >= kGenFileMaxChunks) {
      return Refuse(genFile->Name(), "chunk beyond the largest disk a generation file covers");
    }
  }
  GenFileShadow &s = genFile->genShadow;
  for (ChunkInfo &c : chunks->chunks) {
    uint32 d = c.chunkNum / kGenFileCTEntries;
    uint32 e = c.chunkNum % kGenFileCTEntries;
    if (read) {
      c.genNum = s.genCD[d] == 0 ? 0 : Entry(TableOf(genFile, d), e);
      continue;
    }
    // The first write to a table gives it its place even when the number is 0. From then on a
    // comparison sees the table as present.
    if (s.genCD[d] == 0) {
      s.genCD[d] = static_cast<uint32>(FixedTableOffset(d));
      genFile->cdDirty = true;
    }
    // When a chunk number occurs twice in the list, the later item wins.
    ByteOrder_PutLE16(TableOf(genFile, d) + size_t{2} * e, c.genNum);
    genFile->dirtyTables.set(d);
  }
  // Flush runs even for an empty list, so such a write still sends out what an earlier failure
  // left pending.
  return read ? Success() : Flush(genFile);
}

DiskLibError GenFileGetModifiedChunks(GenFile *childFile, GenFile *parentFile, Bool *flag,
                                      uint64 *chunkSize, DiskLibGenChunks **chunks) {
  *chunks = NULL;
  if (childFile == NULL || parentFile == NULL) {
    return Fail(DISKLIBERR_GENFILE);
  }
  // *flag is both question and answer, so the question is saved before the answer overwrites it.
  Bool collect = *flag;
  std::unique_ptr<DiskLibGenChunks> stale;
  if (collect) {
    *chunkSize = childFile->genShadow.chunkSize;
    stale = std::make_unique<DiskLibGenChunks>();
  }
  *flag = FALSE;
  for (uint32 d = 0; d < kGenFileCDEntries; d++) {
    if (childFile->genShadow.genCD[d] == 0) {
      continue;  // in neither file, or only in the parent
    }
    const uint8 *child = TableOf(childFile, d);
    const uint8 *parent = parentFile->genShadow.genCD[d] == 0 ? NULL : TableOf(parentFile, d);
    for (uint32 e = 0; e < kGenFileCTEntries; e++) {
      uint16 c = Entry(child, e);
      // With both tables present, child 3 against parent 4 is stale, while 4 against 4, 5 against
      // 4 and 0 against 9 are not. Without a parent table nothing is skipped, not even a child's
      // 0.
      if (parent != NULL && (c == 0 || Entry(parent, e) <= c)) {
        continue;
      }
      if (!collect) {
        *flag = TRUE;
        return Success();
      }
      // Both loops count upwards, so the list comes out in ascending chunk order.
      stale->chunks.push_back({d * kGenFileCTEntries + e, 0});
    }
  }
  if (collect) {
    *chunks = stale.release();
  }
  return Success();
}

// Shows the numbers as they stand in memory, including changes that a failed write left pending.
void GenFilePrintInMemoryGenFile(GenFile *genFile) {
  Log("\n\n$$$$$$$$$$$$$$ In-memory %s $$$$$$$$$$$$$$$$$$\n\n", genFile->Name());
  for (uint32 d = 0; d < kGenFileCDEntries; d++) {
    if (genFile->genShadow.genCD[d] != 0) {
      LogTable(d, TableOf(genFile, d));
    }
  }
  Log("$$$$$$$$$$$$$$ %s end $$$$$$$$$$$$$$$$$$\n\n", genFile->Name());
}

// Takes the directory from the file too, not from genCD, so it lists only what has reached the
// disk.
DiskLibError GenFilePrintOnDiskGenFile(GenFile *genFile) {
  Log("\n\n$$$$$$$$$$$$$$ DISK %s $$$$$$$$$$$$$$$$$$\n\n", genFile->Name());
  std::vector<uint8> bytes(kGenFileCDSize);
  DiskLibError err = ReadAt(&genFile->genFD, bytes.data(), bytes.size(), GenFileGetCDOffset());
  if (DiskLib_IsSuccess(err)) {
    uint32 cd[kGenFileCDEntries];
    DecodeCD(bytes.data(), cd);
    uint8 table[kGenFileCTSize];
    // A read error ends the loop but not the function, so the end line below is still logged.
    for (uint32 d = 0; d < kGenFileCDEntries && DiskLib_IsSuccess(err); d++) {
      if (cd[d] == 0) {
        continue;
      }
      err = ReadAt(&genFile->genFD, table, sizeof table, cd[d]);
      if (DiskLib_IsSuccess(err)) {
        LogTable(d, table);
      }
    }
  }
  Log("$$$$$$$$$$$$$$ DISK %s end $$$$$$$$$$$$$$$$$$\n\n", genFile->Name());
  return err;
}
