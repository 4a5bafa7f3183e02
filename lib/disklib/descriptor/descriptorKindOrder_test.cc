// Kind detection in its order, on files made by the tests, and the
// clustered-file-system legacy kinds (whose probes this host answers with
// FALSE; the tests put their own in place).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "descriptorTestFixture.h"
#include "legacyInfo.h"
#include "logCapture.h"
#include "partitionImages.h"
#include "vhdTestFiles.h"

namespace {

using descriptorTest::Package;

// What the test's clustered probes answer, and what they were asked.
struct ZorbAnswers {
  Bool legacy = FALSE;
  Bool sparse = FALSE;
  Bool rdm = FALSE;
  std::vector<std::string> asked;
};
ZorbAnswers zorb;

Bool TestIsLegacyDisk(AIOHandle h) {
  zorb.asked.push_back(h != NULL ? "legacy" : "legacy without handle");
  return zorb.legacy;
}
Bool TestIsSparse(AIOHandle h) {
  zorb.asked.push_back(h != NULL ? "sparse" : "sparse without handle");
  return zorb.sparse;
}
Bool TestIsRDM(const char *name) {
  zorb.asked.push_back(std::string("rdm ") + name);
  return zorb.rdm;
}

// A clustered legacy extent kind with the facts the test sets.
extern const ExtentInterface testZorbInterface;
struct FakeZorb {
  DiskLibObject hdr;
};
LegacyInfo zorbFacts;
std::vector<LegacyInfo> zorbStored;
std::vector<std::string> zorbLines;
int zorbOpen = 0;

DiskLibError ZorbOpen(uint32, DiskLibPermission, const char *extentLine, const char *, size_t upper,
                      uint64, uint64, CryptoSectorCipherCtx *, DiskLibObject **extent) {
  zorbLines.push_back(extentLine);
  *extent = DiskLibObjectAlloc(DISKLIB_OBJECT_EXTENT, sizeof(FakeZorb), upper, &testZorbInterface);
  zorbOpen++;
  return 0;
}
DiskLibError ZorbClose(DiskLibObject *extent) {
  zorbOpen--;
  DiskLibObjectFree(extent);
  return 0;
}
DiskLibError ZorbGetLegacyInfo(DiskLibObject *, LegacyInfo *info) {
  *info = zorbFacts;
  if (info->isChild) {
    info->u.child.parentFileNameHint = strdup(zorbFacts.u.child.parentFileNameHint);
  }
  return 0;
}
DiskLibError ZorbSetLegacyInfo(DiskLibObject *, const LegacyInfo *info) {
  zorbStored.push_back(*info);
  return 0;
}

class DescriptorKindOrderTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    saved_ = descriptorZorbProbes;
    descriptorZorbProbes = {TestIsLegacyDisk, TestIsSparse, TestIsRDM};
    zorb = ZorbAnswers();
    zorbStored.clear();
    zorbLines.clear();
    zorbOpen = 0;
  }
  void TearDown() override {
    descriptorZorbProbes = saved_;
    DescriptorTest::TearDown();
    EXPECT_EQ(zorbOpen, 0);
  }
  DescriptorZorbProbes saved_;
};

// A fixed VHD image of 64 sectors whose data begins with `prefix`.
std::string VhdFixed(const std::string &prefix = "") {
  const uint64 capacity = 64 * 512;
  std::string bytes = prefix + std::string(capacity - prefix.size(), '\0');
  std::vector<uint8> footer = vhdTest::Footer(2, capacity, capacity);
  return bytes + std::string(footer.begin(), footer.end());
}

TEST_F(DescriptorKindOrderTest, EveryKindIsFoundInItsOrder) {
  const std::string encrypted = Package(std::string(24, 'h')) + Package("safe") + Package("c");
  const std::string cow = "COWD" + std::string(2044, '\0');
  vhdTest::DynamicSpec dynamicSpec;
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("dynamic"), dynamicSpec));
  const std::string dynamic = ReadFile(Path("dynamic"));
  WriteSparseFile(Path("sparse"), 4, "version=1\n");
  const std::string sparse = ReadFile(Path("sparse"));
  WriteSparseFile(Path("sparseEnc"), 4, encrypted);
  const std::string sparseEncrypted = ReadFile(Path("sparseEnc"));

  const struct {
    const char *what;
    std::string bytes;
    Bool zorbLegacy;
    DiskLibErrorType kind;
    DescriptorType type;
  } cases[] = {
      // The text decides first: a normal text before the legacy test.
      {"normal text", "# c\nversion=1\nDEVICE x\n", FALSE, DISKLIBERR_SUCCESS, DESCRIPTOR_NORMAL},
      {"legacy plain text", "DRIVETYPE ide\nACCESS a 0 1\n", FALSE, DISKLIBERR_SUCCESS,
       DESCRIPTOR_LEGACY},
      {"legacy raw text", "DEVICE /dev/x\nACCESS 0 1\n", FALSE, DISKLIBERR_SUCCESS,
       DESCRIPTOR_LEGACY},
      // A text is tested before any probe of the clustered kinds.
      {"legacy text on a clustered disk", "DRIVETYPE ide\n", TRUE, DISKLIBERR_SUCCESS,
       DESCRIPTOR_LEGACY},
      {"clustered before legacy sparse", cow, TRUE, DISKLIBERR_SUCCESS, DESCRIPTOR_LEGACYZORB},
      {"legacy sparse", cow, FALSE, DISKLIBERR_SUCCESS, DESCRIPTOR_LEGACYSPARSE},
      {"legacy sparse before a VHD footer", VhdFixed(cow), FALSE, DISKLIBERR_SUCCESS,
       DESCRIPTOR_LEGACYSPARSE},
      {"embedded text", sparse, FALSE, DISKLIBERR_SUCCESS, DESCRIPTOR_NORMAL},
      {"embedded encrypted", sparseEncrypted, FALSE, DISKLIBERR_SUCCESS, DESCRIPTOR_ENCRYPTED},
      {"sparse before a VHD footer", VhdFixed(sparse), FALSE, DISKLIBERR_SUCCESS,
       DESCRIPTOR_NORMAL},
      {"VHD dynamic", dynamic, FALSE, DISKLIBERR_SUCCESS, DESCRIPTOR_VPCSPARSE},
      {"VHD fixed", VhdFixed(), FALSE, DISKLIBERR_SUCCESS, DESCRIPTOR_VPCFLAT},
      {"VHD fixed before a whole-file encrypted descriptor", VhdFixed(encrypted), FALSE,
       DISKLIBERR_SUCCESS, DESCRIPTOR_VPCFLAT},
      {"encrypted file", encrypted, FALSE, DISKLIBERR_SUCCESS, DESCRIPTOR_ENCRYPTED},
      {"nothing known", std::string(4096, '\x01'), FALSE, DISKLIBERR_INVALIDDISK,
       DESCRIPTOR_INVALID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zorb.legacy = c.zorbLegacy;
    WriteFile(Path("f"), c.bytes);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine(Path("f"))), c.kind);
    if (c.kind == DISKLIBERR_SUCCESS) {
      EXPECT_EQ(type_, c.type);
    }
  }
}

// A dynamic VHD image of one block whose data begins with `data`. Its
// footers, header and bitmap each hold a line end (as their ids and bits
// may), so that a line reader that took the file for text would reach
// the block's data within a few short lines.
std::string VhdDynamicWithLineEnds(const std::string &data, const std::string &path) {
  vhdTest::DynamicSpec spec;
  spec.clumpCount = 1;
  spec.capacity = vhdTest::kBlockBytes;
  spec.blocks[0].data.assign(data.begin(), data.end());
  spec.blocks[0].bitmap = std::vector<uint8>(vhdTest::kSector, 0xFF);
  spec.blocks[0].bitmap[511] = '\n';
  EXPECT_TRUE(vhdTest::WriteDynamic(path, spec));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fixFooter = [&](size_t at) {
    std::vector<uint8> footer(bytes.begin() + at, bytes.begin() + at + 512);
    footer[70] = '\n';  // in the unique id
    vhdTest::PutChecksum(&footer, 64);
    bytes.replace(at, 512, std::string(footer.begin(), footer.end()));
  };
  fixFooter(0);
  fixFooter(bytes.size() - 512);
  std::vector<uint8> header(bytes.begin() + 512, bytes.begin() + 1536);
  header[64] = '\n';   // the parent's name
  header[600] = '\n';  // a parent locator
  vhdTest::PutChecksum(&header, 36);
  bytes.replace(512, 1024, std::string(header.begin(), header.end()));
  return bytes;
}

TEST_F(DescriptorKindOrderTest, ImagesWhoseDataReadsAsTextAreNeverTextDescriptors) {
  // What a guest may write at the start of its disk: a descriptor naming a
  // host file, and the legacy forms naming a device or a file.
  const std::string normal = "# Disk DescriptorFile\nversion=1\nRW 64 FLAT \"" + Path("host") +
                             "\" 0\ncreateType=\"custom\"\n";
  const std::string raw = "DEVICE /dev/x\nACCESS 0 1\n";
  const std::string plain = "DRIVETYPE ide\nACCESS \"" + Path("host") + "\" 0 1\n";
  const std::string dynamic = VhdDynamicWithLineEnds(raw, Path("dynamic"));
  const std::string sparseMagic = "OMUL\n" + raw + std::string(2048, '\0');
  const std::string legacyMagic = "COWD\n" + plain + std::string(2048, '\0');

  const struct {
    const char *what;
    std::string bytes;
    DiskLibErrorType kind;
    DescriptorType type;
  } cases[] = {
      {"VHD fixed holding a descriptor", VhdFixed(normal), DISKLIBERR_SUCCESS, DESCRIPTOR_VPCFLAT},
      {"VHD fixed holding a raw legacy text", VhdFixed(raw), DISKLIBERR_SUCCESS,
       DESCRIPTOR_VPCFLAT},
      {"VHD fixed holding a plain legacy text", VhdFixed(plain), DISKLIBERR_SUCCESS,
       DESCRIPTOR_VPCFLAT},
      {"VHD dynamic whose block holds a raw legacy text", dynamic, DISKLIBERR_SUCCESS,
       DESCRIPTOR_VPCSPARSE},
      // A file that starts with an extent's magic is no text, even where the
      // header is not one of an extent.
      {"sparse magic before legacy lines", sparseMagic, DISKLIBERR_INVALIDDISK, DESCRIPTOR_INVALID},
      {"legacy sparse magic before legacy lines", legacyMagic, DISKLIBERR_SUCCESS,
       DESCRIPTOR_LEGACYSPARSE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("f"), c.bytes);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine(Path("f"))), c.kind);
    if (c.kind == DISKLIBERR_SUCCESS) {
      EXPECT_EQ(type_, c.type);
    }
  }

  // A text descriptor whose last 512 bytes only look like a footer (wrong
  // checksum) is still text.
  std::vector<uint8> footer = vhdTest::Footer(2, 512, 512);
  vhdTest::SpoilChecksum(&footer, 64);
  WriteFile(Path("f"), normal + "# " + std::string(footer.begin(), footer.end()) + "\n");
  ASSERT_EQ(Determine(Path("f")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_NORMAL);
}

TEST_F(DescriptorKindOrderTest, BlockDeviceIsNeverReadAsText) {
  // A block device named as a disk holds a guest's data, whatever it says.
  std::string text = "version=1\nRW 64 FLAT \"" + Path("host") + "\" 0\n";
  WriteFile(Path("image"), text + std::string(1024 * 1024 - text.size(), '\0'));
  testSupport::LoopDevice loop(Path("image"));
  if (loop.path().empty()) {
    GTEST_SKIP() << loop.whyNot();
  }
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine(loop.path())), DISKLIBERR_INVALIDDISK);
  // The same bytes in a file are a descriptor.
  ASSERT_EQ(Determine(Path("image")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_NORMAL);
}

TEST_F(DescriptorKindOrderTest, ClusteredKindsAreRefinedInOrder) {
  WriteFile(Path("z"), std::string(4096, '\0'));
  const struct {
    Bool sparse, rdm;
    DescriptorType type;
  } cases[] = {
      {FALSE, FALSE, DESCRIPTOR_LEGACYZORB},
      {TRUE, FALSE, DESCRIPTOR_LEGACYZORB_SPARSE},
      {TRUE, TRUE, DESCRIPTOR_LEGACYZORB_RDM},
      {FALSE, TRUE, DESCRIPTOR_LEGACYZORB_RDM},
  };
  for (const auto &c : cases) {
    zorb = ZorbAnswers();
    zorb.legacy = TRUE;
    zorb.sparse = c.sparse;
    zorb.rdm = c.rdm;
    ASSERT_EQ(Determine(Path("z")), 0u);
    EXPECT_EQ(type_, c.type);
    EXPECT_EQ(offset_, 0u);
    EXPECT_EQ(zorb.asked, (std::vector<std::string>{"legacy", "sparse", "rdm " + Path("z")}));
  }
}

TEST_F(DescriptorKindOrderTest, ThisHostRefusesClusteredDisks) {
  descriptorZorbProbes = saved_;
  WriteFile(Path("z"), "COWD" + std::string(2044, '\0'));
  ASSERT_EQ(Determine(Path("z")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_LEGACYSPARSE);

  // Had a probe found one, its kind's table refuses to open it.
  DescriptorInfo *d = DescriptorCreate(Path("z").c_str());
  d->type = DESCRIPTOR_LEGACYZORB_SPARSE;
  DiskLibObject *list = NULL;
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorOpenLegacyZorb(d, 0, &list)), DISKLIBERR_NOTSUPPORTED);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR:OpenLegacyZORB: \"" + Path("z") +
                         "\" : Failed to open zorb disk.\n"));
  EXPECT_TRUE(log.Warned("ZorbExtentOpen: Zorb not supported on this product.\n"));
  DescriptorFree(d);
}

const ExtentInterface testZorbInterface = {
    .name = "testZorb",
    .Open = ZorbOpen,
    .Close = ZorbClose,
    .GetLegacyInfo = ZorbGetLegacyInfo,
    .SetLegacyInfo = ZorbSetLegacyInfo,
};

TEST_F(DescriptorKindOrderTest, ClusteredDescriptorsComeFromTheExtentAndGoBackIntoIt) {
  // The fixture puts the real table back.
  diskLibExtentInterfaces[TYPE_LEGACYZORB_SPARSE] = &testZorbInterface;
  WriteFile(Path("z"), std::string(4096, '\0'));
  zorb.legacy = TRUE;
  zorb.sparse = TRUE;
  zorbFacts = {};
  zorbFacts.numDisks = 1;
  zorbFacts.totalCapacity = 5000;
  zorbFacts.singleDiskSize = 100;
  zorbFacts.generation = 42;
  zorbFacts.toolsVersion = 2;
  zorbFacts.virtualHWVersion = 3;
  zorbFacts.adapterType = ADAPTER_IDE;
  zorbFacts.u.root = {300, 16, 63};

  ASSERT_EQ(Open(Path("z")), 0u);
  EXPECT_EQ(desc_->type, DESCRIPTOR_LEGACYZORB_SPARSE);
  EXPECT_EQ(zorbLines, std::vector<std::string>{"\"" + Path("z") + "\""});
  ASSERT_EQ(desc_->numExtents, 1);
  const ExtentDescriptor &e = desc_->extentDescriptor[0];
  EXPECT_EQ(e.type, TYPE_LEGACYZORB_SPARSE);
  EXPECT_EQ(e.perm, PERM_RW);
  EXPECT_EQ(e.size, 5000u);
  EXPECT_EQ(std::string(e.extentLine), Path("z"));
  EXPECT_EQ(desc_->createType, CREATETYPE_LEGACYZORB_SPARSE);
  EXPECT_EQ(desc_->CID, 42u);
  EXPECT_EQ(desc_->parentCID, DISKLIB_NO_PARENT_CID);
  EXPECT_EQ(LinkExtentOf(extents_)->length, 5000u);
  // Geometry first; the adapter of a clustered disk is always the legacy one.
  char **ids = DDBEnumerate(desc_->ddb);
  std::vector<std::string> order;
  for (char **id = ids; *id != NULL; id++) {
    order.push_back(*id);
    free(*id);
  }
  free(ids);
  EXPECT_EQ(order,
            (std::vector<std::string>{"adapterType", "toolsVersion", "virtualHWVersion",
                                      "geometry.sectors", "geometry.heads", "geometry.cylinders"}));
  char *adapter = DDBGet(desc_->ddb, "adapterType");
  EXPECT_STREQ(adapter, "legacyKYO");
  free(adapter);

  ASSERT_EQ(DescriptorDBSet(desc_, "virtualHWVersion", "4"), 0u);
  desc_->CID = 43;
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  ASSERT_EQ(zorbStored.size(), 1u);
  EXPECT_EQ(zorbStored[0].numDisks, 1u);
  EXPECT_EQ(zorbStored[0].generation, 43u);
  EXPECT_EQ(zorbStored[0].virtualHWVersion, 4u);
  EXPECT_EQ(zorbStored[0].adapterType, ADAPTER_LEGACY_KYO);
  EXPECT_EQ(zorbStored[0].u.root.cylinders, 300u);
  Close();

  // A child names its parent.
  char hint[] = "parent.dsk";
  zorbFacts.isChild = TRUE;
  zorbFacts.u.child = {41, hint};
  testSupport::LogCapture log;
  ASSERT_EQ(Open(Path("z")), 0u);
  EXPECT_EQ(desc_->parentCID, 41u);
  EXPECT_STREQ(desc_->parentFileNameHint, "parent.dsk");
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR:OpenLegacyZORB: parent = parent.dsk(41)\n"));
}

}  // namespace
