// Identity of the process: switching to and from the super user, and
// authorization checks.
//
// Programs here are not set-user-id: the switch to the super user works
// only for a process that runs as root (real or saved user id 0), and the
// authorization check grants a right only to such a process.
#ifndef ID_H
#define ID_H

#include "basicTypes.h"

// With `yes`, makes the effective user the super user; without, gives the
// effective user and group back to the real ones. Nothing happens when the
// effective user already is the one asked for. Failures are logged
// ("Failed to acquire super user privileges." / "Failed to release super
// user privileges.") and leave the identity as it was.
void Id_SetSuperUser(Bool yes);

// TRUE while the effective user is the super user.
[[nodiscard]] Bool Id_IsSuperUser(void);

// TRUE when the process may use `right` (such as "system.privilege.admin"):
// only a process that runs as root may.
[[nodiscard]] Bool Id_AuthCheck(const char *right);

#endif
