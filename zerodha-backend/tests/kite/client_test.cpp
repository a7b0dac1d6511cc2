// The REST client against the fake Kite over loopback: envelope and error mapping, headers,
// session rules, token invalidation by generation, the margin estimate and the CSV download.
#include "zerodha-backend/src/kite/client.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <nlohmann/json.hpp>

namespace zerodha_backend::kite {
namespace {

using namespace std::chrono_literals;
namespace rt = foundation::runtime;
using kite_testing::describe;
using kite_testing::eventually;
using kite_testing::KiteRig;
using kite_testing::RigOptions;
using ::testing::fakes::FakeReply;
using ::testing::fakes::kite::KiteFault;
using zerodha_backend::testing::CaptureLogs;

// `got` is `want`; Network errors are compared by kind alone (their text is the transport's).
template <class T>
void expect_result(const std::expected<T, ApiError>& got, const std::expected<T, ApiError>& want) {
  // An ASSERT here returns from this helper alone, so a calling loop goes on with its next row
  // after a failure.
  if (want) {
    ASSERT_TRUE(got.has_value()) << describe(got.error());
    EXPECT_EQ(*got, *want);
    return;
  }
  // Stops before got.error() is read below, which is undefined on an expected that holds a value.
  ASSERT_FALSE(got.has_value());
  if (want.error().kind() == ApiError::Kind::Network) {
    EXPECT_EQ(got.error().kind(), ApiError::Kind::Network) << describe(got.error());
  } else {
    EXPECT_EQ(got.error(), want.error()) << describe(got.error());
  }
}

// Lets the tables write plain int statuses. The cast keeps the low 16 bits, so a status has to fit
// in 0 to 65535.
ApiError broker(int status, std::string type, std::string message) {
  return ApiError::broker(static_cast<std::uint16_t>(status), std::move(type), std::move(message));
}

// The envelope outranks the HTTP status: a success envelope yields its data even under a 400. An
// error envelope keeps a status such as 400, 429 or 503, but becomes 502 when it came in a 200.
// Missing or wrongly typed members fall back to BrokerError and "Kite request failed", and a body
// that does not parse as JSON is a Network error.
TEST(KiteClient, EnvelopeAndErrorMapping) {
  struct Case {
    std::string name;
    KiteFault reply;
    std::expected<nlohmann::json, ApiError> expected;
    // A dead reused connection is tried once more on a fresh one by the HTTP library; a read may
    // be repeated, so the fault is served twice.
    int times = 1;
  };
  const auto json = [](std::string body, int status) {
    return KiteFault::custom(FakeReply::json(std::move(body), status));
  };
  const std::vector<Case> cases = {
      {"success with null data", json(R"({"status":"success","data":null})", 200),
       nlohmann::json()},
      {"success inside an error status", json(R"({"status":"success","data":[1]})", 400),
       nlohmann::json::array({1})},
      {"success without data", json(R"({"status":"success"})", 200),
       std::unexpected(ApiError::input("Missing broker data"))},
      {"error envelope in a 200",
       json(R"({"status":"error","error_type":"InputException","message":"Bad input"})", 200),
       std::unexpected(broker(502, "InputException", "Bad input"))},
      {"a bare array", json("[]", 200),
       std::unexpected(broker(502, "BrokerError", "Kite request failed"))},
      {"an empty object", json("{}", 200),
       std::unexpected(broker(502, "BrokerError", "Kite request failed"))},
      {"typed members of the wrong kind",
       json(R"({"status":"error","error_type":5,"message":7})", 400),
       std::unexpected(broker(400, "BrokerError", "Kite request failed"))},
      {"too many requests", KiteFault::too_many_requests(),
       std::unexpected(broker(429, "NetworkException", "Too many requests"))},
      {"a server error envelope", KiteFault::server_error(503, "GeneralException", "Down"),
       std::unexpected(broker(503, "GeneralException", "Down"))},
      {"an HTML error page", KiteFault::html(500), std::unexpected(ApiError::network(""))},
      {"a body that is not JSON", KiteFault::custom(FakeReply::text("oops", 200)),
       std::unexpected(ApiError::network(""))},
      {"a dropped connection", KiteFault::drop(), std::unexpected(ApiError::network("")), 2},
      {"a body cut off", KiteFault::drop_mid_body(), std::unexpected(ApiError::network(""))},
  };
  // On a hand-driven clock a slot wait does not end by itself, so the loop has to step time before
  // it sends. One second is ample for the 100 ms spacing of General requests.
  KiteRig rig(RigOptions{.manual_clock = true});
  rig.log_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.manual->advance(1s);  // the next General slot is free
    // The fault is queued before the call that is to meet it.
    rig.fake.fail_next("GET", "/user/margins", c.reply, c.times);
    auto r = rig.run(kite_get_json(rig.client(), "/user/margins"));
    // Drops what is left of the fault. If the library did not retry the dropped connection, the
    // second copy would otherwise hit the next row.
    rig.fake.clear_faults();
    expect_result(r, c.expected);
    // None of these is a token error: the session stays.
    EXPECT_TRUE(rig.store->session_access_token().has_value());
  }
}

TEST(KiteClient, TypedReadsRefuseDataOfTheWrongShape) {
  KiteRig rig;
  rig.log_in();
  rig.fake.fail_next("GET", "/orders",
                     KiteFault::custom(FakeReply::json(R"({"status":"success","data":null})")));
  // Null data passes the envelope check, as the first row of the mapping table shows, and fails
  // later, when it is turned into a vector of orders. That gives an Input error, not a Network or
  // Broker one.
  auto orders = rig.run(kite_get<std::vector<OrderAck>>(rig.client(), "/orders"));
  ASSERT_FALSE(orders.has_value());
  EXPECT_EQ(orders.error(), ApiError::input("Invalid broker response shape"));

  // The refused shape leaves the session usable: the same rig reads a profile straight afterwards.
  auto profile = rig.run(kite_get_profile(rig.client()));
  ASSERT_TRUE(profile.has_value()) << describe(profile.error());
  EXPECT_EQ(profile->user_id, "AB1234");
  EXPECT_EQ(profile->user_name, "AxAx Bxx");
  EXPECT_FALSE(profile->exchanges.empty());
}

TEST(KiteClient, SendsKiteHeadersAndLogsTheRequest) {
  CaptureLogs logs;
  KiteRig rig;
  rig.log_in();
  auto r = rig.run(kite_get_json(rig.client(), "/portfolio/holdings"));
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  const auto seen = rig.fake.requests_to("GET", "/portfolio/holdings");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.get("X-Kite-Version"), std::optional<std::string_view>("3"));
  // The header joins the API key and the access token with a colon. The token is the one log_in
  // took from the fake, so this also shows that the client uses the store's current session.
  EXPECT_EQ(seen[0].headers.get("Authorization"),
            std::optional<std::string_view>("token fake_kite_api_key:" + rig.token));
  const auto started = logs.with_message("Kite request started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "zerodha_backend::kite::client");
  EXPECT_EQ(started[0].field("operation"), std::optional<std::string>("broker_request"));
  EXPECT_EQ(started[0].field("method"), std::optional<std::string>("GET"));
  EXPECT_EQ(started[0].field("route"), std::optional<std::string>("/portfolio/holdings"));
  const auto received = logs.with_message("Kite HTTP response received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].field("status"), std::optional<std::string>("200"));
}

TEST(KiteClient, WithoutASessionNothingIsSent) {
  CaptureLogs logs;
  KiteRig rig;
  auto r = rig.run(kite_get_json(rig.client(), "/trades"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::unauthorized());
  EXPECT_TRUE(rig.fake.requests().empty());
  // The start is logged even though the call is refused, so this record alone does not mean that a
  // request went out.
  EXPECT_EQ(logs.with_message("Kite request started").size(), 1u);
}

TEST(KiteClient, RejectionMessagesAreRedacted) {
  KiteRig rig;
  rig.log_in();
  // Built after log_in, because rig.token is empty until then. The message quotes both the access
  // token and the API secret, and neither may come back to the caller.
  rig.fake.fail_next(
      "GET", "/trades",
      KiteFault::envelope(400, "InputException",
                          "token " + rig.token + " and secret fake_kite_api_secret"));
  auto r = rig.run(kite_get_json(rig.client(), "/trades"));
  ASSERT_FALSE(r.has_value());
  const auto* b = r.error().get_if<ApiError::Broker>();
  ASSERT_NE(b, nullptr) << describe(r.error());
  EXPECT_EQ(b->message.find(rig.token), std::string::npos) << b->message;
  EXPECT_EQ(b->message.find("fake_kite_api_secret"), std::string::npos) << b->message;
  // Checks that the secrets were replaced by a marker; an emptied message would pass the two
  // checks above.
  EXPECT_NE(b->message.find("[REDACTED]"), std::string::npos) << b->message;
}

// A token refusal has three effects besides the returned error: the session in memory goes, its
// file is removed, and the generation moves on. The second call then ends as Unauthorized without
// reaching the fake.
TEST(KiteClient, TokenExceptionClearsTheSessionThatMadeTheCall) {
  KiteRig rig;
  const auto generation = rig.log_in();
  ASSERT_TRUE(std::filesystem::exists(rig.session_file()));
  rig.fake.fail_next("GET", "/portfolio/positions", KiteFault::token_exception());
  auto r = rig.run(kite_get_json(rig.client(), "/portfolio/positions"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), broker(403, "TokenException", "Incorrect `api_key` or `access_token`."));
  EXPECT_FALSE(rig.store->session_access_token().has_value());
  // Clearing raises the generation too, so work that still carries the old number can be told
  // apart from the current session.
  EXPECT_GT(rig.store->generation(), generation);
  EXPECT_FALSE(std::filesystem::exists(rig.session_file()));
  // The next call stops before the network.
  const auto sent = rig.fake.requests().size();
  auto again = rig.run(kite_get_json(rig.client(), "/portfolio/positions"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ApiError::unauthorized());
  EXPECT_EQ(rig.fake.requests().size(), sent);
}

// The order matters: the first call is sent with the old token, a new login replaces the session,
// and then the refusal arrives. Its caller still gets the Broker error, but the store must compare
// generations and keep the newer session and its file.
TEST(KiteClient, TokenExceptionAboutAnEarlierSessionLeavesTheNewOneAlone) {
  KiteRig rig;
  rig.log_in();
  // Kite's answer to the first session's call arrives after a new login.
  auto slow_refusal = FakeReply::json(
      R"({"status":"error","message":"Incorrect `api_key` or `access_token`.","data":null,"error_type":"TokenException"})",
      403);
  // Holds the answer back long enough for the second log_in to finish first. Without the delay the
  // refusal could arrive while its own session is still current and rightly clear it.
  slow_refusal.delay = 800ms;
  rig.fake.fail_next("GET", "/trades", KiteFault::custom(slow_refusal));
  auto call = rt::spawn(rig.runtime.executor(), kite_get_json(rig.client(), "/trades"));
  ASSERT_TRUE(rig.fake.server().wait_for_requests(1, 10s));
  // Runs once the fake has seen the request, so the old token is already on the wire. log_in also
  // overwrites rig.token, which the checks below therefore compare with the new session.
  const auto newer = rig.log_in();
  auto r = rig.run(call.join());
  // Two layers: the outer result says whether the task ran to its end, the inner one is what the
  // client call returned.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), ApiError::Kind::Broker);
  auto current = rig.store->session_access_token();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->generation, newer);
  EXPECT_EQ(current->access_token, rig.token);
  EXPECT_TRUE(std::filesystem::exists(rig.session_file()));
}

TEST(KiteClient, ALogoutDuringAQuoteWaitEndsItAtOnce) {
  KiteRig rig(RigOptions{.manual_clock = true});
  rig.log_in();
  // Takes the first Quote slot at the clock's current time, which puts the next one a second
  // later.
  ASSERT_TRUE(rig.run(kite_get_json(rig.client(), "/quote?i=NSE%3AINFY")).has_value());
  auto waiting =
      rt::spawn(rig.runtime.executor(), kite_get_json(rig.client(), "/quote?i=NSE%3AINFY"));
  // The second quote waits for its slot, a second away on a clock that does not move.
  ASSERT_TRUE(rig.manual->wait_for_sleepers(1, 3000ms));
  (void)rig.store->clear_kite_session();
  auto r = rig.run(waiting.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), ApiError::unauthorized());
  EXPECT_EQ(rig.fake.requests_to("GET", "/quote").size(), 1u);
  // The abandoned wait took no slot. With the clock still at t0, the next start stays at t0 + 1s
  // from the first quote; a second grant would have moved it to t0 + 2s.
  EXPECT_EQ(rig.client().pacer().next_start(KiteRateClass::Quote), rig.manual->now() + 1s);
}

TEST(KiteClient, ShutdownDuringASlotWaitSendsNothing) {
  KiteRig rig;
  rig.log_in();
  rt::CancellationToken backend;
  // Installed before the waiting call is spawned, so that call runs with the token in place.
  rig.client().install_shutdown_token(backend);
  ASSERT_TRUE(rig.run(kite_get_json(rig.client(), "/quote?i=NSE%3AINFY")).has_value());
  auto waiting =
      rt::spawn(rig.runtime.executor(), kite_get_json(rig.client(), "/quote?i=NSE%3AINFY"));
  // Gives the task time to reach its slot wait. 50 ms is far below the one-second Quote spacing on
  // the steady clock used here, so the slot is not yet due when the token is cancelled.
  std::this_thread::sleep_for(50ms);
  backend.cancel();
  auto r = rig.run(waiting.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            (std::expected<nlohmann::json, ApiError>(std::unexpected(ApiError::unauthorized()))));
  // The one request is the quote that got its slot; the waiting one ended as Unauthorized before
  // being sent.
  EXPECT_EQ(rig.fake.requests_to("GET", "/quote").size(), 1u);
}

TEST(KiteClient, MarginEstimatePostsTheItems) {
  CaptureLogs logs;
  KiteRig rig;
  rig.log_in();
  // The inner list of string-keyed pairs becomes one object, and array() wraps it, which is why
  // the logged count below is 1.
  const auto items = nlohmann::json::array(
      {{{"exchange", "NFO"}, {"tradingsymbol", "NIFTY24JAN21500CE"}, {"quantity", 50}}});
  auto r = rig.run(kite_margin_estimate(rig.client(), items));
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  EXPECT_TRUE(r->is_array());
  const auto seen = rig.fake.requests_to("POST", "/margins/orders");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.get("Content-Type"),
            std::optional<std::string_view>("application/json"));
  // Compares parsed values, so the key order and spacing of the posted text do not matter.
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), items);
  const auto logged = logs.with_message("Kite margin estimate requested");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("count"), std::optional<std::string>("1"));
  // A next start exists once a slot of that kind has been granted, so this shows that the estimate
  // was paced as a General request.
  EXPECT_TRUE(rig.client().pacer().next_start(KiteRateClass::General).has_value());
}

TEST(InstrumentDownload, ReturnsTheExactBytesWithoutPacing) {
  KiteRig rig;
  rig.log_in();
  // CRLF, a trailing space and two bytes that are not valid UTF-8: trimming, line-ending
  // conversion or text decoding would change the result.
  const std::string document =
      "instrument_token,exchange_token,tradingsymbol\r\n256265,1001,NIFTY 50 \r\n\xff\xfe raw,,\n";
  rig.fake.set_instruments_csv(document);
  auto r = rig.run(download_instrument_csv(rig.client()));
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  EXPECT_EQ(*r, document);
  // The download left the General pace untouched, in contrast to the margin estimate, which sets a
  // next start.
  EXPECT_FALSE(rig.client().pacer().next_start(KiteRateClass::General).has_value());
  const auto seen = rig.fake.requests_to("GET", "/instruments");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target(), "/instruments");
  EXPECT_EQ(seen[0].headers.get("Authorization"),
            std::optional<std::string_view>("token fake_kite_api_key:" + rig.token));
}

TEST(InstrumentDownload, ALargeDocumentArrivesWholeOnEveryRequestAndACutOneFails) {
  KiteRig rig;
  rig.log_in();
  // Larger than the pieces the fake sends it in, and not a repeat of one byte.
  std::string document;
  // Grows to at least 716,800 bytes. The rising numbers make a lost, repeated or swapped piece
  // show up in the comparison.
  for (int i = 0; document.size() < 700 * 1024; ++i) document += std::to_string(i) + ",x\n";
  rig.fake.set_instruments_csv(document);
  for (int round = 0; round < 2; ++round) {
    auto r = rig.run(download_instrument_csv(rig.client()));
    ASSERT_TRUE(r.has_value()) << describe(r.error());
    EXPECT_EQ(r->size(), document.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both documents; the size check
    // above gives a first hint instead.
    EXPECT_TRUE(*r == document);
  }
  rig.fake.fail_next("GET", "/instruments", KiteFault::drop_mid_body());
  auto cut = rig.run(download_instrument_csv(rig.client()));
  expect_result(cut, std::expected<std::string, ApiError>(std::unexpected(ApiError::network(""))));
}

// A 200 body is handed on as it stands, even when empty or HTML. The rows with status 302 or 500
// are read as an envelope instead: an error becomes a Broker error, with 302 turned into 502, and
// a success must carry its data as a string. The \n in the JSON row is an escape, so the result
// ends in a real newline.
TEST(InstrumentDownload, RepliesAndFailures) {
  struct Case {
    std::string name;
    KiteFault reply;
    std::expected<std::string, ApiError> expected;
  };
  const std::vector<Case> cases = {
      {"an empty body", KiteFault::custom(FakeReply::csv("")), std::string()},
      {"an HTML page in a 200 is handed on", KiteFault::custom(FakeReply::html("<html>x</html>")),
       std::string("<html>x</html>")},
      {"a 500 that is not JSON", KiteFault::html(500), std::unexpected(ApiError::network(""))},
      {"an error envelope below 400", KiteFault::envelope(302, "GeneralException", "Moved"),
       std::unexpected(broker(502, "GeneralException", "Moved"))},
      {"a success envelope in an error status",
       KiteFault::custom(FakeReply::json(R"({"status":"success","data":"a,b\n"})", 500)),
       std::string("a,b\n")},
      {"a success envelope without text",
       KiteFault::custom(FakeReply::json(R"({"status":"success","data":1})", 500)),
       std::unexpected(ApiError::input("Invalid broker response shape"))},
      {"a success envelope without data",
       KiteFault::custom(FakeReply::json(R"({"status":"success"})", 500)),
       std::unexpected(ApiError::input("Missing broker data"))},
  };
  // The steady clock will do, and the loop has no time steps, because downloads are not paced.
  KiteRig rig;
  rig.log_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.fake.fail_next("GET", "/instruments", c.reply);
    auto r = rig.run(download_instrument_csv(rig.client()));
    expect_result(r, c.expected);
  }
}

TEST(InstrumentDownload, TokenExceptionClearsTheSession) {
  KiteRig rig;
  rig.log_in();
  rig.fake.fail_next("GET", "/instruments", KiteFault::token_exception());
  auto r = rig.run(download_instrument_csv(rig.client()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), broker(403, "TokenException", "Incorrect `api_key` or `access_token`."));
  // Downloads share the token rule of the JSON calls, although they skip the pacer.
  EXPECT_FALSE(rig.store->session_access_token().has_value());
}

TEST(InstrumentDownload, WithoutASessionNothingIsSent) {
  CaptureLogs logs;
  KiteRig rig;
  auto r = rig.run(download_instrument_csv(rig.client()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::unauthorized());
  EXPECT_TRUE(rig.fake.requests().empty());
  const auto started = logs.with_message("Kite instrument CSV download started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("operation"), std::optional<std::string>("master_download"));
}

TEST(InstrumentDownload, ADocumentStillArrivingAtTheTimeLimitFails) {
  // The time limit has to cover the body as well as the headers: the fake answers but sends the
  // document slowly, and the call must end as a Network error without returning the part received.
  KiteRig rig(RigOptions{.http_timeout = 400ms});
  rig.log_in();
  rig.fake.set_instruments_csv(std::string(200, 'x'));
  rig.fake.fail_next("GET", "/instruments", KiteFault::slow_body(50ms, 10));
  auto r = rig.run(download_instrument_csv(rig.client()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Network) << describe(r.error());
}

TEST(InstrumentDownload, ALogoutWhileTheDocumentArrivesEndsTheWait) {
  KiteRig rig;
  rig.log_in();
  rig.fake.set_instruments_csv(std::string(400, 'x'));
  rig.fake.fail_next("GET", "/instruments", KiteFault::slow_body(50ms, 10));
  rt::CancellationToken token;
  // Subscribed before the logout below. `token` is not cancelled in this test, so the watch is
  // what has to end the wait.
  auto watch = rig.store->subscribe_session_watch();
  // The lambda refers to rig, token and watch by reference. The guard is declared after them, so
  // it is destroyed first and stops the task while they still exist, even when an ASSERT returns
  // early.
  kite_testing::ScopedTask download(
      rig.runtime,
      rt::spawn(rig.runtime.executor(), [&]() -> rt::Task<std::expected<std::string, ApiError>> {
        co_return co_await download_instrument_csv_until_cancelled(rig.client(), token, watch);
      }));
  ASSERT_TRUE(rig.fake.server().wait_for_requests(1, 10s));
  // The request has reached the fake; this pause lets part of the slow document arrive, so the
  // logout falls in the middle of the body.
  std::this_thread::sleep_for(100ms);
  (void)rig.store->clear_kite_session();
  auto r = rig.run(download.handle().join());
  ASSERT_TRUE(r.has_value());
  // A logout is reported as Unauthorized, which tells it apart from the Network error of a cut or
  // timed-out transfer.
  EXPECT_EQ(*r, (std::expected<std::string, ApiError>(std::unexpected(ApiError::unauthorized()))));
}

}  // namespace
}  // namespace zerodha_backend::kite
