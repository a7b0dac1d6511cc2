/*
 * Lists and changes the instruments the market feed is subscribed to. A change goes to the feed
 * worker first, through a handle copied from the feed client, and the tracked set in the market
 * state is edited only after the worker call has succeeded. Listing reads that tracked set alone
 * and does not ask the feed.
 */
#include "revud-iri-diradad/src/market/routes/subscriptions.h"

#include "foundation/src/net/extract.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/routes/requests.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace feed = market::feed::client;
using nlohmann::json;

namespace {

// A refused request still gets status 200, so a caller has to look at `success` and not at the
// status.
net::Response refusal(std::string text) {
  json body = json::object();
  body["success"] = false;
  body["error"] = std::move(text);
  return net::Response::json(200, body);
}

net::Response done(const char* key, std::size_t n) {
  json body = json::object();
  body["success"] = true;
  body[key] = n;
  return net::Response::json(200, body);
}

}  // namespace

rt::Task<feed::KotakFeedHandle> kotak_feed_handle(const lib::KotakAppState& state) {
  // The guard lasts until the coroutine ends, after the returned handle has been made, so the
  // callers' waits on the feed happen without the mutex.
  auto guard = co_await state.market_feed->mutex.lock();
  co_return state.market_feed->value.handle();
}

rt::Task<net::Response> kotak_get_subscriptions_handler(lib::SharedKotakAppState state) {
  json list = json::array();
  for (const auto& [segment, token, mode] : state->market->kotak_subscriptions()) {
    list.push_back(kotak_subscription_entry_json({segment, token}));
  }
  json body = json::object();
  body["success"] = true;
  body["subscriptions"] = std::move(list);
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kotak_update_subscriptions_handler(lib::SharedKotakAppState state,
                                                           net::Request request) {
  auto body = net::json_body<SubscriptionRequest>(request);
  if (!body) co_return std::move(body.error());
  feed::InstrumentItems keys;
  keys.reserve(body->tokens.size());
  for (auto& t : body->tokens) {
    // The token texts are moved out of the body here; later steps use only its action and intent.
    keys.emplace_back(std::move(t.exchange_segment), std::move(t.instrument_token));
  }
  if (keys.empty()) co_return refusal("tokens cannot be empty");
  // The same number must reach tracking and untracking, since an instrument is tracked per mode.
  const auto mode = static_cast<std::uint8_t>(body->intent);
  const auto n = keys.size();
  if (body->action == "unsubscribe") {
    auto handle = co_await kotak_feed_handle(*state);
    auto sent = co_await feed::kotak_feed_send(std::move(handle), keys, body->intent);
    if (!sent) co_return error::kotak_error_response(std::move(sent.error()));
    // Untracking waits for the send to succeed; done earlier, a failed send would leave a live
    // subscription that the set no longer shows.
    for (const auto& k : keys) state->market->kotak_untrack_subscription(k.segment, k.token, mode);
    co_return done("unsubscribed", n);
  }
  if (body->action == "subscribe") {
    auto handle = co_await kotak_feed_handle(*state);
    auto requested = co_await feed::kotak_feed_request(std::move(handle), keys, body->intent);
    if (!requested) co_return error::kotak_error_response(std::move(requested.error()));
    for (const auto& k : keys) state->market->kotak_track_subscription(k.segment, k.token, mode);
    co_return done("subscribed", n);
  }
  // The action is compared exactly, so "Subscribe" with a capital letter ends here too.
  co_return refusal("invalid action: " + body->action);
}

}  // namespace revud_iri_diradad::market::routes
