#include "dhan-backend/src/state/reconcile.h"

#include "broker-core/src/orders/report_memo.h"
#include "broker-core/src/orders/send.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/normalize/positions.h"
#include "dhan-backend/src/state/fills.h"
#include "dhan-backend/src/state/journal.h"
#include "dhan-backend/src/state/orders.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace dhan_backend::state {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

// Process-wide, never reset: a positions revision never repeats, not across back-end restarts.
std::atomic<std::uint64_t> revision_sequence{0};

using ReconcileOutcome = std::expected<void, std::string>;

json sync_status_data(bool synced, bool synchronizing, std::string error) {
  return json{{"error", std::move(error)}, {"synced", synced}, {"synchronizing", synchronizing}};
}

json row_value(const json& row, std::string_view key) {
  return row.is_object() && row.contains(key) ? row.at(key) : json(nullptr);
}

rt::Task<std::expected<json, std::string>> fetch_report(lib::SharedDhanState state,
                                                        std::string path,
                                                        std::span<const std::string_view> members,
                                                        foundation::json::ReportRowMemo* memo) {
  client::DhanRequest request(state->client, client::DhanMethod::Get, std::move(path));
  request.row_members = members;
  request.row_memo = memo;
  auto sent = client::dhan_send_request(std::move(request));
  co_return co_await std::move(sent);
}

// Steps after the first event; a failure is published by the caller.
rt::Task<ReconcileOutcome> reconcile_reports(lib::SharedDhanState state, std::uint64_t generation,
                                             std::uint64_t start_epoch) {
  auto orders_fetch =
      fetch_report(state, "/orders", dhan_order_report_members(), &state->report_rows.orders);
  auto orders_report = co_await std::move(orders_fetch);
  if (!orders_report) co_return std::unexpected(orders_report.error());
  auto positions_fetch = fetch_report(state, "/positions", dhan_position_report_members(),
                                      &state->report_rows.positions);
  auto positions_report = co_await std::move(positions_fetch);
  if (!positions_report) co_return std::unexpected(positions_report.error());
  auto trades_fetch =
      fetch_report(state, "/trades", dhan_trade_report_members(), &state->report_rows.trades);
  auto trades_report = co_await std::move(trades_fetch);
  if (!trades_report) co_return std::unexpected(trades_report.error());
  auto local = dhan_reconcile_replies(
      std::move(state), generation, start_epoch,
      DhanReconcileReplies(std::move(*orders_report), std::move(*positions_report),
                           std::move(*trades_report), &state->report_rows));
  co_return co_await std::move(local);
}

rt::Task<ReconcileOutcome> reconcile_body(lib::SharedDhanState state) {
  auto held = co_await state->reconcile_lock.lock();
  std::uint64_t generation = 0;
  {
    auto read = client::dhan_current_session(state->client);
    auto session = co_await std::move(read);
    if (!session) co_return std::unexpected(session.error());
    generation = session->session_generation;
  }  // the token copy is wiped here
  std::uint64_t start_epoch = 0;
  {
    std::lock_guard trading_lock(state->trading_mutex);
    state->book.synced = false;
    start_epoch = state->book.book_epoch;
  }
  lib::dhan_publish_event(*state, lib::kTradingChannel, "sync_status",
                          sync_status_data(false, true, ""));
  auto reports = reconcile_reports(state, generation, start_epoch);
  auto outcome = co_await std::move(reports);
  if (!outcome) {
    lib::dhan_publish_event(*state, lib::kTradingChannel, "sync_status",
                            sync_status_data(false, false, outcome.error()));
  }
  co_return outcome;
}

// Events 3 to 5, from one moment of the book and published under the trading lock. The cached
// orders and the committed rows are immutable shared values, so the events are built from their
// pointers outside the lock, and under it only what changed since is written again, which keeps
// the lock's hold short.
void publish_book(const lib::DhanState& state) {
  const auto& book = state.book;
  std::vector<std::pair<std::string, lib::SharedJson>> taken;
  lib::SharedJson positions;
  std::uint64_t revision = 0;
  {
    std::lock_guard trading_lock(state.trading_mutex);
    taken.reserve(book.orders.size());
    for (const auto& [id, order] : book.orders) taken.emplace_back(id, order);
    positions = book.positions;
    revision = book.positions_revision;
  }
  broker_core::orders::OrderCache orders;
  for (auto& [id, order] : taken)
    orders.emplace_hint(orders.end(), std::move(id), std::move(order));
  json position{{"positions", *positions}, {"revision", revision}};

  std::unique_lock<std::mutex> trading_lock;  // taken before the snapshot is sent, kept after
  state.orders_snapshot_events.publish(
      state.trading_events, "orders_snapshot",
      [&](json& data) {
        state.orders_snapshot_writer.write(data, orders);
        trading_lock = std::unique_lock(state.trading_mutex);
        // Orders merged meanwhile: the writer copies only those.
        state.orders_snapshot_writer.write(data, book.orders);
      },
      *state.clock);
  if (book.positions != positions || book.positions_revision != revision) {
    position = json{{"positions", *book.positions}, {"revision", book.positions_revision}};
  }
  lib::dhan_publish_event(state, lib::kTradingChannel, "position", std::move(position));
  lib::dhan_publish_event(state, lib::kTradingChannel, "sync_status",
                          sync_status_data(book.synced, !book.synced, ""));
}

// The reader's ids of every row of `report` when it is the value its memo's last read gave and
// every element is a row; empty otherwise.
std::span<const std::uint64_t> known_rows(const foundation::json::ReportRowMemo& memo,
                                          const json& report) {
  const auto ids = memo.row_ids(report);
  if (ids.size() != report.size() || std::ranges::find(ids, 0u) != ids.end()) return {};
  return ids;
}

// The fill check reads nothing but the position and trade rows, the cached records and the
// account: rows of the same ids in the same places (values the reader kept unchanged), the very
// records and the account of the last check that passed pass again.
std::expected<void, std::string> check_fills(const lib::DhanState& state,
                                             const DhanReconcileReplies& replies,
                                             std::vector<lib::SharedJson> cached,
                                             std::string_view client_id) {
  auto& last = state.fill_check_memo;
  std::span<const std::uint64_t> positions;
  std::span<const std::uint64_t> trades;
  if (replies.rows != nullptr && replies.positions.is_array() && replies.trades.is_array()) {
    positions = known_rows(replies.rows->positions, replies.positions);
    trades = known_rows(replies.rows->trades, replies.trades);
  }
  const bool known = positions.size() == replies.positions.size() &&
                     trades.size() == replies.trades.size() && replies.positions.is_array() &&
                     replies.trades.is_array();
  if (known && last.passed && last.client_id == client_id &&
      std::ranges::equal(positions, last.positions) && std::ranges::equal(trades, last.trades) &&
      std::ranges::equal(cached, last.orders)) {
    return {};
  }
  last.passed = false;
  if (auto agree = dhan_reconcile_fills(replies.positions, replies.trades, cached, client_id);
      !agree) {
    return agree;
  }
  if (known) {
    last.positions.assign(positions.begin(), positions.end());
    last.trades.assign(trades.begin(), trades.end());
    last.orders = std::move(cached);
    last.client_id = std::string(client_id);
    last.passed = true;
  }
  return {};
}

rt::Task<void> run_requested(lib::SharedDhanState state, DhanReconcileSink sink,
                             broker_core::runtime::CoalescedRuns::FollowUpDue due) {
  auto run = dhan_reconcile_snapshot(state);
  auto outcome = co_await std::move(run);
  // The alert that moved the fills asked for the follow-up, whose result counts instead.
  if (!outcome && outcome.error() == kFillsMovedText && due()) co_return;
  sink(std::move(outcome));
}

}  // namespace

DhanReconcileReplies::~DhanReconcileReplies() {
  if (rows != nullptr) {
    rows->orders.hand_back(orders);
    rows->positions.hand_back(positions);
    rows->trades.hand_back(trades);
    return;
  }
  for (json* report : {&orders, &positions, &trades}) foundation::json::free_value(*report);
}

std::span<const std::string_view> dhan_order_report_members() {
  return normalize::dhan_order_row_members();
}

std::span<const std::string_view> dhan_position_report_members() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (auto list : {normalize::dhan_position_row_members(), dhan_fill_position_members()}) {
      out.insert(out.end(), list.begin(), list.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return names;
}

std::span<const std::string_view> dhan_trade_report_members() {
  return dhan_fill_trade_members();
}

DhanPositionProjection dhan_position_projection(const json& rows) {
  DhanPositionProjection projection;
  if (!rows.is_array()) return projection;
  for (const json& row : rows) {
    std::string key = foundation::json::write(row_value(row, "exchange_segment"));
    key += ':';
    key += foundation::json::write(row_value(row, "exchange_instrument_id"));
    key += ':';
    key += foundation::json::write(row_value(row, "product_type"));
    projection.insert_or_assign(
        std::move(key), json::array({row_value(row, "net_qty"), row_value(row, "buy_qty"),
                                     row_value(row, "sell_qty"), row_value(row, "entry_price")}));
  }
  return projection;
}

rt::Task<std::expected<void, std::string>> dhan_reconcile_replies(lib::SharedDhanState state,
                                                                  std::uint64_t generation,
                                                                  std::uint64_t start_epoch,
                                                                  DhanReconcileReplies replies) {
  const std::string& client_id = state->settings().client_id;
  if (!replies.orders.is_array())
    co_return std::unexpected(std::string(kOrderSnapshotNotArrayText));
  // Under `reconcile_lock`, which the caller holds across the awaits below.
  broker_core::orders::OrderReportMemo& memo = state->order_report_memo;
  memo.begin(nullptr, client_id);
  // Every row is normalised first, so that a failure changes nothing; a row that reads as its
  // order's row of the last report (the rows hold only what the normaliser reads, so a row is its
  // own reads) is not normalised again.
  struct Report {
    json* row = nullptr;  // moved into the memo once applied (nothing reads it after)
    std::uint64_t row_id = 0;
    // For a repeat: its id, its memo entry and what the entry held (copied, as an update of a
    // repeated id may keep another record in that entry before this one's turn).
    std::string id;
    broker_core::orders::OrderReportMemo::Entry* kept = nullptr;
    lib::SharedJson record;
    lib::SharedJson update;
    json order;  // otherwise
    [[nodiscard]] broker_core::orders::ReportReads reads() const { return {&row, 1}; }
  };
  std::vector<Report> orders(replies.orders.size());
  // The reader's ids of the rows (none when the report was read without its memo): a row the
  // reader took unchanged from the last report is known to read as it did then.
  const std::span<const std::uint64_t> row_ids = replies.rows != nullptr
                                                     ? replies.rows->orders.row_ids(replies.orders)
                                                     : std::span<const std::uint64_t>();
  for (std::size_t i = 0; i < orders.size(); ++i) {
    Report& report = orders[i];
    report.row = &replies.orders[i];
    report.row_id = row_ids.empty() ? 0 : row_ids[i];
    if (const json* id = foundation::json::find_member(*report.row, "orderId")) {
      std::string text = normalize::dhan_json_text(*id);
      if (auto* kept = text.empty() ? nullptr : memo.repeat(text, report.reads(), report.row_id)) {
        report.id = std::move(text);
        report.kept = kept;
        report.record = kept->record;
        report.update = kept->update;
        continue;
      }
    }
    auto order = normalize::dhan_normalize_order(*report.row, client_id);
    if (!order) co_return std::unexpected(order.error());
    report.order = std::move(*order);
  }

  // The installed catalog is immutable: its pointer is the copy, and no lock is held while the
  // rows are normalised.
  const lib::SharedCatalog catalog = lib::dhan_catalog_snapshot(*state);
  if (!replies.positions.is_array()) {
    co_return std::unexpected(std::string(kPositionSnapshotNotArrayText));
  }
  json rows = json::array();
  for (const json& row : replies.positions) {
    auto position = normalize::dhan_normalize_position(row, client_id, catalog->instruments,
                                                       catalog->index, *state->clock);
    if (!position) co_return std::unexpected(position.error());
    rows.push_back(std::move(*position));
  }

  auto again_read = client::dhan_current_session(state->client);
  auto again = co_await std::move(again_read);
  if (!again) co_return std::unexpected(again.error());
  if (again->session_generation != generation) {
    co_return std::unexpected(std::string(kSessionChangedText));
  }

  const std::string today =
      foundation::time::format_date(foundation::time::ist_date(state->clock->now()));
  {
    std::lock_guard trading_lock(state->trading_mutex);
    if (!state->book.trading_day.empty() && state->book.trading_day != today) {
      state->book.orders.clear();
    }
    state->book.trading_day = today;
  }
  // The epoch the commit expects: the one at the start moved only by this reconciliation's own
  // merges. A fill merged by anyone else while the reports were in flight, or until the commit,
  // makes the commit refuse, since the reports may predate it.
  std::uint64_t epoch = start_epoch;
  memo.start();
  for (Report& report : orders) {
    if (report.record != nullptr) {
      // Applied again it would keep the cached record and publish only its "order" event.
      if (dhan_repeat_order_update(*state, report.id, report.record, report.update)) {
        memo.seen(*report.kept);
        continue;
      }
      // The cache holds another record now: the row goes through the whole update.
      report.order = *report.update;
    }
    auto applied = dhan_apply_order_report(*state, std::move(report.order));
    epoch += applied.fills_changed ? 1 : 0;
    if (applied.id.empty()) continue;
    memo.keep(std::move(applied.id), std::move(*report.row), std::move(applied.record),
              std::move(applied.update), report.row_id);
  }
  memo.finish();

  // The cached records are immutable: copying their pointers is the copy the check reads.
  std::vector<lib::SharedJson> cached;
  bool stale = false;
  {
    std::lock_guard trading_lock(state->trading_mutex);
    // A fill merged by someone else already makes the reports stale: comparing them with the
    // newer cache would fail the fill check, which ends the order feed's connection, where the
    // commit's refusal lets a follow-up reconciliation settle it.
    stale = state->book.book_epoch != epoch;
    if (stale) state->book.synced = false;
    cached.reserve(state->book.orders.size());
    for (const auto& [id, order] : state->book.orders) cached.push_back(order);
  }
  if (stale) co_return std::unexpected(std::string(kFillsMovedText));
  if (auto agree = check_fills(*state, replies, std::move(cached), client_id); !agree) {
    co_return std::unexpected(agree.error());
  }
  auto committed = dhan_commit_positions(*state, std::move(rows), generation, epoch);
  if (!committed) co_return std::unexpected(committed.error());
  if (*committed) {
    auto save = dhan_save_pending_intents(state);
    auto saved = co_await std::move(save);
    if (!saved) {
      std::lock_guard trading_lock(state->trading_mutex);
      state->book.synced = false;
      co_return std::unexpected(saved.error());
    }
  }

  publish_book(*state);
  co_return ReconcileOutcome{};
}

rt::Task<std::expected<void, std::string>> dhan_reconcile_snapshot(lib::SharedDhanState state) {
  auto where = state->mutations;
  auto run =
      broker_core::orders::run_mutation_task(where, "dhan reconciliation", reconcile_body(state));
  auto outcome = co_await std::move(run);
  if (!outcome) co_return std::unexpected(std::string(kReconcileStoppedText));
  co_return std::move(*outcome);
}

std::expected<bool, std::string> dhan_commit_positions(const lib::DhanState& state, json rows,
                                                       std::uint64_t generation,
                                                       std::uint64_t epoch) {
  auto fresh = std::make_shared<const json>(std::move(rows));
  // The committed rows are an immutable shared value: their projection needs no lock. A commit in
  // between either changed the projection (and moved `book_epoch`, so this one refuses below) or
  // left it as compared here.
  const lib::SharedJson committed = [&] {
    std::lock_guard trading_lock(state.trading_mutex);
    return state.book.positions;
  }();
  // Rows alike one by one project alike; only others are projected.
  const bool alike =
      fresh->is_array() && committed != nullptr && committed->is_array() &&
      broker_core::orders::rows_alike(fresh->get_ref<const json::array_t&>(),
                                      committed->get_ref<const json::array_t&>(),
                                      broker_core::orders::kPositionProjectionMembers);
  const bool changed_rows =
      !alike && dhan_position_projection(*fresh) != dhan_position_projection(*committed);
  std::lock_guard trading_lock(state.trading_mutex);
  auto& book = state.book;
  if (book.book_epoch != epoch) {
    book.synced = false;
    return std::unexpected(std::string(kFillsMovedText));
  }
  if (changed_rows) ++book.book_epoch;
  book.positions = std::move(fresh);
  book.positions_revision = revision_sequence.fetch_add(1) + 1;
  book.reconciled_generation = generation;
  const std::size_t before = book.pending_intents.size();
  // Mostly there is no entry to settle, and the walk over every cached order is skipped.
  if (before != 0) {
    std::set<std::string, std::less<>> tags;
    for (const auto& [id, order] : book.orders) {
      if (order->is_object() && order->contains("tag")) {
        tags.insert(normalize::dhan_json_text(order->at("tag")));
      }
    }
    std::erase_if(book.pending_intents,
                  [&](const auto& entry) { return tags.contains(entry.first); });
  }
  book.synced = state.order_feed_connected.load();
  return book.pending_intents.size() != before;
}

json dhan_positions_reply(const lib::DhanState& state) {
  std::lock_guard trading_lock(state.trading_mutex);
  const auto& book = state.book;
  return json{{"data", *book.positions},
              {"positions", *book.positions},
              {"positions_revision", book.positions_revision},
              {"success", true},
              {"synced", book.synced},
              {"synchronizing", !book.synced}};
}

rt::Task<std::expected<std::uint64_t, std::string>> dhan_trading_gate(lib::SharedDhanState state) {
  std::uint64_t generation = 0;
  bool plan_active = false;
  {
    auto read = client::dhan_current_session(state->client);
    auto session = co_await std::move(read);
    if (!session) co_return std::unexpected(session.error());
    generation = session->session_generation;
    plan_active = lib::dhan_data_plan_active(session->profile);
  }  // the token copy is wiped here
  std::lock_guard trading_lock(state->trading_mutex);
  const auto& book = state->book;
  const bool ready = state->order_feed_connected.load() && book.synced &&
                     book.reconciled_generation == generation &&
                     state->market_feed_connected.load() && plan_active;
  if (!ready) co_return std::unexpected(std::string(kGateWaitText));
  if (!book.pending_intents.empty()) co_return std::unexpected(std::string(kGateUnknownText));
  co_return generation;
}

std::shared_ptr<broker_core::runtime::CoalescedRuns> dhan_reconcile_requests(
    lib::SharedDhanState state, rt::Executor ex, DhanReconcileSink sink) {
  auto tasks = state->tasks;
  return std::make_shared<broker_core::runtime::CoalescedRuns>(
      std::move(ex), "dhan reconciliation requests",
      [state = std::move(state),
       sink = std::move(sink)](broker_core::runtime::CoalescedRuns::FollowUpDue due) {
        return run_requested(state, sink, std::move(due));
      },
      std::move(tasks));
}

}  // namespace dhan_backend::state
