/*
 * Answers the option-chain requests: it reports the chain context and the followed chains,
 * replaces those chains, and pins single tokens for an owner. Where locks are nested, the order is
 * master, subscriptions, then market data or instrument cache; new code must keep it to avoid a
 * deadlock. Selecting one chain runs through the same replacement as a whole list. Pinning has a
 * slow store lookup in the middle, so it notes the session generation beforehand and applies the
 * change through a check of that generation. Successful changes are followed by
 * app::bump_subscriptions.
 */
#include "zerodha-backend/src/market/chain_routes.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/extract.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/market/chain_rows.h"
#include "zerodha-backend/src/market/master_routes.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/src/market/selection.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/trading/requests.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace zerodha_backend::market {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using error::api_error_response;

namespace {

// A missing number and one that is not finite both end as null.
nlohmann::json optional_number(std::optional<double> v) {
  return v ? foundation::json::finite_or_null(*v) : nlohmann::json(nullptr);
}

// A state without a session object counts as logged out.
bool logged_in(const app::ZerodhaState& state) {
  return state.kite_session && state.kite_session->session_identity().logged_in;
}

// The edges of the chain's strike window under the two keys; both null without a reference spot.
void put_window(nlohmann::json& out, const SubscriptionSelection& s,
                std::optional<double> reference, const char* lower, const char* upper) {
  if (!reference) {
    out[lower] = nullptr;
    out[upper] = nullptr;
    return;
  }
  const StrikeWindow w = strike_window(s, *reference);
  out[lower] = foundation::json::finite_or_null(w.lower);
  out[upper] = foundation::json::finite_or_null(w.upper);
}

// Describes one followed chain. The rows serve only to find the lot and tick size, matched by
// expiry, exchange and derived underlying rather than by the row's name.
nlohmann::json selection_json(const app::SubscriptionSet& subs, const SubscriptionSelection& s,
                              const std::vector<MasterInstrument>& rows) {
  nlohmann::json out = nlohmann::json::object();
  out["underlying"] = s.underlying;
  out["master_name"] = s.underlying;
  out["exchange"] = s.exchange;
  out["expiry"] = s.expiry;
  const auto reference = reference_spot_of(subs, s);
  put_window(out, s, reference, "lower_strike", "upper_strike");
  out["reference_spot"] = optional_number(reference);
  // Set to null beforehand so that both keys are present even when no row matches.
  out["lot_size"] = nullptr;
  out["tick_size"] = nullptr;
  for (const auto& r : rows) {
    if (!r.expiry || *r.expiry != s.expiry || r.exchange != s.exchange) continue;
    const auto u = underlying_of_instrument(r);
    if (!u || *u != s.underlying) continue;
    out["lot_size"] = r.lot_size;
    out["tick_size"] = foundation::json::finite_or_null(r.tick_size);
    // The first matching row speaks for the whole chain, so the scan ends here.
    break;
  }
  return out;
}

// The set drops repeats, since many strikes share an expiry, and yields them in text order. That
// is date order only for dates written year first. Rows that are not options add nothing.
nlohmann::json expiries_of(const SubscriptionSelection& s,
                           const std::vector<MasterInstrument>& rows) {
  std::set<std::string> expiries;
  for (const auto& r : rows) {
    if (!r.expiry || r.exchange != s.exchange || !is_option_type(r.instrument_type)) continue;
    const auto u = underlying_of_instrument(r);
    if (u && *u == s.underlying) expiries.insert(*r.expiry);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : expiries) out.push_back(e);
  return out;
}

using LookupResult = std::expected<std::vector<MasterInstrument>, error::ApiError>;

}  // namespace

// Spot, selection and expiries are read under one hold of the master and subscription locks, so
// they describe the same moment. The reply is put together after the locks are released.
nlohmann::json option_chain_context(const app::ZerodhaState& state) {
  nlohmann::json underlyings = nlohmann::json::array();
  for (auto name : kChainUnderlyings) {
    underlyings.push_back({{"key", std::string(name)}, {"label", std::string(name)}});
  }
  nlohmann::json spot = nlohmann::json::object();
  nlohmann::json selection = nullptr;
  nlohmann::json expiries = nlohmann::json::array();
  {
    std::shared_lock master(state.instruments->mu);
    std::lock_guard subs_lock(state.subscriptions->mu);
    const auto& rows = state.instruments->value;
    const auto& subs = state.subscriptions->value;
    // Without market data the spot object stays empty instead of being left out.
    if (state.market_data) {
      std::lock_guard quotes(state.market_data->mu);
      for (auto& [u, v] : collect_index_spot_values(rows, state.market_data->quotes)) {
        spot[u] = std::move(v);
      }
    }
    // Only the first followed chain is shown as the selection. With none, the selection stays null
    // and the expiries an empty array.
    if (!subs.selections.empty()) {
      selection = selection_json(subs, subs.selections.front(), rows);
      expiries = expiries_of(subs.selections.front(), rows);
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["success"] = true;
  out["underlyings"] = std::move(underlyings);
  out["spot"] = std::move(spot);
  out["selection"] = std::move(selection);
  out["expiries"] = std::move(expiries);
  return out;
}

nlohmann::json subscription_list_json(const app::ZerodhaState& state) {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lk(state.subscriptions->mu);
  const auto& subs = state.subscriptions->value;
  for (std::size_t i = 0; i < subs.selections.size(); ++i) {
    const auto& s = subs.selections[i];
    nlohmann::json entry = nlohmann::json::object();
    // The id is the position in the list, so two chains get "0" and "1". It does not identify a
    // chain across a replacement.
    entry["id"] = std::to_string(i);
    entry["underlying"] = s.underlying;
    entry["expiry"] = s.expiry;
    entry["exchange"] = s.exchange;
    // Same window as in the chain context, but under the key names of this list.
    put_window(entry, s, reference_spot_of(subs, s), "strike_min", "strike_max");
    list.push_back(std::move(entry));
  }
  return list;
}

// Checks the login, applies the new list under the locks, then announces the change and publishes
// fresh chain rows. A refusal returns before the announcement, so no event follows it.
std::expected<nlohmann::json, error::ApiError> replace_chain_subscriptions(
    const app::ZerodhaState& state, std::vector<SubscriptionSelection> selections) {
  if (!logged_in(state)) return std::unexpected(error::ApiError::unauthorized());
  std::size_t count = 0;
  {
    std::shared_lock master(state.instruments->mu);
    std::lock_guard subs_lock(state.subscriptions->mu);
    // Stays empty without market data; the selections are then applied without any spot.
    std::map<std::string, double> spots;
    if (state.market_data) {
      std::lock_guard quotes(state.market_data->mu);
      spots = collect_index_spots(state.instruments->value, state.market_data->quotes);
    }
    auto applied = apply_selections(state.subscriptions->value, std::move(selections),
                                    state.instruments->value, spots);
    if (!applied) return std::unexpected(std::move(applied.error()));
    // Copied while the lock is held, as another request may change the set right after. It counts
    // the desired tokens, not the chains.
    count = state.subscriptions->value.desired_tokens.size();
  }
  app::bump_subscriptions(state);
  publish_chain_events(state, build_option_chain_rows(state));
  return nlohmann::json{
      {"count", count}, {"message", "Full-mode subscriptions updated"}, {"success", true}};
}

// A new strike gets a row holding just its strike; an existing row comes back untouched. Callers
// can therefore fill one row in several steps, for example the call side and then the put side.
nlohmann::json& option_chain_row_for_strike(StrikeRows& rows, double strike) {
  auto [it, fresh] = rows.try_emplace(strike);
  if (fresh) it->second = nlohmann::json{{"strike", foundation::json::finite_or_null(strike)}};
  return it->second;
}

void reset_pins(const app::ZerodhaState& state) {
  std::shared_lock master(state.instruments->mu);
  std::lock_guard subs(state.subscriptions->mu);
  clear_pins(state.subscriptions->value, state.instruments->value);
  // Runs with both locks still held, so app::bump_subscriptions must not take either of them.
  app::bump_subscriptions(state);
}

rt::Task<net::Response> zerodha_option_chain_handler(app::ZerodhaState state, net::Request) {
  co_return net::Response::json(200, option_chain_context(state));
}

// Follows a single chain. The exchange comes from the underlying, and a request without an expiry
// gets the nearest one at the state's current time.
rt::Task<net::Response> zerodha_option_chain_select_handler(app::ZerodhaState state,
                                                            net::Request request) {
  auto body = net::json_body<trading::SelectRequest>(request);
  // The error is already a complete response, so it is returned as it is.
  if (!body) co_return std::move(body.error());
  const std::string exchange(default_exchange_for_underlying(body->underlying));
  std::optional<std::string> expiry = body->expiry;
  if (!expiry) {
    // The lock covers the lookup alone. It must be gone before replace_chain_subscriptions, which
    // locks the same mutex again.
    std::shared_lock master(state.instruments->mu);
    expiry =
        nearest_expiry_at(state.instruments->value, body->underlying, exchange, app::now_of(state));
  }
  // Reached without an expiry only when none was sent and none was found; one that was sent goes
  // on unchecked to the replacement.
  if (!expiry) {
    co_return api_error_response(error::ApiError::input("No current option expiry available"));
  }
  // A list of one, so the chosen chain takes the place of all followed chains instead of joining
  // them. The strike bounds are left open.
  std::vector<SubscriptionSelection> list{
      SubscriptionSelection{body->underlying, *expiry, exchange, std::nullopt, std::nullopt}};
  auto replaced = replace_chain_subscriptions(state, std::move(list));
  if (!replaced) co_return api_error_response(std::move(replaced.error()));
  // Replies with the full context, not with the token count the replacement returned.
  co_return net::Response::json(200, option_chain_context(state));
}

rt::Task<net::Response> zerodha_get_subscriptions_handler(app::ZerodhaState state, net::Request) {
  co_return net::Response::json(
      200, nlohmann::json{{"subscriptions", subscription_list_json(state)}, {"success", true}});
}

rt::Task<net::Response> zerodha_replace_subscriptions_handler(app::ZerodhaState state,
                                                              net::Request request) {
  auto body = net::json_body<trading::ReplaceRequest>(request);
  if (!body) co_return std::move(body.error());
  auto replaced = replace_chain_subscriptions(state, std::move(body->subscriptions));
  if (!replaced) co_return api_error_response(std::move(replaced.error()));
  co_return net::Response::json(200, *replaced);
}

// Works in stages: session and account, request limits, store lookup, then the change itself. A
// failure at any stage returns before the subscription set is touched or, in the last one, before
// the rows are cached.
rt::Task<net::Response> zerodha_pins_handler(app::ZerodhaState state, net::Request request) {
  auto body = net::json_body<trading::PinRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state.kite_session) co_return api_error_response(error::ApiError::unauthorized());
  const auto token = state.kite_session->session_access_token();
  if (!token) co_return api_error_response(error::ApiError::unauthorized());
  // Noted before the waits below, so that a session replaced in the meantime can be told apart
  // when the pins are applied.
  const std::uint64_t generation = token->generation;
  const auto identity = state.kite_session->session_identity();
  if (!identity.user_id || *identity.user_id != body->account_id) {
    co_return api_error_response(error::ApiError::unauthorized());
  }
  // The owner is limited in bytes, not characters, and the tokens are counted before repeats are
  // removed.
  if (body->owner.empty() || body->owner.size() > kMaxPinOwnerBytes ||
      body->tokens.size() > kMaxPinTokens) {
    co_return api_error_response(
        error::ApiError::input("Invalid subscription owner or token count"));
  }

  // Held from the lookup to the reply: pins requests run one at a time and never beside a
  // master generation.
  auto permit = co_await state.master_generation_lock.lock();
  // Sorts and removes repeats, so {5, 3, 5} becomes {3, 5}. The row count check below relies on
  // the tokens being distinct.
  const std::set<std::uint32_t> unique(body->tokens.begin(), body->tokens.end());
  std::vector<std::uint32_t> tokens(unique.begin(), unique.end());
  std::vector<MasterInstrument> found;
  // An empty list needs no lookup but still goes on to update_pins for this owner.
  if (!tokens.empty()) {
    auto path = state.instruments_path;
    // Holds its own copies of path and tokens, as it runs on another thread. Any exception becomes
    // the same storage error, so none leaves the job.
    auto job = [path, tokens]() -> LookupResult {
      if (path.empty())
        return std::unexpected(error::ApiError::storage("Instrument validation failed"));
      try {
        return lookup_instruments_by_tokens(InstrumentStore(path), tokens);
      } catch (...) {
        return std::unexpected(error::ApiError::storage("Instrument validation failed"));
      }
    };
    LookupResult looked = co_await rt::spawn_blocking(std::move(job));
    if (!looked) co_return api_error_response(std::move(looked.error()));
    // Fewer rows than distinct tokens means at least one is unknown, and the whole request is
    // refused: three tokens with two rows pin nothing.
    if (looked->size() < tokens.size()) {
      co_return api_error_response(
          error::ApiError::input("Subscription token is absent from the current master"));
    }
    found = std::move(*looked);
  }

  // The cache is filled only after update_pins has accepted the tokens, so refused pins leave no
  // rows behind. A row already cached for a token is overwritten.
  auto apply = [&]() -> std::expected<std::size_t, error::ApiError> {
    std::shared_lock master(state.instruments->mu);
    std::lock_guard subs(state.subscriptions->mu);
    auto updated =
        update_pins(state.subscriptions->value, body->owner, tokens, state.instruments->value);
    if (!updated) return std::unexpected(std::move(updated.error()));
    {
      std::unique_lock cache(state.instrument_cache->mu);
      for (auto& row : found)
        state.instrument_cache->value.insert_or_assign(row.instrument_token, row);
    }
    return state.subscriptions->value.desired_tokens.size();
  };
  // Two results are nested here: the outer error comes from the generation check, the inner one
  // from the update. Both must be tested before the count is read through them.
  auto applied = state.kite_session->check_session_generation(generation, apply);
  if (!applied) co_return api_error_response(std::move(applied.error()));
  if (!*applied) co_return api_error_response(std::move(applied->error()));
  // Comes after the locks taken in apply are released but before the permit is given back, so the
  // next pins request starts with this change already announced.
  app::bump_subscriptions(state);
  const std::size_t count = **applied;
  permit.unlock();
  co_return net::Response::json(200, nlohmann::json{{"count", count}, {"success", true}});
}

// The handlers are registered under text names, so renaming a function does not rename its key.
void add_chain_handlers(lib::RouteHandlers& handlers) {
  handlers.set("zerodha_option_chain_handler", zerodha_option_chain_handler);
  handlers.set("zerodha_option_chain_select_handler", zerodha_option_chain_select_handler);
  handlers.set("zerodha_get_subscriptions_handler", zerodha_get_subscriptions_handler);
  handlers.set("zerodha_replace_subscriptions_handler", zerodha_replace_subscriptions_handler);
  handlers.set("zerodha_pins_handler", zerodha_pins_handler);
}

}  // namespace zerodha_backend::market
