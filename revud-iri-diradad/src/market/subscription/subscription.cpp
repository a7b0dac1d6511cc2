/*
 * Turns a choice of option chain into feed subscriptions and keeps the record of them in step. A
 * selection resolves the underlying and expiry, reads the spot, filters strikes into legs, swaps
 * subscriptions and installs the chain; the default selection and the pending retry are thin ways
 * into that same path. Through the context the operations share the market state's tracked set and
 * installed chain, the pending slot and the open positions. Legs are tracked after a successful
 * request and the chain is installed after the swap, so an earlier failure leaves the installed
 * chain as it was.
 */
#include "revud-iri-diradad/src/market/subscription/subscription.h"

#include "foundation/src/log/log.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace revud_iri_diradad::market::subscription {

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace feed = market::feed::client;
using broadcast::InstrumentKey;
using feed::FeedIntent;
using feed::InstrumentItems;
using Entry = std::tuple<std::string, std::string, std::uint8_t>;

constexpr auto kIndexIntent = FeedIntent::Indices;
constexpr auto kLegIntent = FeedIntent::Scrips;

KotakError feed_error(std::string text) {
  return KotakError::feed(std::move(text));
}

feed::KotakFeedHandle handle_of(const KotakSubscriptionContext& c) {
  return feed::KotakFeedHandle{c.commands, c.connected};
}

// Unsubscribes `entries` one command per intent and removes from the set exactly the entries
// of the commands that were queued. The first refused command ends it with its error.
rt::Task<std::expected<void, KotakError>> drop_entries(KotakSubscriptionContext context,
                                                       std::vector<Entry> entries) {
  // A command carries a single intent, so the entries are split by their third field. Without
  // entries there are no groups: no command is sent and the result is success.
  std::map<std::uint8_t, std::vector<Entry>> groups;
  for (auto& e : entries) groups[std::get<2>(e)].push_back(std::move(e));
  for (const auto& [intent, group] : groups) {
    InstrumentItems items;
    items.reserve(group.size());
    for (const auto& [segment, token, mode] : group) items.emplace_back(segment, token);
    auto sent = co_await feed::kotak_feed_send(handle_of(context), std::move(items),
                                               static_cast<FeedIntent>(intent));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Matching against the group just sent, rather than clearing the set, spares entries that
    // another task tracked during the wait. With groups of 3 and 2 entries and the second refused,
    // the 3 are removed and the 2 stay tracked.
    const std::set<Entry> gone(group.begin(), group.end());
    context.market->kotak_retain_subscriptions([&](const Entry& e) { return !gone.contains(e); });
  }
  co_return std::expected<void, KotakError>{};
}

// The tracked entries that are not protected and, unless `keep` says so, not kept.
std::vector<Entry> unwanted_entries(const broadcast::KotakMarketState& market,
                                    const ProtectedKeys& protected_keys,
                                    const std::set<Entry>& keep) {
  std::vector<Entry> out;
  for (auto& e : market.kotak_subscriptions()) {
    // Protection looks at segment and token only, so a protected instrument stays whatever intent
    // it was tracked under; `keep` compares the whole entry, intent included.
    if (protected_keys.contains(InstrumentKey(std::get<0>(e), std::get<1>(e)))) continue;
    if (keep.contains(e)) continue;
    out.push_back(e);
  }
  return out;
}

void track_legs(broadcast::KotakMarketState& market, const InstrumentItems& legs) {
  for (const auto& leg : legs) {
    market.kotak_track_subscription(leg.segment, leg.token, static_cast<std::uint8_t>(kLegIntent));
  }
}

// Subscribes the new band and retires what it replaces (see the header).
rt::Task<std::expected<void, KotakError>> change_subscriptions(KotakSubscriptionContext context,
                                                               InstrumentItems legs) {
  const ProtectedKeys protected_keys = co_await kotak_protected_feed_keys(context);
  // Built with the same intent that track_legs records, so legs shared by the old and the new band
  // compare equal and are not unsubscribed.
  std::set<Entry> new_entries;
  for (const auto& leg : legs) {
    new_entries.emplace(leg.segment, leg.token, static_cast<std::uint8_t>(kLegIntent));
  }

  auto subscribed = co_await feed::kotak_feed_request(handle_of(context), legs, kLegIntent);
  if (!subscribed && subscribed.error().kind() == KotakError::Kind::Input) {
    // The feed's only refusal of this kind is its instrument limit, reached because old and new
    // legs were counted together: make room first, then subscribe.
    auto dropped = co_await drop_entries(
        context, unwanted_entries(*context.market, protected_keys, new_entries));
    if (!dropped) co_return dropped;
    subscribed = co_await feed::kotak_feed_request(handle_of(context), legs, kLegIntent);
  }
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  track_legs(*context.market, legs);
  // The tracked set is read again here: if room was made above, the old entries have already left
  // it and normally nothing remains to send. If a command is refused, the error goes out with the
  // new legs tracked and the remaining old entries still in the set, where the next selection
  // finds them.
  co_return co_await drop_entries(context,
                                  unwanted_entries(*context.market, protected_keys, new_entries));
}

}  // namespace

std::size_t FeedKeyHash::operator()(const InstrumentKey& k) const noexcept {
  return registry::detail::PairHash::hash(k.first, k.second);
}

rt::Task<ProtectedKeys> kotak_protected_feed_keys(KotakSubscriptionContext context) {
  ProtectedKeys keys;
  for (const auto& [segment, name] : registry::kotak_index_feed_keys()) {
    keys.emplace(std::string(segment), std::string(name));
  }
  // Without a trading context there are no positions to look at, and only the index keys are
  // protected.
  if (!context.trading) co_return keys;
  auto& positions = context.trading->positions.positions;
  auto guard = co_await positions.lock.read();
  for (const auto& [key, row] : positions.value) {
    // Only zero is left out: a negative net quantity is protected like a positive one.
    if (row.net_qty == 0) continue;
    keys.emplace(row.exchange_segment, row.instrument_token);
  }
  co_return keys;
}

rt::Task<std::expected<void, KotakError>> kotak_subscribe_spot_indices(
    KotakSubscriptionContext context) {
  InstrumentItems keys;
  for (const auto& [segment, name] : registry::kotak_index_feed_keys()) {
    keys.emplace_back(std::string(segment), std::string(name));
  }
  auto requested = co_await feed::kotak_feed_request(handle_of(context), keys, kIndexIntent);
  if (!requested) co_return std::unexpected(std::move(requested.error()));
  // Tracked under the index intent, apart from the legs; as their keys are protected,
  // unwanted_entries passes them over.
  for (const auto& k : keys) {
    context.market->kotak_track_subscription(k.segment, k.token,
                                             static_cast<std::uint8_t>(kIndexIntent));
  }
  flog::info(kLogTarget, "subscribed to spot indices", {flog::number("count", keys.size())});
  co_return std::expected<void, KotakError>{};
}

rt::Task<ChainResult> kotak_select_default_chain(KotakSubscriptionContext context) {
  co_return co_await kotak_subscribe_option_chain(std::move(context), "NIFTY", std::nullopt);
}

rt::Task<ChainResult> kotak_subscribe_option_chain(KotakSubscriptionContext context,
                                                   std::string underlying,
                                                   std::optional<std::string> expiry) {
  // One snapshot serves the whole selection, so name, expiry and contracts agree even across the
  // waits below. Failures up to the spot lookup write nothing: the pending slot and the
  // subscriptions stay as they were.
  const auto reg = context.market->kotak_registry_snapshot();
  if (!reg) co_return std::unexpected(feed_error("instrument registry not loaded"));
  const auto segment = registry::kotak_index_fo_segment(underlying);
  if (!segment) co_return std::unexpected(feed_error("unknown underlying: " + underlying));
  const auto name = registry::kotak_registry_underlying_name(*reg, underlying);
  if (!name) {
    co_return std::unexpected(feed_error("no registry match for underlying: " + underlying));
  }
  std::string chosen;
  if (expiry) {
    chosen = *expiry;
  } else {
    auto nearest = registry::kotak_nearest_expiry(*reg, *name, *segment, context.market->clock());
    if (!nearest) co_return std::unexpected(std::move(nearest.error()));
    chosen = std::move(*nearest);
  }
  // Holds the expiry already resolved, so a selection completed later from the pending slot keeps
  // it instead of looking for the nearest one again.
  broadcast::KotakChainSelection selection{underlying, chosen, std::string(*segment)};

  // The index is known to the table: it has an options segment.
  const auto feed_key = registry::kotak_index_feed_key(underlying);
  auto spot = context.market->kotak_last_price(feed_key->first, feed_key->second);
  if (!spot) {
    flog::info(kLogTarget, "queuing chain selection until spot price arrives",
               {flog::text("underlying", underlying), flog::text("expiry", chosen)});
    {
      auto guard = co_await context.pending_chain->lock.write();
      context.pending_chain->value = selection;
    }
    // The feed consumer records a spot before it looks for a pending selection: a spot that
    // came after the look above and before the store found nothing pending, so it is looked for
    // again now that the selection is stored. Either this selection or the consumer's goes on.
    spot = context.market->kotak_last_price(feed_key->first, feed_key->second);
    if (!spot) co_return std::unexpected(feed_error("waiting for " + underlying + " spot price"));
  }

  const auto contracts = registry::kotak_chain_contracts(*reg, *name, chosen, *segment);
  // For a spot of 20000 the band runs from 18000 to 22000, both ends included.
  const double lower = *spot * 0.9;
  const double upper = *spot * 1.1;
  InstrumentItems legs;
  for (const auto& c : contracts.contracts) {
    // Written as a negated range test so that a strike that is not a number is skipped too.
    if (!(lower <= c.strike && c.strike <= upper)) continue;
    if (c.ce) legs.emplace_back(c.ce->exchange_segment, c.ce->instrument_token);
    if (c.pe) legs.emplace_back(c.pe->exchange_segment, c.pe->instrument_token);
  }
  // Noted before `legs` is moved away. With no strike in the band the chain is still installed;
  // only the message about strikes is left out.
  const bool any_legs = !legs.empty();
  auto changed = co_await change_subscriptions(context, std::move(legs));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (any_legs) {
    flog::info(kLogTarget, "subscribed to option chain strikes within ±10% of spot",
               {flog::text("underlying", underlying), flog::text("expiry", chosen),
                flog::number("count", contracts.contracts.size())});
  }

  context.market->kotak_install_chain(underlying, chosen, std::string(*segment));
  {
    auto guard = co_await context.pending_chain->lock.write();
    context.pending_chain->value.reset();
  }
  flog::info(kLogTarget, "option chain selected",
             {flog::text("underlying", underlying), flog::text("expiry", chosen)});
  co_return KotakChainSubscription{underlying, chosen, std::string(*segment), *spot, lower, upper};
}

rt::Task<std::optional<ChainResult>> kotak_apply_pending_chain(KotakSubscriptionContext context,
                                                               std::string symbol, double price) {
  std::optional<broadcast::KotakChainSelection> pending;
  {
    // The selection is copied out and the guard released first, because
    // kotak_subscribe_option_chain takes the write lock of this same slot and would wait for a
    // read guard held here.
    auto guard = co_await context.pending_chain->lock.read();
    pending = context.pending_chain->value;
  }
  if (!pending || !foundation::text::iequals(pending->underlying, symbol)) {
    co_return std::nullopt;
  }
  flog::info(kLogTarget, "spot price arrived, applying pending chain selection",
             {flog::text("underlying", symbol), flog::number("price", price)});
  // Passes the stored spelling of the underlying, not `symbol`, so the installed chain carries the
  // text first asked for. A failure comes back inside the optional, distinct from none, which
  // means nothing was tried.
  auto outcome = co_await kotak_subscribe_option_chain(std::move(context), pending->underlying,
                                                       pending->expiry);
  co_return std::optional<ChainResult>(std::move(outcome));
}

}  // namespace revud_iri_diradad::market::subscription
