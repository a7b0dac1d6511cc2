// revud_iri_diradad::market::feed::client: the Kotak market feed (SFeed) connection.
//
// `kotak_sfeed_connect` opens a WebSocket to the session's feed URL, authenticates with a JSON
// frame built from the signed-in session, learns the per-segment price divisors from the replies
// and starts the worker task that owns the socket from then on. The worker decodes every binary
// message and queues the decoded messages for the one consumer (256 entries, back-pressure: the
// worker waits for room),
// executes subscription commands one at a time (64 queued at most), and when the socket drops it
// reconnects after a pause, authenticates again and replays the book of confirmed subscriptions
// per kind, then the exchange-status stream, before `connected` is set again and `on_connected`
// is called (it is called after the first connect too).
//
// While it waits for a subscription's confirmation the worker still queues the market data it
// reads, waiting for room until the confirmation's deadline at most; a message that finds no room
// by then is dropped, counted in `dropped_messages`, and the first drop of each stall is logged
// (WARN "SFeed message queue full; market data dropped until it drains").
//
// A subscription counts only once Kotak confirmed every item with a 1109 reply: either
// {"error_code": 0, "data": {key: ...}} or Kotak's own acknowledgement
// {"message": ..., "trading_symbols": {key: ...}} (keys segment|token in any case).
//
// The worker is broker core's feed supervisor (broker-core/src/runtime/feed_supervisor.h) over
// this feed's ports. It reconnects on the shared schedule (`reconnect`, broker_core::runtime::
// ReconnectPolicy: rounds of 5 attempts 5 s apart, then a back-off doubling to 60 s) and never
// gives up: each failed round is logged once, and the first failed round of an outage calls the
// client's disconnect notifier. A connect while it waits wakes it for an attempt at once (a new
// round). Every socket open is bounded (`SFeedTimings::open`). While it is not connected the
// worker keeps serving its command queue as a disconnected worker answers (a subscribe is
// refused as disconnected, an unsubscribe changes the book, `Close` ends it at once); a command
// never interrupts the pause's schedule or an authentication in progress.
//
// Thread safety: `SFeedClient` is used under the back end's asynchronous mutex (connect and
// disconnect). `KotakFeedHandle` may be copied to and used from any task. The shared cells are
// atomic flags and short-held plain locks, never held across an await.
#pragma once

#include "broker-core/src/runtime/feed_supervisor.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace revud_iri_diradad::market::feed::client {

using protocol::PriceDivisors;
using protocol::SFeedMessage;

inline constexpr std::string_view kLogTarget = "revud_iri_diradad::market::feed::client";

// What a subscription asks the feed for; the value is the byte kept in the book.
enum class FeedIntent : std::uint8_t { Scrips, ScripsLite, Depth, FullDepth, Indices };
using SFeedSubscriptionKind = FeedIntent;

// "subscribeScrips", "subscribeScripsLite", "subscribeDepth", "subscribeFullDepth",
// "subscribeIndices"; the unsubscribe names likewise.
[[nodiscard]] std::string_view kotak_subscribe_event(FeedIntent kind);
[[nodiscard]] std::string_view kotak_unsubscribe_event(FeedIntent kind);

// The intent a client names: the text lower-cased by the full Unicode mapping of the root locale
// (ICU's), then compared exactly, untrimmed: "ltp", "scrip", "scrips", "touchline" give Scrips;
// "mini", "scripslite", "scrips_lite" ScripsLite; "depth" Depth; "fulldepth", "full_depth"
// FullDepth; "index", "indices" Indices. Any other text is refused with "unknown feed intent: "
// followed by the text as given. "İNDEX" lower-cases to "i̇ndex" (with a combining dot) and is
// refused.
[[nodiscard]] std::expected<FeedIntent, std::string> read_feed_intent(std::string_view text);

// (segment text, token text), e.g. ("nse_fo", "35001"); an index is (segment, display name).
struct InstrumentItem {
  InstrumentItem() = default;
  InstrumentItem(std::string s, std::string t) : segment(std::move(s)), token(std::move(t)) {}
  std::string segment;
  std::string token;
  friend auto operator<=>(const InstrumentItem&, const InstrumentItem&) = default;
};
using InstrumentItems = std::vector<InstrumentItem>;

using FeedResult = std::expected<void, KotakError>;

// --- worker commands

struct Subscribe {
  Subscribe(InstrumentItems i, FeedIntent k, foundation::runtime::oneshot::Sender<FeedResult> r)
      : items(std::move(i)), kind(k), reply(std::move(r)) {}
  InstrumentItems items;
  FeedIntent kind;
  foundation::runtime::oneshot::Sender<FeedResult> reply;
};
struct Unsubscribe {
  Unsubscribe(InstrumentItems i, FeedIntent k) : items(std::move(i)), kind(k) {}
  InstrumentItems items;
  FeedIntent kind;
};
struct SubscribeExchange {};
struct Close {};
using SFeedCommand = std::variant<Subscribe, Unsubscribe, SubscribeExchange, Close>;

inline constexpr std::size_t kCommandQueueSize = 64;
inline constexpr std::size_t kMessageQueueSize = 256;
inline constexpr std::size_t kMaxSubscribedInstruments = 3000;

// --- shared cells

// Confirmed subscriptions as (segment, token, kind) triples, compared exactly.
struct SubscribedBook {
  using Entry = std::tuple<std::string, std::string, std::uint8_t>;
  std::mutex mu;
  std::set<Entry> entries;
};

struct DivisorCell {
  std::shared_mutex mu;
  PriceDivisors map;
  [[nodiscard]] PriceDivisors copy() {
    std::shared_lock lk(mu);
    return map;
  }
  void replace(PriceDivisors m) {
    std::unique_lock lk(mu);
    map = std::move(m);
  }
};

// The feed handle: the command sender and the connection flag; copies share both.
struct KotakFeedHandle {
  foundation::runtime::mpsc::Sender<SFeedCommand> commands;
  std::shared_ptr<std::atomic<bool>> connected;
};

// The durations of the feed; tests shorten them.
struct SFeedTimings {
  foundation::runtime::Duration auth_read = std::chrono::seconds(10);  // each authentication read
  foundation::runtime::Duration confirmation = std::chrono::seconds(8);
  foundation::runtime::Duration open = std::chrono::seconds(10);  // TCP, TLS and upgrade
};

// Wakes a worker that waits to reconnect, for an attempt at once.
struct WorkerControl {
  foundation::runtime::Notify wake;
};

// What both Kotak feeds hand their supervisor: the schedule and the wake signal.
[[nodiscard]] broker_core::runtime::FeedOptions kotak_feed_options(
    broker_core::runtime::ReconnectPolicy policy, std::shared_ptr<WorkerControl> control);

// Both Kotak feeds' failed-round port: ERROR `text` under `target` with the round and the next
// pause ("round", "retry_ms").
[[nodiscard]] std::function<void(std::uint64_t, foundation::runtime::Duration)> kotak_round_failed(
    std::string_view target, std::string_view text);

struct SFeedClient {
  std::optional<std::string> url_override;
  broker_core::runtime::ReconnectPolicy reconnect;
  SharedKotakSession session;
  foundation::runtime::mpsc::Sender<SFeedCommand> commands;
  std::shared_ptr<SubscribedBook> subscribed;
  std::shared_ptr<DivisorCell> price_divisors;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> exchange_status_subscribed;
  // Market data messages dropped for want of room in the queue, since the client was built.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_messages =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<foundation::runtime::mpsc::Receiver<SFeedMessage>> messages;
  std::optional<foundation::runtime::mpsc::Receiver<SFeedCommand>> command_receiver;
  std::optional<foundation::runtime::mpsc::Sender<SFeedMessage>> message_sender;
  std::optional<foundation::runtime::JoinHandle<void>> worker;
  // The group the worker is spawned in (the back end's, so that a stop bounds it too); a client
  // of its own has a group that nobody stops. Once it is closed, a connect fails and starts
  // nothing.
  foundation::runtime::TaskGroup tasks;

  // The other durations, the clock of "conn_req_time", what the worker calls when it loses
  // the socket (once per outage, before its first pause), and what is called after every successful
  // connect and reconnect (from the connecting task or the worker; it must not wait).
  SFeedTimings timings;
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  std::function<void()> on_disconnected;
  std::function<void()> on_connected;
  std::shared_ptr<WorkerControl> control = std::make_shared<WorkerControl>();

  [[nodiscard]] KotakFeedHandle handle() const { return {commands, connected}; }
};

// A client with fresh queues (64 commands, 256 messages), empty cells and the default timings.
[[nodiscard]] SFeedClient new_kotak_feed_queues(SharedKotakSession session,
                                                std::optional<std::string> url_override = {});

// --- connection

// Segment id -> divisor from a reply's "exchanges" object. Never fails.
[[nodiscard]] PriceDivisors kotak_sfeed_parse_exchanges(const nlohmann::json& reply);

// The authentication frame's text (keys in byte order, fixed `sdk_date`).
[[nodiscard]] std::string kotak_sfeed_auth_frame(std::string_view sid, std::string_view ucc,
                                                 foundation::runtime::SystemTime now);

struct Authenticated {
  Authenticated() = default;
  Authenticated(foundation::net::WebSocket w, PriceDivisors d)
      : socket(std::move(w)), divisors(std::move(d)) {}
  foundation::net::WebSocket socket;
  PriceDivisors divisors;
};

// Opens the socket and authenticates. Errors (Feed): "websocket connect failed: " + reason,
// "auth send failed: " + reason, "auth response timeout", "websocket closed during auth",
// "Kotak rejected market feed authentication", "no auth response received",
// "server downgraded to native_fallback". A 1119 reply followed by a silent read counts as the
// final reply (servers that send no 1117).
[[nodiscard]] foundation::runtime::Task<std::expected<Authenticated, KotakError>>
kotak_sfeed_authenticate(std::string url, SharedKotakSession session, SFeedTimings timings,
                         std::shared_ptr<const foundation::runtime::Clock> clock);

// Connects and starts the worker (see the top), then calls `on_connected`. Errors: "no SFeed URL
// configured", the authentication's errors, "client already connected". With a worker present:
// success at once, after waking it for an attempt at once when it waits to reconnect.
[[nodiscard]] foundation::runtime::Task<FeedResult> kotak_sfeed_connect(SFeedClient& client);

// Closes the worker, waits for it, and leaves the client with fresh queues; never fails.
[[nodiscard]] foundation::runtime::Task<void> kotak_sfeed_disconnect(SFeedClient& client);

// --- subscriptions (callers)

// Subscribes and waits for Kotak's confirmation. Errors: Feed "Kotak market feed is
// disconnected", "Kotak subscription worker stopped", or the worker's own result.
[[nodiscard]] foundation::runtime::Task<FeedResult> kotak_feed_request(KotakFeedHandle handle,
                                                                       InstrumentItems items,
                                                                       FeedIntent kind);
// The same operation under the name some callers use.
[[nodiscard]] inline foundation::runtime::Task<FeedResult> kotak_feed_request_task(
    KotakFeedHandle handle, InstrumentItems items, FeedIntent kind) {
  return kotak_feed_request(std::move(handle), std::move(items), kind);
}
// Queues an unsubscribe without waiting for the worker. Error: Feed "client disconnected".
[[nodiscard]] foundation::runtime::Task<FeedResult> kotak_feed_send(KotakFeedHandle handle,
                                                                    InstrumentItems items,
                                                                    FeedIntent kind);
// Asks for the exchange-status stream. Error: Feed "client disconnected".
[[nodiscard]] foundation::runtime::Task<FeedResult> kotak_sfeed_subscribe_exchange(
    const SFeedClient& client);

// --- helpers of the worker

// The subscribe, unsubscribe and exchange-status frames' texts.
[[nodiscard]] std::string kotak_sfeed_subscribe_frame(const InstrumentItems& items,
                                                      FeedIntent kind);
[[nodiscard]] std::string kotak_sfeed_unsubscribe_frame(const InstrumentItems& items,
                                                        FeedIntent kind);
[[nodiscard]] std::string kotak_sfeed_exchange_frame();
// segment|token in ASCII lower case, one per item.
[[nodiscard]] std::set<std::string> kotak_sfeed_pending_keys(const InstrumentItems& items);
// The items, in order, not yet booked under `kind`.
[[nodiscard]] InstrumentItems kotak_sfeed_drop_known(const InstrumentItems& items, FeedIntent kind,
                                                     SubscribedBook& book);
void kotak_sfeed_record_subscribed(const InstrumentItems& items, FeedIntent kind,
                                   SubscribedBook& book);

}  // namespace revud_iri_diradad::market::feed::client
