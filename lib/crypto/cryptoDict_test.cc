/*
 * Tests a text dictionary of names and values through its public calls. Small helpers build a
 * dictionary from pairs or from text, read it back with the iterator and export it, so a test can
 * compare a whole dictionary with a plain list of pairs, order included. Both text forms are
 * checked in each direction, with fixed cases first and random ones at the end. Other tests cover
 * lookups, numbers, base-64 values, refused arguments and the error flag that stays raised. Each
 * dictionary is held by a smart pointer that frees it when its test or loop round ends.
 */
#include "cryptoDict.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "logCapture.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

struct DictDeleter {
  void operator()(CryptoDict *d) const { CryptoDict_Free(d); }
};
typedef std::unique_ptr<CryptoDict, DictDeleter> DictPtr;

// The helpers use EXPECT and not ASSERT because a fatal assertion returns without a value, which
// does not compile in a function that returns one.
DictPtr NewDict() {
  CryptoDict *d = NULL;
  EXPECT_EQ(CryptoDict_Create(&d), (CryptoError)CRYPTO_ERROR_SUCCESS);
  return DictPtr(d);
}

// Sets the pairs one by one in list order. A name may appear twice in the list, and the
// replacement test uses that to set "a" a second time.
DictPtr DictOf(const Pairs &pairs) {
  DictPtr d = NewDict();
  for (const auto &p : pairs) {
    EXPECT_EQ(CryptoDict_Set(d.get(), p.first.c_str(), p.second.c_str()),
              (CryptoError)CRYPTO_ERROR_SUCCESS);
  }
  return d;
}

DictPtr Imported(const std::string &text) {
  CryptoDict *d = NULL;
  EXPECT_EQ(CryptoDict_CreateAndImport(text.data(), text.size(), &d),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  return DictPtr(d);
}

// Reads the dictionary in iterator order and copies each name and value into strings, so the
// result outlives both iterator and dictionary. One more Next after the end must return false and
// set both pointers to NULL.
Pairs PairsOf(const CryptoDict *d) {
  Pairs out;
  CryptoDictIterator *it = CryptoDictIterator_Create(d);
  EXPECT_NE(it, nullptr);
  const char *name, *value;
  while (CryptoDictIterator_HasNext(it)) {
    EXPECT_TRUE(CryptoDictIterator_Next(it, &name, &value));
    out.emplace_back(name, value);
  }
  EXPECT_FALSE(CryptoDictIterator_Next(it, &name, &value));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  CryptoDictIterator_Destroy(it);
  return out;
}

std::string Export(const CryptoDict *d, bool multiLine) {
  char *text = NULL;
  // The odd start value makes a size that Export fails to write show up, above all for an empty
  // dictionary, where 0 is expected.
  size_t size = 99;
  EXPECT_EQ(CryptoDict_Export(d, multiLine, &text, &size), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(strlen(text), size);
  std::string s(text, size);
  // The exported text belongs to the caller and is released with free, after it has been copied.
  free(text);
  return s;
}

// The single-line form puts ':' between pairs and nothing at the end, while the multi-line form
// ends each pair with a newline. Escapes are '%' and two lower-case hex digits, so "a:b=c%d"
// becomes "a%3ab%3dc%25d". Each expected text is also imported again and must give the starting
// pairs.
TEST(CryptoDictTest, ExportFormsAndEscapes) {
  const struct {
    const char *what;
    Pairs pairs;
    const char *singleLine;
    const char *multiLine;
  } kCases[] = {
      {"empty", {}, "", ""},
      {"key text",
       {{"type", "key"}, {"cipher", "AES-128"}},
       "type=key:cipher=AES-128",
       "type=key\ncipher=AES-128\n"},
      {"separators", {{"v", "a:b=c%d"}}, "v=a%3ab%3dc%25d", "v=a%3ab%3dc%25d\n"},
      {"control and high bytes",
       {{"v", "\t\n\r\x01\x1f\x7f\xff"}},
       "v=%09%0a%0d%01%1f%7f%ff",
       "v=%09%0a%0d%01%1f%7f%ff\n"},
      {"printable bytes stay",
       {{"Az09", " !~/+-_.,;\"'"}},
       "Az09= !~/+-_.,;\"'",
       "Az09= !~/+-_.,;\"'\n"},
      {"names escape too", {{"a:b=c", "x"}}, "a%3ab%3dc=x", "a%3ab%3dc=x\n"},
      {"empty name and value", {{"", ""}, {"n", ""}}, "=:n=", "=\nn=\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    DictPtr d = DictOf(c.pairs);
    EXPECT_EQ(Export(d.get(), false), c.singleLine);
    EXPECT_EQ(Export(d.get(), true), c.multiLine);
    EXPECT_EQ(PairsOf(Imported(c.singleLine).get()), c.pairs);
    EXPECT_EQ(PairsOf(Imported(c.multiLine).get()), c.pairs);
  }
}

// Import accepts loose text, and splits it before decoding. In "a=%4:1" the ':' ends the value, so
// "%4" stays as it is and "1" becomes a bare name with an empty value. In "%%41" the first '%' has
// no two hex digits after it and stays, then "%41" gives 'A', so the value is "%A".
TEST(CryptoDictTest, TolerantImport) {
  const struct {
    const char *what;
    // A std::string carries its own length, so the stray bytes can be given with an explicit count
    // of 4.
    std::string text;
    Pairs pairs;
  } kCases[] = {
      {"line ends, ':' and a bare name", "x=1\r\n\r\n:y", {{"x", "1"}, {"y", ""}}},
      {"escapes of either case; an incomplete one stays", "k=%4a%4A%4", {{"k", "JJ%4"}}},
      {"'%' at the end and before non-hex",
       "a=%:b=%zz:c=%%41",
       {{"a", "%"}, {"b", "%zz"}, {"c", "%A"}}},
      {"split at the first '='", "a=b=c", {{"a", "b=c"}}},
      {"nothing after '='", "a=:b", {{"a", ""}, {"b", ""}}},
      {"empty name", "=v", {{"", "v"}}},
      {"runs of separators only", "\n\r::\n", {}},
      {"a repeated name keeps its place", "a=1:b=2:a=3", {{"a", "3"}, {"b", "2"}}},
      {"a decoded NUL ends the string", "a=x%00y:b%00c=1", {{"a", "x"}, {"b", "1"}}},
      {"escape cut by a separator", "a=%4:1", {{"a", "%4"}, {"1", ""}}},
      {"stray bytes", std::string("\xff\x01=\x80", 4), {{"\xff\x01", "\x80"}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PairsOf(Imported(c.text).get()), c.pairs);
  }
}

TEST(CryptoDictTest, ImportReadsOnlyTheGivenBytes) {
  const char text[] = "a=1:b=2";
  DictPtr d = NewDict();
  // Five bytes cover "a=1:b", so "b" arrives as a bare name. Reading on to the terminator would
  // give it the value "2".
  ASSERT_EQ(CryptoDict_Import(d.get(), text, 5), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(PairsOf(d.get()), (Pairs{{"a", "1"}, {"b", ""}}));
  // Importing adds to what is there.
  ASSERT_EQ(CryptoDict_Import(d.get(), "c=3", 3), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(PairsOf(d.get()), (Pairs{{"a", "1"}, {"b", ""}, {"c", "3"}}));
}

// The second "a" takes the place of the first, so it is still exported before "b", and replacing a
// value does not count as a set error.
TEST(CryptoDictTest, SettingANameAgainReplacesItsValueInPlace) {
  DictPtr d = DictOf({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_EQ(Export(d.get(), false), "a=3:b=2");
  EXPECT_FALSE(CryptoDict_HadSetError(d.get()));
}

TEST(CryptoDictTest, GetTellsAbsentFromEmpty) {
  DictPtr d = DictOf({{"empty", ""}, {"Name", "v"}});
  // EXPECT_EQ compares the pointers here, not the characters. CryptoDict_NotFound is itself an
  // empty string, so only its address tells a missing name from a name whose value is empty.
  EXPECT_EQ(CryptoDict_Get(d.get(), "absent"), CryptoDict_NotFound);
  EXPECT_STREQ(CryptoDict_Get(d.get(), "absent"), "");
  EXPECT_NE(CryptoDict_Get(d.get(), "empty"), CryptoDict_NotFound);
  EXPECT_STREQ(CryptoDict_Get(d.get(), "empty"), "");
  EXPECT_STREQ(CryptoDict_Get(d.get(), "Name"), "v");
  EXPECT_EQ(CryptoDict_Get(d.get(), "name"), CryptoDict_NotFound);
}

// Numbers are stored in decimal but read with the base taken from the prefix: "0x10" is 16, "010"
// is octal 8. The whole value must be a number that fits 32 bits, so "4294967295" passes and
// "4294967296" fails, as do a trailing space and a minus sign. An empty value reads as 0 with
// success.
TEST(CryptoDictTest, NumbersInEveryBase) {
  DictPtr d = NewDict();
  ASSERT_EQ(CryptoDict_SetUint32(d.get(), "max", 0xFFFFFFFF), (CryptoError)CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoDict_SetUint32(d.get(), "rounds", 1000), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_STREQ(CryptoDict_Get(d.get(), "max"), "4294967295");
  EXPECT_STREQ(CryptoDict_Get(d.get(), "rounds"), "1000");

  const struct {
    const char *value;
    CryptoError err;
    uint32 number;
  } kCases[] = {
      {"0x10", CRYPTO_ERROR_SUCCESS, 16},
      {"010", CRYPTO_ERROR_SUCCESS, 8},
      {"1000", CRYPTO_ERROR_SUCCESS, 1000},
      {"", CRYPTO_ERROR_SUCCESS, 0},
      {"4294967295", CRYPTO_ERROR_SUCCESS, 0xFFFFFFFF},
      {"12ab", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"abc", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"0x", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"4294967296", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"99999999999999999999999", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"-1", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"1 ", CRYPTO_ERROR_OPERATION_FAILED, 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(CryptoDict_Set(d.get(), "n", c.value), (CryptoError)CRYPTO_ERROR_SUCCESS);
    // 12345 is none of the expected numbers, so a result left unwritten is noticed. Failures must
    // set it to 0.
    uint32 n = 12345;
    EXPECT_EQ(CryptoDict_GetUint32(d.get(), "n", &n), c.err);
    EXPECT_EQ(n, c.number);
  }
  uint32 n = 12345;
  EXPECT_EQ(CryptoDict_GetUint32(d.get(), "absent", &n), (CryptoError)CRYPTO_ERROR_NAME_NOT_FOUND);
  EXPECT_EQ(n, 0u);
}

TEST(CryptoDictTest, Base64ValuesRoundTripAndBadTextFails) {
  testSupport::LogCapture log;
  DictPtr d = NewDict();
  const uint8 bytes[] = {0x00, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                         0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0};
  ASSERT_EQ(CryptoDict_SetBase64(d.get(), "key", bytes, sizeof bytes),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoDict_SetBase64(d.get(), "none", NULL, 0), (CryptoError)CRYPTO_ERROR_SUCCESS);
  // Sixteen bytes are five groups of three and one byte over, so the text has 24 characters and
  // ends in two fill characters.
  EXPECT_STREQ(CryptoDict_Get(d.get(), "key"), "AP8QIDBAUGBwgJCgsMDQ4A==");
  // The fill characters stand escaped in the text form.
  EXPECT_EQ(Export(d.get(), false), "key=AP8QIDBAUGBwgJCgsMDQ4A%3d%3d:none=");

  DictPtr back = Imported(Export(d.get(), false));
  uint8 *data = NULL;
  size_t size = 0;
  ASSERT_EQ(CryptoDict_GetBase64(back.get(), "key", &data, &size),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(size, sizeof bytes);
  EXPECT_EQ(memcmp(data, bytes, size), 0);
  // Buffers from CryptoDict_GetBase64 are released with Crypto_Free, which takes their size as
  // well.
  Crypto_Free(data, size);
  ASSERT_EQ(CryptoDict_GetBase64(back.get(), "none", &data, &size),
            (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  Crypto_Free(data, size);

  EXPECT_EQ(CryptoDict_GetBase64(back.get(), "absent", &data, &size),
            (CryptoError)CRYPTO_ERROR_NAME_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  // A missing name is reported by its code alone. Only text that does not decode writes a log
  // line, as the "bad" value below shows.
  EXPECT_TRUE(log.logs().empty());

  ASSERT_EQ(CryptoDict_Set(back.get(), "bad", "AP8*QID"), (CryptoError)CRYPTO_ERROR_SUCCESS);
  // Set to a nonzero value so that the failed call must be the one that clears it.
  size = 7;
  EXPECT_EQ(CryptoDict_GetBase64(back.get(), "bad", &data, &size),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(log.logs(), "base-64 decoding failed\n");
}

// A refused NULL argument stores nothing and, unlike a set that runs out of memory, leaves the
// error flag down. Freeing NULL is allowed.
TEST(CryptoDictTest, BadArgumentsAreRefusedNotFollowed) {
  DictPtr d = NewDict();
  EXPECT_EQ(CryptoDict_Set(d.get(), NULL, "v"), (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(CryptoDict_Set(d.get(), "n", NULL), (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(CryptoDict_Set(NULL, "n", "v"), (CryptoError)CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(CryptoDict_Get(d.get(), NULL), CryptoDict_NotFound);
  EXPECT_EQ(Export(d.get(), false), "");
  EXPECT_FALSE(CryptoDict_HadSetError(d.get()));
  CryptoDict_Free(NULL);
}

TEST(CryptoDictTest, AFailedSetRaisesTheStickyFlagAndChangesNothing) {
  DictPtr d = DictOf({{"a", "1"}});
  // Only one real byte stands behind the size of SIZE_MAX, so the call has to fail before it reads
  // the data.
  uint8 byte = 0;
  // More bytes than any text of them could hold in memory.
  EXPECT_EQ(CryptoDict_SetBase64(d.get(), "a", &byte, SIZE_MAX), (CryptoError)CRYPTO_ERROR_NOMEM);
  EXPECT_TRUE(CryptoDict_HadSetError(d.get()));
  EXPECT_EQ(Export(d.get(), false), "a=1");
  // A later set still works and succeeds, but does not lower the flag.
  ASSERT_EQ(CryptoDict_Set(d.get(), "b", "2"), (CryptoError)CRYPTO_ERROR_SUCCESS);
  EXPECT_TRUE(CryptoDict_HadSetError(d.get()));
}

// Any names and values, of any bytes but NUL, come back from either text
// form as they were, in order.
TEST(CryptoDictTest, RandomRoundTrips) {
  // The fixed seed gives the same cases on each run, so a failure can be repeated.
  std::mt19937 gen(2024);
  auto randomString = [&gen](bool allowEmpty) {
    // Lengths run from 0 to 11 when empty is allowed and from 1 to 12 otherwise.
    size_t len = gen() % 12 + (allowEmpty ? 0 : 1);
    std::string s;
    for (size_t i = 0; i < len; i++) {
      // Mostly the bytes that need escaping, and every other byte but NUL.
      const char kSpecial[] = "%:=\n\r\t";
      // Taking the index modulo 6 keeps the terminator of kSpecial out, and the other branch
      // yields 1 to 255, so no NUL gets into a string.
      s += gen() % 3 == 0 ? kSpecial[gen() % 6] : (char)(gen() % 255 + 1);
    }
    return s;
  };
  for (int round = 0; round < 300; round++) {
    Pairs pairs;
    int n = (int)(gen() % 8);
    for (int i = 0; i < n; i++) {
      // Only the first name may be empty. Repeated names are skipped below, since a second set
      // would replace the earlier value and the list would no longer match.
      std::string name = randomString(i == 0);
      bool seen = false;
      for (const auto &p : pairs) {
        seen = seen || p.first == name;
      }
      if (!seen) {
        pairs.emplace_back(name, randomString(true));
      }
    }
    DictPtr d = DictOf(pairs);
    for (bool multiLine : {false, true}) {
      std::string text = Export(d.get(), multiLine);
      for (char c : text) {
        // Holds whether char is signed or not: a high byte is either negative or above 0x7E, and
        // fails both ways.
        ASSERT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << (int)c;
      }
      ASSERT_EQ(PairsOf(Imported(text).get()), pairs) << text;
    }
  }
}

}  // namespace
