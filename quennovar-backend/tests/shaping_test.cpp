/*
 * Checks how replies are rewritten in place into a common form, with the rule chosen from the
 * broker, path, method and session flag. Cases parse a body, run it through shape_response and
 * compare the result, and a table checks that needs_shaping agrees on which replies a rule
 * touches. The helpers form a chain: shaped_ordered keeps the member order, and shaped converts
 * its result so that only the content counts. Bodies that match no rule, or whose shape a rule
 * does not expect, are mostly required to come back unchanged.
 */
#include "quennovar-backend/src/api/shaping.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quennovar_backend::api {
namespace {

using adapters::BrokerKind;
using Json = nlohmann::ordered_json;

// Replies are compared as parsed JSON (member order aside); `shaped_ordered` shows the order.
nlohmann::json parse_json(std::string_view text) {
  auto v = foundation::json::parse(text);
  if (!v) ADD_FAILURE() << v.error().message << " in " << text;
  return v ? *v : nlohmann::json();
}

// shape_response edits the value it is given, so the parsed body is both input and result. A body
// that does not parse is recorded as a failure and shaped as null.
Json shaped_ordered(BrokerKind kind, std::string_view path, std::string_view method,
                    std::string_view body, bool is_session = false) {
  auto v = foundation::json::parse_ordered(body);
  if (!v) ADD_FAILURE() << v.error().message << " in " << body;
  Json value = v ? *v : Json();
  shape_response(kind, path, method, is_session, value);
  return value;
}

// The conversion to the plain JSON type sorts the members by key, which makes comparisons
// independent of their order.
nlohmann::json shaped(BrokerKind kind, std::string_view path, std::string_view method,
                      std::string_view body, bool is_session = false) {
  return nlohmann::json(shaped_ordered(kind, path, method, body, is_session));
}

// Lists the names in stored order, which for this JSON type is the order of insertion, so it shows
// where a rule put its new members.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// One Kotak order report as the order book carries it (trimmed).
constexpr std::string_view kKotakReport =
    R"({"nOrdNo":"250122000612876","ordSt":"open","trdSym":"IDEA-EQ","exSeg":"nse_cm",)"
    R"("prod":"NRML","trnsTp":"B","prcTp":"L","qty":1,"fldQty":0,"unFldSz":1,"cnlQty":0,)"
    R"("avgPrc":"0.00","prc":"9.39","trgPrc":"0.00","vldt":"DAY","tok":"14366",)"
    R"("ordDtTm":"22-Jan-2025 14:28:01","rejRsn":"--"})";

TEST(ShapeResponse, SessionRepliesNameTheBroker) {
  const std::string_view status = R"({"logged_in":false})";
  auto dhan = shaped_ordered(BrokerKind::Dhan, "/api/session", "GET", status, true);
  EXPECT_EQ(nlohmann::json(dhan),
            parse_json(R"({"logged_in":false,"success":true,"broker":"dhan"})"));
  // New members are appended after those the body already had.
  EXPECT_EQ(keys(dhan), (std::vector<std::string>{"logged_in", "success", "broker"}));
  EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/session", "GET", status, true),
            parse_json(R"({"logged_in":false,"success":true,"credentials_configured":true,)"
                       R"("broker":"kotak"})"));
  // A success member that is already there is overwritten: false comes back as true.
  EXPECT_EQ(shaped(BrokerKind::Zerodha, "/api/session", "POST", R"({"success":false})", true),
            parse_json(R"({"success":true,"broker":"zerodha"})"));
  EXPECT_EQ(shaped(BrokerKind::Fyers, "/api/session", "GET", status, true)["broker"], "fyers");
  // Only the session flag counts, not the path.
  EXPECT_EQ(shaped(BrokerKind::Dhan, "/api/session", "GET", status, false), parse_json(status));
}

TEST(ShapeResponse, CapabilitiesAreTheFourFlags) {
  // The body is replaced, not extended, so the member x must be gone.
  auto v = shaped(BrokerKind::Kotak, "/api/capabilities", "GET", R"({"x":1})");
  EXPECT_EQ(v, parse_json(R"({"order_execution":true,"automation":true,"charts":true,)"
                          R"("updates_enabled":false})"));
}

TEST(ShapeResponse, PlacedOrdersAcknowledgedBecomeAccepted) {
  // The match is exact: the capitalised state stays, and so does the last entry, which is a bare
  // string and not an object with a state.
  const std::string_view body =
      R"({"success":true,"data":{"total":3,"results":[{"state":"acknowledged","order_id":"1"},)"
      R"({"state":"Acknowledged"},{"state":"rejected"},"acknowledged"]}})";
  auto v = shaped(BrokerKind::Zerodha, "/api/trading/orders", "POST", body);
  const auto& results = v["data"]["results"];
  EXPECT_EQ(results[0]["state"], "accepted");
  EXPECT_EQ(results[0]["order_id"], "1");
  EXPECT_EQ(results[1]["state"], "Acknowledged");
  EXPECT_EQ(results[2]["state"], "rejected");
  EXPECT_EQ(results[3], "acknowledged");
  // The GET of the same path is untouched for the Kite-style back ends.
  for (auto kind : {BrokerKind::Zerodha, BrokerKind::Dhan, BrokerKind::Fyers}) {
    // The same body must pass unchanged on GET, although it contains an acknowledged state.
    EXPECT_EQ(shaped(kind, "/api/trading/orders", "GET", body), parse_json(body));
  }
}

TEST(ShapeResponse, KotakOrderBookBecomesCommonOrders) {
  // Here the list sits one level deeper, in data.data, while the book below has it directly in
  // data; both forms must be found. An empty list gives an empty orders array and not a missing
  // member.
  auto empty = shaped(BrokerKind::Kotak, "/api/trading/orders", "GET",
                      R"({"success":true,"data":{"stat":"Ok","data":[]}})");
  EXPECT_EQ(empty["orders"], nlohmann::json::array());
  EXPECT_EQ(empty["data"], parse_json(R"({"stat":"Ok","data":[]})"));

  auto book =
      shaped_ordered(BrokerKind::Kotak, "/api/trading/orders", "GET",
                     std::string(R"({"success":true,"data":[)") + std::string(kKotakReport) + "]}");
  ASSERT_EQ(book["orders"].size(), 1u);
  const auto& order = book["orders"][0];
  EXPECT_EQ(order["order_id"], "250122000612876");
  EXPECT_EQ(order["tradingsymbol"], "IDEA-EQ");
  EXPECT_EQ(order["exchange"], "NSE");
  EXPECT_EQ(order["status"], "OPEN");
  EXPECT_EQ(order["transaction_type"], "BUY");
  EXPECT_EQ(order["order_type"], "LIMIT");
  // The report carries the price as the text "9.39", and the common order must hold a number. The
  // codes are translated as well: nse_cm to NSE, B to BUY and L to LIMIT.
  EXPECT_EQ(order["price"], 9.39);
  EXPECT_EQ(order.size(), 20u);
  EXPECT_EQ(keys(order).front(), "order_id");  // the record's declared order
  EXPECT_TRUE(book["data"].is_array());        // kept as it was

  // One report of three without a usable order number: only the error object.
  const std::string bad = std::string(R"({"success":true,"data":[)") + std::string(kKotakReport) +
                          R"(,{"nOrdNo":""},)" + std::string(kKotakReport) + "]}";
  // The valid reports on both sides of the bad one are given up too: one unusable order number
  // replaces the whole reply, including its success flag and data.
  EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/trading/orders", "GET", bad),
            parse_json(
                R"({"success":false,"error":"An order in the broker response has no valid ID."})"));
}

TEST(ShapeResponse, HealthNamesTheStreamFlagAndSnapshotMode) {
  // The connected member takes its value from ws_connected.
  EXPECT_EQ(shaped(BrokerKind::Fyers, "/api/trading/health", "GET", R"({"ws_connected":true})"),
            parse_json(R"({"ws_connected":true,"connected":true,"snapshot_mode":"stream"})"));
  // Without ws_connected the flag is null, which keeps an unknown state apart from a known false.
  EXPECT_EQ(shaped(BrokerKind::Dhan, "/api/trading/health", "GET", R"({"success":true})"),
            parse_json(R"({"success":true,"connected":null,"snapshot_mode":"stream"})"));
  EXPECT_EQ(
      shaped(BrokerKind::Zerodha, "/api/trading/health", "GET",
             R"({"success":true,"logged_in":true,"ws_connected":false,)"
             R"("positions_synced":true,"error":null})"),
      parse_json(R"({"success":true,"logged_in":true,"ws_connected":false,"positions_synced":true,)"
                 R"("error":null,"connected":false,"snapshot_mode":"stream"})"));
  // Kotak's own connected value is kept, and its snapshot mode is rest instead of stream.
  EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/trading/health", "GET", R"({"connected":true})"),
            parse_json(R"({"connected":true,"snapshot_mode":"rest"})"));
}

TEST(ShapeResponse, AccountIsTheClientRecord) {
  EXPECT_EQ(shaped(BrokerKind::Zerodha, "/api/trading/account", "GET",
                   R"({"success":true,"account":{"user_id":"AB1234","user_name":"A"}})"),
            parse_json(R"({"success":true,"account_type":"client","user_id":"AB1234",)"
                       R"("account":{"user_id":"AB1234","user_name":"A"}})"));
  // Kotak's record is found under data and not under account, and user_id is lifted from there.
  EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/trading/account", "GET",
                   R"({"success":true,"data":{"user_id":"K1"}})")["user_id"],
            "K1");
  // When there is no account the two members are still present as nulls, and success keeps its
  // false value.
  auto without =
      shaped_ordered(BrokerKind::Dhan, "/api/trading/account", "GET", R"({"success":false})");
  EXPECT_EQ(
      nlohmann::json(without),
      parse_json(R"({"success":false,"account_type":"client","user_id":null,"account":null})"));
  EXPECT_EQ(keys(without),
            (std::vector<std::string>{"success", "account_type", "user_id", "account"}));
}

TEST(ShapeResponse, ZerodhaBalanceInTheLimitsVocabulary) {
  // The net of 99725.05 plus debits of 145706.55 makes 245431.6, the same as the cash figure, so
  // Net and NotionalCash agree in the result. Amounts come out as text: a zero is "0", while an
  // entry with no source figure is an empty text.
  const std::string_view kite =
      R"({"success":true,"account_id":"AB1234","data":{"equity":{"enabled":true,)"
      R"("net":99725.05000000002,"available":{"adhoc_margin":0,"cash":245431.6,"collateral":0},)"
      R"("utilised":{"debits":145706.55,"exposure":38981.25,"m2m_realised":761.7,)"
      R"("m2m_unrealised":0,"option_premium":0,"span":101989}}}})";
  auto v = shaped(BrokerKind::Zerodha, "/api/trading/balance", "GET", kite);
  EXPECT_EQ(v["success"], true);
  EXPECT_EQ(v["account_id"], "AB1234");
  EXPECT_EQ(
      v["data"],
      parse_json(
          R"({"Category":"KITE_EQUITY","EntityId":"AB1234","BoardLotLimit":"",)"
          R"("CollateralValue":"0","Net":"245431.6","MarginUsed":"145706.55",)"
          R"("AdhocMargin":"0","SpanMarginPrsnt":"101989","ExposureMarginPrsnt":"38981.25",)"
          R"("NotionalCash":"245431.6","UnrealizedMtomPrsnt":"0","RealizedMtomPrsnt":"761.7",)"
          R"("SpecialMarginPrsnt":"","PremiumPrsnt":"0","MarginVarPrsnt":"","stCode":0,)"
          R"("stat":"success"})"));

  // With no cash figure given, Net is net plus debits: 1000 + 250.5 = 1250.5. The missing
  // collateral gives an empty text, and so does an account_id that is a number instead of text.
  auto simple = shaped(BrokerKind::Zerodha, "/api/trading/balance", "GET",
                       R"({"success":true,"account_id":7,"data":{"equity":{"net":1000,)"
                       R"("utilised":{"debits":250.5}}}})");
  EXPECT_EQ(simple["data"]["Net"], "1250.5");
  EXPECT_EQ(simple["data"]["MarginUsed"], "250.5");
  EXPECT_EQ(simple["data"]["CollateralValue"], "");
  EXPECT_EQ(simple["data"]["EntityId"], "");

  // A net given as text, or a reply without equity, must lead to this error object and not to a
  // record with blank amounts.
  const nlohmann::json invalid =
      parse_json(R"({"success":false,"error":"Invalid broker balance response"})");
  EXPECT_EQ(shaped(BrokerKind::Zerodha, "/api/trading/balance", "GET",
                   R"({"data":{"equity":{"net":"1000","utilised":{"debits":1}}}})"),
            invalid);
  EXPECT_EQ(shaped(BrokerKind::Zerodha, "/api/trading/balance", "GET", R"({"data":{}})"), invalid);
  // The rule is Zerodha's alone, so the same empty data that fails above passes for the others.
  for (auto kind : {BrokerKind::Kotak, BrokerKind::Dhan, BrokerKind::Fyers}) {
    EXPECT_EQ(shaped(kind, "/api/trading/balance", "GET", R"({"data":{}})"),
              parse_json(R"({"data":{}})"));
  }
}

TEST(ShapeResponse, PositionsAreNormalisedIntoBothLists) {
  // The row exercises each translation: nse_fo to NFO, option_type to optionType and the name
  // Nifty Bank to BANKNIFTY. The second entry is a bare string, to show that a row that is not an
  // object is carried along.
  const std::string_view zerodha =
      R"({"success":true,"positions_revision":4,"positions":[{"tradingsymbol":"NIFTY25JAN24000CE",)"
      R"("exchange_segment":"nse_fo","quantity":75,"instrument":{"option_type":"CE",)"
      R"("underlying":"Nifty Bank"}},"odd"]})";
  for (auto path : {"/api/trading/positions", "/api/trading/positions/local",
                    "/api/trading/positions/refresh"}) {
    SCOPED_TRACE(path);
    auto v = shaped_ordered(BrokerKind::Zerodha, path, "GET", zerodha);
    ASSERT_TRUE(v["positions"].is_array());
    const auto& row = v["positions"][0];
    EXPECT_EQ(row["exchange_segment"], "NFO");
    EXPECT_EQ(nlohmann::json(row["instrument"]),
              parse_json(R"({"underlying":"BANKNIFTY","optionType":"CE"})"));
    // The rewritten members keep their places in the row instead of moving to its end.
    EXPECT_EQ(keys(row), (std::vector<std::string>{"tradingsymbol", "exchange_segment", "quantity",
                                                   "instrument"}));
    EXPECT_EQ(v["positions"][1], "odd");
    // The same normalised list must be readable under both names, although the body had only
    // positions.
    EXPECT_EQ(v["data"], v["positions"]);
    EXPECT_EQ(v["positions_revision"], 4);
    EXPECT_FALSE(v.contains("synced"));
  }
  // Kotak sends its rows under data. The row has no instrument, so one is added as null, and the
  // reply also gets the synced and synchronizing flags that the Zerodha reply lacks.
  auto kotak = shaped(BrokerKind::Kotak, "/api/trading/positions", "GET",
                      R"({"success":true,"data":[{"exchange_segment":"bse_fo"}]})");
  EXPECT_EQ(kotak["positions"], parse_json(R"([{"exchange_segment":"BFO","instrument":null}])"));
  EXPECT_EQ(kotak["data"], kotak["positions"]);
  EXPECT_EQ(kotak["synced"], true);
  EXPECT_EQ(kotak["synchronizing"], false);

  // Exact paths only; a list that is not an array leaves the body alone.
  for (auto path : {"/api/trading/positions/", "/api/trading/Positions"}) {
    EXPECT_EQ(shaped(BrokerKind::Zerodha, path, "GET", zerodha), parse_json(zerodha)) << path;
  }
  // Nothing is added either: no data member appears beside the unusable positions.
  EXPECT_EQ(shaped(BrokerKind::Dhan, "/api/trading/positions", "GET", R"({"positions":{}})"),
            parse_json(R"({"positions":{}})"));
}

TEST(ShapeResponse, KotakMasterProgressFromItsStatus) {
  struct Case {
    std::string status, progress;
  };
  // An existing master wins over the stage, so exists true gives done at 100 even while the stage
  // says running. Otherwise the stage is passed on, but the running flag is true only for the
  // stage named running: downloading gives false. The text "yes" does not count as true, and with
  // no stage the result is idle.
  const std::vector<Case> cases = {
      {R"({"exists":true,"startup_stage":"running"})",
       R"({"running":false,"stage":"done","percent":100,"message":""})"},
      {R"({"exists":false,"startup_stage":"running"})",
       R"({"running":true,"stage":"running","percent":0,"message":""})"},
      {R"({"startup_stage":"downloading"})",
       R"({"running":false,"stage":"downloading","percent":0,"message":""})"},
      {R"({"exists":"yes"})", R"({"running":false,"stage":"idle","percent":0,"message":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/market/master/progress", "GET", c.status),
              parse_json(c.progress))
        << c.status;
  }
  const std::string_view zerodha = R"({"running":true,"stage":"download","percent":40})";
  EXPECT_EQ(shaped(BrokerKind::Zerodha, "/api/market/master/progress", "GET", zerodha),
            parse_json(zerodha));
}

TEST(ShapeResponse, KotakOrderHistoryKeepsNulls) {
  // The reports are nested in data.data and must end up directly in data. The second has a number
  // where the order number belongs.
  const std::string body = std::string(R"({"data":{"stat":"Ok","data":[)") +
                           std::string(kKotakReport) + R"(,{"nOrdNo":-1}]}})";
  auto v = shaped(BrokerKind::Kotak, "/api/trading/orders/250122000612876/history", "GET", body);
  ASSERT_TRUE(v["data"].is_array());
  ASSERT_EQ(v["data"].size(), 2u);
  EXPECT_EQ(v["data"][0]["order_id"], "250122000612876");
  // Unlike the order book, the history keeps a null in the place of an unusable report, so the
  // other entries and their positions survive.
  EXPECT_TRUE(v["data"][1].is_null());
  // The trailing slash is enough to stop the rule from matching.
  EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/trading/orders/1/history/", "GET", body),
            parse_json(body));
  EXPECT_EQ(shaped(BrokerKind::Zerodha, "/api/trading/orders/1/history", "GET", body),
            parse_json(body));
  // Samples under `points` pass.
  const std::string_view straddle = R"({"points":[{"t":1}],"data":{"x":1}})";
  // This path ends in /history as well, so it falls under the same Kotak rule, yet the body must
  // come back unchanged.
  EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/market/atm-straddle/history", "GET", straddle),
            parse_json(straddle));
}

TEST(ShapeResponse, UnnamedRepliesAndOddShapesPass) {
  const std::string_view body = R"({"b":1,"a":[1,2.5,"x"]})";
  // Compares the written text, which also pins the member order, b before a, and the spelling of
  // the numbers.
  EXPECT_EQ(foundation::json::write(
                shaped_ordered(BrokerKind::Zerodha, "/api/market/quotes", "GET", body)),
            R"({"b":1,"a":[1,2.5,"x"]})");
  // The path has a rule, but the body is an array and offers no members to add to, so it passes.
  EXPECT_EQ(shaped(BrokerKind::Zerodha, "/api/trading/health", "GET", "[1]"), parse_json("[1]"));
  EXPECT_EQ(shaped(BrokerKind::Kotak, "/api/session", "GET", "true", true), parse_json("true"));
}

TEST(NeedsShaping, NamesExactlyTheRepliesARuleRewrites) {
  struct Case {
    BrokerKind kind;
    const char* path;
    const char* method;
    bool is_session;
    bool needed;
  };
  // Rows come in contrasting sets. The session flag decides by itself, whatever the path. Orders
  // are shaped on POST for Zerodha and on GET for Kotak, but not on DELETE. The three positions
  // paths match exactly, and refresh does so on POST too, while any path ending in /history is
  // enough for Kotak. A row changed here has to agree with what shape_response does.
  const Case cases[] = {
      {BrokerKind::Zerodha, "/api/auth/kite/status", "GET", true, true},
      {BrokerKind::Zerodha, "/api/auth/kite/status", "GET", false, false},
      {BrokerKind::Dhan, "/api/capabilities", "GET", false, true},
      {BrokerKind::Zerodha, "/api/trading/orders", "POST", false, true},
      {BrokerKind::Zerodha, "/api/trading/orders", "GET", false, false},
      {BrokerKind::Kotak, "/api/trading/orders", "GET", false, true},
      {BrokerKind::Kotak, "/api/trading/orders", "DELETE", false, false},
      {BrokerKind::Fyers, "/api/trading/health", "GET", false, true},
      {BrokerKind::Fyers, "/api/trading/account", "GET", false, true},
      {BrokerKind::Zerodha, "/api/trading/balance", "GET", false, true},
      {BrokerKind::Dhan, "/api/trading/balance", "GET", false, false},
      {BrokerKind::Zerodha, "/api/trading/positions", "GET", false, true},
      {BrokerKind::Zerodha, "/api/trading/positions/local", "GET", false, true},
      {BrokerKind::Zerodha, "/api/trading/positions/refresh", "POST", false, true},
      {BrokerKind::Zerodha, "/api/trading/positions/other", "GET", false, false},
      {BrokerKind::Kotak, "/api/market/master/progress", "GET", false, true},
      {BrokerKind::Zerodha, "/api/market/master/progress", "GET", false, false},
      {BrokerKind::Kotak, "/api/trading/orders/1/history", "GET", false, true},
      {BrokerKind::Kotak, "/history", "GET", false, true},
      {BrokerKind::Zerodha, "/api/trading/orders/1/history", "GET", false, false},
      {BrokerKind::Zerodha, "/api/market/quotes", "GET", false, false},
      {BrokerKind::Zerodha, "/api/trading/health/", "GET", false, false},
  };
  for (const auto& c : cases) {
    // The broker is printed as its number, because the message needs something the stream can
    // write.
    EXPECT_EQ(needs_shaping(c.kind, c.path, c.method, c.is_session), c.needed)
        << c.method << " " << c.path << " kind " << static_cast<int>(c.kind);
  }
}

TEST(NumberAsText, ShortestPlainDecimal) {
  EXPECT_EQ(number_as_text(Json(250000)), "250000");
  // A whole value held as a float is written without a trailing .0, so it reads the same as the
  // integer above.
  EXPECT_EQ(number_as_text(Json(250000.0)), "250000");
  EXPECT_EQ(number_as_text(Json(1234.5)), "1234.5");
  EXPECT_EQ(number_as_text(Json(-0.25)), "-0.25");
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(number_as_text(Json(1e21)), "1000000000000000000000");
  // The sum is not exactly 0.3, so the text keeps as many digits as are needed to read back the
  // same value.
  EXPECT_EQ(number_as_text(Json(0.1 + 0.2)), "0.30000000000000004");
  // What is not a number gives an empty text, even a string that looks like one.
  EXPECT_EQ(number_as_text(Json("5")), "");
  EXPECT_EQ(number_as_text(Json(nullptr)), "");
}

}  // namespace
}  // namespace quennovar_backend::api
