// revud_iri_diradad::market::routes subscriptions: direct control of the market feed's
// subscriptions, outside the option chain.
//
// GET /api/market/subscriptions lists the subscription set as {"subscriptions":
// [{"exchange_segment", "instrument_token"}, ...], "success": true} (an instrument tracked under
// two intents appears twice). POST /api/market/subscriptions (body `SubscriptionRequest`)
// "subscribe"s through the feed worker and waits for its confirmation, or "unsubscribe"s by
// queueing the command without waiting, then tracks or untracks each key under the request's
// intent and answers {"subscribed": n} or {"unsubscribed": n} with `success` true, n counting
// repeated tokens. Segments and tokens are passed on as given. An empty list answers 200
// {"error": "tokens cannot be empty", "success": false} before the action is looked at; any
// other action 200 {"error": "invalid action: <action>", "success": false}; a feed error its
// kind's status, the set left as it was.
//
// A chain change removes from the set only what it unsubscribed itself, so an instrument added
// here while a chain change runs stays tracked.
//
// Thread safety: the handlers may run in any number of tasks at once; the feed client's mutex is
// held only to copy its handle.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/feed/client.h"

namespace revud_iri_diradad::market::routes {

// The market-feed worker's handle, copied under the feed client's asynchronous mutex.
[[nodiscard]] foundation::runtime::Task<feed::client::KotakFeedHandle> kotak_feed_handle(
    const lib::KotakAppState& state);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_get_subscriptions_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response>
kotak_update_subscriptions_handler(lib::SharedKotakAppState state,
                                   foundation::net::Request request);

}  // namespace revud_iri_diradad::market::routes
