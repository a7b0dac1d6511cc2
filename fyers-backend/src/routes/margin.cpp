/*
 * Estimates the margin of a basket of order legs without placing any. Each leg goes through intent
 * parsing, the catalog lookup and broker core's order validation, then all are sent in one
 * request, and fyers_margin_reply reshapes the answer for the local API. The first failure ends
 * the work with its error text, so an invalid leg means nothing is sent.
 */
#include "fyers-backend/src/routes/margin.h"

#include "broker-core/src/orders/validation.h"
#include "foundation/src/json/members.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/execution/intent.h"
#include "fyers-backend/src/execution/order_body.h"
#include "fyers-backend/src/market/kite.h"
#include "fyers-backend/src/state/lookups.h"

#include <utility>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;

std::expected<json, std::string> fyers_margin_reply(const json& reply) {
  using foundation::json::find_member;
  // A reply that is not an object, or has no data object, gets the same error as one without a
  // total.
  const json* data = reply.is_object() ? find_member(reply, "data") : nullptr;
  if (data == nullptr || !data->is_object())
    return std::unexpected(std::string(kMarginTotalMissing));
  const json* total = find_member(*data, "margin_total");
  // A total sent as a string is refused, not converted.
  if (total == nullptr || !total->is_number()) {
    return std::unexpected(std::string(kMarginTotalMissing));
  }
  // Optional, unlike the total: passed through with whatever JSON type it has, or null when
  // absent.
  const json* available = find_member(*data, "margin_avail");
  // Only the total is filled in; the other columns are explicit nulls, so a reader sees them as
  // unknown and not as zero.
  json row{{"brokerage", nullptr},
           {"exposure", nullptr},
           {"span", nullptr},
           {"total", total->get<double>()}};
  return json{{"available", available != nullptr ? *available : json(nullptr)},
              {"data", json::array({std::move(row)})},
              {"success", true}};
}

rt::Task<std::expected<json, std::string>> fyers_margin_estimate(
    std::shared_ptr<state::FyersState> state, json body) {
  using Result = std::expected<json, std::string>;
  // 1. The count before any leg is read.
  const auto orders = body.is_object() ? body.find("orders") : body.end();
  // The order of the tests matters: orders is dereferenced only once the body is known to be an
  // object that has the member.
  if (!body.is_object() || orders == body.end() || !orders->is_array() || orders->empty() ||
      orders->size() > kMaxMarginLegs) {
    co_return Result(std::unexpected(std::string(kMarginLegCount)));
  }
  // 2. Every leg checked before anything is sent.
  json bodies = json::array();
  for (const auto& element : *orders) {
    auto intent = execution::fyers_read_order_intent(element);
    if (!intent) co_return Result(std::unexpected(std::string(kInvalidMarginIntent)));
    // The instrument is looked up by the token in the intent, and both the validation and the
    // order body below use that same record.
    auto instrument = state::fyers_catalog_instrument(*state, intent->instrument_token);
    if (!instrument) co_return Result(std::unexpected(std::move(instrument.error())));
    auto leg = broker_core::orders::validate_order_intent(
        std::move(*intent), market::fyers_kite_instrument(*instrument));
    if (!leg) co_return Result(std::unexpected(std::move(leg.error().text)));
    // Appended in request order, one body per leg.
    bodies.push_back(execution::fyers_order_body(*leg, *instrument, ""));
  }
  // 3. One read request: no protection, no outcome-unknown handling.
  auto send = client::fyers_send_request(std::nullopt, "POST", state, "/multiorder/margin",
                                         json{{"data", std::move(bodies)}}, false);
  auto reply = co_await std::move(send);
  if (!reply) co_return Result(std::unexpected(std::move(reply.error())));
  // 4-5.
  co_return fyers_margin_reply(*reply);
}

}  // namespace fyers_backend::routes
