// broker_core::charts candle cache: the answers of a back end's candle-history requests, kept by
// key for a short while so that a chart that asks again within the lifetime is answered without
// asking the broker.
//
// An entry is the candle list of one answer with the monotonic instant it was stored and its
// insertion sequence. `expire` drops every entry stored `lifetime` or more before `now`; nothing
// else removes one except the limits: before an insertion, the earliest-inserted entries are
// evicted while the cache holds `limits.entries` or more, or while their candles and the new ones
// would exceed `limits.candles` (both unlimited by default). A new answer replaces the entry of
// its key, whose candles do not count against it.
//
// Thread safety: none of its own; each back end keeps it behind the lock of its history requests.
#pragma once

#include "foundation/src/runtime/monotonic_clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace broker_core::charts {

inline constexpr std::chrono::seconds kCandleCacheLifetime{60};

template <class Candle>
class CandleCache {
 public:
  struct Limits {
    std::size_t entries = std::numeric_limits<std::size_t>::max();
    std::size_t candles = std::numeric_limits<std::size_t>::max();
  };
  struct Entry {
    foundation::runtime::TimePoint inserted;
    std::uint64_t order = 0;  // insertion sequence: smaller is earlier
    std::vector<Candle> candles;
  };

  CandleCache() = default;
  explicit CandleCache(Limits limits) : limits_(limits) {}

  void expire(foundation::runtime::TimePoint now,
              foundation::runtime::Duration lifetime = kCandleCacheLifetime) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (now - it->second.inserted >= lifetime) erase(it);
      it = next;
    }
  }

  [[nodiscard]] const Entry* find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  void insert(std::string key, std::vector<Candle> candles, foundation::runtime::TimePoint now) {
    if (auto same = entries_.find(key); same != entries_.end()) erase(same);
    while (!by_order_.empty() &&
           (entries_.size() >= limits_.entries || candles_ + candles.size() > limits_.candles)) {
      erase(entries_.find(by_order_.begin()->second));
    }
    const std::uint64_t order = next_order_++;
    candles_ += candles.size();
    by_order_.emplace(order, key);
    entries_.emplace(std::move(key), Entry{now, order, std::move(candles)});
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::size_t candle_count() const { return candles_; }
  [[nodiscard]] bool contains(const std::string& key) const { return entries_.contains(key); }

 private:
  void erase(typename std::map<std::string, Entry>::iterator it) {
    candles_ -= it->second.candles.size();
    by_order_.erase(it->second.order);
    entries_.erase(it);
  }
  Limits limits_;
  std::map<std::string, Entry> entries_;
  std::map<std::uint64_t, std::string> by_order_;
  std::uint64_t next_order_ = 0;
  std::size_t candles_ = 0;
};

}  // namespace broker_core::charts
