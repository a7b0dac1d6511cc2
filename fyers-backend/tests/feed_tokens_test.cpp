// Which instruments the market socket streams: the main indices, each chain's window, the pins,
// and the 5,000 limit.
#include "backend_rig.h"
#include "market_rig.h"

#include "fyers-backend/src/market/feed_tokens.h"

#include <limits>

namespace fyers_test {
// Named: the tests are built together, and other files have names of these kinds.
namespace feed_tokens {

using fyers_backend::market::fyers_collect_feed_tokens;
using nlohmann::json;
using Tokens = std::vector<std::uint32_t>;

constexpr std::uint32_t kNiftyIndex = 1;
constexpr std::uint32_t kBankIndex = 2;
constexpr std::uint32_t kOtherIndex = 3;  // not a main index
constexpr const char* kNear = "2026-03-10";
constexpr const char* kFar = "2026-03-26";

// The NIFTY call's and put's tokens of strike `k` (every 50 from 21,000 to 24,000) in `expiry`.
std::uint32_t call(double k, bool far = false) {
  return 1000 + static_cast<std::uint32_t>((k - 21000) / 50) * 2 + (far ? 500 : 0);
}
std::uint32_t put(double k, bool far = false) {
  return call(k, far) + 1;
}

class FyersFeedTokens : public FyersRig {
 protected:
  FyersFeedTokens() {
    std::vector<Instrument> records = {index_record(kNiftyIndex, "NIFTY"),
                                       index_record(kBankIndex, "BANKNIFTY"),
                                       index_record(kOtherIndex, "NIFTYIT")};
    for (const bool far : {false, true}) {
      for (double k = 21000; k <= 24000; k += 50) {
        records.push_back(option_record(call(k, far), "NIFTY", far ? kFar : kNear, k, "CE"));
        records.push_back(option_record(put(k, far), "NIFTY", far ? kFar : kNear, k, "PE"));
      }
    }
    records.push_back(future_record(90, "NIFTY", kFar));
    install_catalog(std::move(records));
  }

  void subscribe(std::vector<json> list) {
    std::lock_guard lk(state().chain_subscriptions_mu);
    state().chain_subscriptions = std::move(list);
  }
  void pin(std::string owner, std::set<std::uint32_t> tokens) {
    std::lock_guard lk(state().pins_mu);
    state().pins[std::move(owner)] = std::move(tokens);
  }
  void spot(std::uint32_t token, double price) {
    std::lock_guard lk(state().quotes_mu);
    state().quotes.store_tick(full_tick(token, price));
  }
  Tokens collect() {
    auto tokens = fyers_collect_feed_tokens(state());
    EXPECT_TRUE(tokens) << tokens.error();
    return tokens ? *tokens : Tokens{};
  }
  // The main indices and the calls and puts of [low, high] in the near expiry.
  static Tokens with_strikes(double low, double high) {
    Tokens out = {kNiftyIndex, kBankIndex};
    for (double k = low; k <= high; k += 50) {
      out.push_back(call(k));
      out.push_back(put(k));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FyersFeedTokens, TheWindowIsTheTwentyOneStrikesNearestTheSpot) {
  spot(kNiftyIndex, 22510);
  subscribe({json{{"expiry", kNear}, {"underlying", "NIFTY"}}});
  EXPECT_EQ(collect(), with_strikes(22000, 23000));
  // The window is the collection's own: the stored subscription keeps no bounds.
  std::lock_guard lk(state().chain_subscriptions_mu);
  EXPECT_EQ(state().chain_subscriptions.front(),
            (json{{"expiry", kNear}, {"underlying", "NIFTY"}}));
}

TEST_F(FyersFeedTokens, BoundsGivenLimitTheChain) {
  struct Case {
    json subscription;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      // Only a lower bound: every call and put at or above it, no window.
      {json{{"expiry", kNear}, {"strike_min", 23900}, {"underlying", "NIFTY"}},
       with_strikes(23900, 24000)},
      {json{{"expiry", kNear}, {"strike_max", 21050.0}, {"underlying", "NIFTY"}},
       with_strikes(21000, 21050)},
      {json{{"expiry", kNear},
            {"strike_max", 22025},
            {"strike_min", 21975},
            {"underlying", "NIFTY"}},
       with_strikes(22000, 22000)},
      // A bound that is no number does not limit; the other one does.
      {json{{"expiry", kNear},
            {"strike_max", "22000"},
            {"strike_min", 23950},
            {"underlying", "NIFTY"}},
       with_strikes(23950, 24000)},
      // Another expiry, another underlying, no subscription object.
      {json{{"expiry", "2026-04-30"}, {"strike_min", 0}, {"underlying", "NIFTY"}},
       with_strikes(1, 0)},
      {json{{"expiry", kNear}, {"strike_min", 0}, {"underlying", "BANKNIFTY"}}, with_strikes(1, 0)},
      {json("NIFTY"), with_strikes(1, 0)},
  };
  for (const Case& c : cases) {
    subscribe({c.subscription});
    EXPECT_EQ(collect(), c.tokens) << c.subscription.dump();
  }
}

TEST_F(FyersFeedTokens, WithoutASpotOrAnIndexNoOptionIsSelected) {
  // No tick for the index yet.
  subscribe({json{{"expiry", kNear}, {"underlying", "NIFTY"}}});
  EXPECT_EQ(collect(), (Tokens{kNiftyIndex, kBankIndex}));
  // A price for an index that is not the subscription's.
  spot(kBankIndex, 48000);
  EXPECT_EQ(collect(), (Tokens{kNiftyIndex, kBankIndex}));
  // No index record of the underlying at all.
  install_catalog(
      {index_record(kBankIndex, "BANKNIFTY"), option_record(500, "NIFTY", kNear, 22000, "CE")});
  spot(kBankIndex, 48000);
  EXPECT_EQ(collect(), (Tokens{kBankIndex}));
}

TEST_F(FyersFeedTokens, FewerStrikesThanTheWindowGiveThemAll) {
  install_catalog(
      {index_record(kNiftyIndex, "NIFTY"), option_record(10, "NIFTY", kNear, 22000, "CE"),
       option_record(11, "NIFTY", kNear, 22000, "PE"),
       option_record(12, "NIFTY", kNear, 22100, "CE"),
       option_record(13, "NIFTY", kNear, 30000, "PE"), future_record(14, "NIFTY", kNear)});
  spot(kNiftyIndex, 1);
  subscribe({json{{"expiry", kNear}, {"underlying", "NIFTY"}}});
  EXPECT_EQ(collect(), (Tokens{kNiftyIndex, 10, 11, 12, 13}));
  install_catalog({index_record(kNiftyIndex, "NIFTY"),
                   option_record(10, "NIFTY", kNear, 22000, "CE"),
                   option_record(11, "NIFTY", kNear, 22000, "PE")});
  spot(kNiftyIndex, 40000);
  EXPECT_EQ(collect(), (Tokens{kNiftyIndex, 10, 11}));
}

TEST_F(FyersFeedTokens, PinsAreAddedOnceAndTheLimitCountsEverything) {
  spot(kNiftyIndex, 22510);
  subscribe({json{{"expiry", kNear}, {"underlying", "NIFTY"}}});
  // A pinned token of the chain, a future and an index that no chain brings.
  pin("chart", {call(22500), 90, kOtherIndex});
  Tokens expected = with_strikes(22000, 23000);
  expected.push_back(90);
  expected.push_back(kOtherIndex);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(collect(), expected);

  // 42 chain tokens and two indices; pins fill the set to exactly 5,000, then one more.
  std::set<std::uint32_t> many;
  for (std::uint32_t t = 100'000; many.size() < 5000 - expected.size() + 2; ++t) many.insert(t);
  pin("chart", many);
  const auto at_limit = fyers_collect_feed_tokens(state());
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 5000U);
  pin("other", {1});  // already in: still 5,000
  ASSERT_TRUE(fyers_collect_feed_tokens(state()));
  pin("other", {1, 99'999});
  const auto over = fyers_collect_feed_tokens(state());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "Fyers supports at most 5,000 instruments on Prime (100 on Standard). Reduce "
            "subscription ranges or chart pins.");
}

TEST_F(FyersFeedTokens, EquallyNearStrikesOfInterleavedRecordsStillGiveTwentyOneStrikes) {
  // Every call first, then every put: the strikes at one distance below and above the spot
  // alternate in catalog order.
  std::vector<Instrument> records = {index_record(kNiftyIndex, "NIFTY")};
  for (double k = 21000; k <= 24000; k += 50)
    records.push_back(option_record(call(k), "NIFTY", kNear, k, "CE"));
  for (double k = 21000; k <= 24000; k += 50)
    records.push_back(option_record(put(k), "NIFTY", kNear, k, "PE"));
  install_catalog(std::move(records));
  spot(kNiftyIndex, 22525);
  subscribe({json{{"expiry", kNear}, {"underlying", "NIFTY"}}});
  // 22,500 and 22,550 are equally near; ten strikes each way, and of the two at 525 the one met
  // first (22,000). This catalog has no BANKNIFTY index.
  Tokens expected = with_strikes(22000, 23000);
  expected.erase(std::find(expected.begin(), expected.end(), kBankIndex));
  EXPECT_EQ(collect(), expected);
}

}  // namespace feed_tokens
}  // namespace fyers_test
