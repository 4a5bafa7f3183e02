// The clustered-file-system kinds, refused on this host.

#include "zorbStub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "diskLibFileTestFixture.h"
#include "doNothing.h"
#include "linkInt.h"
#include "logCapture.h"
#include "zorbSparse.h"

namespace {

using testSupport::LogCapture;

constexpr char kWarning[] = "ZorbExtentOpen: Zorb not supported on this product.\n";

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

struct Kind {
  DiskLibExtentType type;
  const ExtentInterface *table;
  const char *name;
};

const Kind kKinds[] = {
    {TYPE_ZORB, &zorbExtentInterface, "zorb"},
    {TYPE_LEGACYZORB, &zorbLegacyExtentInterface, "zorbLegacy"},
    {TYPE_ZORBSPARSE, &zorbSparseExtentInterface, "zorbSparse"},
    {TYPE_ZORB_RDM, &zorbRDMExtentInterface, "zorbRDM"},
    {TYPE_ZORB_RAW, &zorbRawExtentInterface, "zorbRaw"},
    {TYPE_ZORB_FLATDELTA, &zorbFlatDeltaExtentInterface, "zorbFlatDelta"},
    {TYPE_LEGACYZORB_SPARSE, &zorbLegacySparseExtentInterface, "zorbLegacySparse"},
    {TYPE_LEGACYZORB_RDM, &zorbLegacyRDMExtentInterface, "zorbLegacyRDM"},
};

class ZorbStubTest : public DiskLibFileTest {};

TEST_F(ZorbStubTest, EveryRefusedKindOpensAndCreatesNothing) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    const ExtentInterface *t = k.table;
    EXPECT_STREQ(t->name, k.name);
    EXPECT_EQ(DiskLinkExtentInterface(k.type), t);
    LogCapture log;
    DiskLibObject *extent = NULL;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(t->Open(0, PERM_RW, "\"x\"", "", 40, 0, 0, NULL, &extent)),
              DISKLIBERR_NOTSUPPORTED);
    EXPECT_EQ(extent, nullptr);
    EXPECT_EQ(Count(log.warnings(), kWarning), 1u);
    DiskLibExtentCreateParam param = {};
    EXPECT_EQ(DISKLIB_ERROR_TYPE(t->IsCreateParamValid(&param)), DISKLIBERR_NOTSUPPORTED);
    // No extent of these kinds exists, so the slots of open extents stay
    // empty; no descriptor line is written for one.
    EXPECT_EQ(t->Close, nullptr);
    EXPECT_EQ(t->RWv, nullptr);
    EXPECT_EQ(t->DoRWv, nullptr);
    char sentinel = 0;
    char *line = &sentinel;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(t->WriteDescriptorLine(&param, "", &line)),
              DISKLIBERR_NOTSUPPORTED);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(t->GetInfo, nullptr);
    EXPECT_EQ(t->SetInfo, nullptr);
    EXPECT_EQ(t->Wait, nullptr);
    EXPECT_EQ(t->Periodic, nullptr);
    EXPECT_EQ(t->InvalidateSectorChunks, nullptr);
    EXPECT_EQ(t->GetAllocatedSectorChunks, nullptr);
    EXPECT_EQ(t->Create, DoNothingExtentCreate);
    EXPECT_EQ(t->GetLegacyInfo, DoNothingExtentGetLegacyInfo);
    EXPECT_EQ(t->SetPerformanceHint, DoNothingExtentSetPerformanceHint);

    DiskLibCreateParam p = {};
    DiskLibExtentCreateParam e = {};
    e.backingFile = "x";
    e.perm = PERM_RW;
    e.length = 8;
    e.type = k.type;
    p.type = CREATETYPE_CUSTOM;
    p.u.custom.descriptorFile = "x.dsk";
    p.u.custom.numExtents = 1;
    p.u.custom.extent = &e;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkIsCreateParamValid(&p)), DISKLIBERR_NOTSUPPORTED);
  }
}

TEST_F(ZorbStubTest, DescriptorNamingAClusteredExtentFailsToOpen) {
  std::ofstream(Path("z.dsk")) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                                  "parentCID=ffffffff\ncreateType=\"zorb\"\n"
                                  "RW 100 ZORB \"z-flat.dsk\"\n";
  LogCapture log;
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open(Path("z.dsk").c_str(), 0, NULL, &h);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NOTSUPPORTED);
  EXPECT_STREQ(DiskLib_Err2String(err), "The specified feature isn't supported by this version");
  EXPECT_EQ(Count(log.warnings(), kWarning), 1u);
}

TEST(ZorbStubs, ProbesFindNothingAndHelpersDoNothing) {
  AIOHandle handle = reinterpret_cast<AIOHandle>(0x10);
  EXPECT_FALSE(ZorbExtentIsLegacyDisk(handle));
  EXPECT_FALSE(ZorbSparseIsLegacyDisk(handle));
  EXPECT_FALSE(ZorbRDMIsLegacyMapping("x.dsk"));
  EXPECT_EQ(ZorbFlatGetAioOpenFlags(DISKLIB_OPEN_READ_ONLY), 0);
  EXPECT_EQ(ZorbFlatAllocateFileHandle(), nullptr);
  void *fileHandle = &handle;
  EXPECT_EQ(ZorbFlatGetFileHandle("x", &fileHandle), 0u);
  EXPECT_EQ(fileHandle, &handle);
  EXPECT_EQ(ZorbFlatSetFileLengthArgs(NULL, 4096), 0u);
  EXPECT_EQ(ZorbSparse_OpenCowHierarchy(NULL), 0u);
  EXPECT_EQ(ZorbSparse_CloseCowHierarchy(NULL, TRUE), 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(ZorbSparseExtentCombine(NULL, 0, 1)), DISKLIBERR_NOTSUPPORTED);
}

TEST_F(ZorbStubTest, GrowingADiskOfTheClusteredTypeIsRefused) {
  // A descriptor whose create type is the clustered one over a flat extent
  // opens; growing it plans a clustered extent, which is refused (no
  // descriptor line can be written for it) and leaves the disk as it was.
  const std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                           "createType=\"zorb\"\nRW 100 FLAT \"z-flat.dsk\" 0\n";
  std::ofstream(Path("z.dsk")) << text;
  std::ofstream(Path("z-flat.dsk")) << std::string(100 * 512, 'z');
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Grow(Path("z.dsk").c_str(), NULL, 200, NULL, NULL)),
            DISKLIBERR_NOTSUPPORTED);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(Path("z.dsk").c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, 100u);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(ReadAll(Path("z.dsk")), text);
  // Nothing else was left in the directory.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"z-flat.dsk", "z.dsk"}));
}

}  // namespace
