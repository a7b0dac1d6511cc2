/*
 * Works out which instrument tokens the market socket should stream and keeps the result in a
 * SubscriptionSet. Changes to selections, spots and pins all end in desired_subscription_tokens,
 * which rebuilds the union from scratch and compares it with the stored one. That function reads
 * pins and spots from the set it is given, so apply_selections and update_pins first edit a copy
 * and then pass that in. A chain selected before its spot is known adds no contracts of its own
 * until capture_reference_spot supplies a price.
 */
#include "zerodha-backend/src/market/pins.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <set>

namespace zerodha_backend::market {

namespace {

// Revisions are unique across every set of the process, so a cache keyed by one never mistakes
// another set (or a copy that was changed apart) for the one it saw.
std::uint64_t next_revision() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so the first revision is 1. Relaxed order is enough because
  // only uniqueness matters; no other data is published through the counter.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

ApiError too_many_tokens() {
  return ApiError::input("Market socket supports at most 3,000 valid instrument tokens");
}

}  // namespace

std::vector<std::uint32_t> index_tokens(const std::vector<MasterInstrument>& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& r : rows) {
    if (r.segment == "INDICES") out.push_back(r.instrument_token);
  }
  return out;
}

bool is_usable_spot(double p) {
  // The last test refuses finite prices whose product overflows: 1.7e308 passes isfinite, but 1.1
  // times it is infinity.
  return std::isfinite(p) && p > 0 && std::isfinite(1.1 * p);
}

std::expected<TokenChanges, ApiError> desired_subscription_tokens(
    SubscriptionSet& set, std::vector<SubscriptionSelection> selections,
    const std::vector<MasterInstrument>& rows) {
  // An ordered set drops tokens that several sources share and gives set_difference below the
  // sorted input it needs.
  std::set<std::uint32_t> tokens = set.position_tokens;
  for (const auto& [owner, pinned] : set.pins) tokens.insert(pinned.begin(), pinned.end());
  for (auto t : index_tokens(rows)) tokens.insert(t);
  for (const auto& s : selections) {
    // Only the error is used. A selection that does not resolve refuses the whole call, even when
    // its chain has no spot yet.
    auto resolved = resolve_selection_tokens(rows, s);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto spot = set.reference_spots.find(chain_key(s));
    if (spot == set.reference_spots.end()) continue;
    const StrikeWindow w = strike_window(s, spot->second);
    if (w.empty()) continue;
    SubscriptionSelection windowed{s.underlying, s.expiry, s.exchange, w.lower, w.upper};
    for (const auto& r : rows) {
      if (instrument_matches_selection(r, windowed)) tokens.insert(r.instrument_token);
    }
  }
  // Checked on the finished union, so a token both pinned and held counts once. Exactly 3,000
  // passes, and a 0 from any source gets the same error.
  if (tokens.size() > kMaxDesiredTokens || tokens.contains(0)) {
    return std::unexpected(too_many_tokens());
  }

  // With {1,2,3} stored and {2,3,4} wanted, added is {4} and removed is {1}. Both must be taken
  // before the move below replaces the stored set.
  TokenChanges changes;
  std::set_difference(tokens.begin(), tokens.end(), set.desired_tokens.begin(),
                      set.desired_tokens.end(), std::back_inserter(changes.added));
  std::set_difference(set.desired_tokens.begin(), set.desired_tokens.end(), tokens.begin(),
                      tokens.end(), std::back_inserter(changes.removed));

  set.desired_tokens = std::move(tokens);
  // A chain that is dropped and later selected again is thus centred afresh. This must run before
  // selections is moved from.
  std::erase_if(set.reference_spots, [&](const auto& entry) {
    return std::none_of(selections.begin(), selections.end(), [&](const SubscriptionSelection& s) {
      return chain_key(s) == entry.first;
    });
  });
  set.selections = std::move(selections);
  set.revision = next_revision();
  return changes;
}

std::optional<double> reference_spot_of(const SubscriptionSet& set,
                                        const SubscriptionSelection& selection) {
  auto it = set.reference_spots.find(chain_key(selection));
  if (it == set.reference_spots.end()) return std::nullopt;
  return it->second;
}

std::expected<TokenChanges, ApiError> apply_selections(
    SubscriptionSet& set, std::vector<SubscriptionSelection> selections,
    const std::vector<MasterInstrument>& rows, const std::map<std::string, double>& spots) {
  SubscriptionSet working = set;
  for (const auto& s : selections) {
    auto spot = spots.find(s.underlying);
    if (spot == spots.end() || !is_usable_spot(spot->second)) continue;
    // try_emplace leaves an existing spot alone, so a later price does not shift a chain's window.
    working.reference_spots.try_emplace(chain_key(s), spot->second);
  }
  auto changes = desired_subscription_tokens(working, std::move(selections), rows);
  if (!changes) return std::unexpected(std::move(changes.error()));
  set = std::move(working);
  return changes;
}

std::expected<bool, ApiError> capture_reference_spot(SubscriptionSet& set,
                                                     std::string_view underlying, double price,
                                                     const std::vector<MasterInstrument>& rows) {
  if (!is_usable_spot(price)) return false;
  // Runs for every index tick: compared in place, without building keys.
  const auto centred = [&set](const SubscriptionSelection& s) {
    return std::any_of(set.reference_spots.begin(), set.reference_spots.end(),
                       [&s](const auto& entry) {
                         const auto& [u, e, x] = entry.first;
                         return u == s.underlying && e == s.expiry && x == s.exchange;
                       });
  };
  const bool waiting = std::any_of(
      set.selections.begin(), set.selections.end(),
      [&](const SubscriptionSelection& s) { return s.underlying == underlying && !centred(s); });
  if (!waiting) return false;
  std::map<std::string, double> spots{{std::string(underlying), price}};
  // The selections are passed by value, so the set can be overwritten during the call. The map
  // holds one underlying, so chains of others gain no spot here.
  auto applied = apply_selections(set, set.selections, rows, spots);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return true;
}

std::expected<void, ApiError> update_pins(SubscriptionSet& set, std::string_view owner,
                                          const std::vector<std::uint32_t>& tokens,
                                          const std::vector<MasterInstrument>& rows) {
  // The count is taken before duplicates collapse: 3,001 copies of one token are refused.
  if (owner.empty() || owner.size() > kMaxPinOwnerBytes || tokens.size() > kMaxPinTokens) {
    return std::unexpected(ApiError::input("Invalid subscription owner or token count"));
  }
  SubscriptionSet working = set;
  if (tokens.empty()) {
    auto it = working.pins.find(std::string(owner));
    if (it != working.pins.end()) working.pins.erase(it);
  } else {
    working.pins.insert_or_assign(std::string(owner),
                                  std::set<std::uint32_t>(tokens.begin(), tokens.end()));
  }
  // Checked after the edit, so one of 64 existing owners can still replace its pins, while a new
  // owner makes 65 and the copy is discarded.
  if (working.pins.size() > kMaxPinOwners) {
    return std::unexpected(ApiError::input("Too many active subscription owners"));
  }
  auto changes = desired_subscription_tokens(working, working.selections, rows);
  if (!changes) return std::unexpected(std::move(changes.error()));
  set = std::move(working);
  return {};
}

void clear_pins(SubscriptionSet& set, const std::vector<MasterInstrument>& rows) {
  set.pins.clear();
  // The pins have already changed, so the set needs a new revision even if the recomputation
  // fails; if it succeeds, it assigns another.
  set.revision = next_revision();
  (void)desired_subscription_tokens(set, set.selections, rows);
}

}  // namespace zerodha_backend::market
