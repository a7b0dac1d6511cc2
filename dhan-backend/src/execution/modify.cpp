#include "dhan-backend/src/execution/modify.h"

#include "broker-core/src/orders/modification.h"
#include "broker-core/src/orders/validation.h"
#include "dhan-backend/src/client/orders.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/execution/dispatch.h"
#include "dhan-backend/src/execution/intent.h"
#include "dhan-backend/src/execution/order_request.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/state/orders.h"
#include "dhan-backend/src/state/reconcile.h"
#include "foundation/src/json/members.h"

#include <optional>
#include <utility>

namespace dhan_backend::execution {

namespace rt = foundation::runtime;
namespace bo = broker_core::orders;
using nlohmann::json;

namespace {

using Outcome = std::expected<json, std::string>;

}  // namespace

bool dhan_intent_closes_position(const json& positions, const bo::OrderIntent& intent) {
  if (!positions.is_array()) return false;
  return bo::leg_closes_position(positions.get_ref<const json::array_t&>(), intent.instrument_token,
                                 intent.product, intent.transaction_type);
}

rt::Task<Outcome> dhan_modify_order(lib::SharedDhanState state, std::string order_id,
                                    json changes) {
  // The id goes into Dhan's paths: checked before the lock, the gate or any request.
  if (!client::dhan_valid_order_id(order_id)) {
    co_return std::unexpected(std::string(client::kInvalidOrderIdText));
  }
  // No body changes nothing; a body that is no object is no change a trader could have meant.
  if (!changes.is_null() && !changes.is_object()) {
    co_return std::unexpected(std::string(kInvalidModificationText));
  }
  auto held = co_await state->order_mutation_lock.lock();
  auto gate = co_await state::dhan_trading_gate(state);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(state->trading_mutex);
    epoch = state->book.book_epoch;
  }
  auto fetched = co_await client::dhan_fetch_order(state, order_id);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const json& order = *fetched;
  if (state::dhan_order_is_terminal(order)) {
    co_return std::unexpected(std::string(client::kOrderTerminalText));
  }
  const auto token = bo::order_instrument_token(order);
  if (!token) co_return std::unexpected(std::string(kMissingOrderInstrumentText));
  auto instrument = lib::dhan_catalog_instrument(*state, *token);
  if (!instrument) co_return std::unexpected(std::move(instrument.error()));

  const json leg = bo::modification_leg(order, instrument->token, instrument->exchange, changes);
  auto intent = dhan_order_intent_from_json(leg);
  if (!intent) co_return std::unexpected(std::string(kInvalidModificationText));
  auto checked = bo::validate_order_intent(*intent, normalize::dhan_kite_instrument(*instrument));
  if (!checked) co_return std::unexpected(bo::api_error_text(checked.error()));

  std::int64_t filled = 0;
  if (auto it = order.find("filled_quantity"); it != order.end()) {
    auto whole = normalize::dhan_whole_quantity(*it);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    filled = *whole;
  }
  if (intent->quantity < filled) co_return std::unexpected(std::string(kModifiedBelowFilledText));
  {
    auto exit = order.find("exit_position");
    std::lock_guard lock(state->trading_mutex);
    intent->exit_position = (exit != order.end() && *exit == json(true)) ||
                            dhan_intent_closes_position(*state->book.positions, *intent);
  }
  DhanOrderSlice slice;
  slice.order = *intent;
  slice.order.quantity = intent->quantity - filled;
  slice.instrument = *instrument;
  if (auto refused = dhan_check_exit_quantity(*state, slice, order_id)) {
    co_return std::unexpected(std::move(*refused));
  }
  json body =
      dhan_build_order_request(slice.order, slice.instrument, state->settings().client_id, "");
  body["orderId"] = order_id;
  auto put = client::dhan_send_request(client::DhanRequest(epoch, client::DhanMethod::Put,
                                                           state->client, "/orders/" + order_id,
                                                           std::move(body), order_id, true));
  auto answer = co_await std::move(put);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return client::dhan_order_accepted_reply(order_id, kModificationAcceptedText);
}

}  // namespace dhan_backend::execution
