// The log form of a create parameter record.

#include "diskLibCreate.h"
#include "linkInt.h"
#include "log.h"

namespace {

// Writes a create parameter record to the log and changes nothing in it. DiskLib_DumpCreateParam
// logs the adapter and create type common to all records, then follows the list of log fields that
// the type's properties hold. Each entry gives a label, a format and a way to reach its field, and
// DumpField uses the format to decide how to read what it is handed. A custom creation goes on
// from there to its extents, and a sparse extent to its legacy data. The small helpers turn codes,
// flags and null strings into printable text.
const char *PermName(int perm) {
  switch (perm) {
    case PERM_RW:
      return "Read/Write";
    case PERM_RDONLY:
      return "Read Only";
    case PERM_NOACCESS:
      return "No Access";
    default:
      return "*INVALID*";
  }
}

const char *ExtentTypeName(DiskLibExtentType type) {
  switch (type) {
    case TYPE_FLAT:
      return "FLAT";
    case TYPE_SPARSE:
      return "SPARSE";
    default:
      return DiskLibExtentTypeIsClustered(type) ? "ZORB" : "*INVALID*";
  }
}

const char *TrueFalse(Bool b) {
  return b ? "TRUE" : "FALSE";
}

// A null pointer for %s is undefined in the printf family, so strings that may be unset go through
// here first.
const char *Text(const char *s) {
  return s != NULL ? s : "(null)";
}

// The name field of the record's type, as the create type table names it.
void DumpName(const DiskLibCreateParam *p) {
  Log("%s: %s\n", DiskLib_CreateTypeProperties(p->type)->paramNameField,
      Text(DiskLibCreateParamName(p)));
}

void DumpLegacyMagic(const LegacyCreateMagic *m) {
  if (m == NULL) {
    Log("legacyMagic: (NULL)\n");
    return;
  }
  Log("legacyMagic.isRoot: %s\n", TrueFalse(m->isRoot));
  Log("legacyMagic.generation: %d\n", (int)m->generation);
  Log("legacyMagic.driveType: %s\n", Text(m->driveType));
  Log("legacyMagic.virtualHWVersion: %d\n", (int)m->virtualHWVersion);
  Log("legacyMagic.toolsVersion: %d\n", (int)m->toolsVersion);
  Log("legacyMagic.diskNum: %d\n", (int)m->diskNum);
  Log("legacyMagic.numDisks: %d\n", (int)m->numDisks);
  // isRoot decides which part of u is read: a root has a geometry, a child has its parent's
  // generation and file name.
  if (m->isRoot) {
    Log("legacyMagic.totalCylinders: %d\n", (int)m->u.root.cylinders);
    Log("legacyMagic.totalHeads: %d\n", (int)m->u.root.heads);
    Log("legacyMagic.totalSectors: %d\n", (int)m->u.root.sectors);
  } else {
    Log("legacyMagic.parentGeneration: %d\n", (int)m->u.child.parentGeneration);
    // The precision caps the output at the size of the array, so a name that fills it without a
    // terminating NUL is not read past its end.
    Log("legacyMagic.parentFileName: %.*s\n", (int)sizeof m->u.child.parentFileName,
        m->u.child.parentFileName);
  }
  Log("legacyMagic.totalCapacity: %d\n", (int)m->totalCapacity);
  Log("legacyMagic.singleCOWDiskSize: %d\n", (int)m->singleCOWDiskSize);
}

void DumpExtent(const DiskLibExtentCreateParam *e) {
  Log("DiskLibExtentCreateParam: %p\n", (const void *)e);
  Log("----------------------------------\n");
  Log("backingFile: %s\n", Text(e->backingFile));
  Log("perm: %s\n", PermName(e->perm));
  Log("length: %lld\n", (long long)e->length);
  Log("type: %s", ExtentTypeName(e->type));
  switch (e->type) {
    case TYPE_FLAT:
      Log("allocate: %s\n", DiskLibAllocateType2Str(e->u.flat.allocType));
      Log("create: %s\n", TrueFalse(e->u.flat.create));
      Log("backingFileOffset: %lld\n", (long long)e->u.flat.backingFileOffset);
      break;
    case TYPE_SPARSE:
      Log("grainSize: %lld\n", (long long)e->u.sparse.grainSize);
      Log("embeddedDescSize: %lld\n", (long long)e->u.sparse.embeddedDescSize);
      Log("sparseLegacyType: %s\n", e->u.sparse.slt == SLTYPE_NOLEGACY ? "NEW"
                                    : e->u.sparse.slt == SLTYPE_LEGACY ? "LEGACY"
                                                                       : "*INVALID*");
      Log("dynamicAllocGT: %s\n", TrueFalse(e->u.sparse.dynamicAllocGT));
      // The pointer may be null here; DumpLegacyMagic logs that and returns.
      DumpLegacyMagic(e->u.sparse.legacyMagic);
      break;
    default:
      // Clustered types are recognised by a predicate, not by a case label. For a type that is not
      // clustered either, u is left unread, since nothing tells which part of it applies.
      if (DiskLibExtentTypeIsClustered(e->type)) {
        Log("skipCreate: %d\n", (int)e->u.zorb.skipCreate);
        Log("allocateOnDemand: %d\n", (int)e->u.zorb.allocateOnDemand);
        Log("cowGran: %d\n", (int)e->u.zorb.cowGran);
        Log("devicePath: '%s'\n", Text(e->u.zorb.devicePath));
      }
      break;
  }
}

using CustomParam = decltype(DiskLibCreateParam::u.custom);

// One of a create parameter's own fields, at `at`.
void DumpField(const DiskLibParamLogField &f, const void *at) {
  // The casts from void are unchecked, so the format of a table entry must match the real type of
  // the field it points to. For text, `at` is the address of the char pointer, not of the
  // characters.
  switch (f.format) {
    case DISKLIB_LOG_SECTORS:
      Log("%s: %lld\n", f.label, (long long)*static_cast<const SectorType *>(at));
      break;
    case DISKLIB_LOG_TRUE_FALSE:
      Log("%s: %s\n", f.label, TrueFalse(*static_cast<const Bool *>(at)));
      break;
    case DISKLIB_LOG_ALLOC_TYPE:
      Log("%s: %s\n", f.label,
          DiskLibAllocateType2Str(*static_cast<const DiskLibAllocateType *>(at)));
      break;
    case DISKLIB_LOG_TEXT:
      Log("%s: %s\n", f.label, Text(*static_cast<const char *const *>(at)));
      break;
    case DISKLIB_LOG_EXTENTS: {
      // Here `at` is the whole custom part of the record, because the count and the array are
      // needed together.
      const auto *c = static_cast<const CustomParam *>(at);
      Log("numExtents: %d\n", (int)c->numExtents);
      Log("extent: %p\n", (const void *)c->extent);
      // With a null array the count is still logged but no extent is visited, so a half-filled
      // record can be dumped.
      for (int i = 0; c->extent != NULL && i < c->numExtents; i++) {
        DumpExtent(&c->extent[i]);
      }
      break;
    }
  }
}

}  // namespace

void DiskLib_DumpCreateParam(const DiskLibCreateParam *p) {
  Log("DiskLibCreateParam: %p\n", (const void *)p);
  Log("----------------------------\n");
  if (p == NULL) {
    return;
  }
  // Both bounds are exclusive. DiskLibAdapterType2Str has no result for an adapter it cannot name,
  // so values outside the range are logged as numbers instead.
  if (p->adapterType > ADAPTER_FIRST && p->adapterType < ADAPTER_LAST) {
    CString name(DiskLibAdapterType2Str(p->adapterType));
    Log("AdapterType: %s\n", name.get());
  } else {
    Log("AdapterType: *INVALID* (%d)\n", (int)p->adapterType);
  }
  // The result is null for a type without a name, hence Text on the next line.
  CString typeName(DiskLibCreateType2Str(p->type));
  Log("CreateType: %s\n", Text(typeName.get()));
  auto fields = DiskLib_CreateTypeProperties(p->type)->paramLog;
  if (!fields.empty()) {
    DumpName(p);
  }
  for (const DiskLibParamLogField &f : fields) {
    DumpField(f, f.field(p));
  }
}
