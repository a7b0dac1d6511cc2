// The quote cache: storing, replacing, freshness at its bounds and across a clock set back, ticks
// kept without a receive time, and the synthetic-forward memos.
#include "broker-core/src/market/quotes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace broker_core::market {
namespace {

using namespace std::chrono_literals;
using foundation::runtime::ManualClock;

// A fixed whole second, so every expected receive time and age below is written as an exact offset
// from it, down to one nanosecond.
const SystemTime kStart = SystemTime(std::chrono::seconds(1'735'000'000));

// A tick with the optional parts filled in: open interest and one depth level on each side, at
// price - 1 and price + 1. With these set, a later tick that lacks them shows whether anything of
// the old one was left behind. Tests tell ticks of one token apart by price alone.
Tick full_tick(std::uint32_t token, double price) {
  Tick t{.instrument_token = token,
         .last_price = price,
         .tradable = true,
         .mode = TickMode::Full,
         .last_quantity = 1,
         .oi = 5000,
         .oi_high = 6000};
  (void)t.buy.push_back({10, price - 1, 2});
  (void)t.sell.push_back({20, price + 1, 3});
  return t;
}

// The test and the cache share one clock, so moving the clock changes what the cache takes as now.
// Nothing here depends on real time passing.
class QuoteCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  // Must stay declared after the clock: members are initialised in declaration order, and this one
  // is built from it.
  QuoteCache cache{clock};
};

TEST_F(QuoteCacheTest, UnknownTokenHasNoQuoteAndIsNotFresh) {
  EXPECT_FALSE(cache.is_quote_fresh(408065));
  EXPECT_EQ(cache.tick(408065), nullptr);
  EXPECT_FALSE(cache.received_at(408065).has_value());
  // Asked last on purpose: the three lookups above must not have made an entry for the token.
  EXPECT_EQ(cache.size(), 0u);
}

// A quote is fresh at ages from 0 to 15 s, both ends included. One nanosecond past 15 s is stale,
// and so is one nanosecond before the receive time.
TEST_F(QuoteCacheTest, FreshnessBoundsAreInclusiveToTheNanosecond) {
  cache.store_tick(full_tick(408065, 100.0));
  ASSERT_EQ(cache.received_at(408065), kStart);
  struct Case {
    std::chrono::nanoseconds age;
    bool fresh;
  };
  for (const Case c : {Case{0ns, true}, Case{1ns, true}, Case{14s, true}, Case{15s, true},
                       Case{15s + 1ns, false}, Case{16s, false}, Case{-1ns, false}}) {
    // Sets an absolute time instead of advancing, so each case stands alone and the last can step
    // back before the receive time.
    clock->set(kStart + c.age);
    EXPECT_EQ(cache.is_quote_fresh(408065), c.fresh) << c.age.count() << " ns";
    // The same question with the time passed in by the caller; it must agree with the answer read
    // from the clock.
    EXPECT_EQ(cache.is_quote_fresh_at(408065, kStart + c.age), c.fresh);
  }
}

// Ages traced through the steps: -60 s and -1 s are stale, 0 and 15 s are fresh, 15 s + 1 ns is
// stale again. The stored receive time never changes; only the clock does.
TEST_F(QuoteCacheTest, ClockSetBackLeavesAQuoteStaleUntilItPassesTheReceiveTime) {
  cache.store_tick(full_tick(408065, 100.0));
  clock->advance(-60s);
  EXPECT_FALSE(cache.is_quote_fresh(408065));
  clock->advance(59s);
  EXPECT_FALSE(cache.is_quote_fresh(408065));
  clock->advance(1s);  // back at the receive time
  EXPECT_TRUE(cache.is_quote_fresh(408065));
  clock->advance(15s);
  EXPECT_TRUE(cache.is_quote_fresh(408065));
  clock->advance(1ns);
  EXPECT_FALSE(cache.is_quote_fresh(408065));
}

TEST_F(QuoteCacheTest, NewTickReplacesTheOldOneWhole) {
  cache.store_tick(full_tick(408065, 100.0));
  clock->advance(20s);
  EXPECT_FALSE(cache.is_quote_fresh(408065));
  // Carries no open interest and no depth, so a cache that merged ticks field by field would fail
  // the comparison below.
  const Tick ltp{.instrument_token = 408065, .last_price = 101.5, .tradable = true};
  cache.store_tick(ltp);

  const Tick* stored = cache.tick(408065);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, ltp);
  EXPECT_FALSE(stored->oi.has_value()) << "no open interest left behind";
  EXPECT_TRUE(stored->buy.empty() && stored->sell.empty());
  EXPECT_EQ(cache.received_at(408065), kStart + 20s);
  EXPECT_TRUE(cache.is_quote_fresh(408065));
  EXPECT_EQ(cache.size(), 1u);
}

// At the end token 1 is 16 s old and token 2 is 6 s old, so only the second is within the 15 s
// bound. One receive time shared by the whole cache could not give both answers.
TEST_F(QuoteCacheTest, TokensAreKeptApart) {
  cache.store_tick(full_tick(1, 10.0));
  clock->advance(10s);
  cache.store_tick(full_tick(2, 20.0));
  clock->advance(6s);
  ASSERT_NE(cache.tick(1), nullptr);
  ASSERT_NE(cache.tick(2), nullptr);
  EXPECT_EQ(cache.tick(1)->last_price, 10.0);
  EXPECT_EQ(cache.tick(2)->last_price, 20.0);
  EXPECT_FALSE(cache.is_quote_fresh(1));
  EXPECT_TRUE(cache.is_quote_fresh(2));
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(QuoteCacheTest, StoringAMessageGivesItsTicksOneReceiveTimeAndKeepsTheLastOfAToken) {
  cache.store_tick(full_tick(3, 30.0));
  clock->advance(5s);
  // Token 1 comes twice in one message: the later price, 11.0, must win. Token 3 is not in the
  // message and must keep its earlier receive time.
  const Tick ticks[] = {full_tick(1, 10.0), full_tick(2, 20.0), full_tick(1, 11.0)};
  cache.store_ticks(ticks);
  cache.store_ticks({});  // nothing to store: no change
  EXPECT_EQ(cache.size(), 3u);
  ASSERT_NE(cache.tick(1), nullptr);
  EXPECT_EQ(cache.tick(1)->last_price, 11.0);
  EXPECT_EQ(cache.tick(2)->last_price, 20.0);
  EXPECT_EQ(cache.received_at(1), kStart + 5s);
  EXPECT_EQ(cache.received_at(2), kStart + 5s);
  EXPECT_EQ(cache.received_at(3), kStart);
}

// A pair is kept under symbol and expiry together. The entries share a symbol or an expiry with
// one another, so a key made of only one of the two would mix them up.
TEST_F(QuoteCacheTest, PublishedSyntheticsAreKeptPerChain) {
  EXPECT_FALSE(cache.published_synthetic("NIFTY", "2026-01-29").has_value());
  cache.set_published_synthetic("NIFTY", "2026-01-29", {24000.0, 24010.5});
  cache.set_published_synthetic("NIFTY", "2026-02-26", {24100.0, 24110.0});
  cache.set_published_synthetic("BANKNIFTY", "2026-01-29", {51000.0, 51020.0});
  // The second value is below the first here: the pair is handed back as given, not sorted.
  cache.set_published_synthetic("NIFTY", "2026-01-29", {24050.0, 24049.0});  // replaces

  EXPECT_EQ(cache.published_synthetic("NIFTY", "2026-01-29"), SyntheticPair(24050.0, 24049.0));
  EXPECT_EQ(cache.published_synthetic("NIFTY", "2026-02-26"), SyntheticPair(24100.0, 24110.0));
  EXPECT_EQ(cache.published_synthetic("BANKNIFTY", "2026-01-29"), SyntheticPair(51000.0, 51020.0));

  cache.erase_published_synthetic("NIFTY", "2026-01-29");
  cache.erase_published_synthetic("FINNIFTY", "2026-01-29");  // none kept: no effect
  EXPECT_FALSE(cache.published_synthetic("NIFTY", "2026-01-29").has_value());
  EXPECT_TRUE(cache.published_synthetic("NIFTY", "2026-02-26").has_value());
  EXPECT_TRUE(cache.published_synthetic("BANKNIFTY", "2026-01-29").has_value());
}

// The memo can be changed through a const cache, but only inside the callback, whose return value
// is passed back to the caller.
TEST_F(QuoteCacheTest, SyntheticMemoIsUsableThroughAConstCache) {
  const QuoteCache& view = cache;
  // The figures agree with one another: strike 24000 + call 120 - put 108 gives the forward of
  // 24012.
  const SyntheticMemoEntry entry{.atm_strike = 24000.0,
                                 .forward = 24012.0,
                                 .chain_fingerprint = 42,
                                 .pair_strike = 24000.0,
                                 .call_price = 120.0,
                                 .put_price = 108.0,
                                 .call_token = 11,
                                 .put_token = 12};
  view.with_synthetic_memo(
      [&](ChainMap<SyntheticMemoEntry>& memo) { memo["NIFTY"]["2026-01-29"] = entry; });
  // Uses find because operator[] cannot be called on a const map. The order of the && terms
  // matters: each end() check comes before the iterator is dereferenced.
  const bool found = view.with_synthetic_memo([&](const ChainMap<SyntheticMemoEntry>& memo) {
    const auto chains = memo.find(std::string_view("NIFTY"));
    return chains != memo.end() &&
           chains->second.find(std::string_view("2026-01-29")) != chains->second.end() &&
           chains->second.find(std::string_view("2026-01-29"))->second == entry;
  });
  EXPECT_TRUE(found);
}

TEST_F(QuoteCacheTest, ClearEmptiesTicksTimesAndBothMemos) {
  cache.store_tick(full_tick(1, 10.0));
  cache.store_tick(full_tick(2, 20.0));
  cache.set_published_synthetic("NIFTY", "2026-01-29", {1.0, 2.0});
  // A default entry is enough, since the check after clear() is whether the map holds anything at
  // all.
  cache.with_synthetic_memo([](auto& memo) { memo["NIFTY"]["2026-01-29"] = {}; });

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.tick(1), nullptr);
  EXPECT_FALSE(cache.received_at(2).has_value());
  EXPECT_FALSE(cache.is_quote_fresh(1));
  EXPECT_FALSE(cache.published_synthetic("NIFTY", "2026-01-29").has_value());
  EXPECT_TRUE(cache.with_synthetic_memo([](const auto& memo) { return memo.empty(); }));

  cache.store_tick(full_tick(1, 11.0));  // usable again afterwards
  EXPECT_TRUE(cache.is_quote_fresh(1));
}

// replace_tick over a token in each state a receive time can be in: the tick is replaced whole
// and the receive time stays as it was, so an unpriced packet never makes a quote fresh.
TEST_F(QuoteCacheTest, ReplacingATickKeepsTheReceiveTimeAsItWas) {
  enum class Before { NeverSeen, Fresh, Forgotten };
  struct Case {
    const char* name;
    Before before;
    std::optional<SystemTime> received_after;
    bool fresh_after;
  };
  const Case cases[] = {
      {"never seen", Before::NeverSeen, std::nullopt, false},
      {"fresh", Before::Fresh, kStart, true},
      {"forgotten", Before::Forgotten, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before left the clock 3 s on, so it is set back for each case.
    clock->set(kStart);
    QuoteCache quotes{clock};
    // The forgotten case passes through both conditions: it is stored first, then loses its
    // receive time.
    if (c.before != Before::NeverSeen) quotes.store_tick(full_tick(7, 100.0));
    if (c.before == Before::Forgotten) quotes.forget_receive_times();
    // Well inside the 15 s bound, so the fresh case stays fresh, yet far enough that a new stamp
    // would read kStart + 3s instead of kStart.
    clock->advance(3s);

    Tick oi_only{.instrument_token = 7, .last_price = 0.0, .tradable = true, .oi = 6100};
    oi_only.mode = TickMode::DhanOpenInterest;
    quotes.replace_tick(oi_only);

    ASSERT_NE(quotes.tick(7), nullptr);
    EXPECT_EQ(*quotes.tick(7), oi_only) << "replaced whole";
    EXPECT_EQ(quotes.received_at(7), c.received_after);
    EXPECT_EQ(quotes.is_quote_fresh(7), c.fresh_after);
    EXPECT_EQ(quotes.is_quote_fresh_at(7, kStart + 3s), c.fresh_after);
    EXPECT_EQ(quotes.size(), 1u);

    quotes.store_tick(full_tick(7, 101.0));  // the next priced tick is fresh again
    EXPECT_EQ(quotes.received_at(7), kStart + 3s);
    EXPECT_TRUE(quotes.is_quote_fresh(7));
  }
}

// The tokens cover each combination: 1 is in both caches, 2 only in the source and without a
// receive time, 3 only in the copy, 4 in neither.
TEST_F(QuoteCacheTest, CopyingAQuoteTakesItsTickAndReceiveTimeOrNothing) {
  cache.store_tick(full_tick(1, 10.0));    // fresh
  cache.replace_tick(full_tick(2, 20.0));  // a tick without a receive time
  QuoteCache copy{clock};
  copy.store_tick(full_tick(3, 30.0));  // a token the source has none of
  copy.store_tick(full_tick(1, 11.0));
  // Moves time on before copying, so a copy stamped with its own time would differ from the
  // source.
  clock->advance(2s);
  for (const std::uint32_t token : {1u, 2u, 3u, 4u}) copy.copy_quote(cache, token);

  // Tokens 1 and 2 remain. Token 3 is gone, because copying a quote the source lacks removes it
  // from the destination.
  EXPECT_EQ(copy.size(), 2u);
  for (const std::uint32_t token : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(token);
    if (cache.tick(token) == nullptr) {
      EXPECT_EQ(copy.tick(token), nullptr);
    } else {
      ASSERT_NE(copy.tick(token), nullptr);
      EXPECT_EQ(*copy.tick(token), *cache.tick(token));
    }
    EXPECT_EQ(copy.received_at(token), cache.received_at(token));
    EXPECT_EQ(copy.is_quote_fresh(token), cache.is_quote_fresh(token));
  }
  EXPECT_TRUE(copy.is_quote_fresh(1));
  EXPECT_EQ(copy.received_at(1), kStart);
}

// Compares the two-step way, copying out of the source and then taking into the destination, with
// copy_quote called token by token as the reference.
TEST_F(QuoteCacheTest, QuotesCopiedOutAndTakenAreWhatCopyingEachQuoteMakes) {
  cache.store_tick(full_tick(1, 10.0));    // fresh
  cache.replace_tick(full_tick(2, 20.0));  // a tick without a receive time
  cache.store_tick(full_tick(6, 60.0));
  // Gives both ways an identical starting cache in every pass, so a difference can only come from
  // how the quotes were copied.
  const auto seeded = [&] {
    auto copy = std::make_unique<QuoteCache>(clock);
    copy->store_tick(full_tick(3, 30.0));  // a token the source has none of
    copy->store_tick(full_tick(1, 11.0));  // replaced by the copy
    copy->store_tick(full_tick(8, 80.0));  // not copied: kept
    return copy;
  };
  // New, replaced, absent here and there, absent only there, repeated; none; all absent.
  const std::vector<std::vector<std::uint32_t>> lists{{1, 2, 3, 4, 6, 1}, {}, {3, 4}};
  // One buffer serves all passes. The empty list follows the longest one, so quotes left over from
  // that would turn up in the next cache.
  QuoteCache::CopiedQuotes copies;
  copies.reserve(2);                         // less room than copies: it grows
  for (int round = 0; round < 2; ++round) {  // the second reuses the room the first left
    for (const auto& tokens : lists) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << tokens.size() << " tokens");
      // Six passes of 1 s leave the source's quotes at most 6 s old, so they stay fresh throughout
      // while the seeded ones get later receive times.
      clock->advance(1s);
      const auto plain = seeded();
      for (const std::uint32_t token : tokens) plain->copy_quote(cache, token);
      const auto taking = seeded();
      cache.copy_quotes_to(tokens, copies);
      taking->take_copied_quotes(copies);

      // By list the sizes are 4 (tokens 1, 2, 6, 8), 3 (the seeds 1, 3, 8) and 2 (tokens 1 and 8,
      // with 3 removed).
      EXPECT_EQ(taking->size(), plain->size());
      for (const std::uint32_t token : {1u, 2u, 3u, 4u, 6u, 8u}) {
        SCOPED_TRACE(token);
        if (plain->tick(token) == nullptr) {
          EXPECT_EQ(taking->tick(token), nullptr);
        } else {
          ASSERT_NE(taking->tick(token), nullptr);
          EXPECT_EQ(*taking->tick(token), *plain->tick(token));
        }
        EXPECT_EQ(taking->received_at(token), plain->received_at(token));
        EXPECT_EQ(taking->is_quote_fresh(token), plain->is_quote_fresh(token));
      }
      // Taking emptied the copies: taking them again changes nothing.
      const std::size_t size = taking->size();
      taking->take_copied_quotes(copies);
      EXPECT_EQ(taking->size(), size);
    }
  }
  EXPECT_EQ(cache.size(), 3u) << "the source is only read";
  EXPECT_EQ(cache.tick(1)->last_price, 10.0);
}

TEST_F(QuoteCacheTest, ForgettingReceiveTimesKeepsEveryTickAndNoQuoteIsFresh) {
  cache.store_tick(full_tick(1, 10.0));
  cache.store_tick(full_tick(2, 20.0));
  cache.replace_tick(full_tick(3, 30.0));  // a tick that never had a receive time

  cache.forget_receive_times();
  EXPECT_EQ(cache.size(), 3u);
  for (const std::uint32_t token : {1u, 2u, 3u}) {
    SCOPED_TRACE(token);
    ASSERT_NE(cache.tick(token), nullptr);
    EXPECT_EQ(cache.tick(token)->last_price, 10.0 * token);
    EXPECT_FALSE(cache.received_at(token).has_value());
    EXPECT_FALSE(cache.is_quote_fresh(token));
    // Stale even at the very instant of storing, where the age would be zero: without a receive
    // time no moment counts as fresh.
    EXPECT_FALSE(cache.is_quote_fresh_at(token, kStart));
  }
  cache.forget_receive_times();  // nothing left to forget: no change
  EXPECT_EQ(cache.size(), 3u);

  clock->advance(1s);
  cache.store_tick(full_tick(2, 21.0));
  EXPECT_TRUE(cache.is_quote_fresh(2));
  EXPECT_EQ(cache.received_at(2), kStart + 1s);
  // Storing token 2 gives a receive time to that token alone; the others stay forgotten.
  EXPECT_FALSE(cache.is_quote_fresh(1));

  // Token 2 has a receive time again by now, so its absence below is the work of clear() and not
  // of the earlier forgetting.
  cache.clear();  // clear still drops ticks and times alike
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.received_at(2).has_value());
}

}  // namespace
}  // namespace broker_core::market
