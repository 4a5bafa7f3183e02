// Key safes. Sealing and unlocking are not built yet, so no key safe is ever
// made; only their release is here.

#include "keySafe.h"

#include <cstdlib>

struct KeySafe {
  int unused;
};

void KeySafe_Destroy(KeySafe *keySafe) {
  free(keySafe);
}
