// Super-user switching and authorization checks.

#include "id.h"

#include <unistd.h>

#include "log.h"

void Id_SetSuperUser(Bool yes) {
  uid_t wanted = yes ? 0 : getuid();
  if (geteuid() == wanted) {
    return;
  }
  if (yes) {
    if (seteuid(0) != 0) {
      Log("Failed to acquire super user privileges.\n");
    }
  } else {
    // The group first, while the super user may still change it.
    if (setegid(getgid()) != 0 || seteuid(wanted) != 0) {
      Log("Failed to release super user privileges.\n");
    }
  }
}

Bool Id_IsSuperUser(void) {
  return geteuid() == 0;
}

Bool Id_AuthCheck(const char *right) {
  (void)right;
  return geteuid() == 0 || getuid() == 0;
}
