// Reading Kite's trading records and the local API's order and market bodies and queries, and
// writing the order and profile objects back out.
#include "zerodha-backend/src/trading/records.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/extract.h"
#include "zerodha-backend/src/trading/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace zerodha_backend::trading {
namespace {

namespace json = foundation::json;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, not an error here. It then fails as invalid
// JSON in the test that decodes it.
std::string shared_fixture(const std::string& name) {
  std::ifstream in(std::string(HZ_KITE_FIXTURES_DIR) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KiteOrderRecord, AnOrderWithOnlyItsIdReadsWithDefaultsAndWritesAll21Keys) {
  // The order id is the only member that must be present. Absent texts become empty and absent
  // numbers zero, except variety, which becomes "regular".
  auto order = json::decode<KiteOrder>(R"({"order_id":"250101000000001"})");
  ASSERT_TRUE(order.has_value()) << order.error().text();
  EXPECT_EQ(order->variety, "regular");
  EXPECT_EQ(order->status, "");
  EXPECT_EQ(order->filled_quantity, 0);
  // Optional texts stay empty rather than becoming "", and are written as null. That keeps "not
  // sent" apart from "sent but blank" on the way back out.
  EXPECT_FALSE(order->status_message.has_value());
  const auto written = kite_order_to_json(*order);
  // The keys come out in alphabetical order, so adding a member changes this text at its sorted
  // place, not at the end.
  EXPECT_EQ(json::write(written),
            R"({"average_price":0.0,"cancelled_quantity":0,"exchange":"",)"
            R"("exchange_update_timestamp":null,"filled_quantity":0,"instrument_token":0,)"
            R"("order_id":"250101000000001","order_timestamp":null,"order_type":"",)"
            R"("pending_quantity":0,"price":0.0,"product":"","quantity":0,"status":"",)"
            R"("status_message":null,"tag":null,"tradingsymbol":"","transaction_type":"",)"
            R"("trigger_price":0.0,"validity":"","variety":"regular"})");
}

TEST(KiteOrderRecord, KitesPostbackAndOrderBookRead) {
  auto postback = json::decode<KiteOrder>(shared_fixture("postback.json"));
  ASSERT_TRUE(postback.has_value()) << postback.error().text();
  EXPECT_EQ(postback->order_id, "220303000308932");
  EXPECT_EQ(postback->instrument_token, 779521u);
  EXPECT_EQ(postback->average_price, 470.0);  // written by Kite as an integer
  EXPECT_EQ(postback->exchange_update_timestamp, "2022-03-03 09:24:25");
  EXPECT_FALSE(postback->tag.has_value());

  // The fixture wraps its records in a "data" member, so it is decoded twice: first to a plain
  // JSON tree, then from that member to the typed records.
  auto book = json::decode<nlohmann::json>(shared_fixture("orders.json"));
  ASSERT_TRUE(book.has_value());
  auto orders = json::decode_json<std::vector<KiteOrder>>((*book)["data"]);
  ASSERT_TRUE(orders.has_value()) << orders.error().text();
  EXPECT_FALSE(orders->empty());

  auto positions = json::decode<nlohmann::json>(shared_fixture("positions.json"));
  ASSERT_TRUE(positions.has_value());
  auto read = json::decode_json<KitePositions>((*positions)["data"]);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_FALSE(read->net.empty());
  EXPECT_EQ(read->net[0].tradingsymbol, "LEADMINI17DECFUT");
  // A multiplier in the record replaces the default of 1, which matters for contracts whose price
  // is quoted per unit.
  EXPECT_EQ(read->net[0].multiplier, 1000.0);
}

TEST(KiteOrderRecord, OrderObjectsOfBadValuesAreRefused) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Each row bends one rule. Null is taken only by optional members such as status_message. A
  // float member takes an integer, but an integer member refuses 5.0. The token must fit 32
  // unsigned bits, so 4294967295 reads and 4294967296 does not. Unknown members are skipped, and
  // an array is read by position, with the members past its end taking defaults.
  const std::vector<Case> cases = {
      {R"({"order_id":"1","status_message":null})", true},
      {R"({"order_id":"1","tag":7})", false},
      {R"({"order_id":"1","average_price":null})", false},
      {R"({"order_id":"1","average_price":101})", true},
      {R"({"order_id":"1","instrument_token":-1})", false},
      {R"({"order_id":"1","instrument_token":4294967296})", false},
      {R"({"order_id":"1","instrument_token":4294967295})", true},
      {R"({"order_id":"1","filled_quantity":5.0})", false},
      {R"({"order_id":"1","variety":null})", false},
      {R"({"order_id":"1","meta":{"a":1},"guid":"x"})", true},
      {R"({"status":"OPEN"})", false},
      {R"(["1","amo"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::decode<KiteOrder>(c.text);
    // The decode error is printed only when there is one, because calling error() on a result that
    // holds a value is undefined.
    EXPECT_EQ(r.has_value(), c.reads) << (r ? "" : r.error().text());
  }
  auto missing = json::decode<KiteOrder>(R"({"status":"OPEN"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), HasSubstr("missing field `order_id`"));
  // The text 5 is valid JSON of the wrong type, so the message names the expected struct instead
  // of a syntax error.
  auto wrong = json::decode<KiteOrder>(R"(5)");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().text(), HasSubstr("expected struct KiteOrder"));
}

TEST(KiteOrderRecord, NonFiniteFloatsAreWrittenAsNull) {
  KiteOrder o;
  o.order_id = "1";
  // JSON has no form for infinity or NaN. The library would keep them as numbers in the tree and
  // print null only when writing, so checking is_null on the tree shows that the conversion itself
  // replaces them.
  o.average_price = std::numeric_limits<double>::infinity();
  o.price = std::nan("");
  const auto j = kite_order_to_json(o);
  EXPECT_TRUE(j["average_price"].is_null());
  EXPECT_TRUE(j["price"].is_null());
  // The members stay present as null; dropping them would give fewer than 21.
  EXPECT_EQ(j.size(), 21u);
}

TEST(KitePositionRecord, DefaultsAndRefusals) {
  auto p = json::decode<KitePosition>(
      R"({"exchange":"NFO","tradingsymbol":"X","product":"MIS","instrument_token":1,"quantity":5})");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // An absent multiplier reads as 1, the factor that changes nothing, while absent profit figures
  // read as 0.
  EXPECT_EQ(p->multiplier, 1.0);
  EXPECT_EQ(p->pnl, 0.0);
  EXPECT_EQ(p->realised, 0.0);

  // Each text has one defect, in order: no quantity, a fractional quantity, no token, no day list,
  // and a null average price. A default covers an absent member only, so the explicit null is
  // still refused. One bad position refuses the whole answer.
  const std::vector<std::string> refused = {
      R"({"net":[{"exchange":"NFO","tradingsymbol":"X","product":"MIS","instrument_token":1}],"day":[]})",
      R"({"net":[{"exchange":"NFO","tradingsymbol":"X","product":"MIS","instrument_token":1,"quantity":5.0}],"day":[]})",
      R"({"net":[{"exchange":"NFO","tradingsymbol":"X","product":"MIS","quantity":5}],"day":[]})",
      R"({"net":[]})",
      R"({"net":[{"exchange":"NFO","tradingsymbol":"X","product":"MIS","instrument_token":1,"quantity":5,"average_price":null}],"day":[]})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::decode<KitePositions>(text).has_value());
  }
  // Read by position, the two lists are net and day; both may be empty, but both must be there.
  EXPECT_TRUE(json::decode<KitePositions>(R"([[],[]])").has_value());
}

TEST(PublicProfileObject, AllFourMembersAreWritten) {
  // The id alone is enough to read a profile. Lists that were not sent are written as empty
  // arrays, so a client can loop over them without a null check.
  auto profile = json::decode<kite::PublicProfile>(R"({"user_id":"AB1234"})");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(json::write(public_profile_to_json(*profile)),
            R"({"exchanges":[],"products":[],"user_id":"AB1234","user_name":""})");
}

TEST(OpenOrderRule, ExactStatusTextsOnly) {
  // The comparison neither trims nor folds case, so "OPEN " and "open" are not open. An empty
  // status, which is what an order without one reads as, is not open either.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"OPEN", true},      {"TRIGGER PENDING", true}, {"AMO REQ RECEIVED", true},
      {"COMPLETE", false}, {"CANCELLED", false},      {"REJECTED", false},
      {"open", false},     {"OPEN ", false},          {"", false},
  };
  for (const auto& [status, open] : cases) {
    KiteOrder o;
    o.status = status;
    EXPECT_EQ(is_open_order(o), open) << status;
  }
}

// The HTTP refusal a body would get: 0 for a body that reads.
template <class T>
int body_status(const std::string& body) {
  auto r = json::decode<T>(body);
  if (r) return 0;
  // Only the Syntax kind gives 400; any other decoding error gives 422. A body cut off after
  // "orders": is a 400, while a quantity sent as the text "75" is a 422.
  return r.error().kind == json::DecodeError::Kind::Syntax ? 400 : 422;
}

// Holds exactly the required members and ends in a closing brace with nothing after it; the helper
// that adds members relies on that ending.
constexpr const char* kLeg =
    R"({"instrument_token":9604354,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":75})";

TEST(OrderBodies, ALegWithItsSixRequiredFieldsTakesTheDefaults) {
  // Price defaults to 0, while the trigger price and the other optional members stay empty, so
  // later code can tell a trigger that was not sent from a trigger of 0.
  auto leg = json::decode<OrderIntent>(kLeg);
  ASSERT_TRUE(leg.has_value()) << leg.error().text();
  EXPECT_EQ(leg->price, 0.0);
  EXPECT_EQ(leg->validity, "DAY");
  EXPECT_EQ(leg->variety, "regular");
  EXPECT_FALSE(leg->exit_position);
  EXPECT_FALSE(leg->trigger_price || leg->disclosed_quantity || leg->market_protection_pct ||
               leg->freeze_limits);
  // The array gives the members in declared order: token, exchange, product, side, order type,
  // quantity. Comparing whole objects shows that the two forms agree on the defaults too, so
  // reordering the members would break clients that send arrays.
  auto positional = json::decode<OrderIntent>(R"([9604354,"NFO","MIS","BUY","MARKET",75])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, *leg);
}

TEST(OrderBodies, TableOfBodies) {
  const std::string leg = kLeg;
  // Cuts the final brace, then adds a comma, the extra members and a new brace. With "price":null
  // the leg ends in "quantity":75,"price":null}. The extra text must not be empty, or a stray
  // comma would make the body invalid JSON.
  const auto with = [&](const std::string& extra) {
    return leg.substr(0, leg.size() - 1) + "," + extra + "}";
  };
  struct Case {
    std::string name;
    std::string body;
    int status;  // 0: reads
  };
  // Unlike Kite's records, request bodies refuse unknown members, both at the top and inside a
  // leg, so a misspelt option is not silently ignored. Null is taken by trigger_price and
  // client_id but not by price or cancel_all_orders_first, although those may be left out. A
  // repeated member is refused rather than the last one winning. An array with an element too many
  // counts as a syntax error and gives 400, not 422.
  const std::vector<Case> place = {
      {"one leg", R"({"orders":[)" + leg + "]}", 0},
      {"a leg with a tag", R"({"orders":[)" + with(R"("tag":"x")") + "]}", 422},
      {"an extra top-level key", R"({"orders":[],"x":1})", 422},
      {"price null", R"({"orders":[)" + with(R"("price":null)") + "]}", 422},
      {"trigger_price null", R"({"orders":[)" + with(R"("trigger_price":null)") + "]}", 0},
      {"price written as an integer", R"({"orders":[)" + with(R"("price":100)") + "]}", 0},
      {"cancel_all_orders_first null", R"({"orders":[],"cancel_all_orders_first":null})", 422},
      {"client_id null", R"({"orders":[],"client_id":null})", 0},
      {"orders twice", R"({"orders":[],"orders":[]})", 422},
      {"freeze limits", R"({"orders":[)" + with(R"("freeze_limits":{"NIFTY":1800})") + "]}", 0},
      {"an empty freeze map", R"({"orders":[)" + with(R"("freeze_limits":{})") + "]}", 0},
      {"a fractional freeze limit",
       R"({"orders":[)" + with(R"("freeze_limits":{"NIFTY":1.5})") + "]}", 422},
      {"freeze limits as an array", R"({"orders":[)" + with(R"("freeze_limits":[1])") + "]}", 422},
      {"not JSON", R"({"orders":)", 400},
      {"positional, too long", R"([[],false,null,1])", 400},
      {"positional", R"([[]])", 0},
  };
  for (const auto& c : place) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_status<PlaceOrders>(c.body), c.status);
  }
  // Decoding checks types and ranges of representation, not trading sense: a quantity of -75 and
  // the side "buy" both read. Code that uses a decoded leg cannot assume a positive quantity or
  // upper-case texts. By contrast, 75.0 and "75" are refused although their value is plain.
  const std::vector<Case> legs = {
      {"quantity 75.0",
       R"({"instrument_token":1,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":75.0})",
       422},
      {"quantity as text",
       R"({"instrument_token":1,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":"75"})",
       422},
      {"a negative quantity",
       R"({"instrument_token":1,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":-75})",
       0},
      {"the largest token",
       R"({"instrument_token":4294967295,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":75})",
       0},
      {"a token too large",
       R"({"instrument_token":4294967296,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":75})",
       422},
      {"a negative token",
       R"({"instrument_token":-1,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":75})",
       422},
      {"lower-case texts read unchanged",
       R"({"instrument_token":1,"exchange":"nfo","product":"MIS","transaction_type":"buy","order_type":"MARKET","quantity":75})",
       0},
      {"positional, five elements", R"([1,"NFO","MIS","BUY","MARKET"])", 422},
  };
  for (const auto& c : legs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_status<OrderIntent>(c.body), c.status);
  }
  EXPECT_EQ(body_status<MarginRequest>(R"({"orders":[],"x":1})"), 422);
  EXPECT_EQ(body_status<MarginRequest>(R"({"orders":[]})"), 0);
  // Every member of a modification may be left out, so an empty object reads and stands for no
  // change given.
  EXPECT_EQ(body_status<ModifyOrder>(R"({})"), 0);
  EXPECT_EQ(body_status<ModifyOrder>(R"({"quantity":75.0})"), 422);
  EXPECT_EQ(body_status<ModifyOrder>(R"({"price":100})"), 0);
  EXPECT_EQ(body_status<ModifyOrder>(R"({"tag":"x"})"), 422);
  // By position the rule is stricter than by name: all six places must be filled, with null for
  // those not wanted. Five elements are refused even though the sixth could be omitted in an
  // object.
  EXPECT_EQ(body_status<ModifyOrder>(R"([75,null,null,null,"LIMIT"])"), 422);
  EXPECT_EQ(body_status<ModifyOrder>(R"([75,null,null,null,"LIMIT","DAY"])"), 0);
}

TEST(OrderBodies, TheRefusalNamesThePathOfTheBadValue) {
  // Both exchange and quantity are missing. The message names exchange, the earlier of the two in
  // declared order.
  auto missing = json::decode<OrderIntent>(
      R"({"instrument_token":1,"product":"MIS","transaction_type":"BUY","order_type":"MARKET"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), HasSubstr("missing field `exchange`"));

  // The first leg is good and the second has its quantity as text, so the path must be
  // orders[1].quantity: the index counts from 0 and points at the bad leg, not just at the list.
  const std::string body =
      std::string(R"({"orders":[)") + kLeg +
      R"(,{"instrument_token":1,"exchange":"NFO","product":"MIS","transaction_type":"BUY","order_type":"MARKET","quantity":"75"}]})";
  foundation::net::Request req;
  req.headers.set("content-type", "application/json");
  req.body = body;
  // Going through json_body instead of plain decode also covers the HTTP status and the sentence
  // put before the path, which clients see.
  auto read = foundation::net::json_body<PlaceOrders>(req);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().status, 422);
  EXPECT_THAT(
      read.error().body,
      HasSubstr("Failed to deserialize the JSON body into the target type: orders[1].quantity"));
}

TEST(MarketBodies, SelectionsSkipUnknownKeysAndPinsRefuseThem) {
  // The extra exchange member is skipped, where an order body would be refused for it.
  auto select = json::decode<SelectRequest>(R"({"underlying":"NIFTY","exchange":"NFO"})");
  ASSERT_TRUE(select.has_value());
  EXPECT_FALSE(select->expiry.has_value());
  EXPECT_TRUE(json::decode<SelectRequest>(R"({"underlying":"NIFTY","expiry":null})").has_value());
  // An array must fill the expiry's place, with null if there is none, though an object may leave
  // it out.
  EXPECT_EQ(body_status<SelectRequest>(R"(["NIFTY"])"), 422);
  EXPECT_EQ(body_status<SelectRequest>(R"(["NIFTY",null])"), 0);

  // The unknown member x is skipped here too, and the strike written as an integer reads as a
  // floating-point number.
  auto replace = json::decode<ReplaceRequest>(
      R"({"subscriptions":[{"underlying":"NIFTY","expiry":"2026-12-29","exchange":"NFO","strike_min":24000}],"x":1})");
  ASSERT_TRUE(replace.has_value()) << replace.error().text();
  EXPECT_EQ(replace->subscriptions.at(0).strike_min, 24000.0);
  // An underlying and an expiry are not enough for a subscription, though they are for a
  // selection.
  EXPECT_EQ(body_status<ReplaceRequest>(
                R"({"subscriptions":[{"underlying":"NIFTY","expiry":"2026-12-29"}]})"),
            422);

  struct Case {
    std::string body;
    int status;
  };
  // An empty token list is valid input. One token outside 0 to 4294967295 refuses the whole
  // request, so no part of the list is taken, and the unknown member x is refused.
  const std::vector<Case> pins = {
      {R"({"account_id":"AB1234","owner":"automation:x","tokens":[1,4294967295]})", 0},
      {R"({"account_id":"AB1234","owner":"automation:x","tokens":[]})", 0},
      {R"({"account_id":"AB1234","owner":"x","tokens":[-1]})", 422},
      {R"({"account_id":"AB1234","owner":"x","tokens":[4294967296]})", 422},
      {R"({"account_id":"AB1234","owner":"x","tokens":[],"x":1})", 422},
  };
  for (const auto& c : pins) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(body_status<PinRequest>(c.body), c.status);
  }
}

TEST(MarketQueries, TableOfQueries) {
  // Left out, the interval reads as 1 and fresh as false.
  auto history = read_history_query("start_date=2026-12-01&end_date=2026-12-02");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->interval, 1u);
  EXPECT_FALSE(history->fresh);
  // The dates "a" and "b" read, so the reader passes date texts on without checking them. The
  // value %2B5 decodes to "+5", and the leading plus is accepted as 5. The unknown underlying is
  // skipped even when it is sent twice.
  auto plus = read_history_query(
      "start_date=a&end_date=b&interval=%2B5&fresh=true&underlying=x&underlying=y");
  ASSERT_TRUE(plus.has_value()) << plus.error();
  EXPECT_EQ(plus->interval, 5u);
  EXPECT_TRUE(plus->fresh);

  // The messages are compared in full, so their wording is part of the contract. An empty interval
  // differs from an absent one and gets its own message. The interval is unsigned, so a minus is
  // an invalid digit. Only lower-case true and false are flags, and a known field sent twice is
  // refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"start_date=a&end_date=b&interval=", "cannot parse integer from empty string"},
      {"start_date=a&end_date=b&interval=-1", "invalid digit found in string"},
      {"start_date=a&end_date=b&fresh=TRUE", "provided string was not `true` or `false`"},
      {"start_date=a&end_date=b&fresh=1", "provided string was not `true` or `false`"},
      {"start_date=a&start_date=b&end_date=c", "duplicate field `start_date`"},
      {"end_date=b", "missing field `start_date`"},
  };
  for (const auto& [query, message] : refused) {
    SCOPED_TRACE(query);
    auto r = read_history_query(query);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), message);
  }

  // A date that is present but blank reads as an empty text, whereas a request with no query
  // string at all is refused because the field is missing.
  auto day = read_chart_day_query("date=");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->date, "");
  EXPECT_FALSE(read_chart_day_query(std::nullopt).has_value());

  // In a query a bare plus means a space, so the underlying becomes "NIFTY 50".
  auto straddle = read_straddle_history_query("underlying=NIFTY+50&expiry=2026-12-29");
  ASSERT_TRUE(straddle.has_value());
  EXPECT_EQ(straddle->underlying, "NIFTY 50");
  EXPECT_FALSE(straddle->date.has_value());

  // Here the plus is percent-encoded and must survive as a plus. If the state were decoded twice
  // it would become "s 1" and no longer equal the value that was sent out.
  auto callback = read_kite_callback_query("action=login&state=s%2B1&request_token=rt&type=login");
  ASSERT_TRUE(callback.has_value());
  EXPECT_EQ(callback->state, "s+1");
  EXPECT_FALSE(callback->status.has_value());
  // A status of success does not make up for the missing members: state and status alone are
  // refused.
  EXPECT_FALSE(read_kite_callback_query("state=s&status=success").has_value());
}

}  // namespace
}  // namespace zerodha_backend::trading
