/*
 * Checks how Kotak's scrip master CSVs become instrument rows: header matching, conversion of
 * strikes, expiries and integers, the errors raised, and the filter on underlyings. The fixture
 * gives a test its own temporary directory; its read helper writes the text to a file there and
 * hands the path to the row parser. Tests then compare the parsed rows or, through error_of, the
 * displayed error text. The integer parser and the row filter need no file and are called
 * directly.
 */
#include "revud-iri-diradad/src/market/master/rows.h"

#include "testing/fakes/kotak/fake_kotak.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace {

using namespace revud_iri_diradad::market::master;
using revud_iri_diradad::error::kotak_error_display;
using revud_iri_diradad::market::registry::ExpiryDate;
using revud_iri_diradad::market::registry::kotak_registry_purge_expired;
namespace fs = std::filesystem;
using namespace std::chrono;

class MasterRowsTest : public ::testing::Test {
 protected:
  // The process id and test name go into the directory name, so test processes running side by
  // side do not overwrite one another's f.csv.
  MasterRowsTest()
      : dir_(fs::temp_directory_path() /
             ("kotak-master-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(dir_);
  }
  ~MasterRowsTest() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the parser opens the path. Binary mode keeps \r\n and lone \n exactly as the test wrote
    // them.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Reuses the name f.csv, so a second call within a test replaces the earlier text. FieldValues
  // builds its expected error strings from that same name.
  std::expected<std::vector<KotakInstrument>, revud_iri_diradad::KotakError> read(
      const std::string& text) {
    const std::vector<fs::path> paths = {write("f.csv", text)};
    return kotak_parse_scrip_master_rows(paths);
  }
  std::string error_of(const std::string& text) {
    auto r = read(text);
    // Text that parses gives this fixed string, so an error that fails to appear shows up as a
    // plain mismatch.
    if (r) return "no error";
    return kotak_error_display(r.error());
  }

  fs::path dir_;
};

TEST_F(MasterRowsTest, PublishedFiles) {
  const std::vector<fs::path> paths = {
      write("nse_cm.csv", testing::fakes::kotak::fixture("scrip_master_nse_cm_head.csv")),
      write("nse_fo.csv", testing::fakes::kotak::fixture("scrip_master_nse_fo_sdk_test.csv"))};
  // Rows follow the order of the paths: the cash rows take indexes 0 to 18 and the derivatives
  // rows 19 to 21.
  auto registry = kotak_parse_scrip_master_files(paths);
  ASSERT_TRUE(registry) << kotak_error_display(registry.error());
  ASSERT_EQ(registry->size(), 22u);
  const auto& first = registry->rows[0];
  EXPECT_EQ(first.instrument_token, "6531");
  EXPECT_EQ(first.exchange_segment, "nse_cm");  // pExchSeg ahead of pSegment ("CASH")
  EXPECT_EQ(first.trading_symbol, "NHIT-IV");
  EXPECT_EQ(first.instrument_name, "NHIT");
  EXPECT_EQ(first.lot_size, 200000);
  // Kotak's -1 for "none": no expiry, strike or multiplier.
  EXPECT_FALSE(first.expiry);
  EXPECT_FALSE(first.strike_price);
  EXPECT_FALSE(first.multiplier);
  EXPECT_EQ(registry->rows[18].trading_symbol, "TCS-EQ");
  for (std::size_t i = 0; i < 19; ++i) EXPECT_FALSE(registry->rows[i].expiry) << i;

  const auto& ce = registry->rows[19];
  EXPECT_EQ(ce.instrument_token, "1");
  EXPECT_EQ(ce.exchange_segment, "nse_fo");
  EXPECT_EQ(ce.option_type, "CE");
  EXPECT_EQ(ce.strike_price, 22000.0);
  EXPECT_EQ(ce.expiry, "18JUN2024");  // seconds from 1979-12-31 18:00 UTC, as an Indian date
  EXPECT_EQ(registry->rows[21].strike_price, 0.0);

  // The cash rows keep no expiry, so the daily purge keeps every one of them.
  auto copy = *registry;
  // The purge changes its argument, hence the copy, and returns the number of rows removed. 18
  // June 2024 lies before 9 March 2025, so three rows go and 22 - 3 = 19 stay.
  EXPECT_EQ(kotak_registry_purge_expired(copy, ExpiryDate{year(2025), month(3), day(9)}), 3u);
  EXPECT_EQ(copy.size(), 19u);
}

// Header names match after trimming and without regard to case, as " pSymbol " and "PEXCHSEG"
// show, and columns are found by name rather than by position.
TEST_F(MasterRowsTest, HeaderAliasesAndColumnOrder) {
  auto rows = read(
      " pSymbol ,PEXCHSEG,pTrdSymbol , pSymbolName,pOptionType,pExpiryDate,dStrikePrice;,"
      "lLotSize,lMultiplier\n"
      "42,bse_fo,SENSEX25MAR75000CE,SENSEX,CE,1743033600,7500000,20,1\n");
  ASSERT_TRUE(rows) << kotak_error_display(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  // The strike arrives in hundredths, so 7500000 becomes 75000.0. The expiry 1743033600 is exactly
  // 20174 days after 1970-01-01, which is 27 March 2025.
  const KotakInstrument want{
      "42", "bse_fo", "SENSEX25MAR75000CE", "SENSEX", "CE", 75000.0, "27MAR2025", 20, 1};
  EXPECT_EQ((*rows)[0], want);  // seconds of bse_fo: from the Unix epoch, a UTC date

  // Segment and pExchSeg both name the exchange segment, and the leftmost of the two columns wins:
  // swapping the names below still yields "a".
  rows = read("Segment,pExchSeg,pSymbol,pTrdSymbol\na,b,1,X\n");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].exchange_segment, "a");
  rows = read("pExchSeg,SEGMENT,pSymbol,pTrdSymbol\na,b,1,X\n");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].exchange_segment, "a");
  // A short record lacks its trailing fields; the header alone reads no rows.
  rows = read("pSymbol,pExchSeg,pTrdSymbol,pSymbolName\n1,nse_cm,X\n");
  ASSERT_TRUE(rows);
  EXPECT_FALSE((*rows)[0].instrument_name);
  rows = read("pSymbol,pExchSeg,pTrdSymbol\n");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(MasterRowsTest, FieldValues) {
  const std::string header = "pSymbol,pExchSeg,pTrdSymbol,dStrikePrice;,lLotSize,lExpiryDate\n";
  // Surrounding spaces and trailing semicolons are dropped before the number is divided by 100, so
  // "245;;" gives 2.45 and " 1e2 " gives 100 / 100 = 1.0. An empty field and -1 both mean no
  // strike.
  const std::pair<std::string, std::optional<double>> strikes[] = {
      {"245", 2.45},      {"245;", 2.45}, {"245;;", 2.45}, {"-1", std::nullopt},
      {"", std::nullopt}, {" 1e2 ", 1.0}, {"+5", 0.05}};
  for (auto& [text, want] : strikes) {
    auto rows = read(header + "1,nse_fo,X," + text + ",,\n");
    ASSERT_TRUE(rows) << text << " " << kotak_error_display(rows.error());
    EXPECT_EQ((*rows)[0].strike_price, want) << text;
  }
  const auto path = (dir_ / "f.csv").string();
  // A lone semicolon is not an empty field: it is stripped to nothing and then fails as a float.
  // The message quotes the raw text, and the outer prefix adds the path and line.
  EXPECT_EQ(error_of(header + "1,nse_fo,X,;,,\n"),
            "storage error: " + path +
                ":2: storage error: invalid strike price ;: cannot parse float from empty string");
  EXPECT_EQ(error_of(header + "1,nse_fo,X,abc,,\n"),
            "storage error: " + path +
                ":2: storage error: invalid strike price abc: invalid float literal");
  EXPECT_EQ(error_of(header + "1,nse_fo,X,,75.0,\n"),
            "storage error: " + path +
                ":2: storage error: invalid integer 75.0: invalid digit found in string");
  EXPECT_EQ(error_of(header + "1,nse_fo,X,,,\n2,nse_fo,Y,,,\n3,nse_fo, ,,,\n"),
            "storage error: " + path +
                ":4: storage error: missing trading symbol column in scrip master");
  EXPECT_EQ(error_of("pSymbol,pTrdSymbol\n1,X\n"),
            "storage error: " + path +
                ":2: storage error: missing exchange segment column in scrip master");
  // Broken quoting is reported by the CSV reader itself, so the message carries the line where the
  // record starts but not the path.
  EXPECT_EQ(error_of("a,b\n\"x"),
            "storage error: csv: unterminated quoted field in record at line 2");
  // -1 is Kotak's "none" in the expiry and lot-size columns too.
  auto rows = read(header + "1,nse_cm,X,-1,-1,-1\n");
  ASSERT_TRUE(rows);
  EXPECT_FALSE((*rows)[0].expiry);
  EXPECT_FALSE((*rows)[0].lot_size);
  EXPECT_FALSE((*rows)[0].strike_price);

  // A file that cannot be opened gives the system's error text alone, without a path or line.
  const std::vector<fs::path> missing = {dir_ / "absent.csv"};
  auto r = kotak_parse_scrip_master_rows(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(kotak_error_display(r.error()), "storage error: No such file or directory");
}

// Covers both ends of the 64-bit range and the values one step beyond them, which have separate
// messages for too large and too small. Spaces are not trimmed here, unlike in strikes, so " 1" is
// refused and its message shows two spaces in a row.
TEST(CsvIntegerTest, Table) {
  const std::pair<const char*, std::optional<std::int64_t>> ok[] = {
      {"75", 75},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}};
  for (auto [text, want] : ok) EXPECT_EQ(kotak_parse_csv_integer(text).value(), *want) << text;
  const std::pair<const char*, const char*> bad[] = {
      {"75.0", "invalid integer 75.0: invalid digit found in string"},
      {"-", "invalid integer -: invalid digit found in string"},
      {" 1", "invalid integer  1: invalid digit found in string"},
      {"9223372036854775808",
       "invalid integer 9223372036854775808: number too large to fit in target type"},
      {"-9223372036854775809",
       "invalid integer -9223372036854775809: number too small to fit in target type"},
      {"", "invalid integer : cannot parse integer from empty string"},
  };
  for (auto [text, want] : bad) {
    auto r = kotak_parse_csv_integer(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(kotak_error_display(r.error()), std::string("storage error: ") + want);
  }
}

// Cash segment rows pass whatever their name, even with none. An nse_fo row needs a supported
// underlying, so a missing name drops it.
TEST(KeepRowTest, Filter) {
  auto row = [](std::string segment, std::optional<std::string> name) {
    KotakInstrument r;
    r.exchange_segment = std::move(segment);
    r.instrument_name = std::move(name);
    return r;
  };
  EXPECT_TRUE(kotak_keep_registry_row(row("nse_fo", "NIFTY")));
  EXPECT_FALSE(kotak_keep_registry_row(row("nse_fo", "RELIANCE")));
  EXPECT_TRUE(kotak_keep_registry_row(row("nse_cm", "RELIANCE")));
  EXPECT_TRUE(kotak_keep_registry_row(row("bse_cm", std::nullopt)));
  EXPECT_FALSE(kotak_keep_registry_row(row("nse_fo", std::nullopt)));
  // Case and outer spaces are ignored, but the index name must stand as a whole word: a space or
  // hyphen may follow it, a letter or digit may not. The bytes C3 A9 are a UTF-8 accented letter,
  // which blocks a match on either side.
  const std::pair<std::optional<std::string>, bool> names[] = {
      {"NIFTY 50", true},        {"NIFTYIT", false},    {"nifty", true},
      {" BankNifty ", true},     {"BANKNIFTY-X", true}, {"SENSEX50", false},
      {"SENSEX\xC3\xA9", false}, {"", false},           {"  ", false},
      {std::nullopt, false},     {"MIDCPNIFTY", true},  {"FIN", false},
      {"\xC3\xA9NIFTY", false}};
  for (auto& [name, want] : names)
    EXPECT_EQ(kotak_is_supported_underlying(name), want) << name.value_or("<none>");
}

// A file far larger than the read buffer, with quoted fields holding line ends and commas that
// straddle the buffer's edges.
TEST_F(MasterRowsTest, StreamsLargeFilesWithQuotedLineEnds) {
  std::string text = "pSymbol,pExchSeg,pTrdSymbol,pSymbolName\r\n";
  for (int i = 0; i < 3000; ++i) {
    // Doubled quotes stand for one quote, and the \n inside the quotes belongs to the field while
    // \r\n ends the record. Row 1234 is 47 bytes long and the whole text about 137 KB; the row
    // length grows with the digits of i.
    text += std::to_string(i) + ",nse_cm,SYM" + std::to_string(i) + ",\"Name, \"\"" +
            std::to_string(i) + "\"\"\nline two\"\r\n";
  }
  auto rows = read(text);
  ASSERT_TRUE(rows) << kotak_error_display(rows.error());
  ASSERT_EQ(rows->size(), 3000u);
  EXPECT_EQ((*rows)[2999].trading_symbol, "SYM2999");
  EXPECT_EQ((*rows)[1234].instrument_name, "Name, \"1234\"\nline two");
}

}  // namespace
