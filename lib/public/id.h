// Identity of the process: switching to and from the super user, and
// authorization checks.
//
// Programs here are not set-user-id: the switch to the super user works
// only for a process that runs as root (real, effective or saved user id
// 0), and the authorization check grants a right only to such a process.
#ifndef ID_H
#define ID_H

#include <sys/types.h>

#include "basicTypes.h"

// The size of an authorization reference in its external form.
#define ID_AUTH_EXTERNAL_SIZE 32

// With `yes`, makes the effective user and group the super user; without,
// gives the effective user and group back to those the last switch to the
// super user came from (the real ones when no switch is to be undone).
// Nothing happens when the effective user already is the one asked for.
// Failures are logged
// ("Failed to acquire super user privileges." / "Failed to release super
// user privileges.") and leave the identity as it was.
void Id_SetSuperUser(Bool yes);

// TRUE while the effective user is the super user.
[[nodiscard]] Bool Id_IsSuperUser(void);

// Not available on this host: each warns and returns -1.
int Id_SetGid(gid_t egid);
int Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid);
int Id_SetREUid(uid_t uid, uid_t euid);

// TRUE when the process may use `right` (such as "system.privilege.admin"):
// only a process whose real, effective or saved user is root may.
[[nodiscard]] Bool Id_AuthCheck(const char *right);
// The process's authorization reference in its 32-byte external form, a new
// allocation (size stored in *sizeOut), or NULL after a warning.
void *Id_AuthGet(size_t *sizeOut);
// Adopts an external form of exactly 32 bytes made by Id_AuthGet; FALSE
// after a warning for anything else.
Bool Id_AuthSet(const void *buf, size_t size);

#endif
