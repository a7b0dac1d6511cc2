#include "fyers-backend/src/state/order_update.h"

#include "broker-core/src/orders/order_cache.h"
#include "broker-core/src/orders/report_memo.h"
#include "foundation/src/json/members.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/publish.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace fyers_backend::state {

namespace {

using foundation::json::find_member;

bool status_is(const nlohmann::json& order, const char* status) {
  const nlohmann::json* value = find_member(order, "status");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == status;
}

// Whether `report` is older than `stored` or would undo what it knows; else whether it brings
// new fills.
enum class Verdict { Stale, NoNewFills, NewFills };

Verdict judge(const nlohmann::json& stored, const nlohmann::json& report) {
  const nlohmann::json* stored_time = find_member(stored, "exchange_update_timestamp");
  const nlohmann::json* report_time = find_member(report, "exchange_update_timestamp");
  if (stored_time != nullptr && stored_time->is_string() && report_time != nullptr &&
      report_time->is_string() &&
      report_time->get_ref<const std::string&>() < stored_time->get_ref<const std::string&>()) {
    return Verdict::Stale;
  }
  const double old_fill = fyers_number_or_zero(find_member(stored, "filled_quantity"));
  const nlohmann::json* reported_fill = find_member(report, "filled_quantity");
  const double new_fill = reported_fill != nullptr ? fyers_number_or_zero(reported_fill) : old_fill;
  if (old_fill > new_fill) return Verdict::Stale;
  if (fyers_order_is_terminal(stored) && find_member(report, "status") != nullptr &&
      !fyers_order_is_terminal(report) && !(new_fill > old_fill)) {
    return Verdict::Stale;
  }
  if (new_fill > old_fill) return Verdict::NewFills;
  return status_is(report, "COMPLETE") && !status_is(stored, "COMPLETE") ? Verdict::NewFills
                                                                         : Verdict::NoNewFills;
}

// The update; with `is_report`, also whether the record the cache then holds is the report itself.
FyersAppliedOrder apply(FyersState& state, nlohmann::json order, bool is_report) {
  std::string id = lib::fyers_json_text(find_member(order, "order_id"));
  if (id.empty()) return {};
  bool new_fills = false;
  broker_core::orders::SharedJson replaced;  // freed after the lock is let go
  broker_core::orders::SharedJson cached;
  {
    std::lock_guard lock(state.trading_mu);
    FyersTradingBook& book = state.trading;
    auto stored = book.orders.find(id);
    if (stored == book.orders.end()) {
      new_fills = fyers_number_or_zero(find_member(order, "filled_quantity")) > 0.0 ||
                  status_is(order, "COMPLETE");
      cached = std::make_shared<const nlohmann::json>(order);
      book.orders.emplace(std::move(id), cached);
    } else {
      const Verdict verdict = judge(*stored->second, order);
      if (verdict == Verdict::Stale) return {};
      new_fills = verdict == Verdict::NewFills;
      // A report that repeats the record keeps it; a change makes a new one.
      cached = broker_core::orders::merge_order_record(stored->second, order);
      replaced = std::exchange(stored->second, cached);
    }
    if (new_fills) {
      book.synced = false;
      ++book.fill_generation;
    }
  }
  // A merge keeps a cached value the report repeats as equal (1.0 for 1.0, but also 0.0 for
  // -0.0), so only a look at the whole record tells.
  const bool same = is_report && broker_core::orders::identical_json(*cached, order);
  fyers_publish_event(state, FyersStream::Trading, "order", std::move(order));
  if (new_fills) {
    nlohmann::json status = nlohmann::json::object();
    status["error"] = "Waiting for Fyers positions to reflect executed fills";
    status["synced"] = false;
    status["synchronizing"] = true;
    fyers_publish_event(state, FyersStream::Trading, "sync_status", std::move(status));
  }
  return {std::move(cached), same};
}

}  // namespace

void fyers_apply_order_update(FyersState& state, nlohmann::json order) {
  (void)apply(state, std::move(order), false);
}

FyersAppliedOrder fyers_apply_order_report(FyersState& state, nlohmann::json order) {
  return apply(state, std::move(order), true);
}

bool fyers_repeat_order_update(FyersState& state, std::string_view order_id,
                               const broker_core::orders::SharedJson& record) {
  {
    std::lock_guard lock(state.trading_mu);
    const auto stored = state.trading.orders.find(order_id);
    if (stored == state.trading.orders.end() || stored->second != record) return false;
  }
  // The report is the record itself: it is not stale, brings no fill and changes nothing, so
  // the update comes down to its event.
  fyers_publish_event(state, FyersStream::Trading, "order", *record);
  return true;
}

void fyers_note_order_socket_report(FyersState& state, std::string_view order_id) {
  {
    std::lock_guard lock(state.cancel_watch_mu);
    if (!state.cancel_watch.contains(order_id)) return;
  }
  state.cancel_watch_reports.notify_all();
}

FyersCancelWatch::FyersCancelWatch(std::shared_ptr<FyersState> state,
                                   const std::vector<std::string>& order_ids)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->cancel_watch_mu);
  state_->cancel_watch.insert(order_ids.begin(), order_ids.end());
}

FyersCancelWatch::~FyersCancelWatch() {
  std::lock_guard lock(state_->cancel_watch_mu);
  state_->cancel_watch.clear();
}

}  // namespace fyers_backend::state
