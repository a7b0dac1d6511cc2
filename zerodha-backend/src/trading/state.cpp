/*
 * Keeps an order book and a position book in step with Kite by two paths: apply_order_update moves
 * them by one streamed update, and run_position_sync rebuilds them from Kite's lists. The flags
 * synced and synchronizing, guarded by the trading-state lock, decide whether an update is
 * applied, held in pending_updates, or both. A synchronisation marks its start under that lock,
 * reads Kite with it released, then takes it again to replay the held updates and install the
 * result. The JSON builders turn the books into event data, with instrument details from a cache
 * that the synchronisation fills before it installs.
 */
#include "zerodha-backend/src/trading/state.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/trading/fills.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace zerodha_backend::trading {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using module_events::publish_event;

namespace {

// The match is exact and case-sensitive; a status with any other text counts as one that may still
// change.
bool is_final_status(const std::string& status) {
  return status == "COMPLETE" || status == "REJECTED" || status == "CANCELLED";
}

nlohmann::json error_notification(const std::string& text) {
  return {{"message", text}, {"type", "error"}};
}

// An average of `value` over `quantity` units of `multiplier` each; 0 for no units.
nlohmann::json average(double value, std::int64_t quantity, double multiplier) {
  // A flat position has nothing to average, so it yields 0.0 instead of a division by zero. A zero
  // multiplier is not caught here: its result is not finite and becomes null.
  if (quantity == 0) return 0.0;
  return foundation::json::finite_or_null(value / static_cast<double>(quantity) / multiplier);
}

// Needs the instrument cache unlocked on entry, since it locks the cache itself, here and again
// through instrument_json.
nlohmann::json position_row(const app::ZerodhaState& state, const std::string& account_id,
                            const KitePosition& p) {
  // Stays null for a token the cache does not hold. The block ends the shared lock before
  // instrument_json locks the same mutex again, because a thread that locks a shared mutex twice
  // has undefined behaviour.
  nlohmann::json market_lot = nullptr;
  {
    std::shared_lock lk(state.instrument_cache->mu);
    auto it = state.instrument_cache->value.find(p.instrument_token);
    if (it != state.instrument_cache->value.end()) market_lot = it->second.lot_size;
  }
  // Money paid less money received: 100 bought for 1000 and 40 sold for 480 leave 520.
  const double net_amount = p.buy_value - p.sell_value;
  nlohmann::json row = nlohmann::json::object();
  row["account_id"] = account_id;
  row["trading_symbol"] = p.tradingsymbol;
  row["exchange_segment"] = p.exchange;
  row["exchange_instrument_id"] = p.instrument_token;
  row["product_type"] = p.product;
  row["market_lot"] = std::move(market_lot);
  row["instrument"] = instrument_json(state, p.instrument_token);
  row["multiplier"] = foundation::json::finite_or_null(p.multiplier);
  row["buy_qty"] = p.buy_quantity;
  row["sell_qty"] = p.sell_quantity;
  row["buy_avg"] = average(p.buy_value, p.buy_quantity, p.multiplier);
  row["sell_avg"] = average(p.sell_value, p.sell_quantity, p.multiplier);
  row["buy_amount"] = foundation::json::finite_or_null(p.buy_value);
  row["sell_amount"] = foundation::json::finite_or_null(p.sell_value);
  row["net_qty"] = p.quantity;
  row["net_amount"] = foundation::json::finite_or_null(net_amount);
  // Divides by the signed net quantity, so a short comes out positive: nothing bought, 150 sold
  // for 15000 gives -15000 / -150 = 100 at multiplier 1. With 520 still paid in on 60 units left
  // it is about 8.67, which takes in the profit of the part already sold.
  row["bep"] = average(net_amount, p.quantity, p.multiplier);
  row["last_price"] = foundation::json::finite_or_null(p.last_price);
  row["entry_price"] = foundation::json::finite_or_null(p.average_price);
  row["realized_mtm"] = foundation::json::finite_or_null(p.realised);
  row["unrealized_mtm"] = foundation::json::finite_or_null(p.unrealised);
  row["mtm"] = foundation::json::finite_or_null(p.pnl);
  // The moment this row is built, not the time of the last trade or price.
  row["last_updated"] =
      foundation::time::format_rfc3339(rt::system_clock()->now(), foundation::time::Offset::Utc);
  return row;
}

// The flag says whether the existing books remain usable while the run reads Kite.
nlohmann::json sync_started_data(bool synced) {
  return {{"synced", synced}, {"synchronizing", true}};
}

nlohmann::json sync_failed_data(const std::string& text) {
  return {{"error", text}, {"synced", false}, {"synchronizing", false}};
}

}  // namespace

// The rules run from strongest to weakest: filled quantity, final status, then exchange timestamp.
// Fills come first because they only grow, so a record with 75 filled replaces one with 50 even
// when the held one is CANCELLED.
bool upsert_order(OrderBook& book, KiteOrder order) {
  auto it = book.find(order.order_id);
  if (it == book.end()) {
    std::string id = order.order_id;
    book.emplace(std::move(id), std::move(order));
    return true;
  }
  const KiteOrder& held = it->second;
  bool replace = false;
  if (order.filled_quantity < held.filled_quantity) {
    replace = false;
  } else if (order.filled_quantity > held.filled_quantity) {
    replace = true;
  } else if (is_final_status(held.status) && order.status != held.status) {
    // A repeat of the same final status is not stopped here; it goes on to the timestamp rules
    // below.
    replace = false;  // a finished order is not reopened without a new fill
  } else if (!held.exchange_update_timestamp) {
    replace = true;
  } else if (!order.exchange_update_timestamp) {
    replace = false;
  } else {
    // Compares text, so 09:15:02 beats 09:15:01 as long as both have the same layout. Equal
    // timestamps let the newcomer win, since two changes can fall within one second and the later
    // arrival is then the better guess.
    replace = !(*held.exchange_update_timestamp > *order.exchange_update_timestamp);
  }
  if (replace) it->second = std::move(order);
  return replace;
}

// Takes the cache lock for the whole build because the row is used by reference; a caller must not
// already hold that lock.
nlohmann::json instrument_json(const app::ZerodhaState& state, std::uint32_t token) {
  std::shared_lock lk(state.instrument_cache->mu);
  auto it = state.instrument_cache->value.find(token);
  if (it == state.instrument_cache->value.end()) return nullptr;
  const app::MasterInstrument& row = it->second;
  nlohmann::json strike = nullptr;
  // JSON has no infinity or NaN, so a strike that is not finite is sent as null, like a missing
  // one.
  if (row.strike && std::isfinite(*row.strike)) strike = *row.strike;
  nlohmann::json expiry = nullptr;
  if (row.expiry) expiry = *row.expiry;
  return {
      {"expiry", std::move(expiry)}, {"instrumentType", row.segment},
      {"lot_size", row.lot_size},    {"optionType", row.instrument_type},
      {"strike", std::move(strike)}, {"tick_size", foundation::json::finite_or_null(row.tick_size)},
      {"underlying", row.name}};
}

nlohmann::json order_json(const app::ZerodhaState& state, const KiteOrder& order) {
  nlohmann::json j = kite_order_to_json(order);
  j["instrument"] = instrument_json(state, order.instrument_token);
  return j;
}

// Each order takes and releases the cache lock on its own, so a long list does not keep writers of
// the cache waiting throughout.
std::vector<nlohmann::json> orders_json_list(const app::ZerodhaState& state,
                                             const std::vector<KiteOrder>& orders) {
  std::vector<nlohmann::json> out;
  out.reserve(orders.size());
  for (const auto& o : orders) out.push_back(order_json(state, o));
  return out;
}

nlohmann::json orders_snapshot_json(const app::ZerodhaState& state,
                                    const app::TradingState& trading) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, order] : trading.orders) out.push_back(order_json(state, order));
  return out;
}

nlohmann::json positions_snapshot_json(const app::ZerodhaState& state,
                                       const app::TradingState& trading) {
  std::string account_id;
  // Read once before the loop, so that all rows of a snapshot carry the same account and the
  // session is not asked again for each one. Without a session or a user id the rows carry an
  // empty account_id.
  if (state.kite_session) account_id = state.kite_session->session_identity().user_id.value_or("");
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, p] : trading.positions) out.push_back(position_row(state, account_id, p));
  return out;
}

// Copies the positions, so the caller can drop the trading-state lock and go on working with the
// list.
std::vector<KitePosition> positions_list(const PositionBook& book) {
  std::vector<KitePosition> out;
  out.reserve(book.size());
  for (const auto& [key, p] : book) out.push_back(p);
  return out;
}

// Works in three steps: collect the missing tokens under a shared lock, look them up with no lock
// held, then store the rows under an exclusive lock. Tokens the lookup does not return stay out of
// the cache without an error, and their instrument details show as null.
rt::Task<std::expected<void, ApiError>> ensure_instruments_cached(app::ZerodhaState state,
                                                                  std::vector<std::uint32_t> tokens,
                                                                  InstrumentLookup lookup) {
  std::vector<std::uint32_t> missing;
  {
    std::shared_lock lk(state.instrument_cache->mu);
    for (auto t : tokens) {
      if (!state.instrument_cache->value.contains(t)) missing.push_back(t);
    }
  }
  // An empty lookup function counts as success, so books can still be built where there is no
  // instrument store.
  if (missing.empty() || !lookup) co_return std::expected<void, ApiError>{};
  using Found = std::expected<std::vector<app::MasterInstrument>, ApiError>;
  // Captures copies, because the job runs on another thread. The outer optional is empty only when
  // the lookup threw; an error the lookup returns travels inside it, so the two are told apart
  // below.
  auto job = [lookup, missing]() -> std::optional<Found> {
    try {
      return lookup(missing);
    } catch (...) {
      return std::nullopt;  // a dying lookup is a storage failure, not a crash
    }
  };
  std::optional<Found> found = co_await rt::spawn_blocking(std::move(job));
  if (!found) co_return std::unexpected(ApiError::storage("Instrument lookup failed"));
  if (!*found) co_return std::unexpected(found->error());
  // Another task may have loaded the same tokens during the wait, so rows are assigned over
  // existing ones instead of being expected to be new.
  std::unique_lock lk(state.instrument_cache->mu);
  for (auto& row : **found)
    state.instrument_cache->value.insert_or_assign(row.instrument_token, row);
  co_return std::expected<void, ApiError>{};
}

// apply_order_update calls this with the trading-state lock held and run_position_sync calls it
// without, so nothing here may take that lock.
void bump_positions_revision(const app::ZerodhaState& state) {
  state.positions_revision.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });
  state.subscription_signal.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });
}

// For callers that do not need to know whether a failure has already been shown to the clients.
std::expected<void, ApiError> apply_order_update(const app::ZerodhaState& state, KiteOrder order) {
  bool reported = false;
  return apply_order_update(state, std::move(order), reported);
}

std::expected<void, ApiError> apply_order_update(const app::ZerodhaState& state, KiteOrder order,
                                                 bool& reported) {
  reported = false;
  flog::info(
      kStateTarget, "Broker order event received",
      {flog::text("operation", "order_update"), flog::text("order_id", order.order_id),
       flog::text("status", order.status), flog::number("filled_quantity", order.filled_quantity)});

  // Held to the end of the function, so the books, the ledger and the published events change as
  // one step, and no synchronisation can install its books in between.
  std::lock_guard lk(state.trading->mu);
  auto& t = state.trading->value;
  // Three cases follow. Books out of step: the update is only held. In step with a refresh
  // running: it is held and also applied. In step with no refresh: this block is skipped and it is
  // only applied.
  if (t.synchronizing || !t.synced) {
    const bool full = t.pending_updates.size() >= kMaxPendingUpdates;
    // Set in both cases, since a missing update makes the held sequence useless for replay;
    // build_synced_books then refuses to build from it.
    if (full) t.pending_overflowed = true;
    if (!t.synced) {
      if (full) {
        return std::unexpected(
            ApiError::sync("Order buffer overflow; manual resynchronization required"));
      }
      t.pending_updates.push_back(std::move(order));
      return {};
    }
    // A refresh of a book in step: the update moves the book now, and is kept for the refresh to
    // replay onto the book it builds (an overflow fails that install, not this update).
    if (!full) t.pending_updates.push_back(order);
  }

  // Positions go first, before the order book: a fill that cannot be applied must not leave an
  // order record showing fills the positions lack.
  auto fill = apply_order_fill(t.positions, t.fill_baselines, order);
  if (!fill) {
    const std::string text = error::api_error_text(fill.error());
    // From here on updates take the holding branch above until a synchronisation succeeds, since
    // further fills on top of a failed one would give wrong positions.
    t.synced = false;
    t.last_error = text;
    publish_event(state.trading_events, "sync_status", {{"error", text}, {"synced", false}});
    publish_event(state.trading_events, "notification", error_notification(text));
    // Tells the caller that both events are out, so it need not announce the same failure again.
    // The overflow error above leaves it false.
    reported = true;
    return std::unexpected(std::move(fill.error()));
  }
  // A stale update ends here: it reaches neither the order book nor the clients.
  if (fill->outcome == FillApplied::Outcome::Stale) return {};

  // The JSON, the id and the quantity are taken now because the order is moved into the book
  // below.
  nlohmann::json data = order_json(state, order);
  const std::string order_id = order.order_id;
  const std::int64_t quantity = order.quantity;
  if (upsert_order(t.orders, std::move(order))) {
    // Reached only when the record was accepted, so an outdated update cannot put an old quantity
    // back into the ledger. A quantity of zero is not copied either.
    if (quantity > 0) {
      std::lock_guard ledger_lock(state.placement_ledger->mu);
      auto& acknowledged = state.placement_ledger->value.acknowledged;
      auto it = acknowledged.find(order_id);
      // The entry must come from the login the books belong to; one recorded under another login
      // is left alone.
      if (it != acknowledged.end() && it->second.generation == t.book_generation) {
        it->second.leg.quantity = quantity;  // a modification at Kite becomes the ledger's
      }
    }
    publish_event(state.trading_events, "order", std::move(data));
  }
  if (fill->outcome == FillApplied::Outcome::Changed) {
    // Sends the whole position book, not just the row that moved, and after the order event that
    // caused it.
    publish_event(state.trading_events, "position", positions_snapshot_json(state, t));
    bump_positions_revision(state);
  }
  return {};
}

// The caller holds the trading-state lock, so the three events describe the same moment and no
// single update lands between them.
void publish_trading_snapshot(const app::ZerodhaState& state, const app::TradingState& trading) {
  publish_event(state.trading_events, "orders_snapshot", orders_snapshot_json(state, trading));
  publish_event(state.trading_events, "position", positions_snapshot_json(state, trading));
  nlohmann::json error = nullptr;
  if (trading.last_error) error = *trading.last_error;
  publish_event(state.trading_events, "sync_status",
                {{"error", std::move(error)},
                 {"synced", trading.synced},
                 {"synchronizing", trading.synchronizing}});
}

namespace {

// The result of one agreeing round: net positions, and the orders from the later of its two reads.
struct SyncReads {
  std::vector<KitePosition> positions;
  std::vector<KiteOrder> orders;
};

// Reads orders, positions and orders again until they agree; at most three times.
rt::Task<std::expected<SyncReads, ApiError>> read_consistent_books(kite::KiteClient client) {
  // The loop ends only through a return. A failed request ends it at once; only disagreement is
  // retried. Three rounds of three requests make nine requests at most, with two pauses, since the
  // last round gives up without waiting.
  for (int attempt = 1;; ++attempt) {
    auto first = co_await kite::kite_get<std::vector<KiteOrder>>(client, "/orders");
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto positions = co_await kite::kite_get<KitePositions>(client, "/portfolio/positions");
    if (!positions) co_return std::unexpected(std::move(positions.error()));
    // Orders are read on both sides of the positions. If an order changed in between, the two
    // reads differ, and the positions might or might not include that change, so the round is
    // thrown away.
    auto second = co_await kite::kite_get<std::vector<KiteOrder>>(client, "/orders");
    if (!second) co_return std::unexpected(std::move(second.error()));

    auto before = index_orders_by_id(*first);
    if (!before) co_return std::unexpected(std::move(before.error()));
    auto after = index_orders_by_id(*second);
    if (!after) co_return std::unexpected(std::move(after.error()));
    if (*before == *after) {
      // Matching order reads are not enough: the positions reply may lag behind the fills, so the
      // net quantities are also checked against them.
      auto agree = positions_match_fills(*second, positions->net);
      if (!agree) co_return std::unexpected(std::move(agree.error()));
      if (*agree) co_return SyncReads{std::move(positions->net), std::move(*second)};
    }
    if (attempt >= kSyncReadAttempts) {
      co_return std::unexpected(ApiError::sync(
          "Positions and fills did not reconcile after three reads. Prior positions retained; "
          "refresh manually."));
    }
    co_await rt::sleep(kSyncRetryPause);
  }
}

// The new books from Kite's lists with the held-back updates replayed onto them.
std::expected<app::TradingState, ApiError> build_synced_books(const app::TradingState& current,
                                                              const SyncReads& reads) {
  app::TradingState next;
  // Should an id appear twice in the list, the later record stays.
  for (const auto& o : reads.orders) next.orders.insert_or_assign(o.order_id, o);
  if (current.pending_overflowed) {
    return std::unexpected(
        ApiError::sync("Order buffer overflow; refresh positions for a fresh baseline"));
  }
  auto ledger = build_position_ledger(reads.positions, reads.orders);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  next.positions = std::move(ledger->positions);
  next.fill_baselines = std::move(ledger->fill_baselines);
  // Replayed in arrival order on top of baselines taken from the same reads. The fill outcome is
  // not examined, because upsert_order itself refuses a record with fewer fills. One failing
  // update fails the whole build, and the current books are untouched because everything goes into
  // next.
  for (const auto& update : current.pending_updates) {
    auto fill = apply_order_fill(next.positions, next.fill_baselines, update);
    if (!fill) return std::unexpected(std::move(fill.error()));
    (void)upsert_order(next.orders, update);
  }
  return next;
}

}  // namespace

rt::Task<std::expected<void, ApiError>> run_position_sync(app::ZerodhaState state,
                                                          std::uint64_t epoch,
                                                          std::uint64_t generation,
                                                          InstrumentLookup lookup) {
  // Held until the coroutine ends, across all the reads, so a second run waits here. That is why
  // the epoch is checked only afterwards: the connection may have changed during the wait.
  auto sync_guard = co_await state.order_sync_lock.lock();
  bool synced_before = false;
  flog::info(kStateTarget, "Positions synchronization started",
             {flog::text("operation", "position_sync"), flog::number("connection_id", epoch)});

  {
    std::lock_guard lk(state.trading->mu);
    auto& t = state.trading->value;
    if (t.connection_epoch != epoch) co_return std::unexpected(ApiError::unauthorized());
    // Updates held back since the stream connected belong to this run; a run started while
    // none was running begins with an empty buffer.
    if (!t.synchronizing) {
      // Updates held since an earlier failed run can go, because this run reads Kite's lists
      // afresh after this point.
      t.pending_updates.clear();
      t.pending_overflowed = false;
    }
    t.synchronizing = true;
    // A book already in step for this login stays in step while it is read again: orders and
    // the engine go on with it, and the new books replace it in one step at the end.
    t.synced = t.synced && t.book_generation == generation;
    t.last_error.reset();
    synced_before = t.synced;
  }
  publish_event(state.trading_events, "sync_status", sync_started_data(synced_before));

  // Starts as an error, so that a state without a Kite client takes the same path as a failed
  // read.
  std::expected<SyncReads, ApiError> reads = std::unexpected(ApiError::unauthorized());
  if (state.kite_client) {
    kite::KiteClient client = *state.kite_client;
    reads = co_await read_consistent_books(std::move(client));
  }
  if (reads) {
    // Both books show instrument details, so tokens of positions and of orders are loaded. This
    // happens before the trading-state lock is taken, because the lookup is awaited. If it fails,
    // the whole synchronisation fails.
    std::vector<std::uint32_t> tokens;
    for (const auto& p : reads->positions) tokens.push_back(p.instrument_token);
    for (const auto& o : reads->orders) tokens.push_back(o.instrument_token);
    auto cached = co_await ensure_instruments_cached(state, std::move(tokens), lookup);
    if (!cached) reads = std::unexpected(std::move(cached.error()));
  }

  {
    std::lock_guard lk(state.trading->mu);
    auto& t = state.trading->value;
    const auto token =
        state.kite_session ? state.kite_session->session_access_token() : std::nullopt;
    // Checked before the result is looked at: after a logout, a new login or a reconnect, neither
    // the books nor the error of this run may reach the clients of the new session.
    if (t.connection_epoch != epoch || !token || token->generation != generation) {
      co_return std::unexpected(ApiError::unauthorized());
    }
    if (!reads) {
      const std::string text = error::api_error_text(reads.error());
      flog::warn(kStateTarget, "Positions synchronization failed; previous book retained",
                 {flog::text("operation", "position_sync"), flog::text("error", text)});
      t.synchronizing = false;
      // A failed refresh also puts books that were in step out of step. They stay readable, but
      // updates are held back until a later run succeeds.
      t.synced = false;
      t.last_error = text;
      publish_event(state.trading_events, "notification", error_notification(text));
      publish_event(state.trading_events, "sync_status", sync_failed_data(text));
      co_return std::unexpected(std::move(reads.error()));
    }
    // Built and installed under one hold of the lock, so no update can arrive after the replay and
    // miss the new books.
    auto built = build_synced_books(t, *reads);
    if (!built) {
      const std::string text = error::api_error_text(built.error());
      t.last_error = text;
      t.synchronizing = false;
      t.synced = false;
      publish_event(state.trading_events, "sync_status", sync_failed_data(text));
      publish_event(state.trading_events, "notification", error_notification(text));
      co_return std::unexpected(std::move(built.error()));
    }
    // Only these three members are taken over. The built state carries defaults elsewhere, and
    // assigning it whole would lose the connection epoch and the other running fields.
    t.positions = std::move(built->positions);
    t.fill_baselines = std::move(built->fill_baselines);
    t.orders = std::move(built->orders);
    // The overflow flag needs no reset here, since the build fails whenever it is set.
    t.pending_updates.clear();
    t.synchronizing = false;
    t.synced = true;
    // Ties the books to this login; the next run uses it to decide whether they stay in step, and
    // apply_order_update to match ledger entries.
    t.book_generation = generation;
    flog::info(
        kStateTarget, "Positions synchronized",
        {flog::text("operation", "position_sync"), flog::number("positions", t.positions.size()),
         flog::number("orders", t.orders.size())});
    t.last_error.reset();
    publish_trading_snapshot(state, t);
  }
  bump_positions_revision(state);
  co_return std::expected<void, ApiError>{};
}

rt::Task<std::expected<void, ApiError>> run_shared_position_sync(app::ZerodhaState state,
                                                                 std::uint64_t epoch,
                                                                 std::uint64_t generation,
                                                                 InstrumentLookup lookup,
                                                                 bool fresh) {
  auto flight = state.position_sync_flight;
  auto tasks = state.tasks;
  using SyncFlight = decltype(app::ZerodhaState::position_sync_flight);
  // Captures values, not references, because the run may outlive the caller that started it.
  // run_position_sync also takes its arguments by value, so the task does not depend on this
  // function object staying alive.
  SyncFlight::Start start = [state, epoch, generation, lookup]() {
    return run_position_sync(state, epoch, generation, lookup);
  };
  // Callers share a run only when both numbers match; a reconnect or a new login gives another key
  // and so a run of its own.
  const std::pair<std::uint64_t, std::uint64_t> key{epoch, generation};
  std::optional<std::expected<void, ApiError>> ran;
  if (fresh) {
    ran = co_await flight.run_fresh(key, std::move(tasks), "positions sync", std::move(start));
  } else {
    ran = co_await flight.run(key, std::move(tasks), "positions sync", std::move(start));
  }
  // Aborted with the back end, or refused by its stopping task group.
  if (!ran) co_return std::unexpected(ApiError::unauthorized());
  co_return std::move(*ran);
}

}  // namespace zerodha_backend::trading
