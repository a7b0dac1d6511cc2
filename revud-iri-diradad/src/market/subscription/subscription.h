// revud_iri_diradad::market::subscription: what the Kotak back end keeps subscribed on the
// market feed for option trading: the eight spot indices, and the calls and puts of the selected
// chain whose strikes lie within 10 percent of the spot on either side.
//
// A selection resolves the underlying and expiry from the registry and needs the index's spot
// price (any recorded price, however old). Without one it is kept pending (one slot, a newer
// selection replacing it) and fails with "waiting for <underlying> spot price"; the feed
// consumer completes it with `kotak_apply_pending_chain` at the next price of that index (a
// failed completion is tried again with a later price, a few seconds on). A price recorded while
// the selection stores itself as pending is seen by the selection itself, which then goes on.
//
// A chain change subscribes the new band first and only then unsubscribes, one command per
// intent, the tracked entries that are neither protected (the spot indices and the instruments
// of open positions) nor among the new legs, and removes exactly those from the subscription
// set. A failed subscribe changes nothing, so the old chain stays installed with its legs
// subscribed and re-selecting the current chain leaves no gap. Only when the feed refuses the
// subscribe for its instrument limit (old and new legs counted together) are the old entries
// dropped before the new band is subscribed.
//
// Every error made here is of the Feed kind. Log events (INFO) go under
// `revud_iri_diradad::market::subscription`.
//
// Thread safety: the operations may run concurrently from any task; no lock is held across a
// whole operation (two selections may interleave, the later install wins). The pending slot and
// the position context are held for one copy or store each; the market state's plain locks for
// one copy or one pass, never across a wait.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace revud_iri_diradad::market::subscription {

inline constexpr std::string_view kLogTarget = "revud_iri_diradad::market::subscription";

using lib::KotakSubscriptionContext;

struct KotakChainSubscription {
  std::string underlying;
  std::string expiry;
  std::string segment;
  double spot = 0.0;
  double lower_strike = 0.0;  // spot x 0.9
  double upper_strike = 0.0;  // spot x 1.1
  friend bool operator==(const KotakChainSubscription&, const KotakChainSubscription&) = default;
};

using ChainResult = std::expected<KotakChainSubscription, KotakError>;

struct FeedKeyHash {
  std::size_t operator()(const broadcast::InstrumentKey& k) const noexcept;
};
using ProtectedKeys = std::unordered_set<broadcast::InstrumentKey, FeedKeyHash>;

// Subscribes the eight index keys in table order with intent "index" and tracks them; logs
// "subscribed to spot indices" with `count` 8. Errors: those of the feed request (nothing is
// tracked then).
[[nodiscard]] foundation::runtime::Task<std::expected<void, KotakError>>
kotak_subscribe_spot_indices(KotakSubscriptionContext context);

// The chain of "NIFTY" at its nearest expiry.
[[nodiscard]] foundation::runtime::Task<ChainResult> kotak_select_default_chain(
    KotakSubscriptionContext context);

// Selects the chain of `underlying` (kept as given) at `expiry` (used verbatim) or the nearest
// expiry. Errors: "instrument registry not loaded", "unknown underlying: " + underlying, "no
// registry match for underlying: " + underlying, the nearest expiry's errors, "waiting for " +
// underlying + " spot price" (the selection is then pending), and the feed's errors.
[[nodiscard]] foundation::runtime::Task<ChainResult> kotak_subscribe_option_chain(
    KotakSubscriptionContext context, std::string underlying, std::optional<std::string> expiry);

// With a pending selection whose underlying equals `symbol` under ASCII case folding (the raw
// text, not its canonical symbol): the outcome of selecting it again. None otherwise. `price` is
// only logged; the caller has already recorded it.
[[nodiscard]] foundation::runtime::Task<std::optional<ChainResult>> kotak_apply_pending_chain(
    KotakSubscriptionContext context, std::string symbol, double price);

// The eight index keys and the keys of every position whose net quantity is not zero.
[[nodiscard]] foundation::runtime::Task<ProtectedKeys> kotak_protected_feed_keys(
    KotakSubscriptionContext context);

}  // namespace revud_iri_diradad::market::subscription
