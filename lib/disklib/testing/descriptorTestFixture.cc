// The descriptor tests' fake extent kind and fixture.

#include "descriptorTestFixture.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "byteFields.h"
#include "diskLibResult.h"

// Shared by the fake open and close functions and the tests; SetUp replaces it with a fresh value
// before each test.
FakeExtentControl fakeExtents;

namespace {

struct FakeExtent {
  DiskLibObject hdr;
};

// Logs the call before deciding its result, so failed opens appear in the log too. The index is
// taken before the push and counts from zero: failAt 1 fails the second open. A failure leaves
// *extent unset and the open count unchanged.
DiskLibError FakeOpen(uint32 openFlags, DiskLibPermission perm, const char *extentLine,
                      const char *directory, size_t upperSize, uint64 startSector, uint64 length,
                      CryptoSectorCipherCtx *cipherCtx, DiskLibObject **extent) {
  (void)cipherCtx;
  int index = (int)fakeExtents.opens.size();
  // A NULL line is logged as text because a std::string cannot be built from a null pointer.
  fakeExtents.opens.push_back({openFlags, perm, extentLine != NULL ? extentLine : "(null)",
                               directory, startSector, length});
  if (index == fakeExtents.failAt) {
    return Fail(DISKLIBERR_FILENOTFOUND);
  }
  *extent = DiskLibObjectAlloc(DISKLIB_OBJECT_EXTENT, sizeof(FakeExtent), upperSize,
                               &fakeExtentInterface);
  fakeExtents.open++;
  return DISKLIBERR_SUCCESS;
}

DiskLibError FakeClose(DiskLibObject *extent) {
  fakeExtents.open--;
  DiskLibObjectFree(extent);
  return DISKLIBERR_SUCCESS;
}

}  // namespace

const ExtentInterface fakeExtentInterface = {
    .name = "fake",
    .Open = FakeOpen,
    .Close = FakeClose,
};

// The interface table is saved after DiskLib_Init, so TearDown restores it as it stood once the
// library was started. Only then do the flat, zero and sparse entries point to the fake.
void DescriptorTest::SetUp() {
  fakeExtents = FakeExtentControl();
  ASSERT_TRUE(DiskLib_Init());
  std::copy(std::begin(diskLibExtentInterfaces), std::end(diskLibExtentInterfaces),
            savedInterfaces_);
  diskLibExtentInterfaces[TYPE_FLAT] = &fakeExtentInterface;
  diskLibExtentInterfaces[TYPE_ZERO] = &fakeExtentInterface;
  diskLibExtentInterfaces[TYPE_SPARSE] = &fakeExtentInterface;
}

// Close must come first, as it lowers the open count that is then expected to be zero. A non-zero
// count means an extent was leaked or closed twice.
void DescriptorTest::TearDown() {
  Close();
  EXPECT_EQ(fakeExtents.open, 0);
  std::copy(std::begin(savedInterfaces_), std::end(savedInterfaces_), diskLibExtentInterfaces);
  DiskLib_Exit();
}

void DescriptorTest::WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  ASSERT_TRUE(f.good());
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string DescriptorTest::ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds one header sector, the descriptor area padded with zeros, and one sector of 0xEE that
// shows up if a reader runs past the area. With areaSectors 2 the file has 512 + 1024 + 512 = 2048
// bytes. With 0, both descriptor fields are zero and text must be empty.
void DescriptorTest::WriteSparseFile(const std::string &path, uint64 areaSectors,
                                     const std::string &text) {
  std::string header(512, '\0');
  testSupport::PutLE(header, 0, 0x4C554D4F, 4);            // magic
  testSupport::PutLE(header, 4, 1, 4);                     // version
  testSupport::PutLE(header, 8, 3, 4);                     // flags
  testSupport::PutLE(header, 12, 2048, 8);                 // capacity
  testSupport::PutLE(header, 20, 128, 8);                  // grain size
  testSupport::PutLE(header, 28, areaSectors ? 1 : 0, 8);  // descriptor offset
  testSupport::PutLE(header, 36, areaSectors, 8);          // descriptor size
  std::string area(areaSectors * 512, '\0');
  // Guards the copy below: text that is too long fails the test and returns before any file is
  // written.
  ASSERT_LE(text.size(), area.size());
  memcpy(area.data(), text.data(), text.size());
  WriteFile(path, header + area + std::string(512, '\xEE'));
}

// Closes what an earlier call opened, so a test can open several descriptors in turn.
DiskLibError DescriptorTest::Open(const std::string &path, uint32 flags) {
  Close();
  CryptoSectorCipherCtx *cipherCtx = NULL;
  DiskLibError err = DescriptorOpen(path.c_str(), &desc_, flags, NULL, NULL, &extents_, &cipherCtx);
  EXPECT_EQ(cipherCtx, nullptr);
  return err;
}

DiskLibError DescriptorTest::Determine(const std::string &name) {
  type_ = DESCRIPTOR_THIRDPARTY;
  // The outputs start with recognisable values, so a test can tell whether the call set them.
  offset_ = length_ = 99;
  return DescriptorDetermineType(name.c_str(), 0, &type_, &offset_, &length_);
}

// Can be called repeatedly, because the pointers are cleared at the end. Extents are closed before
// the descriptor is freed.
void DescriptorTest::Close() {
  if (desc_ != NULL) {
    for (DiskLibObject *e = extents_; e != NULL;) {
      LinkExtent *node = static_cast<LinkExtent *>(e->clientData);
      // The next extent is reached through this one's clientData, so it must be fetched before
      // Close frees the object.
      DiskLibObject *next = node->next != NULL ? node->next->hdr : NULL;
      (void)DISKLIB_SLOT(ExtentInterface, e, Close)(e);
      e = next;
    }
    DescriptorFree(desc_);
  }
  desc_ = NULL;
  extents_ = NULL;
}

std::string descriptorTest::Package(const std::string &bytes) {
  DynBuf b;
  DynBuf_Init(&b);
  PackageBytes(bytes.data(), bytes.size(), &b);
  // Copied with an explicit size, so zero bytes survive, and before the buffer is destroyed.
  std::string out(static_cast<char *>(DynBuf_Get(&b)), DynBuf_GetSize(&b));
  DynBuf_Destroy(&b);
  return out;
}
