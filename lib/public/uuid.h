// UUIDs: their text form and the identity of the host.
#ifndef UUID_H
#define UUID_H

#include "basicTypes.h"

// The text form of 16 bytes: "%02x" pairs separated by blanks, with "-"
// instead of the blank between the 8th and 9th byte (47 characters). A new
// allocation the caller frees.
char *UUID_ConvertToText(const uint8 id[16]);

// A new copy of the host's UUID in text form, or NULL when the host has none.
// The host's UUID is its machine id (see Hostinfo_MachineUUID).
char *UUID_GetHostUUID(void);

#endif
