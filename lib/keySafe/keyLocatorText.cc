// The text form of key locators: export, escaping and import.

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "crypto.h"
#include "cryptoHash.h"
#include "cryptoHolders.h"
#include "cryptoKey.h"
#include "cryptoPassword.h"
#include "cryptoRSA.h"
#include "escape.h"
#include "keyLocatorInt.h"

namespace {

// A whole text is the scheme, a type name and the type's fields, parted by slashes, as in
// "tarnex:key/role/abc/server".
constexpr const char kScheme[] = "tarnex:key";
constexpr const char *kSchemes[] = {kScheme};
// The markers tell a NULL or empty string from a field that is missing, which ConsumeToDelim
// refuses.
constexpr const char kNullMarker[] = "<TARNEX-NULL>";
constexpr const char kEmptyMarker[] = "<TARNEX-EMPTYSTRING>";
// Deeper nesting of lists and pairs is refused as malformed (the reader is
// recursive and copies each body).
constexpr int kMaxDepth = 64;

// Indexed by KeyLocatorType, and the index MatchName finds is cast straight back to the type, so
// the order must follow the enum. Index 0 has no name and cannot be matched.
constexpr const char *klTypeNames[] = {
    NULL, "null", "rawkey", "phrase", "ldap", "script", "role", "list", "pair",
};
// A type added at the end of the enum without a name here stops the build.
static_assert(sizeof klTypeNames / sizeof klTypeNames[0] == KEYLOCATOR_TYPE_PAIR + 1);

// Indexed by KeyLocatorRole in both directions, so the order is part of the format.
constexpr const char *klRoleNames[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};
static_assert(sizeof klRoleNames / sizeof klRoleNames[0] == KEYLOCATOR_ROLE_SERVER + 1);

typedef CryptoHolder<KeyLocator, KeyLocator_Destroy> LocatorHolder;

// Plain ranges instead of isalnum keep the text independent of the locale: bytes above 0x7F are
// escaped everywhere.
bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- Export ----

void EscapeBytes(const char *p, size_t n, KeyLocatorSecretText *out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    // Unsigned, as a negative char would give a negative index into `kHex`.
    unsigned char c = (unsigned char)p[i];
    if (IsAlnum(c)) {
      out->Append((char)c);
    } else {
      // High digit first: '/' is 0x2F and becomes "%2f". Since the separators, parentheses and '%'
      // are escaped in values, the reader can look for them in the raw text.
      char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out->Append(esc, 3);
    }
  }
}

// A field: NULL and empty strings as their markers, else escaped.
void EscapeField(const char *p, size_t n, KeyLocatorSecretText *out) {
  if (p == NULL) {
    out->Append(kNullMarker, strlen(kNullMarker));
  } else if (n == 0) {
    out->Append(kEmptyMarker, strlen(kEmptyMarker));
  } else {
    EscapeBytes(p, n, out);
  }
}

void EscapeString(const char *s, KeyLocatorSecretText *out) {
  EscapeField(s, s == NULL ? 0 : strlen(s), out);
}

// Appends the type name, a slash and the fields, and calls itself for list members and a pair's
// locker. On an error `out` keeps what was written so far, so the caller must not use it.
KeyLocError KeyLocatorExportKeyLocator(const KeyLocator *kl, const char *password,
                                       KeyLocatorSecretText *out) {
  EscapeString(klTypeNames[kl->type], out);
  out->Append('/');
  const KeyLocatorIndirect *ind = kl->indirect;
  switch (kl->type) {
    case KEYLOCATOR_TYPE_NULL:
      // The marker itself, escaped, so that it is not read as an empty field.
      EscapeBytes(kEmptyMarker, strlen(kEmptyMarker), out);
      return KEYLOC_ERROR_SUCCESS;
    case KEYLOCATOR_TYPE_KEY: {
      char *exported = NULL;
      size_t size = 0;
      if (password == NULL ||
          CryptoKey_Export(kl->key, password, &exported, &size) != CRYPTO_ERROR_SUCCESS) {
        return KEYLOC_ERROR_CRYPTO;
      }
      EscapeField(exported, size, out);
      Crypto_Free(exported, size);
      return KEYLOC_ERROR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_PASSPHRASE:
      EscapeString(ind->uniqueId, out);
      out->Append('/');
      // Written by its counted size, not as a C string, so zero bytes inside the text survive as
      // "%00".
      EscapeField(ind->phrase.keyGenData, ind->phrase.keyGenDataSize, out);
      return KEYLOC_ERROR_SUCCESS;
    case KEYLOCATOR_TYPE_LDAP: {
      char port[16];
      snprintf(port, sizeof port, "%d", (int)ind->ldap.port);
      EscapeString(ind->uniqueId, out);
      out->Append('/');
      EscapeString(ind->ldap.server, out);
      out->Append('/');
      EscapeString(ind->ldap.domain, out);
      out->Append('/');
      // The sign of a negative port is escaped like any other byte: -12 is written as "%2d12".
      EscapeString(port, out);
      out->Append('/');
      EscapeString(ind->ldap.useSSL ? "TRUE" : "FALSE", out);
      out->Append('/');
      EscapeString(ind->ldap.path, out);
      return KEYLOC_ERROR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_SCRIPT:
      EscapeString(ind->uniqueId, out);
      out->Append('/');
      EscapeString(ind->script.relPath, out);
      out->Append('/');
      // The size decides how much is written. A signature that was imported counts its terminator,
      // so "sig" comes out again as "sig%00".
      EscapeField(reinterpret_cast<const char *>(ind->script.signature), ind->script.signatureSize,
                  out);
      return KEYLOC_ERROR_SUCCESS;
    case KEYLOCATOR_TYPE_ROLE:
      EscapeString(ind->uniqueId, out);
      out->Append('/');
      EscapeString((unsigned)ind->role <= KEYLOCATOR_ROLE_SERVER ? klRoleNames[ind->role] : NULL,
                   out);
      return KEYLOC_ERROR_SUCCESS;
    case KEYLOCATOR_TYPE_LIST: {
      out->Append('(');
      for (const KeyLocator *m = kl->first; m != NULL; m = m->next) {
        // Commas stand between members only; an empty list is "()".
        if (m != kl->first) {
          out->Append(',');
        }
        KeyLocError err = KeyLocatorExportKeyLocator(m, password, out);
        if (err != KEYLOC_ERROR_SUCCESS) {
          return err;
        }
      }
      out->Append(')');
      return KEYLOC_ERROR_SUCCESS;
    }
    // Three parts in parentheses: the locker as a full locator body, the escaped name of the keyed
    // hash, and the Base64 text of the locked data, itself escaped because of '+', '/' and '='.
    case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *pair = kl->pair;
      out->Append('(');
      KeyLocError err = KeyLocatorExportKeyLocator(pair->locker, password, out);
      if (err != KEYLOC_ERROR_SUCCESS) {
        return err;
      }
      out->Append(',');
      EscapeString(pair->cryptoMAC, out);
      out->Append(',');
      char *b64 = NULL;
      if (!Base64_EasyEncode(pair->lockedData, pair->lockedDataSize, &b64)) {
        return KEYLOC_ERROR_NOMEM;
      }
      EscapeString(b64, out);
      free(b64);
      out->Append(')');
      return KEYLOC_ERROR_SUCCESS;
    }
    default:
      return KEYLOC_ERROR_WRONG_TYPE;
  }
}

// ---- Import ----

// The byte of two hexadecimal digits (either case); FALSE for others.
bool HexByte(char hi, char lo, char *out) {
  int high = Escape_HexDigitValue(hi);
  int low = Escape_HexDigitValue(lo);
  if (high < 0 || low < 0) {
    return false;
  }
  *out = (char)(high << 4 | low);
  return true;
}

// One field read from a text.
struct Field {
  // An empty string has no bytes and `isNull` false; NULL has no bytes and `isNull` true.
  KeyLocatorSecretText value;
  bool isNull = false;
};

// A text being read: its bytes and the cursor.
struct Reader {
  // The bytes are borrowed and must outlive the reader.
  const char *p;
  size_t size;
  size_t pos = 0;

  bool AtEnd() const { return pos >= size; }
};

// Reads the field up to `delim` (or the end). FALSE for an empty field, a
// bad escape, or NULL where it is not allowed.
bool ConsumeToDelim(Reader *r, char delim, bool allowNull, Field *f) {
  // The delimiter is looked for before unescaping, so an escaped "%2f" inside a value does not end
  // the field.
  size_t start = r->pos;
  size_t end = start;
  while (end < r->size && r->p[end] != delim) {
    end++;
  }
  if (end == start) {
    return false;
  }
  for (size_t i = start; i < end; i++) {
    if (r->p[i] != '%') {
      f->value.Append(r->p[i]);
      continue;
    }
    char byte;
    // Both digits must lie inside the field. In "%7" at the end of a field, i + 2 reaches `end`
    // and the text is refused, so the digits of an escape are not taken from beyond the delimiter.
    if (i + 2 >= end || !HexByte(r->p[i + 1], r->p[i + 2], &byte)) {
      return false;
    }
    f->value.Append(byte);
    i += 2;
  }
  // Steps over the delimiter, or stops at the end of the text, where AtEnd becomes true.
  r->pos = end < r->size ? end + 1 : end;
  const std::string &v = f->value.str();
  // Compared after unescaping and in any letter case, so "<TARNEX-NULL>" and its escaped form both
  // mean NULL.
  if (v.size() == strlen(kNullMarker) && strncasecmp(v.data(), kNullMarker, v.size()) == 0) {
    f->value.Wipe();
    f->isNull = true;
    return allowNull;
  }
  if (v.size() == strlen(kEmptyMarker) && strncasecmp(v.data(), kEmptyMarker, v.size()) == 0) {
    f->value.Wipe();
  }
  return true;
}

// A copy of the field's string (NULL for NULL); FALSE for memory.
bool TakeString(const Field &f, char **out) {
  *out = NULL;
  if (f.isNull) {
    return true;
  }
  *out = static_cast<char *>(malloc(f.value.size() + 1));
  if (*out == NULL) {
    return false;
  }
  // Copies by size, zero bytes included. A caller that needs such bytes has to keep the size as
  // well, as the passphrase branch does.
  memcpy(*out, f.value.data(), f.value.size());
  (*out)[f.value.size()] = '\0';
  return true;
}

// Index of `name` in `names` (any letter case), or -1.
int MatchName(const Field &f, const char *const *names, int count) {
  if (f.isNull) {
    return -1;
  }
  for (int i = 0; i < count; i++) {
    if (names[i] != NULL && f.value.size() == strlen(names[i]) &&
        strncasecmp(f.value.data(), names[i], f.value.size()) == 0) {
      return i;
    }
  }
  return -1;
}

KeyLocError KeyLocatorImportKeyLocator(Reader *r, bool isMember, const char *password, int depth,
                                       LocatorHolder *out);

// Reads the id and then the fields of the type, parted by '/'. The final field runs to `last`,
// which is ',' inside a list or pair and '/' at the top.
KeyLocError ImportIndirect(Reader *r, KeyLocatorType type, char last, KeyLocator *kl) {
  KeyLocatorIndirect *ind = KeyLocatorAllocIndirect(type);
  if (ind == NULL) {
    return KEYLOC_ERROR_NOMEM;
  }
  // Attached before anything is read, so that on an early return the record belongs to the
  // locator, which the caller's holder releases.
  kl->indirect = ind;
  Field id;
  if (!ConsumeToDelim(r, '/', false, &id)) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  if (!TakeString(id, &ind->uniqueId)) {
    return KEYLOC_ERROR_NOMEM;
  }
  switch (type) {
    case KEYLOCATOR_TYPE_PASSPHRASE: {
      Field gen;
      if (!ConsumeToDelim(r, last, false, &gen)) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      // Taken from the field, not from strlen: "rounds%3d1%00salt%3dAA" gives 16 bytes with a zero
      // in the middle.
      ind->phrase.keyGenDataSize = gen.value.size();
      if (!TakeString(gen, &ind->phrase.keyGenData)) {
        return KEYLOC_ERROR_NOMEM;
      }
      // Refused as it is read: a key safe holding it never gets to keep
      // an open busy deriving.
      return KeyLocatorKeyGenAsksTooManyRounds(ind->phrase.keyGenData, ind->phrase.keyGenDataSize)
                 ? KEYLOC_ERROR_BAD_TEXT
                 : KEYLOC_ERROR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_LDAP: {
      Field server, domain, port, ssl, path;
      // The calls advance one cursor, so their order is the order of the fields in the text. Only
      // server and domain may be NULL.
      if (!ConsumeToDelim(r, '/', true, &server) || !ConsumeToDelim(r, '/', true, &domain) ||
          !ConsumeToDelim(r, '/', false, &port) || !ConsumeToDelim(r, '/', false, &ssl) ||
          !ConsumeToDelim(r, last, false, &path)) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      // The leading decimal digits (and sign); none gives 0.
      long v = strtol(port.value.str().c_str(), NULL, 10);
      // Clamped where long is wider than 32 bits: 3000000000 becomes 2147483647.
      ind->ldap.port = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32)v;
      static const char *const kBools[] = {"FALSE", "TRUE"};
      int b = MatchName(ssl, kBools, 2);
      if (b < 0) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      // `b` is the index into `kBools`, where 1 stands for "TRUE".
      ind->ldap.useSSL = b == 1;
      return TakeString(server, &ind->ldap.server) && TakeString(domain, &ind->ldap.domain) &&
                     TakeString(path, &ind->ldap.path)
                 ? KEYLOC_ERROR_SUCCESS
                 : KEYLOC_ERROR_NOMEM;
    }
    case KEYLOCATOR_TYPE_SCRIPT: {
      Field relPath, sig;
      if (!ConsumeToDelim(r, '/', false, &relPath) || !ConsumeToDelim(r, last, true, &sig)) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      char *signature;
      if (!TakeString(relPath, &ind->script.relPath) || !TakeString(sig, &signature)) {
        return KEYLOC_ERROR_NOMEM;
      }
      // Carried as a terminated string: its length up to the first zero
      // byte, plus the terminator.
      ind->script.signature = reinterpret_cast<uint8 *>(signature);
      // A NULL signature has size 0, while an empty one has size 1 for its terminator.
      ind->script.signatureSize = signature == NULL ? 0 : (uint32)(strlen(signature) + 1);
      return KEYLOC_ERROR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_ROLE: {
      Field role;
      if (!ConsumeToDelim(r, last, false, &role)) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      int i = MatchName(role, klRoleNames, KEYLOCATOR_ROLE_SERVER + 1);
      if (i < 0) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      ind->role = (KeyLocatorRole)i;
      return KEYLOC_ERROR_SUCCESS;
    }
    default:
      return KEYLOC_ERROR_BAD_TEXT;
  }
}

// The body of a list or pair, between its parentheses, as a text of its own.
KeyLocError TakeCompoundBody(Reader *r, char last, KeyLocatorSecretText *body) {
  if (r->AtEnd() || r->p[r->pos] != '(') {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  // Counts nested parentheses to find the match of the first one. The body starts with '(', so the
  // count is at least 1 at any ')' and cannot wrap below zero. For "(list/(),x)" it goes 1, 2, 1,
  // 0 and stops at the last byte.
  size_t depth = 0;
  size_t close = r->pos;
  for (; close < r->size; close++) {
    if (r->p[close] == '(') {
      depth++;
    } else if (r->p[close] == ')' && --depth == 0) {
      break;
    }
  }
  if (close >= r->size) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  size_t after = close + 1;
  // After the closing parenthesis comes the end of the text or the delimiter of this level, so
  // "()x" is refused.
  if (after < r->size && r->p[after] != last) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  // Copies what lies between the parentheses: for "(ab)" at position 0, `close` is 3 and two bytes
  // are taken, still escaped.
  body->Append(r->p + r->pos + 1, close - r->pos - 1);
  r->pos = after < r->size ? after + 1 : after;
  const std::string &b = body->str();
  if (b.size() == strlen(kNullMarker) && strncasecmp(b.data(), kNullMarker, b.size()) == 0) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  // An explicit empty marker counts as an empty body, so a list written that way has no members.
  if (b.size() == strlen(kEmptyMarker) && strncasecmp(b.data(), kEmptyMarker, b.size()) == 0) {
    body->Wipe();
  }
  return KEYLOC_ERROR_SUCCESS;
}

// Reads the locker, the hash name and the locked data in that order from a reader over the pair's
// body. `depth` is that of the pair itself.
KeyLocError ImportPair(Reader *body, const char *password, int depth, KeyLocator *kl) {
  KeyLocatorPair *pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof *pair));
  if (pair == NULL) {
    return KEYLOC_ERROR_NOMEM;
  }
  kl->pair = pair;
  LocatorHolder locker;
  KeyLocError err = KeyLocatorImportKeyLocator(body, true, password, depth + 1, &locker);
  if (err != KEYLOC_ERROR_SUCCESS) {
    return err;
  }
  // The pair takes the locker over. Clearing the holder keeps it from being destroyed twice.
  pair->locker = locker.p;
  locker.p = NULL;
  Field mac;
  if (!ConsumeToDelim(body, ',', false, &mac)) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  if (!TakeString(mac, &pair->cryptoMAC)) {
    return KEYLOC_ERROR_NOMEM;
  }
  const CryptoKeyedHash *kh;
  // Looked up just to refuse an unknown hash name here; the pair keeps the name, not `kh`.
  if (CryptoKeyedHash_FromString(pair->cryptoMAC, &kh) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOC_ERROR_CRYPTO;
  }
  // The rest of the body is the locked data.
  Field data;
  // The body holds no zero byte, since the text it was copied from ended at its first one. This
  // delimiter therefore takes everything that is left.
  if (!ConsumeToDelim(body, '\0', false, &data)) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  // Text that is not Base64 is a damaged locator, not a lack of memory.
  const std::string &b64 = data.value.str();
  size_t room = Base64_DecodedLength(b64.c_str(), b64.size()) + 3;
  // One byte more than the decoder is told about, kept for the zero written after the data.
  uint8 *decoded = static_cast<uint8 *>(Crypto_Alloc(room + 1));
  if (decoded == NULL) {
    return KEYLOC_ERROR_NOMEM;
  }
  size_t decodedSize = 0;
  if (!Base64_Decode(b64.c_str(), decoded, room, &decodedSize)) {
    Crypto_Free(decoded, room + 1);
    return KEYLOC_ERROR_BAD_TEXT;
  }
  // The extra zero is not part of `lockedDataSize`: "AAEC" decodes to 3 bytes and the fourth is
  // this one.
  decoded[decodedSize] = 0;
  pair->lockedData = decoded;
  pair->lockedDataSize = decodedSize;
  return KEYLOC_ERROR_SUCCESS;
}

// Reads a type name and then the body that belongs to it. `out` may hold a partly filled locator
// when an error is returned, and its holder releases that.
KeyLocError KeyLocatorImportKeyLocator(Reader *r, bool isMember, const char *password, int depth,
                                       LocatorHolder *out) {
  // The outermost locator has depth 0, so 64 levels below it are read and the next is refused.
  if (depth > kMaxDepth) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  // The delimiter that ends this locator's last field: members are parted by commas, while the
  // fields of a locator at the top are parted by slashes.
  char last = isMember ? ',' : '/';
  Field name;
  if (!ConsumeToDelim(r, '/', false, &name)) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  int type = MatchName(name, klTypeNames, KEYLOCATOR_TYPE_PAIR + 1);
  if (type < 0) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  out->p = KeyLocatorAlloc((KeyLocatorType)type);
  if (out->p == NULL) {
    return KEYLOC_ERROR_NOMEM;
  }
  KeyLocator *kl = out->p;
  switch (kl->type) {
    case KEYLOCATOR_TYPE_NULL: {
      Field f;
      // The body must be the empty marker. A body with no bytes at all fails in ConsumeToDelim,
      // and any other value has a size.
      if (!ConsumeToDelim(r, last, false, &f) || f.value.size() != 0) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      return KEYLOC_ERROR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_KEY: {
      Field f;
      if (!ConsumeToDelim(r, last, false, &f)) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      // An encrypted PEM key asks for its own rounds (wrapped data is
      // bounded as it is unwrapped): more than a stored text may is a
      // damaged text, refused before anything is derived.
      if (CryptoPass2Key_TooManyStoredRounds(CryptoRSA_PEMRounds(f.value.data(), f.value.size()),
                                             "KeyLocator_Import")) {
        return KEYLOC_ERROR_BAD_TEXT;
      }
      if (password == NULL || CryptoKey_Import(f.value.data(), f.value.size(), password,
                                               &kl->key) != CRYPTO_ERROR_SUCCESS) {
        // Whatever a failed import left in the pointer is dropped, so that destroying the locator
        // does not free it.
        kl->key = NULL;
        return KEYLOC_ERROR_CRYPTO;
      }
      return KEYLOC_ERROR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_LIST:
    case KEYLOCATOR_TYPE_PAIR: {
      KeyLocatorSecretText text;
      KeyLocError err = TakeCompoundBody(r, last, &text);
      if (err != KEYLOC_ERROR_SUCCESS) {
        return err;
      }
      // Points into `text`, which has to stay alive until the members are read.
      Reader body{text.data(), text.size()};
      if (kl->type == KEYLOCATOR_TYPE_PAIR) {
        return ImportPair(&body, password, depth, kl);
      }
      // Each pass reads one member and the comma after it. An empty body makes no pass and leaves
      // an empty list.
      while (!body.AtEnd()) {
        LocatorHolder member;
        err = KeyLocatorImportKeyLocator(&body, true, password, depth + 1, &member);
        if (err != KEYLOC_ERROR_SUCCESS) {
          return err;
        }
        if (!KeyLocator_ListAddLast(kl, member.p)) {
          return KEYLOC_ERROR_CALLBACK;
        }
        // The list owns the member now.
        member.p = NULL;
      }
      return KEYLOC_ERROR_SUCCESS;
    }
    default:
      // The remaining named types, passphrase, LDAP, script and role, keep their fields in an
      // indirect record.
      return ImportIndirect(r, kl->type, last, kl);
  }
}

}  // namespace

KeyLocError KeyLocator_Export(const KeyLocator *kl, char **text) {
  *text = NULL;
  char *password = KeyLocatorBuiltinPassword();
  // Wiped as the function returns, so neither a finished nor a half-written text stays behind in
  // this buffer.
  KeyLocatorSecretText out;
  out.Append(kScheme, strlen(kScheme));
  out.Append('/');
  KeyLocError err = KeyLocatorExportKeyLocator(kl, password, &out);
  // Released before the result is looked at, so the error path needs no release of its own.
  Crypto_FreeString(password);
  if (err != KEYLOC_ERROR_SUCCESS) {
    return err;
  }
  *text = static_cast<char *>(malloc(out.size() + 1));
  if (*text == NULL) {
    return KEYLOC_ERROR_NOMEM;
  }
  memcpy(*text, out.data(), out.size());
  (*text)[out.size()] = '\0';
  return KEYLOC_ERROR_SUCCESS;
}

// `text` must be a terminated string, not NULL. Reading stops after one locator: in
// "tarnex:key/list/()/ignored" the slash ends the list and the rest is not looked at.
KeyLocError KeyLocator_Import(const char *text, KeyLocator **kl) {
  *kl = NULL;
  Reader r{text, strlen(text)};
  Field scheme;
  if (!ConsumeToDelim(&r, '/', false, &scheme) || MatchName(scheme, kSchemes, 1) != 0) {
    return KEYLOC_ERROR_BAD_TEXT;
  }
  char *password = KeyLocatorBuiltinPassword();
  LocatorHolder made;
  KeyLocError err = KeyLocatorImportKeyLocator(&r, false, password, 0, &made);
  Crypto_FreeString(password);
  // On failure the holder destroys the partial locator and `*kl` stays NULL.
  if (err == KEYLOC_ERROR_SUCCESS) {
    *kl = made.p;
    made.p = NULL;
  }
  return err;
}
