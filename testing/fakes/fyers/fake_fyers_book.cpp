/*
 * Keeps an in-memory order book, trade book and net positions, and answers the order, position,
 * trade and margin paths of a FakeFyers from them. `serve` installs the handlers; a request first
 * takes the next script queued for its path, if there is one, and is otherwise answered from the
 * model. Orders enter through `place`, and a test moves them on with `fill`, `cancel` or `modify`;
 * a fill also writes a trade and updates a position. Copies of the book share one State behind one
 * mutex, so a change made through the test's object shows in the handlers' next replies. The mutex
 * is not recursive, so the code takes care over which callbacks run while it is held.
 */
#include "testing/fakes/fyers/fake_fyers_book.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace testing::fakes::fyers {

using nlohmann::json;

namespace {

// One queued action for one request: `before_next` sets `step`, `answer_next` sets `reply`.
// `keep_body` matters only with a reply, and asks for the model's body and headers under the
// scripted reply's other settings.
struct Script {
  std::function<void(FakeFyersBook&)> step;
  std::optional<FakeReply> reply;
  bool keep_body = false;
};

// `fill`, `cancel` and `modify` accept an order only while its status is kOpen; a partly filled
// order keeps that status until its whole quantity is done.
constexpr int kOpen = 6;
constexpr int kFilled = 2;
constexpr int kCancelled = 1;
constexpr int kNse = 10;

// A missing or non-numeric field reads as 0 instead of throwing, which matters for records a test
// has edited and for request bodies. A fractional number loses its fraction: 2.9 reads as 2.
std::int64_t whole(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

double number(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The average of `qty_before` at `avg` and `qty` at `price`.
double averaged(std::int64_t qty_before, double avg, std::int64_t qty, double price) {
  // For example, 10 at 100 and then 30 at 104 give (1000 + 3120) / 40 = 103. A zero total gives
  // 0.0 instead of dividing by zero.
  const auto total = qty_before + qty;
  return total == 0 ? 0.0
                    : (static_cast<double>(qty_before) * avg + static_cast<double>(qty) * price) /
                          static_cast<double>(total);
}

// An order's `id` as text: Fyers writes it as a text, a test may make it a number.
std::string json_id(const json& record) {
  auto it = record.find("id");
  if (it == record.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // `dump` writes the integer 42 as the text 42, so it compares equal to the same id given as a
  // string. Other types yield an empty id, which the PATCH and DELETE handlers refuse.
  if (it->is_number_integer()) return it->dump();
  return {};
}

// The `id` query parameter of a call (order ids need no decoding).
std::optional<std::string> query_id(const FyersRestCall& call) {
  if (!call.query) return std::nullopt;
  std::string_view rest = *call.query;
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    // The match is on the start of a whole pair, so in "grid=5&id=7" the first pair is passed over
    // and the result is "7". The first `id` wins.
    if (pair.starts_with("id=")) return std::string(pair.substr(3));
    // The last pair must end the loop here: npos + 1 wraps to 0, so `remove_prefix` would drop
    // nothing and the loop would never finish.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

// `mu` guards the books, counters, scripts and settings below it. The id counters only grow, so
// ids made from them do not repeat within one book.
struct FakeFyersBook::State {
  std::string client_id;
  mutable std::mutex mu;
  json orders = json::array();
  json positions = json::array();
  json trades = json::array();
  std::uint64_t next_order = 1;
  std::uint64_t next_trade = 1;
  // Keyed by path alone, as is `served`: POST, PATCH and DELETE on the order sync path draw from
  // one queue and add to one count. The transparent `std::less<>` allows lookup by string_view
  // without building a string.
  std::map<std::string, std::deque<Script>, std::less<>> scripts;
  std::map<std::string, std::size_t, std::less<>> served;
  std::function<std::optional<double>(std::string_view)> price;
  double margin_available = kFakeMarginAvailable;
};

FakeFyersBook::FakeFyersBook(std::string client_id) : s_(std::make_shared<State>()) {
  s_->client_id = std::move(client_id);
}

std::string FakeFyersBook::place(const FakeFyersOrder& order) {
  std::lock_guard lk(s_->mu);
  // The offset keeps the counter part at seven digits for the first orders: order 1 gets "2612190"
  // followed by "1000001".
  const std::string id = "2612190" + std::to_string(1'000'000 + s_->next_order++);
  json record = json::object();
  record["clientId"] = s_->client_id;
  record["id"] = id;
  record["exchange"] = kNse;
  record["symbol"] = order.symbol;
  record["qty"] = order.qty;
  record["filledQty"] = 0;
  record["remainingQuantity"] = order.qty;
  record["limitPrice"] = order.limit_price;
  record["stopPrice"] = 0;
  record["tradedPrice"] = 0;
  record["type"] = order.type;
  record["side"] = order.side;
  record["productType"] = order.product;
  record["status"] = kOpen;
  record["message"] = "";
  record["orderDateTime"] = "19-Dec-2026 09:15:00";
  record["orderValidity"] = "DAY";
  record["orderTag"] = order.tag;
  s_->orders.push_back(std::move(record));
  return id;
}

// Applies one execution to the order, the trade book and the position under a single lock, so no
// reader sees the order filled without its trade. Returns false, with nothing changed, for an
// unknown or no longer open order, a quantity below 1, or one beyond what remains.
bool FakeFyersBook::fill(std::string_view id, std::int64_t qty, double price) {
  std::lock_guard lk(s_->mu);
  auto order = std::find_if(s_->orders.begin(), s_->orders.end(),
                            [&](const json& o) { return json_id(o) == id; });
  if (order == s_->orders.end() || whole(*order, "status") != kOpen || qty < 1) return false;
  const auto filled = whole(*order, "filledQty");
  const auto ordered = whole(*order, "qty");
  // Checked before the first write. With 10 ordered and 6 filled, a fill of 5 is refused and a
  // fill of 4 completes the order.
  if (filled + qty > ordered) return false;
  (*order)["tradedPrice"] = averaged(filled, number(*order, "tradedPrice"), qty, price);
  (*order)["filledQty"] = filled + qty;
  (*order)["remainingQuantity"] = ordered - filled - qty;
  if (filled + qty == ordered) (*order)["status"] = kFilled;

  const int side = static_cast<int>(whole(*order, "side"));
  const std::string symbol = (*order)["symbol"].get<std::string>();
  const std::string product = (*order)["productType"].get<std::string>();
  json trade = json::object();
  trade["clientId"] = s_->client_id;
  trade["orderNumber"] = std::string(id);
  trade["tradeNumber"] = "T" + std::to_string(s_->next_trade++);
  trade["exchange"] = kNse;
  trade["symbol"] = symbol;
  trade["productType"] = product;
  trade["side"] = side;
  trade["tradedQty"] = qty;
  trade["tradePrice"] = price;
  trade["tradeValue"] = price * static_cast<double>(qty);
  trade["orderDateTime"] = "19-Dec-2026 09:15:01";
  s_->trades.push_back(std::move(trade));

  // A position is identified by symbol and product together, so the same symbol traded under two
  // products has two rows.
  auto row = std::find_if(s_->positions.begin(), s_->positions.end(), [&](const json& p) {
    return p.value("symbol", "") == symbol && p.value("productType", "") == product;
  });
  if (row == s_->positions.end()) {
    json fresh = {{"symbol", symbol},
                  {"productType", product},
                  {"exchange", kNse},
                  {"buyQty", 0},
                  {"sellQty", 0},
                  {"netQty", 0},
                  {"dayBuyQty", 0},
                  {"daySellQty", 0},
                  {"buyAvg", 0.0},
                  {"sellAvg", 0.0},
                  {"avgPrice", 0.0},
                  {"realized_profit", 0.0},
                  {"unrealized_profit", 0.0},
                  {"pl", 0.0},
                  {"clientId", s_->client_id}};
    s_->positions.push_back(std::move(fresh));
    // `push_back` may reallocate the array and invalidate `row`, so the iterator is taken again
    // from the end.
    row = s_->positions.end() - 1;
  }
  json& p = *row;
  // Side 1 counts as a buy and any other value as a sell.
  const char* qty_key = side == 1 ? "buyQty" : "sellQty";
  const char* day_key = side == 1 ? "dayBuyQty" : "daySellQty";
  const char* avg_key = side == 1 ? "buyAvg" : "sellAvg";
  // The average has to be updated before the quantity, since it weighs the old average by the old
  // quantity. With 10 held at 100, buying 10 at 110 gives 105; counting the new 10 first would
  // give about 103.3.
  p[avg_key] = averaged(whole(p, qty_key), number(p, avg_key), qty, price);
  p[qty_key] = whole(p, qty_key) + qty;
  p[day_key] = whole(p, day_key) + qty;
  const auto bought = whole(p, "buyQty");
  const auto sold = whole(p, "sellQty");
  p["netQty"] = bought - sold;
  // The open side supplies the price: the buy average when net long, the sell average when net
  // short, and 0 when flat.
  p["avgPrice"] = bought > sold ? number(p, "buyAvg") : sold > bought ? number(p, "sellAvg") : 0.0;
  // Only the quantity both bought and sold is realized. Buying 10 at 100 and selling 4 at 105
  // gives 4 * 5 = 20, with a net quantity of 6. `unrealized_profit` is not recomputed here, so
  // `pl` equals the realized part.
  const double realized =
      static_cast<double>(std::min(bought, sold)) * (number(p, "sellAvg") - number(p, "buyAvg"));
  p["realized_profit"] = realized;
  p["pl"] = realized;
  return true;
}

// Quantities already filled stay on the cancelled order. An unknown id and an order that is no
// longer open both give false, and the DELETE handler answers them alike.
bool FakeFyersBook::cancel(std::string_view id) {
  std::lock_guard lk(s_->mu);
  for (auto& order : s_->orders) {
    if (json_id(order) == id && whole(order, "status") == kOpen) {
      order["status"] = kCancelled;
      return true;
    }
  }
  return false;
}

// Returns 0 when applied, or the Fyers error code the PATCH handler sends: -52 for an unknown or
// not open order, -50 for an unusable change. The order is checked first, so a bad change to a
// closed order gives -52.
int FakeFyersBook::modify(std::string_view id, const json& change) {
  std::lock_guard lk(s_->mu);
  auto order = std::find_if(s_->orders.begin(), s_->orders.end(),
                            [&](const json& o) { return json_id(o) == id; });
  if (order == s_->orders.end() || whole(*order, "status") != kOpen) return -52;
  if (!change.is_object()) return -50;
  // An explicit null counts as absent, so it leaves the order's field as it was.
  auto given = [&](const char* key) {
    const auto it = change.find(key);
    return it != change.end() && !it->is_null() ? &*it : nullptr;
  };
  const auto filled = whole(*order, "filledQty");
  if (const json* qty = given("qty")) {
    // The new quantity is the order's total, not what remains, and cannot fall below what is
    // filled. With 4 filled, 3 is refused and 10 leaves 6 remaining. This is the only refusal
    // after the lookup and precedes the writes, so a refused change leaves the order untouched.
    if (!qty->is_number_integer() || qty->get<std::int64_t>() < std::max<std::int64_t>(filled, 1)) {
      return -50;
    }
    (*order)["qty"] = qty->get<std::int64_t>();
    (*order)["remainingQuantity"] = qty->get<std::int64_t>() - filled;
  }
  for (const char* key : {"limitPrice", "stopPrice", "type", "disclosedQty"}) {
    if (const json* value = given(key)) (*order)[key] = *value;
  }
  // The request calls this field `validity`, while the order record stores it as `orderValidity`.
  if (const json* validity = given("validity")) (*order)["orderValidity"] = *validity;
  return 0;
}

std::optional<json> FakeFyersBook::margin(const json& request) const {
  std::function<std::optional<double>(std::string_view)> price;
  double available = 0;
  {
    // The price callback is copied out and called after the lock is released, so it may itself use
    // the book without deadlocking.
    std::lock_guard lk(s_->mu);
    price = s_->price;
    available = s_->margin_available;
  }
  const auto legs = request.is_object() ? request.find("data") : request.end();
  if (!request.is_object() || legs == request.end() || !legs->is_array()) return std::nullopt;
  double total = 0;
  for (const auto& leg : *legs) {
    if (!leg.is_object() || !leg.contains("symbol") || !leg["symbol"].is_string()) {
      return std::nullopt;
    }
    if (!leg.contains("qty") || !leg["qty"].is_number_integer() || whole(leg, "qty") < 1) {
      return std::nullopt;
    }
    double at = number(leg, "limitPrice");
    // A leg is priced by its own positive limit price, else by the `price_by` callback, else at
    // 100. A leg of 5 at limit 200 and one of 10 with no price from either source total 1000 +
    // 1000 = 2000. The leg's side plays no part.
    if (!(at > 0))
      at = (price ? price(leg["symbol"].get<std::string>()) : std::nullopt).value_or(100.0);
    total += static_cast<double>(whole(leg, "qty")) * at;
  }
  return json{
      {"data",
       {{"margin_avail", available}, {"margin_new_order", total}, {"margin_total", total}}}};
}

void FakeFyersBook::price_by(std::function<std::optional<double>(std::string_view)> price) {
  std::lock_guard lk(s_->mu);
  s_->price = std::move(price);
}

void FakeFyersBook::set_margin_available(double amount) {
  std::lock_guard lk(s_->mu);
  s_->margin_available = amount;
}

// Returns a copy taken under the lock, so the GET handler can filter its reply without touching
// the book.
json FakeFyersBook::order_book() const {
  std::lock_guard lk(s_->mu);
  return {{"orderBook", s_->orders}};
}

json FakeFyersBook::net_positions() const {
  std::lock_guard lk(s_->mu);
  return {{"netPositions", s_->positions}, {"overall", json::object()}};
}

json FakeFyersBook::trade_book() const {
  std::lock_guard lk(s_->mu);
  return {{"tradeBook", s_->trades}};
}

// `edit` runs with the lock held and works on the live array. It must not call the book's own
// methods, which would lock the same mutex again; the same holds for the two edits below.
void FakeFyersBook::edit_orders(const std::function<void(json&)>& edit) {
  std::lock_guard lk(s_->mu);
  edit(s_->orders);
}

void FakeFyersBook::edit_positions(const std::function<void(json&)>& edit) {
  std::lock_guard lk(s_->mu);
  edit(s_->positions);
}

void FakeFyersBook::edit_trades(const std::function<void(json&)>& edit) {
  std::lock_guard lk(s_->mu);
  edit(s_->trades);
}

// Unlike an edit, `step` runs without the lock and may call the book freely. It runs before the
// reply is built, so the request that triggers it already sees its changes. Steps and replies for
// a path share one queue and are used one per request, in the order added.
void FakeFyersBook::before_next(std::string path, std::function<void(FakeFyersBook&)> step) {
  std::lock_guard lk(s_->mu);
  s_->scripts[std::move(path)].push_back(Script{std::move(step), std::nullopt, false});
}

void FakeFyersBook::answer_next(std::string path, FakeReply reply, bool keep_body) {
  std::lock_guard lk(s_->mu);
  s_->scripts[std::move(path)].push_back(Script{nullptr, std::move(reply), keep_body});
}

std::size_t FakeFyersBook::served(std::string_view path) const {
  std::lock_guard lk(s_->mu);
  const auto it = s_->served.find(path);
  return it == s_->served.end() ? 0 : it->second;
}

// The handlers capture copies of the book, which keep the shared State alive even if this object
// is destroyed before the fake.
void FakeFyersBook::serve(FakeFyers& fake) {
  // Answers one request of `path`: the scripted steps first, then the model's body `make`.
  auto answer = [book = *this](std::string_view path, const std::function<FakeReply()>& make) {
    std::optional<Script> script;
    {
      // The lock covers only the count and the taking of the script. It must be released before
      // `step` and `make` run, because both can call book methods that take it.
      std::lock_guard lk(book.s_->mu);
      ++book.s_->served[std::string(path)];
      auto it = book.s_->scripts.find(path);
      if (it != book.s_->scripts.end() && !it->second.empty()) {
        script = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (script && script->step) {
      // The captured book is const inside this lambda, while `step` needs a mutable one. The copy
      // shares the same State, so its changes persist.
      FakeFyersBook model = book;
      script->step(model);
    }
    if (!script || !script->reply) return make();
    // Here `make` is never called, so the model does not act: a POST answered this way places no
    // order.
    if (!script->keep_body) return std::move(*script->reply);
    // With `keep_body` the model does act, so an order can be placed or cancelled even though the
    // client receives the scripted status or fault.
    FakeReply modelled = make();
    FakeReply reply = std::move(*script->reply);
    reply.body = std::move(modelled.body);
    reply.headers = std::move(modelled.headers);
    return reply;
  };
  fake.on_rest("GET", std::string(kFakeOrderBookPath),
               [book = *this, answer](const FyersRestCall& call) mutable {
                 return answer(kFakeOrderBookPath, [&book, &call] {
                   json reply = book.order_book();
                   // With `id`, Fyers answers the book of that one order.
                   if (auto id = query_id(call)) {
                     // An id that matches no order gives an empty `orderBook` in a successful
                     // reply, not an error.
                     json one = json::array();
                     for (auto& order : reply["orderBook"]) {
                       if (json_id(order) == *id) one.push_back(order);
                     }
                     reply["orderBook"] = std::move(one);
                   }
                   return fyers_ok(std::move(reply));
                 });
               });
  fake.on_rest(
      "GET", std::string(kFakePositionsPath), [book = *this, answer](const FyersRestCall&) mutable {
        return answer(kFakePositionsPath, [&book] { return fyers_ok(book.net_positions()); });
      });
  fake.on_rest("GET", std::string(kFakeTradeBookPath),
               [book = *this, answer](const FyersRestCall&) mutable {
                 return answer(kFakeTradeBookPath, [&book] { return fyers_ok(book.trade_book()); });
               });
  fake.on_rest(
      "POST", std::string(kFakeOrderSyncPath),
      [book = *this, answer](const FyersRestCall& call) mutable {
        return answer(kFakeOrderSyncPath, [&book, &call] {
          // With exceptions turned off, malformed JSON parses to a discarded value that is not an
          // object, so it takes the refusal below. The PATCH, margin and DELETE handlers rely on
          // the same behaviour.
          const json body = json::parse(call.body, nullptr, false);
          if (!body.is_object() || !body.contains("symbol") || !body["symbol"].is_string()) {
            return fyers_error(-50, "Invalid order", 400);
          }
          FakeFyersOrder order;
          order.symbol = body["symbol"].get<std::string>();
          order.qty = whole(body, "qty");
          order.side = static_cast<int>(whole(body, "side"));
          order.type = static_cast<int>(whole(body, "type"));
          order.product = body.value("productType", "INTRADAY");
          order.limit_price = number(body, "limitPrice");
          order.tag = body.value("orderTag", "");
          return fyers_ok({{"id", book.place(order)}, {"message", "Order submitted successfully"}});
        });
      });
  fake.on_rest("PATCH", std::string(kFakeOrderSyncPath),
               [book = *this, answer](const FyersRestCall& call) mutable {
                 return answer(kFakeOrderSyncPath, [&book, &call] {
                   const json body = json::parse(call.body, nullptr, false);
                   const std::string id = body.is_object() ? json_id(body) : std::string();
                   // A body without a usable id is treated like an unknown order and never reaches
                   // the book.
                   const int refused = id.empty() ? -52 : book.modify(id, body);
                   if (refused == -52) return fyers_error(-52, "Order is not in open state", 400);
                   if (refused != 0) return fyers_error(refused, "Invalid order quantity", 400);
                   return fyers_ok({{"id", id}, {"message", "Successfully modified order"}});
                 });
               });
  fake.on_rest("POST", std::string(kFakeMarginPath),
               [book = *this, answer](const FyersRestCall& call) mutable {
                 return answer(kFakeMarginPath, [&book, &call] {
                   auto reply = book.margin(json::parse(call.body, nullptr, false));
                   if (!reply) return fyers_error(-50, "Invalid input", 400);
                   return fyers_ok(std::move(*reply));
                 });
               });
  fake.on_rest("DELETE", std::string(kFakeOrderSyncPath),
               [book = *this, answer](const FyersRestCall& call) mutable {
                 return answer(kFakeOrderSyncPath, [&book, &call] {
                   const json body = json::parse(call.body, nullptr, false);
                   const std::string id = body.is_object() ? json_id(body) : std::string();
                   if (id.empty() || !book.cancel(id)) {
                     return fyers_error(-52, "Order is not in open state", 400);
                   }
                   return fyers_ok({{"id", id}, {"message", "Successfully cancelled order"}});
                 });
               });
}

}  // namespace testing::fakes::fyers
