#include "fyers-backend/src/state/reconcile.h"

#include "broker-core/src/contracts/orders.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/json/members.h"
#include "foundation/src/time/time.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/normalize/positions.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/order_update.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/src/state/trade_book.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace fyers_backend::state {

namespace rt = foundation::runtime;
using foundation::json::find_member;
using nlohmann::json;

namespace {

using Outcome = std::expected<void, std::string>;

json sync_status(bool synced, bool synchronizing, std::string error) {
  json status = json::object();
  status["error"] = std::move(error);
  status["synced"] = synced;
  status["synchronizing"] = synchronizing;
  return status;
}

// A member of a reply, or null when the reply has none (no object, no such key).
const json& member_or_null(const json& reply, std::string_view key) {
  static const json kNull;
  const json* v = find_member(reply, key);
  return v != nullptr ? *v : kNull;
}

// GET `path` of the REST base; awaited apart from its making (GCC 12 destroys temporaries
// passed to a coroutine inside a co_await expression twice).
rt::Task<std::expected<json, std::string>> fetch(std::shared_ptr<FyersState> state,
                                                 std::string path,
                                                 std::span<const std::string_view> members) {
  return client::fyers_send_request(std::nullopt, "GET", std::move(state), std::move(path),
                                    std::nullopt, false, members);
}

// The body of a run, after the lock and the first session read: steps that publish a failure.
rt::Task<Outcome> reconcile_reports(std::shared_ptr<FyersState> state, std::uint64_t generation) {
  auto orders_reply_request = fetch(state, "/orders", normalize::fyers_order_members());
  auto orders_reply = co_await std::move(orders_reply_request);
  if (!orders_reply) co_return std::unexpected(std::move(orders_reply.error()));
  auto snapshot = fyers_merge_order_book(*state, *orders_reply);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  auto positions_reply_request = fetch(state, "/positions", fyers_position_report_members());
  auto positions_reply = co_await std::move(positions_reply_request);
  if (!positions_reply) co_return std::unexpected(std::move(positions_reply.error()));
  auto trade_book_reply_request = fetch(state, "/tradebook", fyers_trade_book_trade_members());
  auto trade_book_reply = co_await std::move(trade_book_reply_request);
  if (!trade_book_reply) co_return std::unexpected(std::move(trade_book_reply.error()));

  auto rows = fyers_normalize_position_report(*state, *positions_reply);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  auto again = co_await client::fyers_current_session(state);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (again->session_generation != generation) {
    co_return std::unexpected(std::string(kFyersSessionChanged));
  }
  co_return fyers_commit_reconciliation(*state, std::move(*rows), *positions_reply,
                                        *trade_book_reply, *snapshot, generation);
}

// One run under `reconcile_lock`, from the first session read to the closing status.
rt::Task<Outcome> reconcile_locked(std::shared_ptr<FyersState> state) {
  auto held = co_await state->reconcile_lock.lock();
  std::uint64_t generation = 0;
  {
    auto session = co_await client::fyers_current_session(state);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Only the generation is kept; the session's secrets go with it here.
    generation = session->session_generation;
  }
  {
    std::lock_guard lock(state->trading_mu);
    state->trading.synced = false;
  }
  fyers_publish_event(*state, FyersStream::Trading, "sync_status", sync_status(false, true, ""));
  auto outcome = co_await reconcile_reports(state, generation);
  if (!outcome) {
    fyers_publish_event(*state, FyersStream::Trading, "sync_status",
                        sync_status(false, false, outcome.error()));
  }
  co_return outcome;
}

}  // namespace

std::span<const std::string_view> fyers_position_report_members() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (auto list : {normalize::fyers_position_members(), fyers_trade_book_position_members()}) {
      out.insert(out.end(), list.begin(), list.end());
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return names;
}

std::expected<FyersOrderSnapshot, std::string> fyers_merge_order_book(FyersState& state,
                                                                      const json& orders_reply) {
  const json* book = find_member(orders_reply, "orderBook");
  if (book == nullptr || !book->is_array()) {
    return std::unexpected(std::string(kFyersOrderSnapshotNotArray));
  }
  const std::string& client_id = state.client->settings.client_id;
  // The installed catalog is immutable: one pointer copy serves the whole reply.
  const auto catalog = fyers_catalog_snapshot(state);
  FyersOrderBookMemo& memo = state.order_book_memo;
  std::lock_guard memo_lock(memo.mu);
  memo.rows.begin(catalog, client_id);

  // Every element is read and converted first, so that a failure changes nothing; an element
  // that reads as its order's last report did is not converted again.
  struct Report {
    normalize::FyersOrderReads reads;
    // For a repeat: its id, its memo entry and the record it converts to (copied, as an update of
    // a repeated id may keep another record in that entry before this one's turn).
    std::string id;
    broker_core::orders::OrderReportMemo::Entry* kept = nullptr;
    broker_core::orders::SharedJson repeat;
    json converted;  // otherwise
  };
  std::vector<Report> reports(book->size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const json& element = (*book)[i];
    Report& report = reports[i];
    report.reads = normalize::fyers_order_reads(element);
    if (auto id =
            broker_core::contracts::order_id_text(normalize::fyers_order_read_id(report.reads))) {
      if (auto* kept = memo.rows.repeat(*id, report.reads)) {
        report.id = std::move(*id);
        report.kept = kept;
        report.repeat = kept->record;
        continue;
      }
    }
    auto order =
        normalize::fyers_normalize_order(element, report.reads, client_id, catalog->symbols);
    if (!order) return std::unexpected(std::move(order.error()));
    report.converted = std::move(*order);
  }

  const std::string today =
      foundation::time::format_date(foundation::time::ist_date(state.clock->now()));
  {
    std::lock_guard lock(state.trading_mu);
    FyersTradingBook& trading = state.trading;
    if (!trading.trading_day.empty() && trading.trading_day != today) trading.orders.clear();
    trading.trading_day = today;
  }
  memo.rows.start();
  for (auto& report : reports) {
    if (report.repeat != nullptr) {
      if (fyers_repeat_order_update(state, report.id, report.repeat)) {
        memo.rows.seen(*report.kept);
        continue;
      }
      // The cache holds another record now: the report goes through the whole update.
      report.converted = *report.repeat;
    }
    std::string id = lib::fyers_json_text(find_member(report.converted, "order_id"));
    auto applied = fyers_apply_order_report(state, std::move(report.converted));
    if (id.empty()) continue;
    // The record is the report itself: it is also the update's event data.
    auto record = applied.is_report ? std::move(applied.record) : nullptr;
    auto update = record;
    memo.rows.keep(std::move(id), report.reads, std::move(record), std::move(update));
  }
  memo.rows.finish();

  FyersOrderSnapshot snapshot;
  std::lock_guard lock(state.trading_mu);
  snapshot.orders.reserve(state.trading.orders.size());
  // The records are immutable: the check reads them without the lock.
  for (const auto& [id, order] : state.trading.orders) snapshot.orders.push_back(order);
  snapshot.fill_generation = state.trading.fill_generation;
  return snapshot;
}

std::expected<std::vector<json>, std::string> fyers_normalize_position_report(
    const FyersState& state, const json& positions_reply) {
  // The installed catalog is immutable: holding its pointer is the copy the rows are read with.
  const auto catalog = fyers_catalog_snapshot(state);
  const json* report = find_member(positions_reply, "netPositions");
  if (report == nullptr || !report->is_array()) {
    return std::unexpected(std::string(kFyersPositionSnapshotNotArray));
  }
  const std::string& client_id = state.client->settings.client_id;
  std::vector<json> rows;
  rows.reserve(report->size());
  for (const auto& element : *report) {
    auto row =
        normalize::fyers_normalize_position(element, client_id, catalog->symbols, *state.clock);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<void, std::string> fyers_commit_reconciliation(
    FyersState& state, std::vector<json> rows, const json& positions_reply,
    const json& trade_book_reply, const FyersOrderSnapshot& snapshot, std::uint64_t generation) {
  if (auto checked = fyers_check_trade_book(member_or_null(positions_reply, "netPositions"),
                                            member_or_null(trade_book_reply, "tradeBook"),
                                            snapshot.orders, state.client->settings.client_id);
      !checked) {
    return checked;
  }
  if (auto replaced =
          fyers_replace_positions(state, std::move(rows), generation, snapshot.fill_generation);
      !replaced) {
    return replaced;
  }
  // Under the book lock, so that no order update comes between the three.
  std::lock_guard lock(state.trading_mu);
  FyersTradingBook& trading = state.trading;
  // A reused record: only the orders that changed since it was last sent are copied into it.
  state.orders_snapshot_events.publish(
      state.trading_events, "orders_snapshot",
      [&](json& data) { state.orders_snapshot_writer.write(data, trading.orders); }, *state.clock);
  json position = json::object();
  position["positions"] = json(trading.positions);
  position["revision"] = trading.positions_revision;
  fyers_publish_event(state, FyersStream::Trading, "position", std::move(position));
  fyers_publish_event(state, FyersStream::Trading, "sync_status",
                      sync_status(trading.synced, !trading.synced, ""));
  return {};
}

rt::Task<std::expected<void, std::string>> fyers_reconcile_snapshot(
    std::shared_ptr<FyersState> state) {
  // A task of the back end's own group: it runs to its end whatever happens to this caller.
  auto run = broker_core::orders::run_mutation_task(state->tasks, "fyers reconciliation",
                                                    reconcile_locked(state));
  auto ran = co_await std::move(run);
  if (!ran) co_return std::unexpected(std::string(kFyersReconcileNotRun));
  co_return std::move(*ran);
}

rt::Task<std::expected<std::uint64_t, std::string>> fyers_ensure_trading_ready(
    std::shared_ptr<FyersState> state) {
  auto session = co_await client::fyers_current_session(state);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::uint64_t generation = session->session_generation;
  std::lock_guard lock(state->trading_mu);
  const FyersTradingBook& trading = state->trading;
  if (!state->catalog_ready.load() || !state->order_feed_live.load() || !trading.synced ||
      trading.reconciled_generation != generation || !state->market_feed_live.load()) {
    co_return std::unexpected(std::string(kFyersNotReadyToTrade));
  }
  if (!trading.pending_intents.empty()) {
    co_return std::unexpected(std::string(kFyersOutcomeUnknown));
  }
  co_return generation;
}

}  // namespace fyers_backend::state
