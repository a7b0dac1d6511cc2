// The fake local API answers as the front door and the landed back ends do: raw requests, the
// statuses and the members a client reads.
#include "testing/fakes/local-api/fake_local_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/runtime.h"

namespace testing::fakes {
namespace {

using namespace std::chrono_literals;
namespace net = foundation::net;
using Json = nlohmann::json;

// Each row is one raw request to a fresh fake: the loop below puts the fake in the row's state,
// sends the request over HTTP, then checks the status and at most one member of the reply.
TEST(FakeLocalApiTest, AnswersLikeTheFrontDoorAndItsBackEnd) {
  struct Case {
    std::string name;
    LocalApiBroker broker;
    // Order ids put on hold before the request. With an empty list hold_unknown_outcome() is not
    // called at all, so the fake starts without a hold from the test.
    std::vector<std::string> held;
    std::string method;
    std::string path;
    // When this is empty the request carries no JSON text, which is not the same as sending "{}".
    std::string body;
    int status;
    std::string pointer;  // into the reply; empty: the status alone
    // Held as JSON so that the type counts as well as the text: the number 101 does not equal the
    // string "101", nor does true equal "true".
    Json value;
  };
  // One well-formed order leg, shared by the rows that post orders, so that a refusal comes from
  // what the row changes and not from the leg.
  const std::string leg =
      R"({"exchange":"NFO","instrument_token":41422,"transaction_type":"SELL","product":"NRML",)"
      R"("order_type":"MARKET","quantity":75,"price":0,"validity":"DAY","exit_position":true})";
  // 101 legs are one more than the Zerodha limit of 100. The same batch is posted to both
  // personas: Zerodha must answer 400, while Kotak takes it and reports a total of 101.
  std::string legs101 = "[";
  // The comma goes before each leg but the first, so the array has no trailing comma and stays
  // valid JSON.
  for (int i = 0; i < 101; ++i) legs101 += (i ? "," : "") + leg;
  legs101 += "]";
  const std::string one = R"({"orders":[)" + leg + "]}";
  // Expected when the reviewed list leaves out a held id: with c1 and c2 held, a review of c1
  // alone gets this text and a 400, while a review that covers a hold of just c1 is accepted.
  const std::string changed_dhan =
      "The Dhan uncertain order hold changed. Refresh and review the new orders before clearing "
      "it.";
  // The rows fill Case by position, so a new field in Case belongs at its end or needs a value in
  // the rows. Many rows come in pairs that send the same request to two brokers, or in two states,
  // to pin down where the answers differ: an unknown outcome, for instance, blocks new orders with
  // 409 on Zerodha but with 400 on Dhan.
  const std::vector<Case> cases = {
      {"Zerodha health",
       LocalApiBroker::Zerodha,
       {},
       "GET",
       "/api/trading/health",
       "",
       200,
       "/snapshot_mode",
       "stream"},
      {"Zerodha health shaped",
       LocalApiBroker::Zerodha,
       {},
       "GET",
       "/api/trading/health",
       "",
       200,
       "/connected",
       true},
      {"Kotak health",
       LocalApiBroker::Kotak,
       {},
       "GET",
       "/api/trading/health",
       "",
       200,
       "/snapshot_mode",
       "rest"},
      {"Dhan hold",
       LocalApiBroker::Dhan,
       {"c1"},
       "GET",
       "/api/trading/health",
       "",
       200,
       "/pending_unknown_ids/0",
       "c1"},
      {"Zerodha status",
       LocalApiBroker::Zerodha,
       {},
       "GET",
       "/api/market/status",
       "",
       200,
       "/user_id",
       "FA1234"},
      {"Zerodha book in Kite's keys",
       LocalApiBroker::Zerodha,
       {},
       "GET",
       "/api/trading/orders",
       "",
       200,
       "/orders/0/order_id",
       "100000000000000"},
      {"Kotak book converted beside the reports",
       LocalApiBroker::Kotak,
       {},
       "GET",
       "/api/trading/orders",
       "",
       200,
       "/orders/0/order_id",
       "250122000612876"},
      {"Kotak reports kept",
       LocalApiBroker::Kotak,
       {},
       "GET",
       "/api/trading/orders",
       "",
       200,
       "/data/0/nOrdNo",
       "250122000612876"},
      {"Zerodha history",
       LocalApiBroker::Zerodha,
       {},
       "GET",
       "/api/trading/orders/171229000724687/history",
       "",
       200,
       "/data/0/order_id",
       "171229000724687"},
      {"Kotak history converted",
       LocalApiBroker::Kotak,
       {},
       "GET",
       "/api/trading/orders/250122000624384/history",
       "",
       200,
       "/data/0/order_id",
       "250122000624384"},
      {"Zerodha batch accepted",
       LocalApiBroker::Zerodha,
       {},
       "POST",
       "/api/trading/orders",
       one,
       200,
       "/data/results/0/state",
       "accepted"},
      {"Kotak acknowledged, read as accepted",
       LocalApiBroker::Kotak,
       {},
       "POST",
       "/api/trading/orders",
       one,
       200,
       "/data/results/0/state",
       "accepted"},
      {"Zerodha more than 100 legs",
       LocalApiBroker::Zerodha,
       {},
       "POST",
       "/api/trading/orders",
       R"({"orders":)" + legs101 + "}",
       400,
       "/error",
       "A batch must contain between 1 and 100 order legs"},
      {"Kotak 101 legs",
       LocalApiBroker::Kotak,
       {},
       "POST",
       "/api/trading/orders",
       R"({"orders":)" + legs101 + "}",
       200,
       "/data/total",
       101},
      {"Zerodha while an outcome is unknown",
       LocalApiBroker::Zerodha,
       {"x"},
       "POST",
       "/api/trading/orders",
       one,
       409,
       "/error",
       "Order outcome unknown; reconcile orders before retrying"},
      {"Dhan while its hold is held",
       LocalApiBroker::Dhan,
       {"c1"},
       "POST",
       "/api/trading/orders",
       one,
       400,
       "/error",
       "A Dhan order outcome is unknown. Reconcile the order book before sending more orders."},
      {"the front door refuses a client id",
       LocalApiBroker::Zerodha,
       {},
       "POST",
       "/api/trading/orders",
       R"({"client_id":"AB1","orders":[)" + leg + "]}",
       400,
       "/error",
       "Orders use the authenticated client account."},
      {"the front door's batch size",
       LocalApiBroker::Kotak,
       {},
       "POST",
       "/api/trading/orders",
       R"({"orders":[]})",
       400,
       "",
       nullptr},
      {"Zerodha refresh releases the hold",
       LocalApiBroker::Zerodha,
       {"x"},
       "POST",
       "/api/trading/positions/refresh",
       "",
       200,
       "/synced",
       true},
      {"no Kotak refresh",
       LocalApiBroker::Kotak,
       {},
       "POST",
       "/api/trading/positions/refresh",
       "",
       404,
       "",
       nullptr},
      {"Dhan refresh without the list",
       LocalApiBroker::Dhan,
       {},
       "POST",
       "/api/trading/positions/refresh",
       "{}",
       400,
       "/error",
       "Refresh and review Dhan orders before clearing an uncertain order hold"},
      {"Dhan refresh missing a held id",
       LocalApiBroker::Dhan,
       {"c1", "c2"},
       "POST",
       "/api/trading/positions/refresh",
       R"({"reviewed_correlations":["c1"]})",
       400,
       "/error",
       changed_dhan},
      {"Dhan refresh covering the hold",
       LocalApiBroker::Dhan,
       {"c1"},
       "POST",
       "/api/trading/positions/refresh",
       R"({"reviewed_correlations":["c1"]})",
       200,
       "/synced",
       true},
      {"Fyers refresh with a text",
       LocalApiBroker::Fyers,
       {"c1"},
       "POST",
       "/api/trading/positions/refresh",
       R"({"reviewed_correlations":"c1"})",
       400,
       "/error",
       "Invalid reviewed Fyers correlation IDs"},
      {"Fyers refresh with a number",
       LocalApiBroker::Fyers,
       {"c1"},
       "POST",
       "/api/trading/positions/refresh",
       R"({"reviewed_correlations":[1]})",
       400,
       "/error",
       "Invalid reviewed Fyers correlation ID"},
  };
  // The runtime and the client serve the whole table; the fake alone is made anew for each row.
  foundation::runtime::Runtime rt(2);
  // The proxy settings of the environment are ignored, since a proxy could not be relied on to
  // reach a server on this machine's loopback. The timeout turns a fake that hangs into a failure.
  auto client = net::HttpClient::create({.timeout = 5s, .use_environment_proxy = false});
  ASSERT_TRUE(client.has_value());
  for (const auto& k : cases) {
    // Adds the row's name to a failure message, since the checks below sit on the same lines for
    // the whole table.
    SCOPED_TRACE(k.name);
    // A fresh fake per row keeps a hold or an accepted order from leaking into the next one. Its
    // port and token are read back from it for the same reason.
    FakeLocalApi api(k.broker);
    if (!k.held.empty()) api.hold_unknown_outcome(k.held);
    net::HttpRequest request(k.method, "http://127.0.0.1:" + std::to_string(api.port()) + k.path);
    request.header("X-Halvex-Session", api.token());
    if (!k.body.empty()) request.json_text(k.body);
    auto reply = rt.block_on(client->send(std::move(request)));
    // A refusal such as 400 or 404 still counts as a reply here. A missing reply ends the whole
    // test, because the lines below dereference it.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, k.status) << reply->body;
    // Rows without a pointer stop here, so their body need not be JSON and their null value is not
    // compared.
    if (k.pointer.empty()) continue;
    auto body = foundation::json::parse(reply->body);
    ASSERT_TRUE(body.has_value()) << reply->body;
    // value() gives the null default when the pointer leads nowhere, so a missing member shows up
    // as a mismatch with the body printed, not as an exception. Numeric parts of a pointer index
    // arrays: "/orders/0/order_id" is the id of the first order.
    EXPECT_EQ(body->value(Json::json_pointer(k.pointer), Json()), k.value) << reply->body;
  }

  // The session gate: no token, or another one, is refused before anything else.
  FakeLocalApi api(LocalApiBroker::Zerodha);
  // The empty string stands for sending no header. The header name is in lower case here and in
  // mixed case above, as HTTP header names ignore case.
  for (const std::string token : {"", "0000"}) {
    net::HttpRequest request(
        "GET", "http://127.0.0.1:" + std::to_string(api.port()) + "/api/market/status");
    if (!token.empty()) request.header("x-halvex-session", token);
    auto reply = rt.block_on(client->send(std::move(request)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401);
  }
}

// The simulated book: accepted slices become open orders in the persona's keys; a settlement
// moves the record, its history and the position rows of its token.
TEST(FakeLocalApiTest, TheSimulatedBookFollowsItsOrdersIntoThePositions) {
  // What differs between the personas: where the records sit in a reply, and the keys and status
  // words they use. The steps of the test are the same for both.
  struct Persona {
    LocalApiBroker broker;
    std::string book_pointer;     // the order records in the book reply
    std::string history_pointer;  // the records in a history reply, as the front door shapes it
    std::string id_key, status_key, filled_key;
    Json open, complete;
  };
  // Kotak's book is read from "/data", the broker's own reports with lower-case status words, and
  // not from the converted "/orders" list that the same reply carries.
  const std::vector<Persona> personas = {
      {LocalApiBroker::Zerodha, "/orders", "/data", "order_id", "status", "filled_quantity", "OPEN",
       "COMPLETE"},
      {LocalApiBroker::Kotak, "/data", "/data", "nOrdNo", "ordSt", "fldQty", "open",
       "complete"},
  };
  foundation::runtime::Runtime rt(2);
  auto client = net::HttpClient::create({.timeout = 5s, .use_environment_proxy = false});
  ASSERT_TRUE(client.has_value());
  for (const auto& p : personas) {
    SCOPED_TRACE(static_cast<int>(p.broker));
    FakeLocalApi api(p.broker);
    // The fake starts with orders of its own, so the book is emptied first; the order posted below
    // is then its sole record and index 0 is certain to be that one.
    api.set_orders(Json::array());
    api.simulate_book(true);
    FakePosition short_call;
    short_call.token = 41422;
    // Short 150, so that buying 75 closes half and leaves a row to check, still short.
    short_call.net_qty = -150;
    short_call.segment = p.broker == LocalApiBroker::Kotak ? "nse_fo" : "NFO";
    api.set_positions(Json::array({api.row(short_call)}));
    // Sends one request with the session token and returns the parsed body. It uses EXPECT because
    // the ASSERT macros return void and do not compile in a lambda with a result; after a failure
    // it returns null JSON, which the size checks in the callers then catch.
    auto call = [&](std::string method, std::string path, std::string body = {}) {
      net::HttpRequest request(std::move(method),
                               "http://127.0.0.1:" + std::to_string(api.port()) + path);
      request.header("X-Halvex-Session", api.token());
      if (!body.empty()) request.json_text(body);
      auto reply = rt.block_on(client->send(std::move(request)));
      EXPECT_TRUE(reply.has_value());
      if (!reply) return Json();
      auto parsed = foundation::json::parse(reply->body);
      EXPECT_TRUE(parsed.has_value()) << reply->body;
      return parsed ? *parsed : Json();
    };
    const std::string leg =
        R"({"exchange":"NFO","instrument_token":41422,"transaction_type":"BUY","product":"NRML",)"
        R"("order_type":"MARKET","quantity":75,"price":0,"validity":"DAY","exit_position":true})";
    (void)call("POST", "/api/trading/orders", R"({"orders":[)" + leg + "]}");
    // The id comes from the fake directly, so the comparison below checks the HTTP reply against
    // the fake's own record.
    const auto ids = api.book_order_ids();
    ASSERT_EQ(ids.size(), 1u);
    // Indexing the temporary reply gives a reference into it, so the result is copied into a Json
    // of its own before the reply is destroyed.
    Json book = call("GET", "/api/trading/orders")[Json::json_pointer(p.book_pointer)];
    ASSERT_EQ(book.size(), 1u);
    EXPECT_EQ(book[0][p.id_key], ids[0]);
    EXPECT_EQ(book[0][p.status_key], p.open);

    // 76 is one more than the 75 ordered. The refusal must also leave the order open, or the valid
    // settlement on the next line would fail.
    EXPECT_FALSE(api.settle_order(ids[0], "COMPLETE", 76, 101.0)) << "more than the order";
    ASSERT_TRUE(api.settle_order(ids[0], "COMPLETE", 75, 101.0));
    book = call("GET", "/api/trading/orders")[Json::json_pointer(p.book_pointer)];
    EXPECT_EQ(book[0][p.status_key], p.complete);
    EXPECT_EQ(book[0][p.filled_key], 75);
    // Kept in a named variable because `row` below refers into it.
    const Json rows = call("GET", "/api/trading/positions");
    const Json& row = p.broker == LocalApiBroker::Kotak ? rows["data"][0] : rows["positions"][0];
    // The fill moves -150 by +75 to -75. The opening short stays counted as 150 sold, beside the
    // 75 now bought.
    EXPECT_EQ(row["net_qty"], -75);
    EXPECT_EQ(row["buy_qty"], 75);
    EXPECT_EQ(row["sell_qty"], 150);
    const std::string history = "/api/trading/orders/" + ids[0] + "/history";
    Json records = call("GET", history)[Json::json_pointer(p.history_pointer)];
    // One record for the order as accepted and one for its settlement, oldest first.
    ASSERT_EQ(records.size(), 2u);
    // The front door writes every history in the common keys.
    EXPECT_EQ(records[0]["status"], "OPEN") << records.dump();
    EXPECT_EQ(records[1]["status"], "COMPLETE");
    EXPECT_EQ(records[1]["filled_quantity"], 75);

    // Hiding the order from the book must not touch its history; the next step, Nowhere, has to
    // empty that too.
    api.set_order_visibility(ids[0], FakeLocalApi::Visibility::HistoryOnly);
    EXPECT_TRUE(call("GET", "/api/trading/orders")[Json::json_pointer(p.book_pointer)].empty());
    EXPECT_EQ(call("GET", history)[Json::json_pointer(p.history_pointer)].size(), 2u);
    api.set_order_visibility(ids[0], FakeLocalApi::Visibility::Nowhere);
    EXPECT_TRUE(call("GET", history)[Json::json_pointer(p.history_pointer)].empty());
  }
}

}  // namespace
}  // namespace testing::fakes
