// The one free of check results (see checkResults.h).

#include "checkResults.h"

void DiskLibCheckResultsFree(void *priv) {
  delete static_cast<DiskLibCheckResults *>(priv);
}
