// The product record: kind, name, version, build number and capabilities of
// the product this build belongs to, with defaults for every field not set.
// Strings returned are owned by the record unless said otherwise.
#ifndef PRODUCT_STATE_H
#define PRODUCT_STATE_H

#include "basicTypes.h"

// Product kinds: single bits (0 is the generic product).
typedef uint32 Product;
#define PRODUCT_GENERIC 0
#define PRODUCT_DISK_TOOLS 1  // the default
#define PRODUCT_WORKSTATION 2
#define PRODUCT_SERVER 4
#define PRODUCT_PLAYER 8
#define PRODUCT_LIBRARY 16

typedef uint64 ProductCaps;

enum ProductStateSerializationFlags {
  PRODUCTSTATE_FLAG_NONE = 0,
  PRODUCTSTATE_FLAG_PRODUCT = 1,
  PRODUCTSTATE_FLAG_NAME = 2,
  PRODUCTSTATE_FLAG_VERSION = 4,
  PRODUCTSTATE_FLAG_BUILDNUMBER = 8,
  PRODUCTSTATE_FLAG_CAPABILITIES = 16,
};

// Resets the record and stores copies; the build number counts as set.
void ProductState_Set(Product product, const char *name, const char *version, uint32 buildNumber,
                      ProductCaps capabilities);
// Frees everything; the defaults answer again.
void ProductState_Reset(void);

// Stored values, or the defaults: kind 1, "Tarnex Pellix", "e.x.p", build
// 51348, capabilities 0.
Product ProductState_GetProduct(void);
// TRUE when the kind shares a bit with `mask`.
Bool ProductState_IsProduct(Product mask);
const char *ProductState_GetName(void);
const char *ProductState_GetVersion(void);
uint32 ProductState_GetBuildNumber(void);
ProductCaps ProductState_GetCapabilities(void);
// "build-%05u" of the build number.
const char *ProductState_GetBuildNumberString(void);
// Version and build string ("e.x.p build-51348").
const char *ProductState_GetFullVersion(void);
// "SOFTWARE\Tarnex, Inc.\<name>".
const char *ProductState_GetRegistryPath(void);
// The same for `productName`, as a new allocation the caller frees.
char *ProductState_GetRegistryPathForProduct(const char *productName);
// The version as three numbers ("e.x.p" counts as 6.0.0).
void ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor, unsigned int *micro);

// The record as "key=value;" items ("product", "name", "version",
// "buildnumber", "capabilities"), those that `flags` asks for; "#" and ";"
// in texts escaped as "#" and two hexadecimal digits. A new allocation.
char *ProductState_Serialize(ProductStateSerializationFlags flags);
// Takes the known items of such a text into the record (others and values
// that do not parse are ignored); returns the flags of the items taken.
ProductStateSerializationFlags ProductState_Deserialize(const char *text);

#endif
