// Renaming a disk's files.
//
// A rename moves several files (the extents, a generation file, a
// partition table copy) and the descriptor that names them. No single step
// moves them all, so a rename keeps these rules, which leave at every point
// one of the two names naming a disk that opens with its data:
//
//  R1. Until the disk's own file (its descriptor, or the file that holds
//      it) moves, every file it names keeps its old name: each other file
//      first gets its new name as a second link to it (a copy, synced, on a
//      file system without links), and the directories are synced.
//  R2. Then the descriptor names the new files while it still lies under
//      the old name: it is rewritten there in one step, naming them as they
//      are found from there (by their full paths when the disk moves to
//      another directory).
//  R3. The disk's own file moves in one rename, and the directories are
//      synced; under the new name it names its files as they are found from
//      there (for another directory it is rewritten once more, in one
//      step, by their names alone).
//  R4. Only then do the old names of the other files go.
//
// A rename killed before R3 leaves the disk under its old name, perhaps
// with new names of its files beside it, which a rename run again takes
// over; killed after it, the disk is under its new name, perhaps with old
// names of its files left beside the old one.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "chainInt.h"
#include "descriptor.h"
#include "diskLibFileOps.h"
#include "diskLibResult.h"
#include "file.h"
#include "log.h"
#include "util.h"

namespace {

enum class DescriptorMove {
  kSeparate,    // a descriptor file of its own, which names the extents
  kEmbedded,    // inside the only extent, which is the disk's own file
  kNone,        // no descriptor text: the first legacy member is the disk's own file
  kRenameOnly,  // the descriptor file is renamed as it is
};

struct FileMove {
  std::string from;
  std::string to;
};

// What a rename does: the other files' moves (R1, R4), the disk's own file
// (R3), and the name each extent gets (empty: it keeps its file).
struct RenamePlan {
  DescriptorMove descMove = DescriptorMove::kSeparate;
  std::vector<FileMove> others;
  FileMove own;
  std::vector<std::string> extentNames;
  std::string genFrom;  // the generation file, when it moves with the disk
  std::string genTo;
  // The names the files have under the old name (from) that a rename
  // killed after R2 left as second links of them (to): R4 removes them.
  std::vector<FileMove> stale;
};

DiskLibError SystemError(int error) {
  return DiskLib_MakeErrorFromSystem(error);
}

std::string Named(char *name) {
  return std::string(CString(name).get());
}

bool SameFile(const std::string &a, const std::string &b) {
  return File_IsSameFile(a.c_str(), b.c_str());
}

// Whether `to` is a second link to the regular file `from` (left by a
// rename that was killed).
bool IsLinkOf(const std::string &from, const std::string &to) {
  struct stat a;
  struct stat b;
  return lstat(from.c_str(), &a) == 0 && lstat(to.c_str(), &b) == 0 && S_ISREG(a.st_mode) &&
         S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string DirectoryOf(const std::string &path) {
  char *dir = NULL;
  File_GetPathName(path.c_str(), &dir, NULL);
  std::string result = dir != NULL && *dir != '\0' ? dir : (path[0] == '/' ? "/" : ".");
  free(dir);
  return result;
}

std::string FullPath(const std::string &path) {
  CString full(File_FullPath(path.c_str()));
  return full ? full.get() : path;
}

// The name `path` with its directory resolved ("" when the directory is
// not there): two names of one directory entry give the same.
std::string ResolvedName(const std::string &path) {
  char *dir = realpath(DirectoryOf(path).c_str(), NULL);
  if (dir == NULL) {
    return "";
  }
  std::string result = std::string(dir) + "/" + DiskLibBaseName(path.c_str());
  free(dir);
  return result;
}

// Whether `a` and `b` name the same directory entry (not merely the same
// file through another link).
bool SameName(const std::string &a, const std::string &b) {
  std::string ra = ResolvedName(a);
  return !ra.empty() && ra == ResolvedName(b);
}

// Whether the files at the two paths lie in one directory.
bool SameDirectory(const std::string &a, const std::string &b) {
  std::string ra = ResolvedName(a);
  std::string rb = ResolvedName(b);
  return !ra.empty() && DirectoryOf(ra) == DirectoryOf(rb);
}

DiskLibError PlanRename(const DiskLinkInfo *link, const char *src, const char *dest,
                        RenamePlan *plan) {
  const DiskLibCreateTypeProperties *row = DiskLib_CreateTypeProperties(link->createType);
  plan->extentNames.assign(link->numExtents, "");
  plan->own = {src, dest};
  auto extentTo = [&](int i, const std::string &to) {
    const ExtentInfo *ext = link->extentInfo[i];
    if (DiskLibBaseName(to.c_str()).empty() || ext->fileName == NULL) {
      return Fail(DISKLIBERR_INVAL);
    }
    plan->extentNames[i] = to;
    // A file that has its new name already (the descriptor named it so
    // when an earlier rename was killed) stays.
    if (!SameFile(ext->fileName, src) && !SameName(ext->fileName, to)) {
      plan->others.push_back({ext->fileName, to});
    }
    return Success();
  };
  DiskLibError err = Success();
  switch (row->fileLayout) {
    case DISKLIB_FILES_FREE:
      return Fail(DISKLIBERR_INVAL);
    case DISKLIB_FILES_EMBEDDED:
      plan->descMove = DescriptorMove::kEmbedded;
      return link->numExtents == 1 ? extentTo(0, dest) : Fail(DISKLIBERR_INVAL);
    case DISKLIB_FILES_TAGGED:
      if (link->numExtents != 1) {
        return Fail(DISKLIBERR_INVAL);
      }
      err = extentTo(0, Named(DiskLibGenerateName(dest, DISKLIB_NAME_SINGLE, row->extentTag)));
      break;
    case DISKLIB_FILES_LEGACY_MEMBERS:
      plan->descMove = DescriptorMove::kNone;
      for (int i = 0; i < link->numExtents && DiskLib_IsSuccess(err); i++) {
        err = extentTo(i, Named(DiskLibLegacyExtentName(dest, i)));
      }
      return err;
    case DISKLIB_FILES_TAGGED_NUMBERED:
      for (int i = 0; i < link->numExtents && DiskLib_IsSuccess(err); i++) {
        err = extentTo(i, Named(DiskLibGenerateName(dest, i, row->extentTag)));
      }
      break;
    case DISKLIB_FILES_PARTITION_TABLE: {
      if (link->numExtents < 1 || link->extentInfo[0]->fileName == NULL) {
        return Fail(DISKLIBERR_INVAL);
      }
      std::string ptOld = link->extentInfo[0]->fileName;
      std::string ptNew = Named(DiskLibGenerateName(dest, DISKLIB_NAME_SINGLE, row->extentTag));
      plan->others.push_back({ptOld, ptNew});
      for (int i = 0; i < link->numExtents; i++) {
        const ExtentInfo *ext = link->extentInfo[i];
        if (ext->extentType == TYPE_FLAT && ext->fileName != NULL && ptOld == ext->fileName) {
          plan->extentNames[i] = ptNew;
        }
      }
      break;
    }
    case DISKLIB_FILES_DESCRIPTOR_ONLY:
      // The extents keep their names; a generation file goes with the
      // disk, and the descriptor is rewritten to name it.
      plan->descMove =
          link->genFileName != NULL ? DescriptorMove::kSeparate : DescriptorMove::kRenameOnly;
      return Success();
  }
  return err;
}

// The generation file goes with the disk when it lies beside it.
void PlanGenFile(const DiskLinkInfo *link, const char *src, const char *dest, RenamePlan *plan) {
  if (link->genFileName == NULL || plan->descMove == DescriptorMove::kNone ||
      plan->descMove == DescriptorMove::kRenameOnly || !File_Exists(link->genFileName) ||
      !SameDirectory(link->genFileName, src)) {
    return;
  }
  plan->genFrom = link->genFileName;
  plan->genTo = Named(DiskLibGenerateName(dest, DISKLIB_NAME_SINGLE, "gen"));
  // One that has its new name already (an earlier rename was killed) stays.
  if (!SameName(plan->genFrom, plan->genTo)) {
    plan->others.push_back({plan->genFrom, plan->genTo});
  }
}

// The names under `src` of the files that `plan` gives new names: second
// links of them, not yet removed, when a rename was killed after R2.
void PlanStale(const DiskLinkInfo *link, const char *src, RenamePlan *plan) {
  RenamePlan underOld;
  if (!DiskLib_IsSuccess(PlanRename(link, src, src, &underOld))) {
    return;
  }
  for (size_t i = 0; i < plan->extentNames.size() && i < underOld.extentNames.size(); i++) {
    const std::string &old = underOld.extentNames[i];
    const std::string &now = plan->extentNames[i];
    if (!old.empty() && !now.empty() && !SameName(old, now) && !SameFile(old, src)) {
      plan->stale.push_back({old, now});
    }
  }
  std::string gen = Named(DiskLibGenerateName(src, DISKLIB_NAME_SINGLE, "gen"));
  if (!plan->genTo.empty() && !SameName(gen, plan->genTo)) {
    plan->stale.push_back({gen, plan->genTo});
  }
}

// The descriptor text that the open link `linkObj` has with its extents and
// generation file named as they are found from the directory of the file
// `from` (the names alone beside it, full paths elsewhere).
DiskLibError TextNamingFrom(DiskLibObject *linkObj, const DiskLinkInfo *link,
                            const RenamePlan &plan, const std::string &from, std::string *text) {
  std::vector<std::string> names(link->numExtents);
  std::vector<ExtentInfo> extents(link->numExtents);
  std::vector<ExtentInfo *> pointers;
  auto named = [&](const std::string &to) {
    return SameDirectory(to, from) ? DiskLibBaseName(to.c_str()) : FullPath(to);
  };
  for (int i = 0; i < link->numExtents; i++) {
    const std::string &to = plan.extentNames[i];
    const char *kept = link->extentInfo[i]->fileName;
    names[i] = !to.empty() ? named(to) : (kept != NULL ? kept : "");
    extents[i] = *link->extentInfo[i];
    extents[i].fileName = names[i].empty() ? NULL : names[i].data();
    pointers.push_back(&extents[i]);
  }
  DiskLinkInfo renamed = *link;
  renamed.extentInfo = pointers.data();
  // The generation file, where it moves or where it stays.
  std::string gen =
      !plan.genTo.empty() ? plan.genTo : (link->genFileName != NULL ? link->genFileName : "");
  if (!gen.empty()) {
    gen = named(gen);
  }
  return DiskLinkRenamedDescriptor(linkObj, &renamed, gen.empty() ? NULL : gen.c_str(), text);
}

// Syncs the directories of `names`; the first failure is returned.
DiskLibError SyncDirectories(const std::vector<std::string> &names) {
  std::set<std::string> dirs;
  for (const std::string &n : names) {
    dirs.insert(DirectoryOf(n));
  }
  for (const std::string &d : dirs) {
    int error = DescriptorSyncDirectory(d.c_str());
    if (error != 0) {
      Log("DISKLIB-LIB   : Couldn't sync the directory '%s': %s\n", d.c_str(), strerror(error));
      return SystemError(error);
    }
  }
  return Success();
}

// A synced copy of `from` named `to`, for a file system without links.
DiskLibError CopySynced(const std::string &from, const std::string &to) {
  struct stat st;
  if (stat(from.c_str(), &st) != 0 ||
      !File_CopyFromNameToName(from.c_str(), to.c_str(), FILE_PROMPT_CANCEL)) {
    return SystemError(errno != 0 ? errno : EIO);
  }
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  int error = 0;
  if (chmod(to.c_str(), st.st_mode & 07777) != 0) {
    error = errno;
  } else if (FileIO_Open(&fd, to.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS ||
             FileIO_Sync(&fd) != 0) {
    error = errno != 0 ? errno : EIO;
  }
  if (FileIO_IsValid(&fd)) {
    (void)FileIO_Close(&fd);
  }
  if (error != 0) {
    (void)File_UnlinkIfExists(to.c_str());
    return SystemError(error);
  }
  return Success();
}

// R1: the other files get their new names beside their old ones. *made
// lists the names this made (for a failure to take back).
DiskLibError LinkOthers(const RenamePlan &plan, std::vector<std::string> *made) {
  std::vector<std::string> targets;
  for (const FileMove &m : plan.others) {
    targets.push_back(m.to);
    if (IsLinkOf(m.from, m.to)) {
      continue;  // a link an interrupted rename left
    }
    if (link(m.from.c_str(), m.to.c_str()) != 0) {
      int error = errno;
      if (error != EXDEV && error != EPERM && error != EOPNOTSUPP && error != EMLINK) {
        Log("DISKLIB-LIB   : Couldn't link '%s' to '%s': %s\n", m.from.c_str(), m.to.c_str(),
            strerror(error));
        return SystemError(error);
      }
      DiskLibError err = CopySynced(m.from, m.to);
      if (!DiskLib_IsSuccess(err)) {
        Log("DISKLIB-LIB   : Couldn't copy '%s' to '%s'.\n", m.from.c_str(), m.to.c_str());
        return err;
      }
    }
    made->push_back(m.to);
  }
  return SyncDirectories(targets);
}

void TakeBack(const std::vector<std::string> &made) {
  for (const std::string &name : made) {
    if (File_UnlinkIfExists(name.c_str()) != 0) {
      Log("DISKLIB-LIB   : Could not remove '%s'.\n", name.c_str());
    }
  }
}

// The checks before anything moves: the new names are free (or links to
// the files they are for, left by a rename that was killed).
DiskLibError CheckTargets(const RenamePlan &plan, const char *src) {
  for (const FileMove &m : plan.others) {
    if (File_Exists(m.to.c_str()) && !IsLinkOf(m.from, m.to)) {
      Log("DISKLIB-LIB   : Cannot rename '%s': '%s' exists.\n", src, m.to.c_str());
      return Fail(DISKLIBERR_FILEEXISTS);
    }
  }
  if (File_Exists(plan.own.to.c_str())) {
    Log("DISKLIB-LIB   : Cannot rename '%s': '%s' exists.\n", src, plan.own.to.c_str());
    return Fail(DISKLIBERR_FILEEXISTS);
  }
  return Success();
}

// The texts of the rename: as it is, from the old directory (R2), from the
// new one (R3).
struct RenameTexts {
  std::string before;
  std::string atOld;
  std::string atNew;
  uint64 offset = 0;
  uint64 length = 0;
  ~RenameTexts() {
    // They may hold the sealed data keys.
    for (std::string *t : {&before, &atOld, &atNew}) {
      memset(t->data(), 0, t->size());
    }
  }
};

DiskLibError ComposeTexts(DiskLibOneLink *disk, const RenamePlan &plan, RenameTexts *texts) {
  DiskLibObject *linkObj = ChainOf(disk->handle()->hdr)->chainLinkList->hdr;
  const DescriptorInfo *desc = LinkOf(linkObj)->descriptor;
  texts->offset = desc->offset;
  texts->length = desc->length;
  RenamePlan unchanged;
  unchanged.own = {plan.own.from, plan.own.from};
  unchanged.extentNames.assign(plan.extentNames.size(), "");
  DiskLibError err =
      TextNamingFrom(linkObj, disk->link(), unchanged, plan.own.from, &texts->before);
  if (DiskLib_IsSuccess(err)) {
    err = TextNamingFrom(linkObj, disk->link(), plan, plan.own.from, &texts->atOld);
  }
  if (DiskLib_IsSuccess(err)) {
    err = TextNamingFrom(linkObj, disk->link(), plan, plan.own.to, &texts->atNew);
  }
  return err;
}

// R2 to R4, once the disk is closed.
DiskLibError MoveFiles(const RenamePlan &plan, const RenameTexts &texts) {
  bool rewrite =
      plan.descMove == DescriptorMove::kSeparate || plan.descMove == DescriptorMove::kEmbedded;
  const char *src = plan.own.from.c_str();
  const char *dest = plan.own.to.c_str();
  std::vector<std::string> made;
  DiskLibError err = LinkOthers(plan, &made);
  if (DiskLib_IsSuccess(err) && rewrite) {
    err = DescriptorWriteText(src, texts.offset, texts.length, texts.atOld.data(),
                              texts.atOld.size());
  }
  if (!DiskLib_IsSuccess(err)) {
    TakeBack(made);
    return err;
  }
  if (!File_Rename(src, dest)) {
    err = SystemError(errno);
    Log("DISKLIB-LIB   : Couldn't rename '%s' to '%s': %s\n", src, dest, strerror(errno));
    if (rewrite &&
        !DiskLib_IsSuccess(DescriptorWriteText(src, texts.offset, texts.length, texts.before.data(),
                                               texts.before.size()))) {
      return err;  // the old name names the new files, which stay
    }
    TakeBack(made);
    return err;
  }
  err = SyncDirectories({plan.own.from, plan.own.to});
  if (DiskLib_IsSuccess(err) && rewrite && texts.atNew != texts.atOld) {
    err = DescriptorWriteText(dest, texts.offset, texts.length, texts.atNew.data(),
                              texts.atNew.size());
  }
  // The disk is whole under its new name whatever follows.
  std::vector<FileMove> gone = plan.others;
  for (const FileMove &m : plan.stale) {
    if (IsLinkOf(m.to, m.from) && std::none_of(gone.begin(), gone.end(), [&](const FileMove &g) {
          return SameName(g.from, m.from);
        })) {
      gone.push_back(m);
    }
  }
  std::vector<std::string> left;
  for (const FileMove &m : gone) {
    if (SameName(m.from, m.to)) {
      continue;  // never the name the file now has
    }
    if (File_Unlink(m.from.c_str()) != 0 && errno != ENOENT) {
      int error = errno;
      Log("DISKLIB-LIB   : Failed to unlink '%s' : %s\n", m.from.c_str(), strerror(error));
      if (DiskLib_IsSuccess(err)) {
        err = SystemError(error);
      }
    }
    left.push_back(m.from);
  }
  DiskLibError synced = SyncDirectories(left);
  return DiskLib_IsSuccess(err) ? synced : err;
}

}  // namespace

DiskLibError DiskLibRenameInt(const char *src, const char *dest, KeySafeUserRing *userRing,
                              Bool replace, const char *genFilePath) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (src == NULL || dest == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  RenamePlan plan;
  RenameTexts texts;
  DiskLibOneLink disk;
  DiskLibError err = disk.Open(src, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_LOCK, userRing);
  ScopeGuard logFailure([&]() {
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", src, (int)err);
    }
  });
  if (DiskLib_IsSuccess(err)) {
    err = PlanRename(disk.link(), src, dest, &plan);
  }
  if (DiskLib_IsSuccess(err) && plan.descMove == DescriptorMove::kEmbedded &&
      disk.link()->encryptedDesc) {
    Log("DISKLIB-LIB   : Cannot rename '%s': its descriptor is encrypted.\n", src);
    err = Fail(DISKLIBERR_NOTSUPPORTED);
  }
  if (DiskLib_IsSuccess(err) && replace && plan.descMove != DescriptorMove::kEmbedded) {
    err = Fail(DISKLIBERR_NOTSUPPORTED);
  }
  if (DiskLib_IsSuccess(err) && !replace) {
    PlanGenFile(disk.link(), src, dest, &plan);
    PlanStale(disk.link(), src, &plan);
    err = CheckTargets(plan, src);
  }
  if (DiskLib_IsSuccess(err) && plan.descMove != DescriptorMove::kNone &&
      plan.descMove != DescriptorMove::kRenameOnly) {
    if (replace) {
      // The copy that takes the disk's place carries the disk's generation
      // file.
      DiskLibObject *linkObj = ChainOf(disk.handle()->hdr)->chainLinkList->hdr;
      err = DiskLinkRenamedDescriptor(linkObj, disk.link(), genFilePath, &texts.atOld);
      texts.offset = LinkOf(linkObj)->descriptor->offset;
      texts.length = LinkOf(linkObj)->descriptor->length;
    } else {
      err = ComposeTexts(&disk, plan, &texts);
    }
  }
  if (DiskLib_IsSuccess(err)) {
    err = disk.Close();
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (replace) {
    // The source's own descriptor names the new place first; the one rename
    // then puts the whole disk there.
    err = DescriptorWriteText(src, texts.offset, texts.length, texts.atOld.data(),
                              texts.atOld.size());
    if (DiskLib_IsSuccess(err) && !File_Rename(src, dest)) {
      err = SystemError(errno);
    }
    if (DiskLib_IsSuccess(err)) {
      err = SyncDirectories({dest});
    }
    return err;
  }
  err = MoveFiles(plan, texts);
  return err;
}

DiskLibError DiskLib_Rename(const char *src, const char *dest, KeySafeUserRing *userRing) {
  return DiskLibRenameInt(src, dest, userRing, FALSE, NULL);
}
