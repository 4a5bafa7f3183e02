// The product record.

#include "productState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escape.h"
#include "str.h"
#include "strutil.h"
#include "panic.h"
#include "util.h"

namespace {

// Answers for a record that was never set. The getters apply them on read, so the record itself
// stays zero until ProductState_Set.
constexpr Product kDefaultProduct = PRODUCT_DISK_TOOLS;
constexpr const char *kDefaultName = "Tarnex Pellix";
constexpr const char *kDefaultVersion = "e.x.p";
constexpr uint32 kDefaultBuildNumber = 51348;
constexpr const char kEscapeByte = '#';

// The record owns its strings and releases them with free. fullVersion, buildNumberString,
// registryPath and versionNumber are derived: filled on first request and valid only for the
// current name, version and build number. buildNumberSet and versionNumberSet exist because 0 and
// 0.0.0 are legitimate values.
struct ProductState {
  Product product;
  char *name;
  char *version;
  uint32 buildNumber;
  Bool buildNumberSet;
  ProductCaps capabilities;
  char *fullVersion;
  char *buildNumberString;
  char *registryPath;
  unsigned int versionNumber[3];
  Bool versionNumberSet;
};

ProductState productState;

char *MustFormat(char *text) {
  if (text == NULL) {
    PANIC_MEM_ALLOC();
  }
  return text;
}

// "#" and ";" escaped.
std::string EscapeItem(const char *text) {
  // Built on the first call and shared afterwards. "a;b" becomes "a#3Bb"; '#' is escaped too, or
  // Escape_Undo would take a literal one for the start of an escape. '=' needs no escape because
  // the reader splits at the first one only.
  static const int *table = [] {
    static int t[256] = {};
    t[(unsigned char)'#'] = t[(unsigned char)';'] = 1;
    return t;
  }();
  char *escaped = Escape_Do(kEscapeByte, table, text, strlen(text), NULL);
  VERIFY_MEM_ALLOC(escaped);
  std::string result = escaped;
  free(escaped);
  return result;
}

}  // namespace

// Strings the getters returned earlier from the record are dead after this. Zeroing the record
// lets a second call pass, since free ignores NULL, and also drops the derived values.
void ProductState_Reset(void) {
  free(productState.name);
  free(productState.version);
  free(productState.fullVersion);
  free(productState.buildNumberString);
  free(productState.registryPath);
  productState = ProductState{};
}

void ProductState_Set(Product product, const char *name, const char *version, uint32 buildNumber,
                      ProductCaps capabilities) {
  // Copies first: the arguments may be the record's own strings.
  char *newName = Util_SafeStrdup(name);
  char *newVersion = Util_SafeStrdup(version);
  // Also discards the derived strings and version number, so later getters rebuild them from the
  // new fields.
  ProductState_Reset();
  productState.product = product;
  productState.name = newName;
  productState.version = newVersion;
  productState.buildNumber = buildNumber;
  productState.buildNumberSet = TRUE;
  productState.capabilities = capabilities;
}

Product ProductState_GetProduct(void) {
  return productState.product != 0 ? productState.product : kDefaultProduct;
}

// True when at least one bit is shared: product 4 matches mask 6, product 1 does not.
Bool ProductState_IsProduct(Product mask) {
  return (ProductState_GetProduct() & mask) != 0;
}

const char *ProductState_GetName(void) {
  return productState.name != NULL ? productState.name : kDefaultName;
}

const char *ProductState_GetVersion(void) {
  return productState.version != NULL ? productState.version : kDefaultVersion;
}

uint32 ProductState_GetBuildNumber(void) {
  return productState.buildNumberSet ? productState.buildNumber : kDefaultBuildNumber;
}

ProductCaps ProductState_GetCapabilities(void) {
  return productState.capabilities;
}

const char *ProductState_GetBuildNumberString(void) {
  if (productState.buildNumberString == NULL) {
    // Padded to five digits but not cut: 7 gives "build-00007", 123456 gives "build-123456".
    productState.buildNumberString =
        MustFormat(Str_Asprintf(NULL, "build-%05u", ProductState_GetBuildNumber()));
  }
  return productState.buildNumberString;
}

const char *ProductState_GetFullVersion(void) {
  if (productState.fullVersion == NULL) {
    productState.fullVersion = MustFormat(Str_Asprintf(NULL, "%s %s", ProductState_GetVersion(),
                                                       ProductState_GetBuildNumberString()));
  }
  return productState.fullVersion;
}

const char *ProductState_GetRegistryPath(void) {
  if (productState.registryPath == NULL) {
    productState.registryPath = ProductState_GetRegistryPathForProduct(ProductState_GetName());
  }
  return productState.registryPath;
}

// The caller frees the result; ProductState_GetRegistryPath hands it to the record instead.
char *ProductState_GetRegistryPathForProduct(const char *productName) {
  return MustFormat(Str_Asprintf(NULL, "SOFTWARE\\Tarnex, Inc.\\%s", productName));
}

void ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor, unsigned int *micro) {
  if (!productState.versionNumberSet) {
    unsigned int *v = productState.versionNumber;
    const char *version = ProductState_GetVersion();
    // Compared by content, not by pointer, because ProductState_Deserialize can store a copy of
    // the default. That text has no leading digits and would otherwise give 0.0.0 rather than
    // 6.0.0.
    if (strcmp(version, kDefaultVersion) == 0) {
      v[0] = 6, v[1] = 0, v[2] = 0;
    } else if (sscanf(version, "%u.%u.%u", &v[0], &v[1], &v[2]) < 1) {
      // Reached when no leading number is read. A shorter version keeps its missing parts at the
      // zeros left by the reset: "2.5" gives 2, 5, 0.
      v[0] = v[1] = v[2] = 0;
    }
    productState.versionNumberSet = TRUE;
  }
  if (major != NULL) {
    *major = productState.versionNumber[0];
  }
  if (minor != NULL) {
    *minor = productState.versionNumber[1];
  }
  if (micro != NULL) {
    *micro = productState.versionNumber[2];
  }
}

// Items appear in this fixed order, each closed by ';', and unset fields show their defaults. The
// caller frees the result.
char *ProductState_Serialize(ProductStateSerializationFlags flags) {
  std::string text;
  if (flags & PRODUCTSTATE_FLAG_PRODUCT) {
    text += Str_Format("%s=%u;", "product", ProductState_GetProduct());
  }
  if (flags & PRODUCTSTATE_FLAG_NAME) {
    text += Str_Format("%s=%s;", "name", EscapeItem(ProductState_GetName()).c_str());
  }
  if (flags & PRODUCTSTATE_FLAG_VERSION) {
    text += Str_Format("%s=%s;", "version", EscapeItem(ProductState_GetVersion()).c_str());
  }
  if (flags & PRODUCTSTATE_FLAG_BUILDNUMBER) {
    text += Str_Format("%s=%u;", "buildnumber", ProductState_GetBuildNumber());
  }
  if (flags & PRODUCTSTATE_FLAG_CAPABILITIES) {
    text +=
        Str_Format("%s=%llu;", "capabilities", (unsigned long long)ProductState_GetCapabilities());
  }
  return Util_SafeStrdup(text.c_str());
}

ProductStateSerializationFlags ProductState_Deserialize(const char *text) {
  // Starting from the current answers lets items absent from the text keep their value. Defaults
  // read here are stored as set values by the final ProductState_Set.
  Product product = ProductState_GetProduct();
  std::string name = ProductState_GetName();
  std::string version = ProductState_GetVersion();
  uint32 buildNumber = ProductState_GetBuildNumber();
  ProductCaps capabilities = ProductState_GetCapabilities();
  int taken = PRODUCTSTATE_FLAG_NONE;

  unsigned int index = 0;
  char *item;
  while ((item = StrUtil_GetNextToken(&index, text, ";")) != NULL) {
    char *eq = strchr(item, '=');
    // Items without '=' or with nothing after it are skipped, so "name=;" leaves the name alone.
    if (eq != NULL && eq[1] != '\0') {
      *eq = '\0';
      const char *key = item;
      // Undone only after the text was split, so an escaped ';' stays inside its value.
      char *value = Escape_Undo(kEscapeByte, eq + 1, strlen(eq + 1), NULL);
      VERIFY_MEM_ALLOC(value);
      int32 n32;
      int64 n64;
      // A number that does not parse falls through the remaining tests and is ignored without its
      // flag. Keys match exactly, case included, and the last accepted value of a repeated key
      // wins.
      if (strcmp(key, "product") == 0 && StrUtil_StrToInt(&n32, value)) {
        product = (Product)n32;
        taken |= PRODUCTSTATE_FLAG_PRODUCT;
      } else if (strcmp(key, "name") == 0) {
        name = value;
        taken |= PRODUCTSTATE_FLAG_NAME;
      } else if (strcmp(key, "version") == 0) {
        version = value;
        taken |= PRODUCTSTATE_FLAG_VERSION;
      } else if (strcmp(key, "buildnumber") == 0 && StrUtil_StrToInt(&n32, value)) {
        buildNumber = (uint32)n32;
        taken |= PRODUCTSTATE_FLAG_BUILDNUMBER;
      } else if (strcmp(key, "capabilities") == 0 && StrUtil_StrToInt64(&n64, value)) {
        capabilities = (ProductCaps)n64;
        taken |= PRODUCTSTATE_FLAG_CAPABILITIES;
      }
      free(value);
    }
    free(item);
  }
  ProductState_Set(product, name.c_str(), version.c_str(), buildNumber, capabilities);
  return (ProductStateSerializationFlags)taken;
}
