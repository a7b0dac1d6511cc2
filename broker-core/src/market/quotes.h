// broker_core::market::quotes: the latest tick of every instrument and its freshness.
//
// `QuoteCache` keeps, per instrument token, the latest `Tick` and the wall-clock time it was
// received, and answers whether a token's quote is fresh (0 <= age <= 15 s). A receive time
// belongs to a tick: a token never has one without a tick, but may have a tick without one (a
// tick replaced by a feed's unpriced packet, or after the feed's receive times were forgotten),
// and such a quote is not fresh. It also keeps the two
// memos of each option chain's synthetic future: the (ATM strike, forward) last published, and
// the last computation with its inputs. One cache per broker back end, emptied when a new
// instrument master is activated; nothing is persisted. Every back end keeps its own feed's ticks
// in a cache of this type.
//
// Thread safety: not synchronised. The back end keeps the cache behind one blocking mutex, held
// only for in-memory work, and every member function runs with that mutex held by the caller.
// The synthetic-forward memo has a mutex of its own, taken only while the cache mutex is held
// (`with_synthetic_memo`), so it may be used through a const cache.
#pragma once

#include "broker-core/src/market/tick.h"
#include "foundation/src/runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace broker_core::market {

using SystemTime = foundation::runtime::SystemTime;

// A quote is fresh while its age is within [0, kQuoteFreshFor], bounds included.
inline constexpr std::chrono::nanoseconds kQuoteFreshFor = std::chrono::seconds(15);

// The last synthetic-forward computation of one chain with the inputs it came from.
struct SyntheticMemoEntry {
  double atm_strike = 0.0;              // result: chain strike nearest to the forward
  double forward = 0.0;                 // result: synthetic forward F
  std::uint64_t chain_fingerprint = 0;  // hash over the chain's members, in master order
  double pair_strike = 0.0;             // K0, the chain strike nearest to the spot
  double call_price = 0.0;              // the fresh prices C and P used
  double put_price = 0.0;
  std::uint32_t call_token = 0;  // tokens of the call and put at K0
  std::uint32_t put_token = 0;

  friend bool operator==(const SyntheticMemoEntry&, const SyntheticMemoEntry&) = default;
};

// Text-keyed map that also finds by std::string_view without building a string.
struct TextHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Underlying -> expiry -> value, one entry per option chain.
template <class V>
using ChainMap = TextMap<TextMap<V>>;

// (ATM strike, synthetic forward).
using SyntheticPair = std::pair<double, double>;

class QuoteCache {
  struct Entry {
    Tick tick;
    std::optional<SystemTime> received_at;
  };
  using Entries = std::unordered_map<std::uint32_t, Entry>;

 public:
  // `clock` gives the receive times and the "now" of freshness; tests pass a manual clock.
  explicit QuoteCache(std::shared_ptr<const foundation::runtime::Clock> clock);

  QuoteCache(const QuoteCache&) = delete;
  QuoteCache& operator=(const QuoteCache&) = delete;

  // Records the current time as the token's receive time and stores `tick` under its
  // instrument_token, replacing the earlier tick of that token whole. Never removes another
  // token's entry. Allocates only the first time a token is seen.
  void store_tick(const Tick& tick);
  // Stores the ticks of one message in order, all with one reading of the clock (they arrived
  // together); the same as calling store_tick for each, but a clock reading costs as much as a
  // store.
  void store_ticks(std::span<const Tick> ticks);
  // Stores `tick` under its instrument_token, inserting or replacing the earlier tick whole, and
  // leaves the token's receive time as it was: kept, forgotten, or none for a token not seen
  // before. So a tick stored this way never makes a quote fresh (a packet that carries no price
  // of its own refreshes the cached values only).
  void replace_tick(const Tick& tick);
  // Forgets every receive time and keeps every tick, so that no quote is fresh until its next
  // store_tick (the feed that sent them has stopped).
  void forget_receive_times() noexcept;
  // Makes the token's entry what it is in `from`: its tick and receive time, or none. For a copy
  // of the quotes some derived values read, taken under `from`'s mutex and valued after it;
  // `from` should run on the same clock, so that freshness reads the same in both.
  void copy_quote(const QuoteCache& from, std::uint32_t token);
  class CopiedQuotes;
  // Appends to `out` the quote of each of `tokens`: its tick and receive time, or that it has
  // none. Allocates nothing while `out` has room for them (CopiedQuotes::reserve, made before
  // this cache's mutex is taken), so a copy taken under the mutex holds it only for copying.
  void copy_quotes_to(std::span<const std::uint32_t> tokens, CopiedQuotes& out) const;
  // Makes the entry of every token in `copied` what it was copied as (what copy_quote of each
  // from that cache makes, copied under one hold of its mutex) and empties `copied`, keeping its
  // room.
  void take_copied_quotes(CopiedQuotes& copied);

  // True exactly when the token has a receive time and now - that time lies in [0, 15 s]; an
  // unknown token is not fresh, nor is one stored "in the future" of a clock set back.
  [[nodiscard]] bool is_quote_fresh(std::uint32_t token) const;
  // The same against a given now, for callers checking many tokens at one instant.
  [[nodiscard]] bool is_quote_fresh_at(std::uint32_t token, SystemTime now) const;

  // The latest tick of a token, or nullptr when none was stored. The pointer lives until the
  // next store or clear() (the caller holds the cache mutex meanwhile).
  [[nodiscard]] const Tick* tick(std::uint32_t token) const;
  // The time the token's latest priced tick was received, or nothing (no tick, or its receive
  // time forgotten).
  [[nodiscard]] std::optional<SystemTime> received_at(std::uint32_t token) const;
  // Number of tokens with a tick.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  // The (ATM strike, forward) last published for a chain, or nothing.
  [[nodiscard]] std::optional<SyntheticPair> published_synthetic(std::string_view underlying,
                                                                 std::string_view expiry) const;
  // Remembers the pair just published for a chain.
  void set_published_synthetic(std::string_view underlying, std::string_view expiry,
                               SyntheticPair pair);
  // Forgets a chain's published pair (its forward cannot be computed now), so the next
  // computable value is published again. No effect when none is kept.
  void erase_published_synthetic(std::string_view underlying, std::string_view expiry);

  // Runs fn(memo) with the memo's own mutex held and yields what fn yields. Only the
  // synthetic-forward computation uses it; fn must not call back into this cache's memo.
  template <class Fn>
  decltype(auto) with_synthetic_memo(Fn&& fn) const {
    std::lock_guard lock(memo_mutex_);
    return std::invoke(std::forward<Fn>(fn), synthetic_memo_);
  }

  // Empties ticks, receive times and both synthetic memos (on master activation).
  void clear();

 private:
  void store_at(const Tick& tick, SystemTime now);

  std::shared_ptr<const foundation::runtime::Clock> clock_;
  // One map for the tick and its receive time: removed together, and no receive time without
  // its tick.
  Entries entries_;
  ChainMap<SyntheticPair> published_synthetics_;
  mutable std::mutex memo_mutex_;
  mutable ChainMap<SyntheticMemoEntry> synthetic_memo_;
};

// Quotes copied out of a cache (QuoteCache::copy_quotes_to) for another to take after the first
// cache's mutex is released; reused from one copy to the next, it keeps its room.
class QuoteCache::CopiedQuotes {
 public:
  // Room for `tokens` quotes in all, made now.
  void reserve(std::size_t tokens) {
    quotes_.reserve(tokens);
    absent_.reserve(tokens);
  }

 private:
  friend class QuoteCache;
  std::vector<std::pair<std::uint32_t, Entry>> quotes_;  // in copy order
  std::vector<std::uint32_t> absent_;                    // tokens without a tick there
};

}  // namespace broker_core::market
