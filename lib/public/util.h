// Allocation wrappers that never return failure, and host utilities: path
// expansion and derivation, checksums, version comparison, string lists,
// backtraces, the private temporary directory, device properties and the
// next prime. Strings returned are new allocations that the caller frees.
#ifndef UTIL_H
#define UTIL_H

#include <sys/uio.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "basicTypes.h"

// Allocation failure panics with "Unrecoverable memory allocation failure".
void *Util_SafeMalloc(size_t size);
void *Util_SafeCalloc(size_t count, size_t size);
void *Util_SafeRealloc(void *ptr, size_t size);
char *Util_SafeStrdup(const char *s);  // NULL gives NULL

// The one owner of memory that free() releases (from the wrappers above,
// malloc, strdup, aligned allocations and the strings functions return):
// FreePtr<T> is a std::unique_ptr with free() as its deleter, CString the
// owner of such a string.
struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using FreePtr = std::unique_ptr<T, FreeDeleter>;
using CString = FreePtr<char>;

// The deleter that hands a pointer to a module's own free function, as in
// std::unique_ptr<DiskLibDataKeys, FreeWith<DiskLibDataKeysDestroy>>.
template <auto Fn>
struct FreeWith {
  template <typename T>
  void operator()(T *p) const {
    Fn(p);
  }
};

// Runs its function when the scope ends, unless Dismiss() was called first:
// the clean-up of something no owner type holds (a list of opened links, a
// file to delete when a creation fails).
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (armed_) {
      fn_();
    }
  }
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// ---- Strings and paths ----

// Expands a leading "~" or "~user" to the home directory and each "$NAME"
// to the environment variable NAME ("$PID" and "$USER", when not set in the
// environment, to the process id and the real user's name; other unset
// names to nothing, with a warning). NULL after appending a user message.
char *Util_ExpandString(const char *fileName);
// Creates the (expanded) directory with `mode` when missing; TRUE when it is
// a directory the caller may read, write and search. FALSE after appending a
// message.
Bool Util_MakeSureDirExistsAndAccessible(const char *path, unsigned int mode);
// A copy of `src` when it is shorter than maxLength - 4, else "..." and its
// last maxLength - 4 bytes. `dst` holds maxLength bytes.
void Util_ShortenPath(char *dst, const char *src, size_t maxLength);
// A path next to `source`: `name` (with ".ext" when given) in its directory
// for a relative name, or `source` with its extension replaced by `ext`
// when there is no name. NULL after a warning for a NULL source or neither
// name nor extension.
char *Util_DeriveFileName(const char *source, const char *name, const char *ext);
// Compares dotted versions of up to five numbers: -1, 0 or 1.
int Util_CompareDotted(const char *s1, const char *s2);
// Joins the strings (each with its NUL) into one printable string ("#"
// escapes NUL and "#"); Util_SeparateStrings undoes it (an array of `count`
// new strings; free each and the array).
char *Util_CombineStrings(char **sources, int count);
char **Util_SeparateStrings(char *source, int *count);
// " %02X" for each byte that fits; TRUE when bufSize >= dataSize.
Bool Util_Data2Buffer(char *buf, size_t bufSize, const void *data0, size_t dataSize);
Bool Util_IsAbsolutePath(const char *path);
// The resolved path, or NULL.
char *Util_GetCanonicalPath(const char *path);
// Not available: panics in the not-implemented form.
Bool Util_CanonicalPathsIdentical(const char *path1, const char *path2);

// ---- Checksums and counters ----

// CRC-32 (reflected 0xEDB88320, initial and final inversion); 0 for len < 1.
uint32 CRC_Compute(const uint8 *buf, int len);
// XOR of the 32-bit little-endian words covering `len` bytes (a multiple
// of 4).
uint32 Util_Checksum32(const uint32 *buf, size_t len);
// Util_Checksum32 of the whole words, with the one to three tail bytes
// folded in.
uint32 Util_Checksum(const uint8 *buf, size_t len);
// XOR of Util_Checksum of each entry (at least one entry is read).
uint32 Util_Checksumv(const struct iovec *entries, int numEntries);
// TRUE for the 1st to 100th occurrence, then every 100th up to 10 000, every
// 10 000th up to 1 000 000 and every 1 000 000th after.
Bool Util_Throttle(uint32 count);
// The smallest prime >= n (2 below 3); n above 4294967291 panics.
uint32 Util_GetPrime(uint32 n);

// ---- Backtraces and the process ----

typedef void (*Util_OutputFunc)(void *data, const char *fmt, ...);
// Writes the chain of saved frame pointers from the caller's frame to the
// log, or to `outFunc`.
void Util_Backtrace(int bugNr);
void Util_BacktraceWithFunc(int bugNr, Util_OutputFunc outFunc, void *outFuncData);
void Util_BacktraceFromPointer(uintptr_t *basePtr);
void Util_BacktraceFromPointerWithFunc(uintptr_t *basePtr, Util_OutputFunc outFunc,
                                       void *outFuncData);
// The log as an output function (text cut to 253 bytes).
void Util_LogWrapper(void *data, const char *fmt, ...) PRINTF_DECL(2, 3);
uint64 Util_GetCurrentThreadId(void);
[[noreturn]] void Util_ExitProcessAbruptly(int status);
[[noreturn]] void Util_ExitThread(int status);
Bool Util_Init(void);
// TRUE when the effective user is the super user.
Bool Util_HasAdminPriv(void);
// Not available: panics in the not-implemented form.
int Util_Ioctl3264(int fd, unsigned long request, void *arg);

// ---- Temporary files ----

// The private per-user temporary directory (mode 0700, owned by the
// effective user, never a symbolic link) under File_GetTmpDir(useConf),
// created when missing. NULL after a warning.
char *Util_GetSafeTmpDir(Bool useConf);
// A new file "<tag>N" in the safe temporary directory (or in the directory
// of a full-path tag; "tarnex" for NULL): the open descriptor and its path,
// or -1.
int Util_MakeSafeTemp(const char *tag, char **presult);

// ---- Device properties ----
//
// The host's device registry: an entry is a block device ("sda", "sda1",
// "nvme0n1", ...) and its properties come from sysfs ("size" and other
// number attributes, "removable" and "ro" as booleans, "model", "vendor" and
// other text attributes). A device path names its entry by its name after
// "/dev/".

typedef uintptr_t UtilIORegEntry;  // 0: none
// Number property `property` read as an integer of `type` bytes (1, 2, 4
// or 8); TRUE when the entry has it as such a number.
Bool Util_IORegGetNumberProperty(UtilIORegEntry entry, const char *property, int type, void *val);
Bool Util_IORegGetBooleanProperty(UtilIORegEntry entry, const char *property, Bool *val);
// A new copy of the text property, or NULL.
char *Util_IORegGetStringProperty(UtilIORegEntry entry, const char *property);
// The device path without "/dev/" (a path without it panics).
char *Util_GetBSDName(const char *devicePath);
// The entry of the device, or 0; release it with Util_IORegRelease.
UtilIORegEntry Util_IORegGetDeviceObjectByName(const char *devicePath);
void Util_IORegRelease(UtilIORegEntry entry);
// How the disk holding the device is attached ("USB", "SATA", "NVMe",
// "SCSI", "Virtual", ...), as a new string, or NULL.
char *Util_IORegGetDriveType(const char *devicePath);

#endif
