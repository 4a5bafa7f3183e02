// UUIDs: text forms, the host's UUID, location and random UUIDs.

#include "uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostinfo.h"
#include "log.h"
#include "random.h"
#include "sha1.h"
#include "str.h"
#include "util.h"

namespace {

// Converts 16-byte ids to and from text and makes new ids by SHA-1 hashing. A location id hashes
// the host id text and then a path, so the same host id and hashed path give the same id again. A
// random id hashes the host id text, the time and fresh random bytes. Both kinds keep the first 16
// digest bytes, and Stylize then overwrites the leading one or two with a style mark. Ids returned
// as char * are heap strings that the caller frees.
constexpr int kHostIdSize = 48;

// Gives the first bytes of a made UUID their style.
void Stylize(uint8 id[16], int style, uint8 instance) {
  // The marks show up in the text: 'T' 'X' reads "54 58", 'R' reads "52", 'P' reads "50" followed
  // by the instance byte. Only the instance style uses `instance`.
  switch (style) {
    case UUID_STYLE_LOCATION:
      id[0] = 'T';
      id[1] = 'X';
      break;
    case UUID_STYLE_RANDOM:
      id[0] = 'R';
      break;
    case UUID_STYLE_INSTANCE:
      id[0] = 'P';
      id[1] = instance;
      break;
    default:
      NOT_REACHED();
  }
}

std::string ToText(const uint8 id[16]) {
  char *text = UUID_ConvertToText(id);
  std::string result = text;
  free(text);
  return result;
}

// The host id text of `scheme` (see UUID_Create).
std::string GetHostId(int scheme) {
  // The machine UUID wins for every scheme. Without one, schemes 0 and 1 share the constant text
  // "00000000", while scheme 2 derives an id from the hardware id or, if that is zero, from the
  // host name hash.
  uint8 uuid[16];
  if (Hostinfo_MachineUUID(uuid)) {
    return ToText(uuid);
  }
  if (scheme != 2) {
    return Str_Format("%08lx", 0ul);
  }
  uint32 hostNameHash;
  uint64 hardwareID;
  Hostinfo_MachineID(&hostNameHash, &hardwareID);
  uint8 raw[8];
  size_t rawLen;
  if (hardwareID != 0) {
    memcpy(raw, &hardwareID, sizeof hardwareID);
    rawLen = sizeof hardwareID;
  } else {
    memcpy(raw, &hostNameHash, sizeof hostNameHash);
    rawLen = sizeof hostNameHash;
  }
  SHA1_CTX ctx;
  uint8 digest[SHA1_HASH_LEN];
  SHA1Init(&ctx);
  SHA1Update(&ctx, raw, rawLen);
  SHA1Final(digest, &ctx);
  Stylize(digest, UUID_STYLE_RANDOM, 0);
  return ToText(digest);
}

// A random UUID of `style`; NULL when no random bytes can be had.
char *CreateRandom(int style, uint8 instance) {
  uint8 random[16];
  // Drawn before any hashing, so a failure returns NULL and never an id made from host and time
  // alone.
  if (!Random_Crypto(sizeof random, random)) {
    return NULL;
  }
  std::string host = GetHostId(2);
  VmTimeType now;
  Hostinfo_GetTimeOfDay(&now);
  SHA1_CTX ctx;
  uint8 digest[SHA1_HASH_LEN];
  SHA1Init(&ctx);
  SHA1Update(&ctx, reinterpret_cast<const uint8 *>(host.data()), host.size());
  SHA1Update(&ctx, reinterpret_cast<const uint8 *>(&now), sizeof now);
  SHA1Update(&ctx, random, sizeof random);
  SHA1Final(digest, &ctx);
  memset(random, 0, sizeof random);
  Stylize(digest, style, instance);
  return UUID_ConvertToText(digest);
}

}  // namespace

char *UUID_ConvertToText(const uint8 id[16]) {
  // Two digits for the first byte and three characters for each of the other 15 make 47, plus the
  // terminator: 48.
  char text[kHostIdSize];
  size_t pos = 0;
  for (int i = 0; i < 16; i++) {
    pos += (size_t)snprintf(text + pos, sizeof text - pos,
                            i == 0 ? "%02x" : (i == 8 ? "-%02x" : " %02x"), id[i]);
  }
  return Util_SafeStrdup(text);
}

Bool UUID_ConvertToBin(uint8 destId[16], const char *text) {
  if (text == NULL) {
    return FALSE;
  }
  unsigned int v[16];
  int n = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x", &v[0], &v[1], &v[2],
                 &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
                 &v[14], &v[15]);
  if (n != 16) {
    return FALSE;
  }
  // %x accepts more than two digits, so "100" parses as 256 and has to be refused here. destId is
  // written only after all 16 values pass, and stays untouched on failure.
  for (int i = 0; i < 16; i++) {
    if (v[i] > 255) {
      return FALSE;
    }
  }
  for (int i = 0; i < 16; i++) {
    destId[i] = (uint8)v[i];
  }
  return TRUE;
}

char *UUID_PackText(const char *uuid, char *pack, int packlen) {
  uint8 id[16];
  if (!UUID_ConvertToBin(id, uuid) || packlen < 1) {
    return NULL;
  }
  char text[UUID_PACKED_LEN + 1];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
           id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
           id[14], id[15]);
  // A short buffer gets a truncated, terminated text: packlen 9 leaves the first eight digits.
  Str_Snprintf(pack, (size_t)packlen, "%s", text);
  return pack;
}

char *UUID_GetHostUUID(void) {
  return Util_SafeStrdup(GetHostId(2).c_str());
}

char *UUID_Create(const char *path, int scheme) {
  if (scheme < 0 || scheme > 2) {
    Warning("%s unknown scheme control value %d\n", "UUID_Create", scheme);
    return NULL;
  }
  std::string host = GetHostId(scheme);
  // Scheme 0 hashes the path as given. Schemes 1 and 2 hash the canonical path, falling back to
  // the given one when it cannot be resolved. `path` must not be NULL.
  std::string hashed = path;
  if (scheme != 0) {
    char *canonical = Util_GetCanonicalPath(path);
    if (canonical == NULL) {
      Log("UUID: couldn't get canonical path\n");
    } else {
      Log("UUID: canonical path is %s\n", canonical);
      hashed = canonical;
      free(canonical);
    }
  }
  SHA1_CTX ctx;
  uint8 digest[SHA1_HASH_LEN];
  SHA1Init(&ctx);
  SHA1Update(&ctx, reinterpret_cast<const uint8 *>(host.data()), host.size());
  SHA1Update(&ctx, reinterpret_cast<const uint8 *>(hashed.data()), hashed.size());
  SHA1Final(digest, &ctx);
  Stylize(digest, UUID_STYLE_LOCATION, 0);
  char *text = UUID_ConvertToText(digest);
  Log("UUID: location-UUID is %s\n", text);
  return text;
}

char *UUID_CreateRandom(void) {
  return CreateRandom(UUID_STYLE_RANDOM, 0);
}

char *UUID_CreateRandomKespStyle(uint8 kespdInstanceId) {
  return CreateRandom(UUID_STYLE_INSTANCE, kespdInstanceId);
}

Bool UUID_IsUUIDGeneratedByThatKespd(const char *id, uint8 kespdInstanceId) {
  uint8 bin[16];
  // The conversion comes first because bin is filled only when it succeeds; a NULL or malformed id
  // gives FALSE.
  return UUID_ConvertToBin(bin, id) && bin[0] == 'P' && bin[1] == kespdInstanceId;
}
