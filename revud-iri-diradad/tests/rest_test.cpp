// The REST client against the fake Kotak over loopback sockets.
#include "revud-iri-diradad/src/kotak/rest.h"

#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/text/ascii.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace fakes = testing::fakes;
namespace flog = foundation::log;
using namespace std::chrono_literals;
using namespace revud_iri_diradad;
using namespace revud_iri_diradad::kotak;
using broker_core::limiter::RateLimiter;
using fakes::FakeReply;
using fakes::kotak::FakeKotak;
using fakes::kotak::fixture;
using fakes::kotak::fixture_reply;
using nlohmann::json;

// Callers pass this to get(), which puts the base URL in front. kPlace goes to the order call as a
// bare path.
constexpr const char* kPositions = "/quick/user/positions";
constexpr const char* kPlace = "/quick/order/rule/ms/place";

// An Expect written as {} in the case tables leaves kind empty and so stands for success.
struct Expect {
  std::optional<KotakError::Kind> kind;  // nothing: the document comes back unchanged
  std::string text;                      // the carried text (RateLimited: the retry-after)
};

// GoogleTest builds a new fixture object for each test, so recorded calls, queued replies and
// stored sessions do not carry over from one test to the next.
class RestTest : public ::testing::Test {
 protected:
  // The client is built on the same session cell that the tests hold. A later session->store() is
  // therefore seen by this client without building it again, which the bad-header and
  // replaced-session tests rely on.
  void SetUp() override {
    session = new_kotak_session_cell();
    runtime.block_on(session->store(filled()));
    auto c = kotak_build_rest_client(session, KotakTimeouts{5s, 5s, 5s});
    ASSERT_TRUE(c);
    client = std::move(*c);
  }

  // Returns a fresh value, so a test can spoil one field and store the result without touching the
  // other tests' data. The credentials all differ, so a value sent under the wrong header name
  // shows up in a comparison.
  KotakSession filled() const {
    KotakSession s;
    s.consumer_key = "ck-1";
    s.token = "trade-token-1";
    s.sid = "trade-sid-1";
    s.neo_fin_key = "neotradeapi";
    s.base_url = kotak.base_url();
    return s;
  }

  // Blocks the test thread until the reply has been checked. It takes a path and builds the full
  // URL itself.
  std::expected<json, KotakError> get(const char* path) {
    return runtime.block_on(kotak_send_request(client, kotak.base_url() + path));
  }

  // Blocks until the order has its result, so tests that must act while an order is queued or in
  // flight spawn kotak_post_order_form themselves. The payload is an ordered_json because its key
  // order is visible in the encoded body.
  std::expected<json, KotakError> place(nlohmann::ordered_json payload, RateLimiter limiter) {
    return runtime.block_on(kotak_post_order_form(client, kPlace, std::move(payload), limiter));
  }

  // An ASSERT in here returns from this helper and not from the test, so a caller's loop goes on
  // to its next case. When no kind is wanted, body must be valid JSON, because its parse result is
  // dereferenced unchecked.
  static void check(const std::expected<json, KotakError>& got, const Expect& want,
                    const std::string& body) {
    if (!want.kind) {
      ASSERT_TRUE(got) << kotak_error_debug(got.error());
      EXPECT_EQ(*got, *foundation::json::parse(body));
      return;
    }
    // Prints the document that came back when an error was expected, since there is no error text
    // to show in that case.
    ASSERT_FALSE(got) << foundation::json::write(*got);
    EXPECT_EQ(got.error().kind(), *want.kind) << kotak_error_debug(got.error());
    EXPECT_EQ(got.error().text(), want.text);
  }

  // Spawned orders must advance while the test thread sleeps or waits on a gate, so they cannot
  // depend on that thread. Being declared first, the runtime is destroyed last, after the client,
  // the session and the fake.
  rt::Runtime runtime{3};
  FakeKotak kotak;
  SharedKotakSession session;
  KotakRestClient client;
};

// Takes the reply by value and hands it back, so a header can be added inside a table initializer.
FakeReply with_header(FakeReply r, std::string name, std::string value) {
  r.headers.add(std::move(name), std::move(value));
  return r;
}

// Pins how a reply becomes a document or an error. The HTTP status is judged before the body: a
// 503 is an error although its body says "Ok". A 200 must then parse as JSON, and last the
// envelope inside it is examined.
TEST_F(RestTest, ReplyRules) {
  using K = KotakError::Kind;
  // Longer than the 300 characters that the client keeps: 500 go in and the "long message" case
  // expects 300 back.
  const std::string long_message(500, 'q');
  struct Case {
    const char* name;
    FakeReply reply;
    Expect want;
    // Set where the text ends in the parser's own wording. Such a case pins the fixed start and
    // just requires that something follows it.
    bool text_is_prefix = false;
  };
  // Codes count the same as number or text (1003 and "1003"), and "Not_Ok" and "NOT_OK" are both
  // failures. A failure inside "data" beats an outer "Ok", and its own message "m" is carried, not
  // "outer". The flag "success" must be a real boolean: the text "false" passes through unchanged.
  // A top-level array or number is no envelope, so it passes too, even with an error object inside
  // the array.
  const Case cases[] = {
      {"401 with an envelope",
       FakeReply::json(R"({"stat":"Not_Ok","emsg":"x"})", 401),
       {K::Auth, "Kotak rejected the current credentials or session"}},
      {"429 with retry-after",
       with_header(FakeReply::json(R"({"stat":"Not_Ok"})", 429), "retry-after", "5"),
       {K::RateLimited, "5"}},
      {"429 without retry-after", FakeReply::json("{}", 429), {K::RateLimited, ""}},
      {"503 body ignored",
       FakeReply::json(R"({"stat":"Ok"})", 503),
       {K::Kotak, "Kotak API returned HTTP 503 Service Unavailable"}},
      {"empty 200", FakeReply::json("", 200), {K::Kotak, "Invalid Kotak JSON response: "}, true},
      {"html 200",
       FakeReply::html("<html></html>", 200),
       {K::Kotak, "Invalid Kotak JSON response: "},
       true},
      {"session invalid",
       FakeReply::json(R"({"stat":"Not_Ok","stCode":1003,"emsg":"Invalid session"})"),
       {K::Auth, "Kotak session is no longer valid. Reconnect and try again."}},
      {"session invalid as text",
       FakeReply::json(R"({"stat":"NOT_OK","stCode":"1003"})"),
       {K::Auth, "Kotak session is no longer valid. Reconnect and try again."}},
      {"failure inside data",
       FakeReply::json(R"({"stat":"Ok","emsg":"outer","data":{"stat":"error","errMsg":"m"}})"),
       {K::Rejected, "m"}},
      {"no data as text", FakeReply::json(R"({"stat":"Not_Ok","stCode":"5203"})"), {K::NoData, ""}},
      {"rate limit in the envelope",
       FakeReply::json(R"({"status":"failure","stCode":429})"),
       {K::RateLimited, ""}},
      {"negative code without message",
       FakeReply::json(R"({"stat":"error","stCode":"-5"})"),
       {K::Rejected, "Kotak rejected the request"}},
      {"success false with an error list",
       FakeReply::json(R"({"success":false,"error":[{"message":"m2"}]})"),
       {K::Rejected, "m2"}},
      {"fault message",
       FakeReply::json(R"({"status":"Failed","fault":{"message":"f"}})"),
       {K::Rejected, "f"}},
      {"long message",
       FakeReply::json(R"({"stat":"error","emsg":")" + long_message + R"("})"),
       {K::Rejected, std::string(300, 'q')}},
      {"success as text", FakeReply::json(R"({"success":"false","error":"e"})"), {}},
      {"top-level array", FakeReply::json(R"([{"stat":"error"}])"), {}},
      {"top-level number", FakeReply::json("42"), {}},
      {"published no-data sample", fixture_reply("no_data_5203.json"), {K::NoData, ""}},
      {"published error sample",
       fixture_reply("error_envelope.json"),
       {K::Rejected, "Error description"}},
      {"completed-order refusal",
       fixture_reply("order_rejected_already_complete.json"),
       {K::Rejected, "order is completed"}},
      {"positions sample", fixture_reply("positions.json"), {}},
      {"place sample", fixture_reply("place_order_response.json"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is queued for one request, so each case has to use up its own reply before the
    // next is queued.
    kotak.enqueue_rest("GET", kPositions, c.reply);
    auto got = get(kPositions);
    if (c.text_is_prefix) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *c.want.kind);
      // rfind with position 0 can match just at the start, so a result of 0 means "begins with".
      EXPECT_EQ(std::string(got.error().text()).rfind(c.want.text, 0), 0u) << got.error().text();
      EXPECT_GT(got.error().text().size(), c.want.text.size());
    } else {
      check(got, c.want, c.reply.body);
    }
  }
  // As many requests as cases: no reply, not even the 429 or the 503, made the client send a GET
  // again.
  EXPECT_EQ(kotak.rest_calls(kPositions).size(), std::size(cases));
}

// Calls the envelope check directly, without HTTP, so a failure here points at the envelope rules
// and not at the transport.
TEST_F(RestTest, EveryPublishedSuccessSamplePassesUnchanged) {
  for (const char* name :
       {"order_book.json", "order_history.json", "trade_book.json", "holdings.json", "limits.json",
        "check_margin.json", "quotes_all.json", "positions.json", "place_order_response.json",
        "modify_order_response.json", "cancel_order_response.json",
        "scrip_master_file_paths.json"}) {
    SCOPED_TRACE(name);
    auto doc = foundation::json::parse(fixture(name));
    // Stops on a fixture that does not parse, before the dereferences below.
    ASSERT_TRUE(doc);
    auto checked = kotak_check_envelope(*doc);
    ASSERT_TRUE(checked) << kotak_error_debug(checked.error());
    EXPECT_EQ(*checked, *doc);
  }
}

// Checks the fake's built-in answers through the real client, so that tests relying on them start
// from replies the client accepts.
TEST_F(RestTest, TheFakeAnswersWithThePublishedSamples) {
  kotak.use_published_samples();
  auto positions = get("/quick/user/positions");
  ASSERT_TRUE(positions) << kotak_error_debug(positions.error());
  EXPECT_EQ((*positions)["data"][0]["trdSym"], "TCS26JULFUT");
  auto history = runtime.block_on(
      kotak_post_form(client, "/quick/order/history", nlohmann::ordered_json{{"nOrdNo", "1"}}));
  ASSERT_TRUE(history) << kotak_error_debug(history.error());
  // The history sample has a "data" object inside its "data" object, and the client hands that
  // nesting on as it is.
  EXPECT_TRUE((*history)["data"].contains("data"));
  // The published place reply carries an empty order number.
  auto placed = place({{"qt", "1"}}, RateLimiter(rt::CancellationToken{}));
  ASSERT_TRUE(placed);
  EXPECT_EQ((*placed)["nOrdNo"], "");
}

TEST_F(RestTest, TradingRequestsCarryTheirHeadersInOrderAndAJDataForm) {
  // A reply set with on_rest goes on answering later requests, while enqueue_rest supplies them
  // one by one.
  kotak.on_rest("GET", kPositions, fixture_reply("positions.json"));
  kotak.on_rest("POST", "/quick/user/limits", FakeReply::json(R"({"stat":"Ok","Net":"1.0"})"));
  ASSERT_TRUE(get(kPositions));
  // ordered_json keeps the order of insertion. A plain json object sorts its keys, which would
  // give exch, prod, seg and a different body.
  nlohmann::ordered_json payload;
  payload["seg"] = "ALL";
  payload["exch"] = "ALL";
  payload["prod"] = "ALL";
  auto posted = runtime.block_on(kotak_post_form(client, "/quick/user/limits", payload));
  ASSERT_TRUE(posted) << kotak_error_debug(posted.error());

  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "application/x-www-form-urlencoded"},
      {"accept", "application/json"},
      {"sid", "trade-sid-1"},
      {"auth", "trade-token-1"},
      {"neo-fin-key", "neotradeapi"}};
  // Both the GET and the POST are held to the same list, so the GET carries the form content type
  // as well.
  for (const auto& call : kotak.rest_calls()) {
    SCOPED_TRACE(call.method + " " + call.path);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [k, v] : call.headers) {
      for (const auto& [wk, wv] : want) {
        // Names are compared without regard to case and stored in the wanted spelling, in the
        // order they were sent. Headers outside the list are ignored, but one of ours sent twice
        // adds an entry and fails the comparison.
        if (foundation::text::iequals(k, wk)) ours.emplace_back(wk, v);
      }
    }
    EXPECT_EQ(ours, want);
  }
  auto limits = kotak.rest_calls("/quick/user/limits");
  ASSERT_EQ(limits.size(), 1u);
  // The JSON text is percent-encoded as one form value: %7B and %7D are the braces, %22 the quote,
  // %3A the colon and %2C the comma.
  EXPECT_EQ(limits[0].body,
            "jData=%7B%22seg%22%3A%22ALL%22%2C%22exch%22%3A%22ALL%22%2C%22prod%22%3A%22ALL%22%7D");
  ASSERT_TRUE(limits[0].jdata);
  // Compares the decoded form, where key order no longer matters. The extra parentheses keep the
  // macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(*limits[0].jdata, (json{{"seg", "ALL"}, {"exch", "ALL"}, {"prod", "ALL"}}));
}

// Three kinds of request outside trading, each with its own set of headers. They run one after
// another, so the recorded calls can be told apart by index.
TEST_F(RestTest, MarketDataFilePathsAndDownloadHeaders) {
  kotak.on_rest("GET", "/script-details/1.0/quotes/neosymbol/nse_cm|11536/all",
                FakeReply::json(R"([{"exchange_token":"11536"}])"));
  kotak.on_rest("GET", "/script-details/1.0/masterscrip/file-paths",
                fixture_reply("scrip_master_file_paths.json"));
  kotak.on_rest("GET", "/files/nse_cm.csv", FakeReply::csv("pSymbol,pTrdSymbol\n11536,TCS-EQ\n"));
  auto quotes = runtime.block_on(kotak_get_json(
      client, kotak.base_url() + "/script-details/1.0/quotes/neosymbol/nse_cm|11536/all"));
  ASSERT_TRUE(quotes) << kotak_error_debug(quotes.error());
  auto paths = runtime.block_on(kotak_fetch_file_paths(client));
  ASSERT_TRUE(paths) << kotak_error_debug(paths.error());
  EXPECT_EQ(*paths, *foundation::json::parse(fixture("scrip_master_file_paths.json")));
  auto file = runtime.block_on(kotak_download_file(client, kotak.base_url() + "/files/nse_cm.csv"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "pSymbol,pTrdSymbol\n11536,TCS-EQ\n");

  auto calls = kotak.rest_calls();
  ASSERT_EQ(calls.size(), 3u);
  // The name list also holds the trading headers, so a sid, auth or neo-fin-key sent with one of
  // these requests would make the comparison fail.
  auto ours = [](const net::Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : h) {
      for (const char* n :
           {"content-type", "accept", "authorization", "sid", "auth", "neo-fin-key"}) {
        if (foundation::text::iequals(k, n)) out.emplace_back(n, v);
      }
    }
    return out;
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  // Quotes are authorized by the bare consumer key, with no scheme word in front and none of the
  // trading session's values.
  EXPECT_EQ(ours(calls[0].headers), (P{{"content-type", "application/json"},
                                       {"accept", "application/json"},
                                       {"authorization", "ck-1"}}));
  EXPECT_EQ(ours(calls[1].headers), (P{{"content-type", "application/x-www-form-urlencoded"},
                                       {"accept", "application/json"},
                                       {"authorization", "ck-1"}}));
  // A file download carries no credentials, just an accept header that takes any type.
  EXPECT_EQ(ours(calls[2].headers), (P{{"accept", "*/*"}}));
}

TEST_F(RestTest, ADownloadErrorKeepsOnlyTheStartOfTheBody) {
  // The page is 2013 characters long. The 300 that are kept are "<html>" and 294 of the x
  // characters, so the closing tag is lost.
  std::string page = "<html>" + std::string(2000, 'x') + "</html>";
  kotak.on_rest("GET", "/files/nse_fo.csv", FakeReply::html(page, 502));
  auto file = runtime.block_on(kotak_download_file(client, kotak.base_url() + "/files/nse_fo.csv"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), KotakError::Kind::Kotak);
  // A download error quotes the body and has no "HTTP" before the status, unlike the errors of the
  // other requests, which leave the body out.
  EXPECT_EQ(file.error().text(), "Kotak API returned 502 Bad Gateway: " + page.substr(0, 300));
}

// The values are checked in the order sid, auth, neo-fin-key and the first bad one is reported. In
// the first case all three are bad and Sid is named; in the second the sid is good, so Auth is.
TEST_F(RestTest, BadHeaderValuesAreRefusedInOrderBeforeAnythingIsSent) {
  kotak.on_rest("GET", kPositions, fixture_reply("positions.json"));
  struct Case {
    std::string sid, token, fin, want;
  };
  const Case cases[] = {
      {"s\n1", "t\r1", "f\x01", "invalid Sid header: failed to parse header value"},
      {"s1", "t\x7f", "f\x01", "invalid Auth header: failed to parse header value"},
      {"s1", "t1", "f\n", "invalid neo-fin-key header: failed to parse header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = filled();
    s.sid = c.sid;
    s.token = c.token;
    s.neo_fin_key = c.fin;
    runtime.block_on(session->store(s));
    auto got = get(kPositions);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), KotakError::Kind::Kotak);
    EXPECT_EQ(got.error().text(), c.want);
    // An order goes through the same header checks and must give the same text, still before
    // anything is sent.
    auto placed = place({{"qt", "1"}}, RateLimiter(rt::CancellationToken()));
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), c.want);
  }
  auto s = filled();
  // Here the trading values are good and the consumer key is bad, which matters to the requests
  // that send an Authorization header.
  s.consumer_key = "ck\n";
  runtime.block_on(session->store(s));
  auto quotes = runtime.block_on(kotak_get_json(client, kotak.base_url() + kPositions));
  ASSERT_FALSE(quotes);
  EXPECT_EQ(quotes.error().text(), "invalid Authorization header: failed to parse header value");
  EXPECT_TRUE(kotak.rest_calls().empty());
  // Looks at the server's own record as well as the fake's, so a request that the fake did not log
  // would still be noticed.
  EXPECT_TRUE(kotak.server().requests().empty());
}

TEST_F(RestTest, TheRequestTimeOutIsASetting) {
  // A second client on the same session cell, with just the middle value shortened: that one
  // limits the wait for a reply.
  auto quick = kotak_build_rest_client(session, KotakTimeouts{5s, 300ms, 5s});
  ASSERT_TRUE(quick);
  FakeReply stalled;
  stalled.stall = true;
  kotak.on_rest("GET", kPositions, stalled);
  kotak.on_rest("POST", kPlace, stalled);
  const auto start = std::chrono::steady_clock::now();
  auto got = runtime.block_on(kotak_send_request(*quick, kotak.base_url() + kPositions));
  ASSERT_FALSE(got);
  // A read that times out is an ordinary error. An order that times out may have been accepted, so
  // below it must be reported as UnknownOutcome.
  EXPECT_EQ(got.error().kind(), KotakError::Kind::Kotak);
  auto placed = runtime.block_on(
      kotak_post_order_form(*quick, kPlace, {{"qt", "1"}}, RateLimiter(rt::CancellationToken{})));
  // Two waits of 300 ms come to about 0.6 s. The limit of 3 s leaves room for a slow machine, yet
  // is below the 5 s that either request would take if it ignored the setting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind(), KotakError::Kind::UnknownOutcome);
  const std::string text = kotak_error_display(placed.error());
  // Just the end of the text is pinned, because the start depends on how the transport words the
  // time-out.
  EXPECT_TRUE(
      text.ends_with(". Kotak order outcome unknown after a network or reply failure; "
                     "reconcile before retrying."))
      << text;
}

// --- order mutations

TEST_F(RestTest, AnOrderIsPostedOnceAsAJDataForm) {
  kotak.on_rest("POST", kPlace,
                FakeReply::json(R"({"stat":"Ok","nOrdNo":"230120000017243","stCode":200})"));
  // The insertion order am, es, qt, os is the order expected in the encoded body below.
  nlohmann::ordered_json payload;
  payload["am"] = "NO";
  payload["es"] = "nse_cm";
  payload["qt"] = "1";
  payload["os"] = "NEOTRADEAPI";
  auto placed = place(payload, RateLimiter(rt::CancellationToken()));
  ASSERT_TRUE(placed) << kotak_error_debug(placed.error());
  EXPECT_EQ((*placed)["nOrdNo"], "230120000017243");
  auto calls = kotak.rest_calls(kPlace);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body,
            "jData=%7B%22am%22%3A%22NO%22%2C%22es%22%3A%22nse_cm%22%2C%22qt%22%3A%221%22%2C%22os%"
            "22%3A%22NEOTRADEAPI%22%7D");
  EXPECT_EQ(calls[0].headers.get("auth").value_or(""), "trade-token-1");
}

// The connect stays off an order's path: orders go out on the client's kept-alive connections,
// one after another and ten at once, and a lost reply still sends nothing twice.
TEST_F(RestTest, OrdersGoOutOnKeptAliveConnections) {
  kotak.on_rest("POST", kPlace, fixture_reply("place_order_response.json"));
  // The braces matter: with CancellationToken() in their place, this line would declare a function
  // and not a limiter.
  RateLimiter limiter(rt::CancellationToken{});
  // Each order finishes before the next starts, so one connection serves all three.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(place({{"qt", std::to_string(i)}}, limiter));
  EXPECT_EQ(kotak.server().connections_accepted(), 1u);

  auto slow = fixture_reply("place_order_response.json");
  // Holds the replies back long enough for the ten orders to overlap, so that each needs a
  // connection of its own.
  slow.delay = 100ms;
  kotak.on_rest("POST", kPlace, slow);
  for (int round = 0; round < 2; ++round) {
    // A limiter grants ten slots in a rolling second, so each round has its own. With a shared one
    // the second round would have to wait for slots.
    RateLimiter fresh(rt::CancellationToken{});
    std::vector<rt::JoinHandle<std::expected<json, KotakError>>> orders;
    for (int i = 0; i < 10; ++i) {
      orders.push_back(rt::spawn(runtime.executor(),
                                 kotak_post_order_form(client, kPlace, {{"qt", "1"}}, fresh)));
    }
    for (auto& o : orders) {
      auto r = runtime.block_on(o.join());
      // The outer result says whether the task ran to its end, the inner one whether the order
      // succeeded.
      ASSERT_TRUE(r && *r);
    }
  }
  // The first round reuses the one open connection and adds nine. The second round adds none, so
  // the count stays at ten. The orders come to 3 + 2 * 10 = 23.
  EXPECT_EQ(kotak.server().connections_accepted(), 10u);
  EXPECT_EQ(kotak.rest_calls(kPlace).size(), 23u);
}

TEST_F(RestTest, AStoppedBackEndSendsNoOrder) {
  kotak.on_rest("POST", kPlace, fixture_reply("place_order_response.json"));
  rt::CancellationToken stop;
  // Cancelled before the limiter is even made, so the order has to be refused although slots are
  // free.
  stop.cancel();
  auto placed = place({{"qt", "1"}}, RateLimiter(stop));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(),
            KotakError::auth("The active broker is stopping. The queued order was not sent."));
  // The display form puts the kind in front of the text; text() on its own does not have that
  // prefix.
  EXPECT_EQ(kotak_error_display(placed.error()),
            "authentication error: The active broker is stopping. The queued order was not sent.");
  EXPECT_TRUE(kotak.rest_calls(kPlace).empty());
}

TEST_F(RestTest, AStopDuringTheSlotWaitSendsNoOrder) {
  kotak.on_rest("POST", kPlace, fixture_reply("place_order_response.json"));
  rt::CancellationToken stop;
  RateLimiter limiter(stop);
  // Uses up the ten slots of the current second, so the order below must wait. The lambda is a
  // temporary that its coroutine still reads through, which is sound because block_on finishes
  // within the same expression.
  runtime.block_on([&]() -> rt::Task<void> {
    for (int i = 0; i < 10; ++i) (void)co_await broker_core::limiter::acquire_rate_slot(limiter);
  }());
  auto ex = runtime.executor();
  auto pending = rt::spawn(ex, kotak_post_order_form(client, kPlace, {{"qt", "1"}}, limiter));
  // Time for the order to reach the wait, yet far less than the second after which a slot would
  // come free and the order would be sent.
  std::this_thread::sleep_for(100ms);
  stop.cancel();
  auto placed = runtime.block_on(pending.join());
  // The task itself ends normally; it is the order inside it that is refused.
  ASSERT_TRUE(placed);
  ASSERT_FALSE(*placed);
  EXPECT_EQ(placed->error().text(),
            "The active broker is stopping. The queued order was not sent.");
  EXPECT_TRUE(kotak.rest_calls(kPlace).empty());
}

TEST_F(RestTest, ASessionReplacedDuringTheSlotWaitSendsNoOrder) {
  kotak.on_rest("POST", kPlace, fixture_reply("place_order_response.json"));
  RateLimiter limiter(rt::CancellationToken{});
  runtime.block_on([&]() -> rt::Task<void> {
    for (int i = 0; i < 10; ++i) (void)co_await broker_core::limiter::acquire_rate_slot(limiter);
  }());
  auto pending =
      rt::spawn(runtime.executor(), kotak_post_order_form(client, kPlace, {{"qt", "1"}}, limiter));
  std::this_thread::sleep_for(100ms);
  auto next = filled();
  next.token = "trade-token-2";
  // This store completes while the order is still waiting for its slot, so a queued order does not
  // hold the session. The order checks after the wait and finds another token than it was queued
  // under.
  runtime.block_on(session->store(next));
  auto placed = runtime.block_on(pending.join());
  ASSERT_TRUE(placed);
  ASSERT_FALSE(*placed);
  EXPECT_EQ(placed->error(),
            KotakError::auth("The broker session changed while the order was queued"));
  EXPECT_TRUE(kotak.rest_calls(kPlace).empty());
}

TEST_F(RestTest, AnEmptySessionSendsNoOrder) {
  kotak.on_rest("POST", kPlace, fixture_reply("place_order_response.json"));
  KotakSession empty;
  // The address is filled in, so the refusal comes from the missing credentials and not from a
  // missing host.
  empty.base_url = kotak.base_url();
  runtime.block_on(session->store(empty));
  auto placed = place({{"qt", "1"}}, RateLimiter(rt::CancellationToken{}));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().text(), "The broker session changed while the order was queued");
  EXPECT_TRUE(kotak.rest_calls(kPlace).empty());
}

TEST_F(RestTest, ConcurrentOrdersGetAtMostTenSlotsInAnyRollingSecond) {
  kotak.on_rest("POST", kPlace, fixture_reply("place_order_response.json"));
  // The limiter's clock moves only when the test moves it, so the slots it granted say which
  // orders went out in which second, however late their requests arrive.
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  const auto t0 = clock->now();
  RateLimiter limiter(rt::CancellationToken{}, clock);
  std::vector<rt::JoinHandle<std::expected<json, KotakError>>> orders;
  // Four more than one second's ten slots, so a second window is needed to finish.
  for (int i = 0; i < 14; ++i) {
    orders.push_back(
        rt::spawn(runtime.executor(),
                  kotak_post_order_form(client, kPlace, {{"qt", std::to_string(i)}}, limiter)));
  }
  // Ten go out at once; the eleventh waits for the window, the others queue behind it.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  // The server records a request before the fake's own record of it is made.
  for (int i = 0; i < 1000 && kotak.rest_calls(kPlace).size() < 10; ++i) {
    // Polls for up to 1000 * 5 ms = 5 s. If the ten calls do not arrive, the checks below fail
    // rather than hang.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(limiter.granted(), std::vector<RateLimiter::TimePoint>(10, t0));
  EXPECT_EQ(kotak.rest_calls(kPlace).size(), 10u);
  // Moves to exactly one second after the first grants, which is enough for those ten to leave the
  // window.
  clock->advance(1s);
  for (auto& o : orders) {
    auto r = runtime.block_on(o.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  // The ten grants made at t0 are no longer listed; just the four made after the advance are.
  EXPECT_EQ(limiter.granted(), std::vector<RateLimiter::TimePoint>(4, t0 + 1s));
  EXPECT_EQ(kotak.rest_calls(kPlace).size(), 14u);
}

// Stores a session and says so.
rt::Task<void> store_then_mark(SharedKotakSession session, KotakSession next,
                               std::shared_ptr<std::atomic<bool>> stored) {
  // The parameters are taken by value, so they live in the coroutine's frame after the spawning
  // call has returned. The flag is set after the store completes, so a store that is still waiting
  // leaves it false.
  co_await session->store(std::move(next));
  stored->store(true);
}

// An order on its way keeps the session in place until its answer is in, so the credentials cannot
// be replaced under it. This differs from an order still waiting for a slot, which lets the store
// through and is then refused.
TEST_F(RestTest, NoSessionIsStoredWhileAnOrderIsOnItsWay) {
  auto gate = std::make_shared<fakes::FakeGate>();
  auto held = fixture_reply("place_order_response.json");
  held.gate = gate;
  kotak.on_rest("POST", kPlace, held);
  auto ex = runtime.executor();
  auto order = rt::spawn(ex, kotak_post_order_form(client, kPlace, {{"qt", "1"}},
                                                   RateLimiter(rt::CancellationToken{})));
  // The store must not start before the fake holds the request; otherwise it could win the race
  // and the order would run under the new session.
  ASSERT_TRUE(gate->wait_for_held(1, 5000ms));
  auto next = filled();
  next.token = "trade-token-2";
  auto stored = std::make_shared<std::atomic<bool>>(false);
  auto storing = rt::spawn(ex, store_then_mark(session, next, stored));
  // While the answer is held the store waits (a store that does not wait is done by now).
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stored->load());
  // Must come before the joins: the order cannot finish while its answer is held, and the store
  // waits for the order.
  gate->open();
  auto placed = runtime.block_on(order.join());
  ASSERT_TRUE(placed && *placed);
  ASSERT_TRUE(runtime.block_on(storing.join()));
  EXPECT_TRUE(stored->load());
  const auto calls = kotak.rest_calls(kPlace);
  ASSERT_EQ(calls.size(), 1u);
  // The order went out with the token it started under, although a new session was waiting.
  EXPECT_EQ(calls[0].headers.get("auth").value_or(""), "trade-token-1");
}

// Replies that a GET reports as plain Kotak errors become UnknownOutcome for an order, since it
// may have been carried out. A clear refusal and a 429 keep their own kinds, because they do say
// what happened.
TEST_F(RestTest, AnOrderWithoutADefiniteAnswerSaysItsOutcomeIsUnknown) {
  using K = KotakError::Kind;
  FakeReply dropped;
  dropped.drop = true;
  struct Case {
    const char* name;
    FakeReply reply;
    Expect want;
  };
  // Added by kotak_error_display and not part of text(), which is why the cases below expect their
  // texts without it.
  const std::string unknown =
      ". Kotak order outcome unknown after a network or reply failure; reconcile before retrying.";
  const Case cases[] = {
      {"503",
       FakeReply::json(R"({"stat":"Ok"})", 503),
       {K::UnknownOutcome, "Kotak API returned HTTP 503 Service Unavailable"}},
      {"500 html",
       FakeReply::html("<html>oops</html>", 500),
       {K::UnknownOutcome, "Kotak API returned HTTP 500 Internal Server Error"}},
      {"200 not json",
       FakeReply::html("<html>ok</html>", 200),
       {K::UnknownOutcome, "Invalid Kotak JSON response: expected value at line 1 column 1"}},
      {"definite refusal",
       fixture_reply("order_rejected_already_complete.json"),
       {K::Rejected, "order is completed"}},
      {"rate limited", FakeReply::json("{}", 429), {K::RateLimited, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kotak.enqueue_rest("POST", kPlace, c.reply);
    auto placed = place({{"qt", "1"}}, RateLimiter(rt::CancellationToken{}));
    check(placed, c.want, c.reply.body);
  }
  // Kept out of the table because the text for a dropped connection comes from the transport and
  // is not pinned.
  kotak.enqueue_rest("POST", kPlace, dropped);
  auto placed = place({{"qt", "1"}}, RateLimiter(rt::CancellationToken{}));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind(), K::UnknownOutcome);
  const std::string text = kotak_error_display(placed.error());
  // Requires some cause in front of the suffix, and also keeps the subtraction in the next line
  // from wrapping around.
  ASSERT_GT(text.size(), unknown.size());
  EXPECT_EQ(text.substr(text.size() - unknown.size()), unknown);
  // Five cases and the dropped one make six requests: no order was sent a second time, not even
  // after the lost connection.
  EXPECT_EQ(kotak.rest_calls(kPlace).size(), std::size(cases) + 1);
}

// Once an order has been sent, aborting the task that asked for it must not abandon the request.
// The caller gets no result, so the log line is what shows that the answer was still received.
TEST_F(RestTest, ASentOrderRunsToItsEndWhenItsCallerIsCancelled) {
  auto capture = std::make_shared<flog::CaptureSink>();
  flog::logger().install(capture, flog::Filter(flog::Level::Info));
  auto slow = fixture_reply("place_order_response.json");
  // Leaves time to abort between the arrival of the request and its answer.
  slow.delay = 300ms;
  kotak.on_rest("POST", kPlace, slow);
  auto order = rt::spawn(
      runtime.executor(),
      kotak_post_order_form(client, kPlace, {{"qt", "1"}}, RateLimiter(rt::CancellationToken{})));
  // Aborting before this point could stop the order before it is sent, which is a different
  // situation.
  ASSERT_TRUE(kotak.server().wait_for_requests(1, 2s));
  order.abort();
  auto joined = runtime.block_on(order.join());
  EXPECT_FALSE(joined);
  bool answered = false;
  // Polls for up to 100 * 20 ms = 2 s, well beyond the 300 ms delay of the answer.
  for (int i = 0; i < 100 && !answered; ++i) {
    std::this_thread::sleep_for(20ms);
    for (const auto& e : capture->events())
      answered = answered || e.message == "Kotak order request answered";
  }
  // The logger is shared by the whole process, so the capture is taken out again before later
  // tests run.
  flog::logger().reset();
  EXPECT_TRUE(answered);
  EXPECT_EQ(kotak.rest_calls(kPlace).size(), 1u);
}

}  // namespace
