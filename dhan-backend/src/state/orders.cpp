#include "dhan-backend/src/state/orders.h"

#include "broker-core/src/contracts/orders.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/orders/order_cache.h"
#include "broker-core/src/orders/report_memo.h"
#include "dhan-backend/src/normalize/orders.h"
#include "foundation/src/json/members.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace dhan_backend::state {

namespace {

using nlohmann::json;

using foundation::json::find_member;
using foundation::json::json_finite_number;
using foundation::json::string_member;

bool text_is(const json& order, std::string_view key, std::string_view expected) {
  const std::string* text = string_member(order, key);
  return text != nullptr && *text == expected;
}

double quantity(const json& order, std::string_view key) {
  const json* value = find_member(order, key);
  return value == nullptr ? 0.0 : json_finite_number(*value);
}

std::string order_id(const json& order) {
  const json* id = find_member(order, "order_id");
  return id == nullptr ? std::string() : normalize::dhan_json_text(*id);
}

// What the update does to the order cached as `cached` (null: not cached).
enum class Outcome { kDropped, kMerged, kFillsChanged };

Outcome judge(const json* cached, const json& update) {
  if (cached == nullptr) {
    const bool filled = quantity(update, "filled_quantity") > 0.0;
    return filled || text_is(update, "status", "COMPLETE") ? Outcome::kFillsChanged
                                                           : Outcome::kMerged;
  }
  const std::string* cached_time = string_member(*cached, "exchange_update_timestamp");
  const std::string* update_time = string_member(update, "exchange_update_timestamp");
  // std::string orders by unsigned bytes, a proper prefix first.
  if (cached_time != nullptr && update_time != nullptr && *update_time < *cached_time) {
    return Outcome::kDropped;
  }
  const double old_fill = quantity(*cached, "filled_quantity");
  const json* update_fill = find_member(update, "filled_quantity");
  const double new_fill = update_fill == nullptr ? old_fill : json_finite_number(*update_fill);
  if (old_fill > new_fill) return Outcome::kDropped;
  if (dhan_order_is_terminal(*cached) && find_member(update, "status") != nullptr &&
      !dhan_order_is_terminal(update) && old_fill >= new_fill) {
    return Outcome::kDropped;
  }
  const bool completed =
      text_is(update, "status", "COMPLETE") && !text_is(*cached, "status", "COMPLETE");
  return new_fill > old_fill || completed ? Outcome::kFillsChanged : Outcome::kMerged;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return a > kMax - b ? kMax : a + b;  // both are non-negative here
}

}  // namespace

bool dhan_order_is_terminal(const json& order) {
  const std::string* status = string_member(order, "status");
  if (status == nullptr) return false;
  return *status == "EXPIRED" || *status == "CANCELLED" || *status == "COMPLETE" ||
         *status == "REJECTED";
}

namespace {

// The update applied; `repeatable` asks whether applying it again would keep the stored record
// (only a reconciliation's memo wants to know: the look costs a merge).
DhanAppliedOrder apply_order_update(const lib::DhanState& state, json update, bool repeatable) {
  DhanAppliedOrder applied;
  std::string id = order_id(update);
  if (id.empty()) return applied;
  applied.id = id;
  auto& book = state.book;
  // The "order" event carries the update; a first report of an order is cached as that very
  // data rather than a copy of it.
  std::shared_ptr<broker_core::events::Event> event =
      broker_core::events::unstamped_event("order", std::move(update));
  const json& data = event->data;
  Outcome outcome = Outcome::kDropped;
  lib::SharedJson replaced;  // freed after the lock is let go
  lib::SharedJson stored;
  lib::SharedJson seen_last;  // the cached record the stored one was merged over
  // The merged value is built outside the trading lock from the cached value seen under it, and
  // stored only if that value is still the cached one; otherwise the update is judged again
  // against the newer value. Each stored update is thus judged against the value it replaces.
  for (;;) {
    lib::SharedJson seen;
    {
      std::lock_guard trading_lock(state.trading_mutex);
      const auto found = book.orders.find(id);
      if (found != book.orders.end()) seen = found->second;
    }
    outcome = judge(seen.get(), data);
    if (outcome == Outcome::kDropped) return applied;
    lib::SharedJson merged = seen == nullptr ? lib::SharedJson(event, &data)
                                             : broker_core::orders::merge_order_record(seen, data);
    std::lock_guard trading_lock(state.trading_mutex);
    const auto found = book.orders.find(id);
    const lib::SharedJson* now = found == book.orders.end() ? nullptr : &found->second;
    if ((now == nullptr ? nullptr : now->get()) != seen.get()) continue;
    stored = merged;
    seen_last = std::move(seen);
    if (now == nullptr) {
      book.orders.emplace(std::move(id), std::move(merged));
    } else {
      replaced = std::exchange(found->second, std::move(merged));
    }
    if (outcome == Outcome::kFillsChanged) {
      book.synced = false;
      ++book.book_epoch;
    }
    break;
  }
  // Whether the update applied to the stored record again keeps it (judged merged, the merge
  // giving the record itself): known when this merge kept the cached record, else looked at (the
  // record is immutable, so with no lock).
  const bool kept = outcome == Outcome::kMerged && stored == seen_last;
  if (repeatable && (kept || (judge(stored.get(), data) == Outcome::kMerged &&
                              broker_core::orders::merge_order_record(stored, data) == stored))) {
    applied.record = std::move(stored);
    applied.update = lib::SharedJson(event, &data);
  }
  broker_core::events::publish_unstamped(state.trading_events, std::move(event), *state.clock);
  if (outcome == Outcome::kFillsChanged) {
    dhan_publish_event(
        state, lib::kTradingChannel, "sync_status",
        json{{"error", kFillsChangedText}, {"synced", false}, {"synchronizing", true}});
  }
  applied.fills_changed = outcome == Outcome::kFillsChanged;
  return applied;
}

}  // namespace

bool dhan_apply_order_update(const lib::DhanState& state, json update) {
  return apply_order_update(state, std::move(update), false).fills_changed;
}

DhanAppliedOrder dhan_apply_order_report(const lib::DhanState& state, json update) {
  return apply_order_update(state, std::move(update), true);
}

bool dhan_repeat_order_update(const lib::DhanState& state, std::string_view id,
                              const lib::SharedJson& record, const lib::SharedJson& update) {
  {
    std::lock_guard trading_lock(state.trading_mutex);
    if (!broker_core::orders::cache_holds(state.book.orders, id, record)) return false;
  }
  // A reused record that carried this very update last time is sent as it stands.
  state.order_repeat_events.publish(
      state.trading_events, "order",
      [&](json& data) { state.order_repeat_writer.write(data, update); }, *state.clock);
  return true;
}

std::int64_t dhan_reserved_open_quantity(
    const std::map<std::string, lib::SharedJson, std::less<>>& orders,
    std::optional<std::string_view> excluded, const broker_core::orders::OrderIntent& intent) {
  std::int64_t total = 0;
  for (const auto& [key, value] : orders) {
    const json& order = *value;
    if (excluded && order_id(order) == *excluded) continue;
    const json* token = find_member(order, "instrument_token");
    if (token == nullptr || !token->is_number_unsigned() ||
        token->get<std::uint64_t>() != intent.instrument_token) {
      continue;
    }
    if (!text_is(order, "product", intent.product) ||
        !text_is(order, "transaction_type", intent.transaction_type)) {
      continue;
    }
    if (dhan_order_is_terminal(order)) continue;
    const double open = quantity(order, "quantity") - quantity(order, "filled_quantity");
    if (open > 0.0) total = saturating_add(total, broker_core::contracts::saturating_trunc(open));
  }
  return total;
}

}  // namespace dhan_backend::state
