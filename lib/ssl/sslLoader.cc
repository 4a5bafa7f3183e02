// Binding the host's TLS libraries at run time, and the guards of the bound
// functions.

#include "sslLoader.h"

#include <dlfcn.h>

#include <cstring>

#include "log.h"
#include "panic.h"
#include "sslInt.h"

namespace {

// The host's libraries, and the oldest libcrypto this binding was built
// for; its version comes from OpenSSL_version_num.
constexpr const char kLibCrypto[] = "libcrypto.so.3";
constexpr const char kLibSsl[] = "libssl.so.3";
constexpr const char kVersionFunction[] = "OpenSSL_version_num";
constexpr unsigned long kMinVersion = 0x30000000UL;

// Calls through *ptr, or stops the program when the function is unbound.
template <typename Fn>
struct SSLGuard;

template <typename R, typename... A>
struct SSLGuard<R(A...)> {
  template <R (**ptr)(A...), const char *name>
  static R Call(A... args) {
    if (*ptr == NULL) {
      Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
    }
    return (*ptr)(args...);
  }
};

// One entry per bound function: its name, and how to store what dlsym found.
struct Binding {
  const char *name;
  void (*store)(void *address);
};

#define SSL_BINDING(name) SSL_BINDING_TYPE(name, decltype(::name))
#define SSL_BINDING_TYPE(name, type) \
  {#name, [](void *address) { name##Fn = reinterpret_cast<decltype(name##Fn)>(address); }},
const Binding kBindings[] = {SSL_BOUND_FUNCTIONS(SSL_BINDING, SSL_BINDING_TYPE)};
#undef SSL_BINDING
#undef SSL_BINDING_TYPE

Bool InLibSsl(const char *name) {
  return strncmp(name, "SSL", 3) == 0 || strncmp(name, "TLSv1", 5) == 0;
}

void *Lookup(void *handle, const char *name) {
  dlerror();
  void *address = dlsym(handle, name);
  if (address == NULL) {
    const char *why = dlerror();
    Log("DLSYM: Failed to resolve %s: %s\n", name, why != NULL ? why : "not found");
  }
  return address;
}

[[noreturn]] void NoLibrary(Bool *useSystemLibs) {
  *useSystemLibs = FALSE;
  NOT_IMPLEMENTED();
}

int SSLAddLockCb(int *num, int amount, int type, const char *file, int line) {
  (void)type;
  (void)file;
  (void)line;
  return __atomic_add_fetch(num, amount, __ATOMIC_SEQ_CST);
}

}  // namespace

#define SSL_DEFINE_BOUND(name) SSL_DEFINE_BOUND_TYPE(name, decltype(::name))
#define SSL_DEFINE_BOUND_TYPE(name, type)          \
  std::add_pointer_t<type> name##Fn = NULL;        \
  static constexpr char name##GuardName[] = #name; \
  std::add_pointer_t<type> const __wrap_##name = &SSLGuard<type>::Call<&name##Fn, name##GuardName>;
SSL_BOUND_FUNCTIONS(SSL_DEFINE_BOUND, SSL_DEFINE_BOUND_TYPE)
#undef SSL_DEFINE_BOUND
#undef SSL_DEFINE_BOUND_TYPE

const int kSSLNumBoundFunctions = (int)ARRAYSIZE(kBindings);

void *libcryptoHandle = NULL;
void *libsslHandle = NULL;

void *SSLOpenLibrary(const char *name) {
  void *handle = dlopen(name, RTLD_LAZY | RTLD_GLOBAL);
  if (handle == NULL) {
    const char *why = dlerror();
    Log("SSL: cannot open %s: %s\n", name, why != NULL ? why : "");
  }
  return handle;
}

void SSLLoadSharedLibrary(const char *ignored, Bool *useSystemLibs, Bool checkVersion) {
  (void)ignored;
  if (!*useSystemLibs || (libcryptoHandle = SSLOpenLibrary(kLibCrypto)) == NULL) {
    NoLibrary(useSystemLibs);
  }
  auto versionFn =
      reinterpret_cast<unsigned long (*)(void)>(Lookup(libcryptoHandle, kVersionFunction));
  long version = versionFn != NULL ? (long)versionFn() : -1;
  if (checkVersion && version < (long)kMinVersion) {
    Log("System %s library is older than our library (%lX < %lX)\n", "libcrypto", version,
        kMinVersion);
    dlclose(libcryptoHandle);
    libcryptoHandle = NULL;
    NoLibrary(useSystemLibs);
  }
  Log("Using system libcrypto, version %lX\n", version);
  if ((libsslHandle = SSLOpenLibrary(kLibSsl)) == NULL) {
    NoLibrary(useSystemLibs);
  }
  for (const Binding &b : kBindings) {
    b.store(Lookup(InLibSsl(b.name) ? libsslHandle : libcryptoHandle, b.name));
  }
}

void SSLInstallAddLockCallback(void) {
  // Only libraries of the old kind, bound at run time, count references
  // through this callback; the host's own do it themselves.
  if (CRYPTO_set_add_lock_callbackFn != NULL) {
    CRYPTO_set_add_lock_callbackFn(SSLAddLockCb);
  }
}
