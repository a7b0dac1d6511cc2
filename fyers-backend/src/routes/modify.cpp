#include "fyers-backend/src/routes/modify.h"

#include "broker-core/src/orders/modification.h"
#include "broker-core/src/orders/validation.h"
#include "foundation/src/log/log.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/execution/intent.h"
#include "fyers-backend/src/execution/mutation.h"
#include "fyers-backend/src/execution/order_body.h"
#include "fyers-backend/src/execution/order_lookup.h"
#include "fyers-backend/src/market/kite.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/reconcile.h"

#include <mutex>
#include <utility>

namespace fyers_backend::routes {

namespace {

namespace rt = foundation::runtime;
namespace bo = broker_core::orders;
using nlohmann::json;

constexpr std::string_view kModifyLogTarget = "fyers_backend::routes::modify";

}  // namespace

json fyers_modification_payload(std::string_view order_id, std::int64_t quantity,
                                const json& order_body, std::string_view validity) {
  json payload{{"id", order_id}, {"qty", quantity}, {"validity", validity}};
  for (const auto* key : {"disclosedQty", "limitPrice", "stopPrice", "type"}) {
    const auto it = order_body.find(key);
    payload[key] = it != order_body.end() ? *it : json(nullptr);
  }
  return payload;
}

rt::Task<std::expected<json, std::string>> fyers_modify_order(
    std::shared_ptr<state::FyersState> state, std::string order_id, json changes) {
  using Result = std::expected<json, std::string>;
  // 1. Held until the route ends, on every path.
  auto held = co_await state->execution_lock.lock();
  // 2.
  {
    auto gate = state::fyers_ensure_trading_ready(state);
    auto ready = co_await std::move(gate);
    if (!ready) co_return Result(std::unexpected(std::move(ready.error())));
  }
  // A body the caller meant as a change but that is none would be sent as an unchanged order
  // and answered as accepted; the empty body (null) is the one way to repeat the order.
  if (!changes.is_null() && !changes.is_object()) {
    co_return Result(std::unexpected(std::string(execution::kInvalidModification)));
  }
  // 3. Before the fetch: fills the fetch reveals then refuse the change.
  std::uint64_t fill_generation = 0;
  {
    std::lock_guard lock(state->trading_mu);
    fill_generation = state->trading.fill_generation;
  }
  // 4.
  json order;
  {
    auto fetch = execution::fyers_fetch_order(state, order_id);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return Result(std::unexpected(std::move(fetched.error())));
    order = std::move(*fetched);
  }
  // 5-6.
  if (state::fyers_order_is_terminal(order)) {
    co_return Result(std::unexpected(std::string(execution::kOrderAlreadyTerminal)));
  }
  const auto token = bo::order_instrument_token(order);
  if (!token) co_return Result(std::unexpected(std::string(kMissingOrderInstrument)));
  auto instrument = state::fyers_catalog_instrument(*state, *token);
  if (!instrument) co_return Result(std::unexpected(std::move(instrument.error())));
  // 7-10.
  const json leg = bo::modification_leg(order, instrument->token, instrument->exchange, changes);
  auto intent = execution::fyers_read_order_intent(leg);
  if (!intent) co_return Result(std::unexpected(std::string(execution::kInvalidModification)));
  auto checked =
      bo::validate_order_intent(std::move(*intent), market::fyers_kite_instrument(*instrument));
  if (!checked) co_return Result(std::unexpected(std::move(checked.error().text)));
  // 11-12.
  std::int64_t filled = 0;
  if (const auto it = order.find("filled_quantity"); it != order.end()) {
    auto whole = normalize::fyers_whole_quantity(&*it);
    if (!whole) co_return Result(std::unexpected(std::move(whole.error())));
    filled = *whole;
  }
  if (checked->quantity < filled) {
    co_return Result(std::unexpected(std::string(kModifiedBelowFilled)));
  }
  // 13. The order's own flag or a position it closes; whatever the body said does not count.
  {
    const auto flag = order.find("exit_position");
    std::lock_guard lock(state->trading_mu);
    checked->exit_position = (flag != order.end() && *flag == json(true)) ||
                             bo::leg_closes_position(state->trading.positions, instrument->token,
                                                     checked->product, checked->transaction_type);
  }
  // 14. What is still to be filled.
  execution::ValidatedOrder remaining = *checked;
  remaining.quantity = checked->quantity - filled;
  if (auto exit = state::fyers_check_exit_intent(*state, remaining, order_id); !exit) {
    co_return Result(std::unexpected(std::move(exit.error())));
  }
  const json body = execution::fyers_order_body(remaining, *instrument, "");
  // 15. Fills the fetch brought also leave the book unsynced, which the client would report as
  // feeds not ready: the change was planned on positions that moved, and says so.
  bool moved = false;
  {
    std::lock_guard lock(state->trading_mu);
    moved = state->trading.fill_generation != fill_generation;
  }
  if (moved) co_return Result(std::unexpected(std::string(client::kFyersPositionsChanged)));
  json payload = fyers_modification_payload(order_id, checked->quantity, body, checked->validity);
  auto send = execution::fyers_send_order_mutation(state, "PATCH", order_id, std::move(payload),
                                                   fill_generation);
  auto outcome = co_await std::move(send);
  if (!outcome.is_acknowledged()) co_return Result(std::unexpected(*outcome.error()));
  foundation::log::info(kModifyLogTarget, "Fyers order modified",
                        {foundation::log::text("order_id", order_id)});
  // 16.
  co_return json{{"appOrderID", order_id},
                 {"message", kModificationAccepted},
                 {"order_id", order_id},
                 {"success", true}};
}

}  // namespace fyers_backend::routes
