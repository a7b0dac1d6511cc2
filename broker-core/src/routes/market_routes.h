// broker_core::routes market routes: what the stream back ends' /api/market routes share, so that
// the option-chain screen is answered by the same rules whichever broker is active.
//
// - Replies: market readiness, the catalog's presence, the six chain underlyings, an
//   underlying's expiries, the strike range of one chain (each bound null when there is no strike
//   or it is not finite), the contract rows of one chain keyed by the strike times 100 truncated
//   toward zero (saturating, NaN as 0; a later contract of one key and side overwrites).
// - Requests: the subscription list (an array of at most twelve, each `underlying` a text and
//   `expiry` one of its expiries, copied as sent), the select body (an `underlying` text; the
//   `expiry` text or else the nearest listed one), the pin body (`account_id` the signed-in
//   client, `owner` of 1-128 bytes, at most 3,000 tokens each a catalog instrument's, as a set),
//   the quote tokens (comma-separated decimal numbers, an optional "+", nothing else).
//   A text naming the broker takes the broker's display name ("Dhan", "Fyers").
// - Feed-set changes: the swap of the list or of an owner's pins, the check of the feed's
//   instrument limit and, when it fails, the old value put back, in one hold of the back end's
//   feed-change mutex, so a change that was answered as done is never undone by another's
//   rollback; after a change that stands the feed's change signal is raised. The subscription
//   and pin routes are these readers and this change put together (`change_chain_subscriptions`,
//   `change_owner_pins`), over the back end's own lists, catalog lookup and limit check.
//
// Thread safety: the readers are pure; the feed-set changes take the locks they are given, the
// feed-change mutex first (never across an await).
#pragma once

#include "foundation/src/runtime/notify.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace broker_core::routes {

inline constexpr std::size_t kMaxChainSubscriptions = 12;
inline constexpr std::size_t kMaxPinOwnerBytes = 128;
inline constexpr std::size_t kMaxPinTokens = 3000;
inline constexpr std::size_t kMaxQuoteTokens = 1000;

// Owner -> pinned instrument tokens.
using ChartPins = std::map<std::string, std::set<std::uint32_t>, std::less<>>;

// {"success": true}.
[[nodiscard]] nlohmann::json success_reply();

struct MarketReadiness {
  std::string user_id;
  bool ws_connected = false;
  bool data_active = false;
  bool ready = false;
  std::size_t instrument_count = 0;
  bool has_subscriptions = false;
};

// {data_active, has_subscriptions, instrument_count, logged_in: true, ready, success: true,
// user_id, ws_connected}.
[[nodiscard]] nlohmann::json market_status_reply(const MarketReadiness& readiness);

// {subscriptions: a copy of `list` taken under `mu`, success: true}.
[[nodiscard]] nlohmann::json subscriptions_reply(std::mutex& mu,
                                                 const std::vector<nlohmann::json>& list);

// {exists: count > 0, instrument_count, success: true}.
[[nodiscard]] nlohmann::json master_status_reply(std::size_t instrument_count);
// {success: true, underlyings: the six chain underlyings of feed/chains.h, in their order}.
[[nodiscard]] nlohmann::json master_underlyings_reply();
// {expiries, success: true, underlying}.
[[nodiscard]] nlohmann::json master_expiries_reply(std::string underlying,
                                                   std::vector<std::string> expiries);
// {max, min, strike_max, strike_min, success: true} of `strikes` (a comparison keeps the other
// operand, so a NaN never wins; a bound that is not finite, or none, is null).
[[nodiscard]] nlohmann::json master_strikes_reply(std::span<const double> strikes);

// The strike key of a contract row: strike * 100 truncated toward zero, NaN as 0, saturating.
[[nodiscard]] std::int64_t contract_strike_key(double strike);

// The contract rows of one chain, ascending by strike key.
class ContractRows {
 public:
  // Sets ce_id/ce_lot (a call) or pe_id/pe_lot in the row of the strike's key, which starts as
  // {strike} (null when not finite) when the key is new.
  void add(double strike, bool call, std::uint32_t id, std::int64_t lot);
  [[nodiscard]] nlohmann::json take_rows();

 private:
  std::map<std::int64_t, nlohmann::json> rows_;
};

// {expiry, index: underlying, rows, success: true}.
[[nodiscard]] nlohmann::json contracts_reply(std::string underlying, std::string expiry,
                                             nlohmann::json rows);

// An underlying's live option expiries.
using ExpiriesOf = std::function<std::vector<std::string>(std::string_view underlying)>;

// The body's `subscriptions`, checked in order: "A subscriptions array is required", "At most
// twelve chain subscriptions are supported", then per element "Underlying missing" and "Invalid
// <broker> subscription expiry". An empty array passes.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> read_chain_subscriptions(
    const nlohmann::json& body, std::string_view broker, const ExpiriesOf& expiries_of);

// The select body's `underlying`: "Underlying required" when it is not a text.
[[nodiscard]] std::expected<std::string, std::string> chain_select_underlying(
    const nlohmann::json& body);
// The select body's `expiry` when it is a text, else the first of `expiries` ("No active
// <broker> expiry available" when none); it must be one of `expiries` ("Selected <broker> expiry
// is absent from current catalog").
[[nodiscard]] std::expected<std::string, std::string> chain_select_expiry(
    const nlohmann::json& body, std::span<const std::string> expiries, std::string_view broker);
// {"expiry", "underlying"}.
[[nodiscard]] nlohmann::json chain_selection(std::string underlying, std::string expiry);

// A pin token: a JSON integer from 0 to 2^32 - 1.
[[nodiscard]] std::optional<std::uint32_t> pin_token(const nlohmann::json& value);

struct PinRequest {
  std::string owner;
  std::set<std::uint32_t> tokens;
};

// Whether a token names an instrument of the installed catalog: the lookup's text otherwise.
using InstrumentCheck = std::function<std::expected<void, std::string>(std::uint32_t)>;

// The pin body, checked in order: "Pins must use the authenticated <broker> client account",
// "Invalid pin owner", "Invalid pin tokens", then per token "Invalid pin token" and the lookup's
// text.
[[nodiscard]] std::expected<PinRequest, std::string> read_pin_request(
    const nlohmann::json& body, std::string_view broker, std::string_view client_id,
    const InstrumentCheck& in_catalog);

// The comma-separated tokens of a quote request, in text order with repeats; each piece decimal
// digits with an optional "+", at most 4294967295. Error: "Invalid quote token".
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> parse_quote_tokens(
    std::string_view text);

// The locks of one back end's feed set.
struct FeedSetLocks {
  std::mutex& change;                    // held across swap, check and restore
  foundation::runtime::Notify& changed;  // raised after a change that stands
};

// `swap`, then `check` (an expected), then `restore` when the check failed, in one hold of the
// change mutex; the check's result.
template <class Swap, class Check, class Restore>
auto change_feed_set(FeedSetLocks locks, Swap&& swap, Check&& check, Restore&& restore)
    -> decltype(check()) {
  std::unique_lock hold(locks.change);
  swap();
  auto checked = check();
  if (!checked) {
    restore();
    return checked;
  }
  hold.unlock();
  locks.changed.notify_all();
  return checked;
}

// Replaces `list` (under `mu`) with `next` as one feed-set change.
template <class Check>
auto replace_chain_subscriptions(FeedSetLocks locks, std::mutex& mu,
                                 std::vector<nlohmann::json>& list,
                                 std::vector<nlohmann::json> next, Check&& check) {
  std::vector<nlohmann::json> old;
  return change_feed_set(
      locks,
      [&] {
        std::lock_guard lock(mu);
        old = std::exchange(list, std::move(next));
      },
      check,
      [&] {
        std::lock_guard lock(mu);
        list = std::move(old);
      });
}

// Sets the owner's pins (under `mu`; an empty set stays as an empty entry) as one feed-set
// change; a failed check restores the owner's previous set, or removes an owner that had none.
template <class Check>
auto replace_owner_pins(FeedSetLocks locks, std::mutex& mu, ChartPins& pins,
                        const std::string& owner, std::set<std::uint32_t> tokens, Check&& check) {
  std::optional<std::set<std::uint32_t>> previous;
  return change_feed_set(
      locks,
      [&] {
        std::lock_guard lock(mu);
        auto [it, inserted] = pins.try_emplace(owner);
        if (!inserted) previous = std::move(it->second);
        it->second = std::move(tokens);
      },
      check,
      [&] {
        std::lock_guard lock(mu);
        if (previous) {
          pins[owner] = std::move(*previous);
        } else {
          pins.erase(owner);
        }
      });
}

// POST /api/market/subscriptions up to its reply: the body read, then the list replaced as one
// feed-set change; the reading's or the check's text otherwise.
template <class Check>
std::expected<void, std::string> change_chain_subscriptions(
    const nlohmann::json& body, std::string_view broker, const ExpiriesOf& expiries_of,
    FeedSetLocks locks, std::mutex& mu, std::vector<nlohmann::json>& list, Check&& check) {
  auto next = read_chain_subscriptions(body, broker, expiries_of);
  if (!next) return std::unexpected(std::move(next.error()));
  auto changed = replace_chain_subscriptions(locks, mu, list, std::move(*next), check);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// POST /api/market/pins: the body read (`lookup` a token -> an expected record of the installed
// catalog), the owner's pins replaced as one feed-set change, then {count: the size of the
// check's set run once more, success: true}; the first failing step's text otherwise.
template <class Lookup, class Check>
std::expected<nlohmann::json, std::string> change_owner_pins(
    const nlohmann::json& body, std::string_view broker, std::string_view client_id,
    Lookup&& lookup, FeedSetLocks locks, std::mutex& mu, ChartPins& pins, Check&& check) {
  auto request = read_pin_request(body, broker, client_id,
                                  [&](std::uint32_t token) -> std::expected<void, std::string> {
                                    auto found = lookup(token);
                                    if (!found) return std::unexpected(std::move(found.error()));
                                    return {};
                                  });
  if (!request) return std::unexpected(std::move(request.error()));
  auto changed =
      replace_owner_pins(locks, mu, pins, request->owner, std::move(request->tokens), check);
  if (!changed) return std::unexpected(std::move(changed.error()));
  auto counted = check();
  if (!counted) return std::unexpected(std::move(counted.error()));
  nlohmann::json reply = success_reply();
  reply["count"] = counted->size();
  return reply;
}

}  // namespace broker_core::routes
