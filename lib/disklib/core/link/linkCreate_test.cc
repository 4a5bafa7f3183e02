// Link creation: parameter checks, the creation-time descriptor text, the
// clean-up of failed creations, and growing a link.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskLibCreate.h"
#include "diskLibFileTestFixture.h"
#include "file.h"
#include "hostFaults.h"
#include "linkInt.h"

namespace {

// Runs link creation and growth on real files in a test directory and compares the descriptor
// text, the error types and the files left behind. Flat and Sparse build valid extents that tests
// then alter, and Custom wraps a vector of them into creation parameters. These helpers store
// pointers instead of copies, so the name strings and the vector must outlive the parameters and
// the vector must not change size after Custom. The validity table calls only the parameter check,
// while LinkGrowTest creates and opens a disk before growing it.
DiskLibExtentCreateParam Flat(const std::string &file, SectorType length) {
  DiskLibExtentCreateParam e = {};
  e.backingFile = file.c_str();
  e.perm = PERM_RW;
  e.length = length;
  e.type = TYPE_FLAT;
  e.u.flat.create = TRUE;
  e.u.flat.allocType = DISKLIB_ALLOC_ON_DEMAND;
  return e;
}

// An `embedded` of 0 reserves no descriptor area, which suits an extent beside a descriptor file;
// a larger value is the size of the area inside the extent.
DiskLibExtentCreateParam Sparse(const std::string &file, SectorType length, SectorType embedded) {
  DiskLibExtentCreateParam e = {};
  e.backingFile = file.c_str();
  e.perm = PERM_RW;
  e.length = length;
  e.type = TYPE_SPARSE;
  e.u.sparse.grainSize = 128;
  e.u.sparse.embeddedDescSize = embedded;
  e.u.sparse.slt = SLTYPE_NOLEGACY;
  return e;
}

// Takes the count and the data pointer at the time of the call, so extents must be added to the
// vector before it. A NULL descriptor asks for the text to be placed in the first extent.
DiskLibCreateParam Custom(const char *descriptor, std::vector<DiskLibExtentCreateParam> *extents) {
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_IDE;
  p.type = CREATETYPE_CUSTOM;
  p.u.custom.descriptorFile = descriptor;
  p.u.custom.numExtents = (int32)extents->size();
  p.u.custom.extent = extents->data();
  return p;
}

using LinkCreateTest = DiskLibFileTest;

TEST_F(LinkCreateTest, DescriptorFileHoldsTheCreationTimeText) {
  std::string desc = Path("disk.dsk");
  std::string a = Path("disk-f001.dsk");
  std::string b = Path("disk-s001.dsk");
  std::vector<DiskLibExtentCreateParam> extents = {Flat(a, 100), Sparse(b, 4096, 0)};
  extents[1].perm = PERM_RDONLY;
  DiskLibCreateParam p = Custom(desc.c_str(), &extents);
  ASSERT_EQ(DiskLinkIsCreateParamValid(&p), 0u);
  ASSERT_EQ(DiskLinkCreate(&p, NULL, NULL), 0u);
  // The extents appear by base name although they were created with full paths. The flat line ends
  // with its offset 0, and the sparse line has none.
  EXPECT_EQ(ReadAll(desc), "# Disk Descriptor file\nversion=1\n# Extent description\n"
                           "RW 100 FLAT \"disk-f001.dsk\" 0\n"
                           "RDONLY 4096 SPARSE \"disk-s001.dsk\"\n"
                           "\n# The Disk Data Base \n#DDB\n\n");
}

TEST_F(LinkCreateTest, EmbeddedTextGoesIntoTheDescriptorArea) {
  std::string file = Path("mono.dsk");
  std::vector<DiskLibExtentCreateParam> extents = {Sparse(file, 4096, 20)};
  DiskLibCreateParam p = Custom(NULL, &extents);
  ASSERT_EQ(DiskLinkCreate(&p, NULL, NULL), 0u);
  std::string text = "# Disk Descriptor file\nversion=1\n# Extent description\n"
                     "RW 4096 SPARSE \"mono.dsk\"\n\n# The Disk Data Base \n#DDB\n\n";
  std::string bytes = ReadAll(file);
  // The text starts at byte 512, one sector into the file, and the byte after it must be zero so
  // that a reader can find its end.
  EXPECT_EQ(bytes.substr(512, text.size()), text);
  EXPECT_EQ(bytes[512 + text.size()], '\0');
}

TEST_F(LinkCreateTest, SparseExtentWithoutAreaAndNoDescriptorWritesNoText) {
  std::string file = Path("legacy.dsk");
  LegacyCreateMagic magic = {};
  magic.isRoot = TRUE;
  magic.driveType = "ide";
  magic.numDisks = 1;
  magic.totalCapacity = 4096;
  std::vector<DiskLibExtentCreateParam> extents = {Sparse(file, 4096, 0)};
  // The legacy type is what makes a sparse extent acceptable without both a descriptor file and an
  // embedded area. Creation then has nowhere to put the text and must still succeed.
  extents[0].u.sparse.slt = SLTYPE_LEGACY;
  extents[0].u.sparse.legacyMagic = &magic;
  DiskLibCreateParam p = Custom(NULL, &extents);
  ASSERT_EQ(DiskLinkCreate(&p, NULL, NULL), 0u);
  EXPECT_EQ(ReadAll(file).find("Descriptor"), std::string::npos);
}

TEST_F(LinkCreateTest, TextTooLongForTheAreaFailsAndRemovesTheExtent) {
  std::string file = Path("mono.dsk");
  std::string f = Path("f");
  std::vector<DiskLibExtentCreateParam> extents = {Sparse(file, 4096, 2), Flat(f, 64)};
  std::string names[40];
  // The loop needs references: each extent keeps a pointer to its string's characters, and a copy
  // would be gone after the iteration. The difference of addresses is the index, so the names end
  // in 0 to 39.
  for (auto &n : names) {
    n = Path("a-rather-long-extent-file-name-to-fill-the-area.dsk") + std::to_string(&n - names);
    extents.push_back(Flat(n, 64));
  }
  DiskLibCreateParam p = Custom(NULL, &extents);
  // Forty lines with names of more than 50 characters take over 2000 bytes, while two sectors hold
  // 1024. The text is written after the extents, so this failure comes when all files exist and
  // tests their removal.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkCreate(&p, NULL, NULL)), DISKLIBERR_INVAL);
  EXPECT_FALSE(File_Exists(file.c_str()));
  EXPECT_FALSE(File_Exists(names[0].c_str()));
}

TEST_F(LinkCreateTest, ExistingFileRefusesBeforeAnythingIsMade) {
  std::string desc = Path("disk.dsk");
  std::string a = Path("a.dsk");
  std::string b = Path("b.dsk");
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the creation looks at it.
  std::ofstream(b) << "mine";
  std::vector<DiskLibExtentCreateParam> extents = {Flat(a, 100), Flat(b, 100)};
  DiskLibCreateParam p = Custom(desc.c_str(), &extents);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkCreate(&p, NULL, NULL)), DISKLIBERR_FILEEXISTS);
  // The clash is at the second extent. If names were checked one by one during creation, the first
  // file would already have been made.
  EXPECT_FALSE(File_Exists(a.c_str()));
  EXPECT_EQ(ReadAll(b), "mine");

  // The descriptor file too; the extents are not made.
  std::ofstream(desc) << "other";
  std::vector<DiskLibExtentCreateParam> one = {Flat(a, 100)};
  DiskLibCreateParam q = Custom(desc.c_str(), &one);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkCreate(&q, NULL, NULL)), DISKLIBERR_FILEEXISTS);
  EXPECT_FALSE(File_Exists(a.c_str()));
  EXPECT_EQ(ReadAll(desc), "other");
}

// One row of the validity table; `what` is printed when the row fails, and withDescriptor chooses
// between a descriptor file name and NULL.
struct ValidityCase {
  const char *what;
  Bool withDescriptor;
  std::vector<DiskLibExtentCreateParam> extents;
  DiskLibErrorType expected;
};

// Each bad extent starts from a valid one and changes what its case needs, so a refusal can be
// traced to that change.
TEST(LinkCreateParam, InvalidParametersAreRefused) {
  std::string f = "f.dsk";
  auto flat = Flat(f, 10);
  auto noFile = flat;
  noFile.backingFile = NULL;
  auto badPerm = flat;
  badPerm.perm = 7;
  auto noLength = flat;
  noLength.length = 0;
  auto thirdParty = flat;
  thirdParty.type = TYPE_THIRDPARTY;
  auto clustered = flat;
  clustered.type = TYPE_ZORB;
  // This extent passes the general checks and is refused by the flat kind's own check, reached
  // through the interface table: filling with zeros does not go with a file that is not being
  // created.
  auto existingZeroFill = flat;
  existingZeroFill.u.flat.create = FALSE;
  existingZeroFill.u.flat.allocType = DISKLIB_ALLOC_ZERO_PREALLOC;
  // An area of 1 lies just below the accepted sizes, which start at 2 when there is no descriptor
  // file.
  auto oneSectorArea = Sparse(f, 4096, 1);
  auto area = Sparse(f, 4096, 20);
  auto legacy = Sparse(f, 4096, 0);
  LegacyCreateMagic magic = {};
  legacy.u.sparse.slt = SLTYPE_LEGACY;
  legacy.u.sparse.legacyMagic = &magic;
  const ValidityCase cases[] = {
      {"NoExtents", TRUE, {}, DISKLIBERR_INVAL},
      {"NoBackingFile", TRUE, {noFile}, DISKLIBERR_INVAL},
      {"BadPermission", TRUE, {badPerm}, DISKLIBERR_INVAL},
      {"ZeroLength", TRUE, {noLength}, DISKLIBERR_INVAL},
      {"ThirdParty", TRUE, {thirdParty}, DISKLIBERR_INVAL},
      {"ClusteredCannotBeMade", TRUE, {clustered}, DISKLIBERR_NOTSUPPORTED},
      {"ExtentKindRefuses", TRUE, {existingZeroFill}, DISKLIBERR_INVAL},
      {"FlatWithoutDescriptor", FALSE, {flat}, DISKLIBERR_INVAL},
      {"OneSectorAreaIsAmbiguous", FALSE, {oneSectorArea}, DISKLIBERR_INVAL},
      {"AreaWithDescriptorFile", TRUE, {area}, DISKLIBERR_INVAL},
      {"AreaInSecondExtent", FALSE, {area, area}, DISKLIBERR_INVAL},
      {"LegacyAfterCurrent", TRUE, {flat, legacy}, DISKLIBERR_INVAL},
      {"CurrentAfterLegacy", FALSE, {legacy, flat}, DISKLIBERR_INVAL},
      {"EmbeddedSparse", FALSE, {area, flat}, DISKLIBERR_SUCCESS},
      {"LegacyAlone", FALSE, {legacy, legacy}, DISKLIBERR_SUCCESS},
  };
  for (const ValidityCase &c : cases) {
    // The table is const and Custom needs a modifiable vector, so each row is copied; the copy
    // lives until the check has returned.
    std::vector<DiskLibExtentCreateParam> extents = c.extents;
    DiskLibCreateParam p = Custom(c.withDescriptor ? "d.dsk" : NULL, &extents);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkIsCreateParamValid(&p)), c.expected) << c.what;
  }
  // A count of 1 with a NULL list can't be built from a vector through Custom, so this case is set
  // up by hand.
  DiskLibCreateParam none = {};
  none.u.custom.numExtents = 1;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkIsCreateParamValid(&none)), DISKLIBERR_INVAL);
}

// The names and the open link are members because the link has to be closed in TearDown, whatever
// the test body did.
class LinkGrowTest : public LinkCreateTest {
 protected:
  // Creates a one-extent flat disk and opens its link.
  void MakeAndOpen() {
    desc_ = Path("disk.dsk");
    first_ = Path("disk-f001.dsk");
    std::vector<DiskLibExtentCreateParam> extents = {Flat(first_, 100)};
    DiskLibCreateParam p = Custom(desc_.c_str(), &extents);
    ASSERT_EQ(DiskLinkCreate(&p, NULL, NULL), 0u);
    Bool isGen = FALSE;
    // A failed ASSERT leaves only this helper, not the calling test. The disk has one flat extent
    // of 100 sectors, which the growth tests take as their starting point.
    ASSERT_EQ(DiskLinkOpen(desc_.c_str(), DISKLIB_OPEN_NO_IO, sizeof(ChainLink), NULL, NULL, &link_,
                           &isGen),
              0u);
  }
  void TearDown() override {
    // The link is closed before the base fixture is torn down. It is still NULL if the creation or
    // the open failed.
    if (link_ != NULL) {
      EXPECT_EQ(DiskLinkClose(link_), 0u);
    }
    LinkCreateTest::TearDown();
  }
  std::string desc_;
  std::string first_;
  DiskLibObject *link_ = NULL;
};

TEST_F(LinkGrowTest, NewExtentsFollowThePresentOnes) {
  MakeAndOpen();
  std::string second = Path("disk-f002.dsk");
  std::vector<DiskLibExtentCreateParam> more = {Flat(second, 50)};
  ASSERT_EQ(DiskLinkGrow(link_, more.data(), 1, ADAPTER_IDE, FALSE, NULL, NULL), 0u);
  // The present extent keeps its line and the new one follows it, so the added 50 sectors begin at
  // sector 100 of the disk.
  EXPECT_EQ(ReadAll(desc_), "# Disk Descriptor file\nversion=1\n# Extent description\n"
                            "RW 100 FLAT \"disk-f001.dsk\" 0\n"
                            "RW 50 FLAT \"disk-f002.dsk\" 0\n"
                            "\n# The Disk Data Base \n#DDB\n\n");
  EXPECT_TRUE(File_Exists(second.c_str()));
  EXPECT_FALSE(File_Exists((desc_ + diskLibMiscOptions.tmpShrinkDefragExtension).c_str()));

  // An extent that exists already stops the growth before anything changes.
  std::string before = ReadAll(desc_);
  // The same parameters are used again, and the file made by the first call is now in the way.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkGrow(link_, more.data(), 1, ADAPTER_IDE, FALSE, NULL, NULL)),
            DISKLIBERR_FILEEXISTS);
  EXPECT_EQ(ReadAll(desc_), before);
}

TEST_F(LinkGrowTest, FailedDescriptorWriteKeepsTheOldDescriptor) {
  MakeAndOpen();
  std::string before = ReadAll(desc_);
  std::string tmp = desc_ + diskLibMiscOptions.tmpShrinkDefragExtension;
  // Occupies the temporary name that the growth will use, so the descriptor writer fails after the
  // new extent has been created and before the rename.
  std::ofstream(tmp) << "in the way";
  std::string second = Path("disk-f002.dsk");
  std::vector<DiskLibExtentCreateParam> more = {Flat(second, 50)};
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkGrow(link_, more.data(), 1, ADAPTER_IDE, FALSE, NULL, NULL)),
            DISKLIBERR_FILEEXISTS);
  EXPECT_EQ(ReadAll(desc_), before);
  // The extent had been made by then, so its absence shows that the growth took it back.
  EXPECT_FALSE(File_Exists(second.c_str()));
}

TEST_F(LinkGrowTest, EncryptedAndEmbeddedLinksAreNotGrown) {
  MakeAndOpen();
  std::string x = Path("x");
  std::vector<DiskLibExtentCreateParam> more = {Flat(x, 50)};
  Link *link = LinkOf(link_);
  // The pointer only has to differ from NULL, because the refusal compares it and does not follow
  // it. It must be reset before TearDown closes the link.
  KeySafe *fake = reinterpret_cast<KeySafe *>(&more);
  link->descriptor->dataKeySafe = fake;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkGrow(link_, more.data(), 1, ADAPTER_IDE, FALSE, NULL, NULL)),
            DISKLIBERR_NOTSUPPORTED);
  link->descriptor->dataKeySafe = NULL;
  // A nonzero offset makes the descriptor count as embedded in an extent. It is put back for the
  // same reason as the key safe pointer.
  link->descriptor->offset = 512;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkGrow(link_, more.data(), 1, ADAPTER_IDE, FALSE, NULL, NULL)),
            DISKLIBERR_NOTSUPPORTED);
  link->descriptor->offset = 0;
  // Both refusals come before any extent is created.
  EXPECT_FALSE(File_Exists(x.c_str()));
}

}  // namespace
