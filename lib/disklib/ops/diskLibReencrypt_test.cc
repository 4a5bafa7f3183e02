#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "byteOrder.h"
#include "diskLib.h"
#include "diskLibFileTestFixture.h"
#include "keyRingTestUtil.h"
#include "keySafe.h"

namespace {

TEST(DiskLibReencryptTest, RefusesBeforeInitAndForHandleThatIsNotOpen) {
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_ReencryptDescriptor(NULL, NULL)), DISKLIBERR_NOINIT);
  ASSERT_TRUE(DiskLib_Init());
  EXPECT_EQ(DiskLib_ReencryptDescriptor(NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  DiskLib_Exit();
}

using keyRingTest::PassRing;
using keyRingTest::RingPtr;

class DiskLibReencryptFileTest : public DiskLibFileTest {
 protected:
  // A monolithic sparse disk, or a flat one with a descriptor of its own.
  void Make(const std::string &name, bool sparse) {
    DiskLibCreateParam p = {};
    p.adapterType = ADAPTER_IDE;
    if (sparse) {
      p.type = CREATETYPE_MONOLITHICSPARSE;
      p.u.monoSparse.fileName = name.c_str();
      p.u.monoSparse.capacity = 2048;
      p.u.monoSparse.grainSize = 128;
    } else {
      p.type = CREATETYPE_MONOLITHICFLAT;
      p.u.monoFlat.descriptorFile = name.c_str();
      p.u.monoFlat.capacity = 2048;
      p.u.monoFlat.allocType = DISKLIB_ALLOC_ON_DEMAND;
    }
    ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  }
  DiskLibError Reencrypt(const std::string &name, KeySafeUserRing *openRing,
                         KeySafeUserRing *newRing) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), 0, openRing, &h);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    err = DiskLib_ReencryptDescriptor(h, newRing);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return err;
  }
  // Opens, writes a sector, reads it back and closes.
  DiskLibError Use(const std::string &name, KeySafeUserRing *ring) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name.c_str(), 0, ring, &h);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    std::vector<uint8> out(512, 0x5A), in(512);
    EXPECT_EQ(DiskLib_Write(h, 7, 1, out.data(), NULL, NULL), 0u);
    EXPECT_EQ(DiskLib_Read(h, 7, 1, in.data(), NULL, NULL), 0u);
    EXPECT_EQ(in, out);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return err;
  }
};

TEST_F(DiskLibReencryptFileTest, DescriptorIsEncryptedForTheRingAndBackToText) {
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "embedded" : "file of its own");
    std::string name = Path(sparse ? "s.dsk" : "f.dsk");
    Make(name, sparse);
    std::string before = ReadAll(name);
    RingPtr ring = PassRing("pw");
    ASSERT_EQ(Reencrypt(name, NULL, ring.get()), 0u);

    std::string bytes = ReadAll(name);
    size_t at = sparse ? 512 : 0;
    EXPECT_EQ(bytes.find("createType"), std::string::npos);
    EXPECT_EQ(ByteOrder_GetLE32(reinterpret_cast<const uint8 *>(bytes.data()) + at), 24u);
    EXPECT_EQ(bytes.substr(at + 4, 16), std::string("ide\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    if (sparse) {
      // Only the area changes.
      EXPECT_EQ(bytes.size(), before.size());
      EXPECT_EQ(bytes.substr(0, 512), before.substr(0, 512));
      EXPECT_EQ(bytes.substr(21 * 512), before.substr(21 * 512));
    }

    EXPECT_EQ(DISKLIB_ERROR_TYPE(Use(name, NULL)), DISKLIBERR_NEEDKEY);
    RingPtr other = PassRing("other");
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Use(name, other.get())), DISKLIBERR_NEEDKEY);
    EXPECT_EQ(Use(name, ring.get()), 0u);

    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(name.c_str(), 0, ring.get(), &h), 0u);
    DiskLibInfo *info = NULL;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    EXPECT_TRUE(info->encryptedDesc);
    DiskLib_FreeInfo(info);
    ASSERT_EQ(DiskLib_Close(h), 0u);

    // Back to text.
    ASSERT_EQ(Reencrypt(name, ring.get(), NULL), 0u);
    EXPECT_NE(ReadAll(name).find("createType"), std::string::npos);
    EXPECT_EQ(Use(name, NULL), 0u);
  }
}

}  // namespace
