// The desired token set: index tokens, chain windows around reference spots, pins and limits; a
// refused change leaves the set exactly as it was.
#include "zerodha-backend/src/market/pins.h"

#include "zerodha-backend/tests/market/chain_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace zerodha_backend::market {
namespace {

using namespace chain_testing;
using Tokens = std::set<std::uint32_t>;

// NIFTY index 1, NIFTY options of kNear at every 100 from 19,700 to 24,300, one future.
std::vector<MasterInstrument> wide_master() {
  // The 47 strikes give 94 options with tokens 100 to 193, the call before the put at each strike.
  // The range goes one strike beyond the window of 19,800 to 24,200 at both ends, so a window that
  // is too wide shows up in the tests.
  std::vector<MasterInstrument> rows{index_row(1, "NIFTY 50")};
  std::uint32_t token = 100;
  for (double k = 19700; k <= 24300; k += 100) {
    rows.push_back(option_row(token++, "NIFTY", kNear, k, "CE"));
    rows.push_back(option_row(token++, "NIFTY", kNear, k, "PE"));
  }
  MasterInstrument future = option_row(99, "NIFTY", kNear, 0, "FUT");
  // option_row() sets a strike of 0 here, and clearing it leaves the future with none. Its token
  // 99 is in none of the expected chain windows.
  future.strike.reset();
  rows.push_back(future);
  return rows;
}

// Picks the expected tokens straight from the rows, independently of the code under test. Both
// bounds are inclusive, and calls and puts both count.
Tokens strikes_between(const std::vector<MasterInstrument>& rows, double lo, double hi) {
  Tokens out;
  for (const auto& r : rows) {
    // The strike is tested for presence before it is read, because the future has none.
    if (r.strike && (r.instrument_type == "CE" || r.instrument_type == "PE") && *r.strike >= lo &&
        *r.strike <= hi) {
      out.insert(r.instrument_token);
    }
  }
  return out;
}

std::string text(const ApiError& e) {
  return error::api_error_text(e);
}

// Index rows are wanted even when nothing is selected. On the first run every token counts as
// added, and the set itself is updated along with the returned changes.
TEST(DesiredTokens, EveryIndexRowWithoutSelections) {
  std::vector<MasterInstrument> rows;
  for (std::uint32_t i = 1; i <= 150; ++i)
    rows.push_back(index_row(i, "INDEX " + std::to_string(i)));
  SubscriptionSet set;
  auto changes = desired_subscription_tokens(set, {}, rows);
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(set.desired_tokens.size(), 150u);
  EXPECT_EQ(changes->added.size(), 150u);
  EXPECT_TRUE(changes->removed.empty());
}

// Without a spot a chain has no centre, so only the index token is wanted. The first captured spot
// opens the window, and later ones do not move it.
TEST(DesiredTokens, ChainWaitsForItsSpotThenStaysCentred) {
  const auto rows = wide_master();
  SubscriptionSet set;
  ASSERT_TRUE(apply_selections(set, {nifty()}, rows, {}).has_value());
  EXPECT_EQ(set.desired_tokens, Tokens{1});
  const auto waiting_revision = set.revision;

  // The value tells whether the spot was taken. At 22,000 the window reaches 2,200 to either side,
  // which is 45 strikes or 90 options, plus the index token.
  auto changed = capture_reference_spot(set, "NIFTY", 22000, rows);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  // The revision has to differ once the desired tokens have changed.
  EXPECT_NE(set.revision, waiting_revision);
  Tokens expected = strikes_between(rows, 19800, 24200);
  expected.insert(1);
  EXPECT_EQ(set.desired_tokens, expected);
  EXPECT_EQ(reference_spot_of(set, nifty()), 22000);

  // Later ticks change nothing; neither does another underlying.
  EXPECT_EQ(capture_reference_spot(set, "NIFTY", 23000, rows), false);
  // No selection names BANKNIFTY, so its spot is not taken.
  EXPECT_EQ(capture_reference_spot(set, "BANKNIFTY", 48000, rows), false);
  EXPECT_EQ(set.desired_tokens, expected);
}

// A spot can arrive with the selections or through a later capture, and both ways must ignore
// zero, negative, infinite and NaN values. The largest finite double is refused as well, so a
// check for finiteness alone is not enough.
TEST(DesiredTokens, UnusableSpotsAreIgnored) {
  const auto rows = wide_master();
  for (double spot :
       {0.0, -5.0, std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max()}) {
    // A fresh set for each value, so that no spot kept from an earlier round can hide a fault.
    SubscriptionSet set;
    ASSERT_TRUE(apply_selections(set, {nifty()}, rows, {{"NIFTY", spot}}).has_value());
    EXPECT_FALSE(reference_spot_of(set, nifty()).has_value()) << spot;
    EXPECT_EQ(capture_reference_spot(set, "NIFTY", spot, rows), false) << spot;
    EXPECT_EQ(set.desired_tokens, Tokens{1});
  }
}

TEST(DesiredTokens, OwnBoundsNarrowTheWindowOrEmptyIt) {
  const auto rows = wide_master();
  SubscriptionSet set;
  // These bounds lie inside the window, so they alone decide: six strikes from 21,000 to 21,500,
  // which is 12 options plus the index.
  SubscriptionSelection bounded{"NIFTY", kNear, "NFO", 21000, 21500};
  ASSERT_TRUE(apply_selections(set, {bounded}, rows, {{"NIFTY", 22000}}).has_value());
  Tokens expected = strikes_between(rows, 21000, 21500);
  expected.insert(1);
  EXPECT_EQ(set.desired_tokens, expected);

  // Above the window: accepted (options of the chain exist at 24,300), nothing added.
  SubscriptionSelection above{"NIFTY", kNear, "NFO", 24300, std::nullopt};
  // The new list replaces the old one, so the tokens of the bounded selection go as well. The
  // window ends at 24,200 and this selection starts at 24,300, so no strike lies in both.
  ASSERT_TRUE(apply_selections(set, {above}, rows, {{"NIFTY", 22000}}).has_value());
  EXPECT_EQ(set.desired_tokens, Tokens{1});
}

// A chain's spot is kept for as long as the chain stays selected, even when a newer one is handed
// in with the same selection.
TEST(DesiredTokens, ResubmittedChainKeepsItsSpotRemovedChainIsCentredAgain) {
  const auto rows = wide_master();
  SubscriptionSet set;
  ASSERT_TRUE(apply_selections(set, {nifty()}, rows, {{"NIFTY", 22000}}).has_value());
  ASSERT_TRUE(apply_selections(set, {nifty()}, rows, {{"NIFTY", 23000}}).has_value());
  EXPECT_EQ(reference_spot_of(set, nifty()), 22000);
  // Dropping the chain also drops its spot. That is why the next selection takes 23,000 instead of
  // going back to 22,000.
  ASSERT_TRUE(apply_selections(set, {}, rows, {{"NIFTY", 23000}}).has_value());
  EXPECT_TRUE(set.reference_spots.empty());
  ASSERT_TRUE(apply_selections(set, {nifty()}, rows, {{"NIFTY", 23000}}).has_value());
  EXPECT_EQ(reference_spot_of(set, nifty()), 23000);
}

TEST(DesiredTokens, RefusedChangesLeaveTheSetAsItWas) {
  const auto rows = wide_master();
  SubscriptionSet set;
  ASSERT_TRUE(apply_selections(set, {nifty()}, rows, {{"NIFTY", 22000}}).has_value());
  set.position_tokens = {7};
  // Setting the position tokens does not touch the desired set by itself. It is recomputed here,
  // before the snapshot, so that `before` already includes token 7.
  ASSERT_TRUE(desired_subscription_tokens(set, set.selections, rows).has_value());
  const SubscriptionSet before = set;
  // Compares the fields that a half-applied change could leave behind, the revision among them.
  const auto same = [&] {
    EXPECT_EQ(set.desired_tokens, before.desired_tokens);
    EXPECT_EQ(set.selections, before.selections);
    EXPECT_EQ(set.reference_spots, before.reference_spots);
    EXPECT_EQ(set.pins, before.pins);
    EXPECT_EQ(set.revision, before.revision);
  };

  // 3,001 tokens: 2,906 pinned plus the 95 already desired.
  std::vector<std::uint32_t> many;
  // The desired set holds 90 options, the index and position token 7, which makes 92, so the loop
  // fills in 2,909 pins. They start at 10000, clear of the tokens already wanted, so each one adds
  // to the total.
  for (std::uint32_t t = 10000; many.size() < 3001 - before.desired_tokens.size(); ++t) {
    many.push_back(t);
  }
  auto over = update_pins(set, "automation:a", many, rows);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(text(over.error()), "Market socket supports at most 3,000 valid instrument tokens");
  same();
  many.pop_back();
  // One pin fewer makes exactly 3,000, which is allowed. It is tried on a copy because `set` must
  // stay equal to the snapshot for the checks below.
  SubscriptionSet copy = set;
  EXPECT_TRUE(update_pins(copy, "automation:a", many, rows).has_value());
  EXPECT_EQ(copy.desired_tokens.size(), 3000u);

  // Token 0 is invalid and is refused with the same text as too many tokens.
  auto zero = update_pins(set, "native-automation", {0}, rows);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(text(zero.error()), "Market socket supports at most 3,000 valid instrument tokens");
  same();

  // No row has this expiry. The refusal must also keep the selection and spot that were there
  // before.
  auto unknown = apply_selections(set, {nifty("2099-01-01")}, rows, {{"NIFTY", 22000}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(text(unknown.error()), "No instruments match the selection in the current master");
  same();
}

TEST(Pins, OwnerAndCountLimits) {
  const auto rows = wide_master();
  SubscriptionSet set;
  // 128 characters is the longest owner name accepted, and the cases below try 129 and none at
  // all.
  const std::string longest(128, 'o');
  EXPECT_TRUE(update_pins(set, longest, {5}, rows).has_value());
  struct Case {
    std::string owner;
    std::size_t count;
  };
  for (const Case& c : {Case{std::string(129, 'o'), 1}, Case{"", 1}, Case{"x", 3001}}) {
    // The 3,001 entries are all token 5. They would collapse to a single pin, so the refusal shows
    // that the limit applies to the list as given, before duplicates are removed.
    auto refused = update_pins(set, c.owner, std::vector<std::uint32_t>(c.count, 5), rows);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(text(refused.error()), "Invalid subscription owner or token count");
  }

  // The long-named owner is the first, and these 63 bring the number to the limit of 64.
  for (int i = 1; i < 64; ++i) {
    ASSERT_TRUE(update_pins(set, "owner" + std::to_string(i), {5}, rows).has_value());
  }
  auto sixty_fifth = update_pins(set, "owner64", {6}, rows);
  ASSERT_FALSE(sixty_fifth.has_value());
  EXPECT_EQ(text(sixty_fifth.error()), "Too many active subscription owners");
  EXPECT_EQ(set.pins.size(), 64u);
  // An owner that already has pins can still replace them at the limit, because the number of
  // owners does not grow.
  EXPECT_TRUE(update_pins(set, "owner1", {6}, rows).has_value());
}

// A call replaces the owner's earlier pins rather than adding to them, repeated tokens collapse,
// and an empty list removes the owner.
TEST(Pins, ReplaceCollapseRemove) {
  const auto rows = wide_master();
  SubscriptionSet set;
  ASSERT_TRUE(update_pins(set, "a", {5, 5, 7}, rows).has_value());
  EXPECT_EQ(set.pins.at("a"), (Tokens{5, 7}));
  EXPECT_EQ(set.desired_tokens, (Tokens{1, 5, 7}));
  ASSERT_TRUE(update_pins(set, "a", {3}, rows).has_value());
  EXPECT_EQ(set.pins.at("a"), Tokens{3});
  ASSERT_TRUE(update_pins(set, "a", {}, rows).has_value());
  EXPECT_FALSE(set.pins.contains("a"));
  EXPECT_EQ(set.desired_tokens, Tokens{1});
  // Removing pins for an owner without any is accepted and changes nothing.
  EXPECT_TRUE(update_pins(set, "never-pinned", {}, rows).has_value());
  ASSERT_TRUE(update_pins(set, "b", {8}, rows).has_value());
  // Clearing also recomputes the desired tokens, which is why the rows are needed. Only the index
  // remains.
  clear_pins(set, rows);
  EXPECT_TRUE(set.pins.empty());
  EXPECT_EQ(set.desired_tokens, Tokens{1});
}

TEST(DesiredTokens, ReportsAddedAndRemovedAscending) {
  const auto rows = wide_master();
  SubscriptionSet set;
  // Given out of order, so the ascending result cannot simply be the input order.
  set.position_tokens = {40, 20};
  auto first = desired_subscription_tokens(set, {}, rows);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->added, (std::vector<std::uint32_t>{1, 20, 40}));
  set.position_tokens = {30, 20};
  // Tokens 1 and 20 are wanted both before and after, so neither list names them. Only the
  // differences are reported: 30 in and 40 out.
  auto second = desired_subscription_tokens(set, {}, rows);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->added, (std::vector<std::uint32_t>{30}));
  EXPECT_EQ(second->removed, (std::vector<std::uint32_t>{40}));
}

}  // namespace
}  // namespace zerodha_backend::market
