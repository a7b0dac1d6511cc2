/*
 * Rewrites parsed back-end replies in place so that clients of any of the four brokers read one
 * shape. shape_response picks a rewrite through path_rule and kotak_history, and needs_shaping
 * asks the same two functions, so the caller's decision to parse a reply and the rewrite itself
 * cannot drift apart. The rewrites read members through lookup, which yields null instead of
 * failing, and mostly build their result aside before storing it in the body. Broker-core
 * normalisers work on sorted JSON, so their results are laid out again in a chosen member order.
 * No state is kept between calls.
 */
#include "quennovar-backend/src/api/shaping.h"

#include "broker-core/src/contracts/names.h"
#include "broker-core/src/contracts/orders.h"
#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quennovar_backend::api {

using adapters::BrokerKind;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoOrderId = "An order in the broker response has no valid ID.";
constexpr std::string_view kInvalidBalance = "Invalid broker balance response";

// The common order record in its declared member order.
constexpr std::array<std::string_view, 20> kOrderRecordKeys{
    "order_id",      "variety",         "instrument_token", "tradingsymbol",
    "exchange",      "product",         "transaction_type", "status",
    "quantity",      "filled_quantity", "pending_quantity", "cancelled_quantity",
    "average_price", "price",           "trigger_price",    "order_type",
    "validity",      "order_timestamp", "status_message",   "instrument"};

// A lookup: the value at the member path, or null when any step is missing or not an object.
const Json& lookup(const Json& root, std::initializer_list<std::string_view> keys) {
  // One shared null stands for every missing step, so callers can hold the result by reference. A
  // reference into the document lasts only until that document changes: an ordered object keeps
  // its members in a vector, and adding one may move the others. Callers therefore copy what they
  // need before they insert.
  static const Json null_value;
  const Json* at = &root;
  for (auto key : keys) {
    if (!at->is_object()) return null_value;
    auto it = at->find(key);
    if (it == at->end()) return null_value;
    at = &*it;
  }
  return *at;
}

// Replaces only the body. The pipeline leaves the HTTP status as it was, so a client must look at
// `success` to notice this failure.
Json error_body(std::string_view text) {
  Json out = Json::object();
  out["success"] = false;
  out["error"] = std::string(text);
  return out;
}

// `normalized` (the broker-core result, members sorted) laid out like `original`: members the
// original had keep their places, new ones follow, recursively for objects.
Json keep_member_order(const Json& original, const nlohmann::json& normalized) {
  // Anything but a pair of objects is taken from the normalised side as it is, so objects inside
  // arrays keep their sorted members.
  if (!original.is_object() || !normalized.is_object()) return Json(normalized);
  Json out = Json::object();
  for (auto it = original.begin(); it != original.end(); ++it) {
    auto found = normalized.find(it.key());
    // A member the normaliser removed is left out here too. With an original {b, a} and a
    // normalised {a, b, c} the result is {b, a, c}: b and a from this loop, c from the next.
    if (found != normalized.end()) out[it.key()] = keep_member_order(it.value(), *found);
  }
  for (auto it = normalized.begin(); it != normalized.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = Json(it.value());
  }
  return out;
}

// A Kotak report as the common order record in its declared order; null without an order id.
Json kotak_order(const Json& report) {
  const nlohmann::json converted =
      broker_core::contracts::normalize_kotak_order(nlohmann::json(report));
  if (!converted.is_object()) return Json(nullptr);
  Json out = Json::object();
  for (auto key : kOrderRecordKeys) {
    auto it = converted.find(key);
    if (it != converted.end()) out[std::string(key)] = Json(*it);
  }
  // Members outside the fixed list are kept, after the listed ones.
  for (auto it = converted.begin(); it != converted.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = Json(it.value());
  }
  return out;
}

// A row that is not an object passes through unchanged, so the list keeps its length and order.
Json position_row(const Json& row) {
  if (!row.is_object()) return row;
  return keep_member_order(row,
                           broker_core::contracts::normalize_position_row(nlohmann::json(row)));
}

// The first array of data.data.data, data.data and data. The back end answers a read with
// {"data": Kotak's reply}, and Kotak nests some lists (the order history) in a `data` of their
// own, so they reach this point one level deeper than the order book.
const Json* kotak_report_list(const Json& body) {
  // The deepest path is tried first. For {"data": {"data": [r1, r2]}} the three-step path meets an
  // array where it needs an object and gives null, so the two-step path supplies the list.
  for (const Json* at : {&lookup(body, {"data", "data", "data"}), &lookup(body, {"data", "data"}),
                         &lookup(body, {"data"})}) {
    if (at->is_array()) return at;
  }
  return nullptr;
}

void shape_session(BrokerKind kind, Json& body) {
  if (!body.is_object()) return;
  body["success"] = true;
  if (kind == BrokerKind::Kotak) body["credentials_configured"] = true;
  body["broker"] = std::string(adapters::broker_key(kind));
}

Json capabilities() {
  Json out = Json::object();
  out["order_execution"] = true;
  out["automation"] = true;
  out["charts"] = true;
  out["updates_enabled"] = false;
  return out;
}

// Changes only a state that is exactly the text "acknowledged"; for example, results in the states
// acknowledged and rejected become accepted and rejected. A body of another shape is left alone.
void accept_acknowledged(Json& body) {
  if (!body.is_object()) return;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return;
  auto results = data->find("results");
  if (results == data->end() || !results->is_array()) return;
  for (auto& result : *results) {
    if (!result.is_object()) continue;
    auto state = result.find("state");
    if (state != result.end() && state->is_string() && *state == "acknowledged") {
      *state = "accepted";
    }
  }
}

void kotak_order_book(Json& body) {
  const Json* reports = kotak_report_list(body);
  if (!reports) return;
  Json orders = Json::array();
  for (const auto& report : *reports) {
    Json order = kotak_order(report);
    // One report without an id fails the whole book, so a client never takes a partial list for a
    // complete one. `reports` points into the body and is dead after this assignment, hence the
    // immediate return.
    if (order.is_null()) {
      body = error_body(kNoOrderId);
      return;
    }
    orders.push_back(std::move(order));
  }
  body["orders"] = std::move(orders);
}

void shape_health(BrokerKind kind, Json& body) {
  if (!body.is_object()) return;
  const bool kotak = kind == BrokerKind::Kotak;
  // Copied before the insertions below, which may move the member it comes from. A missing flag is
  // reported as null, not as false.
  Json connected = lookup(body, {kotak ? "connected" : "ws_connected"});
  body["connected"] = std::move(connected);
  body["snapshot_mode"] = kotak ? "rest" : "stream";
}

void shape_account(BrokerKind kind, Json& body) {
  Json account = lookup(body, {kind == BrokerKind::Kotak ? "data" : "account"});
  Json out = Json::object();
  out["success"] = lookup(body, {"success"});
  out["account_type"] = "client";
  // Read while `account` still holds its value; the next line moves it away.
  out["user_id"] = lookup(account, {"user_id"});
  out["account"] = std::move(account);
  body = std::move(out);
}

void shape_balance(Json& body) {
  const Json& eq = lookup(body, {"data", "equity"});
  const Json& net = lookup(eq, {"net"});
  const Json& debits = lookup(eq, {"utilised", "debits"});
  if (!net.is_number() || !debits.is_number()) {
    body = error_body(kInvalidBalance);
    return;
  }
  const Json& account_id = lookup(body, {"account_id"});
  // A margin that is missing or not a number becomes an empty text, unlike net and debits, which
  // must be numbers for the reply to be accepted.
  auto t = [&eq](std::initializer_list<std::string_view> keys) {
    return number_as_text(lookup(eq, keys));
  };
  Json data = Json::object();
  data["Category"] = "KITE_EQUITY";
  data["EntityId"] = account_id.is_string() ? account_id : Json("");
  data["BoardLotLimit"] = "";
  data["CollateralValue"] = t({"available", "collateral"});
  // Net is given with the used margin added back: a net of 1000 with debits of 250 gives Net
  // "1250" and MarginUsed "250".
  data["Net"] = number_as_text(Json(net.get<double>() + debits.get<double>()));
  data["MarginUsed"] = number_as_text(debits);
  data["AdhocMargin"] = t({"available", "adhoc_margin"});
  data["SpanMarginPrsnt"] = t({"utilised", "span"});
  data["ExposureMarginPrsnt"] = t({"utilised", "exposure"});
  data["NotionalCash"] = t({"available", "cash"});
  data["UnrealizedMtomPrsnt"] = t({"utilised", "m2m_unrealised"});
  data["RealizedMtomPrsnt"] = t({"utilised", "m2m_realised"});
  data["SpecialMarginPrsnt"] = "";
  data["PremiumPrsnt"] = t({"utilised", "option_premium"});
  data["MarginVarPrsnt"] = "";
  data["stCode"] = 0;
  data["stat"] = "success";
  // Stored last, because eq, net and debits refer to the old `data` that this replaces.
  body["data"] = std::move(data);
}

void shape_positions(BrokerKind kind, Json& body) {
  const bool kotak = kind == BrokerKind::Kotak;
  const Json& rows = lookup(body, {kotak ? "data" : "positions"});
  if (!rows.is_array()) return;
  Json normalized = Json::array();
  for (const auto& row : rows) normalized.push_back(position_row(row));
  body["positions"] = normalized;
  body["data"] = std::move(normalized);
  if (kotak) {
    // Copied first, since adding `synced` may move `success`. It is null when the reply has no
    // `success`.
    Json synced = lookup(body, {"success"});
    body["synced"] = std::move(synced);
    body["synchronizing"] = false;
  }
}

void kotak_master_progress(Json& body) {
  bool running = false;
  std::string stage = "idle";
  int percent = 0;
  const Json& exists = lookup(body, {"exists"});
  const Json& startup_stage = lookup(body, {"startup_stage"});
  // An existing master wins over any startup stage. With exists false and startup_stage "running"
  // the result is running true, stage "running", percent 0; with neither member usable it stays
  // idle.
  if (exists.is_boolean() && exists.get<bool>()) {
    stage = "done";
    percent = 100;
  } else if (startup_stage.is_string()) {
    stage = startup_stage.get<std::string>();
    running = stage == "running";
  }
  Json out = Json::object();
  out["running"] = running;
  out["stage"] = std::move(stage);
  out["percent"] = percent;
  out["message"] = "";
  body = std::move(out);
}

void kotak_order_history(Json& body) {
  const Json* reports = kotak_report_list(body);
  if (!reports) return;
  Json converted = Json::array();
  // A report without an id leaves a null in its place here, where the order book would fail. The
  // converted list then replaces `data` whole, which also removes any inner nesting.
  for (const auto& report : *reports) converted.push_back(kotak_order(report));
  body["data"] = std::move(converted);
}

}  // namespace

// Declared in the header, so it sits between the two unnamed namespaces. Integers pass through
// double and are exact up to 2^53.
std::string number_as_text(const Json& value) {
  if (!value.is_number()) return {};
  return foundation::json::plain_decimal(value.get<double>());
}

namespace {

// The rule that rewrites the reply to one path, apart from the session and history rules.
enum class PathRule {
  None,
  Capabilities,
  AcceptAcknowledged,
  KotakOrderBook,
  Health,
  Account,
  Balance,
  Positions,
  KotakMasterProgress
};

// The method matters only for the orders path; the other rules apply to any method. The path is
// the client's own, so the progress rule matches although the back end was asked for its status
// route.
PathRule path_rule(BrokerKind kind, std::string_view path, std::string_view method) {
  const bool kotak = kind == BrokerKind::Kotak;
  if (path == "/api/capabilities") return PathRule::Capabilities;
  if (path == "/api/trading/orders") {
    if (method == "POST") return PathRule::AcceptAcknowledged;
    if (method == "GET" && kotak) return PathRule::KotakOrderBook;
    return PathRule::None;
  }
  if (path == "/api/trading/health") return PathRule::Health;
  if (path == "/api/trading/account") return PathRule::Account;
  if (path == "/api/trading/balance") {
    return kind == BrokerKind::Zerodha ? PathRule::Balance : PathRule::None;
  }
  if (path == "/api/trading/positions" || path == "/api/trading/positions/local" ||
      path == "/api/trading/positions/refresh") {
    return PathRule::Positions;
  }
  if (path == "/api/market/master/progress" && kotak) return PathRule::KotakMasterProgress;
  return PathRule::None;
}

bool kotak_history(BrokerKind kind, std::string_view path) {
  return kind == BrokerKind::Kotak && path.size() >= 8 && path.ends_with("/history");
}

}  // namespace

// Must be true wherever shape_response would change something, because the pipeline sends a reply
// back unparsed when this is false.
bool needs_shaping(BrokerKind kind, std::string_view path, std::string_view method,
                   bool is_session) {
  return is_session || path_rule(kind, path, method) != PathRule::None || kotak_history(kind, path);
}

void shape_response(BrokerKind kind, std::string_view path, std::string_view method,
                    bool is_session, Json& body) {
  if (is_session) shape_session(kind, body);

  switch (path_rule(kind, path, method)) {
    case PathRule::None:
      break;
    case PathRule::Capabilities:
      body = capabilities();
      break;
    case PathRule::AcceptAcknowledged:
      accept_acknowledged(body);
      break;
    case PathRule::KotakOrderBook:
      kotak_order_book(body);
      break;
    case PathRule::Health:
      shape_health(kind, body);
      break;
    case PathRule::Account:
      shape_account(kind, body);
      break;
    case PathRule::Balance:
      shape_balance(body);
      break;
    case PathRule::Positions:
      shape_positions(kind, body);
      break;
    case PathRule::KotakMasterProgress:
      kotak_master_progress(body);
      break;
  }

  // Paths ending in /history match no rule in path_rule, so this never runs on top of another
  // path's rewrite.
  if (kotak_history(kind, path)) kotak_order_history(body);
}

}  // namespace quennovar_backend::api
