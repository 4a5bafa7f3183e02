// The product record: name and version of the product this build belongs
// to.
#ifndef PRODUCT_STATE_H
#define PRODUCT_STATE_H

#include "basicTypes.h"

// The product name ("Tarnex Pellix" unless set); owned by the record.
const char *ProductState_GetName(void);
// The product version ("e.x.p" unless set); owned by the record.
const char *ProductState_GetVersion(void);

#endif
