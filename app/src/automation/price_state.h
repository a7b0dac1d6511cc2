// app::automation price state: the prices, spot values and option chains that the rules read,
// shared by one runtime loop task and its market socket task.
//
// Thread safety: every member is read and written under `mu`, a plain blocking mutex held only
// for short sections (never across a wait). Where the automation state's lock is also taken,
// this one is taken first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/src/runtime/runtime.h"

namespace app::automation {

// A price and the monotonic instant it was received.
struct TimedPrice {
  double price = 0.0;
  foundation::runtime::TimePoint received{};
};

// (underlying, expiry).
using ChainKey = std::pair<std::string, std::string>;

struct ChainKeyHash {
  std::size_t operator()(const ChainKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.first);
    const std::size_t b = std::hash<std::string>{}(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

using ChainMap = std::unordered_map<ChainKey, nlohmann::json, ChainKeyHash>;

struct PriceState {
  mutable std::mutex mu;
  std::unordered_map<std::uint32_t, TimedPrice> ticks;  // last traded price by token
  ChainMap stream_chains;  // chains of the market stream, ATM strike kept current
  ChainMap chains;         // chains the runtime loop fetched, replaced whole each pass
  std::unordered_map<std::string, TimedPrice> keyed_prices;  // spot by upper-case index name
  std::uint64_t connection_epoch = 0;  // bumped each time a stream connection ends
  bool connected = false;
};

}  // namespace app::automation
