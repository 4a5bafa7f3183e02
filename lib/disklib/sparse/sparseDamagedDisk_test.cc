// Damaged disks opened, read and written through the whole stack. Every
// header field, directory or table entry, compressed record and extent
// line that could send I/O to the wrong place either makes the open fail
// (before anything is written) or makes the requests that touch it fail;
// what the disk held before stays readable.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diskLibInt.h"
#include "flatExtent.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "sparseExtent.h"
#include "sparseTestFiles.h"
#include "vpcFlat.h"
#include "vpcSparse.h"

namespace {

using sparseTest::AppendGrain;
using sparseTest::ClearTables;
using sparseTest::CurrentExtent;
using sparseTest::CurrentSpec;
using sparseTest::PutLE;
using sparseTest::ReadFile;
using sparseTest::SetGTE;
using sparseTest::WriteFile;

constexpr uint64 kGrain = 8;
constexpr uint64 kCapacity = 4 * 16 * kGrain;  // four tables of 16 entries
constexpr uint64 k2To55 = (uint64)1 << 55;     // the first sector whose byte offset overflows

// The layout of the fixture: header 0, descriptor area 1-2, redundant
// directory 3 and tables 4-7, directory 8 and tables 9-12, first grain at
// 16. Its grains: (0, 0) at 16, (0, 3) at 24, (2, 5) at 32 (compressed:
// records from 16 on); the file ends at 40.
CurrentSpec FixtureSpec(uint32 flags) {
  CurrentSpec s;
  s.numGDEs = 4;
  s.numGTEsPerGT = 16;
  s.grainSize = kGrain;
  s.descriptorSize = 2;
  s.flags = flags;
  return s;
}
constexpr uint64 kRGDOffset = 3;
constexpr uint64 kGDOffset = 8;
constexpr uint64 kFileEnd = 40;

struct Grain {
  uint32 d, t;
  uint8 seed;
};
const Grain kGrains[] = {{0, 0, 0x11}, {0, 3, 0x22}, {2, 5, 0x33}};
constexpr uint64 kLastGrainSector = (2 * 16 + 5) * kGrain;

std::vector<uint8> GrainData(uint8 seed, uint64 bytes = kGrain * 512) {
  std::vector<uint8> b(bytes);
  for (uint64 i = 0; i < bytes; i++) {
    b[i] = (uint8)(seed + i / 64);
  }
  return b;
}

// A compressed record made with zlib itself: the length field, the stream
// of `data`, `extra` bytes after the stream, zeros to a whole sector. With
// `flip`, that byte of the stream (counted from its end) is changed.
std::vector<uint8> Record(const std::vector<uint8> &data, const std::vector<uint8> &extra = {},
                          uint32 flip = 0) {
  std::vector<uint8> rec(4 + compressBound(data.size()));
  uLongf clen = rec.size() - 4;
  EXPECT_EQ(compress2(rec.data() + 4, &clen, data.data(), data.size(), 1), Z_OK);
  rec.resize(4 + clen);
  rec.insert(rec.end(), extra.begin(), extra.end());
  if (flip != 0) {
    rec[4 + clen - flip] ^= 0x01;
  }
  PutLE(rec, 0, rec.size() - 4, 4);
  rec.resize((rec.size() + 511) / 512 * 512, 0);
  return rec;
}

std::vector<uint8> PlainImage(uint32 flags = 0x3) {
  CurrentSpec spec = FixtureSpec(flags);
  std::vector<uint8> b = CurrentExtent(spec);
  ClearTables(b, spec);
  for (const Grain &g : kGrains) {
    AppendGrain(b, spec, g.d, g.t, GrainData(g.seed));
  }
  return b;
}

// The last grain's record is `last` (a sound one when empty).
std::vector<uint8> CompressedImage(std::vector<uint8> last = {}) {
  CurrentSpec spec = FixtureSpec(0x10001);
  std::vector<uint8> b = CurrentExtent(spec);
  PutLE(b, 77, 1, 2);  // deflate
  ClearTables(b, spec);
  for (const Grain &g : kGrains) {
    bool isLast = &g == &kGrains[2];
    AppendGrain(b, spec, g.d, g.t, isLast && !last.empty() ? last : Record(GrainData(g.seed)));
  }
  return b;
}

// A legacy base file of one table of 512 entries (16-sector grains), whose
// grain 0 is allocated at sector 9, the end of its metadata.
constexpr uint64 kLegacyCapacity = 512 * 16;
std::vector<uint8> LegacyImage() {
  std::vector<uint8> b = sparseTest::LegacyExtent(1, 0x13);  // a base disk, not "big"
  std::fill(b.begin() + 5 * 512, b.end(), 0);                // the table: nothing allocated
  PutLE(b, 5 * 512, b.size() / 512, 4);
  std::vector<uint8> grain = GrainData(0x44, 16 * 512);
  b.insert(b.end(), grain.begin(), grain.end());
  return b;
}

// A disk: the extent file and the extent line of the descriptor that names
// it (none: the file is opened as the disk itself).
struct Disk {
  std::vector<uint8> image;
  std::string extentLines;
  uint64 capacity = kCapacity;
  uint64 grain = kGrain;
};

std::string SparseLine(uint64 sectors = kCapacity) {
  return "RW " + std::to_string(sectors) + " SPARSE \"disk.img\"";
}

Disk Plain(uint32 flags = 0x3) {
  return {PlainImage(flags), SparseLine()};
}
Disk Compressed(std::vector<uint8> last = {}) {
  return {CompressedImage(last), SparseLine()};
}
Disk Legacy() {
  return {LegacyImage(), "", kLegacyCapacity, 16};
}

std::string DescriptorText(const std::string &createType, const std::string &extentLines) {
  return "# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=ffffffff\ncreateType=\"" +
         createType + "\"\n\n# Extent description\n" + extentLines +
         "\n\n#DDB\n\nddb.adapterType = \"ide\"\n";
}

struct DamageCase {
  const char *what;
  std::function<Disk()> make;
  DiskLibErrorType open;
  uint64 probe = 0;  // the sector read and written when the disk opens
  DiskLibErrorType read = DISKLIBERR_SUCCESS;
  DiskLibErrorType write = DISKLIBERR_SUCCESS;
  Bool redundantOption = TRUE;  // option redundantGrainMetadata
  // Opened with the consistency check disabled, so that the damage reaches
  // the requests (a writable open's check finds it first).
  Bool checkerOff = FALSE;
};

// `disk` with the primary directory entry d (only) set to `value`.
Disk WithGDE(Disk disk, uint32 d, uint32 value) {
  PutLE(disk.image, kGDOffset * 512 + d * 4, value, 4);
  return disk;
}

// `disk` with the 64-bit header field at `offset` set to `value`.
Disk WithField(Disk disk, size_t offset, uint64 value, int width = 8) {
  PutLE(disk.image, offset, value, width);
  return disk;
}

Disk WithGTE(uint32 d, uint32 t, uint32 value) {
  Disk disk = Plain();
  SetGTE(disk.image, FixtureSpec(0x3), d, t, value);
  return disk;
}

constexpr DiskLibErrorType OK = DISKLIBERR_SUCCESS;
constexpr DiskLibErrorType BAD = DISKLIBERR_INVALIDDISK;
constexpr DiskLibErrorType REPAIR = DISKLIBERR_NEEDSREPAIR;
constexpr DiskLibErrorType CORRUPT = DISKLIBERR_IOMGR;  // AIOERR_CORRUPT

std::vector<DamageCase> Cases() {
  std::vector<uint8> half = GrainData(0x33, kGrain * 512 / 2);
  std::vector<uint8> more = GrainData(0x33, kGrain * 512 + 512);
  return {
      {"sound disk", [] { return Plain(); }, OK, 0},
      // Sizes and offsets.
      {"capacity smaller than the descriptor's extent",
       [] { return WithField(Plain(), 12, kCapacity / 2); }, BAD},
      {"capacity whose byte count overflows", [] { return WithField(Plain(), 12, k2To55); }, BAD},
      {"extent of 2^55 sectors in the descriptor",
       [] {
         Disk d = Plain();
         d.extentLines = SparseLine(k2To55);
         return d;
       },
       BAD},
      {"extents ending past 2^55 sectors",
       [] {
         Disk d = Plain();
         d.extentLines = "RW " + std::to_string(k2To55 - 100) + " ZERO\n" + SparseLine();
         return d;
       },
       BAD},
      // Metadata that overlaps or lies outside the file.
      {"redundant directory at 0 (over the header)", [] { return WithField(Plain(), 48, 0); }, BAD},
      {"redundant directory at 2^32 (was taken as 0)",
       [] { return WithField(Plain(), 48, ((uint64)1 << 32) + kRGDOffset); }, BAD},
      {"redundant directory whose byte offset overflows",
       [] { return WithField(Plain(), 48, k2To55); }, BAD},
      {"redundant directory at 0 is refused once the open would use it",
       [] { return WithField(Plain(0x1), 48, 0); }, BAD},
      {"directory over the redundant directory", [] { return WithField(Plain(), 56, kRGDOffset); },
       BAD},
      {"enlarged descriptor area over the directories", [] { return WithField(Plain(), 36, 10); },
       BAD},
      {"descriptor area over the header", [] { return WithField(Plain(), 28, 0); }, BAD},
      {"overhead past the end of the file", [] { return WithField(Plain(), 64, 1000); }, BAD},
      {"directory entry at the descriptor area", [] { return WithGDE(Plain(), 1, 1); }, REPAIR},
      {"directory entry at the directory", [] { return WithGDE(Plain(), 1, kGDOffset); }, REPAIR},
      {"directory entry past the end of the file", [] { return WithGDE(Plain(), 1, 1000); },
       REPAIR},
      {"two directory entries sharing a table",
       [] { return WithGDE(Plain(), 1, (uint32)kGDOffset + 1); }, REPAIR},
      // Grain entries that point where no grain is: the check at a writable
      // open finds them; without it the requests fail.
      {"grain entry at the descriptor area", [] { return WithGTE(0, 0, 2); }, REPAIR},
      {"grain entry far past the end of the file", [] { return WithGTE(0, 1, 0xFFFFFFF0); },
       REPAIR},
      {"unchecked: grain entry at the descriptor area", [] { return WithGTE(0, 0, 2); }, OK, 0,
       REPAIR, REPAIR, TRUE, TRUE},
      {"unchecked: grain entry at the directory", [] { return WithGTE(0, 0, kGDOffset); }, OK, 0,
       REPAIR, REPAIR, TRUE, TRUE},
      {"unchecked: grain entry before the first grain", [] { return WithGTE(0, 0, 13); }, OK, 0,
       REPAIR, REPAIR, TRUE, TRUE},
      {"unchecked: grain entry at the end of the file", [] { return WithGTE(0, 1, kFileEnd); }, OK,
       kGrain, REPAIR, REPAIR, TRUE, TRUE},
      {"unchecked: grain entry running past the end of the file",
       [] { return WithGTE(0, 1, kFileEnd - 4); }, OK, kGrain, REPAIR, REPAIR, TRUE, TRUE},
      {"unchecked: grain entry far past the end of the file",
       [] { return WithGTE(0, 1, 0xFFFFFFF0); }, OK, kGrain, REPAIR, REPAIR, TRUE, TRUE},
      // Tables that do not exist yet.
      {"directory entry 0 where redundant tables are kept",
       [] {
         Disk d = WithGDE(Plain(), 1, 0);
         PutLE(d.image, kRGDOffset * 512 + 4, 0, 4);
         return d;
       },
       OK, 16 * kGrain, OK, BAD},
      {"directory entry 0 gets a new table",
       [] {
         Disk d = WithGDE(Plain(0x1), 1, 0);
         PutLE(d.image, kRGDOffset * 512 + 4, 0, 4);
         // Without redundant metadata the redundant tables hold nothing.
         std::fill(d.image.begin() + (kRGDOffset + 1) * 512, d.image.begin() + kGDOffset * 512, 0);
         return d;
       },
       OK, 16 * kGrain + 3, OK, OK, FALSE},
      // Compressed records.
      {"compressed: sound", [] { return Compressed(); }, OK, kLastGrainSector},
      {"compressed: a flipped checksum byte",
       [] { return Compressed(Record(GrainData(0x33), {}, 1)); }, OK, kLastGrainSector, CORRUPT,
       CORRUPT},
      {"compressed: bytes after the stream",
       [] {
         return Compressed(Record(GrainData(0x33), {1, 2, 3}));
       },
       OK, kLastGrainSector, CORRUPT, CORRUPT},
      {"compressed: a stream of more than a grain", [more] { return Compressed(Record(more)); }, OK,
       kLastGrainSector, CORRUPT, CORRUPT},
      {"compressed: a stream of half a grain", [half] { return Compressed(Record(half)); }, OK,
       kLastGrainSector, CORRUPT, CORRUPT},
      {"compressed: a length past the end of the file",
       [] {
         std::vector<uint8> rec = Record(GrainData(0x33));
         PutLE(rec, 0, 100000, 4);
         return Compressed(rec);
       },
       OK, kLastGrainSector, CORRUPT, CORRUPT},
      // Legacy files.
      {"legacy: sound", [] { return Legacy(); }, OK, 0},
      {"legacy: grain of 4 sectors",
       [] {
         Disk d = Legacy();
         PutLE(d.image, 16, 4, 4);
         return d;
       },
       BAD},
      {"legacy: capacity of 2^31 sectors",
       [] {
         Disk d = Legacy();
         PutLE(d.image, 32, (uint64)1 << 31, 4);  // cylinders
         return d;
       },
       BAD},
      {"legacy: capacity of 2^31 sectors in a big header",
       [] {
         Disk d = Legacy();
         PutLE(d.image, 8, 0x1B, 4);
         PutLE(d.image, 1668, (uint64)1 << 31, 4);  // totalCapacity
         return d;
       },
       BAD},
      {"legacy: root entry 0 gets a new table",
       [] {
         Disk d = Legacy();
         PutLE(d.image, 4 * 512, 0, 4);
         return d;
       },
       OK, 20},
      // Flat extents.
      {"flat: backing offset whose byte offset overflows",
       [] {
         return Disk{std::vector<uint8>(kCapacity * 512),
                     "RW 512 FLAT \"disk.img\" " + std::to_string(k2To55)};
       },
       BAD},
      {"flat: offset and length overflowing together",
       [] {
         return Disk{std::vector<uint8>(kCapacity * 512),
                     "RW 512 FLAT \"disk.img\" " + std::to_string(k2To55 - 256)};
       },
       BAD},
  };
}

// What reading one grain gave: the error kind and, on success, the bytes.
struct GrainRead {
  DiskLibErrorType kind;
  std::vector<uint8> bytes;
  bool operator==(const GrainRead &o) const { return kind == o.kind && bytes == o.bytes; }
};

class DamagedDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
  }

  std::string ImagePath() const { return dir_.File("disk.img"); }
  std::string DescriptorPath() const { return dir_.File("disk.dsk"); }

  // Writes the disk's files; the name to open.
  std::string Place(const Disk &disk) {
    WriteFile(ImagePath(), disk.image);
    if (disk.extentLines.empty()) {
      return ImagePath();
    }
    bool flat = disk.extentLines.find("FLAT") != std::string::npos;
    std::string text =
        DescriptorText(flat ? "monolithicFlat" : "twoGbMaxExtentSparse", disk.extentLines);
    WriteFile(DescriptorPath(), std::vector<uint8>(text.begin(), text.end()));
    return DescriptorPath();
  }

  static DiskLibErrorType Kind(DiskLibError err) { return DISKLIB_ERROR_TYPE(err); }

  // Every grain of the disk, read one by one.
  static std::vector<GrainRead> ReadAll(DiskHandle h, const Disk &disk) {
    std::vector<GrainRead> all;
    for (uint64 s = 0; s < disk.capacity; s += disk.grain) {
      std::vector<uint8> b(disk.grain * 512, 0xEE);
      DiskLibErrorType kind = Kind(DiskLib_Read(h, s, disk.grain, b.data(), NULL, NULL));
      all.push_back({kind, kind == DISKLIBERR_SUCCESS ? b : std::vector<uint8>()});
    }
    return all;
  }

  testSupport::TempDir dir_;
};

TEST_F(DamagedDiskTest, DamagedFieldsAndEntriesFailOpenOrTheirRequestsAndChangeNothing) {
  std::vector<uint8> probeData(512, 0xA5);
  for (const DamageCase &c : Cases()) {
    SCOPED_TRACE(c.what);
    diskLibMiscOptions.redundantGrainMetadata = c.redundantOption;
    diskLibMiscOptions.disableSparseChecker = c.checkerOff;
    Disk disk = c.make();
    std::string name = Place(disk);
    DiskHandle h = NULL;
    testSupport::LogCapture cap;
    DiskLibError err = DiskLib_Open(name.c_str(), 0, NULL, &h);
    EXPECT_EQ(Kind(err), c.open) << DiskLib_Err2String(err) << cap.logs() << cap.warnings();
    if (h == NULL) {
      EXPECT_TRUE(ReadFile(ImagePath()) == disk.image) << "a refused open writes nothing";
      continue;
    }
    std::vector<uint8> b(512);
    EXPECT_EQ(Kind(DiskLib_Read(h, c.probe, 1, b.data(), NULL, NULL)), c.read);
    std::vector<GrainRead> before = ReadAll(h, disk);
    EXPECT_EQ(Kind(DiskLib_Write(h, c.probe, 1, probeData.data(), NULL, NULL)), c.write);
    ASSERT_EQ(DiskLib_Close(h), 0u);

    // The disk opens again and holds what it held, and the sector written
    // when its write succeeded.
    if (c.write == DISKLIBERR_SUCCESS) {
      GrainRead &g = before[c.probe / disk.grain];
      ASSERT_EQ(g.kind, DISKLIBERR_SUCCESS);
      memcpy(&g.bytes[c.probe % disk.grain * 512], probeData.data(), 512);
    }
    h = NULL;
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, NULL, &h), 0u);
    EXPECT_TRUE(ReadAll(h, disk) == before);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

// A grain entry that pointed at the end of the file when it opened never
// reads the grain that a later write puts there.
TEST_F(DamagedDiskTest, EntryAtTheEndOfTheFileNeverSharesANewGrain) {
  diskLibMiscOptions.disableSparseChecker = TRUE;  // (it would refuse the open)
  Disk disk = WithGTE(0, 1, kFileEnd);
  std::string name = Place(disk);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, NULL, &h), 0u);
  std::vector<uint8> data(kGrain * 512, 0x5C);
  ASSERT_EQ(DiskLib_Write(h, 16 * kGrain, kGrain, data.data(), NULL, NULL), 0u);
  EXPECT_EQ(sparseTest::GetLE32(ReadFile(ImagePath()), (kGDOffset + 2) * 512), kFileEnd)
      << "the new grain went where the damaged entry points";
  std::vector<uint8> b(512);
  EXPECT_EQ(Kind(DiskLib_Read(h, kGrain, 1, b.data(), NULL, NULL)), DISKLIBERR_NEEDSREPAIR);
  EXPECT_EQ(Kind(DiskLib_Write(h, kGrain, 1, b.data(), NULL, NULL)), DISKLIBERR_NEEDSREPAIR);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  std::vector<uint8> file = ReadFile(ImagePath());
  EXPECT_EQ(memcmp(&file[kFileEnd * 512], data.data(), data.size()), 0);
}

// A FIFO waits in open(2) for a writer: an extent that names one, or a
// disk name that is one, is refused without opening it. The open runs in a
// child that an alarm ends, so that a blocked open fails the test instead
// of hanging it.
TEST_F(DamagedDiskTest, FifoNamedAsAnExtentIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(ImagePath().c_str(), 0600), 0);
  for (const char *line : {"RW 512 SPARSE \"disk.img\"", "RW 512 FLAT \"disk.img\" 0", ""}) {
    SCOPED_TRACE(line);
    std::string text =
        DescriptorText(strstr(line, "FLAT") ? "monolithicFlat" : "twoGbMaxExtentSparse", line);
    WriteFile(DescriptorPath(), std::vector<uint8>(text.begin(), text.end()));
    std::string name = line[0] != '\0' ? DescriptorPath() : ImagePath();
    for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READ_ONLY}) {
      int code = testSupport::RunInChild([&name, flags]() {
        alarm(10);
        DiskHandle h = NULL;
        DiskLibError err = DiskLib_Open(name.c_str(), flags, NULL, &h);
        return DISKLIB_ERROR_TYPE(err) == DISKLIBERR_INVALIDDISK && h == NULL ? 0 : 1;
      });
      EXPECT_EQ(code, 0) << flags;
    }
  }
  // Every kind of extent that lives in a file, opened by its own slot.
  const struct {
    const ExtentInterface *kind;
    const char *line;
  } kinds[] = {{&sparseExtentInterface, "\"disk.img\""},
               {&flatExtentInterface, "\"disk.img\" 0"},
               {&vpcFlatExtentInterface, "\"disk.img\""},
               {&vpcSparseExtentInterface, "\"disk.img\""}};
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.kind->name);
    std::string dir = dir_.path();
    int code = testSupport::RunInChild([&k, &dir]() {
      alarm(10);
      DiskLibObject *extent = NULL;
      DiskLibError err =
          k.kind->Open(0, PERM_RW, k.line, dir.c_str(), sizeof(void *), 0, 512, NULL, &extent);
      return DISKLIB_ERROR_TYPE(err) == DISKLIBERR_INVALIDDISK && extent == NULL ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
