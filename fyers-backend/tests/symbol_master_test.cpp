/*
 * Checks the parser that turns the broker's symbol master into Instrument records, from JSON keyed
 * by ticker and from CSV rows, along with the canonical index names and the spot list built from
 * the records. Most cases change a few members of one valid option entry, write it out as text and
 * parse that, so the text path is covered too. Records from JSON come out in ticker order, and a
 * row that breaks a rule fails the whole parse with that rule's text. Freeze, status and
 * multiplier are more lenient: an unusable value falls back to a default and the row is kept.
 */
#include "fyers-backend/src/market/symbol_master.h"

#include "foundation/src/json/json.h"
#include "fyers-backend/src/market/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using fyers_backend::market::fyers_canonical_underlying;
using fyers_backend::market::fyers_parse_symbol_master;
using fyers_backend::market::fyers_parse_symbol_rows;
using fyers_backend::market::fyers_spot_instrument_json;
using fyers_backend::market::Instrument;
using nlohmann::json;

// One entry with every key of the master, as an NSE option row; `changes` replaces members.
json entry(const json& changes = json::object()) {
  // Valid as it stands, so a case that changes one member tests that member's rule alone.
  json e = {{"fyToken", "101126010122500"},
            {"symDetails", "NIFTY 01 Jan 26 22500 CE"},
            {"exInstType", 14},
            {"minLotSize", 75},
            {"tickSize", 0.05},
            {"isin", ""},
            {"tradingSession", "0915-1530|1815-1915:"},
            {"lastUpdate", "2025-12-30"},
            {"expiryDate", "1767225600"},
            {"exchange", 10},
            {"segment", 11},
            {"exToken", 43210},
            {"underSym", "NIFTY"},
            {"strikePrice", 22500.0},
            {"optType", "CE"},
            {"qtyFreeze", "1800"},
            {"tradeStatus", 1},
            {"qtyMultiplier", 1.0},
            {"underFyTok", "10100000026000"}};
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    // A null in `changes` removes the key, so the cases below that give nullptr test a missing
    // member and not a JSON null.
    if (it.value().is_null()) {
      e.erase(it.key());
    } else {
      e[it.key()] = it.value();
    }
  }
  return e;
}

std::expected<std::vector<Instrument>, std::string> parse(const json& master) {
  // A json object keeps its keys sorted and unique, so tests that need keys out of order or
  // repeated build their text by hand instead of calling this.
  return fyers_parse_symbol_master(foundation::json::write(master));
}

std::expected<Instrument, std::string> one(const json& changes,
                                           const std::string& ticker = "NSE:NIFTY2610122500CE") {
  auto r = parse(json{{ticker, entry(changes)}});
  if (!r) return std::unexpected(r.error());
  EXPECT_EQ(r->size(), 1u);
  return r->front();
}

TEST(FyersSymbolMaster, IndexRow) {
  auto r = one({{"minLotSize", 0},
                {"tickSize", "0.05"},
                {"segment", 10},
                {"underSym", ""},
                {"optType", "XX"},
                {"expiryDate", ""},
                {"strikePrice", -1}},
               "NSE:NIFTY50-INDEX");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "INDEX");
  EXPECT_EQ(r->segment, "IDX_I");
  EXPECT_EQ(r->exchange, "NSE");
  // A lot of 0 becomes 1 for an index, whereas the same 0 on the option row is refused in
  // RowRuleTexts.
  EXPECT_EQ(r->lot, 1);
  EXPECT_EQ(r->underlying, "NIFTY");
  EXPECT_FALSE(r->expiry);
  EXPECT_FALSE(r->strike);
  // The token is made from the fyToken and the ticker together, so rows that share a fyToken can
  // still be told apart.
  EXPECT_EQ(r->token,
            fyers_backend::market::fyers_identity_token("101126010122500", "NSE:NIFTY50-INDEX"));
}

TEST(FyersSymbolMaster, OptionExpiryAtTheIndianDate) {
  struct Case {
    json expiry;
    std::optional<std::string> date;
  };
  // India is 5 h 30 min (19800 s) ahead of UTC. 1767225600 is midnight UTC on 1 January 2026;
  // 1767205800 is 19800 s earlier, which is midnight in India on the same date, and one second
  // less falls on 31 December. A floating-point number, a blank, zero, a negative and a value too
  // large for a date give no expiry, yet the row is still accepted.
  const Case cases[] = {
      {"1767225600", "2026-01-01"},
      {1767205800, "2026-01-01"},
      {1767205799, "2025-12-31"},
      {1767225600.0, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+1767225600", "2026-01-01"},
      {"9223372036854775807", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = one({{"expiryDate", c.expiry}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->expiry, c.date) << c.expiry;
  }
  auto r = one({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "OPT");
  EXPECT_EQ(r->option, "CE");
  EXPECT_EQ(r->strike, 22500.0);
  // The segment is the exchange code 10 followed by the segment code 11. The exchange label
  // depends on the pair: 10 with 11 reads NFO, while 10 with 20 reads NSE further down.
  EXPECT_EQ(r->segment, "1011");
  EXPECT_EQ(r->exchange, "NFO");
  EXPECT_EQ(r->security, 43210u);
  EXPECT_EQ(r->lot, 75);
  EXPECT_EQ(r->tick, 0.05);
  EXPECT_EQ(r->fy_token, "101126010122500");
  EXPECT_EQ(r->freeze, 1800);
  EXPECT_TRUE(r->active);
}

TEST(FyersSymbolMaster, KindWithoutAnOptionType) {
  // Segment 11 is left in place in both rows, so with no CE or PE it is the expiry that decides:
  // FUT with one, EQ without.
  auto fut = one({{"optType", "XX"}});
  ASSERT_TRUE(fut);
  EXPECT_EQ(fut->kind, "FUT");
  EXPECT_EQ(fut->option, "");
  auto eq = one({{"optType", "XX"}, {"expiryDate", ""}});
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->kind, "EQ");
}

TEST(FyersSymbolMaster, RowRuleTexts) {
  struct Case {
    json changes;
    std::string ticker;
    std::string error;
  };
  const std::string t = "NSE:NIFTY2610122500CE";
  // Numbers fail in two stages with different texts. A value that cannot be read as its type fails
  // first: a lot of 75.0 or "", a tick of "abc". One that reads but is out of range fails later: a
  // lot of 0, or a tick of 0, NaN or inf. For exToken, -5, a missing value and 4294967296 (2^32,
  // one past 32 unsigned bits) fail as scrip code, while 0 and 268435456 (2^28) fail as exchange
  // token. Exchange and segment codes must match exactly, so "10 " and "011" are not taken for 10
  // and 11.
  const Case cases[] = {
      {{{"minLotSize", 75.0}}, t, "Invalid Fyers lot size"},
      {{{"minLotSize", ""}}, t, "Invalid Fyers lot size"},
      {{{"minLotSize", 0}}, t, "Invalid Fyers lot/tick metadata"},
      {{{"exchange", 11}, {"segment", 10}}, t, "Unsupported Fyers segment"},
      {{{"exchange", "10 "}, {"segment", "011"}}, t, "Unsupported Fyers segment"},
      {{{"exToken", 268435456}}, t, "Invalid Fyers exchange token"},
      {{{"exToken", 0}}, t, "Invalid Fyers exchange token"},
      {{{"exToken", "-5"}}, t, "Invalid Fyers scrip code"},
      {{{"exToken", 4294967296}}, t, "Invalid Fyers scrip code"},
      {{{"exToken", nullptr}}, t, "Invalid Fyers scrip code"},
      {json::object(), "NSENIFTY", "Invalid Fyers symbol ticker"},
      {{{"tickSize", "0"}}, t, "Invalid Fyers lot/tick metadata"},
      {{{"tickSize", "NaN"}}, t, "Invalid Fyers lot/tick metadata"},
      {{{"tickSize", "inf"}}, t, "Invalid Fyers lot/tick metadata"},
      {{{"tickSize", "abc"}}, t, "Invalid Fyers tick size"},
      {{{"tickSize", ""}}, t, "Invalid Fyers tick size"},
  };
  for (const auto& c : cases) {
    auto r = parse(json{{c.ticker, entry(c.changes)}});
    ASSERT_FALSE(r) << c.changes;
    EXPECT_EQ(r.error(), c.error) << c.changes;
  }
  auto pair = one({{"exchange", 10}, {"segment", 20}});
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->exchange, "NSE");
  EXPECT_EQ(pair->segment, "1020");
  // A leading plus and an exponent are accepted in text, so "5e-2" gives the same tick as 0.05.
  auto plus = one({{"exToken", "+17"}, {"tickSize", "5e-2"}});
  ASSERT_TRUE(plus) << plus.error();
  EXPECT_EQ(plus->security, 17u);
  EXPECT_EQ(plus->tick, 0.05);
}

TEST(FyersSymbolMaster, MasterLevelTexts) {
  struct Case {
    std::string body;
    std::string error;
  };
  // An entry whose fyToken is the word FYTOKEN is passed over as a heading before its other
  // members are checked, which leaves nothing and so the "empty" text. An entry that is not an
  // object has no scrip code to read and fails on that.
  const Case cases[] = {
      {"{", "Invalid Fyers JSON symbol master"},
      {"", "Invalid Fyers JSON symbol master"},
      {"[]", "Fyers symbol master must be keyed by symbol"},
      {"{}", "Fyers catalog is empty"},
      {R"({"NSE:X":{"fyToken":"FYTOKEN"}})", "Fyers catalog is empty"},
      {R"({"NSE:X":7})", "Invalid Fyers scrip code"},
  };
  for (const auto& c : cases) {
    auto r = fyers_parse_symbol_master(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Both keys trim to NSE:A and carry the same fyToken, so they are one identity and the parse
  // fails, unlike an exactly repeated key, where the later entry wins.
  auto blanks = parse(json{{"NSE:A", entry()}, {" NSE:A ", entry()}});
  ASSERT_FALSE(blanks);
  EXPECT_EQ(blanks.error(), "Duplicate Fyers instrument identity");
}

TEST(FyersSymbolMaster, FreezeStatusAndMultiplierForms) {
  struct Freeze {
    json value;
    std::optional<std::int64_t> freeze;
  };
  // A freeze must be a positive whole number, given as a number or as text with an optional plus;
  // blanks are not trimmed. Anything else here leaves it unset.
  const Freeze freezes[] = {
      {1800, 1800},           {"1800", 1800},         {"+1800", 1800},         {0, std::nullopt},
      {-5, std::nullopt},     {1800.5, std::nullopt}, {" 1800", std::nullopt}, {"-5", std::nullopt},
      {nullptr, std::nullopt}};
  for (const auto& f : freezes) {
    auto r = one({{"qtyFreeze", f.value.is_null() ? json() : f.value}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->freeze, f.freeze) << f.value;
  }
  struct Status {
    json value;
    bool active;
  };
  // The integer 1 alone means active; the text "1" and the floating-point 1.0 do not.
  const Status statuses[] = {{1, true}, {"1", false}, {1.0, false}, {0, false}, {nullptr, false}};
  for (const auto& s : statuses) {
    auto r = one({{"tradeStatus", s.value.is_null() ? json() : s.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->active, s.active) << s.value;
  }
  struct Multiplier {
    json value;
    double multiplier;
  };
  // Text is not read here, unlike the freeze: "2" gives 1.0, as do zero and a negative.
  const Multiplier multipliers[] = {{0, 1.0}, {"2", 1.0}, {-3.0, 1.0}, {2, 2.0}, {0.5, 0.5}};
  for (const auto& m : multipliers) {
    auto r = one({{"qtyMultiplier", m.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->multiplier, m.multiplier) << m.value;
  }
}

TEST(FyersSymbolMaster, CanonicalUnderlyings) {
  EXPECT_EQ(fyers_canonical_underlying("India VIX"), "INDIAVIX");
  EXPECT_EQ(fyers_canonical_underlying("VIX"), "INDIAVIX");
  EXPECT_EQ(fyers_canonical_underlying("Nifty Next 50"), "NIFTYNEXT50");
  EXPECT_EQ(fyers_canonical_underlying("NIFTYNXT50"), "NIFTYNEXT50");
  EXPECT_EQ(fyers_canonical_underlying("Nifty Bank"), "BANKNIFTY");
  // With underSym blank the name comes from the ticker, so NIFTYBANK must be mapped to BANKNIFTY
  // like the spelled-out form.
  auto bank = one({{"underSym", ""}, {"segment", 10}, {"optType", ""}}, "NSE:NIFTYBANK-INDEX");
  ASSERT_TRUE(bank) << bank.error();
  EXPECT_EQ(bank->underlying, "BANKNIFTY");
}

TEST(FyersSymbolMaster, TickerOrderAndTheCsvLayout) {
  const json master = {{"NSE:C", entry({{"fyToken", "3"}})},
                       {"NSE:A", entry({{"fyToken", "1"}})},
                       {"BSE:B", entry({{"fyToken", "2"}, {"exchange", 12}})}};
  // Written with its members out of order, as a broker file may be.
  const std::string body = "{\"NSE:C\":" + foundation::json::write(master["NSE:C"]) +
                           ",\"NSE:A\":" + foundation::json::write(master["NSE:A"]) +
                           ",\"BSE:B\":" + foundation::json::write(master["BSE:B"]) + "}";
  auto records = fyers_parse_symbol_master(body);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].symbol, "BSE:B");
  EXPECT_EQ((*records)[1].symbol, "NSE:A");
  EXPECT_EQ((*records)[2].symbol, "NSE:C");

  // The same rows in the broker's CSV layout; the CSV lacks freeze, status and multiplier.
  const std::string csv =
      "Fytoken,Symbol Details,Exchange Instrument type,Minimum lot size,Tick size,ISIN,Trading "
      "Session,Last update date,Expiry date,Symbol ticker,Exchange,Segment,Scrip code,Underlying "
      "symbol,Underlying scrip code,Strike price,Option type,Underlying FyToken\n"
      "2,\"NIFTY 01 Jan 26 22500 CE\",14,75,0.05,,0915-1530|1815-1915:,2025-12-30,1767225600,"
      "BSE:B,12,11,43210,NIFTY,,22500.0,CE,10100000026000\n"
      "1,NIFTY 01 Jan 26 22500 CE,14,75,0.05,,x,y,1767225600,NSE:A,10,11,43210,NIFTY,,22500,CE\n"
      "3,\"NIFTY, \"\"quoted\"\"\",14, 75 "
      ",0.05,,x,y,1767225600,NSE:C,10,11,43210,NIFTY,,22500,CE,z\n";
  // The rows differ on purpose in ways that must not matter: a heading line, quoted fields with a
  // comma and doubled quotes inside, blanks around the 75, a strike of 22500 against 22500.0 and a
  // surplus last column. The details and session texts differ from the JSON as well, yet the
  // records must be equal.
  auto rows = fyers_parse_symbol_rows(csv);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    Instrument expected = (*records)[i];
    // Where the CSV has no column the record gets a default, and that default is active, whereas a
    // JSON entry without tradeStatus is inactive.
    expected.freeze.reset();
    expected.active = true;
    expected.multiplier = 1.0;
    EXPECT_EQ((*rows)[i], expected) << i;
  }
  EXPECT_EQ(fyers_parse_symbol_rows("1,2,3\n").error(), "Incomplete Fyers symbol row");
  EXPECT_EQ(fyers_parse_symbol_rows("\"open\n").error(), "Malformed Fyers symbol CSV");
  EXPECT_EQ(fyers_parse_symbol_rows("").error(), "Fyers catalog is empty");
}

TEST(FyersSymbolMaster, RepeatedTickerKeepsTheLaterEntry) {
  const std::string body = R"({"NSE:A":)" + foundation::json::write(entry({{"minLotSize", 25}})) +
                           R"(,"NSE:A":)" + foundation::json::write(entry({{"minLotSize", 50}})) +
                           "}";
  auto r = fyers_parse_symbol_master(body);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().lot, 50);
}

TEST(FyersSymbolMaster, ABlankAroundAKeyLosesTheEntrysExtras) {
  // The extras are looked up under the trimmed ticker, which names no entry here.
  auto r = parse(json{{" NSE:B", entry()}, {"NSE:A", entry({{"fyToken", "7"}})}});
  // The blank sorts before "N", so NSE:A coming first below shows that the records are ordered by
  // the trimmed ticker and not by the raw key.
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].symbol, "NSE:A");
  EXPECT_TRUE((*r)[0].active);
  EXPECT_EQ((*r)[0].freeze, 1800);
  EXPECT_EQ((*r)[1].symbol, "NSE:B");
  EXPECT_FALSE((*r)[1].active);
  EXPECT_EQ((*r)[1].freeze, std::nullopt);
}

TEST(FyersSymbolMaster, TheFirstBrokenRuleInTickerOrderDecides) {
  // Out of order in the file: "NSE:A" breaks its lot rule, "NSE:B" its tick rule.
  const std::string body = R"({"NSE:B":)" + foundation::json::write(entry({{"tickSize", "abc"}})) +
                           R"(,"NSE:A":)" + foundation::json::write(entry({{"minLotSize", "x"}})) +
                           "}";
  // NSE:B stands first in the text, but NSE:A comes first by ticker, so its lot text is reported.
  EXPECT_EQ(fyers_parse_symbol_master(body).error(), "Invalid Fyers lot size");
  // In order, a fault after a broken row is still a fault of the text.
  const std::string broken =
      R"({"NSE:A":)" + foundation::json::write(entry({{"minLotSize", "x"}})) + R"(,"NSE:B":})";
  EXPECT_EQ(fyers_parse_symbol_master(broken).error(), "Invalid Fyers JSON symbol master");
}

TEST(FyersSymbolMaster, SpotRowsOfTheIndices) {
  // The option and the SENSEX row share a fyToken and both load, since their tickers differ. By
  // ticker the order is SENSEX, the option ('2' sorts before '5'), then NIFTY50, hence positions 0
  // and 2 below.
  auto records = parse(
      json{{"NSE:NIFTY50-INDEX", entry({{"segment", 10}, {"fyToken", "1"}})},
           {"NSE:NIFTY2610122500CE", entry()},
           {"BSE:SENSEX-INDEX", entry({{"exchange", 12}, {"segment", 10}, {"underSym", ""}})}});
  ASSERT_TRUE(records) << records.error();
  const json spot = fyers_spot_instrument_json(*records);
  EXPECT_EQ(foundation::json::write(spot),
            R"([{"instrumentId":)" + std::to_string((*records)[0].token) +
                R"(,"optionType":"SPOT","strike":"SPOT","underlying":"SENSEX"},{"instrumentId":)" +
                std::to_string((*records)[2].token) +
                R"(,"optionType":"SPOT","strike":"SPOT","underlying":"NIFTY"}])");
}

}  // namespace
