// Creating disks of every buildable type on real files, end to end: the
// files made, their bytes and descriptor texts, reopening them, and the
// refusals and clean-ups of failed creations.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "byteFields.h"
#include "descriptor.h"
#include "diskLibCreate.h"
#include "diskLibFileTestFixture.h"
#include "diskLibInfo.h"
#include "file.h"
#include "hostFaults.h"
#include "linkInt.h"
#include "logCapture.h"
#include "sparseFormat.h"
#include "str.h"

namespace {

using testSupport::GetLE32;
using testSupport::GetLE64;

// The result is a sorted set, so comparisons don't depend on the order in which readdir returns
// entries. A directory that can't be opened gives an empty set, the same answer as an empty
// directory. Subdirectories count as entries too.
std::set<std::string> FilesIn(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  // The NULL test comes before readdir in the condition, so a failed opendir ends the loop before
  // its first pass.
  for (struct dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.insert(e->d_name);
    }
  }
  if (d != NULL) {
    closedir(d);
  }
  return names;
}

// The rewrite form every created disk ends with: its identity, its extent
// lines and the database the creation stored (newest entry first).
std::string FinalText(DiskContentID cid, const char *createType, const std::string &extents,
                      const DiskGeometry &geo, const char *adapter, Bool thin) {
  // Newest first means the text runs opposite to the order of storing: the thin mark is stored
  // last and so leads, then the adapter, then the geometry with cylinders, its first stored value,
  // at the bottom. Storing an entry in a different order during creation changes this text.
  std::string ddb = thin ? "ddb.thinProvisioned = \"1\"\n" : "";
  ddb += Str_Format("ddb.adapterType = \"%s\"\n", adapter);
  ddb += Str_Format("ddb.geometry.sectors = \"%u\"\nddb.geometry.heads = \"%u\"\n"
                    "ddb.geometry.cylinders = \"%u\"\n",
                    geo.sectors, geo.heads, geo.cylinders);
  // The content id is always eight hex digits with leading zeros. The parent id is fixed, since
  // every disk compared here is a root disk.
  return Str_Format("# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=ffffffff\n"
                    "createType=\"%s\"\n\n# Extent description\n",
                    cid, createType) +
         extents + "\n# The Disk Data Base \n#DDB\n\n" + ddb;
}

// The helpers that return a value use EXPECT checks, because the ASSERT macros return without a
// value and so compile only in void functions. A failed helper therefore lets the calling test run
// on.
class DiskLibCreateTest : public DiskLibFileTest {
 protected:
  // Opens the disk, checks it is a root disk of `type` and `capacity`, and
  // returns its content id.
  DiskContentID ExpectRoot(const std::string &name, DiskLibCreateType type, SectorType capacity,
                           uint32 flags = 0) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(name.c_str(), flags, NULL, &h), 0u);
    // Without a handle there is nothing to query or close. The 0 returned then makes a later
    // FinalText comparison fail as well, unless the disk's id really is 0.
    if (h == NULL) {
      return 0;
    }
    DiskLibInfo *info = NULL;
    EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
    DiskContentID cid = 0;
    if (info != NULL) {
      EXPECT_EQ(info->createType, type);
      EXPECT_EQ(info->capacity, capacity);
      EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID);
      EXPECT_EQ(info->numLinks, 1);
      // The id is copied out here because info is released on the next line.
      cid = info->CID;
      DiskLib_FreeInfo(info);
    }
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return cid;
  }

  // Writes a pattern at `sector`, reads it back through the disk and
  // returns the pattern.
  std::string WriteAndRead(const std::string &name, SectorType sector) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(name.c_str(), 0, NULL, &h), 0u);
    std::string data(2 * DISKLIB_SECTOR_SIZE, '\0');
    for (size_t i = 0; i < data.size(); i++) {
      // Byte i is i * 7 + sector, cut to 8 bits. At sector 100 the bytes run 100, 107, 114 and so
      // on, repeating every 256 bytes. Making the start depend on the sector gives writes at
      // different places different data.
      data[i] = (char)(i * 7 + sector);
    }
    EXPECT_EQ(DiskLib_Write(h, sector, 2, reinterpret_cast<uint8 *>(data.data()), NULL, NULL), 0u);
    // The buffer is filled with 'x' so that a read which reports success but leaves it untouched
    // can't match the pattern.
    std::string back(data.size(), 'x');
    EXPECT_EQ(DiskLib_Read(h, sector, 2, reinterpret_cast<uint8 *>(back.data()), NULL, NULL), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return data;
  }

  // Expected geometry comes from the library's own conversion, so the tests check that creation
  // stored that result, not that the conversion itself is right. If the conversion fails, the
  // zeroed geometry is returned.
  static DiskGeometry Geometry(DiskAdapterType adapter, SectorType capacity) {
    DiskGeometry geo = {};
    EXPECT_TRUE(Geometry_Capacity2CHS(adapter, capacity, &geo));
    return geo;
  }
};

// The record keeps a pointer into `name`, here and in the builders below, so the string must
// outlive the record and stay unchanged until the creation is done. Passing a temporary string and
// using the record in a later statement would leave the pointer dangling.
DiskLibCreateParam MonoSparse(const std::string &name, SectorType capacity) {
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_IDE;
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse.fileName = name.c_str();
  p.u.monoSparse.capacity = capacity;
  p.u.monoSparse.grainSize = 128;
  return p;
}

// The allocation type is left to the caller because it decides whether the descriptor gets the
// thin-provisioning mark, which FinalText has to be told about.
DiskLibCreateParam MonoFlat(const std::string &name, SectorType capacity,
                            DiskLibAllocateType alloc) {
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_IDE;
  p.type = CREATETYPE_MONOLITHICFLAT;
  p.u.monoFlat.descriptorFile = name.c_str();
  p.u.monoFlat.capacity = capacity;
  p.u.monoFlat.allocType = alloc;
  return p;
}

// The adapter is fixed here, and the tests that compare descriptor texts repeat it in their
// Geometry and FinalText calls. Change it in both places or those comparisons fail.
DiskLibCreateParam TwoGbSparse(const std::string &name, SectorType capacity) {
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_2GBMAXEXTENTSPARSE;
  p.u.twoGBSparse.descriptorFile = name.c_str();
  p.u.twoGBSparse.capacity = capacity;
  p.u.twoGBSparse.grainSize = 128;
  return p;
}

// `allocate` is a plain yes or no here, unlike the allocation type of MonoFlat. The descriptor
// text expected for the TRUE case has no thin mark.
DiskLibCreateParam TwoGbFlat(const std::string &name, SectorType capacity, Bool allocate) {
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_BUSLOGIC;
  p.type = CREATETYPE_2GBMAXEXTENTFLAT;
  p.u.twoGBFlat.descriptorFile = name.c_str();
  p.u.twoGBFlat.capacity = capacity;
  p.u.twoGBFlat.allocate = allocate;
  return p;
}

// The adapter is a parameter because it sets the cylinder size that the capacity is rounded to,
// and because one adapter is expected to be refused for this type. No grain size is given; the
// header test expects 128.
DiskLibCreateParam LegacySparse(const std::string &name, SectorType capacity,
                                DiskAdapterType adapter) {
  DiskLibCreateParam p = {};
  p.adapterType = adapter;
  p.type = CREATETYPE_LEGACYSPARSE;
  p.u.legacySparse.fileName = name.c_str();
  p.u.legacySparse.capacity = capacity;
  return p;
}

// Offsets and sizes are worked out from the format's rules, pinned to literal numbers, and then
// compared with the raw file. The descriptor text is checked last, since the content id in it is
// known only after opening the disk.
TEST_F(DiskLibCreateTest, MonolithicSparseFileMatchesTheLayoutByteForByte) {
  std::string name = Path("disk.dsk");
  DiskLibCreateParam p = MonoSparse(name, (SectorType)1 << 21);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(FilesIn(dir_.path()), (std::set<std::string>{"disk.dsk"}));

  // 2^21 sectors of 128-sector grains, 512 entries a table: 32 tables of 4
  // sectors behind a 1-sector directory, 129 sectors of metadata, twice,
  // after the header and the 20-sector descriptor area.
  const uint64 numGDEs = ((uint64)1 << 21) / (128 * 512);
  // One directory sector plus 32 tables of 4 sectors gives 129.
  const uint64 metadata = 1 + numGDEs * 4;
  const uint64 rgdOffset = 1 + 20;
  // The redundant copy comes first: it starts at sector 21 and fills 129 sectors, so the main
  // directory starts at 21 + 129 = 150.
  const uint64 gdOffset = rgdOffset + metadata;
  // The metadata is rounded up to a whole grain so that data starts on a grain boundary: 1 + 20 +
  // 258 = 279 sectors become 384, which is three grains of 128.
  const uint64 overhead = (1 + 20 + 2 * metadata + 127) / 128 * 128;
  // These literals guard the arithmetic above. A slip in a formula stops the test here instead of
  // showing up as a puzzling mismatch in the file.
  ASSERT_EQ(numGDEs, 32u);
  ASSERT_EQ(gdOffset, 150u);
  ASSERT_EQ(overhead, 384u);

  std::string bytes = ReadAll(name);
  // The file ends where the metadata ends, because a new sparse disk has no grains allocated yet.
  ASSERT_EQ(bytes.size(), overhead * DISKLIB_SECTOR_SIZE);
  EXPECT_EQ(GetLE32(bytes, 0), SPARSE_MAGICNUMBER);
  EXPECT_EQ(GetLE32(bytes, 4), 1u);                // version
  EXPECT_EQ(GetLE32(bytes, 8), 0x3u);              // line check, redundant
  // The header is packed: this 64-bit field starts at byte 12, straight after three 32-bit ones,
  // with no padding to an 8-byte boundary.
  EXPECT_EQ(GetLE64(bytes, 12), (uint64)1 << 21);  // capacity
  EXPECT_EQ(GetLE64(bytes, 20), 128u);             // grain size
  EXPECT_EQ(GetLE64(bytes, 28), 1u);               // descriptor offset
  EXPECT_EQ(GetLE64(bytes, 36), 20u);              // descriptor size
  EXPECT_EQ(GetLE32(bytes, 44), 512u);             // entries per table
  EXPECT_EQ(GetLE64(bytes, 48), rgdOffset);
  EXPECT_EQ(GetLE64(bytes, 56), gdOffset);
  EXPECT_EQ(GetLE64(bytes, 64), overhead);
  // The explicit length of 5 is needed because the expected bytes start with a NUL, which would
  // otherwise end the string at once.
  EXPECT_EQ(bytes.substr(72, 5), std::string("\0\n \r\n", 5));  // clean, line-end bytes
  for (uint64 i = 0; i < numGDEs; i++) {
    // Entry i holds the sector of table i, and tables are 4 sectors apart behind the 1-sector
    // directory. Main entry 31 is 150 + 1 + 124 = 275, so its table ends at sector 279, the end of
    // the metadata before rounding.
    EXPECT_EQ(GetLE32(bytes, gdOffset * DISKLIB_SECTOR_SIZE + i * 4), gdOffset + 1 + i * 4) << i;
    EXPECT_EQ(GetLE32(bytes, rgdOffset * DISKLIB_SECTOR_SIZE + i * 4), rgdOffset + 1 + i * 4) << i;
  }
  EXPECT_EQ(GetLE32(bytes, gdOffset * DISKLIB_SECTOR_SIZE), 151u);
  EXPECT_EQ(GetLE32(bytes, rgdOffset * DISKLIB_SECTOR_SIZE), 22u);

  DiskContentID cid = ExpectRoot(name, CREATETYPE_MONOLITHICSPARSE, (SectorType)1 << 21);
  std::string text = FinalText(cid, "monolithicSparse", "RW 2097152 SPARSE \"disk.dsk\"\n",
                               Geometry(ADAPTER_IDE, (SectorType)1 << 21), "ide", FALSE);
  // The file is read again because the earlier copy was taken before ExpectRoot opened and closed
  // the disk.
  bytes = ReadAll(name);
  EXPECT_EQ(bytes.substr(DISKLIB_SECTOR_SIZE, text.size()), text);
  // Everything after the text, up to the end of the 20-sector area, must be zero, so no leftovers
  // of a longer earlier text may remain behind it.
  EXPECT_EQ(bytes.substr(DISKLIB_SECTOR_SIZE + text.size(), 20 * DISKLIB_SECTOR_SIZE - text.size()),
            std::string(20 * DISKLIB_SECTOR_SIZE - text.size(), '\0'));
}

// Each extent is a sparse file with a header of its own, while the descriptor is a separate text
// file. The last extent takes what is left over.
TEST_F(DiskLibCreateTest, SplitSparseDiskHasOneExtentPerExtentSize) {
  std::string name = Path("disk.dsk");
  ASSERT_TRUE(DiskLib_Init());  // options are set after the last start
  diskLibMiscOptions.twoGBSparseExtentSize = 4096;
  // 10240 sectors at 4096 an extent split into 4096, 4096 and 2048, the lengths checked below.
  DiskLibCreateParam p = TwoGbSparse(name, 4096 * 2 + 2048);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(FilesIn(dir_.path()),
            (std::set<std::string>{"disk.dsk", "disk-s001.dsk", "disk-s002.dsk", "disk-s003.dsk"}));
  const SectorType lengths[] = {4096, 4096, 2048};
  for (int i = 0; i < 3; i++) {
    std::string bytes = ReadAll(Path(Str_Format("disk-s%03d.dsk", i + 1).c_str()));
    // This has to stop the test on a short file, since the header fields are read at fixed offsets
    // straight after it.
    ASSERT_GE(bytes.size(), DISKLIB_SECTOR_SIZE);
    EXPECT_EQ(GetLE32(bytes, 0), SPARSE_MAGICNUMBER);
    EXPECT_EQ(GetLE64(bytes, 12), lengths[i]);
    EXPECT_EQ(GetLE64(bytes, 28), 0u);  // no descriptor area
    EXPECT_EQ(GetLE64(bytes, 48), 1u);  // the redundant directory right after the header
  }
  DiskContentID cid = ExpectRoot(name, CREATETYPE_2GBMAXEXTENTSPARSE, 10240);
  // The whole file is compared here, with no sector offset and no zero padding, because this
  // descriptor is a file of its own and not an area inside a sparse file.
  EXPECT_EQ(ReadAll(name),
            FinalText(cid, "twoGbMaxExtentSparse",
                      "RW 4096 SPARSE \"disk-s001.dsk\"\nRW 4096 SPARSE \"disk-s002.dsk\"\n"
                      "RW 2048 SPARSE \"disk-s003.dsk\"\n",
                      Geometry(ADAPTER_LSILOGIC, 10240), "lsilogic", FALSE));
}

// The dot in the directory name is the trap. Looking for the last dot in the whole path would
// split "a.b/disk" inside the directory part; the extent number must be appended to "disk"
// instead.
TEST_F(DiskLibCreateTest, SplitNamesGoAtTheEndWithoutExtension) {
  ASSERT_EQ(mkdir(Path("a.b").c_str(), 0700), 0);
  std::string name = Path("a.b/disk");
  DiskLibCreateParam p = TwoGbSparse(name, 2048);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(FilesIn(Path("a.b")), (std::set<std::string>{"disk", "disk-s001"}));
}

// `what` becomes part of the test's name, so it may hold only characters that are valid there.
// `thin` is the expected result: whether the descriptor must carry the thin-provisioning mark.
struct FlatCase {
  const char *what;
  DiskLibAllocateType alloc;
  Bool thin;
};

class MonoFlatCreate : public DiskLibCreateTest, public ::testing::WithParamInterface<FlatCase> {};

TEST_P(MonoFlatCreate, FlatDataLandsAtItsSectorOfTheRawFile) {
  const FlatCase &c = GetParam();
  std::string name = Path("disk.dsk");
  DiskLibCreateParam p = MonoFlat(name, 4096, c.alloc);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(FilesIn(dir_.path()), (std::set<std::string>{"disk.dsk", "disk-flat.dsk"}));
  // Both allocation types must give a file of full length that reads as zeros. They differ here
  // only in the descriptor's thin mark.
  EXPECT_EQ(ReadAll(Path("disk-flat.dsk")), std::string(4096 * DISKLIB_SECTOR_SIZE, '\0'));

  DiskContentID cid = ExpectRoot(name, CREATETYPE_MONOLITHICFLAT, 4096);
  EXPECT_EQ(ReadAll(name), FinalText(cid, "monolithicFlat", "RW 4096 FLAT \"disk-flat.dsk\" 0\n",
                                     Geometry(ADAPTER_IDE, 4096), "ide", c.thin));
  std::string data = WriteAndRead(name, 100);
  // The extent line ends in offset 0, so disk sector 100 is sector 100 of the flat file, at byte
  // 51200.
  EXPECT_EQ(ReadAll(Path("disk-flat.dsk")).substr(100 * DISKLIB_SECTOR_SIZE, data.size()), data);
}

INSTANTIATE_TEST_SUITE_P(Alloc, MonoFlatCreate,
                         ::testing::Values(FlatCase{"ZeroPreallocated", DISKLIB_ALLOC_ZERO_PREALLOC,
                                                    FALSE},
                                           FlatCase{"OnDemand", DISKLIB_ALLOC_ON_DEMAND, TRUE}),
                         [](const auto &info) { return std::string(info.param.what); });

// An extent size of 1000 makes the address arithmetic easy to follow: 2500 sectors become 1000,
// 1000 and 500.
TEST_F(DiskLibCreateTest, SplitFlatDataLandsInTheExtentOfItsSector) {
  std::string name = Path("disk.dsk");
  diskLibMiscOptions.twoGBFlatExtentSize = 1000;
  DiskLibCreateParam p = TwoGbFlat(name, 2500, TRUE);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(FilesIn(dir_.path()),
            (std::set<std::string>{"disk.dsk", "disk-f001.dsk", "disk-f002.dsk", "disk-f003.dsk"}));
  EXPECT_EQ(ReadAll(Path("disk-f003.dsk")).size(), 500 * DISKLIB_SECTOR_SIZE);
  DiskContentID cid = ExpectRoot(name, CREATETYPE_2GBMAXEXTENTFLAT, 2500);
  EXPECT_EQ(ReadAll(name),
            FinalText(cid, "twoGbMaxExtentFlat",
                      "RW 1000 FLAT \"disk-f001.dsk\" 0\nRW 1000 FLAT \"disk-f002.dsk\" 0\n"
                      "RW 500 FLAT \"disk-f003.dsk\" 0\n",
                      Geometry(ADAPTER_BUSLOGIC, 2500), "buslogic", FALSE));
  // Sector 1500 lies in the second extent, which covers 1000 to 1999, so the data must appear 500
  // sectors into disk-f002.dsk.
  std::string data = WriteAndRead(name, 1500);
  EXPECT_EQ(ReadAll(Path("disk-f002.dsk")).substr(500 * DISKLIB_SECTOR_SIZE, data.size()), data);
}

// The boundary case of the split: 4096 sectors at 4096 an extent must not lead to a second, empty
// extent.
TEST_F(DiskLibCreateTest, SplitFlatOfExactlyOneExtentSizeHasOneExtent) {
  diskLibMiscOptions.twoGBFlatExtentSize = 4096;
  std::string name = Path("disk.dsk");
  DiskLibCreateParam p = TwoGbFlat(name, 4096, FALSE);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  EXPECT_EQ(FilesIn(dir_.path()), (std::set<std::string>{"disk.dsk", "disk-f001.dsk"}));
}

// This type has no descriptor text to compare. The disk's identity, geometry and member count are
// repeated in the header of each member file, so both headers are checked field by field.
TEST_F(DiskLibCreateTest, LegacySparseSetHasItsMembersAndHeaders) {
  std::string name = Path("disk.dsk");
  DiskLibCreateParam p = LegacySparse(name, 5000000, ADAPTER_IDE);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  // Whole cylinders of 16 heads and 63 sectors.
  const SectorType capacity = 5000000 / (16 * 63) * (16 * 63);
  // Creation writes the rounded capacity back into the caller's record, so a record can differ
  // from what was asked once it has been used.
  EXPECT_EQ(p.u.legacySparse.capacity, capacity);
  EXPECT_EQ(FilesIn(dir_.path()), (std::set<std::string>{"disk.dsk", "disk-02.dsk"}));

  DiskContentID cid = ExpectRoot(name, CREATETYPE_LEGACYSPARSE, capacity);
  // The first member is full at 4192256 sectors and the second holds the remaining 807424.
  const SectorType lengths[] = {4192256, capacity - 4192256};
  const char *files[] = {"disk.dsk", "disk-02.dsk"};
  for (int i = 0; i < 2; i++) {
    std::string h = ReadAll(Path(files[i]));
    // 64 directory entries: a 1-sector directory and 64 tables of 4 sectors.
    uint64 numGDEs = (lengths[i] + 128 * 512 - 1) / (128 * 512);
    ASSERT_GE(h.size(), (4 + 1 + numGDEs * 4) * DISKLIB_SECTOR_SIZE);
    EXPECT_EQ(h.substr(0, 4), "COWD");
    EXPECT_EQ(GetLE32(h, 4), 3u);
    EXPECT_EQ(GetLE32(h, 8), 0x1Bu);
    EXPECT_EQ(GetLE32(h, 12), lengths[i]);
    EXPECT_EQ(GetLE32(h, 16), 128u);
    EXPECT_EQ(GetLE32(h, 20), 4u);
    EXPECT_EQ(GetLE32(h, 24), numGDEs);
    // Every member carries the disk's content id, and the current and saved values must agree
    // after a clean close.
    EXPECT_EQ(GetLE32(h, 1060), cid);                       // generation
    EXPECT_EQ(GetLE32(h, 1636), cid);                       // saved generation
    EXPECT_EQ(h.substr(1640, 4), std::string("ide\0", 4));  // drive type
    EXPECT_EQ(GetLE32(h, 1648), (uint32)i);
    EXPECT_EQ(GetLE32(h, 1652), 2u);
    EXPECT_EQ(GetLE32(h, 1656), capacity / (16 * 63));
    EXPECT_EQ(GetLE32(h, 1660), 16u);
    EXPECT_EQ(GetLE32(h, 1664), 63u);
    EXPECT_EQ(GetLE32(h, 1668), capacity);
    // This is the nominal member size and is the same in both headers, even though the second
    // member is shorter.
    EXPECT_EQ(GetLE32(h, 1676), 4192256u);
    EXPECT_EQ(GetLE32(h, 4 * DISKLIB_SECTOR_SIZE), 5u);  // table 0 right after the directory
  }
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  EXPECT_EQ(DBValue(h, "adapterType"), "ide");
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibCreateTest, LegacySparseOfOneMemberSizeHasOneMember) {
  // BusLogic geometry: 255 heads, 63 sectors; 4192256 sectors hold no
  // whole number of such cylinders, so the disk is rounded down first.
  std::string name = Path("disk.dsk");
  DiskLibCreateParam p = LegacySparse(name, 4192256, ADAPTER_BUSLOGIC);
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  // At 255 * 63 = 16065 sectors a cylinder, 260 cylinders fit, or 4176900 sectors. That is less
  // than one member, so no second file is expected.
  EXPECT_LE(p.u.legacySparse.capacity, 4192256u);
  EXPECT_EQ(FilesIn(dir_.path()), (std::set<std::string>{"disk.dsk"}));
}

// Reads `count` sectors at `sector` through a new open of the disk.
std::string ReadBack(const std::string &name, SectorType sector, SectorType count) {
  DiskHandle h = NULL;
  EXPECT_EQ(DiskLib_Open(name.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  // The 'x' filling keeps a failed open or read from passing as the zeros that callers expect of
  // unwritten sectors.
  std::string back(count * DISKLIB_SECTOR_SIZE, 'x');
  if (h != NULL) {
    EXPECT_EQ(DiskLib_Read(h, sector, count, reinterpret_cast<uint8 *>(back.data()), NULL, NULL),
              0u);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
  return back;
}

// The data is read back through a second open after the writing handle was closed, so it must have
// come from the files and not from state held by the first handle.
TEST_F(DiskLibCreateTest, CreatedSparseDisksKeepWhatIsWritten) {
  std::string mono = Path("mono.dsk");
  std::string split = Path("split.dsk");
  std::string legacy = Path("legacy.dsk");
  diskLibMiscOptions.twoGBSparseExtentSize = 4096;
  DiskLibCreateParam kinds[] = {MonoSparse(mono, 8192), TwoGbSparse(split, 8192),
                                LegacySparse(legacy, 5000000, ADAPTER_IDE)};
  // The split disk's write straddles its two extents.
  const SectorType sectors[] = {300, 4095, 4192255};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(DiskLib_Create(&kinds[i], NULL, NULL), 0u) << i;
    const char *name = i == 0 ? mono.c_str() : i == 1 ? split.c_str() : legacy.c_str();
    std::string data = WriteAndRead(name, sectors[i]);
    EXPECT_EQ(ReadBack(name, sectors[i], 2), data) << i;
    // Sector 0 is in a grain that was never written, so it must still read as zeros after another
    // grain has been allocated.
    EXPECT_EQ(ReadBack(name, 0, 2), std::string(2 * DISKLIB_SECTOR_SIZE, '\0')) << i;
  }
}

struct RefusalCase {
  const char *what;
  DiskLibCreateParam param;
  DiskLibErrorType expected;
};

TEST_F(DiskLibCreateTest, RefusedParametersCreateNothing) {
  std::string name = Path("disk.dsk");
  // This file stands in for a device path that exists but is no device. It is also the one name
  // that must still be in the directory after each refusal.
  std::string file = Path("plain");
  std::ofstream(file) << "not a device";
  // The record is taken by value, so each case changes its own copy and `mono` stays valid for the
  // rest of the table and for the check at the end.
  auto with = [&](DiskLibCreateParam p, auto change) {
    change(&p);
    return p;
  };
  DiskLibCreateParam mono = MonoSparse(name, 4096);
  // Several limits are tested just past their edge: 1000 sectors is below the 16 * 63 = 1008 of
  // one IDE cylinder, and 268435457 is 2^28 + 1.
  const RefusalCase cases[] = {
      {"TypeZero", with(mono, [](auto *p) { p->type = CREATETYPE_FIRST; }), DISKLIBERR_INVAL},
      {"TypeTooLarge", with(mono, [](auto *p) { p->type = CREATETYPE_LAST; }), DISKLIBERR_INVAL},
      {"LegacyPlain", with(mono, [](auto *p) { p->type = CREATETYPE_LEGACYPLAIN; }),
       DISKLIBERR_INVAL},
      {"LegacySafeRaw", with(mono, [](auto *p) { p->type = CREATETYPE_LEGACYSAFERAW; }),
       DISKLIBERR_INVAL},
      {"LegacyZorb", with(mono, [](auto *p) { p->type = CREATETYPE_LEGACYZORB; }),
       DISKLIBERR_NOTSUPPORTED},
      {"LegacyZorbSparse", with(mono, [](auto *p) { p->type = CREATETYPE_LEGACYZORB_SPARSE; }),
       DISKLIBERR_NOTSUPPORTED},
      {"LegacyZorbRdm", with(mono, [](auto *p) { p->type = CREATETYPE_LEGACYZORB_RDM; }),
       DISKLIBERR_NOTSUPPORTED},
      {"AdapterZero", with(mono, [](auto *p) { p->adapterType = ADAPTER_FIRST; }),
       DISKLIBERR_INVAL},
      {"AdapterTooLarge", with(mono, [](auto *p) { p->adapterType = ADAPTER_LAST; }),
       DISKLIBERR_INVAL},
      {"CapacityBelowOneCylinder", MonoSparse(name, 1000), DISKLIBERR_INVAL},
      {"LegacyTooBigForIde", LegacySparse(name, 268435457, ADAPTER_IDE), DISKLIBERR_INVAL},
      {"LegacyOnLsiLogic", LegacySparse(name, 100000, ADAPTER_LSILOGIC), DISKLIBERR_INVAL},
      {"LegacyTooSmall", LegacySparse(name, 100, ADAPTER_IDE), DISKLIBERR_INVAL},
      {"SparseGrainNotPowerOfTwo", with(mono, [](auto *p) { p->u.monoSparse.grainSize = 100; }),
       DISKLIBERR_INVAL},
      {"FullDeviceWithoutDevice",
       with(mono,
            [](auto *p) {
              p->type = CREATETYPE_FULLDEVICE;
              p->u.fullDevice.deviceName = NULL;
            }),
       DISKLIBERR_INVAL},
      {"FullDeviceOnPlainFile",
       with(mono,
            [&](auto *p) {
              p->type = CREATETYPE_FULLDEVICE;
              // The descriptor name is usable, so the only thing wrong is the device, and the
              // error must name that rather than a bad parameter.
              p->u.fullDevice.descriptorFile = name.c_str();
              p->u.fullDevice.deviceName = file.c_str();
            }),
       DISKLIBERR_INVALIDDEVICE},
      {"PartitionedDeviceWithoutList",
       with(mono,
            [&](auto *p) {
              p->type = CREATETYPE_PARTITIONEDDEVICE;
              p->u.partitionedDevice.descriptorFile = name.c_str();
              p->u.partitionedDevice.partitionList = NULL;
            }),
       DISKLIBERR_INVAL},
      {"ClusteredFlat",
       with(mono,
            [&](auto *p) {
              p->type = CREATETYPE_ZORB;
              // The record still holds the sparse fields in the same union, so this member is
              // cleared before its own fields are set. Without it, leftover bytes could be read as
              // flags.
              p->u.zorb = {};
              p->u.zorb.descriptorFile = name.c_str();
              p->u.zorb.capacity = 4096;
            }),
       DISKLIBERR_NOTSUPPORTED},
      {"ClusteredBothAllocations",
       with(mono,
            [&](auto *p) {
              p->type = CREATETYPE_ZORB;
              p->u.zorb = {};
              p->u.zorb.descriptorFile = name.c_str();
              p->u.zorb.capacity = 4096;
              // Asking for both allocations is a contradiction and so a bad parameter, whereas the
              // case above, with neither flag set, is reported as not supported.
              p->u.zorb.allocateOnDemand = TRUE;
              p->u.zorb.scrubbedPreallocated = TRUE;
            }),
       DISKLIBERR_INVAL},
  };
  for (const RefusalCase &c : cases) {
    DiskLibCreateParam p = c.param;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&p, NULL, NULL)), c.expected) << c.what;
    EXPECT_EQ(FilesIn(dir_.path()), (std::set<std::string>{"plain"})) << c.what;
  }
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(NULL, NULL, NULL)), DISKLIBERR_INVAL);
  // This has to come last: once the library is shut down, even the valid `mono` record is refused,
  // and with a different error from the cases above.
  DiskLib_Exit();
  DiskLibCreateParam p = mono;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&p, NULL, NULL)), DISKLIBERR_NOINIT);
}

// The clean-up after a refused creation must not delete files that the failed call didn't make.
// Each type is tried, since each makes a different set of files.
TEST_F(DiskLibCreateTest, SecondCreateOfTheSameNameLeavesTheFirstDiskAlone) {
  std::string name = Path("disk.dsk");
  std::string dsk = Path("disk.dsk");
  DiskLibCreateParam kinds[] = {MonoSparse(name, 4096),
                                MonoFlat(name, 4096, DISKLIB_ALLOC_ON_DEMAND),
                                TwoGbSparse(name, 4096), TwoGbFlat(name, 4096, FALSE),
                                LegacySparse(dsk, 100000, ADAPTER_IDE)};
  for (DiskLibCreateParam &p : kinds) {
    // FilesIn returns a copy of the names, so files can be deleted while looping over it. Emptying
    // the directory lets the next type's first creation succeed.
    for (const std::string &f : FilesIn(dir_.path())) {
      ASSERT_EQ(unlink(Path(f.c_str()).c_str()), 0);
    }
    // Each creation gets its own copy, since creating may change the record. The legacy request of
    // 100000 sectors, for one, isn't a whole number of cylinders.
    DiskLibCreateParam first = p;
    ASSERT_EQ(DiskLib_Create(&first, NULL, NULL), 0u) << p.type;
    std::set<std::string> files = FilesIn(dir_.path());
    std::string before;
    for (const std::string &f : files) {
      // The contents are joined in the set's sorted order, the same for both passes, so one string
      // comparison covers all the files.
      before += ReadAll(Path(f.c_str()));
    }
    DiskLibCreateParam second = p;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&second, NULL, NULL)), DISKLIBERR_FILEEXISTS)
        << p.type;
    EXPECT_EQ(FilesIn(dir_.path()), files) << p.type;
    std::string after;
    for (const std::string &f : files) {
      after += ReadAll(Path(f.c_str()));
    }
    EXPECT_EQ(after, before) << p.type;
  }
}

// A descriptor writer that fails its Nth write, to break the steps after
// the files are made.
int failingWriteNumber;
// Counts the calls since the test last reset it. Counting starts at 1, so a failing number of 1
// breaks the first write.
int writesSeen;

// The chosen call fails without writing anything, as a full disk would, and every other call goes
// through to the real writer.
DiskLibError FailingWrite(DescriptorInfo *descFile, DiskLibObject *extents) {
  if (++writesSeen == failingWriteNumber) {
    return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
  }
  return DescriptorWrite(descFile, extents);
}

// Only the write is replaced, so opening and freeing descriptors behave as usual and the failure
// comes from one known step.
const DiskLinkDescriptorOps kFailingOps = {
    .Open = DescriptorOpen,
    .Write = FailingWrite,
    .Free = DescriptorFree,
};

TEST_F(DiskLibCreateTest, FailureAfterTheFilesAreMadeRemovesTheHalfMadeDisk) {
  // Writes: the identity, the three geometry values, the adapter and the
  // thin-provisioning mark.
  std::string name = Path("disk.dsk");
  // One identity write, three for geometry, one for the adapter and one for the thin mark make
  // six. An on-demand disk is used because it has that sixth write. A further write added to
  // creation needs a higher limit here to be covered.
  for (int n = 1; n <= 6; n++) {
    failingWriteNumber = n;
    writesSeen = 0;
    diskLinkDescriptorOps = &kFailingOps;
    DiskLibCreateParam p = MonoFlat(name, 4096, DISKLIB_ALLOC_ON_DEMAND);
    DiskLibError err = DiskLib_Create(&p, NULL, NULL);
    // The table is global, so it is put back right after the call and before any check. Leaving it
    // in place would let later creations run through the failing writer.
    diskLinkDescriptorOps = &diskLinkFileDescriptorOps;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NOSPACE) << n;
    EXPECT_TRUE(FilesIn(dir_.path()).empty()) << n;
  }
}

TEST_F(DiskLibCreateTest, FreeSpaceShortOfNeedAndMarginIsNoSpace) {
  testSupport::TmpfsMount fs("4m");
  // Mounting a file system may not be allowed where the test runs, so this is a skip and not a
  // failure.
  if (!fs.mounted()) {
    GTEST_SKIP() << "no tmpfs: " << fs.whyNot();
  }
  std::string name = fs.path() + "/disk.dsk";
  SectorType freeSectors = File_GetFreeSpace(fs.path().c_str()) / DISKLIB_SECTOR_SIZE;
  // An on-demand flat disk needs one sector for its descriptor and one for
  // its flat file.
  const SectorType need = 2;
  ASSERT_GT(freeSectors, need);
  // This makes need plus margin exactly one sector more than is free. With 8192 free the margin is
  // 8191, and 2 + 8191 = 8193 doesn't fit. The later margin of 8190 fits exactly and must be
  // accepted.
  diskLibMiscOptions.createSpaceSafetyMargin = freeSectors - need + 1;
  DiskLibCreateParam p = MonoFlat(name, 4096, DISKLIB_ALLOC_ON_DEMAND);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&p, NULL, NULL)), DISKLIBERR_NOSPACE);
  EXPECT_TRUE(FilesIn(fs.path()).empty());
  diskLibMiscOptions.createSpaceSafetyMargin = freeSectors - need;
  EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);

  // A preallocated disk larger than the file system.
  diskLibMiscOptions.createSpaceSafetyMargin = 0;
  std::string bigName = fs.path() + "/big.dsk";
  // 16384 sectors are 8 MB on a 4 MB file system. With the margin at 0, the disk's own size is the
  // only reason left to refuse.
  DiskLibCreateParam big = MonoFlat(bigName, 16384, DISKLIB_ALLOC_ZERO_PREALLOC);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&big, NULL, NULL)), DISKLIBERR_NOSPACE);
}

TEST_F(DiskLibCreateTest, DumpNamesTheRecordAndItsExtents) {
  std::string name = Path("disk.dsk");
  // The allocation type is left at its zero value, which the dump is expected to show as
  // ZERO_PRE_ALLOCATE.
  DiskLibExtentCreateParam e = {};
  e.backingFile = "disk-flat.dsk";
  e.perm = PERM_RW;
  e.length = 64;
  e.type = TYPE_FLAT;
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_IDE;
  p.type = CREATETYPE_CUSTOM;
  p.u.custom.descriptorFile = name.c_str();
  p.u.custom.numExtents = 1;
  p.u.custom.extent = &e;
  testSupport::LogCapture log;
  DiskLib_DumpCreateParam(&p);
  EXPECT_TRUE(log.Logged("AdapterType: ide\n"));
  EXPECT_TRUE(log.Logged("CreateType: custom\n"));
  EXPECT_TRUE(log.Logged("perm: Read/Write\n"));
  EXPECT_TRUE(log.Logged("type: FLAT"));
  EXPECT_TRUE(log.Logged("allocate: ZERO_PRE_ALLOCATE\n"));
  // Creation refuses this adapter value, but the dump must still print it, with its number, so
  // that a bad record can be diagnosed.
  p.adapterType = ADAPTER_LAST;
  DiskLib_DumpCreateParam(&p);
  EXPECT_TRUE(log.Logged("AdapterType: *INVALID* (5)\n"));
}

// What the log shows of each type's own fields, after its type line.
TEST_F(DiskLibCreateTest, DumpShowsEachTypesOwnFields) {
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  struct Case {
    DiskLibCreateType type;
    // Filling is put off until the case runs. The cases share one record whose per-type fields
    // overlap in a union, so filling them all while building the table would leave only the last
    // one's values.
    std::function<void()> fill;
    // The exact rest of the log after the type line. An empty string means the type prints no
    // fields of its own, even where `fill` sets some.
    std::string shown;
  };
  const Case cases[] = {
      {CREATETYPE_MONOLITHICSPARSE,
       [&] {
         // The values are given by position, so they depend on the order in which the struct
         // declares its fields.
         p.u.monoSparse = {"m.dsk", 100, 128, DISKLIB_COMP_NONE};
       },
       "fileName: m.dsk\ncapacity: 100\ngrainSize: 128\n"},
      {CREATETYPE_MONOLITHICFLAT,
       [&] {
         p.u.monoFlat = {"f.dsk", 200, DISKLIB_ALLOC_ON_DEMAND, NULL};
       },
       "descriptorFile: f.dsk\ncapacity: 200\nallocate: ON_DEMAND_ALLOCATE\n"},
      {CREATETYPE_LEGACYSPARSE,
       [&] {
         p.u.legacySparse = {"l.dsk", 300, TRUE};
       },
       "fileName: l.dsk\ncapacity: 300\ndynamicAllocGT: TRUE\n"},
      {CREATETYPE_2GBMAXEXTENTSPARSE,
       [&] {
         p.u.twoGBSparse = {"s.dsk", 400, 64, DISKLIB_COMP_NONE};
       },
       "descriptorFile: s.dsk\ncapacity: 400\ngrainSize: 64\n"},
      {CREATETYPE_2GBMAXEXTENTFLAT,
       [&] {
         p.u.twoGBFlat = {"t.dsk", 500, FALSE};
       },
       "descriptorFile: t.dsk\ncapacity: 500\nallocate: FALSE\n"},
      {CREATETYPE_ZORB, [&] { p.u.zorb = {"z.dsk", 600, FALSE, FALSE, 0, "/dev/x"}; },
       "descriptorFile: z.dsk\ncpacity: 600\n"},
      {CREATETYPE_ZORBSPARSE, [&] { p.u.zorb = {NULL, 700, FALSE, FALSE, 0, NULL}; },
       "descriptorFile: (null)\ncpacity: 700\n"},
      {CREATETYPE_RDM, [&] { p.u.zorb = {"r.dsk", 800, FALSE, FALSE, 0, "/dev/r"}; },
       "descriptorFile: r.dsk\ndevicePath: /dev/r\n"},
      {CREATETYPE_RDMPASSTHROUGH, [&] { p.u.zorb = {"p.dsk", 0, FALSE, FALSE, 0, NULL}; },
       "descriptorFile: p.dsk\ndevicePath: (null)\n"},
      {CREATETYPE_ZORB_RAW, [&] { p.u.zorb = {"w.dsk", 0, FALSE, FALSE, 0, "/dev/w"}; },
       "descriptorFile: w.dsk\ndevicePath: /dev/w\n"},
      {CREATETYPE_ZORB_FLATDELTA, [&] { p.u.zorb = {"d.dsk", 900, FALSE, FALSE, 0, NULL}; }, ""},
      {CREATETYPE_FULLDEVICE,
       [&] {
         p.u.fullDevice = {"v.dsk", "/dev/v"};
       },
       ""},
      {CREATETYPE_PARTITIONEDDEVICE,
       [&] {
         p.u.partitionedDevice = {"q.dsk", NULL};
       },
       ""},
      {CREATETYPE_LEGACYPLAIN, [] {}, ""},
      {CREATETYPE_LEGACYSAFERAW, [] {}, ""},
      {CREATETYPE_LEGACYZORB,
       [&] {
         p.u.legacyZorb = {"o.dsk", 10};
       },
       ""},
      {CREATETYPE_LEGACYZORB_SPARSE,
       [&] {
         p.u.legacyZorb = {"o.dsk", 10};
       },
       ""},
  };
  for (const Case &c : cases) {
    CString typeName(DiskLibCreateType2Str(c.type));
    SCOPED_TRACE(typeName.get());
    p.type = c.type;
    c.fill();
    // A new capture for each case keeps the output of earlier types out of the text compared
    // below.
    testSupport::LogCapture log;
    DiskLib_DumpCreateParam(&p);
    std::string typeLine = std::string("CreateType: ") + typeName.get() + "\n";
    size_t at = log.logs().find(typeLine);
    // This must stop the test: adding to npos wraps around, and the substr below would then start
    // at a meaningless place.
    ASSERT_NE(at, std::string::npos) << log.logs();
    // Comparing through to the end of the log means that an extra line fails the test just as a
    // missing one does.
    EXPECT_EQ(log.logs().substr(at + typeLine.size()), c.shown);
  }
}

TEST_F(DiskLibCreateTest, DumpOfACustomRecordShowsEachExtent) {
  // Zeroing both extents leaves the legacy magic pointer unset, which the dump is expected to show
  // as (NULL).
  DiskLibExtentCreateParam e[2] = {};
  e[0].backingFile = "a.dsk";
  e[0].perm = PERM_RDONLY;
  e[0].length = 64;
  e[0].type = TYPE_FLAT;
  // An offset other than 0 shows that the value printed was read from the record and isn't just a
  // default.
  e[0].u.flat.backingFileOffset = 7;
  e[1].backingFile = "b.dsk";
  e[1].perm = PERM_NOACCESS;
  e[1].length = 32;
  e[1].type = TYPE_SPARSE;
  e[1].u.sparse.grainSize = 128;
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_IDE;
  p.type = CREATETYPE_CUSTOM;
  p.u.custom.descriptorFile = "c.dsk";
  p.u.custom.numExtents = 2;
  p.u.custom.extent = e;
  testSupport::LogCapture log;
  DiskLib_DumpCreateParam(&p);
  const std::string &text = log.logs();
  size_t at = text.find("CreateType: custom\ndescriptorFile: c.dsk\nnumExtents: 2\nextent: ");
  ASSERT_NE(at, std::string::npos) << text;
  for (const char *shown :
       {"backingFile: a.dsk\nperm: Read Only\nlength: 64\ntype: FLAT", "backingFileOffset: 7\n",
        "backingFile: b.dsk\nperm: No Access\nlength: 32\ntype: SPARSE", "grainSize: 128\n",
        "legacyMagic: (NULL)\n"}) {
    // Each piece is searched for from the same starting point, so the test requires all of them
    // after the custom header but doesn't fix their order.
    EXPECT_NE(text.find(shown, at), std::string::npos) << shown;
  }
}

}  // namespace
