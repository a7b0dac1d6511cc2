/*
 * Feeds hand-written and random text to the CSV reader, header lookup and writer, and checks the
 * rows, error codes, line numbers and offsets that come out. Reader::next has three outcomes the
 * tests depend on: an error, false at the end of the input, or true with the Record refilled.
 * Table tests use read_all, which loops over next and copies the rows out; tests of views and
 * lines call next themselves. Writer output goes back through read_all to show that nothing is
 * lost.
 */
#include "foundation/src/csv/csv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace foundation::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// An error drops the rows read so far, so a caller gets the whole document or nothing. to_strings
// copies each record because the same Record is refilled on the next turn.
std::expected<Rows, Error> read_all(std::string_view text, Options options = {}) {
  Reader reader(text, options);
  Record record;
  Rows rows;
  for (;;) {
    auto r = reader.next(record);
    if (!r) return std::unexpected(r.error());
    if (!*r) return rows;
    rows.push_back(record.to_strings());
  }
}

TEST(CsvReaderTest, AwkwardDocuments) {
  struct Case {
    const char* name;
    std::string text;
    Rows rows;
  };
  // Blank lines give no record, while a line holding just a pair of quotes is a record with one
  // empty field. Delimiters separate fields and do not end them, so ,a,, has three commas and four
  // fields.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"only line ends", "\n\r\n\r", {}},
      {"plain LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"lone CR", "a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"byte-order mark", "\xEF\xBB\xBFtoken,name\n1,x\n", {{"token", "name"}, {"1", "x"}}},
      {"empty fields", ",a,,\n", {{"", "a", "", ""}}},
      {"trailing delimiter at end", "a,", {{"a", ""}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"quoted LF and CRLF",
       "\"line1\nline2\",\"x\r\ny\"\nnext\n",
       {{"line1\nline2", "x\r\ny"}, {"next"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"empty quoted field", "\"\",\"\"\n\"\"\n", {{"", ""}, {""}}},
      {"quote inside unquoted field", "5\" screen,b\n", {{"5\" screen", "b"}}},
      {"spaces kept", " a , b \n", {{" a ", " b "}}},
      {"blank lines between records", "a\n\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"ragged records", "a,b,c\nd\ne,f\n", {{"a", "b", "c"}, {"d"}, {"e", "f"}}},
      {"utf-8 text",
       "NIFTY,\xE2\x82\xB9 100,\"\xF0\x9F\x93\x88\"\n",
       {{"NIFTY", "\xE2\x82\xB9 100", "\xF0\x9F\x93\x88"}}},
      {"quoted field at end without line end", "a,\"b\"", {{"a", "b"}}},
      {"quoted delimiter then CRLF", "\"a\",\"\"\r\n", {{"a", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read_all(c.text);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST(CsvReaderTest, MalformedRecordsFailWithLine) {
  struct Case {
    const char* name;
    std::string text;
    Error::Code code;
    std::size_t line;
  };
  const std::vector<Case> cases = {
      {"unterminated quote", "a,b\n\"open,\nmore\n", Error::Code::kUnterminatedQuote, 2},
      {"text after quote", "a\nb\n\"x\"y,z\n", Error::Code::kTextAfterQuote, 3},
      {"space after quote", "\"x\" ,z\n", Error::Code::kTextAfterQuote, 1},
      {"lone continuation byte", "ok\n\x80\n", Error::Code::kInvalidUtf8, 2},
      {"invalid lead byte", "\xff,a\n", Error::Code::kInvalidUtf8, 1},
      {"overlong slash", "a,\xC0\xAF\n", Error::Code::kInvalidUtf8, 1},
      {"surrogate", "a,\xED\xA0\x80\n", Error::Code::kInvalidUtf8, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80\n", Error::Code::kInvalidUtf8, 1},
      {"truncated sequence at end", "a,\xE2\x82", Error::Code::kInvalidUtf8, 1},
      {"bad byte in quoted field", "\"multi\nline\",\"\xfe\"\nx\n", Error::Code::kInvalidUtf8, 1},
      {"line counted through quoted line ends", "\"a\nb\nc\"\n\"d\"e\n",
       Error::Code::kTextAfterQuote, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read_all(c.text);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().code, c.code);
    EXPECT_EQ(rows.error().line, c.line);
  }
  // The message names the problem and the line.
  EXPECT_EQ(read_all("a\n\"b").error().message,
            "csv: unterminated quoted field in record at line 2");
}

TEST(CsvReaderTest, ErrorStopsTheReaderAndUtf8CheckCanBeOff) {
  Reader reader("\"bad\"x\nfine\n");
  Record r;
  EXPECT_FALSE(reader.next(r).has_value());
  EXPECT_FALSE(reader.next(r).has_value());  // not resynchronised onto "fine"

  auto rows = read_all("\xff,b\n", {.validate_utf8 = false});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0], "\xff");
}

TEST(CsvReaderTest, FieldsViewTheInputUnlessUnescaped) {
  const std::string text = "plain,\"quoted, no escapes\",\"has \"\"escapes\"\"\"\n";
  Reader reader(text);
  Record r;
  ASSERT_TRUE(reader.next(r).value());
  ASSERT_EQ(r.size(), 3u);
  auto inside = [&](std::string_view v) {
    return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
  };
  EXPECT_TRUE(inside(r[0]));
  EXPECT_TRUE(inside(r[1]));
  EXPECT_EQ(r[1], "quoted, no escapes");
  // Each doubled quote shrinks to one, so this value is not a contiguous run of the input and
  // needs storage of its own.
  EXPECT_FALSE(inside(r[2]));
  EXPECT_EQ(r[2], "has \"escapes\"");
  EXPECT_EQ(r.get(2), "has \"escapes\"");
  EXPECT_FALSE(r.get(3).has_value());
  EXPECT_FALSE(reader.next(r).value());
  EXPECT_EQ(reader.offset(), text.size());
}

TEST(CsvReaderTest, RecordLinesAndOtherDelimiters) {
  Reader reader("h1;h2\r\n\"a\r\nb\";c\r\n\r\nlast;\"x;y\"", {.delimiter = ';'});
  Record r;
  std::vector<std::size_t> lines;
  Rows rows;
  while (reader.next(r).value()) {
    lines.push_back(r.line());
    rows.push_back(r.to_strings());
  }
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 5}));
  EXPECT_EQ(rows, (Rows{{"h1", "h2"}, {"a\r\nb", "c"}, {"last", "x;y"}}));

  auto tabs = read_all("a\tb,c\n", {.delimiter = '\t'});
  EXPECT_EQ(*tabs, (Rows{{"a", "b,c"}}));
}

TEST(CsvHeaderTest, LooksColumnsUpByName) {
  const std::string text = "pSymbol,pExchSeg,lLotSize,pSymbol\nNIFTY,nse_fo,75,dup\nSHORT\n";
  Reader reader(text);
  Record r;
  ASSERT_TRUE(reader.next(r).value());
  // next refills r with data after this, so the lookups below hold only if Header keeps what it
  // needs apart from the record's current contents.
  Header header(r);
  ASSERT_TRUE(reader.next(r).value());
  EXPECT_EQ(header.size(), 4u);
  EXPECT_EQ(header.index("pSymbol"), 0u);  // the first of two equal names
  EXPECT_EQ(header.index("lLotSize"), 2u);
  EXPECT_FALSE(header.index("psymbol").has_value());  // exact, case matters
  EXPECT_EQ(header.index_any({"exchange", "pExchSeg"}), 1u);
  EXPECT_EQ(header.index_any({"lLotSize", "pSymbol"}), 2u);  // list order wins
  EXPECT_FALSE(header.index_any({"a", "b"}).has_value());
  EXPECT_EQ(header.get(r, "pExchSeg"), "nse_fo");
  EXPECT_FALSE(header.get(r, "missing").has_value());
  // This record has one field: column 0 exists, while column 2 is known to the header but absent
  // here, which gives no value rather than an empty string.
  ASSERT_TRUE(reader.next(r).value());
  EXPECT_EQ(header.get(r, "pSymbol"), "SHORT");
  EXPECT_FALSE(header.get(r, "lLotSize").has_value());  // record shorter than the header
}

TEST(CsvWriterTest, QuotesOnlyWhatNeedsIt) {
  std::string out;
  std::vector<std::string_view> a = {"plain", "with,comma", "say \"hi\"", "", "two\nlines"};
  append_record(out, a);
  // A lone empty field must be written as a pair of quotes. Bare, it would be a blank line, which
  // the reader skips, and the record would be lost; in the record above, the commas already keep
  // the empty field visible.
  std::vector<std::string_view> b = {""};
  append_record(out, b);
  EXPECT_EQ(out, "plain,\"with,comma\",\"say \"\"hi\"\"\",,\"two\nlines\"\n\"\"\n");
  auto rows = read_all(out);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (Rows{{"plain", "with,comma", "say \"hi\"", "", "two\nlines"}, {""}}));
}

// Random records written by the writer read back unchanged; random bytes never crash the
// reader and always end in a result or a clean error.
TEST(CsvFuzzTest, RoundTripAndRandomBytes) {
  std::mt19937 rng(4180);
  // The two-byte character is one atom, so no field is split inside it and the reader's default
  // UTF-8 check passes.
  const std::vector<std::string> atoms = {"a",  "Z", "9",        ",",    "\"",  "\r",
                                          "\n", " ", "\xC3\xA9", "\"\"", "\r\n"};
  for (int round = 0; round < 300; ++round) {
    Rows rows;
    std::string text;
    int nrows = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < nrows; ++i) {
      std::vector<std::string> fields(1 + rng() % 5);
      for (auto& f : fields) {
        int len = static_cast<int>(rng() % 6);
        for (int k = 0; k < len; ++k) f += atoms[rng() % atoms.size()];
      }
      std::vector<std::string_view> views(fields.begin(), fields.end());
      append_record(text, views, ',', rng() % 2 ? "\n" : "\r\n");
      rows.push_back(fields);
    }
    auto got = read_all(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(*got, rows) << text;
  }

  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 64, '\0');
    for (auto& c : text) {
      // Bias towards the syntax characters.
      static const char kPick[] = ",\"\r\na\xff";
      // The index stops at 5 to leave out the literal's closing NUL. 0xFF is never valid in UTF-8,
      // so many rounds end in the error path.
      c = rng() % 3 ? kPick[rng() % 6] : static_cast<char>(rng() & 0xff);
    }
    Reader reader(text);
    Record r;
    std::size_t last = reader.offset();
    for (int guard = 0; guard < 1000; ++guard) {
      auto res = reader.next(r);
      if (!res || !*res) break;
      ASSERT_GT(reader.offset(), last);  // progress on every record
      last = reader.offset();
      for (std::size_t i = 0; i < r.size(); ++i) ASSERT_LE(r[i].size(), text.size());
    }
  }
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii text longer than eight bytes"));
  // F4 8F BF BF is U+10FFFF, the highest code point.
  EXPECT_TRUE(is_valid_utf8("\xC2\xA9 \xE2\x82\xB9 \xF0\x9F\x93\x88 \xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong 3-byte
  EXPECT_FALSE(is_valid_utf8("\xF0\x80\x80\xAF"));  // overlong 4-byte
  // The bad byte comes ninth, right after eight ASCII bytes, so a check that takes eight bytes at
  // a time must still look at the rest.
  EXPECT_FALSE(is_valid_utf8("abcdefgh\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC2"));
  EXPECT_FALSE(is_valid_utf8("\xC2\x41"));
}

}  // namespace
}  // namespace foundation::csv
