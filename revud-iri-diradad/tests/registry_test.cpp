/*
 * Checks the instrument registry from its lookup tables up to whole option chains. The first tests
 * cover pure text rules: index spellings, chart tokens and expiry shapes. The later ones build
 * small registries from hand-made rows and query them by token, symbol, chain, underlying and
 * position. Dates come from a manual clock or an explicit day, so results do not depend on when
 * the tests run. Where a rule is only visible in the log, a capture object must be created before
 * the call under test.
 */
#include "revud-iri-diradad/src/market/registry.h"

#include "foundation/src/log/log.h"
#include "foundation/src/runtime/clock.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using namespace std::chrono;
using namespace revud_iri_diradad::market::registry;
using revud_iri_diradad::KotakError;

using SV = std::optional<std::string_view>;

// The parts are not validated, so the caller has to pass a real calendar day.
ExpiryDate ymd(int y, unsigned m, unsigned d) {
  return ExpiryDate{year(y), month(m), day(d)};
}

// The hour is in UTC and defaults to noon, well away from a change of day.
rt::ManualClock clock_on(int y, unsigned m, unsigned d, int hour = 12) {
  return rt::ManualClock(rt::SystemTime(sys_days(ymd(y, m, d)) + hours(hour)));
}

// Captures the events of this module for one test.
class Events {
 public:
  // Installs the sink in the process-wide logger, so two of these must not be alive at once. The
  // Trace level lets debug events through as well.
  Events() : sink_(std::make_shared<flog::CaptureSink>()) {
    flog::logger().install(sink_, flog::Filter(flog::Level::Trace));
  }
  // Resets the logger so that later tests do not write into this sink.
  ~Events() { flog::logger().reset(); }
  // Matches the whole message, not a part of it, and keeps the order in which the events were
  // logged.
  std::vector<flog::CaptureSink::Event> of(std::string_view message) const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<flog::CaptureSink> sink_;
};

// --- index table

TEST(IndexTableTest, Spellings) {
  // Case is ignored but spacing is not: "Nifty 50" is a known spelling, while "Nifty50" and a name
  // with a space before or after it are unknown. A stock such as RELIANCE gives no symbol.
  const std::pair<const char*, SV> canonical[] = {
      {"nifty", "NIFTY"},          {"NIFTY", "NIFTY"},         {"Nifty 50", "NIFTY"},
      {"NIFTY 50", "NIFTY"},       {" NIFTY", std::nullopt},   {"NIFTY ", std::nullopt},
      {"nifty bank", "BANKNIFTY"}, {"india vix", "VIX"},       {"NiftyNext50", "NIFTYNEXT50"},
      {"Nifty50", std::nullopt},   {"Nifty-50", std::nullopt}, {"", std::nullopt},
      {"RELIANCE", std::nullopt},
  };
  for (auto [text, want] : canonical) EXPECT_EQ(kotak_canonical_index_symbol(text), want) << text;

  // Accepts either a symbol or a feed name in any case and returns the feed's own spelling, so
  // "vix" and "INDIA VIX" both give "INDIA VIX".
  const std::pair<const char*, SV> feed[] = {
      {"midcpnifty", "NIFTY MID SELECT"},
      {"nifty 50", "Nifty 50"},
      {"INDIA VIX", "INDIA VIX"},
      {"vix", "INDIA VIX"},
      {"sensex", "SENSEX"},
      {"NIFTYNXT50", std::nullopt},
  };
  for (auto [text, want] : feed) EXPECT_EQ(kotak_index_feed_name(text), want) << text;

  // The reverse lookup knows feed names only. "NIFTY" and "VIX" are symbols and find nothing,
  // whereas SENSEX and BANKEX work because both spellings are the same there.
  const std::pair<const char*, SV> by_feed_name[] = {
      {"NIFTY", std::nullopt}, {"nifty 50", "NIFTY"}, {"Nifty Bank", "BANKNIFTY"},
      {"INDIA VIX", "VIX"},    {"SENSEX", "SENSEX"},  {"BANKEX", "BANKEX"},
      {"VIX", std::nullopt},
  };
  for (auto [text, want] : by_feed_name) {
    EXPECT_EQ(kotak_index_symbol_for_feed_name(text), want) << text;
  }

  // An index can be known and still have no derivatives segment, as VIX shows, so an empty result
  // does not mean an unknown name.
  const std::pair<const char*, SV> fo[] = {
      {"Nifty Next 50", std::nullopt}, {"bankex", "bse_fo"},  {"finnifty", "nse_fo"},
      {"VIX", std::nullopt},           {"TCS", std::nullopt},
  };
  for (auto [text, want] : fo) EXPECT_EQ(kotak_index_fo_segment(text), want) << text;

  using Key = std::optional<std::pair<std::string_view, std::string_view>>;
  // The key pairs the cash segment with the feed name: finnifty has its derivatives in nse_fo, but
  // its feed key says nse_cm.
  EXPECT_EQ(kotak_index_feed_key("banknifty"), (Key{{"nse_cm", "Nifty Bank"}}));
  EXPECT_EQ(kotak_index_feed_key("SENSEX"), (Key{{"bse_cm", "SENSEX"}}));
  EXPECT_EQ(kotak_index_feed_key("finnifty"), (Key{{"nse_cm", "Nifty Fin Service"}}));
  EXPECT_EQ(kotak_index_feed_key("NIFTYNXT50"), Key{});
}

TEST(IndexTableTest, ChartTokens) {
  // Text that reads as a number is looked up by value, so "+26000" and "026000" both find 26000.
  // Other text is tried as an index name. Whatever finds nothing comes back unchanged, including a
  // negative number, a lone sign and a number too large to hold. The two routes may spell one
  // index differently: 26002 gives "India Vix", but VIX gives "INDIA VIX".
  const std::pair<const char*, const char*> cases[] = {
      {"26002", "India Vix"},
      {"26000", "Nifty 50"},
      {"+26000", "Nifty 50"},
      {"026000", "Nifty 50"},
      {"-26000", "-26000"},
      {"12345", "12345"},
      {"VIX", "INDIA VIX"},
      {"nifty bank", "Nifty Bank"},
      {"", ""},
      {"+", "+"},
      {"26121", "NIFTY MID SELECT"},
      {"99999999999999999999", "99999999999999999999"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(kotak_chart_index_name(text), want) << text;
}

// --- expiries

TEST(ExpiryTest, ShapesNormaliseToOneText) {
  struct Case {
    std::string raw;
    std::string segment;
    std::string normalized;
  };
  // Whole numbers are seconds, and the segment sets their start: 1970 for bse_fo, but half an hour
  // before 1 January 1980 for nse_fo and cde_fo, so 1799 is still 31 December and 1800 is 1
  // January. Two-digit years turn at 70: 70 is 1970 and 69 is 2069. Surrounding white space goes,
  // even a no-break space, whose literal is split because the hex escape would otherwise swallow
  // the digits 27. Text that is no real date, such as 31FEB2025, or a number out of range is
  // returned as it came.
  const Case cases[] = {
      {" 27MAR2025 ", "nse_fo", "27MAR2025"},
      {"27Mar2025", "bse_fo", "27MAR2025"},
      {"27MAR25", "nse_cm", "27MAR2025"},
      {"2025-03-27", "mcx_fo", "27MAR2025"},
      {"7mar2025", "nse_fo", "07MAR2025"},
      {"27MAR70", "bse_fo", "27MAR1970"},
      {"27MAR69", "bse_fo", "27MAR2069"},
      {"0", "nse_fo", "31DEC1979"},
      {"1800", "nse_fo", "01JAN1980"},
      {"1799", "cde_fo", "31DEC1979"},
      {"0", "bse_fo", "01JAN1970"},
      {"-1", "bse_fo", "31DEC1969"},
      {"\xc2\xa0"
       "27MAR2025",
       "bse_fo", "27MAR2025"},
      {"31FEB2025", "bse_fo", "31FEB2025"},
      {"27MAR2025x", "bse_fo", "27MAR2025x"},
      {"+", "nse_fo", "+"},
      {"-", "nse_fo", "-"},
      {"", "nse_fo", ""},
      {"9223372036854775807", "nse_fo", "9223372036854775807"},
      {"99999999999999999", "bse_fo", "99999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(kotak_normalize_expiry(c.raw, c.segment), c.normalized);
  }
  // An absent and an empty expiry both parse to nothing, so callers need not tell them apart.
  EXPECT_EQ(kotak_parse_expiry(std::nullopt, "nse_fo"), std::nullopt);
  EXPECT_EQ(kotak_parse_expiry(" 27MAR2025", "nse_fo"), ymd(2025, 3, 27));
  EXPECT_EQ(kotak_parse_expiry("", "nse_fo"), std::nullopt);
}

TEST(ExpiryTest, OnlyAChangedNseFoExpiryIsLogged) {
  Events events;
  (void)kotak_normalize_expiry(" 27MAR2025", "nse_fo");
  (void)kotak_normalize_expiry("27MAR2025", "nse_fo");
  (void)kotak_normalize_expiry(" 27MAR2025", "bse_fo");
  (void)kotak_normalize_expiry("junk", "nse_fo");
  // Of the four calls only the first counts. The second changes nothing, the third is for another
  // segment, and "junk" comes back unchanged because it cannot be parsed.
  auto logged = events.of("normalized nse_fo expiry");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, flog::Level::Debug);
  EXPECT_EQ(logged[0].target, "revud_iri_diradad::market::registry");
  EXPECT_EQ(logged[0].field("raw"), " 27MAR2025");
  EXPECT_EQ(logged[0].field("normalized"), "27MAR2025");
}

TEST(ExpiryTest, NearestExpiryOnChosenDays) {
  // The later date stands first, so taking the first entry, or sorting by text, would give the
  // wrong answer on 27 March.
  const std::vector<std::string> list = {"03APR2025", "27MAR2025"};
  struct Case {
    rt::ManualClock clock;
    std::vector<std::string> candidates;
    std::string want;
  };
  // An expiry still counts on its own day. On 28 March the choice moves to 03APR2025, and on 10
  // April, when both are past, it falls back to the earliest, 27MAR2025. When two spellings mean
  // the same day the first in the list wins and is returned as written. Entries that cannot be
  // parsed are skipped as long as another can be used.
  const Case cases[] = {
      {clock_on(2025, 3, 27), list, "27MAR2025"},
      // Late on the expiry day in India is still that UTC day.
      {clock_on(2025, 3, 27, 23), list, "27MAR2025"},
      {clock_on(2025, 3, 28), list, "03APR2025"},
      {clock_on(2025, 4, 10), list, "27MAR2025"},
      {clock_on(2025, 3, 1), {"27MAR2025", "2025-03-27"}, "27MAR2025"},
      {clock_on(2025, 3, 1), {"2025-03-27", "27MAR2025"}, "2025-03-27"},
      {clock_on(2025, 3, 1), {"junk", "03APR2025"}, "03APR2025"},
  };
  for (const auto& c : cases) {
    auto got = kotak_pick_nearest_expiry(c.candidates, "NIFTY", "nse_fo", c.clock);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // Entries without any readable date and an empty list are both errors, but with different
  // messages, so the log tells bad data from no data.
  const std::vector<std::string> junk = {"soon", ""};
  auto none = kotak_pick_nearest_expiry(junk, "NIFTY", "nse_fo", clock_on(2025, 3, 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), KotakError::feed("no parseable expiry for NIFTY"));
  EXPECT_EQ(revud_iri_diradad::error::kotak_error_display(none.error()),
            "feed error: no parseable expiry for NIFTY");
  auto empty = kotak_pick_nearest_expiry({}, "NIFTY", "nse_fo", clock_on(2025, 3, 1));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), KotakError::feed("no expiries found for NIFTY"));
}

// --- registry

KotakInstrument opt(std::string token, std::string symbol, std::string name, std::string expiry,
                    std::optional<double> strike, std::string type, std::string segment = "nse_fo",
                    std::optional<std::int64_t> lot = 75) {
  // The initialiser is positional and its order differs from this helper's parameters: the segment
  // comes second and the type before the strike. A field added to the struct in between would
  // shift the values after it.
  return KotakInstrument{std::move(token),
                         std::move(segment),
                         std::move(symbol),
                         std::move(name),
                         std::move(type),
                         strike,
                         std::move(expiry),
                         lot,
                         1};
}

KotakInstrument cash(std::string token, std::string symbol, std::string name, std::string segment) {
  // The three empty values are type, strike and expiry, which is what makes the row a non-option
  // whatever segment it is given.
  return KotakInstrument{std::move(token),
                         std::move(segment),
                         std::move(symbol),
                         std::move(name),
                         std::nullopt,
                         std::nullopt,
                         std::nullopt,
                         1,
                         1};
}

// The three indexes treat a repeated token differently, and the rows themselves are both kept.
TEST(RegistryTest, ADuplicateTokenKeepsTheFirstInTheTokenIndexOnly) {
  Events events;
  auto r =
      kotak_build_registry({opt("101", "NIFTY25MAR23000CE", "NIFTY", "27MAR2025", 23000, "CE"),
                            opt("101", "NIFTY25MAR23000CE", "NIFTY", "27MAR2025", 23000, "PE")});
  ASSERT_EQ(r.rows.size(), 2u);
  // Comparing addresses shows that a lookup returns a pointer into the registry's own rows, so the
  // pointer is good only as long as those rows are.
  EXPECT_EQ(kotak_registry_by_token(r, "nse_fo", "101"), &r.rows[0]);
  // The symbol index keeps the last row, the opposite of the token index, and the chain below
  // lists both.
  EXPECT_EQ(kotak_registry_by_symbol(r, "nse_fo", "NIFTY25MAR23000CE"), &r.rows[1]);
  EXPECT_EQ(kotak_chain_rows(r, "NIFTY", "27MAR2025", "nse_fo").size(), 2u);
  auto warned = events.of("duplicate instrument token in scrip master; keeping first occurrence");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, flog::Level::Warn);
  EXPECT_EQ(warned[0].field("exchange_segment"), "nse_fo");
  EXPECT_EQ(warned[0].field("instrument_token"), "101");
  EXPECT_EQ(warned[0].field("trading_symbol"), "NIFTY25MAR23000CE");
  // Keys are byte-exact.
  EXPECT_EQ(kotak_registry_by_token(r, "NSE_FO", "101"), nullptr);
  EXPECT_EQ(kotak_registry_by_token(r, "nse_fo", " 101"), nullptr);
  EXPECT_EQ(kotak_registry_by_symbol(r, "nse_fo", "nifty25mar23000ce"), nullptr);
  // A copy is a value of its own.
  InstrumentRegistry copy = r;
  // Replacing the original must leave the copy working, which would fail if its indexes pointed
  // into the rows of the registry it was copied from.
  r = kotak_build_registry({});
  EXPECT_EQ(kotak_registry_by_token(copy, "nse_fo", "101"), &copy.rows[0]);
}

TEST(RegistryTest, ExpiriesStrikesAndChainRows) {
  auto r = kotak_build_registry({
      opt("1", "A", "NIFTY", "27MAR2025", 23100, "CE"),
      opt("2", "B", "NIFTY", "03APR2025", 23000, "CE"),
      opt("3", "C", "NIFTY", "27MAR2025", std::nullopt, "XX"),
      opt("4", "D", "NIFTY", "27MAR2025", 23000, "PE"),
      opt("5", "E", "NIFTY", "27MAR2025", 23100, "PE"),
      opt("6", "F", "NIFTY", "27MAR2025", 23000, "CE"),
      opt("7", "G", "NIFTY", "27MAR2025", 22900, "CE", "bse_fo"),
      opt("8", "H", "nifty", "10APR2025", 22900, "CE"),
  });
  // The order is that of the text and not of the dates: 03APR2025 comes first although 27 March is
  // earlier. Use the nearest-expiry call to choose by date. The row named "nifty" adds nothing,
  // since names are matched by exact case here.
  EXPECT_EQ(kotak_registry_expiries(r, "NIFTY", "nse_fo"),
            (std::vector<std::string>{"03APR2025", "27MAR2025"}));
  // Each strike appears once, in ascending order. The row without a strike is left out, and 22900
  // belongs to another segment.
  EXPECT_EQ(kotak_registry_strikes(r, "NIFTY", "27MAR2025", "nse_fo"),
            (std::vector<double>{23000, 23100}));
  std::vector<std::string> tokens;
  for (const auto* row : kotak_chain_rows(r, "NIFTY", "27MAR2025", "nse_fo")) {
    tokens.push_back(row->instrument_token);
  }
  // Rows go up by strike, equal strikes keep their input order, and a row without a strike comes
  // last: 4 and 6 at 23000, 1 and 5 at 23100, then 3.
  EXPECT_EQ(tokens, (std::vector<std::string>{"4", "6", "1", "5", "3"}));
  EXPECT_TRUE(kotak_chain_rows(r, "NIFTY", "27MAR2025", "NSE_FO").empty());
  // A day after the March expiry the April one is chosen, so the dates are compared despite the
  // text order of the list.
  EXPECT_EQ(kotak_nearest_expiry(r, "NIFTY", "nse_fo", clock_on(2025, 3, 28)), "03APR2025");
  auto missing = kotak_nearest_expiry(r, "TCS", "nse_fo", clock_on(2025, 3, 28));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), KotakError::feed("no expiries found for TCS"));
}

TEST(RegistryTest, ChainContractsGroupStrikesAndLegs) {
  // The rows cover near-equal strikes, a lower-case type, a repeated leg, and strikes that are
  // zero or missing.
  auto r = kotak_build_registry({
      opt("1", "A", "NIFTY", "27MAR2025", 100.004, "CE"),
      opt("2", "B", "NIFTY", "27MAR2025", 100.0, "PE"),
      opt("3", "C", "NIFTY", "27MAR2025", 200.0, "ce"),
      opt("4", "D", "NIFTY", "27MAR2025", 50.0, "CE"),
      opt("5", "E", "NIFTY", "27MAR2025", 50.0, "CE"),
      opt("6", "F", "NIFTY", "27MAR2025", 0.0, "CE"),
      opt("7", "G", "NIFTY", "27MAR2025", std::nullopt, "PE"),
  });
  auto chain = kotak_chain_contracts(r, "NIFTY", "27MAR2025", "nse_fo");
  EXPECT_EQ(chain.underlying, "NIFTY");
  EXPECT_EQ(chain.expiry, "27MAR2025");
  // Seven rows give three contracts: 100.004 and 100.0 fall together, the two rows at 50.0 share
  // one, and the zero and missing strikes are dropped.
  ASSERT_EQ(chain.contracts.size(), 3u);
  EXPECT_EQ(chain.contracts[0].strike, 50.0);
  // When two rows claim the same leg the later one wins, so token 5 replaces token 4.
  EXPECT_EQ(chain.contracts[0].ce->instrument_token, "5");
  EXPECT_EQ(chain.contracts[0].pe, nullptr);
  EXPECT_EQ(chain.contracts[1].strike, 100.0);
  EXPECT_EQ(chain.contracts[1].ce->instrument_token, "1");
  EXPECT_EQ(chain.contracts[1].pe->instrument_token, "2");
  EXPECT_EQ(chain.contracts[2].strike, 200.0);
  // The type "ce" matches neither leg, yet its strike is still listed. A contract can therefore
  // have both legs null, and users must check each before reading it.
  EXPECT_EQ(chain.contracts[2].ce, nullptr);
  EXPECT_EQ(chain.contracts[2].pe, nullptr);
}

TEST(RegistryTest, ChainLotSize) {
  struct Case {
    const char* name;
    std::vector<KotakInstrument> rows;
    std::optional<std::int64_t> want;
  };
  // A lot size is given only when every row of the chain has the same positive one. A single
  // missing or differing value makes the answer empty, so no caller works with a guess. The cash
  // row in the second case belongs to no chain at all.
  const Case cases[] = {
      {"shared",
       {opt("1", "A", "NIFTY", "27MAR2025", 1, "CE"), opt("2", "B", "NIFTY", "27MAR2025", 2, "PE")},
       75},
      {"empty chain", {cash("9", "NIFTY", "NIFTY", "nse_cm")}, std::nullopt},
      {"one missing",
       {opt("1", "A", "NIFTY", "27MAR2025", 1, "CE"),
        opt("2", "B", "NIFTY", "27MAR2025", 2, "PE", "nse_fo", std::nullopt)},
       std::nullopt},
      {"zero",
       {opt("1", "A", "NIFTY", "27MAR2025", 1, "CE", "nse_fo", 0),
        opt("2", "B", "NIFTY", "27MAR2025", 2, "PE", "nse_fo", 0)},
       std::nullopt},
      {"differing",
       {opt("1", "A", "NIFTY", "27MAR2025", 1, "CE", "nse_fo", 75),
        opt("2", "B", "NIFTY", "27MAR2025", 2, "PE", "nse_fo", 50)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = kotak_build_registry(c.rows);
    // The rows are named NIFTY but the query says "Nifty 50", so the alias has to be resolved as
    // well.
    EXPECT_EQ(kotak_chain_lot_size(r, "Nifty 50", "27MAR2025", "nse_fo"), c.want) << c.name;
  }
}

TEST(RegistryTest, UnderlyingNamesAndInstruments) {
  auto r = kotak_build_registry({
      cash("11536", "TCS-EQ", "TCS", "nse_cm"),
      opt("1", "A", "Nifty", "27MAR2025", 1, "CE"),
      cash("26000", "NIFTY-FUT", "NIFTY", "nse_fo"),
      cash("26009", "NIFTY", "NIFTY", "nse_cm"),
      cash("5", "GOLD-FUT", "GOLD", "mcx_fo"),
      cash("6", "GOLD", "GOLD", "mcx_cm"),
  });
  // Returns the name as the registry's rows spell it, "Nifty", not the canonical symbol. TCS gives
  // nothing although it has a row, and BANKNIFTY is a known index without one.
  EXPECT_EQ(kotak_registry_underlying_name(r, "Nifty 50"), "Nifty");
  EXPECT_EQ(kotak_registry_underlying_name(r, "TCS"), std::nullopt);
  EXPECT_EQ(kotak_registry_underlying_name(r, "BANKNIFTY"), std::nullopt);
  // The cash segment of the same exchange is preferred: nse_fo leads to the nse_cm row 26009 even
  // though 26000 comes earlier, and mcx_fo leads to mcx_cm.
  EXPECT_EQ(kotak_find_underlying_instrument(r, "NIFTY", "nse_fo")->instrument_token, "26009");
  EXPECT_EQ(kotak_find_underlying_instrument(r, "GOLD", "mcx_fo")->instrument_token, "6");
  // There is no bse_cm row for NIFTY, so the search falls back to the earliest row with exactly
  // that name, whatever its segment.
  EXPECT_EQ(kotak_find_underlying_instrument(r, "NIFTY", "bse_fo")->instrument_token, "26000");
  EXPECT_EQ(kotak_find_underlying_instrument(r, "SENSEX", "bse_fo"), nullptr);
}

TEST(RegistryTest, NearestPositionExpiry) {
  auto r = kotak_build_registry({
      opt("1", "A", "NIFTY", "03APR2025", 1, "CE"),
      opt("2", "B", "NIFTY", "27MAR2025", 2, "PE"),
      opt("3", "C", "NIFTY", "weekly", 3, "PE"),
      opt("4", "D", "BANKNIFTY", "20MAR2025", 4, "PE"),
      opt("5", "E", "NIFTY", "27MAR2025", 5, "CE"),
  });
  using Result = std::optional<std::pair<std::optional<ExpiryDate>, std::string>>;
  // Only tokens 1 and 2 count. Token 4 expires earlier but belongs to BANKNIFTY, 404 is not in the
  // registry, and "NSE_FO" fails the exact segment match. Unknown positions are passed over
  // without an error.
  std::vector<PositionInstrument> two = {
      {"nse_fo", "1"}, {"nse_fo", "2"}, {"nse_fo", "4"}, {"nse_fo", "404"}, {"NSE_FO", "4"}};
  EXPECT_EQ(kotak_nearest_position_expiry(r, two, "NIFTY"),
            (Result{{ymd(2025, 3, 27), "27MAR2025"}}));
  EXPECT_EQ(kotak_nearest_position_expiry(r, two, "Nifty 50"),
            (Result{{ymd(2025, 3, 27), "27MAR2025"}}));
  std::vector<PositionInstrument> three = {{"nse_fo", "1"}, {"nse_fo", "2"}, {"nse_fo", "3"}};
  // An expiry that cannot be parsed has no date, and an empty optional orders below any value, so
  // "weekly" comes before 27 March. The caller must be ready for a result with text but no date.
  EXPECT_EQ(kotak_nearest_position_expiry(r, three, "NIFTY"), (Result{{std::nullopt, "weekly"}}));
  // With no position in the underlying the whole result is empty, which differs from a result
  // whose date is empty.
  EXPECT_EQ(kotak_nearest_position_expiry(r, three, "SENSEX"), Result{});
}

TEST(RegistryTest, PurgeDropsExpiredRowsAndRebuilds) {
  Events events;
  auto r = kotak_build_registry({
      opt("1", "OLD", "NIFTY", "27MAR2025", 1, "CE"),
      opt("2", "KEEP", "NIFTY", "28MAR2025", 2, "CE"),
      cash("3", "CASH", "NIFTY", "nse_cm"),
      opt("4", "ODD", "NIFTY", "soon", 3, "CE"),
      opt("5", "OLD2", "NIFTY", "27MAR2025", 4, "PE"),
  });
  // The given day is the first one kept: both rows of 27 March go, the one of 28 March stays. The
  // return value is the number of rows removed.
  EXPECT_EQ(kotak_registry_purge_expired(r, ymd(2025, 3, 28)), 2u);
  std::vector<std::string> left;
  for (const auto& row : r.rows) left.push_back(row.trading_symbol);
  // The survivors keep their order. A row without an expiry never expires, and one with an
  // unreadable expiry is kept instead of being dropped on a guess.
  EXPECT_EQ(left, (std::vector<std::string>{"KEEP", "CASH", "ODD"}));
  EXPECT_EQ(kotak_registry_by_token(r, "nse_fo", "1"), nullptr);
  // Removing rows shifts the rest, so the indexes must be rebuilt: token 4 moves from position 3
  // to 2, and CASH from 2 to 1. Pointers taken before a purge must not be used after it.
  EXPECT_EQ(kotak_registry_by_token(r, "nse_fo", "4"), &r.rows[2]);
  EXPECT_EQ(kotak_registry_by_symbol(r, "nse_cm", "CASH"), &r.rows[1]);
  EXPECT_TRUE(kotak_chain_rows(r, "NIFTY", "27MAR2025", "nse_fo").empty());
  EXPECT_EQ(kotak_chain_rows(r, "NIFTY", "28MAR2025", "nse_fo").size(), 1u);
  auto warned = events.of("failed to parse instrument expiry; keeping instrument");
  // Only the unreadable expiry is reported; the cash row has none to parse and stays silent.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("trading_symbol"), "ODD");
  EXPECT_EQ(warned[0].field("expiry"), "soon");
}

}  // namespace
