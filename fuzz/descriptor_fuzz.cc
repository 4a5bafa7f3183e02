// Fuzz target: a descriptor file (the normal text form or a legacy text
// form) opened as a disk and read. Its extent lines can name the small
// extent files that the working directory holds: "flat.img" (a flat
// extent of 64 sectors) and "sparse.img" (a sparse extent of 4096 sectors
// with one grain written), and parent hints can name "parent.vd", a
// descriptor over "flat.img".

#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "sparseTestFiles.h"

namespace {

const char kParent[] =
    "# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n\n# Extent description\nRW 64 FLAT \"flat.img\" 0\n\n"
    "#DDB\n\nddb.adapterType = \"ide\"\n";

void MakeExtents() {
  static bool made = false;
  if (made) {
    return;
  }
  made = true;
  std::vector<uint8> flat(64 * 512, 0x5A);
  (void)fuzz::WriteInput("flat.img", flat.data(), flat.size());
  sparseTest::CurrentSpec spec;
  spec.numGDEs = 2;
  spec.numGTEsPerGT = 256;
  spec.grainSize = 8;
  spec.descriptorSize = 0;
  std::vector<uint8> sparse = sparseTest::CurrentExtent(spec);
  sparseTest::ClearTables(sparse, spec);
  sparseTest::AppendGrain(sparse, spec, 0, 1, std::vector<uint8>(8 * 512, 0x3C));
  (void)fuzz::WriteInput("sparse.img", sparse.data(), sparse.size());
  (void)fuzz::WriteInput("parent.vd", reinterpret_cast<const uint8 *>(kParent), strlen(kParent));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  MakeExtents();
  (void)fuzz::OpenAndRead(fuzz::WriteInput("disk.vd", data, size));
  return 0;
}
