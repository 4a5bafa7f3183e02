/*
 * Feeds small descriptor texts through a real file and checks what the open makes of them. A test
 * writes a text, calls the fixture's Open, then reads the parsed fields from desc_, the opened
 * extents from extents_ and the calls that fakeExtents recorded. Tests of refused texts check the
 * kind of the error and also the logged reason, because many different faults share one kind.
 * Others go the whole way round: they change nothing but write the descriptor back and compare or
 * search the new text. The last test calls the line splitter directly on a buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "descriptorTestFixture.h"
#include "logCapture.h"

namespace {

// Besides using the optional header keys, the text is untidy on purpose: genFilePath stands before
// the extents, the second extent is in lower case with a tab and a double space, and the zero
// extent has nothing after its type. Changing a line here also means changing kFullRewrite and the
// values in EveryKeyParses.
const char kFullText[] = "# Disk DescriptorFile\n"
                         "version=1\n"
                         "CID=12345678\n"
                         "parentCID=ffffffff\n"
                         "createType=\"twoGbMaxExtentSparse\"\n"
                         "UUID=\"60 00 C2 9a 4b 5c 6d 7e-8f 90 a1 b2 c3 d4 e5 f6\"\n"
                         "keyID=0000abcd\n"
                         "parentFileNameHint=\"parent.dsk\"\n"
                         "genFilePath=\"disk.gen\"\n"
                         "\n"
                         "# Extent description\n"
                         "RW 100 FLAT \"disk-f001.dsk\" 0\n"
                         "rdonly\t50  sparse \"disk-s001.dsk\"\n"
                         "NOACCESS 10 ZERO\n"
                         "\n"
                         "# The Disk Data Base\n"
                         "#DDB\n"
                         "\n"
                         "ddb.adapterType = \"ide\"\n"
                         "ddb.geometry.cylinders = \"16\"\n"
                         "ddb.virtualHWVersion = \"4\"\n";

// The rewrite of kFullText: header order, the empty rest of the zero
// extent, the generation lines, the 29-byte trailer and the database lines
// newest first.
const char kFullRewrite[] = "# Disk DescriptorFile\n"
                            "version=1\n"
                            "CID=12345678\n"
                            "parentCID=ffffffff\n"
                            "createType=\"twoGbMaxExtentSparse\"\n"
                            "UUID=\"60 00 C2 9a 4b 5c 6d 7e-8f 90 a1 b2 c3 d4 e5 f6\"\n"
                            "keyID=0000abcd\n"
                            "parentFileNameHint=\"parent.dsk\"\n"
                            "# Extent description\n"
                            "RW 100 FLAT \"disk-f001.dsk\" 0\n"
                            "RDONLY 50 SPARSE \"disk-s001.dsk\"\n"
                            "NOACCESS 10 ZERO \n"
                            "\n"
                            "# Generation File\n"
                            "genFilePath=\"disk.gen\"\n"
                            "\n"
                            "# The Disk Data Base \n"
                            "#DDB\n"
                            "\n"
                            "ddb.virtualHWVersion = \"4\"\n"
                            "ddb.geometry.cylinders = \"16\"\n"
                            "ddb.adapterType = \"ide\"\n";

// Puts a carriage return before each newline, so "a\nb" becomes "a\r\nb". The input must use bare
// newlines: one that already ends in CRLF would get a second carriage return.
std::string WithCRLF(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Looks a database entry up by its key without the "ddb." prefix. The string from DDBGet belongs
// to the caller, hence the copy and the free; a missing entry gives NULL, which reads as "(none)"
// here so that a failed comparison shows it plainly.
std::string Value(DescriptorInfo *desc, const char *id) {
  char *v = DDBGet(desc->ddb, id);
  std::string s = v != NULL ? v : "(none)";
  free(v);
  return s;
}

class DescriptorParseTest : public DescriptorTest {
 protected:
  // Opens `text` as a descriptor file of its own, then rewrites it.
  std::string Rewrite(const std::string &text) {
    std::string path = Path("disk.dsk");
    WriteFile(path, text);
    // The fatal ASSERT macros need a function that returns void, so a failed open is recorded here
    // and the empty string returned; the caller's comparison then fails too, without touching a
    // null desc_.
    EXPECT_EQ(Open(path), 0u);
    if (desc_ == NULL) {
      return "";
    }
    // Parsing a complete text leaves the flag clear, so it is raised by hand to make the
    // descriptor due for writing. The check after the write shows that a successful write clears
    // it again.
    desc_->hasChanged = TRUE;
    EXPECT_EQ(DescriptorWrite(desc_, extents_), 0u);
    EXPECT_FALSE(desc_->hasChanged);
    return ReadFile(path);
  }
};

// Opens with the lock flag so that the loop below can show the flag is taken off before the
// extents are opened.
TEST_F(DescriptorParseTest, EveryKeyParses) {
  WriteFile(Path("disk.dsk"), kFullText);
  ASSERT_EQ(Open(Path("disk.dsk"), DISKLIB_OPEN_LOCK), 0u);
  EXPECT_EQ(desc_->type, DESCRIPTOR_NORMAL);
  EXPECT_EQ(desc_->offset, 0u);
  EXPECT_EQ(desc_->version, 1);
  EXPECT_EQ(desc_->CID, 0x12345678u);
  EXPECT_EQ(desc_->parentCID, 0xFFFFFFFFu);
  EXPECT_EQ(desc_->createType, CREATETYPE_2GBMAXEXTENTSPARSE);
  EXPECT_STREQ(desc_->uuid, "60 00 C2 9a 4b 5c 6d 7e-8f 90 a1 b2 c3 d4 e5 f6");
  // Key ids are hexadecimal like the CIDs: "0000abcd" is 0xABCD.
  EXPECT_EQ(desc_->keyID, 0xABCDu);
  EXPECT_STREQ(desc_->parentFileNameHint, "parent.dsk");
  EXPECT_STREQ(desc_->genFilePath, "disk.gen");
  EXPECT_FALSE(desc_->hasChanged);
  EXPECT_EQ(Value(desc_, "adapterType"), "ide");
  EXPECT_EQ(Value(desc_, "geometry.cylinders"), "16");
  EXPECT_EQ(Value(desc_, "virtualHWVersion"), "4");

  ASSERT_EQ(desc_->numExtents, 3);
  EXPECT_EQ(desc_->extentDescriptor[1].type, TYPE_SPARSE);
  EXPECT_EQ(desc_->extentDescriptor[1].perm, PERM_RDONLY);
  // "NOACCESS 10 ZERO" has no text after its type, which is kept as a null pointer and not as an
  // empty string. The fake records it as "(null)".
  EXPECT_EQ(desc_->extentDescriptor[2].extentLine, nullptr);

  // The extents open in order, each at the sum of the sizes before it, in
  // the descriptor's directory, without the lock flag.
  ASSERT_EQ(fakeExtents.opens.size(), 3u);
  // Running sums of the lengths: 0, then 0 + 100 = 100, then 100 + 50 = 150.
  const uint64 starts[] = {0, 100, 150};
  const uint64 lengths[] = {100, 50, 10};
  const char *lines[] = {"\"disk-f001.dsk\" 0", "\"disk-s001.dsk\"", "(null)"};
  // The opened extents hang off the link as a singly linked list in descriptor order. The loop
  // walks it beside the recorded calls, and the null check after it shows that no fourth node
  // follows.
  LinkExtent *node = static_cast<LinkExtent *>(extents_->clientData);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fakeExtents.opens[i].startSector, starts[i]);
    EXPECT_EQ(fakeExtents.opens[i].length, lengths[i]);
    EXPECT_EQ(fakeExtents.opens[i].extentLine, lines[i]);
    EXPECT_EQ(fakeExtents.opens[i].directory, dir_.path());
    EXPECT_EQ(fakeExtents.opens[i].flags & DISKLIB_OPEN_LOCK, 0u);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->length, lengths[i]);
    EXPECT_EQ(node->perm, desc_->extentDescriptor[i].perm);
    node = node->next;
  }
  EXPECT_EQ(node, nullptr);
}

// The rewrite normalises as well as reorders: "rdonly\t50  sparse" comes back as "RDONLY 50
// SPARSE", with single spaces and upper case keywords.
TEST_F(DescriptorParseTest, RewriteIsByteExact) {
  EXPECT_EQ(Rewrite(kFullText), kFullRewrite);
}

// The expected text has bare newlines, so the carriage returns must neither end up in a value nor
// survive the write.
TEST_F(DescriptorParseTest, CRLFTextReadsLikeLFText) {
  EXPECT_EQ(Rewrite(WithCRLF(kFullText)), kFullRewrite);
}

// Absent CIDs are written as eight zeros, while absent UUID, key id and generation lines are left
// out altogether. An absent parent hint leaves a blank line in its place, and the database heading
// is written even with no entries.
TEST_F(DescriptorParseTest, RewriteWithoutOptionalLinesHasEmptyHintLine) {
  EXPECT_EQ(Rewrite("version=2\ncreateType=\"custom\"\nRW 8 ZERO\n"),
            "# Disk DescriptorFile\nversion=2\nCID=00000000\nparentCID=00000000\n"
            "createType=\"custom\"\n\n# Extent description\nRW 8 ZERO \n"
            "\n# The Disk Data Base \n#DDB\n\n");
}

struct ParseErrorCase {
  const char *lines;  // added to "version=1\nRW 10 ZERO\n"
  DiskLibErrorType kind;
  const char *reason;
};

// The base text is valid by itself, so the added lines alone cause the failure. A repeat is
// refused even when both values agree, as with "version=1", which the base already holds. The
// older "ddb." spellings of create type and parent count as the same field as the header ones.
// "CID=123456789" has nine hex digits, one more than 32 bits can hold.
const ParseErrorCase kParseErrors[] = {
    {"RW 100 BOGUS \"x.dsk\"\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
    {"RW -5 FLAT \"x.dsk\" 0\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
    {"ddb.a = \"open\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
    {"version=1\n", DISKLIBERR_INVALIDDISK, "Multiple descriptor versions specified."},
    {"version=2\n", DISKLIBERR_INVALIDDISK, "Multiple descriptor versions specified."},
    {"CID=1\nCID=2\n", DISKLIBERR_INVALIDDISK, "Multiple CIDs specified."},
    {"CID=zz\n", DISKLIBERR_INVALIDDISK, "CID invalid"},
    {"parentCID=1\nparentCID=2\n", DISKLIBERR_INVALIDDISK, "Multiple parentCIDs specified."},
    {"parentCID=zz\n", DISKLIBERR_INVALIDDISK, "parent CID invalid"},
    {"createType=\"custom\"\ncreateType=\"custom\"\n", DISKLIBERR_INVALIDDISK,
     "Multiple create types specified."},
    {"createType=\"custom\"\nddb.createType=\"custom\"\n", DISKLIBERR_INVALIDDISK,
     "Multiple create types specified."},
    {"createType=\"bogus\"\n", DISKLIBERR_INVALIDDISK, "Unknown create type."},
    {"parentFileNameHint=\"a\"\nddb.parentFileName=\"b\"\n", DISKLIBERR_INVALIDDISK,
     "Multiple parents specified."},
    {"parentFileNameHint=\"a\rb\"\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
    {"keyID=1\nkeyID=2\n", DISKLIBERR_INVALIDDISK, "Multiple key IDs specified."},
    {"encryptionKeys=\"tarnex:key/list/(\"\n", DISKLIBERR_KEYSAFE,
     "Error parsing encryption keys."},
    // A safe that reads but that no key opens.
    {"encryptionKeys=\"tarnex:key/list/()\"\n", DISKLIBERR_NEEDKEY,
     " Encryption key not available."},
    {"UUID=\"0123456789abcdef\"\nUUID=\"0123456789abcdef\"\n", DISKLIBERR_INVALIDDISK,
     "Multiple UUIDs specified."},
    {"UUID=\"0123456789abcde\"\n", DISKLIBERR_INVALIDDISK, "The specified UUID is too short."},
    // A number field that is not wholly a number is no number: the size
    // makes the line no extent line, the ids are invalid.
    {"RW 2A48 FLAT \"x.dsk\" 0\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
    {"RW 0x10 ZERO\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
    {"CID=1234abcz\n", DISKLIBERR_INVALIDDISK, "CID invalid"},
    {"CID=123456789\n", DISKLIBERR_INVALIDDISK, "CID invalid"},
    {"parentCID=0x1234\n", DISKLIBERR_INVALIDDISK, "parent CID invalid"},
    {"parentCID=\"ffffffff ff\"\n", DISKLIBERR_INVALIDDISK, "parent CID invalid"},
    {"keyID=12zz\n", DISKLIBERR_INVALIDDISK, "Key ID invalid."},
};

// The base text holds a good extent, yet no extent open is recorded: the whole text must parse
// before the first extent is touched.
TEST_F(DescriptorParseTest, ParseErrorsFailTheOpenWithTheirReason) {
  for (const ParseErrorCase &c : kParseErrors) {
    SCOPED_TRACE(c.lines);
    WriteFile(Path("bad.dsk"), std::string("version=1\nRW 10 ZERO\n") + c.lines);
    // A fresh capture for each case, so that a reason logged by an earlier case cannot satisfy
    // this one.
    testSupport::LogCapture log;
    DiskLibError err = Open(Path("bad.dsk"));
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), c.kind);
    EXPECT_EQ(desc_, nullptr);
    EXPECT_TRUE(
        log.Logged(std::string("DISKLIB-DSCPTR: Failed to parse descriptor file in normal mode: ") +
                   c.reason + "\n"))
        << log.logs();
    EXPECT_EQ(fakeExtents.opens.size(), 0u);
  }
}

struct VersionCase {
  const char *text;
  DiskLibErrorType kind;
  const char *reason;
};

// A first "version=" line that does not read is no normal descriptor at
// all, so the version errors show on texts whose first version is 0.
const VersionCase kVersionCases[] = {
    {"version=0\nRW 1 ZERO\nversion=abc\n", DISKLIBERR_INVALIDDISK, "Invalid version string."},
    {"version=0\nRW 1 ZERO\nversion=1x\n", DISKLIBERR_INVALIDDISK, "Invalid version string."},
    {"version=3\nRW 1 ZERO\n", DISKLIBERR_UNSUPPORTEDDISKVERSION, "Descriptor version too new."},
    {"version=0\nRW 1 ZERO\nversion=7\n", DISKLIBERR_UNSUPPORTEDDISKVERSION,
     "Descriptor version too new."},
};

// A version of 0 counts as not yet set, so the later "version=" line is parsed and not refused as
// a repeat. Text that is no number makes the disk invalid, whereas a readable number above 2 is
// reported as an unsupported version.
TEST_F(DescriptorParseTest, VersionErrors) {
  for (const VersionCase &c : kVersionCases) {
    SCOPED_TRACE(c.text);
    WriteFile(Path("v.dsk"), c.text);
    testSupport::LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("v.dsk"))), c.kind);
    EXPECT_TRUE(log.Logged(std::string("in normal mode: ") + c.reason + "\n")) << log.logs();
  }
}

TEST_F(DescriptorParseTest, VersionOneAndTwoOpen) {
  for (const char *text : {"version=1\nRW 1 ZERO\n", "version=2\nRW 1 ZERO\n"}) {
    WriteFile(Path("v.dsk"), text);
    EXPECT_EQ(Open(Path("v.dsk")), 0u) << text;
  }
}

// Covers the accepted spellings: blanks around a value, quotes, mixed case hex digits, leading
// zeros and tabs between extent fields. Note the two outcomes for key ids: "zz" has no digit at
// all and leaves 0, while "12zz" in kParseErrors starts as a number and is refused.
TEST_F(DescriptorParseTest, WholeNumbersInEveryFormTheWriterUses) {
  WriteFile(Path("n.dsk"), "version=2 \nCID=\"0000ABcd\"\nparentCID= ffffffff\nkeyID=zz\n"
                           "RW\t007  ZERO\n");
  ASSERT_EQ(Open(Path("n.dsk"), DISKLIB_OPEN_NO_IO), 0u);
  EXPECT_EQ(desc_->version, 2);
  EXPECT_EQ(desc_->CID, 0xABCDu);
  EXPECT_EQ(desc_->parentCID, 0xFFFFFFFFu);
  EXPECT_EQ(desc_->keyID, 0u);  // a key id that is no number at all is none
  ASSERT_EQ(desc_->numExtents, 1);
  EXPECT_EQ(desc_->extentDescriptor[0].size, 7u);
}

// The line is far shorter than the line bound, so the refusal comes from the limit on the UUID
// itself.
TEST_F(DescriptorParseTest, TooLongUUIDIsRefused) {
  WriteFile(Path("u.dsk"), "version=1\nRW 1 ZERO\nUUID=\"" + std::string(252, 'a') + "\"\n");
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("u.dsk"))), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("The specified UUID is too long."));
}

TEST_F(DescriptorParseTest, TextWithoutExtentsIsNoDisk) {
  WriteFile(Path("e.dsk"), "version=1\nCID=1\n");
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("e.dsk"))), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("in normal mode: Descriptor file contains no extents.\n"));
}

// Lines up to the longest the writer stores, with either line end, are read
// whole.
TEST_F(DescriptorParseTest, LinesUpToTheBoundAreReadWhole) {
  std::string prefix = "ddb.long = \"";
  for (size_t length : {(size_t)2046, (size_t)2100, kDescriptorMaxLineLength}) {
    for (const char *end : {"\n", "\r\n"}) {
      SCOPED_TRACE(length);
      // The prefix takes 12 characters and the closing quote 1, so a length of 2046 leaves 2033
      // for the value. The line end is not counted in the length. The entry after the long line
      // shows that reading resumes at the right place.
      std::string value(length - prefix.size() - 1, 'v');
      WriteFile(Path("l.dsk"), std::string("version=1\nRW 1 ZERO\n") + prefix + value + "\"" + end +
                                   "ddb.after = \"1\"\n");
      ASSERT_EQ(Open(Path("l.dsk")), 0u);
      EXPECT_EQ(Value(desc_, "long"), value);
      EXPECT_EQ(Value(desc_, "after"), "1");
      // The next round reuses the same path and the same fixture members.
      Close();
    }
  }
}

// The 13 taken off are the 12 characters before the value and the closing quote, so the first
// length is just one past the bound. The extent comes after the long line on purpose: a reader
// that stopped there would report a text without extents, which has the same error kind, so only
// the logged reason tells the two apart.
TEST_F(DescriptorParseTest, OverlongLineFailsTheOpenInsteadOfEndingTheText) {
  for (size_t length : {kDescriptorMaxLineLength + 1, 3 * kDescriptorMaxLineLength}) {
    SCOPED_TRACE(length);
    WriteFile(Path("l.dsk"),
              "version=1\nddb.long = \"" + std::string(length - 13, 'v') + "\"\nRW 1 ZERO\n");
    testSupport::LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("l.dsk"))), DISKLIBERR_INVALIDDISK);
    EXPECT_TRUE(log.Logged("Descriptor line too long or unreadable."));
  }
}

TEST_F(DescriptorParseTest, OlderCreateTypeFormMovesToTheHeader) {
  std::string out = Rewrite("version=1\nRW 1 ZERO\nddb.createType = \"monolithicFlat\"\n");
  EXPECT_EQ(desc_->createType, CREATETYPE_MONOLITHICFLAT);
  // The header form has no blanks around the equals sign, so this search cannot match a line in
  // the database form, "ddb.createType = ".
  EXPECT_NE(out.find("createType=\"monolithicFlat\"\n"), std::string::npos);
  EXPECT_EQ(out.find("ddb.createType"), std::string::npos);
}

// The flag is set by the parse alone, so the next write stores the parent in its header form.
TEST_F(DescriptorParseTest, OlderParentFormMovesToTheHeaderAndMarksChanged) {
  WriteFile(Path("p.dsk"), "version=1\nRW 1 ZERO\nddb.parentFileName = \"base.dsk\"\n");
  ASSERT_EQ(Open(Path("p.dsk")), 0u);
  EXPECT_STREQ(desc_->parentFileNameHint, "base.dsk");
  EXPECT_TRUE(desc_->hasChanged);
}

TEST_F(DescriptorParseTest, MissingCreateTypeDefaultsAndIsStoredAtTheNextWrite) {
  WriteFile(Path("d.dsk"), "version=1\nRW 1 ZERO\n");
  ASSERT_EQ(Open(Path("d.dsk")), 0u);
  EXPECT_EQ(desc_->createType, CREATETYPE_2GBMAXEXTENTSPARSE);
  EXPECT_TRUE(desc_->hasChanged);
  // Written directly and not through Rewrite, which would raise hasChanged itself and hide whether
  // the default did so.
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);
  EXPECT_NE(ReadFile(Path("d.dsk")).find("createType=\"twoGbMaxExtentSparse\"\n"),
            std::string::npos);
}

// The value runs from the first quote to the last one on the line, and blanks after it are
// ignored. Inner quotes are neither escaped nor unescaped, so 'it''s' keeps both of its middle
// quotes, and the text is written back as it was read.
TEST_F(DescriptorParseTest, QuotedValueKeepsInnerQuotes) {
  std::string out =
      Rewrite("version=1\nRW 1 ZERO\nddb.comment = \"say \"hi\" now\"  \nddb.single='it''s'\n");
  EXPECT_EQ(Value(desc_, "comment"), "say \"hi\" now");
  EXPECT_EQ(Value(desc_, "single"), "it''s");
  EXPECT_NE(out.find("ddb.comment = \"say \"hi\" now\"\n"), std::string::npos);
}

// An unknown key does not fail the open, but it is not kept either: the next write loses the line.
TEST_F(DescriptorParseTest, UnrecognisedKeysAreLoggedAndDropped) {
  testSupport::LogCapture log;
  std::string out = Rewrite("version=1\nRW 1 ZERO\nfoo = bar\n");
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR: Unrecognized ddb entry. ID='foo' Val='bar'\n"));
  EXPECT_EQ(out.find("foo"), std::string::npos);
}

// Unlike the version, the CIDs and the UUID, a repeated genFilePath is no error; the later value
// replaces the earlier one.
TEST_F(DescriptorParseTest, LaterGenFilePathWins) {
  WriteFile(Path("g.dsk"), "version=1\nRW 1 ZERO\ngenFilePath=\"a\"\ngenFilePath=\"b\"\n");
  ASSERT_EQ(Open(Path("g.dsk")), 0u);
  EXPECT_STREQ(desc_->genFilePath, "b");
}

// The name in the extent line is replaced by the descriptor's own file name, quotes included, so a
// disk that was renamed still finds its data.
TEST_F(DescriptorParseTest, MonolithicSparseAlwaysOpensItsOwnFile) {
  WriteFile(Path("mono.dsk"),
            "version=1\ncreateType=\"monolithicSparse\"\nRW 1 SPARSE \"other.dsk\"\n");
  ASSERT_EQ(Open(Path("mono.dsk")), 0u);
  ASSERT_EQ(fakeExtents.opens.size(), 1u);
  EXPECT_EQ(fakeExtents.opens[0].extentLine, "\"mono.dsk\"");
}

// The line parses as an extent, and the failure comes from its type. The zero extent before it
// must not be left open.
TEST_F(DescriptorParseTest, ThirdPartyExtentFailsWithAnError) {
  WriteFile(Path("t.dsk"), "version=1\nRW 1 ZERO\nRW 5 V2I \"image.v2i\"\n");
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("t.dsk"))), DISKLIBERR_THIRDPARTY);
  EXPECT_EQ(fakeExtents.open, 0);
}

// The extents open in order, so at least one is already open when the failure strikes; the count
// of open extents must return to zero.
TEST_F(DescriptorParseTest, FailedExtentOpenClosesTheOthers) {
  WriteFile(Path("f.dsk"), "version=1\nRW 1 ZERO\nRW 1 ZERO\nRW 1 ZERO\n");
  fakeExtents.failAt = 2;
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("f.dsk"))), DISKLIBERR_FILENOTFOUND);
  EXPECT_EQ(fakeExtents.open, 0);
  EXPECT_TRUE(
      log.Logged("DISKLIB-DSCPTR: Failed to open extents for descriptor file in normal mode\n"));
}

// A carriage return ends a line just as a newline does, so "a\r\n" yields "a\r" and then a line
// holding only "\n". Text after the last terminator still comes back as a line, here "c". The
// returned lines are heap strings that the caller frees.
TEST(BufferGetLine, KeepsTerminatorsAndSplitsCRLF) {
  const char text[] = "a\r\nb\nc";
  // The two pointers are the read position and the end of the text; the end leaves out the
  // terminating zero byte, which would otherwise be read as part of the last line.
  BufferGetLineData data = {text, text + strlen(text)};
  std::vector<std::string> lines;
  char *line;
  while (BufferGetLine(&data, &line) == StdIO_Success) {
    lines.push_back(line);
    free(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "\n", "b\n", "c"}));
}

}  // namespace
