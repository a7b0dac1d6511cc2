// The REST client against the fake Fyers over real sockets: the outcome of every status and
// envelope for reads and for order mutations, the checks before dispatch, the signing and the
// body forms, the order path's faults (a dead kept-alive connection, a dropped connection, a port
// where nothing listens, a caller that goes away, a stop) and what reaches the log.
#include "fyers-backend/src/client/client.h"

#include "broker-core/src/market/tick.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "fyers-backend/src/client/protection.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

namespace fyers_test {
namespace {

namespace flog = foundation::log;
using broker_core::orders::MutationState;
using fyers_backend::client::fyers_current_session;
using fyers_backend::client::fyers_mutation_outcome;
using fyers_backend::client::fyers_send_request;
using fyers_backend::state::FyersPositionsReading;
using nlohmann::json;
using testing::fakes::FakeGate;
using testing::fakes::FakeReply;
namespace fake = testing::fakes::fyers;

using Result = std::expected<json, std::string>;

// The path as the fake sees it. Callers of the client pass "/orders/sync", and the base URL of the
// settings adds the rest.
constexpr std::string_view kOrders = "/api/v3/orders/sync";
constexpr std::string_view kAuthText = "Fyers authentication expired. Sign in again.";
constexpr std::string_view kNoAck =
    "Fyers order outcome unknown: broker returned no positive acknowledgement";
// The texts for an outcome nobody knows contain the word "unknown", and the table test derives the
// expected mutation state from that word. kNotSent lacks it, because there the order is certain
// not to have left.
constexpr std::string_view kUnknownInvalid =
    "Fyers order outcome unknown after invalid/interrupted response";
constexpr std::string_view kUnknownNetwork =
    "Fyers order outcome unknown after network failure; reconcile before retrying";
constexpr std::string_view kUnknownShutdown =
    "Fyers order outcome unknown during shutdown; reconcile before retrying";
constexpr std::string_view kNotSent = "Fyers request could not be sent; order was not sent";
constexpr std::string_view kSessionText =
    "Fyers session expired or unavailable. Sign in through Fyers again.";

// Parsed anew on each call, so a test can change its own copy without touching another's.
json placement() {
  return json::parse(fake::fixture("order_place_request_limit.json"));
}

// Runs the client against the fake with a log sink that keeps the events. send() and order() wait
// for the result on the test's thread, while the spawning helpers leave the request in flight so
// that a test can open a gate, sign in or stop the back end meanwhile.
class ClientTest : public FyersRig {
 protected:
  ClientTest() {
    logs_ = std::make_shared<flog::CaptureSink>();
    // Debug level is captured too, so the search for secrets covers the most detailed events.
    flog::logger().install(logs_, flog::Filter(flog::Level::Debug));
  }
  // The logger is not owned by the fixture, so the sink is taken out again before the next test
  // installs its own.
  ~ClientTest() override { flog::logger().reset(); }

  // Blocks until the request has ended. A request that has to wait for room in a bucket would not
  // return from here, since the manual clock stands still; such a test spawns the request instead.
  // The mutation flag is separate from the method and selects the stricter rules for orders.
  Result send(std::string method, std::string path, std::optional<json> body = std::nullopt,
              bool mutation = false, std::optional<std::uint64_t> version = std::nullopt) {
    return rt_.block_on(fyers_send_request(version, std::move(method), state_, std::move(path),
                                           std::move(body), mutation));
  }
  // The optional version is that of the positions the order was planned against. Without it the
  // client has just its own readings to compare.
  Result order(std::string method = "POST", std::optional<json> body = placement(),
               std::optional<std::uint64_t> version = std::nullopt) {
    return send(std::move(method), "/orders/sync", std::move(body), true, version);
  }
  // Returns at once with the order in flight. The body is moved into the request, so the caller
  // keeps nothing alive for it.
  rt::JoinHandle<Result> spawn_order(json body = placement()) {
    return rt::spawn(rt_.executor(), fyers_send_request(std::nullopt, "POST", state_,
                                                        "/orders/sync", std::move(body), true));
  }
  // A placement whose answer (`id`) the fake holds until `gate` opens, once the fake has read it.
  rt::JoinHandle<Result> held_order(const std::shared_ptr<FakeGate>& gate, std::string id) {
    fake_.enqueue_rest("POST", std::string(kOrders),
                       fake::fyers_held(fake::fyers_ok({{"id", std::move(id)}}), gate));
    auto placing = spawn_order();
    // Returning only after this wait means that the order is on the wire: whatever the test does
    // next can no longer keep it from being sent.
    EXPECT_TRUE(gate->wait_for_held(1, 10s));
    return placing;
  }
  // A second sign-in of generation `generation`, waiting for the session's write side.
  rt::JoinHandle<void> sign_in_again(std::uint64_t generation) {
    // Spawned, not awaited, because a request in flight holds the session's read side: waiting
    // here would block the test before it can open the gate. The caller supplies the generation so
    // that it can recognise this session later.
    fake_.accept_access_token("second-token");
    return rt::spawn(rt_.executor(),
                     fyers_backend::state::fyers_store_session(
                         state_->client, FyersSession("second-token", "k", json::object(),
                                                      generation, wall_->now() + 8h)));
  }
  std::size_t orders_seen() const { return fake_.rest_calls(kOrders).size(); }
  // Looks at the stored value itself, without the check of the expiry that a request makes.
  bool has_session() { return client().session.value.has_value(); }
  std::uint64_t session_generation() {
    // 0 stands for no session, so a comparison with a generation simply fails when the session is
    // gone.
    return client().session.value ? client().session.value->session_generation : 0;
  }
  // Some probes capture locals of the test by reference, so those locals must live as long as
  // requests can ask the probe.
  void install_probe(std::function<FyersPositionsReading()> probe) {
    client().positions_probe.value = std::move(probe);
  }
  // Events whose message is `message`.
  std::vector<flog::CaptureSink::Event> logged(std::string_view message) const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : logs_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<flog::CaptureSink> logs_;
};

// For envelopes that the fake's own helpers do not build, such as a missing code or a status that
// is not text.
FakeReply body_reply(std::string text, int status) {
  return FakeReply::json(std::move(text), status);
}

// The outcome of each status and envelope, for a read and for a placement.
TEST_F(ClientTest, OutcomeOfEveryStatusAndEnvelope) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<std::string> read;      // nothing: success with the whole body
    std::optional<std::string> mutation;  // likewise
  };
  const std::string secret = "test-app-secret";
  const std::string token(kTestAccessToken);
  // A read succeeds on a 2xx with readable JSON even if "s" is missing or odd; a placement also
  // needs "s" to be exactly "ok", or its outcome is unknown. For a placement a 5xx counts before
  // the code, so "500 -16" is unknown while the read reports expired authentication. A code that
  // is no integer, or too large for 64 signed bits such as 9223372036854775808, is shown as 0.
  const std::vector<Case> cases = {
      {"ok", fake::fyers_ok({{"id", "2601"}}), {}, {}},
      {"ok 201", fake::fyers_ok({{"id", "2601"}}, 201), {}, {}},
      {"no s", fake::fyers_without_status({{"id", "2601"}}), {}, std::string(kNoAck)},
      {"s other", body_reply(R"({"id":"2601","s":"okay"})", 200), {}, std::string(kNoAck)},
      {"s not text", body_reply(R"({"id":"2601","s":1})", 200), {}, std::string(kNoAck)},
      {"array", body_reply(R"([{"id":"2601"}])", 200), {}, std::string(kNoAck)},
      {"error -16", fake::fyers_error(-16, "token expired", 200), std::string(kAuthText),
       std::string(kAuthText)},
      {"error -8", fake::fyers_error(-8, "x", 400), std::string(kAuthText), std::string(kAuthText)},
      {"error -15", fake::fyers_error(-15, "x", 400), std::string(kAuthText),
       std::string(kAuthText)},
      {"error -17", fake::fyers_error(-17, "x", 400), std::string(kAuthText),
       std::string(kAuthText)},
      {"error -99", fake::fyers_error(-99, "x", 400), std::string(kAuthText),
       std::string(kAuthText)},
      {"401", fake::fyers_auth_refusal(), std::string(kAuthText), std::string(kAuthText)},
      {"401 any body", body_reply(R"({"s":"ok"})", 401), std::string(kAuthText),
       std::string(kAuthText)},
      {"error -50", fake::fyers_error(-50, "Invalid qty", 200),
       "Fyers rejected request (-50): Invalid qty", "Fyers rejected request (-50): Invalid qty"},
      {"400 -50", fake::fyers_error(-50, "Invalid qty"),
       "Fyers rejected request (-50): Invalid qty", "Fyers rejected request (-50): Invalid qty"},
      {"404 ok", body_reply(R"({"s":"ok","code":-310,"message":"m"})", 404),
       "Fyers rejected request (-310): m", "Fyers rejected request (-310): m"},
      {"500", fake::fyers_error(-50, "busy", 500), "Fyers rejected request (-50): busy",
       "Fyers order outcome unknown after broker server failure; reconcile before retrying"},
      {"503 ok", fake::fyers_ok({}, 503), "Fyers rejected request (200): ",
       "Fyers order outcome unknown after broker server failure; reconcile before retrying"},
      {"500 -16", fake::fyers_error(-16, "x", 500), std::string(kAuthText),
       "Fyers order outcome unknown after broker server failure; reconcile before retrying"},
      {"code 2.5", body_reply(R"({"code":2.5,"message":"m","s":"error"})", 400),
       "Fyers rejected request (0): m", "Fyers rejected request (0): m"},
      {"code text", body_reply(R"({"code":"-16","message":"m","s":"error"})", 400),
       "Fyers rejected request (0): m", "Fyers rejected request (0): m"},
      {"code huge", body_reply(R"({"code":9223372036854775808,"message":"m","s":"error"})", 400),
       "Fyers rejected request (0): m", "Fyers rejected request (0): m"},
      {"no code", body_reply(R"({"message":"m","s":"error"})", 400),
       "Fyers rejected request (0): m", "Fyers rejected request (0): m"},
      {"numeric message", body_reply(R"({"code":-50,"message":1234,"s":"error"})", 400),
       "Fyers rejected request (-50): 1234", "Fyers rejected request (-50): 1234"},
      {"no message", body_reply(R"({"code":-50,"s":"error"})", 400),
       "Fyers rejected request (-50): ", "Fyers rejected request (-50): "},
      {"object message", body_reply(R"({"code":-50,"message":{"a":1},"s":"error"})", 400),
       "Fyers rejected request (-50): ", "Fyers rejected request (-50): "},
      {"secrets", fake::fyers_error(-50, "bad " + secret + " and " + token + "!"),
       "Fyers rejected request (-50): bad [redacted] and [redacted]!",
       "Fyers rejected request (-50): bad [redacted] and [redacted]!"},
      {"html 502", fake::fyers_html_502(), "Invalid Fyers JSON response",
       std::string(kUnknownInvalid)},
      {"cut off", fake::fyers_cut_off({{"s", "ok"}, {"id", std::string(200, 'x')}}),
       "Invalid Fyers JSON response", std::string(kUnknownInvalid)},
      {"not json 200", FakeReply::text("ok"), "Invalid Fyers JSON response",
       std::string(kUnknownInvalid)},
      {"dropped", fake::fyers_dropped(), "Fyers network request failed",
       std::string(kUnknownNetwork)},
      {"stall", fake::fyers_stall(), "Fyers network request failed", std::string(kUnknownNetwork)},
  };
  // Counts the placements by body. As each body carries its own quantity, a count of 2 would mean
  // that an order was written twice.
  std::map<std::string, int> seen_bodies;
  int placed = 0;
  // What a read written again meets.
  fake_.on_rest("GET", "/api/v3/orderbook", fake::fyers_dropped());
  for (const auto& c : cases) {
    for (const bool mutation : {false, true}) {
      steady_->advance(1s);  // the general bucket's second has room again
      // Signs in again for each request, because an authentication refusal in the previous round
      // has removed the session.
      const auto generation = store_session();
      const std::string path = mutation ? std::string(kOrders) : "/api/v3/orderbook";
      // Queued for one request: a read that the transport repeats finds the queue empty and gets
      // the drop set up above.
      fake_.enqueue_rest(mutation ? "POST" : "GET", path, c.reply);
      const auto before = fake_.rest_calls(path).size();
      json body = placement();
      body["qty"] = ++placed;  // every placement of the table is its own order
      auto result = mutation ? order("POST", body) : send("GET", "/orderbook");
      const auto& expected = mutation ? c.mutation : c.read;
      const std::string label = c.name + (mutation ? " (mutation)" : " (read)");
      if (expected) {
        ASSERT_FALSE(result) << label;
        EXPECT_EQ(result.error(), *expected) << label;
      } else {
        ASSERT_TRUE(result) << label << ": " << result.error();
        // The array case returns the whole array as its body, so the id is in its first element.
        const json& answer = result->is_array() ? result->at(0) : *result;
        EXPECT_EQ(answer.at("id"), "2601") << label;
      }
      // A mutation is written once; the transport may write a read again on a new connection
      // when the first one died under it.
      const auto arrived = fake_.rest_calls(path).size() - before;
      if (mutation) {
        EXPECT_EQ(arrived, 1u) << label;
      } else {
        EXPECT_TRUE(arrived == 1u || arrived == 2u) << label;
      }
      // The session goes exactly when the caller is told that authentication expired. The
      // placement answered with 500 and code -16 keeps it, as its result is an unknown outcome,
      // not a refusal.
      EXPECT_EQ(has_session(), expected != std::string(kAuthText)) << label;
      // Still the same sign-in, not one that has replaced it.
      if (has_session()) EXPECT_EQ(session_generation(), generation) << label;
      const auto outcome = fyers_mutation_outcome(result);
      if (mutation && expected) {
        // An authentication refusal counts as Refused like a rejected quantity: Fyers has answered
        // and did not take the order.
        const bool unknown = expected->find("unknown") != std::string::npos;
        EXPECT_EQ(outcome.state(), unknown ? MutationState::Unknown : MutationState::Refused)
            << label;
      }
      // An acknowledged placement hands on the broker's order id, which later steps need to find
      // the order.
      if (mutation && !expected) EXPECT_EQ(outcome.order_id(), std::optional<std::string>("2601"));
    }
  }
  // Every request of the table was admitted once, whatever became of it.
  EXPECT_EQ(client().limits->general.admissions().size(), cases.size() * 2);
  for (const auto& call : fake_.rest_calls(kOrders)) ++seen_bodies[call.body];
  // As many different bodies as cases means that no placement got lost; the counts of 1 below mean
  // that none was repeated.
  EXPECT_EQ(seen_bodies.size(), cases.size());
  for (const auto& [body, count] : seen_bodies) EXPECT_EQ(count, 1) << body;

  // The log of the whole table: methods, paths and outcome texts, no secret and no body.
  const auto events = logs_->events();
  // Without an event the loop below would pass while checking nothing.
  EXPECT_FALSE(events.empty());
  for (const auto& e : events) {
    // Message and fields are joined first, so a secret is found in whichever of them it appears.
    std::string line = e.message;
    for (const auto& f : e.fields) line += " " + f.key + "=" + f.value;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("INTRADAY"), std::string::npos) << line;
    EXPECT_EQ(line.find("NSE:IDEA-EQ"), std::string::npos) << line;
    EXPECT_EQ(line.find("Could not authenticate"), std::string::npos) << line;
    EXPECT_EQ(line.find("curl"), std::string::npos) << line;
  }
  // Asserted because front() of an empty list is undefined.
  ASSERT_FALSE(logged("Fyers order request failed").empty());
  EXPECT_EQ(logged("Fyers order request failed").front().field("method"), "POST");
  EXPECT_EQ(logged("Fyers order request failed").front().field("path"), "/orders/sync");
}

// No session is stored, and still the answer is the path's error, which shows that the path is
// checked first. "/a.." is refused although its dots are no step to a parent, and a query in the
// path is refused as well; parameters travel in the body argument.
TEST_F(ClientTest, BadPathsAreRefusedBeforeTheSessionCheck) {
  for (const std::string path : {"", "orders", "/a/../b", "/a..", "/orders?x=1"}) {
    for (const bool mutation : {false, true}) {
      auto result = send(mutation ? "POST" : "GET", path, std::nullopt, mutation);
      ASSERT_FALSE(result) << path;
      EXPECT_EQ(result.error(), "Invalid Fyers request path") << path;
    }
  }
  EXPECT_TRUE(fake_.rest_calls().empty());
  // A well-formed path gets past the first check and then meets the missing session.
  auto result = send("GET", "/profile");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kSessionText);
}

// The data paths are matched exactly. "/quotes" goes to the data base and uses the data bucket,
// while "/quotes/" and "/Quotes" are ordinary paths of the general one.
TEST_F(ClientTest, DataPathsGoToTheDataBaseAndBucket) {
  store_session();
  fake_.on_rest("GET", "/data/quotes", fake::fyers_ok());
  fake_.on_rest("GET", "/api/v3/quotes/", fake::fyers_ok());
  fake_.on_rest("GET", "/api/v3/Quotes", fake::fyers_ok());
  ASSERT_TRUE(send("GET", "/quotes"));
  EXPECT_EQ(client().limits->data.admissions().size(), 1u);
  EXPECT_EQ(client().limits->general.admissions().size(), 0u);
  ASSERT_TRUE(send("GET", "/quotes/"));
  ASSERT_TRUE(send("GET", "/Quotes"));
  // Still 1: the two near misses did not use up the smaller data bucket.
  EXPECT_EQ(client().limits->data.admissions().size(), 1u);
  EXPECT_EQ(client().limits->general.admissions().size(), 2u);
  EXPECT_EQ(fake_.rest_calls("/data/quotes").size(), 1u);
  EXPECT_EQ(fake_.rest_calls("/api/v3/quotes/").size(), 1u);
  EXPECT_EQ(fake_.rest_calls("/api/v3/Quotes").size(), 1u);
}

TEST_F(ClientTest, ASessionWithinFiveSecondsOfItsExpiryIsAbsent) {
  // The sessions below are stored with a chosen lifetime instead of through store_session(), so
  // the fake is told of the token here.
  fake_.accept_access_token(std::string(kTestAccessToken));
  fake_.on_rest("GET", "/api/v3/profile", fake::fyers_ok());
  // The wall clock is not moved, so the lifetime passed in is exactly what is left when the
  // request checks it.
  auto store = [&](rt::Duration left) {
    rt_.block_on(fyers_backend::state::fyers_store_session(
        state_->client,
        FyersSession(std::string(kTestAccessToken), "k", json::object(),
                     fyers_backend::state::fyers_next_session_generation(), wall_->now() + left)));
  };
  // Exactly 5 s left already counts as absent; one millisecond more, below, is enough.
  store(5s);
  EXPECT_FALSE(rt_.block_on(fyers_current_session(state_)));
  auto result = send("GET", "/profile");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kSessionText);
  store(5s + 1ms);
  EXPECT_TRUE(rt_.block_on(fyers_current_session(state_)));
  EXPECT_TRUE(send("GET", "/profile"));
  // One call from the longer session; the request of the shorter one did not leave.
  EXPECT_EQ(fake_.rest_calls("/api/v3/profile").size(), 1u);
}

// Other requests sign with the app id, a colon and the token, while "/symbol-token" sends the bare
// token. Both headers are read back from what the fake received.
TEST_F(ClientTest, SignsWithAppIdAndTokenAndTheTokenAloneForSymbolToken) {
  store_session();
  fake_.on_rest("GET", "/api/v3/profile", fake::fyers_ok());
  fake_.on_rest("POST", "/data/symbol-token", fake::fyers_ok());
  ASSERT_TRUE(send("GET", "/profile"));
  ASSERT_TRUE(send("POST", "/symbol-token", json{{"symbols", json::array({"NSE:SBIN-EQ"})}}));
  EXPECT_EQ(fake_.rest_calls("/api/v3/profile").at(0).headers.get("authorization"),
            fake_.account().app_id + ":" + std::string(kTestAccessToken));
  const auto call = fake_.rest_calls("/data/symbol-token").at(0);
  EXPECT_EQ(call.headers.get("authorization"), std::string(kTestAccessToken));
  EXPECT_EQ(json::parse(call.body), (json{{"symbols", json::array({"NSE:SBIN-EQ"})}}));
  EXPECT_EQ(call.headers.get("content-type"), std::string("application/json"));
}

TEST_F(ClientTest, GetBodiesGoAsQueryParameters) {
  store_session();
  fake_.on_rest("GET", "/data/history", fake::fyers_ok());
  ASSERT_TRUE(send("GET", "/history",
                   json{{"symbol", "NSE:SBIN-EQ"},
                        {"resolution", "30"},
                        {"date_format", "1"},
                        {"range_from", "2021-01-01"},
                        {"range_to", "2021-01-02"},
                        {"cont_flag", 1}}));
  // The path is found without its query, which the fake keeps apart.
  const auto call = fake_.rest_calls("/data/history").at(0);
  ASSERT_TRUE(call.query);
  // Compared as an ordered list: the JSON object gives its keys in alphabetical order, so
  // cont_flag comes first although it was written last. The number 1 arrives as the text "1".
  const auto pairs = foundation::net::parse_query(*call.query);
  const foundation::net::QueryPairs expected = {
      {"cont_flag", "1"},         {"date_format", "1"}, {"range_from", "2021-01-01"},
      {"range_to", "2021-01-02"}, {"resolution", "30"}, {"symbol", "NSE:SBIN-EQ"}};
  EXPECT_EQ(pairs, expected);
  // The parameters went into the query alone and were not sent a second time as a body.
  EXPECT_TRUE(call.body.empty());
  // A body that is no flat object of texts and numbers cannot go as a query.
  for (const json& body : {json::array({1}), json{{"a", json::array()}}, json{{"a", nullptr}}}) {
    // A null value is refused like a nested one, not left out of the query, so the caller learns
    // that its parameters did not go.
    auto result = send("GET", "/history", body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Fyers network request failed");
  }
  // Still the one good request: the three refused bodies were stopped before the network.
  EXPECT_EQ(fake_.rest_calls("/data/history").size(), 1u);
}

// The keys of a placement, a modification and a cancellation that reach Fyers are those of its
// own request samples.
TEST_F(ClientTest, OrderBodiesKeepFyersKeys) {
  store_session();
  fake_.on_rest("POST", std::string(kOrders), fake::fyers_ok({{"id", "1"}}));
  fake_.on_rest("PATCH", std::string(kOrders), fake::fyers_ok({{"id", "1"}}));
  fake_.on_rest("DELETE", std::string(kOrders), fake::fyers_ok({{"id", "1"}}));
  // The map runs through the methods in alphabetical order. The checks below look up the sample by
  // each call's method, so they do not depend on that order.
  const std::map<std::string, std::string> samples = {{"POST", "order_place_request_limit.json"},
                                                      {"PATCH", "order_modify_request.json"},
                                                      {"DELETE", "order_cancel_request.json"}};
  for (const auto& [method, sample] : samples) {
    const json body = json::parse(fake::fixture(sample));
    ASSERT_TRUE(order(method, body)) << method;
  }
  const auto calls = fake_.rest_calls(kOrders);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    const json sent = json::parse(call.body);
    const json sample = json::parse(fake::fixture(samples.at(call.method)));
    // Names the key that does not belong, which the comparison of the whole bodies would only bury
    // in two JSON texts. That comparison then also catches missing keys and changed values.
    for (const auto& [key, value] : sent.items()) EXPECT_TRUE(sample.contains(key)) << key;
    EXPECT_EQ(sent, sample) << call.method;
  }
}

// A placement asks the probe whether feeds and positions are ready and which version they have. A
// cancellation is sent without asking, so an order can be withdrawn even while the positions are
// not ready.
TEST_F(ClientTest, TheProbeGuardsPlacementsNotCancellations) {
  store_session();
  fake_.on_rest("POST", std::string(kOrders), fake::fyers_ok({{"id", "1"}}));
  fake_.on_rest("DELETE", std::string(kOrders), fake::fyers_ok({{"id", "1"}}));
  int asked = 0;
  install_probe([&asked] {
    ++asked;
    return FyersPositionsReading{false, 0};
  });
  auto refused = order();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Fyers feeds or positions are not ready; order was not sent");
  // The first unready answer ends the attempt; the probe is not asked again.
  EXPECT_EQ(asked, 1);
  asked = 0;
  EXPECT_TRUE(order("DELETE", json{{"id", "52009117318"}}));
  EXPECT_EQ(asked, 0);

  // The version the order was planned against, and one that moves while the order waits.
  install_probe([] { return FyersPositionsReading{true, 5}; });
  // Planned against version 4 while the probe reports 5, so the order is refused; with 5 against 5
  // below it goes out.
  auto moved = order("POST", placement(), 4);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Fyers positions changed while queued; order was not sent");
  EXPECT_TRUE(order("POST", placement(), 5));
  std::uint64_t version = 7;
  // Each question moves the version on: the first reading gives 7, the next 8. With no version
  // from the caller, the client compares its own readings and notices the move.
  install_probe([&version] { return FyersPositionsReading{true, version++}; });
  moved = order();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Fyers positions changed while queued; order was not sent");
  // The cancellation and the placement planned against version 5; the three refused placements did
  // not reach the fake.
  EXPECT_EQ(orders_seen(), 2u);
  // Refused, not Unknown: the order was stopped before dispatch, so nothing has to be reconciled.
  EXPECT_EQ(fyers_mutation_outcome(moved).state(), MutationState::Refused);
}

TEST_F(ClientTest, ASessionReplacedWhileQueuedStopsTheRequest) {
  store_session();
  fake_.on_rest("GET", "/data/quotes", fake::fyers_ok());
  // Five data requests fill the second; the sixth sleeps in the bucket on the manual clock.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send("GET", "/quotes"));
  auto queued = rt::spawn(rt_.executor(), fyers_send_request(std::nullopt, "GET", state_, "/quotes",
                                                             std::nullopt, false));
  // The session may be replaced only once the request sleeps in the bucket; replaced earlier, the
  // request might start out with the new one.
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 10s));
  // Returns although a request is queued, so a request waiting in the bucket does not hold the
  // session. That is why it has to look at the session again when its turn comes.
  store_session("second-token");
  steady_->advance(1s);
  auto result = rt_.block_on(queued.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The text speaks of an order, but a queued read gets the same one.
  EXPECT_EQ(result->error(), "Fyers session changed while queued; order was not sent");
  EXPECT_EQ(fake_.rest_calls("/data/quotes").size(), 5u);
}

// A 401 for a request of an older sign-in leaves the newer one, which waited for the answer.
TEST_F(ClientTest, A401ForAnOlderSessionLeavesTheNewerOne) {
  store_session();
  auto gate = std::make_shared<FakeGate>();
  // The refusal is prepared but held, which leaves time for a newer sign-in to queue up behind the
  // request.
  fake_.enqueue_rest("GET", "/api/v3/profile", fake::fyers_held(fake::fyers_auth_refusal(), gate));
  auto reading = rt::spawn(rt_.executor(), fyers_send_request(std::nullopt, "GET", state_,
                                                              "/profile", std::nullopt, false));
  ASSERT_TRUE(gate->wait_for_held(1, 10s));
  // Drawn before the sign-in is spawned, so that the test knows which generation to look for.
  const auto second = fyers_backend::state::fyers_next_session_generation();
  auto signing = sign_in_again(second);
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(session_generation(), second);  // the sign-in waits for the request's answer
  gate->open();
  auto result = rt_.block_on(reading.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The caller of the old request still learns that its own sign-in was refused.
  EXPECT_EQ(result->error(), kAuthText);
  ASSERT_TRUE(rt_.block_on(signing.join()));
  // The refusal belongs to the older generation, so the newer session must still be there.
  // Clearing whatever is stored would sign the user out right after signing in.
  EXPECT_EQ(session_generation(), second);
}

// A connection the fake closed after its answer, then an order on it: the fake sees the order
// once, or the caller is told its outcome is unknown; never twice.
TEST_F(ClientTest, AKeptAliveConnectionClosedUnderAnOrder) {
  store_session();
  // Whether the client notices the closed connection before it writes the order is a race, so
  // twenty rounds give both courses a chance.
  for (int round = 0; round < 20; ++round) {
    steady_->advance(1s);
    fake_.enqueue_rest("GET", "/api/v3/orderbook", fake::fyers_closed_after(fake::fyers_ok()));
    ASSERT_TRUE(send("GET", "/orderbook"));
    fake_.enqueue_rest("POST", std::string(kOrders), fake::fyers_ok({{"id", "1"}}));
    const auto before = orders_seen();
    json body = placement();
    // A quantity of its own makes each round a different order.
    body["qty"] = round + 1;
    auto result = order("POST", body);
    const auto seen = orders_seen() - before;
    // The rule of this test: an order may get lost, but it may not arrive twice.
    EXPECT_LE(seen, 1u) << round;
    if (seen == 1 && result) continue;
    ASSERT_FALSE(result) << round;
    EXPECT_EQ(fyers_mutation_outcome(result).state(),
              seen == 0 ? fyers_mutation_outcome(result).state() : MutationState::Unknown);
    // A write on a dying connection looks the same to the client whether or not the order was
    // read. So even when the fake saw nothing, the caller is told that the outcome is unknown.
    EXPECT_NE(result.error().find("unknown"), std::string::npos) << result.error();
  }
}

TEST_F(ClientTest, AConnectionDroppedAfterTheOrderWasReadIsUnknown) {
  store_session();
  fake_.enqueue_rest("POST", std::string(kOrders), fake::fyers_dropped());
  auto result = order();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUnknownNetwork);
  EXPECT_EQ(fyers_mutation_outcome(result).state(), MutationState::Unknown);
  EXPECT_EQ(orders_seen(), 1u);
  // Real time for a repeated order to show up, since a second write could arrive after the caller
  // already has its answer.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(orders_seen(), 1u);
}

TEST_F(ClientTest, AnOrderThatCouldNotLeaveIsRefused) {
  store_session();
  std::string dead;
  {
    // The server takes a port and closes it at the end of this block, which leaves an address
    // where nothing listens.
    testing::fakes::FakeServer gone;
    dead = gone.base_url();
  }
  // Replaces the base URL including its version part, as the client appends just its own path.
  client().settings.rest_base_url = dead + "/api/v3";
  auto result = order();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNotSent);
  // The connection was not made, so no byte of the order left. This network failure can be called
  // a refusal, where a dropped connection leaves the outcome unknown.
  EXPECT_EQ(fyers_mutation_outcome(result).state(), MutationState::Refused);
  auto read = send("GET", "/orderbook");
  ASSERT_FALSE(read);
  // A read gets the general network text; whether it left does not matter, as it changes nothing.
  EXPECT_EQ(read.error(), "Fyers network request failed");
  EXPECT_TRUE(fake_.rest_calls().empty());
}

// A caller that goes away while Fyers holds the answer: the answer is still read and logged, and
// a sign-in waiting for the session gets it only after that.
TEST_F(ClientTest, AnAbortedCallerLeavesTheOrderToFinish) {
  store_session();
  auto gate = std::make_shared<FakeGate>();
  auto placing = held_order(gate, "77");
  // The fake has read the order by now, so aborting ends the caller's task but cannot take the
  // order back.
  placing.abort();
  // The join of an aborted task yields no result: the caller learns nothing of the order.
  EXPECT_FALSE(rt_.block_on(placing.join()));
  const auto second = fyers_backend::state::fyers_next_session_generation();
  auto signing = sign_in_again(second);
  std::this_thread::sleep_for(50ms);
  // The sign-in still waits, so the request goes on holding the session although its caller is
  // gone.
  EXPECT_NE(session_generation(), second);
  EXPECT_TRUE(logged("Fyers order request answered").empty());
  gate->open();
  ASSERT_TRUE(rt_.block_on(signing.join()));
  EXPECT_EQ(session_generation(), second);
  // Polled, since the event is written by a task that nobody joins any more.
  EXPECT_TRUE(eventually([&] { return !logged("Fyers order request answered").empty(); }));
  EXPECT_EQ(orders_seen(), 1u);
}

// Once the back end stops, an order on the wire waits its stop grace (one second here) for the
// answer; a read is cancelled at once.
TEST_F(ClientTest, AStopKeepsAnAnswerWithinTheGrace) {
  store_session();
  auto gate = std::make_shared<FakeGate>();
  auto placing = held_order(gate, "88");
  stop_.cancel();
  // 200 ms of real time, well within the grace of one second: the order is still waiting when the
  // gate opens.
  std::this_thread::sleep_for(200ms);
  gate->open();
  auto result = rt_.block_on(placing.join());
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ((**result)["id"], "88");
}

TEST_F(ClientTest, AStopPastTheGraceLeavesTheOrderUnknown) {
  store_session();
  auto gate = std::make_shared<FakeGate>();
  auto placing = held_order(gate, "88");
  stop_.cancel();
  // The gate stays shut, so this join returns only when the grace has run out.
  auto result = rt_.block_on(placing.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The order had reached Fyers, so a stop cannot report it as not sent. The text asks for
  // reconciling before a retry.
  EXPECT_EQ(result->error(), kUnknownShutdown);
  EXPECT_EQ(fyers_mutation_outcome(*result).state(), MutationState::Unknown);
  EXPECT_EQ(orders_seen(), 1u);
  // Lets the fake finish the answer it still holds before the test is torn down.
  gate->open();
}

TEST_F(ClientTest, AReadDuringAStopIsCancelled) {
  store_session();
  auto gate = std::make_shared<FakeGate>();
  fake_.enqueue_rest("GET", "/api/v3/orderbook", fake::fyers_held(fake::fyers_ok(), gate));
  auto reading = rt::spawn(rt_.executor(), fyers_send_request(std::nullopt, "GET", state_,
                                                              "/orderbook", std::nullopt, false));
  ASSERT_TRUE(gate->wait_for_held(1, 10s));
  stop_.cancel();
  auto result = rt_.block_on(reading.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // Cancelled with the gate still shut: a read gets no grace, as giving it up leaves nothing to
  // reconcile.
  EXPECT_EQ(result->error(), "Fyers request cancelled");
  gate->open();
  // After the stop nothing more is dispatched.
  auto later = order();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Fyers request cancelled before dispatch");
}

// A protected market buy reaches Fyers as a limit order at the tick-aligned price inside the
// band, without the protection key; with no hook installed it is refused.
TEST_F(ClientTest, AProtectedOrderLeavesAsATickAlignedLimit) {
  store_session();
  install_catalog({option_record(4101, "NIFTY", "2026-03-26", 22000.0)});
  {
    broker_core::market::Tick tick;
    tick.instrument_token = 4101;
    tick.last_price = 101.3;
    // The quotes are shared state behind this mutex. The block ends the lock before the order is
    // sent, because the protection reads the quote at dispatch.
    std::lock_guard lock(state().quotes_mu);
    state().quotes.store_tick(tick);
  }
  fake_.on_rest("POST", std::string(kOrders), fake::fyers_ok({{"id", "9"}}));
  json body = placement();
  body["limitPrice"] = 101.3;
  body["_halvex_protection"] = json{{"percent", 1.0}, {"token", 4101}};
  // With no hook to work out the price, the marked order is refused as a whole, not sent with the
  // price it came with.
  auto refused = order("POST", body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Fyers market protection unavailable; order was not sent");
  EXPECT_EQ(orders_seen(), 0u);
  // Installed on the state, so it also serves the later orders of this test.
  rt_.block_on(fyers_backend::client::fyers_install_market_protection(state_));
  ASSERT_TRUE(order("POST", body));
  ASSERT_EQ(orders_seen(), 1u);
  const auto sent_text = fake_.rest_calls(kOrders).at(0).body;
  EXPECT_EQ(sent_text.find("_halvex_protection"), std::string::npos);
  // 1 percent above 101.3 is 102.313, and the next step of 0.05 above that is 102.35. The text is
  // searched up to the comma, so a number with further digits, such as 102.3500001, would not
  // match.
  EXPECT_NE(sent_text.find("\"limitPrice\":102.35,"), std::string::npos) << sent_text;
  const json sent = json::parse(sent_text);
  EXPECT_EQ(sent["type"], 1);
  EXPECT_EQ(sent["limitPrice"], 102.35);
  // A stale quote at dispatch: nothing is sent.
  wall_->advance(16s);
  // No tick has come for 16 s of the wall clock, so the stored price is too old to set a limit
  // from, and the order is refused instead of being priced on it.
  auto stale = order("POST", body);
  ASSERT_FALSE(stale);
  EXPECT_EQ(
      stale.error(),
      "A fresh Fyers quote is required at dispatch for market protection; order was not sent");
  EXPECT_EQ(fyers_mutation_outcome(stale).state(), MutationState::Refused);
  // Still the one order from before; the stale one did not reach the fake.
  EXPECT_EQ(orders_seen(), 1u);
}

}  // namespace
}  // namespace fyers_test
