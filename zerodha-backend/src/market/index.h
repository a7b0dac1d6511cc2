// zerodha_backend::market index: the option-chain part of the back end's shared state: the
// market index (broker-core/src/market/index.h) of the current master, rebuilt after each
// master activation, and the chains the ATM tracking follows.
//
// The index refers to the rows it was built from: use it only while holding the master's lock
// under which `ChainState::index_for` returned it.
//
// Thread safety: `ChainState`'s locks are leaves: each is taken last, held for in-memory work
// only, and no other lock is taken under it.
#pragma once

#include "broker-core/src/market/index.h"
#include "foundation/src/runtime/clock.h"
#include "zerodha-backend/src/app/state.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zerodha_backend::market {

using app::MasterInstrument;

using broker_core::market::expiry_cutoff;
using broker_core::market::kNoRow;
using broker_core::market::LegGroup;
using broker_core::market::MarketIndex;

// A chain the ATM tracking follows, with its group in the index it was resolved against.
struct TrackedChain {
  std::string underlying;
  std::string expiry;
  std::string exchange;
  const LegGroup* group = nullptr;  // the rows of (underlying, expiry); null when none
};
using TrackedChains = std::shared_ptr<const std::vector<TrackedChain>>;

struct ChainState {
  // Raised by every master activation so that the index is rebuilt for the new rows. Whoever
  // changes the master's rows in place raises it under the master's write lock.
  std::atomic<std::uint64_t> master_revision{0};
  // The annual continuously compounded rate of the derived values; none: no pricing context.
  std::optional<double> rate;

  // The index for `rows`, built on first use after a change of master. The caller holds the
  // master's lock (read or write) and keeps holding it while it uses the index.
  [[nodiscard]] std::shared_ptr<const MarketIndex> index_for(
      const std::vector<MasterInstrument>& rows);

  // The tracked chains as last built for that subscription-set revision and index, or null.
  [[nodiscard]] TrackedChains tracked_chains(std::uint64_t revision,
                                             const MarketIndex* index) const;
  void remember_tracked_chains(std::uint64_t revision, std::shared_ptr<const MarketIndex> index,
                               TrackedChains chains);

 private:
  mutable std::mutex index_mu_;
  std::shared_ptr<const MarketIndex> index_;
  const void* index_rows_data_ = nullptr;
  std::size_t index_rows_size_ = 0;
  std::uint64_t index_revision_ = 0;

  mutable std::mutex tracked_mu_;
  std::uint64_t tracked_revision_ = 0;
  std::shared_ptr<const MarketIndex> tracked_index_;
  TrackedChains tracked_;
};

// A chain state with the rate.
[[nodiscard]] std::shared_ptr<ChainState> new_chain_state(std::optional<double> rate);

}  // namespace zerodha_backend::market
