// UUIDs: 16 bytes, their two text forms, the host's UUID, location UUIDs
// derived from paths, and random UUIDs. Texts returned are new allocations
// that the caller frees.
#ifndef UUID_H
#define UUID_H

#include "basicTypes.h"

// "%02x" pairs separated by blanks, "-" between the 8th and 9th byte.
#define UUID_TEXT_LEN 47
// 8-4-4-4-12 hexadecimal digits.
#define UUID_PACKED_LEN 36

// The first bytes of a made UUID tell how it was made.
#define UUID_STYLE_LOCATION 1  // bytes 0, 1: "TX"
#define UUID_STYLE_RANDOM 2    // byte 0: "R"
#define UUID_STYLE_INSTANCE 3  // byte 0: "P", byte 1: the instance id

// The text form of 16 bytes (47 characters).
char *UUID_ConvertToText(const uint8 id[16]);
// Parses the text form; FALSE for NULL, fewer than 16 items or an item
// above 255.
Bool UUID_ConvertToBin(uint8 destId[16], const char *text);
// Writes the packed form of the text form `uuid` into `pack` (cut to
// `packlen` - 1 bytes); `pack`, or NULL when `uuid` does not parse.
char *UUID_PackText(const char *uuid, char *pack, int packlen);

// The host's UUID in text form: its machine id, else one derived from the
// machine identity (Hostinfo_MachineID). NULL only without memory.
char *UUID_GetHostUUID(void);
// The location UUID of `path` on this host: scheme 0 hashes the path as
// given, schemes 1 and 2 its canonical form (schemes 0 and 1 without the
// host's machine id). NULL after a warning for a scheme above 2.
char *UUID_Create(const char *path, int scheme);
// Random UUIDs: NULL when no random bytes can be read.
char *UUID_CreateRandom(void);
char *UUID_CreateRandomKespStyle(uint8 kespdInstanceId);
// TRUE when the text form `id` was made by UUID_CreateRandomKespStyle with
// this instance id.
Bool UUID_IsUUIDGeneratedByThatKespd(const char *id, uint8 kespdInstanceId);

#endif
