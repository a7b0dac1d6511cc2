// zerodha_backend::market pins: the tokens the Kite market socket streams in full mode.
//
// The desired token set is the union of the open positions' tokens, every client owner's
// pinned tokens, every index row of the master and, for each followed chain that has a
// reference spot, the contracts whose strikes lie in the chain's strike window; at most 3,000
// tokens and never the token 0. A chain's reference spot is taken once, from the index spot known
// when the chain is selected or the first usable index tick after that, and kept until the chain
// leaves the selections.
//
// Every operation computes the whole new `SubscriptionSet` on a copy and installs it only when
// every check passes, so a refused change leaves the set exactly as it was. Every committed change
// gives the set a new `revision`. The callers announce a committed change on the subscription
// signal.
//
// Thread safety: the caller holds the master's read lock and then the subscription set's mutex
// for the whole call; nothing here suspends.
#pragma once

#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/market/selection.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::market {

using app::SubscriptionSet;

inline constexpr std::size_t kMaxDesiredTokens = 3000;
inline constexpr std::size_t kMaxPinOwners = 64;
inline constexpr std::size_t kMaxPinOwnerBytes = 128;
inline constexpr std::size_t kMaxPinTokens = 3000;

// What a recomputation changed in the desired set, both ascending.
struct TokenChanges {
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> removed;
};

// The tokens of the rows whose segment is exactly INDICES, in master order.
[[nodiscard]] std::vector<std::uint32_t> index_tokens(const std::vector<MasterInstrument>& rows);

// A spot a chain may be centred on: finite, above 0, and 1.1 times it still finite.
[[nodiscard]] bool is_usable_spot(double price);

// Recomputes the desired set for `selections` (see the top) and installs it with the selections,
// keeping only the reference spots of those selections. Errors, with `set` unchanged: a
// selection's from resolve_selection_tokens, or Input "Market socket supports at most 3,000 valid
// instrument tokens".
[[nodiscard]] std::expected<TokenChanges, ApiError> desired_subscription_tokens(
    SubscriptionSet& set, std::vector<SubscriptionSelection> selections,
    const std::vector<MasterInstrument>& rows);

// The reference spot of the selection's chain, or none.
[[nodiscard]] std::optional<double> reference_spot_of(const SubscriptionSet& set,
                                                      const SubscriptionSelection& selection);

// Centres each selection without a reference spot on `spots`[underlying] when that is usable
// (an existing reference spot is kept), then desired_subscription_tokens; all or nothing.
[[nodiscard]] std::expected<TokenChanges, ApiError> apply_selections(
    SubscriptionSet& set, std::vector<SubscriptionSelection> selections,
    const std::vector<MasterInstrument>& rows, const std::map<std::string, double>& spots);

// Centres the waiting chains of `underlying` on `price`. Yields false (nothing done) for an
// unusable price or when no chain of that underlying waits; true after a committed change; or
// the error of apply_selections with `set` unchanged.
[[nodiscard]] std::expected<bool, ApiError> capture_reference_spot(
    SubscriptionSet& set, std::string_view underlying, double price,
    const std::vector<MasterInstrument>& rows);

// Replaces the owner's pins by `tokens` (duplicates collapse); an empty list removes the owner.
// Errors, with `set` unchanged: Input "Invalid subscription owner or token count" (owner empty or
// over 128 bytes, more than 3,000 tokens), "Too many active subscription owners" (a 65th owner),
// then desired_subscription_tokens' errors.
[[nodiscard]] std::expected<void, ApiError> update_pins(SubscriptionSet& set,
                                                        std::string_view owner,
                                                        const std::vector<std::uint32_t>& tokens,
                                                        const std::vector<MasterInstrument>& rows);

// Empties every owner's pins and recomputes the desired set; when the recomputation fails the
// earlier desired set stays (the pins stay empty). Never fails.
void clear_pins(SubscriptionSet& set, const std::vector<MasterInstrument>& rows);

}  // namespace zerodha_backend::market
