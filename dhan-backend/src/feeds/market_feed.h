// dhan_backend::feeds market feed: the task that keeps the WebSocket to Dhan's market-data
// endpoint for as long as the back end runs.
//
// Its first attempt waits for the back end's first session (the connect task reports a failed
// sign-in itself). It then runs under broker core's feed supervisor
// (broker-core/src/runtime/feed_supervisor.h); these are its Dhan ports:
// - open: the current session (its text on failure), the data plan (the connect task's text of
//   an inactive plan, client/connect.h, so that the status reads the same whichever reports last),
//   the endpoint with `version` 2, `token`, `clientId` and `authType` 2 appended
//   ("Invalid Dhan feed endpoint"), then the connect within 15 s ("Dhan market connection timed
//   out", "Dhan market WebSocket connection failed"). The session and feed change signals count
//   only from just before the connect;
// - install: the connection's state afresh (nothing subscribed, the last frame now, both
//   intervals due at once) and the first subscription;
// - receive: one `select_first` over `session_changed`, `feed_changed`, the 1 s and 500 ms
//   intervals and the socket's next item; an item a losing branch took is kept for the next wait;
//   a frame already waiting while no tick is due and neither signal moved is taken at once;
// - handle: a session change ends the connection silently; a feed change resynchronises; the 1 s
//   tick ends a connection silent for more than 40 s ("Dhan market heartbeat timed out"); the
//   500 ms tick runs the chain analytics; a binary frame is decoded (a fault ends the connection
//   with the decoder's text and publishes none of its ticks), its ticks published in order and
//   the first of a connection announced as "connection_status" {"connected": true, "status":
//   "Connected"}; a ping counts as a frame and is answered ("Dhan market heartbeat failed");
//   text frames and pongs are ignored; the end of the stream or a close frame ends with "Dhan
//   market socket closed", a transport error with "Dhan market socket failed".
// Every connection or attempt that ends with a text reports it (`dhan_report_error`); then the
// flag goes false, the quote cache forgets its receive times under the market lock, and
// "connection_status" {"connected": false, "status": "Reconnecting to Dhan market feed"} is
// published. The pause before the next attempt is always the same (3 s by default, no back-off,
// no limit); each round of failed attempts logs one warning. The access token travels in the
// URL: neither the URL nor a subscription frame is ever logged.
//
// Subscriptions are sent as differences against what this connection has: unsubscribes (code 22)
// first, then subscribes (code 21), each in ascending token order in runs of at most 100, each
// send limited to 5 s ("Dhan subscription send timed out", "Dhan subscription send failed").
//
// Cancelling the back end's token ends the task at once from any state; a connection open then
// gets a close frame, waited for at most 1 s.
//
// Thread safety: the task runs alone; it touches the shared state through the market state's
// own operations, the market lock, the atomic flag and `dhan_report_error`.
#pragma once

#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace dhan_backend::feeds {

inline constexpr std::size_t kSubscriptionRun = 100;
inline constexpr std::uint32_t kSubscribeCode = 21;
inline constexpr std::uint32_t kUnsubscribeCode = 22;

inline constexpr std::string_view kReconnectingStatus = "Reconnecting to Dhan market feed";
inline constexpr std::string_view kInvalidEndpointText = "Invalid Dhan feed endpoint";
inline constexpr std::string_view kConnectTimedOutText = "Dhan market connection timed out";
inline constexpr std::string_view kConnectFailedText = "Dhan market WebSocket connection failed";
inline constexpr std::string_view kSendTimedOutText = "Dhan subscription send timed out";
inline constexpr std::string_view kSendFailedText = "Dhan subscription send failed";
inline constexpr std::string_view kHeartbeatTimedOutText = "Dhan market heartbeat timed out";
inline constexpr std::string_view kHeartbeatFailedText = "Dhan market heartbeat failed";
inline constexpr std::string_view kSocketClosedText = "Dhan market socket closed";
inline constexpr std::string_view kSocketFailedText = "Dhan market socket failed";

// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct MarketFeedOptions {
  MarketFeedOptions() {}
  // Between connections; tests shorten it.
  foundation::runtime::Duration pause = std::chrono::seconds(3);
  foundation::runtime::Duration connect_limit = std::chrono::seconds(15);
  foundation::runtime::Duration send_limit = std::chrono::seconds(5);
  foundation::runtime::Duration silence_limit = std::chrono::seconds(40);
};

// {"ExchangeSegment", "SecurityId"} of a feed token. Errors: "Unsupported Dhan segment" (high
// four bits outside 0-5, 7, 8), "Invalid Dhan instrument token" (security id 0).
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_subscription_entry(
    std::uint32_t token);
// The entries of `tokens` in their order, or the first entry's error.
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_subscription_list(
    std::span<const std::uint32_t> tokens);
// One subscription message: {"InstrumentCount", "InstrumentList", "RequestCode"}.
[[nodiscard]] nlohmann::json dhan_subscription_message(nlohmann::json list, std::uint32_t code);

// The messages (as JSON) that take a connection from `subscribed` to `wanted`: removals first,
// then additions, each cut into runs of kSubscriptionRun. Error: the first entry's.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> dhan_subscription_changes(
    const std::set<std::uint32_t>& subscribed, const std::set<std::uint32_t>& wanted);

// The endpoint with the four query pairs; none when it is not a valid ws or wss URL.
[[nodiscard]] std::optional<std::string> dhan_market_feed_address(std::string_view endpoint,
                                                                  std::string_view access_token,
                                                                  std::string_view client_id);

// Where the task that sends the close frame of a connection the stop left open is kept, so
// that the back end's stop waits for it instead of ending while it still runs.
struct DhanMarketFeedClose {
  std::mutex mutex;
  std::optional<foundation::runtime::JoinHandle<void>> task;
};

// The task body (see the top); returns when the back end's token fires. The close task, when
// one is spawned, goes to `close` (none: it runs on its own).
[[nodiscard]] foundation::runtime::Task<void> dhan_run_market_feed(
    lib::SharedDhanState state, MarketFeedOptions options = {},
    std::shared_ptr<DhanMarketFeedClose> close = nullptr);

// Ends once the close task `close` holds has ended (at once when there is none).
[[nodiscard]] foundation::runtime::Task<void> dhan_wait_market_feed_close(
    std::shared_ptr<DhanMarketFeedClose> close);

}  // namespace dhan_backend::feeds
