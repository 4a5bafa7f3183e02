// The product record.
//
// Only the name and version getters exist so far; the record is never set,
// so they answer the defaults.

#include "productState.h"

namespace {

constexpr const char *kDefaultName = "Tarnex Pellix";
constexpr const char *kDefaultVersion = "e.x.p";

struct ProductState {
  const char *name = NULL;
  const char *version = NULL;
};

ProductState productState;

}  // namespace

const char *ProductState_GetName(void) {
  return productState.name != NULL ? productState.name : kDefaultName;
}

const char *ProductState_GetVersion(void) {
  return productState.version != NULL ? productState.version : kDefaultVersion;
}
