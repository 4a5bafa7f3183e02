// What this build of the library holds: every extent kind and host service,
// registered with the core before the library's first use.

#include "blklstExtent.h"
#include "diskLibDevice.h"
#include "extentKinds.h"
#include "flatExtent.h"
#include "nbdExtent.h"
#include "sparseExtent.h"
#include "vpcFlat.h"
#include "vpcSparse.h"
#include "zeroExtent.h"
#include "zorbSparse.h"
#include "zorbStub.h"

void DiskLibRegisterAll(void) {
  SparseExtentRegister();
  FlatExtentRegister();
  ZeroExtentRegister();
  VpcSparseExtentRegister();
  VpcFlatExtentRegister();
  NbdExtentRegister();
  BlklstExtentRegister();
  ZorbExtentRegister();
  ZorbSparseRegisterServices();
  DiskLibDeviceRegisterServices();
}
