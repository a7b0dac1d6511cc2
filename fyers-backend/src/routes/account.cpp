/*
 * Answers the account, balance, holdings and trade-book requests as JSON. The account reply comes
 * from the client's settings alone; the other three await one GET each. Balance picks six titled
 * amounts out of the returned rows and fails as a whole if one cannot be read, while holdings and
 * trades share a helper that hands one member of the reply on as it came.
 */
#include "fyers-backend/src/routes/account.h"

#include "fyers-backend/src/client/client.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

using Outcome = std::expected<json, std::string>;

struct AmountField {
  std::string_view key;
  std::string_view title;
};

// In the order the amounts are read.
constexpr std::array kAmountFields{
    AmountField{"Net", "Total Balance"},
    AmountField{"MarginUsed", "Utilized Amount"},
    AmountField{"CollateralValue", "Collaterals"},
    AmountField{"NotionalCash", "Limit at start of the day"},
    AmountField{"AdhocMargin", "Adhoc Limit"},
    AmountField{"RealizedMtomPrsnt", "Realized Profit and Loss"},
};

// Written as empty strings whatever the reply holds; no row is looked up for them.
constexpr std::array kEmptyFields{
    "BoardLotLimit",      "SpanMarginPrsnt", "ExposureMarginPrsnt", "UnrealizedMtomPrsnt",
    "SpecialMarginPrsnt", "PremiumPrsnt",    "MarginVarPrsnt",
};

rt::Task<Outcome> fyers_get(std::shared_ptr<state::FyersState> state, std::string path) {
  return client::fyers_send_request(std::nullopt, "GET", std::move(state), std::move(path),
                                    std::nullopt, false);
}

// {"data": reply[key] or null, "success": true}.
Outcome pass_through(const Outcome& reply, std::string_view key) {
  if (!reply) return std::unexpected(reply.error());
  // A reply that is no object is treated like one without the key: the result is still a success,
  // with null data.
  const auto* value = reply->is_object() ? foundation::json::find_member(*reply, key) : nullptr;
  return json{{"data", value != nullptr ? *value : json(nullptr)}, {"success", true}};
}

}  // namespace

// Rows that are not objects or have no string title are skipped, so they cannot hide a later
// match. A title of "TOTAL BALANCE" matches "Total Balance"; one with a leading space does not.
std::expected<double, std::string> fyers_fund_amount(const json& rows, std::string_view title) {
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto* heading = foundation::json::string_member(row, "title");
    if (heading == nullptr || !foundation::text::iequals(*heading, title)) continue;
    // The first row of the title decides, even when a later one would read.
    const auto* amount = foundation::json::find_member(row, "equityAmount");
    // An integer such as 1500 is accepted and widened to 1500.0, but the text "1500" is not a JSON
    // number and ends in the error below.
    if (amount != nullptr && amount->is_number() && std::isfinite(amount->get<double>())) {
      return amount->get<double>();
    }
    return std::unexpected(std::string("Invalid Fyers fund amount"));
  }
  return std::unexpected(std::string("Required Fyers fund heading missing"));
}

json fyers_account(const state::FyersState& state) {
  const auto& client_id = state.client->settings.client_id;
  return json{
      {"account", {{"account_type", "client"}, {"user_id", client_id}, {"user_name", client_id}}},
      {"account_type", "client"},
      {"success", true},
      {"user_id", client_id}};
}

rt::Task<Outcome> fyers_balance(std::shared_ptr<state::FyersState> state) {
  const auto& client_id = state->client->settings.client_id;
  // The state is copied into the call, not moved, because client_id refers into it and is read
  // again after the await.
  auto reply = co_await fyers_get(state, "/funds");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto* rows =
      reply->is_object() ? foundation::json::find_member(*reply, "fund_limit") : nullptr;
  if (rows == nullptr || !rows->is_array()) {
    co_return std::unexpected(std::string("Invalid Fyers funds response"));
  }
  json record(json::value_t::object);
  record["Category"] = "FYERS";
  record["EntityId"] = client_id;
  for (const auto* key : kEmptyFields) record[key] = "";
  for (const auto& field : kAmountFields) {
    auto amount = fyers_fund_amount(*rows, field.title);
    // One missing or unreadable amount drops the whole record, so a caller gets all six amounts or
    // an error.
    if (!amount) co_return std::unexpected(std::move(amount.error()));
    record[field.key] = foundation::json::plain_decimal(*amount);
  }
  record["stCode"] = 0;
  record["stat"] = "success";
  co_return json{{"data", std::move(record)}, {"success", true}};
}

rt::Task<Outcome> fyers_holdings(std::shared_ptr<state::FyersState> state) {
  // Nothing here needs the state after the call, so it can be moved, unlike in the balance route.
  co_return pass_through(co_await fyers_get(std::move(state), "/holdings"), "holdings");
}

rt::Task<Outcome> fyers_trades(std::shared_ptr<state::FyersState> state) {
  co_return pass_through(co_await fyers_get(std::move(state), "/tradebook"), "tradeBook");
}

}  // namespace fyers_backend::routes
