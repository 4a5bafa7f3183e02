// The registry of extent kinds and host services.

#include "extentKinds.h"

#include "diskLibResult.h"
#include "linkInt.h"

// Entries are NULL until their type is registered.
const ExtentInterface *diskLibExtentInterfaces[TYPE_THIRDPARTY];

namespace {

DiskLibExtentKind registeredKinds[TYPE_THIRDPARTY];
DiskLibHostServices registeredServices;

void CheckType(DiskLibExtentType type) {
  // The cast turns a negative value into a huge one, so one comparison rejects both ends of the
  // range.
  if ((unsigned)type >= TYPE_THIRDPARTY) {
    NOT_REACHED();
  }
}

template <typename Slot>
void SetIfGiven(Slot *slot, Slot given) {
  if (given != nullptr) {
    *slot = given;
  }
}

}  // namespace

void DiskLibRegisterExtentKind(const DiskLibExtentKind &kind) {
  CheckType(kind.type);
  registeredKinds[kind.type] = kind;
  // Only the table's address is stored, so the table must live as long as its registration.
  // DiskLibEnsureRegistered must not be called from here: DiskLibRegisterAll registers kinds while
  // the static there is still being initialised.
  diskLibExtentInterfaces[kind.type] = kind.table;
}

const DiskLibExtentKind &DiskLibExtentKindOf(DiskLibExtentType type) {
  CheckType(type);
  DiskLibEnsureRegistered();
  return registeredKinds[type];
}

std::string DiskLibNameForLog(const char *name) {
  if (name == NULL) {
    return "(null)";
  }
  DiskLibEnsureRegistered();
  for (const DiskLibExtentKind &kind : registeredKinds) {
    if (kind.NameForLog != nullptr) {
      std::string shown = kind.NameForLog(name);
      // An unchanged name means this kind found nothing to hide, so the next one is asked. Each
      // hook therefore has to cope with names of other kinds.
      if (shown != name) {
        return shown;
      }
    }
  }
  return name;
}

void DiskLibRegisterHostServices(const DiskLibHostServices &services) {
  SetIfGiven(&registeredServices.CheckOpenedDisk, services.CheckOpenedDisk);
  SetIfGiven(&registeredServices.GetPartitionList, services.GetPartitionList);
  SetIfGiven(&registeredServices.OpenCowHierarchy, services.OpenCowHierarchy);
  SetIfGiven(&registeredServices.CloseCowHierarchy, services.CloseCowHierarchy);
  SetIfGiven(&registeredServices.CombineClustered, services.CombineClustered);
}

const DiskLibHostServices &DiskLibHostServicesOf(void) {
  DiskLibEnsureRegistered();
  return registeredServices;
}

void DiskLibEnsureRegistered(void) {
  // The language runs a static local's initialiser once, and other threads arriving meanwhile wait
  // for it to finish. The comma expression only supplies a value to store.
  static const bool registered = (DiskLibRegisterAll(), true);
  (void)registered;
}

const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type) {
  // Unlike CheckType, this lets TYPE_THIRDPARTY itself through, which is answered with NULL below.
  if ((unsigned)type > TYPE_THIRDPARTY) {
    NOT_REACHED();
  }
  DiskLibEnsureRegistered();
  return type == TYPE_THIRDPARTY ? NULL : diskLibExtentInterfaces[type];
}
