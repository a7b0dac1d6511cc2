// fake-dhan as a newcomer starts it: its first line is its address, the next lines point the
// program at it, the default account signs in through the login endpoint, and /_fake/status
// counts the login; and with its fault options.
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Passed to posix_spawn below so that the child runs with this test's own environment. POSIX
// leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

namespace net = foundation::net;

// Runs the program as a child with a pipe on its standard input and another on its standard
// output. The child lives as long as the input pipe stays open, so the object's lifetime is the
// program's, and a test that stops early at an ASSERT still ends and reaps it through the
// destructor.
class FakeDhanProgram {
 public:
  // `options` is taken by value because posix_spawn wants mutable char pointers: they point into
  // these strings, which stay alive until the spawn has returned.
  explicit FakeDhanProgram(std::vector<std::string> options = {}) {
    // In each pair [0] is the read end and [1] the write end. The child takes in[0] and out[1];
    // the test keeps in[1] and out[0].
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order they are added. Closing in[1] there matters: a
    // child holding the write end of its own input would never see that input end, and end() would
    // wait for ever.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // argv[0] is the program's own path by convention, the options follow it, and the array has to
    // finish with a null pointer.
    std::vector<char*> argv = {const_cast<char*>(HZ_FAKE_DHAN)};
    for (auto& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, HZ_FAKE_DHAN, &fa, nullptr, argv.data(), environ), 0);
    // The child has its own copies of its pipe ends by now, so the parent lets go of the two it
    // does not use. With out[1] still open here, line() would block after the child's exit instead
    // of reaching the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~FakeDhanProgram() { (void)end(); }
  // Ends it (the end of its input) and yields its exit status.
  int end() {
    // The input is closed before the wait, since the child exits on the end of its input; the
    // other way round waitpid would not return.
    if (stdin_ >= 0) ::close(stdin_);  // the end of its input ends it
    stdin_ = -1;
    int status = 0;
    // With pid_ back at 0 a later call skips the wait. The destructor's call after a test's own
    // end() therefore does nothing and returns 0, so only the first call tells how the child
    // ended.
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // Closed after the child is reaped, so a child still printing on its way out does not write
    // into a pipe without a reader.
    if (stdout_) std::fclose(stdout_);
    stdout_ = nullptr;
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Blocks until the child has printed a line or closed its output. The end of the output gives
  // the same empty string as an empty line, and a line longer than 511 characters comes back in
  // pieces over several calls.
  std::string line() {
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, stdout_)) return {};
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  // 0, -1 and nullptr mark what is not held, which is what lets end() run more than once.
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
};

// The default account's login at this second.
net::HttpRequest login_request(const std::string& base) {
  // The secret is kept as base32 text, while totp works on the raw key bytes, hence the decoding
  // first.
  auto key = foundation::crypto::base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ").value();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The one-time code depends on the current time, so each test builds this request just before it
  // sends it.
  const std::string query = net::form_encode_pairs({{"dhanClientId", "1000000001"},
                                                    {"pin", "123456"},
                                                    {"totp", foundation::crypto::totp(key, now)}});
  // The credentials travel in the query of a POST that has no body.
  return net::HttpRequest::post(base + "/app/generateAccessToken?" + query);
}

// Each call of line() consumes one line, so the expectations below also fix the order in which the
// addresses are printed.
TEST(FakeDhanProgram, PrintsItsAddressAndTheExportsAndSignsInItsDefaultAccount) {
  FakeDhanProgram program;
  const std::string base = program.line();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_LOGIN_URL=" + base + "/app/generateAccessToken");
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_API_URL=" + base + "/v2");
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_SCRIP_MASTER_URL=" + base +
                                "/api-data/api-scrip-master-detailed.csv");
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_MARKET_FEED_URL=ws" + base.substr(4));
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_ORDER_FEED_URL=ws://127.0.0.1:" +
                                base.substr(std::string_view("http://127.0.0.1:").size()) +
                                "/order-feed");

  // block_on returns once the request has finished, so the requests below reach the fake one after
  // another and the exact counts can be checked.
  foundation::runtime::Runtime runtime(1);
  auto client = net::HttpClient::create().value();
  auto login = runtime.block_on(client.send(login_request(base)));
  ASSERT_TRUE(login.has_value()) << login.error().message;
  EXPECT_EQ(login->status, 200);
  auto reply = foundation::json::parse(login->body).value();
  EXPECT_EQ(reply.value("dhanClientId", ""), "1000000001");
  EXPECT_FALSE(reply.value("accessToken", "").empty());

  // The control routes are asked without a token or client id, and asking for the status adds
  // nothing to the counters checked here.
  auto status = runtime.block_on(client.send(net::HttpRequest::get(base + "/_fake/status")));
  ASSERT_TRUE(status.has_value());
  auto seen = foundation::json::parse(status->body).value();
  EXPECT_EQ(seen["logins"], 1);
  EXPECT_EQ(seen["profile_checks"], 0);
  EXPECT_EQ(seen["order_feed_logins"], 0);

  // A seeded order fills in the account: the order book and the trade book say so (no order-feed
  // session is connected, so no alert goes out).
  const std::string token = reply.value("accessToken", "");
  // Gives back the response whatever its HTTP status, so refusals can be checked too; value() only
  // requires that some response came.
  const auto post = [&](const std::string& path, std::string body) {
    auto request = net::HttpRequest::post(base + path);
    request.body = std::move(body);
    return runtime.block_on(client.send(std::move(request))).value();
  };
  const auto seeded = post("/_fake/orders", R"({"quantity":4,"price":101.5})");
  ASSERT_EQ(seeded.status, 200);
  const std::string id = foundation::json::parse(seeded.body).value().value("order_id", "");
  ASSERT_FALSE(id.empty());
  const auto filled = post("/_fake/orders/" + id + "/fill", "{}");
  EXPECT_EQ(filled.status, 200);
  EXPECT_EQ(foundation::json::parse(filled.body).value()["alerts_sent"], 0);
  // A fill works once: the order is complete after the first, and a second one finds nothing to
  // fill.
  EXPECT_EQ(post("/_fake/orders/" + id + "/fill", "{}").status, 404);
  // Reads an account route with the two headers that carry the login. Each call counts in the
  // fake's status, so adding or removing a read here changes the numbers expected at the end of
  // the test.
  const auto read = [&](const std::string& path) {
    auto request = net::HttpRequest::get(base + "/v2" + path);
    request.headers.set("access-token", token);
    request.headers.set("client-id", "1000000001");
    return foundation::json::parse(runtime.block_on(client.send(std::move(request)))->body).value();
  };
  // After Dhan's published sample order, which stays pending.
  const auto orders = read("/orders");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0]["orderId"], "112111182198");
  EXPECT_EQ(orders[1]["orderStatus"], "TRADED");
  EXPECT_EQ(orders[1]["filledQty"], 4);
  EXPECT_EQ(read("/trades")[0]["tradedQuantity"], 4);
  EXPECT_EQ(read("/positions")[0]["netQty"], 4);
  EXPECT_EQ(read("/orders/" + id)["orderId"], id);
  // Both order-feed commands are accepted even though no session is connected for them to act on.
  EXPECT_EQ(post("/_fake/order_feed/drop", "").status, 200);
  EXPECT_EQ(post("/_fake/order_feed/refuse", R"({"seconds":1})").status, 200);
  seen = foundation::json::parse(
             runtime.block_on(client.send(net::HttpRequest::get(base + "/_fake/status")))->body)
             .value();
  // Two, because the single order read by its id counts as an order book read along with the full
  // list.
  EXPECT_EQ(seen["order_book_reads"], 2);
  EXPECT_EQ(seen["trade_reads"], 1);
  EXPECT_EQ(seen["position_reads"], 1);
}

TEST(FakeDhanProgram, ItsOptionsShapeTheLoginAndItsRoutesForTheWholeRun) {
  // The login reply will lack its token, the REST routes drop the connection and the scrip master
  // download hangs. All of it is set at the start, with no control request.
  FakeDhanProgram program({"--client-id", "1000000002", "--token", "missing", "--drop", "rest",
                           "--stall", "scrip-master"});
  const std::string base = program.line();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  foundation::runtime::Runtime runtime(1);
  net::HttpClientOptions options;
  // Bounds the wait for the stalled download, which would otherwise hold the test for the client's
  // default timeout.
  options.timeout = std::chrono::milliseconds(500);
  auto client = net::HttpClient::create(options).value();
  auto login = runtime.block_on(client.send(login_request(base)));
  ASSERT_TRUE(login.has_value()) << login.error().message;
  auto reply = foundation::json::parse(login->body).value();
  // The request still names 1000000001, so the id in the reply comes from the option and not from
  // the query.
  EXPECT_EQ(reply.value("dhanClientId", ""), "1000000002");
  EXPECT_FALSE(reply.contains("accessToken"));
  EXPECT_TRUE(reply.contains("expiryTime"));
  auto book = runtime.block_on(client.send(net::HttpRequest::get(base + "/v2/orders")));
  // A dropped connection leaves no HTTP status to look at, so the failure shows as an error in
  // place of a response.
  ASSERT_FALSE(book.has_value());
  auto master = runtime.block_on(
      client.send(net::HttpRequest::get(base + "/api-data/api-scrip-master-detailed.csv")));
  ASSERT_FALSE(master.has_value());
  // The kind tells a stall from a drop: the connection stayed open without an answer until the 500
  // ms were over.
  EXPECT_EQ(master.error().kind, net::HttpError::Kind::Timeout);

  // The control routes still answer while the REST routes are being dropped, and requests that met
  // a fault are counted like others.
  auto status = runtime.block_on(client.send(net::HttpRequest::get(base + "/_fake/status")));
  ASSERT_TRUE(status.has_value());
  auto seen = foundation::json::parse(status->body).value();
  EXPECT_EQ(seen["faults"], nlohmann::json::parse(R"({"rest":"drop","scrip-master":"stall"})"));
  EXPECT_EQ(seen["logins"], 1);
  EXPECT_EQ(seen["scrip_master_downloads"], 1);
  // At least one and not exactly one, because the client may send a dropped GET again.
  EXPECT_GE(seen["rest_requests"], 1);
}

TEST(FakeDhanProgram, AnUnknownOptionEndsItWithItsUsage) {
  // The three cases are a value outside the known ones, a missing value and a value that is not a
  // number. Spelling out the type of the first element lets the others be plain braces.
  for (std::vector<std::string> options : {std::vector<std::string>{"--stall", "everything"},
                                           {"--token"},
                                           {"--token-lifetime", "x"}}) {
    FakeDhanProgram program(options);
    // The child exits without an address line, so the read meets the end of its output and comes
    // back empty.
    EXPECT_EQ(program.line(), "");
    EXPECT_EQ(program.end(), 2);
  }
}

TEST(FakeDhanProgram, TheFirstOrderBookIsDhansPublishedSample) {
  FakeDhanProgram program;
  const std::string base = program.line();
  foundation::runtime::Runtime runtime(1);
  auto client = net::HttpClient::create().value();
  auto login = runtime.block_on(client.send(login_request(base)));
  ASSERT_TRUE(login.has_value());
  const auto token = foundation::json::parse(login->body).value().value("accessToken", "");
  // Nothing but the login comes before this read, so the one order found was there from the start.
  auto request = net::HttpRequest::get(base + "/v2/orders");
  request.header("access-token", token);
  request.header("client-id", "1000000001");
  auto book = runtime.block_on(client.send(request));
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->status, 200);
  auto orders = foundation::json::parse(book->body).value();
  ASSERT_TRUE(orders.is_array());
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].value("orderId", ""), "112111182198");
  EXPECT_EQ(orders[0].value("orderStatus", ""), "PENDING");
}

// What a test from outside reads of its orders: when each placement and cancellation reached the
// fake (a cancellation acknowledged at once takes effect only after the set delay), a stop-loss
// that rests while a market order fills, a part fill then a margin rejection, and the malformed
// control bodies refused.
TEST(FakeDhanProgram, ItsTimedOrderRoutesShowWhenPlacementsAndCancellationsHappened) {
  FakeDhanProgram program;
  const std::string base = program.line();
  foundation::runtime::Runtime runtime(1);
  auto client = net::HttpClient::create().value();
  auto login = runtime.block_on(client.send(login_request(base)));
  ASSERT_TRUE(login.has_value());
  const auto token = foundation::json::parse(login->body).value().value("accessToken", "");
  // Sends the login's headers on every route, control routes included, and yields the status with
  // the parsed body. A body that is not JSON becomes a null value, on which value("...") throws.
  const auto send = [&](std::string method, const std::string& path, std::string body = {}) {
    net::HttpRequest request(std::move(method), base + path);
    request.header("access-token", token);
    request.header("client-id", "1000000001");
    request.body = std::move(body);
    auto r = runtime.block_on(client.send(std::move(request))).value();
    auto parsed = foundation::json::parse(r.body);
    return std::pair{r.status, parsed ? *parsed : nlohmann::json()};
  };
  // Yields the new order's id, or an empty string when the reply has none.
  const auto place = [&](const char* type) {
    return send("POST", "/v2/orders",
                nlohmann::json{{"exchangeSegment", "NSE_FNO"},
                               {"orderType", type},
                               {"quantity", 75},
                               {"securityId", "35003"},
                               {"transactionType", "SELL"}}
                    .dump())
        .second.value("orderId", "");
  };
  // The stop-loss goes first, so it is placements[0] in the record read below.
  const std::string stop = place("STOP_LOSS_MARKET");
  const std::string market = place("MARKET");
  // The delay has to be set before the cancellation it is meant for.
  EXPECT_EQ(send("POST", "/_fake/cancellations", R"({"confirm_after_ms":300})").first, 200);
  EXPECT_EQ(send("DELETE", "/v2/orders/" + stop).second.value("orderStatus", ""), "CANCELLED");
  auto seen = send("GET", "/_fake/requests").second;
  ASSERT_EQ(seen["placements"].size(), 2u) << seen.dump();
  EXPECT_EQ(seen["placements"][0]["body"]["orderType"], "STOP_LOSS_MARKET");
  ASSERT_EQ(seen["cancellations"].size(), 1u);
  // A reference into `seen`: it must not be used after `seen` is assigned again below.
  const auto& asked = seen["cancellations"][0];
  EXPECT_EQ(asked["order_id"], stop);
  // Null means asked for but not yet in effect, although the DELETE has already answered
  // CANCELLED.
  EXPECT_TRUE(asked["effective_ms"].is_null());
  // The three times are compared with each other as readings of one clock: placed, then asked to
  // cancel, then the moment of this reply.
  EXPECT_LE(seen["placements"][0]["at_ms"].get<double>(), asked["asked_ms"].get<double>());
  EXPECT_LE(asked["asked_ms"].get<double>(), seen["now_ms"].get<double>());

  // Well past the 300 ms delay, which leaves 400 ms for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  seen = send("GET", "/_fake/requests").second;
  const auto& done = seen["cancellations"][0];
  ASSERT_TRUE(done["effective_ms"].is_number()) << seen.dump();
  EXPECT_GE(done["effective_ms"].get<double>() - done["asked_ms"].get<double>(), 300.0);
  EXPECT_EQ(send("GET", "/v2/orders/" + stop).second.value("orderStatus", ""), "CANCELLED");
  EXPECT_EQ(send("GET", "/v2/orders/" + market).second.value("orderStatus", ""), "TRADED");

  // A stop-loss order rests, so it is still open for a part fill: 25 of its 75 are filled, the
  // rest is rejected, and the filled quantity stays at 25.
  const std::string working = place("STOP_LOSS");
  EXPECT_EQ(send("POST", "/_fake/margin_after_part_fill",
                 nlohmann::json{{"filled", 25}, {"order_id", working}}.dump())
                .first,
            200);
  const auto refused = send("GET", "/v2/orders/" + working).second;
  EXPECT_EQ(refused.value("orderStatus", ""), "REJECTED");
  EXPECT_EQ(refused.value("filledQty", 0), 25);
  // The order is finished once rejected, so the same command no longer finds it.
  EXPECT_EQ(send("POST", "/_fake/margin_after_part_fill",
                 nlohmann::json{{"filled", 25}, {"order_id", working}}.dump())
                .first,
            404);
  // Back to no delay, so the 300 ms set earlier does not carry over to the cancellations below.
  EXPECT_EQ(send("POST", "/_fake/cancellations", R"({"confirm_after_ms":0})").first, 200);
  const std::string kept = place("STOP_LOSS");
  EXPECT_EQ(send("POST", "/_fake/refuse_cancel", nlohmann::json{{"order_id", kept}}.dump()).first,
            200);
  // The refusal is spent on one attempt: the first DELETE gets 400 and the same request again
  // succeeds.
  EXPECT_EQ(send("DELETE", "/v2/orders/" + kept).first, 400);
  EXPECT_EQ(send("DELETE", "/v2/orders/" + kept).first, 200);
  // Refused in turn: no order id, a negative delay, an empty list of ticks, and a price given as
  // text.
  EXPECT_EQ(send("POST", "/_fake/refuse_cancel", "{}").first, 400);
  EXPECT_EQ(send("POST", "/_fake/cancellations", R"({"confirm_after_ms":-1})").first, 400);
  EXPECT_EQ(send("POST", "/_fake/market_feed/ticks", "[]").first, 400);
  EXPECT_EQ(send("POST", "/_fake/market_feed/ticks", R"([{"token":1,"last_price":"x"}])").first,
            400);
  // The token is (2 << 28) + 35003 = 536905915, which is segment NSE_FNO with the security id
  // ordered above. With no session connected the tick is accepted and reaches 0 sessions.
  const auto ticked =
      send("POST", "/_fake/market_feed/ticks", R"([{"token":536905915,"last_price":101.5}])");
  EXPECT_EQ(ticked.first, 200);
  EXPECT_EQ(ticked.second["sessions"], 0);
}

TEST(FakeDhanProgram, ItDropsTheNextPlacementAndFailsLookupsOnCommand) {
  FakeDhanProgram program;
  const std::string base = program.line();
  foundation::runtime::Runtime runtime(1);
  auto client = net::HttpClient::create().value();
  auto login = runtime.block_on(client.send(login_request(base)));
  ASSERT_TRUE(login.has_value());
  const auto token = foundation::json::parse(login->body).value().value("accessToken", "");
  // Hands back the raw result instead of unwrapping it, because many calls below are expected to
  // get no response at all.
  const auto send = [&](net::HttpRequest request, bool signed_in) {
    if (signed_in) {
      request.header("access-token", token);
      request.header("client-id", "1000000001");
    }
    return runtime.block_on(client.send(std::move(request)));
  };
  const auto post = [&](const std::string& path, std::string body, bool signed_in = false) {
    auto request = net::HttpRequest::post(base + path);
    request.body = std::move(body);
    // As an order is sent: a dropped connection is never sent again by the client.
    request.send_at_most_once = true;
    return send(std::move(request), signed_in);
  };
  // Reads the faults still waiting, so the test can tell when one has been used up.
  const auto faults = [&] {
    auto reply = send(net::HttpRequest::get(base + "/_fake/status"), false);
    return foundation::json::parse(reply->body).value()["order_faults"];
  };
  const auto place = [&](const std::string& tag) {
    return post("/v2/orders",
                nlohmann::json{{"correlationId", tag},
                               {"dhanClientId", "1000000001"},
                               {"exchangeSegment", "NSE_FNO"},
                               {"orderType", "LIMIT"},
                               {"price", 100.0},
                               {"productType", "MARGIN"},
                               {"quantity", 75},
                               {"securityId", "35000"},
                               {"transactionType", "BUY"}}
                    .dump(),
                true);
  };
  // Counts the orders in the book; comparing counts shows whether an unanswered placement was
  // booked.
  const auto book_size = [&] {
    return foundation::json::parse(send(net::HttpRequest::get(base + "/v2/orders"), true)->body)
        .value()
        .size();
  };
  EXPECT_EQ(faults(),
            (nlohmann::json{{"drop_next", nlohmann::json::array()}, {"lookup_fails", false}}));
  // A refused command leaves nothing behind: the list read below holds just the two valid ones.
  EXPECT_EQ(post("/_fake/orders/drop_next", R"({"booked":"yes"})")->status, 400);
  EXPECT_EQ(post("/_fake/orders/drop_next", R"({"booked":false})")->status, 200);
  EXPECT_EQ(post("/_fake/orders/drop_next", R"({"booked":true})")->status, 200);
  // The commands queue up, and each placement takes the oldest, so false applies to the first one
  // below and true to the second.
  EXPECT_EQ(faults()["drop_next"], nlohmann::json::array({false, true}));

  const std::size_t before = book_size();
  // Both drops look the same to the sender. They differ in the book, which stays at `before` after
  // the first and grows by one after the second.
  EXPECT_FALSE(place("never-booked").has_value());
  EXPECT_EQ(book_size(), before);
  EXPECT_FALSE(place("booked-unanswered").has_value());
  EXPECT_EQ(book_size(), before + 1);
  // The queue is empty again, so the next placement gets its answer.
  EXPECT_EQ(faults()["drop_next"], nlohmann::json::array());
  auto answered = place("answered");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 200);

  // Finds an order by the correlationId it was placed with, the one handle a sender has when the
  // reply with the order id never came.
  const auto lookup = [&](const std::string& tag) {
    return send(net::HttpRequest::get(base + "/v2/orders/external/" + tag), true);
  };
  // An empty body switches the failure on. Unlike a queued drop it is not used up, which the two
  // failing lookups show, and lasts until it is switched off.
  ASSERT_EQ(post("/_fake/orders/lookup_fails", "")->body, R"({"lookup_fails":true})");
  EXPECT_EQ(faults()["lookup_fails"], true);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(lookup("booked-unanswered").has_value());
  EXPECT_EQ(post("/_fake/orders/lookup_fails", R"({"fails":false})")->body,
            R"({"lookup_fails":false})");
  // Now the lookup separates the two unanswered placements: the booked one is found and the other
  // gives 404.
  auto found = lookup("booked-unanswered");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(lookup("never-booked")->status, 404);

  // The order book answered late on command, then at once again.
  EXPECT_EQ(post("/_fake/books/delay", R"({"book":"ledger","ms":1})")->status, 400);
  EXPECT_EQ(post("/_fake/books/delay", R"({"book":"orders","ms":400})")->body, R"({"ms":400})");
  // Read from the steady clock, which a change of the system time does not move. Only a lower
  // bound is checked, so a slow machine cannot fail it.
  auto begun = std::chrono::steady_clock::now();
  (void)book_size();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(400));
  EXPECT_EQ(post("/_fake/books/delay", R"({"book":"orders","ms":0})")->status, 200);
}

}  // namespace
