/*
 * Checks the dictionary by feeding it text and comparing what comes back, mostly as the complete
 * written form, so an unexpected change to any line shows up. The DictLL tests work on single
 * lines and need no dictionary. The others use a fixture that gives each test a fresh dictionary,
 * an empty message list and its own directory. They load or set entries, read them through typed
 * getters and then write them out. Order matters within a test, because a typed read can fix an
 * entry's type, a getter can create an entry, and a load discards what was there before.
 */
#include "dictionary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "dictionaryInt.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "msg.h"

namespace {

using testSupport::LogCapture;
using testSupport::PostCapture;
using testSupport::RunAsNobody;
using testSupport::TempDir;

// Binary mode keeps carriage returns and line ends as they are on disk. A file that cannot be
// opened gives an empty string, so the comparison in the caller is what fails.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller goes on to load it or change its mode.
  std::ofstream(path, std::ios::binary) << text;
}

class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dict_ = Dictionary_Create();
    // Several tests compare the complete message text, so messages left by an earlier test have to
    // go first.
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    Dictionary_Free(dict_);
    Msg_Reset(FALSE);
  }

  // Returns the dictionary as it would be written to a file. The reported size counts the closing
  // NUL, which is checked and then left out of the result: an empty dictionary gives "\n" here
  // from a size of 2. The buffer belongs to the caller and is released with free.
  std::string Text(Bool encrypt = FALSE) {
    char *buf = NULL;
    size_t size = 0;
    EXPECT_TRUE(Dictionary_WriteToBuffer(dict_, encrypt, &buf, &size));
    std::string text(buf, size - 1);
    EXPECT_EQ(buf[size - 1], '\0');
    free(buf);
    return text;
  }

  // The text belongs to the entry (its convBuffer), so callers must not free it, unlike the
  // results of Dict_GetString and Dict_GetAny.
  const char *Any(const char *name) { return Dictionary_GetAsString(dict_, name); }

  Dictionary *dict_;
  TempDir dir_;
};

// In a quoted value "|" and two hex digits stand for one byte, so |22 gives a double quote. In
// "|7c|7C|zz|4" the first two escapes each become "|", while |zz has no hex digits and |4 has only
// one, so both stay as written.
TEST(DictLLTest, LineGrammar) {
  struct Case {
    const char *line;
    const char *name;  // NULL: defines nothing
    const char *value;
  } cases[] = {
      {"a = \"x|22y\" # comment", "a", "x\"y"},
      {"a=x", "a", "x"},
      {"a=", "a", ""},
      {"  a\t=\t\"spaced value\"\t", "a", "spaced value"},
      {"name.with.dots = \"v\"#c", "name.with.dots", "v"},
      {"a = x\"y", "a", "x\"y"},  // a bare value may hold a double quote
      {"a = \"|7c|7C|zz|4\"", "a", "|||zz|4"},
      {"a = \"x", NULL, NULL},  // no closing quote
      {"= x", NULL, NULL},      // no name
      {"a x", NULL, NULL},      // no "="
      {"a = x y", NULL, NULL},  // two bare words
      {"a = \"x\" y", NULL, NULL},
      {"# comment", NULL, NULL},
      {"   ", NULL, NULL},
  };
  for (const Case &c : cases) {
    char *line;
    char *name;
    char *value;
    // The line is copied and consumed even when it defines nothing. EXPECT_STREQ accepts a NULL
    // expectation only for a NULL result, so those rows also prove that name and value are both
    // NULL, and free takes NULL without harm.
    const char *next = DictLL_UnmarshalLine(c.line, strlen(c.line), &line, &name, &value);
    EXPECT_EQ(next, c.line + strlen(c.line)) << c.line;
    EXPECT_STREQ(line, c.line);
    EXPECT_STREQ(name, c.name) << c.line;
    EXPECT_STREQ(value, c.value) << c.line;
    free(line);
    free(name);
    free(value);
  }
}

TEST(DictLLTest, UnmarshalStopsAtTheLineEnd) {
  const char text[] = "a = 1\r\nb = 2";
  char *line;
  char *name;
  char *value;
  const char *next = DictLL_UnmarshalLine(text, strlen(text), &line, &name, &value);
  EXPECT_STREQ(line, "a = 1");
  EXPECT_STREQ(value, "1");
  // "a = 1" is five bytes and its "\r\n" two more, so the next line starts at offset 7. The line
  // end is consumed but is not part of the returned line.
  EXPECT_EQ(next, text + 7);
  free(line);
  free(name);
  free(value);
  // With no bytes left the result is NULL instead of a next position, which is how a caller
  // reading line by line knows to stop. An empty line in the middle of a text is a different case.
  EXPECT_EQ(DictLL_UnmarshalLine(text, 0, &line, &name, &value), nullptr);
  EXPECT_EQ(line, nullptr);
  // A NUL byte inside a line makes no setting of it.
  const char withNul[] = "a = \"x\0y\"";
  // The length comes from sizeof, less the literal's own terminator, because strlen would stop at
  // the NUL inside the quotes.
  DictLL_UnmarshalLine(withNul, sizeof withNul - 1, &line, &name, &value);
  EXPECT_EQ(name, nullptr);
  free(line);
}

TEST(DictLLTest, MarshalEscapesExactlyTheListedBytes) {
  std::string all;
  // Starts at 1 because the value is passed as a C string, which a zero byte would end.
  for (int b = 1; b < 256; b++) {
    all.push_back((char)b);
  }
  DynBuf buf;
  DynBuf_Init(&buf);
  ASSERT_TRUE(DictLL_MarshalLine(&buf, "n", all.c_str()));
  std::string line(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf));
  DynBuf_Destroy(&buf);
  std::string expected = "n = \"";
  for (int b = 1; b < 256; b++) {
    // Tab is the one control byte written as it is, and bytes from 0x80 up also pass unchanged.
    // For example "#" is 0x23 and becomes |23, while 0x1F becomes |1F. The hex digits are upper
    // case on output, though reading takes either case.
    bool escaped = (b <= 0x1F && b != '\t') || b == '"' || b == '#' || b == '|' || b == 0x7F;
    char hex[4];
    snprintf(hex, sizeof hex, "|%02X", b);
    expected += escaped ? std::string(hex) : std::string(1, (char)b);
  }
  expected += "\"\n";
  EXPECT_EQ(line, expected);
  // And it reads back.
  char *l;
  char *n;
  char *v;
  DictLL_UnmarshalLine(line.data(), line.size(), &l, &n, &v);
  EXPECT_EQ(std::string(v), all);
  free(l);
  free(n);
  free(v);

  DynBuf_Init(&buf);
  // Without a name the text is written raw, with no quotes or escapes, and gets only a line end.
  // That is why "#" survives here, and why an empty text makes an empty line.
  ASSERT_TRUE(DictLL_MarshalLine(&buf, NULL, "# raw"));
  ASSERT_TRUE(DictLL_MarshalLine(&buf, NULL, ""));
  EXPECT_EQ(std::string(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf)), "# raw\n\n");
  DynBuf_Destroy(&buf);
}

// A value read from a line that ends in carriage returns (before "\n" or at
// the end of the text) was written back with "\n" after them and read
// again as another value.
TEST_F(DictionaryTest, CarriageReturnsAtALineEndAreNoPartOfTheValue) {
  // Covers both places for a stray carriage return: two of them before "\n", and one at the end of
  // a text that has no "\n". The second pass loads into the same dictionary and still succeeds,
  // since a load first drops the old entries and so finds no duplicates.
  const std::string text = "a = x\r\r\nb =\r";
  std::string path = dir_.File("crlf.cfg");
  WriteFile(path, text);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile);
    ASSERT_TRUE(fromFile ? Dictionary_Load(dict_, path.c_str(), 0)
                         : Dictionary_LoadFromBuffer(dict_, text.c_str(), 0, FALSE));
    EXPECT_STREQ(Any("a"), "x");
    EXPECT_STREQ(Any("b"), "");
    EXPECT_EQ(Text(), "a = x\nb =\n");
  }
}

TEST_F(DictionaryTest, RoundTripChangesOnlyTheChangedLine) {
  const std::string original = "#!/usr/bin/env tool\n"
                               "# a comment\n"
                               ".encoding = \"UTF-8\"\n"
                               "\n"
                               "  spaced\t=   bare   # trailing comment\n"
                               "quoted = \"a|23b\"\n"
                               "   # indented comment\n"
                               "change.me = \"old\"\n"
                               "TYPED = 17\n"
                               "dup = \"first\"\n"
                               "Dup = \"second\"\n"
                               "last=1";
  std::string path = dir_.File("round.cfg");
  WriteFile(path, original);
  EXPECT_FALSE(Dictionary_Load(dict_, path.c_str(), 0));  // the duplicate
  EXPECT_NE(std::string(Msg_GetMessagesAndReset())
                .find("line 11: Variable \"Dup\" is already "
                      "defined."),
            std::string::npos);
  // A typed read converts the stored text but does not mark the entry modified, so its line is
  // later written exactly as it was read, upper case name and missing quotes included.
  EXPECT_EQ(Dict_GetLong(dict_, 0, "typed"), 17);  // read, not changed
  char *first = Dict_GetString(dict_, NULL, "DUP");
  EXPECT_STREQ(first, "first");
  free(first);
  // The value comes before the name in the setters. Only this line may be rebuilt on writing, with
  // "#" as |23, "|" as |7C and the line feed as |0A.
  Dict_SetString(dict_, "new # value|\n", "change.me");
  ASSERT_TRUE(Dictionary_Write(dict_, path.c_str()));
  std::string expected = original;
  expected.replace(expected.find("change.me = \"old\""), strlen("change.me = \"old\""),
                   "change.me = \"new |23 value|7C|0A\"");
  expected += "\n";  // the last line gets its line end
  EXPECT_EQ(ReadFile(path), expected);

  // The escaped value reads back as it was set.
  Dictionary *again = Dictionary_Create();
  // Still FALSE, because the write kept both duplicate lines.
  EXPECT_FALSE(Dictionary_Load(again, path.c_str(), 0));
  char *value = Dict_GetString(again, NULL, "change.me");
  EXPECT_STREQ(value, "new # value|\n");
  free(value);
  Dictionary_Free(again);
}

// In the first text the last line is a setting, and one empty line separates it from the added
// group, with none between b, c and d. In the second the last line is a comment, and the new
// setting follows it directly. The second load also shows that entries added by setters are
// dropped.
TEST_F(DictionaryTest, NewSettingsFollowAnEmptyLine) {
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, "# header\na = \"1\"\n", 0, FALSE));
  Dict_SetLong(dict_, 5, "b");
  Dict_SetBool(dict_, TRUE, "c");
  Dict_SetDouble(dict_, 0.25, "d");
  EXPECT_EQ(Text(), "# header\na = \"1\"\n\nb = \"5\"\nc = \"TRUE\"\nd = \"0.25\"\n");

  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, "# only a header\n", 0, FALSE));
  Dict_SetString(dict_, "v", "x");
  EXPECT_EQ(Text(), "# only a header\nx = \"v\"\n");
}

TEST_F(DictionaryTest, EmptyDictionaryWritesOneLineEnd) {
  EXPECT_EQ(Text(), "\n");
  // Getter defaults are never written.
  EXPECT_EQ(Dict_GetLong(dict_, 4, "unset"), 4);
  EXPECT_TRUE(Dictionary_NotSet(dict_, "unset"));
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "unset"));
  EXPECT_EQ(Text(), "\n");
  EXPECT_FALSE(Dictionary_NeedSave(dict_));
}

TEST_F(DictionaryTest, VersionEntriesGoToTheTop) {
  Dict_SetString(dict_, "v", "plain");
  const char *version = "3";
  // Dictionary_Set takes the address of the value, so a string is passed as a pointer to its
  // pointer. This entry is set second but written first because of DICT_VERSIONSPEC.
  Dictionary_Set(dict_, &version, DICT_STRING | DICT_VERSIONSPEC, "config.version");
  EXPECT_EQ(Text(), "config.version = \"3\"\nplain = \"v\"\n");
}

TEST_F(DictionaryTest, SyntaxErrorStopsTheLoad) {
  std::string path = dir_.File("bad.cfg");
  WriteFile(path, "a = 1\nthis is wrong\nb = 2\n");
  EXPECT_FALSE(Dictionary_Load(dict_, path.c_str(), 0));
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()),
            "File \"" + path + "\" line 2: Syntax error.\n");
  // Entries read before the bad line stay: a failed load is not rolled back, but nothing after the
  // error is read.
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "a"));
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "b"));
}

TEST_F(DictionaryTest, LoadFailuresAreMessages) {
  EXPECT_FALSE(Dictionary_Load(dict_, dir_.File("absent").c_str(), 0));
  EXPECT_NE(std::string(Msg_GetMessagesAndReset()).find("Unable to get information about file"),
            std::string::npos);
  EXPECT_FALSE(Dictionary_Load(dict_, dir_.path().c_str(), 0));
  EXPECT_EQ(std::string(Msg_GetMessagesAndReset()), "\"" + dir_.path() + "\" is a directory.\n");
  // A NULL path counts as a successful load.
  EXPECT_TRUE(Dictionary_Load(dict_, NULL, 0));
}

TEST_F(DictionaryTest, NarrowingTables) {
  PostCapture posts;
  struct BoolCase {
    const char *text;
    Bool value;
    bool posted;
  } bools[] = {
      {"", TRUE, false},   {"TRUE", TRUE, false}, {"t", TRUE, false},     {"Yes", TRUE, false},
      {"y", TRUE, false},  {"ON", TRUE, false},   {"1", TRUE, false},     {"false", FALSE, false},
      {"F", FALSE, false}, {"no", FALSE, false},  {"n", FALSE, false},    {"Off", FALSE, false},
      {"0", FALSE, false}, {"2", FALSE, true},    {"maybe", FALSE, true},
  };
  for (const BoolCase &c : bools) {
    posts.Clear();
    std::string line = std::string("b=") + c.text;
    Dictionary_SetFromString(dict_, line.c_str());
    // The default passed is the opposite of the expected value, so a getter that merely returned
    // its default would fail. It also shows that bad text does not fall back to the caller's
    // default: "maybe" is read with default TRUE and gives FALSE, along with a posted warning.
    EXPECT_EQ(Dict_GetBool(dict_, !c.value, "b"), c.value) << c.text;
    EXPECT_EQ(!posts.text().empty(), c.posted) << c.text;
    // The name has to be removed before the next row, as Dictionary_SetFromString does not replace
    // an existing entry.
    Dictionary_Unset(dict_, "b");
  }
  struct LongCase {
    const char *text;
    int32 value;
    const char *post;
  } longs[] = {
      {"42", 42, NULL},
      {"-7", -7, NULL},
      {"0x10", 16, NULL},
      {"010", 8, NULL},
      {"2147483647", 2147483647, NULL},
      {"4294967295", -1, NULL},  // the unsigned range wraps as on a 32-bit host
      {"4294967296", -1, "is too large. Using value \"-1\""},
      {"12abc", 12, "is not a valid integer value. Using value \"12\""},
  };
  for (const LongCase &c : longs) {
    posts.Clear();
    std::string line = std::string("n=") + c.text;
    Dictionary_SetFromString(dict_, line.c_str());
    EXPECT_EQ(Dict_GetLong(dict_, 0, "n"), c.value) << c.text;
    if (c.post == NULL) {
      EXPECT_EQ(posts.text(), "") << c.text;
    } else {
      EXPECT_NE(posts.text().find(c.post), std::string::npos) << posts.text();
    }
    Dictionary_Unset(dict_, "n");
  }
  struct TriCase {
    const char *text;
    int32 value;
  } tris[] = {{"TRUE", 1}, {"no", 0}, {"default", -1}, {"DontCare", -1}, {"auto", -1}, {"x", 0}};
  for (const TriCase &c : tris) {
    std::string line = std::string("t=") + c.text;
    Dictionary_SetFromString(dict_, line.c_str());
    // 5 is no valid tristate, so the default cannot be mistaken for a converted value. Unknown
    // text such as "x" gives 0, not -1.
    int32 def = 5;
    EXPECT_EQ(*static_cast<int32 *>(Dictionary_Get(dict_, &def, DICT_TRISTATE, "t")), c.value)
        << c.text;
    Dictionary_Unset(dict_, "t");
  }
  Dictionary_SetFromString(dict_, "d=1.5x");
  posts.Clear();
  // As with integers, the part that could be read is used. The message prints it with six
  // decimals, hence 1.500000.
  EXPECT_DOUBLE_EQ(Dict_GetDouble(dict_, 0, "d"), 1.5);
  EXPECT_NE(posts.text().find("is not a valid floating-point value. Using value "
                              "\"1.500000\""),
            std::string::npos);
}

TEST_F(DictionaryTest, OneNameReadWithTwoTypesGivesTheSecondItsDefault) {
  Dictionary_SetFromString(dict_, "x=TRUE");
  // The first typed read settles the type of an entry loaded as plain text. Later reads with
  // another type do not convert the value, so the long getter and even Dict_GetAny hand back their
  // own defaults.
  EXPECT_EQ(Dict_GetBool(dict_, FALSE, "x"), TRUE);
  EXPECT_EQ(Dict_GetLong(dict_, 9, "x"), 9);
  char *any = Dict_GetAny(dict_, "d", "x");
  EXPECT_STREQ(any, "d");
  free(any);
}

TEST_F(DictionaryTest, SetFromStringAndRestore) {
  PostCapture posts;
  // Only the first "=" separates name and value, so the value is "1=2".
  Dictionary_SetFromString(dict_, "a=1=2");
  EXPECT_STREQ(Any("a"), "1=2");
  Dictionary_SetFromString(dict_, "A=3");
  EXPECT_NE(posts.text().find("Variable \"A\" is already defined."), std::string::npos);
  EXPECT_STREQ(Any("a"), "1=2");
  Dictionary_SetFromString(dict_, "noValue");
  EXPECT_STREQ(Any("noValue"), "");
  // Unlike Dictionary_SetFromString, this replaces an existing entry and makes it one that is
  // saved. "noValue" keeps its level of 2 and so is missing from the text below.
  Dictionary_RestoreFromString(dict_, "a=4");
  EXPECT_STREQ(Any("a"), "4");
  EXPECT_TRUE(Dictionary_NeedSave(dict_));
  EXPECT_EQ(Text(), "a = \"4\"\n");  // level-2 entries are not written
}

TEST_F(DictionaryTest, SetAllUnsetAndIterate) {
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, "p.a = 1\np.b = 2\nq = 3\np.c = \"x\"\n", 0, FALSE));
  // This read gives p.c the string type, which is why Dictionary_SetAll with DICT_LONG passes it
  // over although the prefix matches. p.a and p.b have no type yet and are both set, and q lacks
  // the prefix.
  char *c = Dict_GetString(dict_, NULL, "p.c");
  EXPECT_STREQ(c, "x");
  free(c);
  int32 seven = 7;
  Dictionary_SetAll(dict_, "p.", DICT_LONG, &seven);
  EXPECT_EQ(Dict_GetLong(dict_, 0, "p.a"), 7);
  EXPECT_EQ(Dict_GetLong(dict_, 0, "p.b"), 7);
  EXPECT_STREQ(Any("q"), "3");
  Dictionary_Unset(dict_, "p.b");
  // Removing a name that does not exist is harmless. The name is built from a format string here.
  Dict_Unset(dict_, "%s", "nothing");
  EXPECT_EQ(Text(), "p.a = \"7\"\nq = 3\np.c = \"x\"\n");
  std::string seen;
  // Indexes start at 0 and follow creation order, with no gap left by the removed p.b. The return
  // value is the number of callback calls.
  int calls = Dictionary_Iterate(
      dict_,
      [](const char *name, const char *value, int index, void *data) {
        *static_cast<std::string *>(data) += std::to_string(index) + name + "=" + value + ";";
      },
      &seen, FALSE);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen, "0p.a=7;1q=3;2p.c=x;");
  EXPECT_EQ(Dictionary_NumberOfEntries(dict_), 3);
}

TEST_F(DictionaryTest, MarshallFlatForm) {
  Dict_SetString(dict_, "v", "a");
  Dict_SetString(dict_, NULL, "n");
  EXPECT_EQ(Dict_GetBool(dict_, TRUE, "g"), TRUE);
  char *buf;
  size_t size;
  Dictionary_Marshall(dict_, &buf, &size);
  // Each entry is its name and a NUL, then a flag byte. Flag 0 is followed by the value and a NUL,
  // while flag 1 marks a NULL string and nothing follows. So "a" takes 5 bytes, "n" takes 3 and
  // "g" takes 8, 16 in all. The boolean is written in lower case here, unlike in a file.
  EXPECT_EQ(std::string(buf, size), std::string("a\0\0v\0n\0\1g\0\0true\0", 16));
  free(buf);
  Dictionary_MarshallModified(dict_, &buf, &size);
  // The getter default "g" is not a modification, so only the first 8 bytes remain.
  EXPECT_EQ(std::string(buf, size), std::string("a\0\0v\0n\0\1", 8));
  free(buf);
  Dictionary *empty = Dictionary_Create();
  Dictionary_Marshall(empty, &buf, &size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buf, nullptr);
  Dictionary_Free(empty);
}

TEST_F(DictionaryTest, SecretNamesAreNeverLogged) {
  Dict_SetString(dict_, "s3cret", "dataFileKey");
  Dict_SetString(dict_, "hidden", "disk.KEY");
  Dict_SetString(dict_, "shown", ".key");  // too short to be a secret name
  Dict_SetLong(dict_, 3, "n");
  LogCapture capture;
  Dictionary_LogNotDefault(dict_);
  // Name matching ignores case, so disk.KEY is hidden like dataFileKey. The line is still logged,
  // with the value replaced.
  EXPECT_TRUE(capture.Logged("DICT               dataFileKey = <not printed>\n"));
  EXPECT_TRUE(capture.Logged("DICT                  disk.KEY = <not printed>\n"));
  EXPECT_TRUE(capture.Logged("DICT                      .key = shown\n"));
  EXPECT_TRUE(capture.Logged("DICT                         n = 3\n"));
  EXPECT_FALSE(capture.Logged("s3cret"));
  EXPECT_FALSE(capture.Logged("hidden"));
}

TEST_F(DictionaryTest, UpdateMergesAndKeepsSecrets) {
  Dictionary *src = Dictionary_Create();
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, "a = 1\nb = \"x\"\n", 2, FALSE));
  ASSERT_TRUE(Dictionary_LoadFromBuffer(src, "a = 2\nc = 3\n", 2, FALSE));
  Dictionary_Update(dict_, src);
  EXPECT_STREQ(Any("a"), "2");
  EXPECT_STREQ(Any("c"), "3");

  // In an encrypted dictionary, a plain entry never replaces a secret one
  // nor adds a new one.
  int marker;
  // The address of a local stands in for a key safe, since a non-NULL pointer is what makes the
  // dictionary count as encrypted. It must be NULL again before TearDown frees the dictionary,
  // because it does not point to a real key safe.
  dict_->keySafe = reinterpret_cast<KeySafe *>(&marker);
  ASSERT_TRUE(Dictionary_LoadFromBuffer(src, "b = \"plain\"\nd = 4\n", 2, FALSE));
  Dictionary_Update(dict_, src);
  EXPECT_STREQ(Any("b"), "x");
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "d"));
  // A plain entry is seen only through the plain accessors.
  Dict_SetStringPlain(dict_, "p", "plainName");
  // The ordinary lookup hides entries marked dontEncrypt while a key safe is present, so the name
  // looks undefined although the entry exists.
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "plainName"));
  char *plain = Dict_GetStringPlain(dict_, NULL, "plainName");
  EXPECT_STREQ(plain, "p");
  free(plain);
  dict_->keySafe = NULL;
  Dictionary_Free(src);
}

TEST_F(DictionaryTest, FileHeaderAndExecPath) {
  const char *const header[] = {"# one", "# two", NULL};
  ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, "a = 1\n", 0, FALSE));
  Dictionary_SetFileHeader(header, dict_);
  // Setting the same header again must not add its lines a second time.
  Dictionary_SetFileHeader(header, dict_);
  EXPECT_EQ(Text(), "# one\n# two\na = 1\n");
  EXPECT_TRUE(Dictionary_SetExecPath(dict_, "/bin/tool"));
  // An existing "#!" line is kept even when the path differs, and FALSE reports that nothing was
  // changed.
  EXPECT_FALSE(Dictionary_SetExecPath(dict_, "/bin/other"));
  EXPECT_EQ(Text(), "#!/bin/tool\n# one\n# two\na = 1\n");

  std::string path = dir_.File("exec");
  WriteFile(path, "x");
  // The mode is set explicitly because the mode at creation depends on the umask. From 0640, owner
  // and group can read and gain execute permission, while others have no access and gain none,
  // which gives 0750.
  chmod(path.c_str(), 0640);
  EXPECT_TRUE(Dictionary_MakeExecutable(path.c_str()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(Dictionary_MakeExecutable(dir_.File("absent").c_str()));
}

TEST_F(DictionaryTest, StringEnum) {
  PostCapture posts;
  const char *const choices[] = {"red", "green", NULL};
  Dict_SetString(dict_, "green", "c");
  char *v = Dict_GetStringEnum(dict_, "red", choices, "c");
  EXPECT_STREQ(v, "green");
  free(v);
  Dict_SetString(dict_, "blue", "c");
  v = Dict_GetStringEnum(dict_, "red", choices, "c");
  EXPECT_STREQ(v, "red");
  free(v);
  EXPECT_NE(posts.text().find("Value \"blue\" for variable \"c\" is not a valid value. "
                              "Using value \"red\"."),
            std::string::npos);
  // A NULL default is allowed, and is returned as NULL when the stored value is not among the
  // choices.
  EXPECT_EQ(Dict_GetStringEnum(dict_, NULL, choices, "c"), nullptr);
}

TEST_F(DictionaryTest, DeriveFileName) {
  Dict_SetString(dict_, "disk.log", "log.file");
  Dict_SetString(dict_, "/abs/name", "abs");
  // The two name parts are joined with a dot to look up "log.file". A relative value is placed in
  // the directory of the configuration file, an absolute one is returned unchanged, and a NULL
  // second part means the first is the complete name.
  char *p = Dictionary_DeriveFileName(dict_, "/dir/cfg.vmx", "log", "file");
  EXPECT_STREQ(p, "/dir/disk.log");
  free(p);
  p = Dictionary_DeriveFileName(dict_, "/dir/cfg.vmx", "abs", NULL);
  EXPECT_STREQ(p, "/abs/name");
  free(p);
  EXPECT_EQ(Dictionary_DeriveFileName(dict_, "/dir/cfg.vmx", "none", NULL), nullptr);
}

TEST_F(DictionaryTest, WriteReplacesTheFileInOneStep) {
  std::string path = dir_.File("w.cfg");
  WriteFile(path, "old = \"1\"\n");
  // An uncommon mode, so that a new file with ordinary default permissions would not pass the
  // check below. The old setting disappears because this dictionary never loaded the file.
  chmod(path.c_str(), 0604);
  Dict_SetString(dict_, "2", "new");
  ASSERT_TRUE(Dictionary_Write(dict_, path.c_str()));
  EXPECT_EQ(ReadFile(path), "new = \"2\"\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);  // the old file's permissions

  // Through a symbolic link the target is replaced and the link stays.
  std::string target = dir_.File("target.cfg");
  std::string link = dir_.File("link.cfg");
  WriteFile(target, "t = 1\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(Dictionary_WriteSync(dict_, link.c_str()));
  EXPECT_EQ(ReadFile(target), "new = \"2\"\n");
  struct stat lst;
  // lstat looks at the link itself, where stat would follow it to the target.
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  // Nothing else is left in the directory.
  int entries = 0;
  for (const char *name : {"w.cfg", "target.cfg", "link.cfg"}) {
    entries += access(dir_.File(name).c_str(), F_OK) == 0;
  }
  EXPECT_EQ(entries, 3);
  std::string listing;
  // The -A option also lists names starting with a dot, so a leftover temporary file would show
  // up. Into a pipe, ls prints one name per line, in sorted order.
  FILE *ls = popen(("ls -A '" + dir_.path() + "'").c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, ls) != NULL) {
    listing += buf;
  }
  pclose(ls);
  EXPECT_EQ(listing, "link.cfg\ntarget.cfg\nw.cfg\n");
}

TEST_F(DictionaryTest, FailedWriteLeavesTheOldFile) {
  std::string sub = dir_.File("locked");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string path = sub + "/c.cfg";
  WriteFile(path, "keep = \"me\"\n");
  // Everyone may write the file itself, so an implementation that fell back to overwriting it in
  // place would succeed here and be caught.
  chmod(path.c_str(), 0666);
  Dict_SetString(dict_, "v", "x");
  Dictionary *dict = dict_;
  // The outcome is passed back as a code: 0 for the expected failure, 1 if the write succeeded and
  // 2 if the message was a different one.
  int code = RunAsNobody([dict, path]() {
    // The file is writable, its directory is not: no new file can be made.
    if (Dictionary_Write(dict, path.c_str())) {
      return 1;
    }
    std::string messages = Msg_GetMessagesAndReset();
    return messages.find("Cannot open configuration file") != std::string::npos ? 0 : 2;
  });
  // Without the right to change user the directory's permissions cannot be tested, so the test is
  // skipped instead of failing.
  if (code == testSupport::kChildCannotSetUp) {
    GTEST_SKIP() << "cannot change user";
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(path), "keep = \"me\"\n");
}

}  // namespace
