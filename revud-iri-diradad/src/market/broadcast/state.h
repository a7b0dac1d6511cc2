// revud_iri_diradad::market::broadcast: the live market state of the Kotak back end.
//
// `KotakMarketState` holds, slot by slot: the installed instrument registry and when it was
// installed, the last price and receive time of every instrument the feed reports, open
// interest, the tracked feed subscriptions, the pins, the selected option chain with its lookup
// tables, the latest exchange status per segment, the latest indicative close per index, the
// index symbol behind each index key, the risk-free rate, the start-up stage and the sign-in
// retry signal. Instrument keys are (segment, token) texts compared byte for byte.
//
// The registry and the chain are immutable shared snapshots: a reader gets a reference-counted
// pointer to a value that is never changed once published, and an install replaces the pointer
// whole under the slot's write lock. A snapshot therefore behaves as a deep copy would, at the
// cost of a pointer copy.
//
// Thread safety: every operation may be called from any thread. Each slot has its own blocking
// reader-writer lock, held for one lookup, one upsert or one pointer copy and never across a wait;
// the one nested order is registry, then registry load time. The pin table has its own
// asynchronous lock (its operations hold it across the feed worker's answer).
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/sync.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace revud_iri_diradad::market::broadcast {

using registry::InstrumentRegistry;
using registry::KotakInstrument;
using InstrumentKey = std::pair<std::string, std::string>;  // (segment, token)

inline constexpr double kDefaultRiskFreeRate = 0.06;

struct KotakChainSelection {
  std::string underlying;
  std::string expiry;
  std::string segment;
  friend bool operator==(const KotakChainSelection&, const KotakChainSelection&) = default;
};

struct KotakChainLeg {
  double strike = 0.0;
  std::string option_type;  // "CE" or "PE"
  friend bool operator==(const KotakChainLeg&, const KotakChainLeg&) = default;
};

struct KotakChainRow {
  std::optional<KotakInstrument> call;
  std::optional<KotakInstrument> put;
  double strike = 0.0;
  friend bool operator==(const KotakChainRow&, const KotakChainRow&) = default;
};

using ChainTokenIndex = std::unordered_map<registry::detail::PairKey, KotakChainLeg,
                                           registry::detail::PairHash, registry::detail::PairEq>;

struct KotakChainState {
  std::string underlying;
  std::string expiry;
  std::string segment;
  std::string spot_segment;
  std::string spot_name;
  std::vector<KotakChainRow> rows;
  ChainTokenIndex token_index;
  std::optional<registry::ExpiryDate> expiry_date;
};

// A chain row's leg prices; none for an absent leg or a leg without a price.
struct KotakRowPrices {
  std::optional<double> call;
  std::optional<double> put;
};

struct KotakMarketStatus {
  std::string segment;
  std::string message;
  std::uint16_t code = 0;
  friend bool operator==(const KotakMarketStatus&, const KotakMarketStatus&) = default;
};

struct KotakIndicativeClose {
  std::string underlying;  // upper case
  std::string source;
  double spot = 0.0;
  double indicative_close = 0.0;
  double change = 0.0;
  double percent_change = 0.0;
  std::int64_t timestamp = 0;  // Unix seconds at recording
  friend bool operator==(const KotakIndicativeClose&, const KotakIndicativeClose&) = default;
};

struct KotakMasterStatus {
  bool loaded = false;
  std::optional<foundation::runtime::SystemTime> load_time;
  std::size_t total = 0;
  std::map<std::string, std::size_t> counts;
  std::vector<std::string> segments;
};

// Owner -> the instrument keys it pins; read and written only with `lock` held.
struct KotakPinTable {
  foundation::runtime::AsyncMutex lock;
  std::map<std::string, std::set<InstrumentKey>> pins;
};

class KotakMarketState {
 public:
  // Every slot empty, the rate 0.06, the stage "idle".
  explicit KotakMarketState(std::shared_ptr<const foundation::runtime::Clock> clock =
                                foundation::runtime::system_clock());
  KotakMarketState(const KotakMarketState&) = delete;
  KotakMarketState& operator=(const KotakMarketState&) = delete;

  // --- registry
  // The installed registry, or null before the first install. Never changes once returned.
  [[nodiscard]] std::shared_ptr<const InstrumentRegistry> kotak_registry_snapshot() const;
  void kotak_install_registry(InstrumentRegistry registry);
  void kotak_install_registry(std::shared_ptr<const InstrumentRegistry> registry);
  [[nodiscard]] KotakMasterStatus kotak_master_status_snapshot() const;
  // When the installed registry was installed (none before the first install); one lock.
  [[nodiscard]] std::optional<foundation::runtime::SystemTime> kotak_registry_load_time() const;
  // Drops the installed registry's rows that expired before `cutoff`
  // (`kotak_registry_purge_expired` on a copy, which then replaces the installed one unless an
  // install came meanwhile, in which case the newer registry is purged instead); the load time
  // is left as it was. None without an installed registry, else the number of rows dropped.
  std::optional<std::size_t> kotak_purge_expired_registry(registry::ExpiryDate cutoff);

  // --- prices
  void kotak_record_quote(std::string_view segment, std::string_view token, double price);
  [[nodiscard]] std::optional<double> kotak_last_price(std::string_view segment,
                                                       std::string_view token) const;
  // Recorded at most 15 s ago (exactly 15 s counts), and not in the future.
  [[nodiscard]] bool kotak_quote_is_fresh(std::string_view segment, std::string_view token) const;
  // The last prices of every row's legs, in row order, read under one hold of the price lock.
  [[nodiscard]] std::vector<KotakRowPrices> kotak_chain_prices(const KotakChainState& chain) const;
  [[nodiscard]] std::optional<std::uint32_t> kotak_open_interest(std::string_view segment,
                                                                 std::string_view token) const;
  void kotak_record_index_tick(const feed::protocol::SFeedMessage& message);
  void kotak_record_feed_message(const feed::protocol::SFeedMessage& message);
  [[nodiscard]] std::optional<std::string> kotak_index_symbol_for_token(
      std::string_view segment, std::string_view token) const;

  // --- status and indicative closes
  void kotak_record_market_status(const feed::protocol::MarketStatus& message);
  [[nodiscard]] std::optional<KotakMarketStatus> kotak_market_status_for_segment(
      std::string_view segment) const;
  void kotak_record_indicative_close(const feed::protocol::IndicativeClose& message, double spot,
                                     std::string_view symbol, std::string_view source);
  // Keyed by the lower-case symbol.
  [[nodiscard]] std::optional<KotakIndicativeClose> kotak_indicative_close(
      std::string_view symbol) const;

  // --- subscriptions
  void kotak_track_subscription(std::string_view segment, std::string_view token,
                                std::uint8_t mode);
  void kotak_untrack_subscription(std::string_view segment, std::string_view token,
                                  std::uint8_t mode);
  [[nodiscard]] std::set<std::tuple<std::string, std::string, std::uint8_t>> kotak_subscriptions()
      const;
  // Keeps only the entries for which `keep` is true (the chain change's pruning pass).
  template <class F>
  void kotak_retain_subscriptions(F keep) {
    std::unique_lock lk(subscriptions_mu_);
    std::erase_if(subscriptions_, [&](const auto& e) { return !keep(e); });
  }

  // --- chain
  [[nodiscard]] std::optional<KotakChainSelection> kotak_chain_selection() const;
  [[nodiscard]] std::shared_ptr<const KotakChainState> kotak_chain_state_snapshot() const;
  [[nodiscard]] std::optional<KotakChainLeg> kotak_chain_leg(std::string_view segment,
                                                             std::string_view token) const;
  [[nodiscard]] bool kotak_chain_contains(std::string_view segment, std::string_view token) const;
  void kotak_install_chain(std::string underlying, std::string expiry, std::string segment);

  // --- the rest
  [[nodiscard]] double risk_free_rate() const;
  void set_risk_free_rate(double rate);
  [[nodiscard]] std::string startup_stage() const;
  void set_startup_stage(std::string stage);
  [[nodiscard]] foundation::runtime::Notify& login_retry() { return login_retry_; }
  [[nodiscard]] KotakPinTable& pins() { return pins_; }
  [[nodiscard]] const foundation::runtime::Clock& clock() const { return *clock_; }

 private:
  template <class T>
  using KeyMap = std::unordered_map<registry::detail::PairKey, T, registry::detail::PairHash,
                                    registry::detail::PairEq>;

  std::shared_ptr<const foundation::runtime::Clock> clock_;

  mutable std::shared_mutex registry_mu_;
  std::shared_ptr<const InstrumentRegistry> registry_;
  mutable std::shared_mutex load_time_mu_;
  std::optional<foundation::runtime::SystemTime> load_time_;

  mutable std::shared_mutex prices_mu_;
  KeyMap<double> prices_;
  mutable std::shared_mutex received_mu_;
  KeyMap<foundation::runtime::SystemTime> received_;
  mutable std::shared_mutex oi_mu_;
  KeyMap<std::uint32_t> open_interest_;

  mutable std::shared_mutex subscriptions_mu_;
  std::set<std::tuple<std::string, std::string, std::uint8_t>> subscriptions_;

  KotakPinTable pins_;

  mutable std::shared_mutex selection_mu_;
  std::optional<KotakChainSelection> selection_;
  mutable std::shared_mutex chain_mu_;
  std::shared_ptr<const KotakChainState> chain_;

  mutable std::shared_mutex status_mu_;
  std::unordered_map<std::string, KotakMarketStatus> status_;
  mutable std::shared_mutex indicative_mu_;
  std::unordered_map<std::string, KotakIndicativeClose> indicative_;
  mutable std::shared_mutex index_symbols_mu_;
  KeyMap<std::string> index_symbols_;

  mutable std::shared_mutex rate_mu_;
  double rate_ = kDefaultRiskFreeRate;
  mutable std::shared_mutex stage_mu_;
  std::string stage_ = "idle";
  foundation::runtime::Notify login_retry_;
};

// The piece-wide name of the same record.
using MarketState = KotakMarketState;

// One row per contract in the given order, copies of the present legs; fills `index` with each
// present leg (call first, then put), a key met again replacing the earlier entry.
[[nodiscard]] std::vector<KotakChainRow> kotak_build_chain_rows(
    const std::vector<registry::ChainContract>& contracts, ChainTokenIndex& index);

}  // namespace revud_iri_diradad::market::broadcast
