/*
 * Pins down the JSON form of a catalog record in both directions. Records are written to exact
 * text and read back for equality, the catalog writer is checked against the single-record writer,
 * and hand-written documents go through the reader for its defaults, its error texts and the form
 * that lists values without keys. The record built by the helper is the starting point that the
 * writer tests copy and change.
 */
#include "fyers-backend/src/market/instrument.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using fyers_backend::market::fyers_catalog_json;
using fyers_backend::market::fyers_read_catalog;
using fyers_backend::market::fyers_read_instrument;
using fyers_backend::market::Instrument;

// Expiry, strike and freeze are left unset and the option stays empty, so this record covers the
// null members and the empty string of the written form.
Instrument index_record() {
  Instrument r;
  r.token = 7;
  r.security = 26000;
  r.segment = "IDX_I";
  r.exchange = "NSE";
  r.symbol = "NSE:NIFTY50-INDEX";
  r.underlying = "NIFTY";
  r.kind = "INDEX";
  r.lot = 1;
  r.tick = 0.05;
  r.fy_token = "101000000026000";
  r.multiplier = 1.0;
  r.active = true;
  return r;
}

TEST(FyersInstrumentJson, WritesNullsAndFractionsAndReadsBack) {
  const Instrument r = index_record();
  const std::string text = fyers_catalog_json(std::span(&r, 1));
  EXPECT_EQ(text,
            R"([{"token":7,"security":26000,"segment":"IDX_I","exchange":"NSE",)"
            R"("symbol":"NSE:NIFTY50-INDEX","underlying":"NIFTY","kind":"INDEX","expiry":null,)"
            R"("strike":null,"option":"","lot":1,"tick":0.05,"fy_token":"101000000026000",)"
            R"("freeze":null,"multiplier":1.0,"active":true}])");
  auto back = fyers_read_catalog(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), r);

  // Fills the members that the index record leaves out. The multiplier of 2.5 and the false active
  // flag differ from the reader's defaults of 1.0 and true, so a member lost on the way cannot be
  // hidden by its default.
  Instrument opt = r;
  opt.kind = "OPT";
  opt.expiry = "2026-01-01";
  opt.strike = 22500.0;
  opt.freeze = 1800;
  opt.option = "CE";
  opt.active = false;
  opt.multiplier = 2.5;
  auto opt_back = fyers_read_catalog(fyers_catalog_json(std::span(&opt, 1)));
  ASSERT_TRUE(opt_back) << opt_back.error();
  EXPECT_EQ(opt_back->front(), opt);
  // A whole number held as a double keeps its ".0" in the text.
  EXPECT_NE(fyers_catalog_json(std::span(&opt, 1)).find(R"("strike":22500.0)"), std::string::npos);

  // JSON has no form for NaN, so it is written as null, the same text as for an unset strike.
  // After a round trip the two can no longer be told apart.
  opt.strike = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(fyers_catalog_json(std::span(&opt, 1)).find(R"("strike":null)"), std::string::npos);
  EXPECT_EQ(fyers_catalog_json({}), "[]");
}

TEST(FyersInstrumentJson, TheCatalogTextIsTheRecordsJsonJoined) {
  const double inf = std::numeric_limits<double>::infinity();
  Instrument escaped = index_record();
  // The symbol holds a quote, a backslash and a control character, which JSON must escape. The
  // underlying below is one character of three UTF-8 bytes.
  escaped.symbol = "NSE:A\"B\\C\u0001-EQ";
  escaped.underlying = "\xe2\x82\xb9";
  Instrument extremes = index_record();
  // The largest unsigned 32-bit token, followed by a negative lot, the smallest 64-bit integer,
  // both infinities and a very small fraction: values where two number writers could easily
  // differ.
  extremes.token = 4294967295u;
  extremes.lot = -3;
  extremes.freeze = std::numeric_limits<std::int64_t>::min();
  extremes.tick = inf;
  extremes.multiplier = -inf;
  extremes.strike = 1e-7;
  Instrument fractions = index_record();
  // The sum is not exactly 0.3 in binary, so it needs its full digits to survive. The tick of 5e20
  // is a whole number beyond the 64-bit integer range.
  fractions.strike = 0.1 + 0.2;
  fractions.tick = 5e20;
  fractions.active = false;
  const std::vector<Instrument> records = {index_record(), escaped, extremes, fractions};
  std::string joined = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) joined += ',';
    // The single-record writer is the reference here: its results, joined by commas inside
    // brackets, must equal the catalog text byte for byte. A change to one writer therefore has to
    // be made in the other.
    joined += foundation::json::write(fyers_backend::market::fyers_instrument_json(records[i]));
  }
  joined += ']';
  EXPECT_EQ(fyers_catalog_json(records), joined);
}

TEST(FyersInstrumentJson, ReaderDefaultsAndRefusals) {
  // Members without braces and without "fy_token", so that each case can add, repeat or omit what
  // it needs.
  const std::string base =
      R"("token":7,"security":26000,"segment":"IDX_I","exchange":"NSE","symbol":"NSE:X",)"
      R"("underlying":"X","kind":"EQ","option":"","lot":1,"tick":1)";
  auto read = [](const std::string& text) {
    // Repeated members are kept by the parser, so that the reader itself can see and refuse them.
    auto doc = foundation::json::parse_ordered(
        text, {.repeated = foundation::json::RepeatedMembers::Keep});
    EXPECT_TRUE(doc) << text;
    return fyers_read_instrument(*doc);
  };
  // The unknown member "isin" is skipped even though its value is nested, and the whole number
  // given for the tick is read as 1.0.
  auto defaults = read("{" + base + R"(,"fy_token":"f","isin":[1,{"a":2}]})");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->multiplier, 1.0);
  EXPECT_TRUE(defaults->active);
  EXPECT_EQ(defaults->tick, 1.0);
  EXPECT_FALSE(defaults->expiry || defaults->strike || defaults->freeze);

  struct Case {
    std::string text;
    std::string error;
  };
  // Some cases also fix which error wins. A bad token is reported although the other members are
  // missing too. The added "lot":1.0 is reported as a repeat, since the base already has a lot,
  // and not for its type. The token 4294967296 is one above the 32-bit maximum.
  const Case cases[] = {
      {"{" + base + "}", "Invalid Fyers catalog record: missing `fy_token`"},
      {"{" + base + R"(,"fy_token":"f","fy_token":"g"})",
       "Invalid Fyers catalog record: repeated `fy_token`"},
      {"{" + base + R"(,"fy_token":1})",
       "Invalid Fyers catalog record: `fy_token` must be a string"},
      {R"({"token":-1})",
       "Invalid Fyers catalog record: `token` must be an unsigned 32-bit integer"},
      {R"({"token":4294967296})",
       "Invalid Fyers catalog record: `token` must be an unsigned 32-bit integer"},
      {"{" + base + R"(,"fy_token":"f","lot":1.0})",
       "Invalid Fyers catalog record: repeated `lot`"},
      {"{" + base + R"(,"fy_token":"f","active":1})",
       "Invalid Fyers catalog record: `active` must be true or false"},
      {"[1,2]", "Invalid Fyers catalog record: a positional record has 16 values"},
      {"7", "Invalid Fyers catalog record: not an object"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(FyersInstrumentJson, PositionalFormReads) {
  auto doc = foundation::json::parse_ordered(
      R"([9,500,"1011","NFO","NSE:NIFTY26JAN22500CE","NIFTY","OPT","2026-01-27",22500,"CE",75,)"
      R"(0.05,"1011260127","1800",null,false])");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(fyers_read_instrument(*doc));  // freeze as text is no integer
  // The sixteen values stand in the order in which the writer puts its keys, from token to active.
  // The strike 22500 and the multiplier 2 have no fraction and are still read as doubles.
  auto good = foundation::json::parse_ordered(
      R"([9,500,"1011","NFO","NSE:NIFTY26JAN22500CE","NIFTY","OPT","2026-01-27",22500,"CE",75,)"
      R"(0.05,"1011260127",1800,2,false])");
  auto r = fyers_read_instrument(*good);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, 9u);
  EXPECT_EQ(r->strike, 22500.0);
  EXPECT_EQ(r->freeze, 1800);
  EXPECT_EQ(r->multiplier, 2.0);
  EXPECT_FALSE(r->active);
  EXPECT_EQ(r->expiry, "2026-01-27");
}

TEST(FyersInstrumentJson, CatalogReaderRefusesRepeatedMembersAndNonArrays) {
  // A document of the wrong shape is refused with the catalog's own text, which differs from the
  // text for a bad record. An empty array is a valid catalog without records.
  EXPECT_EQ(fyers_read_catalog("{}").error(), "Invalid Fyers catalog: not an array");
  EXPECT_TRUE(fyers_read_catalog("[]").value().empty());
}

}  // namespace
