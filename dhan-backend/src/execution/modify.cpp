#include "dhan-backend/src/execution/modify.h"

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

#include <limits>
#include <optional>
#include <utility>

namespace dhan_backend::execution {

namespace rt = foundation::runtime;
namespace bo = broker_core::orders;
using nlohmann::json;

namespace {

using Outcome = std::expected<json, std::string>;

// A non-negative JSON integer (signed or unsigned as the writer made it); none otherwise.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

json member_or_null(const json& order, std::string_view key) {
  auto it = order.find(key);
  return it == order.end() ? json(nullptr) : *it;
}

}  // namespace

bool dhan_intent_closes_position(const json& positions, const bo::OrderIntent& intent) {
  if (!positions.is_array()) return false;
  for (const auto& row : positions) {
    if (!row.is_object()) continue;
    auto id = row.find("exchange_instrument_id");
    auto product = row.find("product_type");
    auto net = row.find("net_qty");
    if (id == row.end() || product == row.end() || net == row.end()) continue;
    if (non_negative_integer(*id) != std::optional<std::uint64_t>(intent.instrument_token)) {
      continue;
    }
    if (!product->is_string() || product->get<std::string>() != intent.product) continue;
    if (!net->is_number() && !net->is_string()) continue;
    // Unparsable texts and non-finite values read as 0, which closes nothing.
    const double quantity = foundation::json::json_finite_number(*net);
    if ((quantity > 0 && intent.transaction_type == "SELL") ||
        (quantity < 0 && intent.transaction_type == "BUY")) {
      return true;
    }
  }
  return false;
}

rt::Task<Outcome> dhan_modify_order(lib::SharedDhanState state, std::string order_id,
                                    json changes) {
  // The id goes into Dhan's paths: checked before the lock, the gate or any request.
  if (!client::dhan_valid_order_id(order_id)) {
    co_return std::unexpected(std::string(client::kInvalidOrderIdText));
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
  std::optional<std::uint64_t> token;
  if (auto it = order.find("instrument_token"); it != order.end())
    token = non_negative_integer(*it);
  if (!token || *token > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(std::string(kMissingOrderInstrumentText));
  }
  auto instrument = lib::dhan_catalog_instrument(*state, static_cast<std::uint32_t>(*token));
  if (!instrument) co_return std::unexpected(std::move(instrument.error()));

  json leg{{"exchange", instrument->exchange}, {"instrument_token", instrument->token}};
  for (const auto* key : {"order_type", "price", "product", "quantity", "transaction_type",
                          "trigger_price", "validity"}) {
    leg[key] = member_or_null(order, key);
  }
  if (changes.is_object()) {
    for (const auto* key :
         {"disclosed_quantity", "order_type", "price", "quantity", "trigger_price", "validity"}) {
      if (auto it = changes.find(key); it != changes.end()) leg[key] = *it;
    }
  }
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
