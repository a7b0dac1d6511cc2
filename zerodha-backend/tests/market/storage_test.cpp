// The instrument master's CSV reading, row rules and SQLite store.
#include "zerodha-backend/src/market/storage.h"

#include "foundation/src/sqlite/sqlite.h"
#include "zerodha-backend/tests/market/master_test_support.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace zerodha_backend::market {
namespace {

using master_testing::csv_text;
using master_testing::CsvRow;
using master_testing::equity_row;
using master_testing::index_row;
using master_testing::option_row;
using master_testing::small_master;
using zerodha_backend::testing::read_file;
using zerodha_backend::testing::TempDir;

// Gives the text of an Input error. Another kind gets a "not Input: " prefix, so it cannot pass
// for an expected refusal and the failed comparison shows what it was.
std::string input_text(const ApiError& e) {
  const auto* input = e.get_if<ApiError::Input>();
  return input ? input->text : "not Input: " + error::api_error_debug(e);
}

// Folds both results into one string, with "parsed" for success, so that a table row can state its
// outcome as plain text.
std::string parse_error(std::string_view text) {
  auto r = parse_master_csv(text);
  if (r) return "parsed";
  return input_text(r.error());
}

const std::string kHeaderLine(master_testing::kHeader);

TEST(MasterCsv, RefusesDocumentsAsTheRulesSay) {
  // Each call starts from a fresh small_master(), changes it and renders it as CSV, so a case
  // differs from a good document just by its own edit.
  auto with = [](auto change) {
    auto rows = small_master();
    change(rows);
    return csv_text(rows);
  };
  // Two kinds of row refusal are told apart. A cell that cannot be read as its type is malformed:
  // "75.0" or "-1" for an unsigned whole number, 4294967296 (2^32) for a 32-bit token, an empty
  // last price. A cell that reads but breaks a rule is invalid: "inf" and "NaN" are readable
  // doubles, and 2023 has no 29 February. substr(16) cuts off `instrument_token`, 16 characters
  // long, and leaves the comma after it.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty text", "", "Master CSV must contain the documented 12 columns"},
      {"header only", kHeaderLine + "\n", "Master CSV is empty"},
      {"header reordered",
       "exchange_token,instrument_token,tradingsymbol,name,last_price,expiry,strike,tick_size,"
       "lot_size,instrument_type,segment,exchange\n1,2,A,,0,,,0,1,EQ,NSE,NSE\n",
       "Master CSV must contain the documented 12 columns"},
      {"thirteenth column", kHeaderLine + ",extra\n",
       "Master CSV must contain the documented 12 columns"},
      {"other capitals", "Instrument_Token" + kHeaderLine.substr(16) + "\n",
       "Master CSV must contain the documented 12 columns"},
      {"header not UTF-8", "instrument_token\xff" + kHeaderLine.substr(16) + "\n",
       "Invalid master CSV header"},
      {"eleven fields", kHeaderLine + "\n1,2,A,,0,,,0,1,EQ,NSE\n",
       "Malformed instrument row in master CSV"},
      {"lot size 75.0", with([](auto& r) { r[3].lot_size = "75.0"; }),
       "Malformed instrument row in master CSV"},
      {"token -1", with([](auto& r) { r[0].token = "-1"; }),
       "Malformed instrument row in master CSV"},
      {"token above 32 bits", with([](auto& r) { r[0].token = "4294967296"; }),
       "Malformed instrument row in master CSV"},
      {"token with a blank", with([](auto& r) { r[0].token = " 5"; }),
       "Malformed instrument row in master CSV"},
      {"empty last price", with([](auto& r) { r[0].last_price = ""; }),
       "Malformed instrument row in master CSV"},
      {"row not UTF-8", with([](auto& r) { r[2].name = "RELI\xc3"; }),
       "Malformed instrument row in master CSV"},
      {"unterminated quote", kHeaderLine + "\n1,2,\"A,,0,,,0,1,EQ,NSE,NSE\n",
       "Malformed instrument row in master CSV"},
      {"impossible expiry", with([](auto& r) { r[3].expiry = "2023-02-29"; }),
       "Invalid instrument values"},
      {"text after the day", with([](auto& r) { r[3].expiry = "2099-01-29x"; }),
       "Invalid instrument values"},
      {"negative tick size", with([](auto& r) { r[3].tick_size = "-0.05"; }),
       "Invalid instrument values"},
      {"infinite last price", with([](auto& r) { r[3].last_price = "inf"; }),
       "Invalid instrument values"},
      {"NaN strike", with([](auto& r) { r[3].strike = "NaN"; }), "Invalid instrument values"},
      {"negative strike", with([](auto& r) { r[3].strike = "-1"; }), "Invalid instrument values"},
      {"token 0", with([](auto& r) { r[3].token = "0"; }), "Invalid instrument values"},
      {"empty symbol", with([](auto& r) { r[3].symbol = ""; }), "Invalid instrument values"},
      {"empty exchange", with([](auto& r) { r[3].exchange = ""; }), "Invalid instrument values"},
      {"same symbol, same exchange", with([](auto& r) { r[4].symbol = r[3].symbol; }),
       "Duplicate instrument identity or token in master"},
      {"same token", with([](auto& r) { r[4].token = r[3].token; }),
       "Duplicate instrument identity or token in master"},
      // The first offending row decides.
      {"invalid before duplicate", with([](auto& r) {
         // Row 3 breaks a value rule and row 5 repeats the token of row 4; the error of the
         // earlier row is the one reported.
         r[3].tick_size = "-1";
         r[5].token = r[4].token;
       }),
       "Invalid instrument values"},
      {"duplicate before invalid", with([](auto& r) {
         // The mirror case: row 4 repeats a token before row 5 turns invalid, so checking the
         // values of the whole document first and duplicates afterwards would give the wrong
         // answer.
         r[4].token = r[3].token;
         r[5].tick_size = "-1";
       }),
       "Duplicate instrument identity or token in master"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.name;
}

TEST(MasterCsv, AcceptsWhatTheRulesAllow) {
  auto rows = small_master();
  // Empty expiry and strike cells mean absent, which the parser keeps apart from the strike of 0
  // given to the next row.
  rows[2].expiry = "";
  rows[2].strike = "";
  rows[3].strike = "0";
  // 2024 is a leap year, so this day exists, unlike the 2023-02-29 in the refusal table.
  rows[3].expiry = "2024-02-29";
  rows[3].tick_size = "0";
  // A negative last price is accepted, although a negative strike or tick size is refused.
  rows[4].last_price = "-1";
  // Number cells may hold more than plain digits: "+10002" reads as 10002, a token may be
  // hexadecimal with 0x, and "+2.5e1" reads as the price 25.
  rows[5].token = "+" + rows[5].token;
  rows[6].token = "0x2720";  // 10016 is not otherwise in the master
  rows[6].last_price = "+2.5e1";
  auto twin = equity_row(738562, "RELIANCE");
  twin.exchange = "BSE";  // the same symbol on another exchange
  rows.push_back(twin);
  // The outer quotes protect the comma, and a doubled quote inside them stands for one, so the
  // cells read back as `M&M, LTD` and `MAHINDRA "M"`.
  auto quoted = equity_row(738563, "\"M&M, LTD\"");
  quoted.name = "\"MAHINDRA \"\"M\"\"\"";
  rows.push_back(quoted);

  // With CRLF line ends the carriage return must not stay on the last column; the check of
  // `exchange` against "NFO" below would catch it.
  auto parsed = parse_master_csv(csv_text(rows, "\r\n"));
  ASSERT_TRUE(parsed) << input_text(parsed.error());
  ASSERT_EQ(parsed->size(), rows.size());
  const auto& p = *parsed;
  EXPECT_FALSE(p[2].expiry);
  EXPECT_FALSE(p[2].strike);
  EXPECT_EQ(p[3].strike, 0.0);
  EXPECT_EQ(p[3].expiry, "2024-02-29");
  EXPECT_EQ(p[4].last_price, -1.0);
  EXPECT_EQ(p[5].instrument_token, 10002u);
  EXPECT_EQ(p[6].instrument_token, 0x2720u);
  EXPECT_EQ(p[6].last_price, 25.0);
  EXPECT_EQ(p[rows.size() - 1].tradingsymbol, "M&M, LTD");
  EXPECT_EQ(p[rows.size() - 1].name, "MAHINDRA \"M\"");
  // File order, field by field for one option row.
  EXPECT_EQ(p[7].instrument_token, 10004u);
  EXPECT_EQ(p[7].tradingsymbol, "NIFTY2099-01-2921950CE");
  EXPECT_EQ(p[7].lot_size, 75u);
  EXPECT_EQ(p[7].tick_size, 0.05);
  EXPECT_EQ(p[7].instrument_type, "CE");
  EXPECT_EQ(p[7].segment, "NFO-OPT");
  EXPECT_EQ(p[7].exchange, "NFO");
}

TEST(MasterCsv, ByteOrderMarkIsSkipped) {
  const std::string text = csv_text(small_master());
  auto plain = parse_master_csv(text);
  // If the three marker bytes were not skipped they would become part of the first column name,
  // and the header check would refuse the document.
  auto marked = parse_master_csv("\xEF\xBB\xBF" + text);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*plain, *marked);
}

TEST(MasterCsv, ReadsKitesPublishedSample) {
  auto parsed = parse_master_csv(read_file(HZ_MASTER_FIXTURES_DIR "/instruments_all.csv"));
  ASSERT_TRUE(parsed) << input_text(parsed.error());
  EXPECT_EQ(parsed->size(), 99u);
  EXPECT_EQ(parsed->front().instrument_token, 3813889u);
  EXPECT_EQ(parsed->front().tradingsymbol, "CENTRALBK-BE");
}

// `base` with one to four random edits from the characters that matter to the reader.
std::string damaged(std::string text, std::mt19937& rng) {
  // Commas, quotes and line ends break up rows, 0xFF and a lone 0xC3 break UTF-8, and the rest
  // changes how numbers read. A hex escape takes in as many hex digits as follow, so the character
  // after \xc3 must not be one; the minus sign ends it.
  const std::string alphabet = ",\"\r\n\xff\xc3-+.0x9eE";
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The remainder needs a non-empty text. The check at the end of the loop keeps that true for
    // the next edit by turning an emptied text into a single comma.
    const std::size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0:
        text[at] = alphabet[rng() % alphabet.size()];
        break;
      case 1:
        // erase() stops at the end of the string, so a length of up to 8 is fine even at the last
        // character.
        text.erase(at, 1 + rng() % 8);
        break;
      default:
        text.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    if (text.empty()) text = ",";
  }
  return text;
}

// Outside input: damaged documents end in a clean refusal, never a crash.
TEST(MasterCsv, RandomDamageIsRefusedCleanly) {
  const std::string base = csv_text(small_master());
  // A fixed seed gives the same documents in each run, since the standard fixes the sequence of
  // mt19937. damaged() takes remainders and not the library's distributions, whose results may
  // differ between implementations.
  std::mt19937 rng(20261216);
  // "parsed" is in the set because an edit can leave a valid document, for instance when it lands
  // in a name. An error that is not Input arrives with the "not Input: " prefix and so misses the
  // set.
  const std::set<std::string> known = {"parsed",
                                       "Invalid master CSV header",
                                       "Master CSV must contain the documented 12 columns",
                                       "Malformed instrument row in master CSV",
                                       "Master CSV is empty",
                                       "Invalid instrument values",
                                       "Duplicate instrument identity or token in master"};
  for (int round = 0; round < 3000; ++round) {
    const std::string text = damaged(base, rng);
    const std::string outcome = parse_error(text);
    EXPECT_TRUE(known.contains(outcome)) << outcome;
  }
}

TEST(Underlying, CanonicalNamesOfRows) {
  auto row = [](std::string segment, std::string name, std::string symbol) {
    app::MasterInstrument r;
    r.segment = std::move(segment);
    r.name = std::move(name);
    r.tradingsymbol = std::move(symbol);
    return r;
  };
  // The segment decides which cell counts. An INDICES row is recognised by its symbol even with an
  // empty name, a derivative row by its name, and an NSE row gives nothing even with NIFTY 50 as
  // its symbol. `nifty bank` in small letters and `BANKNIFTY ` with a trailing blank find no
  // match, while `Nifty Next 50` loses its blanks and becomes NIFTYNEXT50.
  struct Case {
    app::MasterInstrument row;
    std::optional<std::string_view> expected;
  } cases[] = {
      {row("INDICES", "NIFTY 50", "NIFTY 50"), "NIFTY"},
      {row("INDICES", "", "NIFTY BANK"), "BANKNIFTY"},
      {row("INDICES", "", "NIFTY FIN SERVICE"), "FINNIFTY"},
      {row("INDICES", "", "NIFTY MID SELECT"), "MIDCPNIFTY"},
      {row("INDICES", "", "SENSEX"), "SENSEX"},
      {row("INDICES", "", "BANKEX"), "BANKEX"},
      {row("INDICES", "INDIA VIX", "India Vix"), "INDIAVIX"},
      {row("INDICES", "", "indiavix"), "INDIAVIX"},
      {row("INDICES", "", "Nifty Next 50"), "NIFTYNEXT50"},
      {row("INDICES", "nifty bank", "nifty bank"), std::nullopt},
      {row("NFO-OPT", "BANKNIFTY", "BANKNIFTY24JAN48000CE"), "BANKNIFTY"},
      {row("NFO-OPT", "BANKNIFTY ", "BANKNIFTY24JAN48000CE"), std::nullopt},
      {row("BFO-FUT", "SENSEX", "SENSEX24JANFUT"), "SENSEX"},
      {row("NSE", "RELIANCE", "NIFTY 50"), std::nullopt},
      {row("NSE", "INDIA VIX", "INDIA VIX"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(underlying_of_instrument(c.row), c.expected)
        << c.row.segment << "/" << c.row.name << "/" << c.row.tradingsymbol;
  }
}

// Builds rows by way of the CSV text, so the store is tested with what the parser really produces.
// A refused document is recorded as a failure and yields no rows.
std::vector<app::MasterInstrument> parsed_rows(const std::vector<CsvRow>& rows) {
  auto p = parse_master_csv(csv_text(rows));
  if (!p) ADD_FAILURE() << input_text(p.error());
  return p ? *p : std::vector<app::MasterInstrument>{};
}

// The digest has 64 characters, the length of a SHA-256 in hex. With the default time, two calls
// with the same count compare equal, which lets tests rebuild the expected generation instead of
// keeping it.
MasterGeneration generation_of(std::size_t rows, std::string at = "2026-12-16T03:00:00+00:00") {
  return {std::move(at), std::string(64, 'a'), rows};
}

class StoreTest : public ::testing::Test {
 protected:
  // The `data` folder is not created here, so opening the store has to make it as well as the
  // file.
  [[nodiscard]] std::filesystem::path db() const {
    return dir.path() / "data" / "instruments.sqlite";
  }
  // May be called again in the same test to reopen the same file. After a failed open a store is
  // still returned, because the function needs a value; the recorded failure already marks the
  // test.
  InstrumentStore open() {
    auto s = open_instrument_store(db());
    if (!s) ADD_FAILURE() << error::api_error_debug(s.error());
    return s ? *s : InstrumentStore(db());
  }
  TempDir dir;
};

TEST_F(StoreTest, NewDatabaseIsEmpty) {
  auto store = open();
  EXPECT_TRUE(std::filesystem::exists(db()));
  auto rows = list_master_instruments(store);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto meta = read_master_generation(store);
  // The outer result says whether the read worked, the inner optional whether there was anything
  // to read. A database without a master is therefore no error here, nor for the token lookup
  // below.
  ASSERT_TRUE(meta);
  EXPECT_FALSE(*meta);
  auto one = lookup_instrument_by_token(store, 256265);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  auto index = find_index_instrument_token(store, "NIFTY");
  // Unlike the other reads, a missing index is an Input error and not an empty value.
  ASSERT_FALSE(index);
  EXPECT_EQ(input_text(index.error()), "CPR spot instrument absent from master");
}

TEST_F(StoreTest, ReplaceKeepsOrderAndMetadataAndLeavesNothingOfTheLastMaster) {
  auto store = open();
  auto first = parsed_rows(small_master());
  ASSERT_TRUE(replace_master(store, first, generation_of(first.size())));
  auto listed = list_master_instruments(store);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, first);
  auto meta = read_master_generation(store);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(**meta, generation_of(first.size()));

  // The second master is smaller and shares no row with the first, so a row left behind by the
  // replacement would show in the listing.
  auto second = parsed_rows({index_row(260105, "NIFTY BANK"), equity_row(1, "ONE")});
  ASSERT_TRUE(replace_master(store, second, generation_of(2, "2026-12-17T03:00:00+00:00")));
  listed = list_master_instruments(store);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, second);
  // A fresh open keeps the contents.
  auto reopened = open();
  EXPECT_EQ(list_master_instruments(reopened)->size(), 2u);
}

TEST_F(StoreTest, RefusedReplacementsLeaveThePreviousMaster) {
  auto store = open();
  auto first = parsed_rows(small_master());
  ASSERT_TRUE(replace_master(store, first, generation_of(first.size())));
  auto duplicated = first;
  // The rows are altered after parsing, so the parser's duplicate check no longer covers them and
  // replace_master has to find the repeated token itself.
  duplicated[1].instrument_token = duplicated[0].instrument_token;
  struct Case {
    std::string name;
    std::vector<app::MasterInstrument> rows;
    std::uint64_t count;
    std::string error;
  } cases[] = {
      {"count one larger", first, first.size() + 1, "Master row count mismatch"},
      {"shared token", duplicated, duplicated.size(),
       "Duplicate instrument identity or token in master"},
      {"empty", {}, 0, "Master CSV is empty"},
  };
  for (const auto& c : cases) {
    // The time differs from the stored generation's default, so metadata written by a refused
    // replacement would be noticed even where the row count is the same.
    auto r = replace_master(store, c.rows, generation_of(c.count, "2030-01-01T00:00:00+00:00"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(input_text(r.error()), c.error) << c.name;
    EXPECT_EQ(*list_master_instruments(store), first) << c.name;
    EXPECT_EQ(**read_master_generation(store), generation_of(first.size())) << c.name;
  }
}

TEST_F(StoreTest, StagedReplacementDroppedWithoutCommitRollsBack) {
  auto store = open();
  auto first = parsed_rows(small_master());
  ASSERT_TRUE(replace_master(store, first, generation_of(first.size())));
  {
    // The braces matter: `staged` is destroyed at the end of this block without a commit, and that
    // is what must undo its rows before the last check.
    auto other = parsed_rows({equity_row(1, "ONE")});
    auto staged = StagedMaster::stage(store, other, 1);
    ASSERT_TRUE(staged);
    // Readers keep seeing the committed master meanwhile.
    EXPECT_EQ(*list_master_instruments(store), first);
  }
  EXPECT_EQ(*list_master_instruments(store), first);
}

// What staging straight from the text ends in: "staged" or the error's text (Input or not).
std::string streamed_outcome(const InstrumentStore& store, std::string_view text,
                             std::vector<app::MasterInstrument>* seen = nullptr) {
  // The staged replacement is destroyed when this function returns, so even a "staged" outcome is
  // rolled back. The store keeps its committed master, and the next case can stage again on the
  // same store.
  auto staged = StagedMaster::stage_csv(store, text, [&](const app::MasterInstrument& row) {
    if (seen) seen->push_back(row);
  });
  if (!staged) return input_text(staged.error());
  return "staged";
}

TEST_F(StoreTest, StreamedStagingRefusesAsTheParseDoesInTheSameOrder) {
  auto store = open();
  auto first = parsed_rows(small_master());
  ASSERT_TRUE(replace_master(store, first, generation_of(first.size())));
  auto with = [](auto change) {
    auto rows = small_master();
    change(rows);
    return csv_text(rows);
  };
  // The cases run through both the streamed staging and the parse, which must give the same text.
  // The order of rows settles duplicate against invalid, as both come from rules on rows that
  // could be read.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty text", "", "Master CSV must contain the documented 12 columns"},
      {"header not UTF-8", "instrument_token\xff" + kHeaderLine.substr(16) + "\n",
       "Invalid master CSV header"},
      {"header only", kHeaderLine + "\n", "Master CSV is empty"},
      {"same symbol, same exchange", with([](auto& r) { r[4].symbol = r[3].symbol; }),
       "Duplicate instrument identity or token in master"},
      {"same token", with([](auto& r) { r[4].token = r[3].token; }),
       "Duplicate instrument identity or token in master"},
      {"invalid before duplicate", with([](auto& r) {
         r[3].tick_size = "-1";
         r[5].token = r[4].token;
       }),
       "Invalid instrument values"},
      {"duplicate before invalid", with([](auto& r) {
         r[4].token = r[3].token;
         r[5].tick_size = "-1";
       }),
       "Duplicate instrument identity or token in master"},
      // A malformed row decides even after a row the rules refuse.
      {"duplicate before malformed", with([](auto& r) {
         // Row 2 already repeats a token, but the unreadable lot size in the last row wins. A rule
         // refusal therefore cannot be reported until the rest of the document has been read.
         r[2].token = r[1].token;
         r.back().lot_size = "75.0";
       }),
       "Malformed instrument row in master CSV"},
      {"invalid before malformed", with([](auto& r) {
         r[1].tick_size = "-1";
         r.back().token = "-1";
       }),
       "Malformed instrument row in master CSV"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamed_outcome(store, c.text), c.error) << c.name;
    EXPECT_EQ(parse_error(c.text), c.error) << c.name;
    // Checked after each case, because a refusal partway through a document may come when some of
    // its rows have already been written.
    EXPECT_EQ(*list_master_instruments(store), first) << c.name << ": previous master kept";
  }
}

TEST_F(StoreTest, StreamedStagingWritesAndHandsOverEveryRowInOrder) {
  auto store = open();
  // The previous master has a single row, so the later count of 1 clearly tells the committed rows
  // from the staged ones.
  ASSERT_TRUE(replace_master(store, parsed_rows({equity_row(1, "ONE")}), generation_of(1)));
  const std::string text = csv_text(small_master());
  const auto expected = *parse_master_csv(text);
  std::vector<app::MasterInstrument> seen;
  auto staged = StagedMaster::stage_csv(
      store, text, [&](const app::MasterInstrument& row) { seen.push_back(row); });
  ASSERT_TRUE(staged);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(list_master_instruments(store)->size(), 1u) << "uncommitted rows stay unseen";
  // The same object that staged the rows commits them; until this call a reader of the store gets
  // the old master.
  ASSERT_TRUE(staged->commit(generation_of(expected.size())));
  EXPECT_EQ(*list_master_instruments(store), expected);
  EXPECT_EQ(**read_master_generation(store), generation_of(expected.size()));
}

// The staged rows read back through the open replacement are the document's rows in order
// (optional cells absent or present), while other readers still see the previous master; once
// committed, the replacement has nothing left to read.
TEST_F(StoreTest, StagedRowsReadBackInOrderUntilCommitted) {
  auto store = open();
  const auto first = parsed_rows({equity_row(1, "ONE")});
  ASSERT_TRUE(replace_master(store, first, generation_of(1)));
  const std::string text = csv_text(small_master());
  const auto expected = *parse_master_csv(text);
  auto staged = StagedMaster::stage_csv(store, text, [](const app::MasterInstrument&) {});
  ASSERT_TRUE(staged);
  std::vector<app::MasterInstrument> read;
  // Reads through the replacement itself, which sees its own uncommitted rows, whereas
  // list_master_instruments(store) on the next lines still returns the previous master.
  ASSERT_TRUE(staged->read_rows([&](const app::MasterInstrument& row) { read.push_back(row); }));
  EXPECT_EQ(read, expected);
  EXPECT_EQ(*list_master_instruments(store), first);
  ASSERT_TRUE(staged->commit(generation_of(expected.size())));
  // Reading after the commit must fail with a storage error and not return an empty list, so a
  // caller can tell a finished replacement from an empty one.
  auto after = staged->read_rows([](const app::MasterInstrument&) {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ApiError::storage("Master replacement already finished"));
}

// Short rows make a document of many rows in few bytes: the token rule still holds across all
// of them, and the last row repeating the first row's token is refused.
TEST_F(StoreTest, StreamedStagingFindsARepeatedTokenAmongManyShortRows) {
  auto store = open();
  std::string text = kHeaderLine + "\n";
  for (std::uint32_t i = 1; i <= 5000; ++i) {
    // The shift binds tighter than the bitwise or, so row 1 gets token 257 and row 5000 gets
    // 1280001. The tokens are distinct and fit in 32 bits, and the symbols S1 to S5000 differ too,
    // so the document breaks neither duplicate rule.
    text += std::to_string(i << 8 | 1) + ",1,S" + std::to_string(i) + ",,0,,,0,1,EQ,NSE,NSE\n";
  }
  std::size_t seen = 0;
  auto count = [&](const app::MasterInstrument&) { ++seen; };
  // The returned replacement is a temporary: it is dropped, and so rolled back, at the end of this
  // statement, before the second staging begins.
  ASSERT_TRUE(StagedMaster::stage_csv(store, text, count));
  EXPECT_EQ(seen, 5000u);
  // The token is 257 again, that of the first row, while the symbol LAST is new. The token alone
  // causes the refusal, 5000 rows after its first use.
  text += std::to_string(1 << 8 | 1) + ",1,LAST,,0,,,0,1,EQ,NSE,NSE\n";
  auto refused = StagedMaster::stage_csv(store, text, count);
  ASSERT_FALSE(refused);
  EXPECT_EQ(input_text(refused.error()), "Duplicate instrument identity or token in master");
}

// Many rows are written a batch to a statement: a rule refusing a row inside a batch or in the
// short batch at the end refuses as the parse does, in row order.
TEST_F(StoreTest, StreamedStagingRefusesInsideABatchInRowOrder) {
  auto store = open();
  auto first = parsed_rows(small_master());
  ASSERT_TRUE(replace_master(store, first, generation_of(first.size())));
  // Large enough for the rows to be written in several batches.
  constexpr std::uint32_t kRows = 1000;
  // Row `i` (1-based) with its symbol and tick size replaced where given.
  auto document = [&](std::map<std::uint32_t, std::pair<std::string, std::string>> changed) {
    std::string text = kHeaderLine + "\n";
    for (std::uint32_t i = 1; i <= kRows; ++i) {
      std::string symbol = "S" + std::to_string(i);
      std::string tick = "0";
      // An empty string in the pair means that the cell keeps its default. {70, {"S69", ""}} gives
      // row 70 the symbol of row 69 but leaves its token at 70 << 8 | 1 = 17921, which is unique,
      // so the repeated identity is the one rule broken.
      if (auto c = changed.find(i); c != changed.end()) {
        if (!c->second.first.empty()) symbol = c->second.first;
        if (!c->second.second.empty()) tick = c->second.second;
      }
      text += std::to_string(i << 8 | 1) + ",1," + symbol + ",,0,,," + tick + ",1,EQ,NSE,NSE\n";
    }
    return text;
  };
  const std::string duplicate = "Duplicate instrument identity or token in master";
  const std::string invalid = "Invalid instrument values";
  // Rows 70 and 71 carry the two faults in both orders. The earlier row must decide even when a
  // single statement writes them both, so a failed batch cannot simply report the first kind of
  // fault it finds.
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"every row accepted", document({}), "staged"},
      {"an identity repeated in the same batch", document({{70, {"S69", ""}}}), duplicate},
      {"an identity repeated batches later", document({{500, {"S3", ""}}}), duplicate},
      {"an identity repeated in the last, short batch", document({{kRows, {"S1", ""}}}), duplicate},
      {"a repeated identity before an invalid row", document({{70, {"S69", ""}}, {71, {"", "-1"}}}),
       duplicate},
      {"an invalid row before a repeated identity", document({{70, {"", "-1"}}, {71, {"S69", ""}}}),
       invalid},
      {"an invalid row in the last, short batch", document({{kRows, {"", "-1"}}}), invalid},
  };
  for (const auto& c : cases) {
    // Compared for accepted documents alone. For a refused one the callback may already have been
    // given rows, and nothing is asserted about them.
    std::vector<app::MasterInstrument> seen;
    EXPECT_EQ(streamed_outcome(store, c.text, &seen), c.outcome) << c.name;
    if (c.outcome == "staged") {
      EXPECT_EQ(seen, *parse_master_csv(c.text)) << c.name;
    } else {
      EXPECT_EQ(parse_error(c.text), c.outcome) << c.name;
    }
    EXPECT_EQ(*list_master_instruments(store), first) << c.name << ": previous master kept";
  }
}

// Outside input: on damaged documents the streamed staging ends exactly as the parse does.
TEST_F(StoreTest, StreamedStagingAgreesWithTheParseOnRandomDamage) {
  auto store = open();
  const std::string base = csv_text(small_master());
  std::mt19937 rng(20261218);
  for (int round = 0; round < 600; ++round) {
    const std::string text = damaged(base, rng);
    const std::string parsed = parse_error(text);
    // The two helpers name success differently, so "parsed" is mapped to "staged"; a refusal has
    // to match word for word. The damaged document is printed on a mismatch, so the case can be
    // replayed alone.
    EXPECT_EQ(streamed_outcome(store, text), parsed == "parsed" ? "staged" : parsed) << text;
  }
}

TEST_F(StoreTest, LookupsByToken) {
  auto store = open();
  auto rows = parsed_rows(small_master());
  ASSERT_TRUE(replace_master(store, rows, generation_of(rows.size())));
  const std::uint32_t a = rows[4].instrument_token;
  // One known token twice with an unknown one between. The answer follows the request: the row
  // appears once for each time its token is asked for, and the unknown token is left out without
  // an error, giving two rows for three tokens.
  const std::vector<std::uint32_t> tokens{a, 999999, a};
  auto found = lookup_instruments_by_tokens(store, tokens);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<app::MasterInstrument>{rows[4], rows[4]}));
  auto one = lookup_instrument_by_token(store, rows[0].instrument_token);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, rows[0]);
}

TEST_F(StoreTest, IndexTokenIsTheFirstIndexRowOfTheUnderlying) {
  auto store = open();
  // The future is named NIFTY and stands first in the file, but its segment is not INDICES, so it
  // must be passed over. Of the two NIFTY 50 index rows the earlier one, 256265, is the answer.
  auto future = option_row(5, "NIFTY", "2099-01-29", 0, "FUT");
  future.segment = "NFO-FUT";
  auto rows = parsed_rows({future, equity_row(7, "RELIANCE"), index_row(256265, "NIFTY 50"),
                           index_row(256266, "NIFTY 50", "BSE")});
  ASSERT_TRUE(replace_master(store, rows, generation_of(rows.size())));
  auto token = find_index_instrument_token(store, "NIFTY");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, 256265u);
}

TEST_F(StoreTest, DamagedStoredValuesAreStorageErrors) {
  auto store = open();
  auto rows = parsed_rows(small_master());
  ASSERT_TRUE(replace_master(store, rows, generation_of(rows.size())));
  // A second connection to the same file changes stored values behind the store's back, which its
  // own functions would refuse to write.
  auto c = foundation::sqlite::Connection::open(db().string());
  ASSERT_TRUE(c);
  // Three ways for the metadata to be unusable: text that is not JSON, an object without
  // row_count, and JSON that is not an object.
  for (const char* metadata : {"not json", "{\"generated_at\":\"x\",\"sha256\":\"y\"}", "[1]"}) {
    auto s = c->prepare("UPDATE master_generation SET metadata=? WHERE id=1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind(1, metadata));
    ASSERT_TRUE(s->run());
    auto meta = read_master_generation(store);
    ASSERT_FALSE(meta) << metadata;
    EXPECT_EQ(meta.error().kind(), ApiError::Kind::Storage) << metadata;
  }
  // SQLite integers have 64 bits, so the column takes both values, yet neither fits an unsigned
  // 32-bit lot size. A plain narrowing cast would turn 4294967296 into 0 and hide the damage.
  for (const char* lot : {"-1", "4294967296"}) {
    // The row with token 10000 has to exist in small_master(); otherwise the update would change
    // nothing and the listing below would succeed.
    auto s = c->prepare("UPDATE instruments SET lot_size=? WHERE instrument_token=10000");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind(1, std::stoll(lot)));
    ASSERT_TRUE(s->run());
    auto all = list_master_instruments(store);
    ASSERT_FALSE(all) << lot;
    EXPECT_EQ(all.error().kind(), ApiError::Kind::Storage);
    auto one = lookup_instrument_by_token(store, 10000);
    ASSERT_FALSE(one) << lot;
    EXPECT_EQ(one.error().kind(), ApiError::Kind::Storage);
  }
}

TEST(MasterGenerationJson, FixedKeyOrderAndReadBackInAnyOrder) {
  const MasterGeneration g{"2026-12-16T03:00:00.250+00:00", std::string(64, 'f'), 120000};
  // The text is compared in full, so the order of the keys and the fraction of a second in the
  // time are both fixed.
  EXPECT_EQ(master_generation_json(g),
            "{\"generated_at\":\"2026-12-16T03:00:00.250+00:00\",\"sha256\":\"" +
                std::string(64, 'f') + "\",\"row_count\":120000}");
  // Reading goes by key and not by position: the same three members in another order give an equal
  // generation. The row count must not be negative, as the last check shows.
  auto back = parse_master_generation("{\"row_count\":120000,\"sha256\":\"" + std::string(64, 'f') +
                                      "\",\"generated_at\":\"2026-12-16T03:00:00.250+00:00\"}");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  EXPECT_FALSE(
      parse_master_generation("{\"generated_at\":\"x\",\"sha256\":\"y\",\"row_count\":-1}"));
}

}  // namespace
}  // namespace zerodha_backend::market
