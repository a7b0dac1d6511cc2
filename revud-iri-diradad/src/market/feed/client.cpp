/*
 * Keeps an authenticated websocket to the Kotak SFeed open and turns its binary frames into market
 * messages for a consumer. Connecting authenticates first, then moves the socket, the command
 * receiver and the message sender into a spawned worker, which callers reach through queued
 * commands. Binary frames are decoded with the current price divisors; text frames matter while
 * authenticating and while a subscription waits for its confirmation. The client and the worker
 * share the subscribed book, the divisors and the flags, and a reconnect replays that book. A
 * disconnect joins the worker and makes fresh queues, without which a later connect is refused.
 */
#include "revud-iri-diradad/src/market/feed/client.h"

#include "foundation/src/bytes/bytes.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/text/ascii.h"

#include <unicode/ucasemap.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>

namespace revud_iri_diradad::market::feed::client {

namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace fjson = foundation::json;
namespace flog = foundation::log;
using foundation::text::lower_ascii;
using nlohmann::json;

constexpr std::string_view kSdkDate = "2026-08-07T09:41:17.667Z";
// Counts every frame received during authentication, including the binary, unparsable and
// unrelated ones that are skipped, so a talkative server cannot keep the exchange going without
// end.
constexpr std::size_t kMaxAuthReads = 10;
// A connect once the back end is stopping.
constexpr std::string_view kFeedStopping = "the back end is stopping";
// While authenticating, 1117 ends the exchange at once, 1119 supplies divisors but keeps the loop
// reading, and 1120 fails the attempt. 1109 is looked for only while a subscription awaits
// confirmation.
constexpr std::uint64_t kAuthenticated = 1117;
constexpr std::uint64_t kExchangeInfo = 1119;
constexpr std::uint64_t kAuthRejected = 1120;
constexpr std::uint64_t kSubscriptionReply = 1109;

KotakError feed_error(std::string text) {
  return KotakError::feed(std::move(text));
}
// Used both before a request is queued and by the worker when it executes one, so a caller gets
// the same error whichever side notices that the feed is down.
KotakError disconnected() {
  return feed_error("Kotak market feed is disconnected");
}

// The reply's "message_code" when it is a non-negative integer.
std::optional<std::uint64_t> message_code(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("message_code");
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Read as unsigned first: a value above the signed 64-bit maximum would turn negative through
  // the signed read below and be taken for no code.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Joins the items in the given order, duplicates included: (a, 1) and (b, 2) become "a|1,b|2".
// Nothing is escaped, so a segment or token must not itself contain '|' or ','.
std::string input_token(const InstrumentItems& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out.push_back(',');
    out += i.segment;
    out.push_back('|');
    out += i.token;
  }
  return out;
}

// Everything the worker owns or shares.
struct Worker {
  // Replaced whole by install() after a reconnect. Code that runs across a reconnect must go
  // through the worker for it and not keep a reference to the old socket.
  net::WebSocket socket;
  rt::mpsc::Sender<SFeedMessage> messages;
  // This and the pointers below are the client's own objects, not copies: what the worker records
  // or stores here is what the client and its handles see.
  std::shared_ptr<SubscribedBook> book;
  std::shared_ptr<DivisorCell> divisors;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> exchange_status_subscribed;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_messages;
  // Messages are being dropped for want of room; cleared by the next one that finds room.
  bool stalled = false;
  // The session, URL, timings and clock are kept because each reconnect authenticates from
  // scratch, reading the session again at that moment; the URL stays the one chosen at the first
  // connect.
  SharedKotakSession session;
  std::string url;
  SFeedTimings timings;
  std::shared_ptr<const rt::Clock> clock;
  // Either callback may be empty; the ports test them before calling.
  std::function<void()> on_disconnected;
  std::function<void()> on_connected;
};

// The text in `what` is put straight in front of the error, so it has to bring its own separator,
// as in "reconnect failed: ".
void log_failure(std::string_view what, const KotakError& e) {
  const std::string display = error::kotak_error_display(e);
  flog::error(kLogTarget, std::string(what) + display, {flog::display("error", display)});
}

// Hands the messages of one binary frame to the consumer, waiting for room. With a deadline (a
// confirmation's, which must not wait for ever) a message that still finds no room by then is
// dropped and counted; the first drop of a stall is logged. False when the consumer is gone.
rt::Task<bool> deliver(std::shared_ptr<Worker> w, const std::string& data,
                       std::optional<rt::TimePoint> deadline) {
  flog::debug(kLogTarget, "received SFeed binary frame", {flog::number("len", data.size())});
  // One copy serves the whole frame, so all its messages are decoded with the same divisors even
  // if the shared cell is replaced while this coroutine waits for queue room.
  const auto divisors = w->divisors->copy();
  auto decoded = protocol::kotak_decode_sfeed_frames(foundation::bytes::as_bytes(data), divisors);
  flog::debug(kLogTarget, "decoded SFeed messages", {flog::number("count", decoded.size())});
  for (auto& m : decoded) {
    // Without a deadline the send waits until the consumer makes room, so nothing is dropped; the
    // caller does not get back to its socket in the meantime.
    if (!deadline) {
      auto sent = co_await w->messages.send(std::move(m));
      if (!sent) co_return false;
      w->stalled = false;
      continue;
    }
    // The deadline is one absolute time for all messages of the frame, not a fresh allowance for
    // each of them.
    auto sent = co_await w->messages.send_until(std::move(m), *deadline);
    if (sent) {
      w->stalled = false;
      continue;
    }
    if (sent.error() == rt::mpsc::TrySendError::Closed) co_return false;
    // fetch_add returns the earlier value, so 1 is added to get the total including this message.
    // The total runs on across stalls, while `stalled` limits the warning to one per stall: if
    // three messages in a row find no room, the count rises by 3 and one line is logged.
    const auto dropped = w->dropped_messages->fetch_add(1) + 1;
    if (!w->stalled) {
      w->stalled = true;
      flog::warn(kLogTarget, "SFeed message queue full; market data dropped until it drains",
                 {flog::number("dropped_total", dropped)});
    }
  }
  co_return true;
}

// Reads the socket until every pending key is confirmed (see the header's forms).
rt::Task<FeedResult> kotak_sfeed_await_confirmation(std::shared_ptr<Worker> w,
                                                    std::set<std::string> pending,
                                                    rt::TimePoint deadline) {
  // `pending` shrinks over as many replies as it takes: with "a|1" and "b|2" pending, a reply
  // naming only "a|1" leaves the loop waiting for the other. Emptiness is tested only after a
  // reply has been read, so the caller must pass at least one key.
  for (;;) {
    // The deadline is absolute, so a steady stream of market data does not postpone the timeout.
    auto m = co_await w->socket.receive_until(deadline);
    if (!m && m.error().kind == net::WsError::Kind::Elapsed) {
      co_return std::unexpected(feed_error("Kotak market subscription confirmation timed out"));
    }
    if (!m || m->kind == net::FrameKind::Close) {
      co_return std::unexpected(
          feed_error("Market feed disconnected before confirming the subscription"));
    }
    if (m->kind == net::FrameKind::Binary) {
      // Prices can arrive between the subscribe frame and its confirmation. This loop has taken
      // them off the socket, so they must be passed on here or they would be lost.
      const bool delivered = co_await deliver(w, m->data, deadline);
      if (!delivered) co_return std::unexpected(feed_error("Market event consumer stopped"));
      continue;
    }
    if (m->kind != net::FrameKind::Text) continue;  // pings are answered by the socket itself
    auto j = foundation::json::parse(m->data);
    // An absent code also compares unequal and is skipped. Past this line the reply is known to be
    // a JSON object, because message_code() yields nothing for any other kind, and the find()
    // calls below rely on that.
    if (!j || message_code(*j) != kSubscriptionReply) continue;
    const json* confirmed = nullptr;
    // When "error_code" is present it decides alone: anything but the integer 0, a text "0"
    // included, is a rejection. With 0 but no "data" object nothing is confirmed and the wait goes
    // on.
    if (auto ec = j->find("error_code"); ec != j->end()) {
      if (!ec->is_number_integer() || ec->get<std::int64_t>() != 0 ||
          (ec->is_number_unsigned() && ec->get<std::uint64_t>() != 0)) {
        co_return std::unexpected(feed_error("Kotak rejected the market subscription"));
      }
      if (auto d = j->find("data"); d != j->end() && d->is_object()) confirmed = &*d;
    } else if (auto ts = j->find("trading_symbols"); ts != j->end() && ts->is_object()) {
      // Kotak's own acknowledgement names the confirmed instruments here.
      confirmed = &*ts;
    } else {
      co_return std::unexpected(feed_error("Kotak rejected the market subscription"));
    }
    if (confirmed) {
      for (auto it = confirmed->begin(); it != confirmed->end(); ++it) {
        // Lower-cased in the same way as kotak_sfeed_pending_keys() builds the set, so the
        // server's letter case does not matter. A key that was not pending is ignored.
        pending.erase(lower_ascii(it.key()));
      }
    }
    if (pending.empty()) co_return FeedResult{};
  }
}

rt::Task<FeedResult> kotak_sfeed_send_subscribe(std::shared_ptr<Worker> w, InstrumentItems items,
                                                FeedIntent kind) {
  // Happens when every requested item was already in the book. It must count as success here,
  // because an empty set of keys would still make the confirmation loop wait for a reply.
  if (items.empty()) co_return FeedResult{};
  std::string frame = kotak_sfeed_subscribe_frame(items, kind);
  flog::info(kLogTarget, "sending SFeed subscribe frame", {flog::text("frame", frame)});
  auto sent = co_await w->socket.send(net::Message::text(std::move(frame)));
  if (!sent)
    co_return std::unexpected(feed_error("subscribe send failed: " + sent.error().message));
  // The confirmation period starts once the frame has been sent, so a slow send does not eat into
  // it.
  co_return co_await kotak_sfeed_await_confirmation(
      w, kotak_sfeed_pending_keys(items),
      std::chrono::steady_clock::now() + w->timings.confirmation);
}

// Success means only that the frame was sent: no acknowledgement is awaited, unlike for an
// instrument subscription.
rt::Task<FeedResult> kotak_sfeed_send_subscribe_exchange(std::shared_ptr<Worker> w) {
  std::string frame = kotak_sfeed_exchange_frame();
  flog::info(kLogTarget, "sending SFeed subscribeExchange frame", {flog::text("frame", frame)});
  auto sent = co_await w->socket.send(net::Message::text(std::move(frame)));
  if (!sent) {
    co_return std::unexpected(feed_error("subscribeExchange send failed: " + sent.error().message));
  }
  co_return FeedResult{};
}

// End comes only from a Close command or a closed command queue; failures on the socket yield Go
// and are signalled through the `connected` flag instead.
enum class Next { Go, End };

// One command, connected or not.
rt::Task<Next> execute(std::shared_ptr<Worker> w, SFeedCommand command) {
  if (auto* s = std::get_if<Subscribe>(&command)) {
    // Items already held with the same intent are neither sent nor awaited again; the checks on
    // the limit and on the connection still apply when none are left.
    InstrumentItems items = kotak_sfeed_drop_known(s->items, s->kind, *w->book);
    FeedResult result;
    std::size_t distinct = 0;
    {
      // The set below holds views into the book's own strings, so the lock must stay held until it
      // has been counted. The block ends before any co_await, which keeps the mutex from being
      // held across a suspension.
      std::lock_guard lk(w->book->mu);
      std::set<std::pair<std::string_view, std::string_view>> pairs;
      // The limit counts (segment, token) pairs without the intent: an instrument held for both
      // Scrips and Depth counts once. With 2,999 pairs held, one new pair gives 3,000 and passes,
      // while two give 3,001 and the whole request is refused.
      for (const auto& [seg, tok, k] : w->book->entries) pairs.emplace(seg, tok);
      for (const auto& i : items) pairs.emplace(i.segment, i.token);
      distinct = pairs.size();
    }
    if (distinct > kMaxSubscribedInstruments) {
      result = std::unexpected(
          KotakError::input("Kotak supports 3,000 subscribed instruments per connection"));
    } else if (!w->connected->load()) {
      // A subscription refused while the feed is down is not recorded, so the next replay does not
      // pick it up; the caller has to ask again.
      result = std::unexpected(disconnected());
    } else {
      result = co_await kotak_sfeed_send_subscribe(w, items, s->kind);
      if (result) {
        // Recorded only after every key was confirmed, so a failed request leaves the book as it
        // was.
        kotak_sfeed_record_subscribed(items, s->kind, *w->book);
      } else {
        // Any failure here, a rejection or a confirmation timeout as well as a lost socket, gives
        // up the connection: apply_command() sees the cleared flag and reports Lost. Going over
        // the limit does not come this way and leaves the connection alone.
        w->connected->store(false);
      }
    }
    (void)s->reply.send(std::move(result));
    co_return Next::Go;
  }
  if (auto* u = std::get_if<Unsubscribe>(&command)) {
    if (w->connected->load()) {
      auto sent = co_await w->socket.send(
          net::Message::text(kotak_sfeed_unsubscribe_frame(u->items, u->kind)));
      if (!sent) {
        log_failure("unsubscribe send failed: ",
                    feed_error("unsubscribe send failed: " + sent.error().message));
        w->connected->store(false);
        co_return Next::Go;
      }
    }
    // Also reached while disconnected: no frame is sent then, but removing the entries keeps the
    // next replay from subscribing to them again. Only the entry with this intent goes; the same
    // instrument under another intent stays.
    std::lock_guard lk(w->book->mu);
    for (const auto& i : u->items) {
      w->book->entries.erase({i.segment, i.token, static_cast<std::uint8_t>(u->kind)});
    }
    co_return Next::Go;
  }
  if (std::holds_alternative<SubscribeExchange>(command)) {
    // Kept before the frame goes out: a connection lost while it is on its way replays it.
    w->exchange_status_subscribed->store(true);
    if (!w->connected->load()) co_return Next::Go;
    auto r = co_await kotak_sfeed_send_subscribe_exchange(w);
    if (!r) {
      log_failure("subscribeExchange send failed: ", r.error());
      w->connected->store(false);
    }
    co_return Next::Go;
  }
  // Close.
  w->connected->store(false);
  (void)co_await w->socket.close(net::CloseFrame(1000), std::chrono::seconds(1));
  co_return Next::End;
}

// Serves one command, connected or not; a closed queue (none) ends the worker.
rt::Task<Next> serve(std::shared_ptr<Worker> w, std::optional<SFeedCommand> c) {
  if (!c) {
    w->connected->store(false);
    (void)co_await w->socket.close(net::CloseFrame(1000), std::chrono::seconds(1));
    co_return Next::End;
  }
  co_return co_await execute(w, std::move(*c));
}

// Subscribes again to what the book holds, kind by kind, then to the exchange-status stream when
// it was asked for: false (logged) at the first failure.
rt::Task<bool> replay(std::shared_ptr<Worker> w) {
  // Grouped because a subscribe frame carries a single intent: entries for Scrips and Depth need
  // two frames, each confirmed before the next is sent.
  std::map<std::uint8_t, InstrumentItems> by_kind;
  {
    // The entries are copied out under the lock, and the lock is released before the sends below,
    // which suspend.
    std::lock_guard lk(w->book->mu);
    for (const auto& [seg, tok, kind] : w->book->entries) by_kind[kind].emplace_back(seg, tok);
  }
  for (auto& [kind, items] : by_kind) {
    auto r =
        co_await kotak_sfeed_send_subscribe(w, std::move(items), static_cast<FeedIntent>(kind));
    if (!r) {
      log_failure("resubscribe send failed: ", r.error());
      co_return false;
    }
  }
  if (w->exchange_status_subscribed->load()) {
    auto r = co_await kotak_sfeed_send_subscribe_exchange(w);
    if (!r) {
      log_failure("resubscribeExchange send failed: ", r.error());
      co_return false;
    }
  }
  co_return true;
}

using Frame = std::expected<net::Message, net::WsError>;
using Ports = broker_core::runtime::FeedPorts<Authenticated, KotakError, Frame, SFeedCommand>;
using broker_core::runtime::FeedStep;

// One frame: market data goes to the consumer; a lost socket, or a consumer that is gone,
// reconnects.
rt::Task<FeedStep> handle_frame(std::shared_ptr<Worker> w, Frame m) {
  // The failed-receive case must be tested first; only then may the frame be read through `m`.
  if (!m || m->kind == net::FrameKind::Close) {
    w->connected->store(false);
    co_return FeedStep::Lost;
  }
  // Text outside a subscription's confirmation wait carries nothing this worker uses, so it is
  // skipped without being parsed.
  if (m->kind != net::FrameKind::Binary) co_return FeedStep::Go;
  const bool delivered = co_await deliver(w, m->data, std::nullopt);
  if (delivered) co_return FeedStep::Go;
  w->connected->store(false);
  co_return FeedStep::Lost;
}

// A command; a subscription that failed on the socket leaves the worker disconnected (Lost).
rt::Task<FeedStep> apply_command(std::shared_ptr<Worker> w, std::optional<SFeedCommand> c) {
  // The flag is read after the command has run, so a failed unsubscribe or exchange-status send is
  // reported as Lost too, and so is a command served while the feed was already down.
  const Next n = co_await serve(w, std::move(c));
  if (n == Next::End) co_return FeedStep::End;
  co_return w->connected->load() ? FeedStep::Go : FeedStep::Lost;
}

// The new socket in place of the old one, then the book and the exchange-status stream again.
rt::Task<bool> install(std::shared_ptr<Worker> w, Authenticated auth) {
  w->socket.abort();
  w->socket = std::move(auth.socket);
  // Must come before the replay: market data arriving while the replay awaits its confirmations is
  // already decoded with these divisors.
  w->divisors->replace(std::move(auth.divisors));
  co_return co_await replay(w);
}

// Each closure that needs the worker holds a shared pointer to it, so the worker lives as long as
// the ports do and needs no other owner once they are built.
Ports sfeed_ports(std::shared_ptr<Worker> w) {
  Ports p;
  p.open = [w] { return kotak_sfeed_authenticate(w->url, w->session, w->timings, w->clock); };
  p.install = [w](Authenticated auth) { return install(w, std::move(auth)); };
  p.receive = [w] { return w->socket.receive(); };
  p.handle = [w](Frame m) { return handle_frame(w, std::move(m)); };
  p.apply = [w](std::optional<SFeedCommand> c) { return apply_command(w, std::move(c)); };
  p.connected = [w] {
    // The flag is set before the callback runs, so a callback that asks for a subscription already
    // finds the feed connected. The lost port keeps the same order with the flag cleared.
    w->connected->store(true);
    if (w->on_connected) w->on_connected();
  };
  p.lost = [w] {
    w->connected->store(false);
    if (w->on_disconnected) w->on_disconnected();
  };
  p.attempt_failed = [](const KotakError& e, rt::Duration) {
    log_failure("reconnect failed: ", e);
    return true;
  };
  p.round_failed =
      kotak_round_failed(kLogTarget, "SFeed reconnect attempts exhausted; the market feed is down");
  return p;
}

rt::Task<void> kotak_sfeed_worker(std::shared_ptr<Worker> w,
                                  rt::mpsc::Receiver<SFeedCommand> commands,
                                  broker_core::runtime::ReconnectPolicy policy,
                                  std::shared_ptr<WorkerControl> control) {
  // Started as Connected because kotak_sfeed_connect() has already authenticated and stored the
  // first socket in the worker.
  co_await broker_core::runtime::supervise_feed(
      sfeed_ports(std::move(w)), kotak_feed_options(policy, std::move(control)),
      broker_core::runtime::FeedStart::Connected, std::optional(std::move(commands)));
}

}  // namespace

std::string_view kotak_subscribe_event(FeedIntent kind) {
  // There is no default case, so a compiler can warn when a new intent is missing; the return
  // after the switch covers only values outside the enumeration.
  switch (kind) {
    case FeedIntent::Scrips:
      return "subscribeScrips";
    case FeedIntent::ScripsLite:
      return "subscribeScripsLite";
    case FeedIntent::Depth:
      return "subscribeDepth";
    case FeedIntent::FullDepth:
      return "subscribeFullDepth";
    case FeedIntent::Indices:
      return "subscribeIndices";
  }
  return "subscribeScrips";
}

namespace {

// Full lower-casing of UTF-8 with the root locale; none when ICU refuses the text (ill-formed
// UTF-8), which then names no intent.
std::optional<std::string> lower_full(std::string_view s) {
  if (s.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::nullopt;
  // A first guess at the size, since lower-casing can change the byte length. If it is too small,
  // ICU reports the length it needs in `n` and the conversion is repeated once with exactly that
  // much.
  std::string out(s.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   s.data(), static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), out.data(), n, s.data(), static_cast<int32_t>(s.size()),
                             &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Cuts the buffer to the bytes written; without it the padding zeros would make every comparison
  // with a table name fail.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::expected<FeedIntent, std::string> read_feed_intent(std::string_view text) {
  static constexpr std::pair<std::string_view, FeedIntent> kTexts[] = {
      {"ltp", FeedIntent::Scrips},
      {"scrip", FeedIntent::Scrips},
      {"scrips", FeedIntent::Scrips},
      {"touchline", FeedIntent::Scrips},
      {"mini", FeedIntent::ScripsLite},
      {"scripslite", FeedIntent::ScripsLite},
      {"scrips_lite", FeedIntent::ScripsLite},
      {"depth", FeedIntent::Depth},
      {"fulldepth", FeedIntent::FullDepth},
      {"full_depth", FeedIntent::FullDepth},
      {"index", FeedIntent::Indices},
      {"indices", FeedIntent::Indices},
  };
  // The match is exact after lower-casing: "LTP" gives Scrips and "Full_Depth" gives FullDepth,
  // but surrounding spaces are not trimmed and make the text unknown. The error repeats the text
  // as the caller wrote it.
  if (const auto lower = lower_full(text)) {
    for (const auto& [name, intent] : kTexts) {
      if (*lower == name) return intent;
    }
  }
  return std::unexpected("unknown feed intent: " + std::string(text));
}

std::string_view kotak_unsubscribe_event(FeedIntent kind) {
  switch (kind) {
    case FeedIntent::Scrips:
      return "unsubscribeScrips";
    case FeedIntent::ScripsLite:
      return "unsubscribeScripsLite";
    case FeedIntent::Depth:
      return "unsubscribeDepth";
    case FeedIntent::FullDepth:
      return "unsubscribeFullDepth";
    case FeedIntent::Indices:
      return "unsubscribeIndices";
  }
  return "unsubscribeScrips";
}

broker_core::runtime::FeedOptions kotak_feed_options(broker_core::runtime::ReconnectPolicy policy,
                                                     std::shared_ptr<WorkerControl> control) {
  broker_core::runtime::FeedOptions options;
  options.policy = policy;
  // An aliasing pointer: it points at the `wake` member but shares ownership of the whole control
  // object, so the signal stays valid while the options exist. `control` must not be null.
  options.wake = std::shared_ptr<rt::Notify>(control, &control->wake);
  return options;
}

std::function<void(std::uint64_t, rt::Duration)> kotak_round_failed(std::string_view target,
                                                                    std::string_view text) {
  // Both texts are copied into the closure because it may be called long after the views' storage
  // is gone.
  return [target = std::string(target), text = std::string(text)](std::uint64_t round,
                                                                  rt::Duration pause) {
    flog::error(
        target, text,
        {flog::number("round", round),
         flog::number("retry_ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(pause).count())});
  };
}

// Opens no connection. The client starts out holding both ends of both queues; connecting later
// moves the command receiver and the message sender into the worker, leaving the client the ends
// that callers use.
SFeedClient new_kotak_feed_queues(SharedKotakSession session,
                                  std::optional<std::string> url_override) {
  SFeedClient c;
  c.url_override = std::move(url_override);
  c.session = std::move(session);
  auto [cs, cr] = rt::mpsc::channel<SFeedCommand>(kCommandQueueSize);
  auto [ms, mr] = rt::mpsc::channel<SFeedMessage>(kMessageQueueSize);
  c.commands = std::move(cs);
  c.command_receiver.emplace(std::move(cr));
  c.message_sender.emplace(std::move(ms));
  c.messages.emplace(std::move(mr));
  c.subscribed = std::make_shared<SubscribedBook>();
  c.price_divisors = std::make_shared<DivisorCell>();
  c.connected = std::make_shared<std::atomic<bool>>(false);
  c.exchange_status_subscribed = std::make_shared<std::atomic<bool>>(false);
  return c;
}

// Missing or malformed parts are skipped one by one, so the result may be empty but the call does
// not fail. Exchange entries that resolve to the same id overwrite each other, the last one
// visited winning.
PriceDivisors kotak_sfeed_parse_exchanges(const json& reply) {
  PriceDivisors out;
  if (!reply.is_object()) return out;
  auto ex = reply.find("exchanges");
  if (ex == reply.end() || !ex->is_object()) return out;
  for (auto it = ex->begin(); it != ex->end(); ++it) {
    const json& v = it.value();
    if (!v.is_object()) continue;
    std::optional<std::uint8_t> id;
    // The id must fit a signed byte and is stored as its bit pattern: 5 stays 5 and -1 becomes
    // 255. A value such as 200 is out of range and falls through to the lookup by exchange name.
    if (auto val = v.find("value"); val != v.end() && val->is_number_integer()) {
      if (val->is_number_unsigned()
              ? val->get<std::uint64_t>() <= 127
              : (val->get<std::int64_t>() >= -128 && val->get<std::int64_t>() <= 127)) {
        id = static_cast<std::uint8_t>(val->get<std::int64_t>() & 0xFF);
      }
    }
    if (!id) {
      id = protocol::kotak_segment_id(it.key());
      if (!id) continue;
    }
    // Stands whenever "divider" is missing, not an integer, or outside 1 to 4294967295; a divider
    // of 0 therefore never reaches the table.
    std::uint32_t divisor = 100;
    if (auto d = v.find("divider"); d != v.end() && d->is_number_integer()) {
      const bool in_range =
          d->is_number_unsigned()
              ? (d->get<std::uint64_t>() >= 1 && d->get<std::uint64_t>() <= 4294967295ull)
              : (d->get<std::int64_t>() >= 1 && d->get<std::int64_t>() <= 4294967295ll);
      if (in_range) divisor = static_cast<std::uint32_t>(d->get<std::uint64_t>());
    }
    out[*id] = divisor;
  }
  return out;
}

std::string kotak_sfeed_auth_frame(std::string_view sid, std::string_view ucc, rt::SystemTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // A clock set before 1970 gives a negative count, which would wrap to a huge number as unsigned,
  // so it is sent as 0.
  const std::uint64_t conn_req_time = ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
  json frame = {{"auth", std::string(sid)},          {"conn_req_time", conn_req_time},
                {"format", "native_batch"},          {"platform", "NEOTRADEAPI"},
                {"sdk_date", std::string(kSdkDate)}, {"sdk_version", 2},
                {"sessionValidation", false},        {"source", "NEOTRADEAPI"},
                {"user", std::string(ucc)},          {"version", "1.0"}};
  return fjson::write(frame);
}

rt::Task<std::expected<Authenticated, KotakError>> kotak_sfeed_authenticate(
    std::string url, SharedKotakSession session, SFeedTimings timings,
    std::shared_ptr<const rt::Clock> clock) {
  net::WsConnectOptions options;
  options.handshake_timeout = timings.open;
  // The handshake limit covers resolution, TCP, TLS and the upgrade; the outer one is a
  // backstop so that an attempt always ends in bounded time.
  auto opened = co_await rt::timeout(timings.open + std::chrono::milliseconds(200),
                                     net::connect_websocket(url, options));
  if (!opened) co_return std::unexpected(feed_error("websocket connect failed: timed out"));
  if (!*opened) {
    co_return std::unexpected(feed_error("websocket connect failed: " + opened->error().message));
  }
  net::WebSocket ws = std::move(**opened);

  std::string frame;
  {
    // The session is held only while the frame is built and is released before the network send.
    // The time is taken here, after the connection has opened, so it is not stale by the length of
    // the handshake.
    auto s = co_await session->read();
    frame = kotak_sfeed_auth_frame(s->sid, s->ucc, clock->now());
  }
  auto sent = co_await ws.send(net::Message::text(std::move(frame)));
  if (!sent) co_return std::unexpected(feed_error("auth send failed: " + sent.error().message));

  PriceDivisors divisors;
  std::optional<json> final_reply;
  std::optional<json> exchange_info;
  for (std::size_t read = 0; read < kMaxAuthReads && !final_reply; ++read) {
    // Each read gets its own full allowance, so the whole exchange may take up to kMaxAuthReads
    // times `auth_read`.
    auto r = co_await ws.receive_until(std::chrono::steady_clock::now() + timings.auth_read);
    if (!r && r.error().kind == net::WsError::Kind::Elapsed) {
      // Kotak's production feed answers with 1119 alone: after it, silence ends the exchange.
      if (exchange_info) {
        final_reply = std::move(exchange_info);
        break;
      }
      ws.abort();
      co_return std::unexpected(feed_error("auth response timeout"));
    }
    if (!r || r->kind == net::FrameKind::Close) {
      ws.abort();
      co_return std::unexpected(feed_error("websocket closed during auth"));
    }
    if (r->kind != net::FrameKind::Text) continue;
    auto j = foundation::json::parse(r->data);
    if (!j) continue;
    const auto code = message_code(*j);
    if (!code) continue;
    if (*code == kExchangeInfo || *code == kAuthenticated) {
      // Merged across replies: if 1119 gives an id the divisor 100 and a later 1117 gives it 1000,
      // 1000 is kept, and ids named in only one of them survive.
      for (auto& [id, d] : kotak_sfeed_parse_exchanges(*j)) divisors[id] = d;
      if (*code == kAuthenticated) {
        final_reply = std::move(*j);
      } else {
        exchange_info = std::move(*j);
      }
    } else if (*code == kAuthRejected) {
      ws.abort();
      co_return std::unexpected(feed_error("Kotak rejected market feed authentication"));
    }
  }
  if (!final_reply) {
    ws.abort();
    co_return std::unexpected(feed_error("no auth response received"));
  }
  // The auth frame asked for "native_batch"; a server that falls back is refused even though it
  // accepted the sign-in.
  if (auto f = final_reply->find("format");
      f != final_reply->end() && f->is_string() && *f == "native_fallback") {
    ws.abort();
    co_return std::unexpected(feed_error("server downgraded to native_fallback"));
  }
  co_return Authenticated(std::move(ws), std::move(divisors));
}

// The client is taken by reference and used after several suspensions, so it must outlive this
// task. Success with an existing worker means only that it was woken, not that the feed is up.
rt::Task<FeedResult> kotak_sfeed_connect(SFeedClient& client) {
  if (client.worker) {
    // A worker waiting to reconnect tries at once.
    client.control->wake.notify_all();
    co_return FeedResult{};
  }
  if (client.tasks.closed()) co_return std::unexpected(feed_error(std::string(kFeedStopping)));
  std::string url;
  if (client.url_override && !client.url_override->empty()) {
    url = *client.url_override;
  } else {
    auto s = co_await client.session->read();
    url = s->sfeed_url;
  }
  if (url.empty()) co_return std::unexpected(feed_error("no SFeed URL configured"));
  // Done before anything is taken from the client, so a failed attempt leaves its queues in place
  // and connect can simply be called again.
  auto auth = co_await kotak_sfeed_authenticate(url, client.session, client.timings, client.clock);
  if (!auth) co_return std::unexpected(auth.error());
  flog::info(kLogTarget, "SFeed connected and authenticated", {flog::text("url", url)});
  // The worker is stored only at the end, so two overlapping connects can both pass the first
  // check. The second to arrive here finds the queue ends already taken and drops its own socket.
  if (!client.command_receiver || !client.message_sender) {
    auth->socket.abort();
    co_return std::unexpected(feed_error("client already connected"));
  }
  client.price_divisors->replace(std::move(auth->divisors));
  client.connected->store(true);

  auto w = std::make_shared<Worker>();
  w->socket = std::move(auth->socket);
  auto commands = std::move(*client.command_receiver);
  w->messages = std::move(*client.message_sender);
  client.command_receiver.reset();
  client.message_sender.reset();
  w->book = client.subscribed;
  w->divisors = client.price_divisors;
  w->connected = client.connected;
  w->exchange_status_subscribed = client.exchange_status_subscribed;
  w->dropped_messages = client.dropped_messages;
  w->session = client.session;
  w->url = url;
  w->timings = client.timings;
  w->clock = client.clock;
  w->on_disconnected = client.on_disconnected;
  w->on_connected = client.on_connected;
  auto ex = co_await boost::asio::this_coro::executor;
  auto worker = client.tasks.spawn(
      ex, "market feed",
      kotak_sfeed_worker(std::move(w), std::move(commands), client.reconnect, client.control));
  // Refused: the group closed meanwhile (the back end is stopping); the socket went with it.
  if (!worker) co_return std::unexpected(feed_error(std::string(kFeedStopping)));
  client.worker = std::move(*worker);
  if (client.on_connected) client.on_connected();
  co_return FeedResult{};
}

rt::Task<void> kotak_sfeed_disconnect(SFeedClient& client) {
  // Close travels through the command queue, and the join waits until the worker has ended,
  // because the worker owns the old receiver and sender that are replaced below.
  if (client.worker) {
    (void)co_await client.commands.send(SFeedCommand(Close{}));
    auto handle = std::move(*client.worker);
    client.worker.reset();
    (void)co_await handle.join();
  }
  client.connected->store(false);
  client.message_sender.reset();
  // A queue end that was moved into a worker does not come back, so both queues are made anew.
  // Messages still unread in the old queue are discarded with it.
  auto [cs, cr] = rt::mpsc::channel<SFeedCommand>(kCommandQueueSize);
  auto [ms, mr] = rt::mpsc::channel<SFeedMessage>(kMessageQueueSize);
  client.commands = std::move(cs);
  client.command_receiver.emplace(std::move(cr));
  client.messages.emplace(std::move(mr));
  client.message_sender.emplace(std::move(ms));
  // A fresh control object keeps a wake-up meant for the old worker from reaching the next one.
  client.control = std::make_shared<WorkerControl>();
}

rt::Task<FeedResult> kotak_feed_request(KotakFeedHandle handle, InstrumentItems items,
                                        FeedIntent kind) {
  if (items.empty()) co_return FeedResult{};
  // Only a shortcut: the connection can drop while the command is queued, so execute() tests the
  // flag again.
  if (!handle.connected->load()) co_return std::unexpected(disconnected());
  auto [tx, rx] = rt::oneshot::channel<FeedResult>();
  SFeedCommand command(std::in_place_type<Subscribe>, std::move(items), kind, std::move(tx));
  auto queued = co_await handle.commands.send(std::move(command));
  if (!queued) co_return std::unexpected(disconnected());
  auto reply = co_await rx.recv();
  // No reply means the worker dropped the command with its reply end unused, for instance because
  // it ended first.
  if (!reply) co_return std::unexpected(feed_error("Kotak subscription worker stopped"));
  co_return std::move(*reply);
}

// Queues an unsubscription, whatever the intent. Success means queued, not sent: a later failure
// on the socket is only logged by the worker.
rt::Task<FeedResult> kotak_feed_send(KotakFeedHandle handle, InstrumentItems items,
                                     FeedIntent kind) {
  if (items.empty()) co_return FeedResult{};
  SFeedCommand command(std::in_place_type<Unsubscribe>, std::move(items), kind);
  auto queued = co_await handle.commands.send(std::move(command));
  if (!queued) co_return std::unexpected(feed_error("client disconnected"));
  co_return FeedResult{};
}

// Returns once the command is queued. The request is remembered even if the feed is down at that
// moment, and replay() sends it after the reconnect.
rt::Task<FeedResult> kotak_sfeed_subscribe_exchange(const SFeedClient& client) {
  auto queued = co_await client.commands.send(SFeedCommand(SubscribeExchange{}));
  if (!queued) co_return std::unexpected(feed_error("client disconnected"));
  co_return FeedResult{};
}

std::string kotak_sfeed_subscribe_frame(const InstrumentItems& items, FeedIntent kind) {
  return fjson::write(json{{"ack_symbol", true},
                           {"event", std::string(kotak_subscribe_event(kind))},
                           {"inputtoken", input_token(items)}});
}

std::string kotak_sfeed_unsubscribe_frame(const InstrumentItems& items, FeedIntent kind) {
  return fjson::write(json{{"event", std::string(kotak_unsubscribe_event(kind))},
                           {"inputtoken", input_token(items)}});
}

std::string kotak_sfeed_exchange_frame() {
  return fjson::write(json{{"event", "subscribeExchange"}});
}

// Being a set, it folds duplicates, also those differing only in ASCII case: "A|1" and "a|1" leave
// one key, which a single confirmation clears.
std::set<std::string> kotak_sfeed_pending_keys(const InstrumentItems& items) {
  std::set<std::string> out;
  for (const auto& i : items) out.insert(lower_ascii(i.segment + "|" + i.token));
  return out;
}

InstrumentItems kotak_sfeed_drop_known(const InstrumentItems& items, FeedIntent kind,
                                       SubscribedBook& book) {
  InstrumentItems out;
  std::lock_guard lk(book.mu);
  for (const auto& i : items) {
    // The intent is part of the key, so an instrument held for Scrips is still returned when Depth
    // is asked for. Duplicates within `items` are kept.
    if (!book.entries.contains({i.segment, i.token, static_cast<std::uint8_t>(kind)})) {
      out.push_back(i);
    }
  }
  return out;
}

// Call this only for confirmed items: whatever is in the book is left out of later requests with
// the same intent and sent again by replay().
void kotak_sfeed_record_subscribed(const InstrumentItems& items, FeedIntent kind,
                                   SubscribedBook& book) {
  std::lock_guard lk(book.mu);
  for (const auto& i : items)
    book.entries.emplace(i.segment, i.token, static_cast<std::uint8_t>(kind));
}

}  // namespace revud_iri_diradad::market::feed::client
