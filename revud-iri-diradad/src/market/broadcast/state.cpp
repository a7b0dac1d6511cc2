/*
 * Keeps the latest market data in memory and hands out copies or shared snapshots of it. Feed
 * messages enter through the `kotak_record_...` methods, which replace the previous value for a
 * segment and token, segment or symbol. The data is split over several mutexes, so writing one
 * kind does not hold up readers of another; where two are held together, `registry_mu_` comes
 * before `load_time_mu_`. The registry and the chain are replaced by swapping a shared pointer, so
 * readers keep the object they hold. A chain is built from the registry installed at that moment,
 * and a later registry does not alter it.
 */
#include "revud-iri-diradad/src/market/broadcast/state.h"

#include "foundation/src/text/ascii.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace revud_iri_diradad::market::broadcast {

namespace {

using registry::detail::PairKey;
using View = std::pair<std::string_view, std::string_view>;
namespace proto = feed::protocol;
using foundation::text::lower_ascii;
using foundation::text::upper_ascii;

// Owned strings are built for inserts and erased keys; lookups pass a `View` and need no
// allocation for the key.
PairKey key_of(std::string_view segment, std::string_view token) {
  return PairKey{std::string(segment), std::string(token)};
}

}  // namespace

KotakMarketState::KotakMarketState(std::shared_ptr<const foundation::runtime::Clock> clock)
    : clock_(std::move(clock)) {}

std::shared_ptr<const InstrumentRegistry> KotakMarketState::kotak_registry_snapshot() const {
  std::shared_lock lk(registry_mu_);
  return registry_;
}

void KotakMarketState::kotak_install_registry(InstrumentRegistry registry) {
  kotak_install_registry(std::make_shared<const InstrumentRegistry>(std::move(registry)));
}

void KotakMarketState::kotak_install_registry(std::shared_ptr<const InstrumentRegistry> registry) {
  std::shared_ptr<const InstrumentRegistry> old;
  std::unique_lock lk(registry_mu_);
  old = std::move(registry_);
  registry_ = std::move(registry);
  // Taken while `registry_mu_` is still held, so the registry and its load time change as a pair.
  // `kotak_master_status_snapshot` takes the two locks in the same order; reversing one of them
  // could deadlock.
  std::unique_lock lt(load_time_mu_);
  load_time_ = clock_->now();
  // `old` is released after both locks, so a large registry is not freed under them.
  lt.unlock();
  lk.unlock();
}

// Returns the number of rows removed, or none without a registry. The load time stays as it was,
// since a purge is not a new load. Each attempt copies the whole registry, and the loop repeats
// only when another registry was put in place meanwhile.
std::optional<std::size_t> KotakMarketState::kotak_purge_expired_registry(
    registry::ExpiryDate cutoff) {
  for (;;) {
    const auto installed = kotak_registry_snapshot();
    if (!installed) return std::nullopt;
    // Built outside the lock: readers keep the installed registry while the copy is purged.
    InstrumentRegistry copy = *installed;
    const std::size_t removed = registry::kotak_registry_purge_expired(copy, cutoff);
    // Nothing expired, so the installed registry stays and the copy is dropped without taking the
    // write lock.
    if (removed == 0) return removed;
    auto purged = std::make_shared<const InstrumentRegistry>(std::move(copy));
    std::unique_lock lk(registry_mu_);
    // Comparing pointers is enough: `installed` keeps its object alive, so a newer registry cannot
    // have the same address.
    if (registry_ != installed) continue;  // a newer install: purge that one
    registry_.swap(purged);
    lk.unlock();
    // `purged` now holds the old registry, freed outside the lock.
    return removed;
  }
}

std::optional<foundation::runtime::SystemTime> KotakMarketState::kotak_registry_load_time() const {
  std::shared_lock lt(load_time_mu_);
  return load_time_;
}

KotakMasterStatus KotakMarketState::kotak_master_status_snapshot() const {
  std::shared_ptr<const InstrumentRegistry> reg;
  KotakMasterStatus out;
  {
    // Both locks are held so that the load time belongs to the registry read with it. The counting
    // below runs after they are released, on the shared object.
    std::shared_lock lk(registry_mu_);
    std::shared_lock lt(load_time_mu_);
    out.load_time = load_time_;
    reg = registry_;
  }
  // Without a registry the counts stay empty. An installed registry with no rows still reports
  // `loaded` as true, with a total of 0.
  if (!reg) return out;
  for (const auto& row : reg->rows) ++out.counts[row.exchange_segment];
  for (const auto& [segment, n] : out.counts) {
    out.segments.push_back(segment);
    out.total += n;
  }
  out.loaded = true;
  return out;
}

// The price is stored as given, zero included, so readers that need a positive price must check it
// themselves. Arrival time and price have separate locks that are never held together here; the
// time goes first, so a reader in between can see the new time with the previous price.
void KotakMarketState::kotak_record_quote(std::string_view segment, std::string_view token,
                                          double price) {
  const auto now = clock_->now();
  {
    std::unique_lock lk(received_mu_);
    auto it = received_.find(View(segment, token));
    if (it == received_.end()) {
      received_.emplace(key_of(segment, token), now);
    } else {
      it->second = now;
    }
  }
  std::unique_lock lk(prices_mu_);
  auto it = prices_.find(View(segment, token));
  if (it == prices_.end()) {
    prices_.emplace(key_of(segment, token), price);
  } else {
    it->second = price;
  }
}

// The age of the price plays no part; callers that care ask `kotak_quote_is_fresh` as well.
std::optional<double> KotakMarketState::kotak_last_price(std::string_view segment,
                                                         std::string_view token) const {
  std::shared_lock lk(prices_mu_);
  auto it = prices_.find(View(segment, token));
  if (it == prices_.end()) return std::nullopt;
  return it->second;
}

std::vector<KotakRowPrices> KotakMarketState::kotak_chain_prices(
    const KotakChainState& chain) const {
  std::vector<KotakRowPrices> out(chain.rows.size());
  // Reads `prices_` without locking, so it may be called only after the lock below is taken.
  auto find = [this](const std::optional<KotakInstrument>& leg) -> std::optional<double> {
    if (!leg) return std::nullopt;
    auto it = prices_.find(View(leg->exchange_segment, leg->instrument_token));
    if (it == prices_.end()) return std::nullopt;
    return it->second;
  };
  // One lock covers all rows, so the two legs of a strike, and all strikes, are read with no price
  // update in between.
  std::shared_lock lk(prices_mu_);
  for (std::size_t i = 0; i < chain.rows.size(); ++i) {
    out[i] = {find(chain.rows[i].call), find(chain.rows[i].put)};
  }
  return out;
}

bool KotakMarketState::kotak_quote_is_fresh(std::string_view segment,
                                            std::string_view token) const {
  foundation::runtime::SystemTime at;
  {
    std::shared_lock lk(received_mu_);
    auto it = received_.find(View(segment, token));
    if (it == received_.end()) return false;
    at = it->second;
  }
  const auto age = clock_->now() - at;
  // Both ends count: a quote exactly 15 s old is fresh, one of 15.001 s is not. A negative age,
  // which a clock set back can produce, makes the quote stale until the clock catches up or a new
  // quote arrives.
  return age >= std::chrono::nanoseconds(0) && age <= std::chrono::seconds(15);
}

std::optional<std::uint32_t> KotakMarketState::kotak_open_interest(std::string_view segment,
                                                                   std::string_view token) const {
  std::shared_lock lk(oi_mu_);
  auto it = open_interest_.find(View(segment, token));
  if (it == open_interest_.end()) return std::nullopt;
  return it->second;
}

// Messages other than an index tick are ignored. The price is recorded before the name is looked
// up, so an index with an unknown name still gets a last price but no symbol.
void KotakMarketState::kotak_record_index_tick(const proto::SFeedMessage& message) {
  const auto* tick = std::get_if<proto::IndexTick>(&message);
  if (!tick) return;
  kotak_record_quote(tick->exchange_segment, tick->token, tick->ltp);
  const auto feed_name = registry::kotak_index_feed_name(tick->name);
  if (!feed_name) return;
  const auto symbol = registry::kotak_index_symbol_for_feed_name(*feed_name);
  if (!symbol) return;
  std::unique_lock lk(index_symbols_mu_);
  // Stored in lower case, the same form that `indicative_` uses for its keys.
  index_symbols_[key_of(tick->exchange_segment, tick->token)] = lower_ascii(*symbol);
}

// Only a `Quote` carries open interest here; an `Ltp` updates the price and leaves the last open
// interest in place. Other messages, index ticks among them, change nothing.
void KotakMarketState::kotak_record_feed_message(const proto::SFeedMessage& message) {
  if (const auto* q = std::get_if<proto::Quote>(&message)) {
    kotak_record_quote(q->exchange_segment, q->token, q->ltp);
    std::unique_lock lk(oi_mu_);
    open_interest_[key_of(q->exchange_segment, q->token)] = q->open_interest;
  } else if (const auto* b = std::get_if<proto::Ltp>(&message)) {
    kotak_record_quote(b->exchange_segment, b->token, b->ltp);
  }
}

std::optional<std::string> KotakMarketState::kotak_index_symbol_for_token(
    std::string_view segment, std::string_view token) const {
  std::shared_lock lk(index_symbols_mu_);
  auto it = index_symbols_.find(View(segment, token));
  if (it == index_symbols_.end()) return std::nullopt;
  return it->second;
}

void KotakMarketState::kotak_record_market_status(const proto::MarketStatus& message) {
  std::unique_lock lk(status_mu_);
  // One status is kept per segment, so a new message replaces the earlier one.
  status_[message.exchange_segment] =
      KotakMarketStatus{message.exchange_segment, message.status_text, message.status_code};
}

std::optional<KotakMarketStatus> KotakMarketState::kotak_market_status_for_segment(
    std::string_view segment) const {
  std::shared_lock lk(status_mu_);
  auto it = status_.find(std::string(segment));
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

// The caller supplies the spot; it is not looked up here. With a spot of 25000 and a close of
// 25050 the change is 50 and the percentage 50 / 25000 * 100 = 0.2.
void KotakMarketState::kotak_record_indicative_close(const proto::IndicativeClose& message,
                                                     double spot, std::string_view symbol,
                                                     std::string_view source) {
  const double close = message.price;
  KotakIndicativeClose ic;
  ic.underlying = upper_ascii(symbol);
  ic.source = std::string(source);
  ic.spot = spot;
  ic.indicative_close = close;
  ic.change = close - spot;
  // A spot of 0 gives 0 percent instead of a division by zero, while `change` then equals the
  // whole close.
  ic.percent_change = spot != 0.0 ? (close - spot) / spot * 100.0 : 0.0;
  ic.timestamp = std::chrono::floor<std::chrono::seconds>(clock_->now()).time_since_epoch().count();
  std::unique_lock lk(indicative_mu_);
  // The key is lower case although `underlying` is upper case; `kotak_indicative_close` lowers its
  // argument too, so lookups ignore ASCII case.
  indicative_[lower_ascii(symbol)] = std::move(ic);
}

std::optional<KotakIndicativeClose> KotakMarketState::kotak_indicative_close(
    std::string_view symbol) const {
  std::shared_lock lk(indicative_mu_);
  auto it = indicative_.find(lower_ascii(symbol));
  if (it == indicative_.end()) return std::nullopt;
  return it->second;
}

// The mode is part of the entry, so one token can be tracked under several modes. Entries are not
// counted: tracking the same one twice leaves a single entry, and one untrack removes it.
void KotakMarketState::kotak_track_subscription(std::string_view segment, std::string_view token,
                                                std::uint8_t mode) {
  std::unique_lock lk(subscriptions_mu_);
  subscriptions_.emplace(std::string(segment), std::string(token), mode);
}

void KotakMarketState::kotak_untrack_subscription(std::string_view segment, std::string_view token,
                                                  std::uint8_t mode) {
  std::unique_lock lk(subscriptions_mu_);
  subscriptions_.erase({std::string(segment), std::string(token), mode});
}

std::set<std::tuple<std::string, std::string, std::uint8_t>> KotakMarketState::kotak_subscriptions()
    const {
  std::shared_lock lk(subscriptions_mu_);
  return subscriptions_;
}

std::optional<KotakChainSelection> KotakMarketState::kotak_chain_selection() const {
  std::shared_lock lk(selection_mu_);
  return selection_;
}

std::shared_ptr<const KotakChainState> KotakMarketState::kotak_chain_state_snapshot() const {
  std::shared_lock lk(chain_mu_);
  return chain_;
}

// Returns a copy because the leg lives inside the chain, which may be freed once the local pointer
// goes, if another chain was installed meanwhile.
std::optional<KotakChainLeg> KotakMarketState::kotak_chain_leg(std::string_view segment,
                                                               std::string_view token) const {
  const auto chain = kotak_chain_state_snapshot();
  if (!chain) return std::nullopt;
  auto it = chain->token_index.find(View(segment, token));
  if (it == chain->token_index.end()) return std::nullopt;
  return it->second;
}

bool KotakMarketState::kotak_chain_contains(std::string_view segment,
                                            std::string_view token) const {
  return kotak_chain_leg(segment, token).has_value();
}

// Builds one row per contract in the given order and adds its legs to `index`, which is not
// cleared first. A strike with one leg keeps the other side empty. If a segment and token occur
// twice, the index points to the later leg.
std::vector<KotakChainRow> kotak_build_chain_rows(
    const std::vector<registry::ChainContract>& contracts, ChainTokenIndex& index) {
  std::vector<KotakChainRow> rows;
  rows.reserve(contracts.size());
  for (const auto& c : contracts) {
    KotakChainRow row;
    row.strike = c.strike;
    if (c.ce) {
      row.call = *c.ce;
      index.insert_or_assign(key_of(c.ce->exchange_segment, c.ce->instrument_token),
                             KotakChainLeg{c.strike, "CE"});
    }
    if (c.pe) {
      row.put = *c.pe;
      index.insert_or_assign(key_of(c.pe->exchange_segment, c.pe->instrument_token),
                             KotakChainLeg{c.strike, "PE"});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Records the selection even when no chain can be built. Without a registry, or when the
// underlying has no index feed key, `chain` stays null and replaces the previous chain, so readers
// do not go on using the old one.
void KotakMarketState::kotak_install_chain(std::string underlying, std::string expiry,
                                           std::string segment) {
  std::shared_ptr<const KotakChainState> chain;
  if (const auto reg = kotak_registry_snapshot()) {
    const auto resolved = registry::kotak_registry_underlying_name(*reg, underlying);
    const auto spot = registry::kotak_index_feed_key(underlying);
    if (spot) {
      auto state = std::make_shared<KotakChainState>();
      // If the registry does not resolve the underlying, the name is used as given.
      const auto contracts =
          registry::kotak_chain_contracts(*reg, resolved ? *resolved : underlying, expiry, segment);
      state->rows = kotak_build_chain_rows(contracts.contracts, state->token_index);
      state->expiry_date = registry::kotak_parse_expiry(expiry, segment);
      // Copied, not moved, because the same three strings are moved into the selection further
      // down.
      state->underlying = underlying;
      state->expiry = expiry;
      state->segment = segment;
      state->spot_segment = std::string(spot->first);
      state->spot_name = std::string(spot->second);
      chain = std::move(state);
    }
  }
  {
    std::unique_lock lk(selection_mu_);
    selection_ = KotakChainSelection{std::move(underlying), std::move(expiry), std::move(segment)};
  }
  // Declared before the lock, so it is destroyed after it: if this was the last owner, the old
  // chain is freed with `chain_mu_` already released.
  std::shared_ptr<const KotakChainState> old;
  std::unique_lock lk(chain_mu_);
  old = std::move(chain_);
  chain_ = std::move(chain);
}

double KotakMarketState::risk_free_rate() const {
  std::shared_lock lk(rate_mu_);
  return rate_;
}
void KotakMarketState::set_risk_free_rate(double rate) {
  std::unique_lock lk(rate_mu_);
  rate_ = rate;
}
std::string KotakMarketState::startup_stage() const {
  std::shared_lock lk(stage_mu_);
  return stage_;
}
void KotakMarketState::set_startup_stage(std::string stage) {
  std::unique_lock lk(stage_mu_);
  stage_ = std::move(stage);
}

}  // namespace revud_iri_diradad::market::broadcast
