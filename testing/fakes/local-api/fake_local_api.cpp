/*
 * Imitates the local HTTP and WebSocket API of one chosen broker, so that clients can be tested
 * against scripted accounts, positions, orders and batch outcomes. Routes pass through front_door,
 * which runs the real session gate and order checks, calls a State member under the lock, and
 * shapes a successful reply. State holds what tests set and what requests change, such as held
 * unknown outcomes and the simulated book. A batch can place simulated orders, which settle_order
 * later fills, moving the position rows. A second script with its own mutex overrides the option
 * chain and pins routes.
 */
#include "testing/fakes/local-api/fake_local_api.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "broker-core/src/events/envelope.h"
#include "broker-core/src/events/event.h"
#include "desktop-gateway/src/session_gate.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/url.h"
#include "foundation/src/time/time.h"
#include "quennovar-backend/src/api/front_router.h"
#include "quennovar-backend/src/api/orders.h"
#include "quennovar-backend/src/api/pipeline.h"
#include "quennovar-backend/src/api/shaping.h"
#include "revud-iri-diradad/src/market/routes/position.h"
#include "revud-iri-diradad/src/trading/batch/execute.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/execution/batch_limits.h"
#include "zerodha-backend/src/trading/execution/outcome.h"

namespace testing::fakes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace api = quennovar_backend::api;
namespace zx = zerodha_backend::trading::execution;
namespace kotak = revud_iri_diradad;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using zerodha_backend::error::ApiError;

namespace {

constexpr std::string_view kMarketStream = "/ws/market";
constexpr std::string_view kHistoryPrefix = "/api/trading/orders/";
constexpr std::string_view kZerodhaUnknown =
    "Order outcome unknown; reconcile orders before retrying";
// The limits are spelled out in this text and the next, while batch checks zx::kMaxBatchLegs and
// zx::kMaxBatchSlices, so a change there needs a change here.
constexpr std::string_view kZerodhaLegs = "A batch must contain between 1 and 100 order legs";
constexpr std::string_view kZerodhaSlices = "A batch may contain at most 400 local slices";

// A missing file or text that does not parse gives a null value. The constructor calls
// value("data", ...) on most results, which throws on null, so a lost fixture shows up at once and
// not as an empty book.
Json read_fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = foundation::json::parse(text.str());
  return parsed ? std::move(*parsed) : Json();
}

FakeReply fake_reply(const net::Response& r) {
  FakeReply out;
  out.status = r.status;
  out.headers = r.headers;
  out.body = r.body;
  return out;
}

net::Response json_response(int status, const Json& body) {
  return net::Response::json(status, body);
}

// A Dhan or Fyers route error: the back end's status for it and {"success": false, "error"}.
net::Response route_error(int status, std::string_view text) {
  return api::front_error_response(status, text);
}

bool is_dhan_or_fyers(LocalApiBroker b) {
  return b == LocalApiBroker::Dhan || b == LocalApiBroker::Fyers;
}

// Anything other than Dhan is named Fyers, so callers must have ruled out Zerodha and Kotak first.
std::string broker_name(LocalApiBroker b) {
  return b == LocalApiBroker::Dhan ? "Dhan" : "Fyers";
}

}  // namespace

// broker, token and clock are set in the constructor and then read without a lock. Everything
// declared after mu is read and written with it held. The mutex is not recursive, so the members
// below expect the caller to hold it and do not take it themselves.
struct FakeLocalApi::State {
  LocalApiBroker broker = LocalApiBroker::Zerodha;
  std::string token;
  std::shared_ptr<const rt::Clock> clock;

  mutable std::mutex mu;
  std::string user_id = "FA1234";
  bool logged_in = true;
  bool market_connected = true;
  bool trading_connected = true;
  Json rows = Json::array();
  bool synced = true;
  Json orders = Json::array();
  std::map<std::string, Json> histories;
  std::map<std::pair<std::string, std::string>, Json> chains;
  // Used up by the next batch that gets as far as slices_of; nullopt means the slices are derived
  // from the legs.
  std::optional<std::vector<FakeSlice>> script;
  // Largest quantity of one slice; 0 leaves each leg in one piece.
  std::int64_t freeze = 0;
  std::vector<std::string> held;  // unknown placements (Zerodha) or held correlation ids
  bool cancel_incomplete = false;
  std::vector<std::string> batches;
  // Feeds the order ids of both slices_of and place_book_order, so the two cannot hand out the
  // same id.
  std::uint64_t next_number = 1;
  int refuse_stream = 0;
  bool stall_stream = false;
  std::size_t stream_attempts = 0;
  std::function<void(const net::Request&)> request_hook;  // see on_request

  // The simulated book (simulate_book).
  struct SimOrder {
    std::string id;
    BookOrder order;
    Json record;
    Json history = Json::array();
    std::int64_t applied = 0;  // filled units already moved into the position rows
    Visibility visibility = Visibility::BookAndHistory;
  };
  bool simulate = false;
  std::vector<SimOrder> book;

  // Writes an order with the field names the chosen broker uses. Kotak gets a lower-case status,
  // the price as text and the token as text, while the others get plain numbers and a pending
  // quantity: 75 ordered with 25 filled leaves 50.
  Json sim_record(const SimOrder& o, std::string_view status, std::int64_t filled,
                  double average) const {
    Json r = Json::object();
    if (broker == LocalApiBroker::Kotak) {
      std::string lower(status);
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      char price[32];
      // Fixes two decimals, so 150.5 is written "150.50"; snprintf cuts a longer text at the
      // buffer's size.
      std::snprintf(price, sizeof price, "%.2f", average);
      r["nOrdNo"] = o.id;
      r["ordSt"] = lower;
      r["fldQty"] = filled;
      r["avgPrc"] = price;
      r["qty"] = o.order.quantity;
      r["tok"] = std::to_string(o.order.token);
      r["exSeg"] = o.order.exchange;
      r["prod"] = o.order.product;
      r["trnsTp"] = o.order.buy ? "B" : "S";
      return r;
    }
    r["order_id"] = o.id;
    r["status"] = status;
    r["filled_quantity"] = filled;
    r["pending_quantity"] = o.order.quantity - filled;
    r["average_price"] = average;
    r["quantity"] = o.order.quantity;
    r["instrument_token"] = o.order.token;
    r["exchange"] = o.order.exchange;
    r["product"] = o.order.product;
    r["transaction_type"] = o.order.buy ? "BUY" : "SELL";
    return r;
  }

  // The pointer leads into the book vector, so it is valid only until add_sim_order grows the
  // book. Use it under the same lock; null means no such id.
  SimOrder* sim_order(std::string_view id) {
    for (SimOrder& o : book) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }

  // The opening record is both the current record and the first history entry, so a simulated
  // order's history is not empty.
  void add_sim_order(std::string id, BookOrder order) {
    SimOrder o;
    o.id = std::move(id);
    o.order = std::move(order);
    o.record = sim_record(o, "OPEN", 0, 0.0);
    o.history.push_back(o.record);
    book.push_back(std::move(o));
  }

  // A leg of a batch body as the order it becomes, `quantity` units of it.
  static BookOrder book_order_of(const Ordered& leg, std::int64_t quantity) {
    BookOrder o;
    // Set before the object check, so a leg that is not an object still gives an order of this
    // quantity, with the other fields at their defaults.
    o.quantity = quantity;
    if (!leg.is_object()) return o;
    if (auto t = leg.find("instrument_token"); t != leg.end()) {
      // The token may come as a number or as decimal text; if it is missing, the default stays,
      // and fills then move only rows that carry that default token.
      if (t->is_number_unsigned()) o.token = t->get<std::uint32_t>();
      if (t->is_string()) o.token = static_cast<std::uint32_t>(std::stoul(t->get<std::string>()));
    }
    if (auto e = leg.find("exchange"); e != leg.end() && e->is_string()) o.exchange = *e;
    if (auto p = leg.find("product"); p != leg.end() && p->is_string()) o.product = *p;
    if (auto t = leg.find("transaction_type"); t != leg.end() && t->is_string()) {
      o.buy = t->get<std::string>() == "BUY" || t->get<std::string>() == "B";  // Kotak: B, S
    }
    return o;
  }

  // Does nothing unless the simulation is on and the slice has an order id, so scripted slices
  // without an id leave no trace in the book.
  void accept_into_book(const Ordered& legs, const FakeSlice& s) {
    if (!simulate || !s.order_id) return;
    // A script may name a leg the batch does not have; an empty leg then stands in, and the order
    // keeps default fields.
    const Ordered& leg = s.source_index < legs.size() ? legs[s.source_index] : Ordered();
    add_sim_order(*s.order_id, book_order_of(leg, s.quantity));
  }

  // `delta` filled units of `o` into the rows of its token.
  void move_positions(const BookOrder& o, std::int64_t delta) {
    // Rows are matched by token alone, not by product or exchange, so all rows sharing the token
    // move. No row is created when none matches. Selling 50 against a net 75 leaves net 25 and
    // adds 50 to sell_qty; averages and amounts stay as they were.
    for (Json& row : rows) {
      if (!row.is_object()) continue;
      auto id = row.find("exchange_instrument_id");
      if (id == row.end() || !id->is_number() || id->get<std::uint64_t>() != o.token) continue;
      row["net_qty"] = row.value("net_qty", std::int64_t{0}) + (o.buy ? delta : -delta);
      const char* side = o.buy ? "buy_qty" : "sell_qty";
      row[side] = row.value(side, std::int64_t{0}) + delta;
    }
  }

  // --- back end routes (the lock held)

  net::Response market_status() const {
    Json body = Json::object();
    body["success"] = true;
    body["logged_in"] = logged_in;
    body["ws_connected"] = market_connected;
    body["ready"] = true;
    if (broker == LocalApiBroker::Kotak) {
      body["user_id"] = user_id;
      body["instrument_count"] = 1;
      body["has_subscriptions"] = false;
      body["market_status"] = "open";
    } else {
      // An empty user id is sent as null here, whereas the Kotak branch sends the empty string.
      body["user_id"] = user_id.empty() ? Json() : Json(user_id);
    }
    return json_response(200, body);
  }

  net::Response health() const {
    Json body = Json::object();
    body["success"] = true;
    if (broker == LocalApiBroker::Kotak) {
      body["connected"] = trading_connected;
      body["market_feed_connected"] = market_connected;
    } else {
      body["ws_connected"] = trading_connected;
      body["logged_in"] = logged_in;
      body["positions_synced"] = synced;
      body["error"] = nullptr;
    }
    if (is_dhan_or_fyers(broker)) {
      // Count and list come from the same vector under the same lock, so they agree with each
      // other and with what refresh will demand.
      body["pending_unknown"] = held.size();
      body["pending_unknown_ids"] = held;
    }
    return json_response(200, body);
  }

  // When logged out, Kotak still answers 200 with success false, while the others answer with the
  // back end's unauthorized error. A client therefore has to look at the body for one and at the
  // status for the others.
  net::Response positions() const {
    if (!logged_in) {
      if (broker == LocalApiBroker::Kotak) return json_response(200, Json{{"success", false}});
      return zerodha_backend::error::api_error_response(ApiError::unauthorized());
    }
    if (broker == LocalApiBroker::Kotak) {
      // The Kotak back end answers only a synchronised book; `synced` is the front door's.
      return json_response(200,
                           Json{{"data", rows}, {"positions_revision", 1}, {"success", synced}});
    }
    return json_response(200, Json{{"error", nullptr},
                                   {"positions", rows},
                                   {"success", true},
                                   {"synced", synced},
                                   {"synchronizing", false}});
  }

  // Releases the hold on unknown outcomes. Zerodha clears it unconditionally; Dhan and Fyers clear
  // it only when each held id is among the reviewed ones. The answer is the positions reply, so
  // one call both clears and reloads.
  net::Response refresh(const net::Request& req) {
    if (broker == LocalApiBroker::Zerodha) {
      held.clear();  // the refresh reconciles the book and releases the unknown placements
      return positions();
    }
    const std::string who = broker_name(broker);
    // A body that does not parse is treated like one without the member.
    auto body = foundation::json::parse(req.body);
    const Json* reviewed =
        body ? foundation::json::find_member(*body, "reviewed_correlations") : nullptr;
    const std::string changed = "The " + who +
                                " uncertain order hold changed. Refresh and review the new "
                                "orders before clearing it.";
    std::vector<std::string> ids;
    // Dhan insists on the list even when nothing is held. Fyers may leave it out, which then
    // succeeds only if no id is held.
    if (broker == LocalApiBroker::Dhan && (!reviewed || !reviewed->is_array())) {
      return route_error(400,
                         "Refresh and review Dhan orders before clearing an uncertain order hold");
    }
    // Only Fyers can get here with a list of the wrong type, since the check above has already
    // answered Dhan.
    if (reviewed && !reviewed->is_array()) {
      return route_error(400, "Invalid reviewed Fyers correlation IDs");
    }
    if (reviewed) {
      for (const auto& id : *reviewed) {
        if (!id.is_string()) return route_error(400, "Invalid reviewed " + who + " correlation ID");
        ids.push_back(id.get<std::string>());
      }
    }
    // All or nothing: with a and b held, a review of a alone is refused and both stay held, while
    // a review of a, b and c clears both. The extra id is ignored.
    for (const auto& id : held) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return route_error(400, changed);
    }
    held.clear();
    return positions();
  }

  // Lists the records set by the test first, then the simulated orders in the order they were
  // placed. An order with any visibility other than BookAndHistory is left out here, though
  // history may still show it.
  net::Response order_book() const {
    Json listed = orders;
    for (const SimOrder& o : book) {
      if (o.visibility == Visibility::BookAndHistory) listed.push_back(o.record);
    }
    if (broker == LocalApiBroker::Kotak) {
      return json_response(200, Json{{"data", std::move(listed)}, {"success", true}});
    }
    return json_response(200, Json{{"orders", std::move(listed)}, {"success", true}});
  }

  net::Response history(std::string_view path) const {
    // The route is registered by this prefix, so cutting its length off is in range.
    // "/api/trading/orders/123/history" becomes "123/history" here and "123" two lines down.
    std::string_view id = path.substr(kHistoryPrefix.size());
    if (!id.ends_with("/history")) return net::Response::empty(404);
    id.remove_suffix(std::string_view("/history").size());
    auto it = histories.find(std::string(id));
    // An unknown id answers 200 with an empty list, not 404.
    Json records = it != histories.end() ? it->second : Json::array();
    for (const SimOrder& o : book) {
      if (o.id != id) continue;
      // A simulated order replaces a history set under the same id. Nowhere hides its records, but
      // the reply is still a success.
      records = o.visibility == Visibility::Nowhere ? Json::array() : o.history;
      // Kotak's history reply carries its records one level down.
      if (broker == LocalApiBroker::Kotak) records = Json{{"data", std::move(records)}};
    }
    return json_response(200, Json{{"data", std::move(records)}, {"success", true}});
  }

  // Both query values must match a stored pair exactly. A parameter left out counts as an empty
  // string, and the last one wins if it is repeated.
  net::Response chain(const net::Request& req) const {
    std::string underlying;
    std::string expiry;
    for (const auto& [k, v] : net::parse_query(req.query().value_or(""))) {
      if (k == "underlying") underlying = v;
      if (k == "expiry") expiry = v;
    }
    auto it = chains.find({underlying, expiry});
    if (it == chains.end()) return route_error(404, "Option chain not found");
    return json_response(200, it->second);
  }

  // The legs cut into slices: (source index, quantity) in leg order.
  std::vector<std::pair<std::uint64_t, std::int64_t>> default_slices(const Ordered& legs) const {
    std::vector<std::pair<std::uint64_t, std::int64_t>> out;
    for (std::size_t i = 0; i < legs.size(); ++i) {
      std::int64_t remaining = 0;
      // A leg without an integer quantity keeps 0 and yields no slice, as does a zero or negative
      // quantity.
      if (legs[i].is_object()) {
        auto q = legs[i].find("quantity");
        if (q != legs[i].end() && q->is_number_integer()) remaining = q->get<std::int64_t>();
      }
      while (remaining > 0) {
        // With a freeze of 1800, a quantity of 4000 becomes 1800, 1800 and 400. The size is above
        // zero whichever branch is taken, so the loop ends.
        const std::int64_t size = freeze > 0 ? std::min(freeze, remaining) : remaining;
        out.emplace_back(i, size);
        remaining -= size;
      }
    }
    return out;
  }

  // accepted is the state word given to derived slices: "accepted" for the Kite style,
  // "acknowledged" for Kotak. Scripted slices keep their own words.
  std::vector<FakeSlice> slices_of(const Ordered& legs, std::string_view accepted) {
    // The exchange empties the script as it is read, so the batch after this one goes back to
    // derived slices.
    if (script) return std::exchange(script, std::nullopt).value();
    std::vector<FakeSlice> out;
    for (auto [source, quantity] : default_slices(legs)) {
      FakeSlice s;
      s.source_index = source;
      s.state = std::string(accepted);
      // The first id is 260000000000001. Each slice is an order of its own, so a leg cut in three
      // uses three ids.
      s.order_id = std::to_string(260'000'000'000'000ULL + next_number++);
      s.quantity = quantity;
      out.push_back(std::move(s));
    }
    return out;
  }

  // What the back end of Zerodha (and, in the same outcome form, Dhan and Fyers) answers.
  net::Response kite_style_batch(const Ordered& legs) {
    std::vector<zx::SliceRecord> records;
    // Numbers the slices within each leg: source indexes 0, 0, 1 get slice numbers 0, 1, 0.
    std::map<std::uint64_t, std::uint64_t> slice_of;
    for (const FakeSlice& s : slices_of(legs, "accepted")) {
      const std::uint64_t slice = slice_of[s.source_index]++;
      if (s.state == "accepted" && s.order_id) {
        records.push_back(
            zx::accepted_record(s.source_index, slice, s.quantity, s.quantity, 0, *s.order_id));
        accept_into_book(legs, s);
        continue;
      }
      if (s.state == "unknown") {
        records.push_back(
            zx::failed_record(s.source_index, slice, s.quantity, ApiError::unknown_outcome()));
        // A held entry makes the next batch fail until it is released. Without an order id the
        // name comes from the record count, which already includes this slice, so an unknown first
        // slice is held as "slice-1".
        held.push_back(s.order_id.value_or("slice-" + std::to_string(records.size())));
        continue;
      }
      // Every other state lands here, including "accepted" without an order id, and is reported as
      // a broker rejection with the script's error text.
      records.push_back(zx::failed_record(s.source_index, slice, s.quantity,
                                          ApiError::broker(400, "InputException", s.error)));
    }
    return net::Response::json(200, zx::batch_outcome_json(zx::summarize_order_batch(records)));
  }

  net::Response kotak_batch(const Ordered& body) {
    const Ordered& legs = body.at("orders");
    auto first = body.find("cancel_all_orders_first");
    // Returns before slices_of runs, so nothing is placed and a waiting script is kept for the
    // next batch. The request must ask for the cancellation with a real boolean true; other values
    // are ignored.
    if (first != body.end() && first->is_boolean() && first->get<bool>() && cancel_incomplete) {
      return json_response(200,
                           Json{{"error", std::string(kotak::trading::batch::kCancelAllIncomplete)},
                                {"success", false}});
    }
    kotak::trading::batch::KotakBatchTally tally;
    for (const FakeSlice& s : slices_of(legs, "acknowledged")) {
      kotak::trading::batch::KotakBatchLeg leg;
      leg.source_index = s.source_index;
      leg.order.qt = std::to_string(s.quantity);
      // Both words count as success, so one script can serve either broker style. A missing order
      // id is sent as null and the slice does not enter the simulated book.
      if (s.state == "acknowledged" || s.state == "accepted") {
        Json reply = {
            {"nOrdNo", s.order_id ? Json(*s.order_id) : Json()}, {"stCode", 200}, {"stat", "Ok"}};
        tally.results.push_back(
            kotak::trading::batch::kotak_batch_answered_entry(leg, std::move(reply), s.order_id));
        accept_into_book(legs, s);
        continue;
      }
      // An unknown outcome is only reported here; unlike kite_style_batch, it adds nothing to
      // held, so the next Kotak batch is not blocked.
      const auto error = s.state == "unknown" ? kotak::KotakError::unknown_outcome(s.error)
                                              : kotak::KotakError::rejected(s.error);
      tally.results.push_back(kotak::trading::batch::kotak_batch_failed_entry(leg, error, false));
    }
    return json_response(200, kotak::trading::batch::kotak_batch_reply(std::move(tally)));
  }

  // The refusals come before any slice is taken, so a refused batch uses up neither the script nor
  // order numbers. For Zerodha the order is leg count, then hold, then slice count, and this
  // decides which error a batch with several problems gets.
  net::Response batch(const Ordered& body) {
    const Ordered& legs = body.at("orders");
    switch (broker) {
      case LocalApiBroker::Zerodha:
        if (legs.empty() || legs.size() > zx::kMaxBatchLegs) {
          return zerodha_backend::error::api_error_response(
              ApiError::input(std::string(kZerodhaLegs)));
        }
        if (!held.empty()) {
          return zerodha_backend::error::api_error_response(
              ApiError::sync(std::string(kZerodhaUnknown)));
        }
        // A waiting script skips the slice limit, since its slices replace those derived from the
        // legs.
        if (!script && default_slices(legs).size() > zx::kMaxBatchSlices) {
          return zerodha_backend::error::api_error_response(
              ApiError::input(std::string(kZerodhaSlices)));
        }
        return kite_style_batch(legs);
      case LocalApiBroker::Kotak:
        return kotak_batch(body);
      case LocalApiBroker::Dhan:
      case LocalApiBroker::Fyers:
        // Dhan and Fyers check only the hold; the leg and slice limits above belong to Zerodha.
        if (!held.empty()) {
          return route_error(400, "A " + broker_name(broker) +
                                      " order outcome is unknown. Reconcile the order book "
                                      "before sending more orders.");
        }
        return kite_style_batch(legs);
    }
    // The switch has no default; this answers a broker value outside the four cases.
    return net::Response::empty(500);
  }
};

namespace {

using BackEnd = std::function<net::Response(FakeLocalApi::State&, const net::Request&,
                                            const Ordered* order_body)>;

// The front door around one back-end route: the session gate, the order-body checks, then the
// back end, then the shaping of its 2xx JSON reply.
FakeReply front_door(FakeLocalApi::State& s, const net::Request& received, const BackEnd& route) {
  // A copy, because the gate removes the session header from the request it admits.
  net::Request req = received;
  desktop_gateway::SessionGateState gate;
  gate.token = s.token;
  // Comes first, so a refused request reaches neither the hook nor the recorded batches.
  if (auto refusal = desktop_gateway::admit_session(gate, req)) return fake_reply(*refusal);
  std::function<void(const net::Request&)> hook;
  {
    // The hook is copied under the lock and called outside it, so it can call the fake's own
    // members, such as settle_order, without a deadlock. It runs before the order checks and the
    // back end, so what it changes shows in this very reply.
    std::lock_guard lk(s.mu);
    hook = s.request_hook;
  }
  if (hook) hook(req);

  const std::string path(req.path());
  std::optional<Ordered> order_body;
  if (api::is_order_request(req.method, path)) {
    // The size is checked before parsing, so an oversized body is answered as too large even when
    // it is not valid JSON.
    if (req.body.size() > api::kMaxOrderBodyBytes) {
      return fake_reply(api::front_error_response(400, api::kOrderTooLargeText));
    }
    auto parsed = foundation::json::parse_ordered(req.body);
    if (!parsed) return fake_reply(api::front_error_response(400, api::kInvalidOrderJsonText));
    // A client_id of null is let through; any other value is refused.
    if (parsed->is_object() && parsed->contains("client_id") && !(*parsed)["client_id"].is_null()) {
      return fake_reply(api::front_error_response(400, api::kClientIdText));
    }
    // Works on the parsed body itself; that same object is recorded and handed to the back end
    // below.
    if (auto ok = api::normalize_orders(s.broker, path, *parsed); !ok) {
      return fake_reply(api::front_error_response(400, ok.error()));
    }
    order_body = std::move(*parsed);
  }

  net::Response reply;
  {
    std::lock_guard lk(s.mu);
    // Recorded before the route runs, so batches() includes those the back end then refuses, for
    // example because of a hold, but not those the checks above turned away.
    if (order_body) s.batches.push_back(foundation::json::write(*order_body));
    // The route runs with the lock held, as State's members require. The body pointer is null for
    // requests that are not orders, so only handlers of order routes may dereference it.
    reply = route(s, req, order_body ? &*order_body : nullptr);
  }
  const bool success = reply.status >= 200 && reply.status <= 299;
  // Error replies go out as the back end wrote them; only a 2xx reply is shaped.
  if (success && api::needs_shaping(s.broker, path, req.method, false)) {
    // The ordered parse keeps the members in the order the back end wrote them. A body that does
    // not parse is passed on unchanged.
    if (auto parsed = foundation::json::parse_ordered(reply.body)) {
      api::shape_response(s.broker, path, req.method, false, *parsed);
      reply.body = foundation::json::write(*parsed);
    }
  }
  return fake_reply(reply);
}

}  // namespace

// Loads the broker's sample orders and history, then registers the routes and the stream. The
// handlers capture the shared State and not this object, so the state lives as long as they do.
FakeLocalApi::FakeLocalApi(LocalApiBroker broker, std::string token,
                           std::shared_ptr<const rt::Clock> clock)
    : s_(std::make_shared<State>()), server_(std::make_unique<FakeServer>()) {
  s_->broker = broker;
  s_->token = std::move(token);
  s_->clock = std::move(clock);
  if (broker == LocalApiBroker::Kotak) {
    s_->orders =
        read_fixture(HZ_KOTAK_FIXTURES_DIR "/order_book.json").value("data", Json::array());
    const Json history = read_fixture(HZ_KOTAK_FIXTURES_DIR "/order_history.json");
    // The whole document is stored, not just its "data" member, because Kotak records sit one
    // level deeper in the reply; the other brokers store the bare list.
    s_->histories["250122000624384"] = history;
  } else {
    s_->orders = read_fixture(HZ_KITE_FIXTURES_DIR "/orders.json").value("data", Json::array());
    s_->histories["171229000724687"] =
        read_fixture(HZ_KITE_FIXTURES_DIR "/order_info.json").value("data", Json::array());
  }

  // Wraps a State member in front_door. The lambda uses this only while the constructor runs; what
  // it registers holds s_ and the handler.
  auto route = [this](std::string method, std::string path, BackEnd handler) {
    server_->on(std::move(method), std::move(path),
                [s = s_, handler = std::move(handler)](const net::Request& req) {
                  return front_door(*s, req, handler);
                });
  };
  route("GET", "/api/market/status",
        [](State& s, const net::Request&, const Ordered*) { return s.market_status(); });
  route("GET", "/api/trading/health",
        [](State& s, const net::Request&, const Ordered*) { return s.health(); });
  route("GET", "/api/trading/positions",
        [](State& s, const net::Request&, const Ordered*) { return s.positions(); });
  // Answers from the same rows as the route above, so here the two cannot differ.
  route("GET", "/api/trading/positions/local",
        [](State& s, const net::Request&, const Ordered*) { return s.positions(); });
  route("GET", "/api/trading/orders",
        [](State& s, const net::Request&, const Ordered*) { return s.order_book(); });
  route("GET", "/api/market/option-chain/contracts",
        [](State& s, const net::Request& req, const Ordered*) { return s.chain(req); });
  route("POST", "/api/market/pins", [](State&, const net::Request&, const Ordered*) {
    return json_response(200, Json{{"success", true}});
  });
  // Dereferences the body without a test, so api::is_order_request must go on recognising this
  // method and path.
  route("POST", "/api/trading/orders",
        [](State& s, const net::Request&, const Ordered* body) { return s.batch(*body); });
  // Kotak has no refresh route, and State::refresh relies on that: it would take Kotak for Fyers.
  if (broker != LocalApiBroker::Kotak) {
    route("POST", "/api/trading/positions/refresh",
          [](State& s, const net::Request& req, const Ordered*) { return s.refresh(req); });
  }
  // The prefix ends in a slash, so the plain order list path does not fall under it.
  server_->on_prefix("GET", std::string(kHistoryPrefix), [s = s_](const net::Request& req) {
    return front_door(*s, req, [](State& st, const net::Request& r, const Ordered*) {
      return st.history(r.path());
    });
  });

  FakeSocketScript script;
  script.stall_for = [s = s_](const net::Request&) {
    std::lock_guard lk(s->mu);
    // Counted whether or not the attempt is then stalled, so a test can see a client retry against
    // a dead stream.
    ++s->stream_attempts;
    return s->stall_stream;
  };
  // The session gate goes first: an upgrade it turns away gets the gate's status even when a test
  // has set another one with refuse_stream. The gate works on a copy, as in front_door.
  script.refuse_for = [s = s_](const net::Request& received) {
    net::Request req = received;
    desktop_gateway::SessionGateState gate;
    gate.token = s->token;
    if (auto refusal = desktop_gateway::admit_session(gate, req)) return refusal->status;
    std::lock_guard lk(s->mu);
    return s->refuse_stream;
  };
  // The relay's snapshot of the market channel opens with the feed's connection state.
  script.on_accept = [s = s_](const net::Request&, const net::WebSocket& ws) {
    bool connected = false;
    {
      std::lock_guard lk(s->mu);
      // Read under the lock and sent after it is released, so a slow socket does not hold up the
      // routes.
      connected = s->market_connected;
    }
    const Json envelope = broker_core::events::event_envelope(
        "connection_status", broker_core::events::connection_status_data(connected), *s->clock);
    (void)ws.try_send(net::Message::text(foundation::json::write(envelope)));
  };
  server_->on_socket(std::string(kMarketStream), std::move(script));
}

FakeLocalApi::~FakeLocalApi() = default;

std::uint16_t FakeLocalApi::port() const {
  return server_->port();
}

// Returned by reference without a lock, which is sound because the token does not change after
// construction. The reference is good for as long as the state lives.
const std::string& FakeLocalApi::token() const {
  return s_->token;
}

LocalApiBroker FakeLocalApi::broker() const {
  return s_->broker;
}

FakeServer& FakeLocalApi::server() {
  return *server_;
}

void FakeLocalApi::set_account(std::string user_id, bool logged_in) {
  std::lock_guard lk(s_->mu);
  s_->user_id = std::move(user_id);
  s_->logged_in = logged_in;
}

// Changes what the status and health routes and the greeting of new streams report. Streams
// already open are told nothing; use push_event for that.
void FakeLocalApi::set_feeds(bool market_connected, bool trading_connected) {
  std::lock_guard lk(s_->mu);
  s_->market_connected = market_connected;
  s_->trading_connected = trading_connected;
}

// Replaces all rows. Fills of simulated orders settled later are applied to the new rows, and
// earlier fills are not applied again.
void FakeLocalApi::set_positions(Json rows, bool synced) {
  std::lock_guard lk(s_->mu);
  s_->rows = std::move(rows);
  s_->synced = synced;
}

// Builds a row in the broker's format but does not store it; pass it on through set_positions. It
// takes no lock, as it reads only the broker and the clock.
Json FakeLocalApi::row(const FakePosition& p) const {
  // The amount uses the size of the position without its sign. A net of -50 at 120 gives sold 50,
  // sell_amount 6000 and net_amount -6000, with the buy side zero; a flat position leaves both
  // sides zero.
  const double value = p.average * static_cast<double>(p.net_qty < 0 ? -p.net_qty : p.net_qty);
  const std::int64_t bought = p.net_qty > 0 ? p.net_qty : 0;
  const std::int64_t sold = p.net_qty < 0 ? -p.net_qty : 0;
  if (s_->broker == LocalApiBroker::Kotak) {
    kotak::market::routes::PositionRow r;
    r.account_id = p.account_id;
    r.trading_symbol = p.symbol;
    r.exchange_segment = p.segment;
    r.exchange_instrument_id = p.token;
    r.instrument_token = std::to_string(p.token);
    r.product_type = p.product;
    r.market_lot = p.lot;
    r.multiplier = 1;
    r.buy_qty = bought;
    r.sell_qty = sold;
    r.buy_avg = bought > 0 ? p.average : 0.0;
    r.sell_avg = sold > 0 ? p.average : 0.0;
    r.net_qty = p.net_qty;
    r.buy_amount = bought > 0 ? value : 0.0;
    r.sell_amount = sold > 0 ? value : 0.0;
    r.net_amount = r.buy_amount - r.sell_amount;
    r.bep = p.average;
    r.entry_price = p.average;
    r.last_updated = s_->clock->now();
    kotak::market::routes::InstrumentDescriptor d;
    d.strike = p.strike;
    d.optionType = p.option_type;
    d.expiry = p.expiry;
    d.underlying = p.underlying;
    d.instrumentType = "OPTIDX";
    r.instrument = d;
    return kotak::market::routes::kotak_position_row_json(r);
  }
  // The members of the Zerodha back end's position rows.
  Json row = Json::object();
  row["account_id"] = p.account_id;
  row["trading_symbol"] = p.symbol;
  row["exchange_segment"] = p.segment;
  row["exchange_instrument_id"] = p.token;
  row["product_type"] = p.product;
  row["market_lot"] = p.lot;
  row["instrument"] = {{"expiry", p.expiry},        {"instrumentType", "NFO-OPT"},
                       {"lot_size", p.lot},         {"optionType", p.option_type},
                       {"strike", p.strike},        {"tick_size", 0.05},
                       {"underlying", p.underlying}};
  row["multiplier"] = 1.0;
  row["buy_qty"] = bought;
  row["sell_qty"] = sold;
  row["buy_avg"] = bought > 0 ? p.average : 0.0;
  row["sell_avg"] = sold > 0 ? p.average : 0.0;
  row["buy_amount"] = bought > 0 ? value : 0.0;
  row["sell_amount"] = sold > 0 ? value : 0.0;
  row["net_qty"] = p.net_qty;
  row["net_amount"] = (bought > 0 ? value : 0.0) - (sold > 0 ? value : 0.0);
  row["bep"] = p.average;
  // The last price equals the average, which agrees with the profit fields set to zero below.
  row["last_price"] = p.average;
  row["entry_price"] = p.average;
  row["realized_mtm"] = 0.0;
  row["unrealized_mtm"] = 0.0;
  row["mtm"] = 0.0;
  row["last_updated"] =
      foundation::time::format_rfc3339(s_->clock->now(), foundation::time::Offset::Utc);
  return row;
}

// Replaces only the listed records; simulated orders are kept apart and still follow them in the
// order book reply.
void FakeLocalApi::set_orders(Json records) {
  std::lock_guard lk(s_->mu);
  s_->orders = std::move(records);
}

void FakeLocalApi::set_history(std::string order_id, Json records) {
  std::lock_guard lk(s_->mu);
  s_->histories[std::move(order_id)] = std::move(records);
}

void FakeLocalApi::set_chain(std::string underlying, std::string expiry, Json reply) {
  std::lock_guard lk(s_->mu);
  s_->chains[{std::move(underlying), std::move(expiry)}] = std::move(reply);
}

// Replaces a script that is still waiting. An empty list is a script too: the next batch then
// yields no slices at all instead of derived ones.
void FakeLocalApi::script_next_batch(std::vector<FakeSlice> slices) {
  std::lock_guard lk(s_->mu);
  s_->script = std::move(slices);
}

// Applies to derived slices only; zero or a negative value turns the slicing off.
void FakeLocalApi::set_freeze_quantity(std::int64_t quantity) {
  std::lock_guard lk(s_->mu);
  s_->freeze = quantity;
}

// Replaces the whole list, so passing an empty one lifts the hold. For Dhan and Fyers these are
// the ids a refresh has to name.
void FakeLocalApi::hold_unknown_outcome(std::vector<std::string> ids) {
  std::lock_guard lk(s_->mu);
  s_->held = std::move(ids);
}

// Matters only to a Kotak batch that asks to cancel all orders first, and stays in force until it
// is set back.
void FakeLocalApi::set_cancel_all_incomplete(bool incomplete) {
  std::lock_guard lk(s_->mu);
  s_->cancel_incomplete = incomplete;
}

std::vector<std::string> FakeLocalApi::batches() const {
  std::lock_guard lk(s_->mu);
  return s_->batches;
}

void FakeLocalApi::fail_next(std::string method, std::string path, FakeReply reply) {
  server_->enqueue(std::move(method), std::move(path), std::move(reply));
}

// Yields the count that push_frame reports. The event is wrapped in the same envelope form as the
// greeting of a new stream.
std::size_t FakeLocalApi::push_event(std::string event, Json data,
                                     std::optional<rt::SystemTime> ts) {
  Json envelope;
  if (ts) {
    // A clock standing at ts stamps the envelope with that time, so a test can send old or future
    // events without touching the fake's own clock.
    const rt::ManualClock at(*ts);
    envelope = broker_core::events::event_envelope(event, std::move(data), at);
  } else {
    envelope = broker_core::events::event_envelope(event, std::move(data), *s_->clock);
  }
  return push_frame(net::Message::text(foundation::json::write(envelope)));
}

std::size_t FakeLocalApi::push_frame(const net::Message& message) {
  return server_->push(kMarketStream, message);
}

void FakeLocalApi::drop_stream() {
  server_->drop_sockets(kMarketStream);
}

// Looked up at each upgrade, so streams already open are not affected.
void FakeLocalApi::refuse_stream(int status) {
  std::lock_guard lk(s_->mu);
  s_->refuse_stream = status;
}

void FakeLocalApi::stall_stream(bool stall) {
  std::lock_guard lk(s_->mu);
  s_->stall_stream = stall;
}

std::size_t FakeLocalApi::live_streams() const {
  return server_->live_sockets(kMarketStream);
}

bool FakeLocalApi::wait_for_streams(std::size_t n, std::chrono::milliseconds limit) const {
  return server_->wait_for_sockets(kMarketStream, n, limit);
}

std::size_t FakeLocalApi::stream_attempts() const {
  std::lock_guard lk(s_->mu);
  return s_->stream_attempts;
}

// --- The simulated book -----------------------------------------------------------------------

void FakeLocalApi::simulate_book(bool on) {
  // Decides only whether accepted batch slices enter the book. Turning it off keeps the orders
  // already there, and place_book_order works either way.
  std::lock_guard lk(s_->mu);
  s_->simulate = on;
}

// In the order of placement, so a test can pair the ids with the slices it sent.
std::vector<std::string> FakeLocalApi::book_order_ids() const {
  std::lock_guard lk(s_->mu);
  std::vector<std::string> out;
  for (const auto& o : s_->book) out.push_back(o.id);
  return out;
}

// filled is the running total, not the amount of this step. For an order of 100, settling at 40
// moves the position by 40, and settling at 100 then moves it by another 60. The same total again
// is allowed, which changes the status without a fill.
bool FakeLocalApi::settle_order(std::string_view id, std::string_view status, std::int64_t filled,
                                double average) {
  std::lock_guard lk(s_->mu);
  State::SimOrder* o = s_->sim_order(id);
  // A fill total cannot shrink or pass the order's quantity; such a call, or an unknown id,
  // returns false and changes nothing.
  if (!o || filled < o->applied || filled > o->order.quantity) return false;
  o->record = s_->sim_record(*o, status, filled, average);
  o->history.push_back(o->record);
  // Must come before applied is updated, since the step is the difference from the old total.
  // Record, history and rows change under one lock, so no request sees half of a fill.
  s_->move_positions(o->order, filled - o->applied);
  o->applied = filled;
  return true;
}

// Adds an open order as if it had been placed outside the client's own batches; it does not appear
// in batches() and moves no position until it is settled.
std::string FakeLocalApi::place_book_order(const BookOrder& order) {
  std::lock_guard lk(s_->mu);
  std::string id = std::to_string(260'000'000'000'000ULL + s_->next_number++);
  s_->add_sim_order(id, order);
  return id;
}

void FakeLocalApi::set_order_visibility(std::string_view id, Visibility visibility) {
  std::lock_guard lk(s_->mu);
  // An unknown id is ignored without notice. Only what the replies show changes; the order can
  // still be settled while hidden.
  if (State::SimOrder* o = s_->sim_order(id)) o->visibility = visibility;
}

// --- Hooks for tests of the clearing of unknown outcomes ------------------------------------

void FakeLocalApi::on_request(std::function<void(const net::Request&)> hook) {
  // Replaces the earlier hook, and an empty function removes it. A request that has already copied
  // the old hook still runs it.
  std::lock_guard lk(s_->mu);
  s_->request_hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// What the automation runtime loop's tests script and read: standing replies of the contracts
// route per pair, a pins route that refuses, the request record.

namespace {

// This path and the next must stay equal to the literals in the constructor, because
// install_loop_routes registers those same routes anew.
constexpr std::string_view kContractsPath = "/api/market/option-chain/contracts";
constexpr std::string_view kPinsPath = "/api/market/pins";
constexpr std::string_view kPinsRefused = "Instrument subscription refused";

}  // namespace

// Has a mutex of its own, apart from State::mu. The two are not held together: the handlers let
// this one go before they enter front_door.
struct FakeLocalApi::LoopScript {
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, FakeReply> chain_replies;
  bool refuse_pins = false;
};

// make_shared needs the complete type, so this has to stand after the definition above.
std::shared_ptr<FakeLocalApi::LoopScript> FakeLocalApi::new_loop_script() {
  return std::make_shared<LoopScript>();
}

// Registers handlers that look into the script at the time of each request, so later changes to
// the script take effect without new handlers. It is run by each setter of the script, after that
// setter has released the lock.
void FakeLocalApi::install_loop_routes() {
  server_->on(
      "GET", std::string(kContractsPath), [s = s_, loop = loop_](const net::Request& received) {
        net::Request req = received;
        desktop_gateway::SessionGateState gate;
        gate.token = s->token;
        // Checked here as well because a scripted reply does not go through front_door; without
        // this a request with no valid session would receive it.
        if (auto refusal = desktop_gateway::admit_session(gate, req)) {
          return fake_reply(*refusal);
        }
        std::pair<std::string, std::string> key;
        for (const auto& [k, v] : net::parse_query(req.query().value_or(""))) {
          if (k == "underlying") key.first = v;
          if (k == "expiry") key.second = v;
        }
        {
          std::lock_guard lk(loop->mu);
          auto it = loop->chain_replies.find(key);
          // Returned as it stands, without the request hook and without shaping, so the script
          // must hold the final form of the reply. It is not used up and serves each later request
          // for the pair.
          if (it != loop->chain_replies.end()) return it->second;
        }
        // The original request: the gate above has already taken its session header.
        return front_door(*s, received, [](State& st, const net::Request& r, const Ordered*) {
          return st.chain(r);
        });
      });
  server_->on("POST", std::string(kPinsPath), [s = s_, loop = loop_](const net::Request& req) {
    bool refuse = false;
    {
      std::lock_guard lk(loop->mu);
      // Copied out so that the lock is free before front_door takes the other one; the route then
      // works with the value this request began with.
      refuse = loop->refuse_pins;
    }
    return front_door(*s, req, [refuse](State&, const net::Request&, const Ordered*) {
      // The refusal passes through front_door, so the session gate and the request hook still
      // apply to it.
      return refuse ? route_error(400, kPinsRefused) : json_response(200, Json{{"success", true}});
    });
  });
}

// Keeps the reply for the pair until it is replaced; nullopt removes it, and requests for the pair
// then fall back to what set_chain stored, or to the 404.
void FakeLocalApi::set_chain_reply(std::string underlying, std::string expiry,
                                   std::optional<FakeReply> reply) {
  {
    std::lock_guard lk(loop_->mu);
    std::pair<std::string, std::string> key{std::move(underlying), std::move(expiry)};
    if (reply) {
      loop_->chain_replies[std::move(key)] = std::move(*reply);
    } else {
      loop_->chain_replies.erase(key);
    }
  }
  install_loop_routes();
}

void FakeLocalApi::refuse_pins(bool refuse) {
  {
    std::lock_guard lk(loop_->mu);
    loop_->refuse_pins = refuse;
  }
  install_loop_routes();
}

std::vector<FakeLocalApi::RecordedRequest> FakeLocalApi::requests() const {
  std::vector<RecordedRequest> out;
  for (const net::Request& r : server_->requests()) {
    // Stream upgrades are left out, so the list holds plain API calls only; stream_attempts() is
    // the place to look for the others.
    if (r.path() == kMarketStream) continue;
    // Path and query are copied into strings of their own, so the records do not depend on the
    // request they came from.
    out.push_back(RecordedRequest{r.method, std::string(r.path()),
                                  std::string(r.query().value_or("")), r.body});
  }
  return out;
}

}  // namespace testing::fakes
