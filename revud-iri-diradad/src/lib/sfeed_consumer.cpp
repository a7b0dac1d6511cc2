/*
 * Drains the market-feed queue in one coroutine and spreads each message over market state,
 * published events, stored ticks and a waiting chain selection. `kotak_consume_sfeed` owns a
 * `Consumer` and awaits `handle` for one message before receiving the next, so the consumer's two
 * time marks need no lock. Inside `handle` the state is updated first, then events go out, then
 * rows are queued, and the spot callback, the one step that suspends, comes last. The free
 * functions below build the stored rows from their arguments and keep no state.
 */
#include "revud-iri-diradad/src/lib/sfeed_consumer.h"

#include "foundation/src/log/log.h"
#include "foundation/src/time/time.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/shutdown.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/market/routes/straddle.h"
#include "revud-iri-diradad/src/market/storage/recorder.h"
#include "revud-iri-diradad/src/market/subscription/subscription.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

namespace revud_iri_diradad::lib {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace proto = market::feed::protocol;
namespace storage = market::storage;
namespace registry = market::registry;

namespace {

// The last whole second a nanosecond clock reading holds (2262-04-11).
constexpr std::int64_t kLatestTickSecond =
    std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

rt::SystemTime tick_time(std::int64_t seconds, rt::SystemTime now) {
  // Rejecting large values keeps the conversion from overflowing. A time given in milliseconds,
  // such as 1'700'000'000'000, is beyond the limit and becomes `now`, while 1'700'000'000 is kept.
  if (seconds <= 0 || seconds > kLatestTickSecond) return now;
  return rt::SystemTime(std::chrono::seconds(seconds));
}

bool priced(std::optional<double> p) {
  // The comparison already rejects NaN; the finite check is there for positive infinity.
  return p && std::isfinite(*p) && *p > 0.0;
}

// How soon a pending chain selection that failed is tried again.
constexpr std::chrono::seconds kPendingChainRetry{3};

// Index spot candidate: what the spot callback needs of an `Index`.
struct SpotCandidate {
  // Segment and token serve only the failure log line; the lookup goes by name.
  std::string segment;
  std::string token;
  std::string name;
  double ltp = 0.0;
};

class Consumer {
 public:
  Consumer(SharedKotakAppState state, module_events::ModuleChannel events,
           std::shared_ptr<const rt::MonotonicClock> monotonic)
      : state_(std::move(state)), events_(std::move(events)), monotonic_(std::move(monotonic)) {}

  // The message lives in this coroutine's frame until `handle` ends, so the steps below can point
  // into it without copying.
  rt::Task<void> handle(proto::SFeedMessage message) {
    auto& market = *state_->market;
    std::optional<SpotCandidate> candidate;
    if (const auto* index = std::get_if<proto::Index>(&message)) {
      candidate = SpotCandidate{index->exchange_segment, index->token, index->name, index->ltp};
    }

    market.kotak_record_index_tick(message);
    market.kotak_record_feed_message(message);
    if (const auto* status = std::get_if<proto::Status>(&message)) {
      market.kotak_record_market_status(*status);
    } else if (const auto* close = std::get_if<proto::IndicativeClose>(&message)) {
      const auto symbol =
          market.kotak_index_symbol_for_token(close->exchange_segment, close->token);
      // A close for a token without a known index symbol is not recorded.
      if (symbol) {
        // Falls back to 0.0 when the index has no price yet.
        const double last =
            market.kotak_last_price(close->exchange_segment, close->token).value_or(0.0);
        market.kotak_record_indicative_close(*close, last, *symbol, "sfeed");
      }
    }

    // Published before anything is stored: nothing here waits for the disk.
    market::broadcast::kotak_publish_feed_updates(market, message, events_);

    sample_straddle(message);
    if (auto row = kotak_tick_from_message(message, market.clock().now())) {
      storage::kotak_record(state_->tick_recorder, std::move(*row));
    }

    // Awaited, not spawned: the next message is not taken until the selection attempt is over,
    // which keeps queue order.
    if (candidate) co_await spot_callback(*candidate);
  }

 private:
  // At most one attempt a second, only for chain legs; the wait restarts at every attempt.
  void sample_straddle(const proto::SFeedMessage& message) {
    const std::string* segment = nullptr;
    const std::string* token = nullptr;
    if (const auto* q = std::get_if<proto::Quote>(&message)) {
      segment = &q->exchange_segment;
      token = &q->token;
    } else if (const auto* b = std::get_if<proto::Brief>(&message)) {
      segment = &b->exchange_segment;
      token = &b->token;
    } else {
      return;
    }
    auto& market = *state_->market;
    // Tested before the clock, so a tick from outside the chain does not use up the one-second
    // slot.
    if (!market.kotak_chain_contains(*segment, *token)) return;
    const auto now = monotonic_->now();
    if (last_sample_ && now - *last_sample_ < std::chrono::seconds(1)) return;
    // Set before the outcome is known. If the attempt at 10.0 s finds the put unpriced, a leg tick
    // at 10.9 s is skipped and one at 11.0 s tries again.
    last_sample_ = now;

    const auto chain = market.kotak_chain_state_snapshot();
    if (!chain) return;
    const auto atm = market::broadcast::kotak_atm_strike_by_parity(market, *chain);
    if (!atm) return;
    for (const auto& row : chain->rows) {
      // Strikes are compared exactly, so a parity strike that equals no row's strike gives no
      // sample, and neither does a row lacking a leg.
      if (row.strike != *atm || !row.call || !row.put) continue;
      const auto call =
          market.kotak_last_price(row.call->exchange_segment, row.call->instrument_token);
      const auto put =
          market.kotak_last_price(row.put->exchange_segment, row.put->instrument_token);
      // Keeps a sum of one real leg and one missing leg from being stored.
      if (!priced(call) || !priced(put)) continue;
      auto sample = kotak_straddle_sample(chain->underlying, chain->expiry, row.strike, *row.call,
                                          *row.put, *call, *put, market.clock().now());
      storage::kotak_record(state_->tick_recorder, std::move(sample));
      return;
    }
  }

  // Resolves the message's index name to a feed name, then to a symbol; a name unknown at either
  // step ends the callback without touching the pending selection.
  rt::Task<void> spot_callback(const SpotCandidate& candidate) {
    const auto feed_name = registry::kotak_index_feed_name(candidate.name);
    if (!feed_name) co_return;
    const auto symbol = registry::kotak_index_symbol_for_feed_name(*feed_name);
    if (!symbol) co_return;
    if (const auto key = registry::kotak_index_feed_key(*symbol)) {
      // Recorded ahead of the retry check, so the spot price stays current even while a failed
      // selection is waiting.
      state_->market->kotak_record_quote(key->first, key->second, candidate.ltp);
    }
    // A pending selection that failed is tried again with a later spot, at most once per
    // retry interval, until it succeeds.
    const auto now = monotonic_->now();
    if (retry_after_ && now < *retry_after_) co_return;
    auto applied = co_await market::subscription::kotak_apply_pending_chain(
        state_->subscriptions, std::string(*symbol), candidate.ltp);
    // `applied` has two layers: an empty optional ends here and leaves the retry time as it was,
    // while a held error is handled below.
    if (!applied) co_return;
    if (!*applied) {
      // `now` was read before the attempt, so the interval runs from its start: an attempt begun
      // at 20 s that fails at 21 s allows the next from 23 s. The one deadline covers every index.
      retry_after_ = now + kPendingChainRetry;
      flog::warn(kLogTarget, "spot-price callback failed",
                 {flog::display("error", error::kotak_error_display(applied->error())),
                  flog::text("segment", candidate.segment), flog::text("token", candidate.token)});
      co_return;
    }
    retry_after_.reset();
    if (auto snapshot = market::broadcast::kotak_chain_snapshot_event(*state_->market)) {
      (void)events_.send(std::move(snapshot));
    }
  }

  SharedKotakAppState state_;
  module_events::ModuleChannel events_;
  std::shared_ptr<const rt::MonotonicClock> monotonic_;
  // Empty until the first attempt, so the first leg tick is sampled without a wait.
  std::optional<rt::TimePoint> last_sample_;
  // Set only while the latest selection attempt has failed; a success clears it.
  std::optional<rt::TimePoint> retry_after_;
};

}  // namespace

// A `Brief` yields no row, although it can trigger a straddle sample. Fields that a message type
// does not carry keep the row's defaults, such as volume, bid and ask for an `Index`.
std::optional<storage::KotakTickRow> kotak_tick_from_message(const proto::SFeedMessage& message,
                                                             rt::SystemTime now) {
  storage::KotakTickRow row;
  if (const auto* q = std::get_if<proto::Quote>(&message)) {
    row.token = q->token;
    row.time = tick_time(q->last_trade_time, now);
    row.level = q->level;
    row.ltp = q->ltp;
    row.open = q->open;
    row.high = q->high;
    row.low = q->low;
    row.close = q->close;
    row.avg_price = q->average_trade_price;
    // Clamped before the cast, since -1 would otherwise wrap to 18'446'744'073'709'551'615.
    row.volume = static_cast<std::uint64_t>(q->volume < 0 ? 0 : q->volume);
    row.oi = q->open_interest;
    row.change = q->change;
    row.net_change_percent = q->change_percent;
    // Only the first level of each side is stored; an empty side leaves the field at its default.
    if (!q->bids.empty()) row.bid = q->bids.front().price;
    if (!q->asks.empty()) row.ask = q->asks.front().price;
    return row;
  }
  if (const auto* x = std::get_if<proto::Index>(&message)) {
    row.token = x->token;
    row.time = tick_time(x->timestamp, now);
    row.name = x->name;
    row.ltp = x->ltp;
    row.open = x->open;
    row.high = x->high;
    row.low = x->low;
    row.close = x->close;
    row.change = x->change;
    row.net_change_percent = x->change_percent;
    return row;
  }
  return std::nullopt;
}

std::int64_t kotak_straddle_strike(double strike) {
  // Written as a negated comparison because NaN fails every ordering test and so lands here too.
  if (!(strike > 0.0)) return 0;  // negative values and NaN
  // 2^63 as a double; every double below it converts exactly after truncation.
  constexpr double kBeyond = 9'223'372'036'854'775'808.0;
  // Converting a double outside the integer's range is undefined behaviour, so such values,
  // infinity included, are capped first. An ordinary strike such as 24500.75 goes on to the cast
  // and becomes 24500.
  if (strike >= kBeyond) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(strike);
}

storage::KotakStraddleSample kotak_straddle_sample(const std::string& underlying,
                                                   const std::string& expiry, double strike,
                                                   const registry::KotakInstrument& call,
                                                   const registry::KotakInstrument& put,
                                                   double call_price, double put_price,
                                                   rt::SystemTime now) {
  storage::KotakStraddleSample s;
  // The key leaves out the strike, so samples stay in one series when the ATM strike moves.
  s.token = market::routes::kotak_straddle_key(underlying, expiry);
  s.ts = foundation::time::OffsetTime{now, std::chrono::seconds(0)};
  s.underlying = underlying;
  s.expiry = expiry;
  s.strike = kotak_straddle_strike(strike);
  s.ce_token = call.instrument_token;
  s.pe_token = put.instrument_token;
  s.ce_ltp = call_price;
  s.pe_ltp = put_price;
  s.sum = call_price + put_price;
  return s;
}

rt::Task<void> kotak_consume_sfeed(rt::mpsc::Receiver<proto::SFeedMessage> messages,
                                   SharedKotakAppState state,
                                   module_events::ModuleChannel market_events,
                                   std::shared_ptr<const rt::MonotonicClock> monotonic) {
  // Lives as long as the task, which is what carries the sampling and retry times from one message
  // to the next.
  Consumer consumer(std::move(state), std::move(market_events), std::move(monotonic));
  for (;;) {
    auto message = co_await messages.recv();
    // An empty result means that the queue is closed, the loop's only exit.
    if (!message) break;
    co_await consumer.handle(std::move(*message));
  }
  flog::info(kLogTarget, "SFeed consumer stopped");
}

}  // namespace revud_iri_diradad::lib
