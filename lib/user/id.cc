// Super-user switching and authorization.
//
// This host has no per-thread identity call and no authorization service.
// The switch changes the effective ids of the process, which succeeds only
// for a process whose real, effective or saved user is root: one that gave
// up its rights for good cannot take them back. The authorization reference
// records which user made it; it grants rights only to a process that can
// make the switch.

#include "id.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "util.h"

namespace {

constexpr const char kAuthMagic[8] = {'t', 'a', 'r', 'n', 'x', 'a', 'u', '1'};

// The external form of an authorization reference.
struct AuthExternalForm {
  char magic[8];
  uint32 uid;  // the real user that made the reference
  uint32 pid;  // the process that made it
  uint8 reserved[16];
};
static_assert(sizeof(AuthExternalForm) == ID_AUTH_EXTERNAL_SIZE);

struct ProcAuth {
  bool made = false;
  bool valid = false;
  AuthExternalForm form;
};

ProcAuth procAuth;

// The effective user and group that the last switch to the super user
// left; a switch back returns to them. Without such a switch (or once it
// was undone) the switch back goes to the real ones.
struct SwitchedFrom {
  bool valid = false;
  uid_t uid = 0;
  gid_t gid = 0;
};
SwitchedFrom switchedFrom;

// Whether the process may make itself the super user: its real, effective
// or saved user is root.
bool MaySwitchToSuperUser() {
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0) {
    return geteuid() == 0 || getuid() == 0;
  }
  return real == 0 || effective == 0 || saved == 0;
}

// The process's reference, made on first use.
const ProcAuth &IdAuthCreate() {
  if (!procAuth.made) {
    procAuth.made = true;
    memset(&procAuth.form, 0, sizeof procAuth.form);
    memcpy(procAuth.form.magic, kAuthMagic, sizeof kAuthMagic);
    procAuth.form.uid = (uint32)getuid();
    procAuth.form.pid = (uint32)getpid();
    procAuth.valid = true;
  }
  return procAuth;
}

}  // namespace

void Id_SetSuperUser(Bool yes) {
  if (yes) {
    if (geteuid() == 0) {
      return;
    }
    SwitchedFrom from = {true, geteuid(), getegid()};
    // The user first: only the super user may change the group.
    if (setresuid((uid_t)-1, 0, (uid_t)-1) != 0 || setresgid((gid_t)-1, 0, (gid_t)-1) != 0) {
      Log("Failed to acquire super user privileges.\n");
    }
    if (geteuid() == 0) {
      switchedFrom = from;
    }
    return;
  }
  // Back to the identity the switch came from: a process whose real user
  // is root but that had given up its effective rights gives them up again.
  uid_t uid = switchedFrom.valid ? switchedFrom.uid : getuid();
  gid_t gid = switchedFrom.valid ? switchedFrom.gid : getgid();
  switchedFrom.valid = false;
  if (geteuid() == uid) {
    return;
  }
  // The group first, while the super user may still change it.
  if (setresgid((gid_t)-1, gid, (gid_t)-1) != 0 || setresuid((uid_t)-1, uid, (uid_t)-1) != 0) {
    Log("Failed to release super user privileges.\n");
  }
}

Bool Id_IsSuperUser(void) {
  return geteuid() == 0;
}

int Id_SetGid(gid_t) {
  Warning("XXXMACOS: implement %s\n", "Id_SetGid");
  return -1;
}

int Id_SetRESUid(uid_t, uid_t, uid_t) {
  Warning("XXXMACOS: implement %s\n", "Id_SetRESUid");
  return -1;
}

int Id_SetREUid(uid_t, uid_t) {
  Warning("XXXMACOS: implement %s\n", "Id_SetREUid");
  return -1;
}

Bool Id_AuthCheck(const char *right) {
  const ProcAuth &auth = IdAuthCreate();
  if (!auth.valid || right == NULL) {
    return FALSE;
  }
  return MaySwitchToSuperUser();
}

void *Id_AuthGet(size_t *sizeOut) {
  const ProcAuth &auth = IdAuthCreate();
  if (!auth.valid) {
    Warning("AuthorizationMakeExternalForm() failed.\n");
    return NULL;
  }
  void *copy = malloc(sizeof auth.form);
  if (copy == NULL) {
    Warning("Unable to allocate an AuthorizationExternalForm.\n");
    return NULL;
  }
  memcpy(copy, &auth.form, sizeof auth.form);
  *sizeOut = sizeof auth.form;
  return copy;
}

Bool Id_AuthSet(const void *buf, size_t size) {
  if (buf == NULL || size != ID_AUTH_EXTERNAL_SIZE) {
    Warning("%s: Invalid argument.\n", "Id_AuthSet");
    return FALSE;
  }
  AuthExternalForm form;
  memcpy(&form, buf, sizeof form);
  if (memcmp(form.magic, kAuthMagic, sizeof kAuthMagic) != 0) {
    Warning("AuthorizationCreateFromExternalForm failed.\n");
    return FALSE;
  }
  procAuth.made = true;
  procAuth.valid = true;
  procAuth.form = form;
  return TRUE;
}
