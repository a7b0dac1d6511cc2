/*
 * Checks how the scrip master CSV becomes instrument records and how a record is found again by
 * its token. Many tests alter fields of a valid default row, join the rows under one header and
 * parse the text, so that an unexpected result points at the altered field. The cases separate
 * three outcomes: a field that takes a default or stays unset, a row that is left out, and a row
 * that fails the whole parse with a fixed text. Two tests at the end cover the token index over a
 * finished list and the segment numbers that tokens are built from.
 */
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/catalog/segments.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dhan_backend::catalog {
namespace {

// The column order must match Row::line, as the values are joined by position.
constexpr std::string_view kHeader =
    "EXCH_ID,SEGMENT,INSTRUMENT,SECURITY_ID,LOT_SIZE,TICK_SIZE,UNDERLYING_SYMBOL,SYMBOL_NAME,"
    "SM_EXPIRY_DATE,DISPLAY_NAME,STRIKE_PRICE,OPTION_TYPE,UNDERLYING_SECURITY_ID,SM_FREEZE_QTY\n";

// Fourteen fields whose defaults form a valid option row, so a test sets just what it is about.
// The values are raw CSV text: the tick "5" is in hundredths and becomes 0.05.
struct Row {
  std::string exch = "NSE";
  std::string segment = "D";
  std::string instrument = "OPTIDX";
  std::string security = "35001";
  std::string lot = "75";
  std::string tick = "5";
  std::string underlying = "NIFTY";
  std::string symbol = "NIFTY-Jan2027-23000-CE";
  std::string expiry = "2027-01-28 14:30:00";
  std::string display = "NIFTY 28 JAN 23000 CALL";
  std::string strike = "23000";
  std::string option = "CE";
  std::string underlying_security = "13";
  std::string freeze = "1800.0";

  // Fields are joined without quoting, so a comma inside one would shift the columns after it.
  [[nodiscard]] std::string line() const {
    return exch + "," + segment + "," + instrument + "," + security + "," + lot + "," + tick + "," +
           underlying + "," + symbol + "," + expiry + "," + display + "," + strike + "," + option +
           "," + underlying_security + "," + freeze + "\n";
  }
};

std::string csv_of(const std::vector<Row>& rows) {
  std::string out(kHeader);
  for (const auto& r : rows) out += r.line();
  return out;
}

// Parses rows that must give exactly one record. An ASSERT cannot be used in a function that
// returns a value, so a failure is recorded and a blank Instrument returned; the caller's
// comparisons then run without touching a missing element.
Instrument only(const std::vector<Row>& rows) {
  auto parsed = dhan_parse_catalog_csv(csv_of(rows));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  if (!parsed || parsed->size() != 1) {
    ADD_FAILURE() << "expected one record";
    return {};
  }
  return parsed->front();
}

TEST(DhanCatalogCsv, AnOptionRowBecomesItsRecord) {
  const Instrument in = only({Row{}});
  // 268435456 is 2 to the 28th: the segment number sits above the low 28 bits, which hold the
  // security ID. NSE_FNO is 2, so 536870912 + 35001 = 536905913.
  EXPECT_EQ(in.token, 2U * 268435456U + 35001U);
  EXPECT_EQ(in.token, 536905913U);
  EXPECT_EQ(in.security, 35001U);
  EXPECT_EQ(in.segment, "NSE_FNO");
  EXPECT_EQ(in.exchange, "NFO");
  EXPECT_EQ(in.symbol, "NIFTY-Jan2027-23000-CE");
  EXPECT_EQ(in.underlying, "NIFTY");
  EXPECT_EQ(in.kind, "OPTIDX");
  EXPECT_EQ(in.expiry, "2027-01-28");
  EXPECT_EQ(in.strike, 23000.0);
  EXPECT_EQ(in.option, "CE");
  EXPECT_EQ(in.lot, 75);
  EXPECT_DOUBLE_EQ(in.tick, 0.05);
  EXPECT_EQ(in.underlying_security, 13U);
  EXPECT_EQ(in.freeze, 1800);
}

TEST(DhanCatalogCsv, SegmentAndExchangeRules) {
  struct Case {
    const char *exch, *segment, *instrument;
    std::string_view want_segment, want_exchange;
    std::uint32_t number;
  };
  const Case cases[] = {
      {"NSE", "E", "EQUITY", "NSE_EQ", "NSE", 1},
      {"NSE", "D", "OPTIDX", "NSE_FNO", "NFO", 2},
      {"NSE", "C", "FUTCUR", "NSE_CURRENCY", "CDS", 3},
      {"BSE", "E", "EQUITY", "BSE_EQ", "BSE", 4},
      {"MCX", "M", "FUTCOM", "MCX_COMM", "MCX", 5},
      {"BSE", "C", "FUTCUR", "BSE_CURRENCY", "BCD", 7},
      {"BSE", "D", "OPTIDX", "BSE_FNO", "BFO", 8},
      {"BSE", "E", "INDEX", "IDX_I", "NSE", 0},  // an index row whatever its exchange
      {"BSE", "I", "EQUITY", "IDX_I", "NSE", 0},
      {"XYZ", "I", "", "IDX_I", "NSE", 0},
  };
  for (const auto& c : cases) {
    Row r;
    r.exch = c.exch;
    r.segment = c.segment;
    r.instrument = c.instrument;
    r.security = "77";
    const Instrument in = only({r});
    EXPECT_EQ(in.segment, c.want_segment) << c.exch << " " << c.segment;
    EXPECT_EQ(in.exchange, c.want_exchange) << c.exch << " " << c.segment;
    EXPECT_EQ(in.token, c.number * 268435456U + 77U) << c.exch << " " << c.segment;
  }
}

TEST(DhanCatalogCsv, UnsupportedSegmentsAreSkippedSilently) {
  // One usable row is needed, as a file with nothing but skipped rows is refused as empty.
  Row keep;
  keep.security = "1";
  std::vector<Row> rows;
  // Codes match exactly and as a pair: lower case, a doubled letter, or a known exchange with a
  // segment not supported for it leaves the row out.
  for (auto [exch, segment] : std::vector<std::pair<std::string, std::string>>{
           {"NSE", "X"}, {"MCX", "D"}, {"nse", "D"}, {"NSE", "d"}, {"NSE", "DD"}, {"NCDEX", "M"}}) {
    Row r;
    r.exch = exch;
    r.segment = segment;
    r.security = "abc";  // never read: the segment skips the row first
    rows.push_back(r);
  }
  rows.push_back(keep);
  auto parsed = dhan_parse_catalog_csv(csv_of(rows));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 1U);
  EXPECT_EQ(parsed->front().security, 1U);
}

TEST(DhanCatalogCsv, SecurityIdReadings) {
  struct Case {
    const char* text;
    std::string_view error;  // empty: accepted
    std::uint32_t security = 0;
  };
  // Two texts for two checks. Text that is not an unsigned 32-bit number after at most one plus
  // sign fails the reading; a number that was read but is 0 or does not fit 28 bits fails the
  // token rule. 268435455 is the largest accepted.
  const Case cases[] = {
      {"+123", "", 123},
      {"268435455", "", 268435455},
      {"0", "Invalid Dhan security ID"},
      {"268435456", "Invalid Dhan security ID"},
      {"4294967295", "Invalid Dhan security ID"},
      {"4294967296", "Invalid Dhan catalog security ID"},
      {"-5", "Invalid Dhan catalog security ID"},
      {"12a", "Invalid Dhan catalog security ID"},
      {"", "Invalid Dhan catalog security ID"},
      {"+", "Invalid Dhan catalog security ID"},
      {" 12", "Invalid Dhan catalog security ID"},
      {"++1", "Invalid Dhan catalog security ID"},
  };
  for (const auto& c : cases) {
    Row r;
    r.security = c.text;
    auto parsed = dhan_parse_catalog_csv(csv_of({r}));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->front().security, c.security) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(DhanCatalogCsv, LotAndTickReadings) {
  struct Case {
    const char *lot, *tick;
    bool kept;
    std::int64_t want_lot = 0;
    double want_tick = 0.0;
  };
  // Empty, unreadable and non-finite text takes the default of lot 1 or tick 0.05, while a value
  // that reads as zero or below drops the row. So a lot of 1e400 gives 1, but 0.5 truncates to 0
  // and is dropped. The tick is divided by 100: 2.5e1 gives 0.25.
  const Case cases[] = {
      {"75", "5", true, 75, 0.05},
      {"", "", true, 1, 0.05},
      {"+50", "10", true, 50, 0.10},
      {"1.5e2", "2.5e1", true, 150, 0.25},
      {"75.9", "5", true, 75, 0.05},  // truncated toward zero
      {"inf", "INF", true, 1, 0.05},  // not finite: the defaults
      {"NaN", "nan", true, 1, 0.05},
      {"0x10", "0x5", true, 1, 0.05},  // hexadecimal is not a decimal number
      {"abc", " 5", true, 1, 0.05},
      {"1e30", "5", true, std::numeric_limits<std::int64_t>::max(), 0.05},  // saturates
      {"1e400", "5", true, 1, 0.05},  // past the double range: not finite
      {"0.5", "5", false},            // truncates to 0
      {"0", "5", false},
      {"-3", "5", false},
      {"75", "0", false},
      {"75", "-5", false},
      {"75", "1e-400", false},  // below the smallest double: zero
  };
  for (const auto& c : cases) {
    Row r;
    r.lot = c.lot;
    r.tick = c.tick;
    // A second row with another security keeps the catalog from being empty when the row under
    // test is dropped, and shows that the drop does not stop the parse.
    Row other;
    other.security = "9";
    auto parsed = dhan_parse_catalog_csv(csv_of({r, other}));
    ASSERT_TRUE(parsed.has_value()) << c.lot << "/" << c.tick << ": " << parsed.error();
    if (!c.kept) {
      ASSERT_EQ(parsed->size(), 1U) << c.lot << "/" << c.tick;
      EXPECT_EQ(parsed->front().security, 9U);
      continue;
    }
    ASSERT_EQ(parsed->size(), 2U) << c.lot << "/" << c.tick;
    EXPECT_EQ(parsed->front().lot, c.want_lot) << c.lot;
    EXPECT_DOUBLE_EQ(parsed->front().tick, c.want_tick) << c.tick;
  }
}

TEST(DhanCatalogCsv, StrikeFreezeExpiryAndUnderlyingSecurity) {
  struct Case {
    const char *strike, *freeze, *expiry, *underlying_security;
    std::optional<double> want_strike;
    std::optional<std::int64_t> want_freeze;
    std::optional<std::string_view> want_expiry;
    std::optional<std::uint32_t> want_underlying_security;
  };
  // Unlike lot and tick, these fields do not drop the row: what cannot be used is left unset.
  // Strike and freeze must be above zero, while an underlying security of 0 is kept. The expiry is
  // judged by its first ten bytes and must be a real date, so 2024-02-29 stands and 2025-02-30
  // does not.
  const Case cases[] = {
      {"23000.5", "1800.0", "2025-01-30 14:30:00", "13", 23000.5, 1800, "2025-01-30", 13},
      {"0", "0", "30-01-2025", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-1", "-5", "2025-02-30", "abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+2.5e4", "1800.9", "2024-02-29", "+25", 25000.0, 1800, "2024-02-29", 25},
      {"inf", "nan", "2025-01-3", "4294967296", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"0x10", "1e300", "2025-01-30", "0", std::nullopt, std::numeric_limits<std::int64_t>::max(),
       "2025-01-30", 0},
      {"", "", "2025/01/30", "-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // A multi-byte character across the tenth byte: no expiry.
      {"1", "1", "2025-01-3\xc3\xa9", "", 1.0, 1, std::nullopt, std::nullopt},
      {"1", "1", "2025-01-30\xc3\xa9", "", 1.0, 1, "2025-01-30", std::nullopt},
  };
  for (const auto& c : cases) {
    Row r;
    r.strike = c.strike;
    r.freeze = c.freeze;
    r.expiry = c.expiry;
    r.underlying_security = c.underlying_security;
    const Instrument in = only({r});
    EXPECT_EQ(in.strike, c.want_strike) << c.strike;
    EXPECT_EQ(in.freeze, c.want_freeze) << c.freeze;
    EXPECT_EQ(in.expiry, c.want_expiry) << c.expiry;
    EXPECT_EQ(in.underlying_security, c.want_underlying_security) << c.underlying_security;
  }
}

TEST(DhanCatalogCsv, UnderlyingAndSymbolFallBacksAndCanonicalNames) {
  // The underlying is turned into a canonical name, and an empty one is taken from the symbol
  // first: nifty 50 gives NIFTY while the symbol itself keeps its spelling. An empty symbol falls
  // back to the display name.
  Row a;
  a.underlying = "Nifty Bank";
  a.security = "1";
  Row b;
  b.underlying = "";
  b.symbol = "nifty 50";
  b.security = "2";
  Row c;
  c.symbol = "";
  c.display = "NIFTY 28 JAN CALL";
  c.security = "3";
  Row d;
  d.underlying = "Nifty Bank";  // the memo gives the same answer again
  d.security = "4";
  auto parsed = dhan_parse_catalog_csv(csv_of({a, b, c, d}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 4U);
  EXPECT_EQ((*parsed)[0].underlying, "BANKNIFTY");
  EXPECT_EQ((*parsed)[1].underlying, "NIFTY");
  EXPECT_EQ((*parsed)[1].symbol, "nifty 50");
  EXPECT_EQ((*parsed)[2].symbol, "NIFTY 28 JAN CALL");
  EXPECT_EQ((*parsed)[3].underlying, "BANKNIFTY");
}

TEST(DhanCatalogCsv, TheFirstRowOfATokenDecides) {
  Row first;
  first.lot = "0";  // skipped, but its token counts as met
  Row second;       // same token
  Row other;
  other.security = "9";
  // The second row would be valid alone, but the first has already claimed token 536905913, so
  // neither becomes a record.
  auto parsed = dhan_parse_catalog_csv(csv_of({first, second, other}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 1U);
  EXPECT_EQ(parsed->front().security, 9U);

  Row kept;
  kept.symbol = "FIRST";
  Row again;
  again.symbol = "SECOND";
  again.security = "+35001";  // the same security written otherwise
  parsed = dhan_parse_catalog_csv(csv_of({kept, again}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 1U);
  EXPECT_EQ(parsed->front().symbol, "FIRST");
}

TEST(DhanCatalogCsv, FailureTextsInTheOrderTheChecksRun) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  Row good;
  Row narrow;
  narrow.security = "2";
  // Erasing from the last comma to the end removes the freeze field and the line end with it, so
  // the line end is put back. Thirteen fields remain under fourteen columns.
  std::string short_row = narrow.line();
  short_row.erase(short_row.rfind(','));  // one field fewer
  short_row += "\n";
  // The header is checked before the rows, and the rows in file order, so the first bad row picks
  // the text. Column names match by case, as SECURITY_id shows. The row with abc as its ID is
  // skipped for its segment, so that file ends as empty instead of failing on the ID.
  const std::vector<Case> cases = {
      {"empty body", "", "Dhan detailed catalog has no SECURITY_ID column"},
      {"header only", std::string(kHeader), "Dhan catalog is empty"},
      {"no SECURITY_ID", "EXCH_ID,SEGMENT,INSTRUMENT,SECURITY_id,LOT_SIZE\nNSE,D,OPTIDX,1,75\n",
       "Dhan detailed catalog has no SECURITY_ID column"},
      {"header not UTF-8", "EXCH_ID,SECURITY_ID,\xff\nNSE,1,2\n", "Invalid Dhan catalog CSV"},
      {"header quote open", "EXCH_ID,\"SECURITY_ID\n", "Invalid Dhan catalog CSV"},
      {"row not UTF-8", std::string(kHeader) + good.line() + "NSE,D,\xc3\x28,5\n",
       "Malformed Dhan catalog row"},
      {"row one field short", std::string(kHeader) + good.line() + short_row,
       "Malformed Dhan catalog row"},
      {"row one field long",
       std::string(kHeader) + good.line().substr(0, good.line().size() - 1) + ",x\n",
       "Malformed Dhan catalog row"},
      // The bad row fails the parse even after good rows, and before a later bad security.
      {"malformed before bad id",
       std::string(kHeader) + short_row + "NSE,D,OPTIDX,0,75,5,N,S,,D,1,CE,,\n",
       "Malformed Dhan catalog row"},
      {"bad id before malformed",
       std::string(kHeader) + "NSE,D,OPTIDX,0,75,5,N,S,,D,1,CE,,\n" + short_row,
       "Invalid Dhan security ID"},
      {"only skipped rows", std::string(kHeader) + "NSE,X,EQ,abc,1,1,N,S,,D,1,,,\n",
       "Dhan catalog is empty"},
  };
  for (const auto& c : cases) {
    auto parsed = dhan_parse_catalog_csv(c.body);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

TEST(DhanCatalogCsv, MissingColumnsReadAsEmptyAndReaderRulesApply) {
  // Only SECURITY_ID, SEGMENT and EXCH_ID: lot 1, tick 0.05, the rest empty; a byte-order mark,
  // CR LF line ends, a blank line and a quoted field with a comma are read as the CSV reader does.
  const std::string body =
      "\xef\xbb\xbf"
      "SECURITY_ID,EXCH_ID,SEGMENT,SYMBOL_NAME,EXTRA\r\n"
      "\r\n"
      "11536,NSE,E,\"TCS, LTD\",ignored\r\n";
  // The byte-order mark must be removed before the names are compared, or SECURITY_ID, the first
  // column, would not be found. The column EXTRA is passed over.
  auto parsed = dhan_parse_catalog_csv(body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 1U);
  const Instrument& in = parsed->front();
  EXPECT_EQ(in.token, 268435456U + 11536U);
  EXPECT_EQ(in.symbol, "TCS, LTD");
  // The underlying comes from the symbol here, and its canonical form loses the space.
  EXPECT_EQ(in.underlying, "TCS,LTD");
  EXPECT_EQ(in.lot, 1);
  EXPECT_DOUBLE_EQ(in.tick, 0.05);
  EXPECT_EQ(in.kind, "");
  EXPECT_EQ(in.option, "");
  EXPECT_FALSE(in.expiry || in.strike || in.underlying_security || in.freeze);
}

TEST(DhanCatalogCsv, TheGeneratedScripMasterCoversEverySegment) {
  const std::string body = testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = 400});
  auto parsed = dhan_parse_catalog_csv(body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // As many records as rows: the generator gives no row that is skipped and no token twice.
  EXPECT_EQ(parsed->size(), 400U);
  std::set<std::string> segments;
  for (const auto& in : *parsed) segments.insert(in.segment);
  EXPECT_EQ(segments, (std::set<std::string>{"IDX_I", "NSE_EQ", "NSE_FNO", "NSE_CURRENCY", "BSE_EQ",
                                             "MCX_COMM", "BSE_CURRENCY", "BSE_FNO"}));
  // The SENSEX index row is filed under NSE with its plain security id as token.
  const auto sensex = std::find_if(parsed->begin(), parsed->end(), [](const Instrument& in) {
    return in.segment == "IDX_I" && in.symbol == "SENSEX";
  });
  ASSERT_NE(sensex, parsed->end());
  EXPECT_EQ(sensex->exchange, "NSE");
  EXPECT_EQ(sensex->token, 51U);
  // Every option expires in a year still to come.
  for (const auto& in : *parsed) {
    if (in.option == "CE" || in.option == "PE") {
      ASSERT_TRUE(in.expiry.has_value()) << in.symbol;
      EXPECT_GT(std::stoi(in.expiry->substr(0, 4)), 2026) << in.symbol;
    }
  }
  // A size limit stops the file before the row that would pass it.
  const std::string limited = testing::fakes::dhan::generated_dhan_scrip_master_csv(
      {.rows = 1'000'000, .max_bytes = 20'000});
  // The lower bound shows that the output was filled to within 1,000 bytes of the limit and did
  // not end early.
  EXPECT_LE(limited.size(), 20'000U);
  EXPECT_GT(limited.size(), 19'000U);
  // A row cut before its last comma would have too few fields and fail the whole parse.
  EXPECT_TRUE(dhan_parse_catalog_csv(limited).has_value());
}

TEST(DhanTokenIndex, LaterDuplicatesOverwriteAndAStaleIndexFallsBackToTheScan) {
  std::vector<Instrument> list(3);
  list[0].token = 7;
  list[0].symbol = "A";
  list[1].token = 8;
  list[1].symbol = "B";
  list[2].token = 7;
  list[2].symbol = "C";
  // The index maps a token to a position in the list. Token 7 occurs at 0 and 2 and the later
  // position wins, so the lookup gives C.
  const TokenIndex index = dhan_build_token_index(list);
  EXPECT_EQ(index.size(), 2U);
  ASSERT_NE(index.find(7), nullptr);
  EXPECT_EQ(*index.find(7), 2U);
  EXPECT_EQ(dhan_catalog_instrument(list, index, 7)->symbol, "C");
  EXPECT_EQ(dhan_catalog_instrument(list, index, 8)->symbol, "B");

  // An index of another list: its positions no longer carry the token, or lie past the end.
  std::vector<Instrument> swapped = {list[1], list[0]};
  // The index says 8 is at position 1, but that place now holds token 7, so the lookup scans the
  // list and finds B at 0. For 7 it says position 2, past the end of two records, and the scan
  // finds A.
  EXPECT_EQ(dhan_catalog_instrument(swapped, index, 8)->symbol, "B");
  EXPECT_EQ(dhan_catalog_instrument(swapped, index, 7)->symbol, "A");
  std::vector<Instrument> shorter = {list[1]};
  EXPECT_EQ(dhan_catalog_instrument(shorter, index, 8)->symbol, "B");
  const auto absent = dhan_catalog_instrument(shorter, index, 7);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "Dhan instrument is absent from the current catalog");
  EXPECT_EQ(dhan_catalog_instrument({}, {}, 1).error(),
            "Dhan instrument is absent from the current catalog");
}

TEST(DhanSegments, NumbersTokensAndExchanges) {
  EXPECT_EQ(dhan_segment_number("BSE_FNO"), 8);
  EXPECT_EQ(dhan_segment_number("IDX_I"), 0);
  EXPECT_EQ(dhan_segment_number("nse_fno").error(), "Unsupported Dhan exchange segment");
  EXPECT_EQ(dhan_segment_number("NSE_FO").error(), "Unsupported Dhan exchange segment");
  EXPECT_EQ(dhan_instrument_token(2, 35000), 536905912U);
  // The largest token, 2415919103, still fits in 32 unsigned bits.
  EXPECT_EQ(dhan_instrument_token(8, 268435455), 8U * 268435456U + 268435455U);
  // Number 6 lies between valid ones but belongs to no segment.
  EXPECT_EQ(dhan_instrument_token(6, 1).error(), "Unsupported Dhan segment");
  EXPECT_EQ(dhan_instrument_token(9, 1).error(), "Unsupported Dhan segment");
  EXPECT_EQ(dhan_instrument_token(1, 0).error(), "Invalid Dhan security ID");
  EXPECT_EQ(dhan_instrument_token(1, 268435456).error(), "Invalid Dhan security ID");
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"NSE_FNO", "NFO"},  {"BSE_FNO", "BFO"},      {"BSE_EQ", "BSE"},
      {"MCX_COMM", "MCX"}, {"NSE_CURRENCY", "CDS"}, {"BSE_CURRENCY", "BCD"},
      {"NSE_EQ", "NSE"},   {"IDX_I", "NSE"},        {"NSE_FO", "NSE"}};
  // An unknown name such as NSE_FO gives NSE here, though dhan_segment_number refuses the same
  // name.
  for (const auto& [segment, exchange] : exchanges) {
    EXPECT_EQ(dhan_segment_exchange(segment), exchange) << segment;
  }
}

}  // namespace
}  // namespace dhan_backend::catalog
