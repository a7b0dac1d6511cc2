// The connect task, the login and the sender against the fake Dhan over real sockets, with
// manual wall and monotonic clocks.
#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/client/login.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/tests/backend_rig.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace dhan_backend::tests {
namespace {

using client::DhanMethod;
using client::DhanRequest;
using testing::fakes::FakeReply;
using testing::fakes::dhan::FakeDhan;
namespace flog = foundation::log;

// Takes progress_mutex itself, so call it without holding that lock. A missing stage reads as ""
// and so does not match a named stage.
bool progress_stage(const lib::DhanState& state, std::string_view stage) {
  std::lock_guard lock(state.progress_mutex);
  return state.catalog_progress.value("stage", "") == stage;
}

class DhanConnect : public DhanFakeRig {
 protected:
  // Blocks the test thread until the sender has its answer. The mutation flag does not follow from
  // the method: a caller must pass true itself to get the order-outcome wording on failure.
  std::expected<nlohmann::json, std::string> send(const lib::DhanBrokerRuntime& rt_, DhanMethod m,
                                                  std::string path, bool mutation = false) {
    DhanRequest request(std::nullopt, m, rt_.state->client, std::move(path), std::nullopt,
                        std::nullopt, mutation);
    return runtime_.block_on(client::dhan_send_request(std::move(request)));
  }

  // Moves the clock the connect loop pauses on 30 s at a time until `done` holds (a pass reads
  // the clock when its pause begins).
  bool next_passes_until(const std::function<bool()>& done) {
    // Only the monotonic clock is handed over. The wall clock, clock_, stays where the test put
    // it, so these passes do not by themselves bring a new date or an expired session.
    return advance_until(*monotonic_, 30s, done, 50, 100ms);
  }
};

TEST_F(DhanConnect, TheFirstPassSignsInChecksTheProfileAndRefreshesTheCatalog) {
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto& state = *started->state;
  // Waits for the end of the catalog refresh rather than for the sign-in, because the download
  // count, the catalog size and the cache file checked below are settled only then.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state.progress_mutex);
    return state.catalog_progress.value("stage", "") == "complete";
  }));
  EXPECT_EQ(sign_ins(), std::vector<bool>{true});
  EXPECT_EQ(fake_.logins(), 1u);
  EXPECT_EQ(fake_.profile_checks(), 1u);
  EXPECT_EQ(fake_.scrip_master_downloads(), 1u);
  EXPECT_GT(lib::dhan_catalog_size(state), 0u);
  EXPECT_TRUE(fs::exists(catalog::dhan_catalog_path(account_dir())));
  {
    std::lock_guard lock(state.progress_mutex);
    EXPECT_EQ(state.catalog_progress.value("date", ""), "2027-01-20");
  }
  // The login's query, in Dhan's order, and no body.
  const auto logins = fake_.requests_to(testing::fakes::dhan::kLoginPath);
  ASSERT_EQ(logins.size(), 1u);
  // The pairs are compared by position, so a change in the order of the query fails here as well
  // as a missing name.
  const auto pairs = foundation::net::parse_query(logins[0].request.query().value_or(""));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "dhanClientId");
  EXPECT_EQ(pairs[1].first, "pin");
  EXPECT_EQ(pairs[2].first, "totp");
  EXPECT_TRUE(logins[0].request.body.empty());
  auto session = runtime_.block_on(client::dhan_current_session(state.client));
  ASSERT_TRUE(session.has_value());
  // Generation 1 marks the first session of this client; a second login in the same pass would
  // show as a higher number.
  EXPECT_EQ(session->session_generation, 1u);

  // The next pass, 30 s on: the valid session is reused and the catalog is fresh, so nothing is
  // sent; the sign-in is reported again.
  ASSERT_TRUE(next_passes_until([&] { return sign_ins().size() >= 2; }));
  // Together with the second sign-in report, the unchanged count shows that a pass reports a
  // session it reused just as it reports a new one.
  EXPECT_EQ(fake_.logins(), 1u);
  EXPECT_EQ(fake_.scrip_master_downloads(), 1u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AWrongPinIsReportedAsAFailedSignInWithItsText) {
  // This PIN is one the fake refuses. The start still succeeds, because the login runs in the
  // connect task: its failure shows up in the sign-in reports and the last error, not in the
  // start's result.
  auto started = start_over_fake("654321");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  EXPECT_EQ(sign_ins(), std::vector<bool>{false});
  EXPECT_EQ(lib::dhan_last_error(*started->state),
            "Dhan PIN/TOTP login failed. Check credentials and system clock in broker settings.");
  // The catalog step comes after a good sign-in, so a refused login must leave the scrip master
  // untouched.
  EXPECT_EQ(fake_.scrip_master_downloads(), 0u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AnInactiveDataPlanIsReportedWithoutADownload) {
  auto account = fake_.account();
  account.data_plan = "Deactive";
  // The account is changed before the start so that the first pass already sees the inactive plan.
  fake_.set_account(account);
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !lib::dhan_last_error(*started->state).empty(); }));
  // The sign-in counts as a success here: the credentials were accepted, and the inactive plan is
  // reported only through the last error.
  EXPECT_EQ(sign_ins(), std::vector<bool>{true});
  EXPECT_EQ(lib::dhan_last_error(*started->state),
            "Dhan market data subscription is inactive. Activate the data plan before charts and "
            "price-based automation can run.");
  EXPECT_EQ(fake_.scrip_master_downloads(), 0u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, LoginRepliesAreJudgedInOrder) {
  struct Case {
    // What the fake answers. Most replies spoil one field and leave the ones judged earlier valid,
    // so the text shows how far the checks got.
    FakeReply reply;
    std::string text;
  };
  const std::string id(fake_.account().client_id);
  // The checks run in the order status, JSON, client ID, token, expiry. In the fourth case the
  // client ID is sent as a bare number and must still match, and the empty token is reported
  // before the bad expiry "x". A token of 5 counts as no token and an expiry of 7 as an invalid
  // expiry, while 1e999999 does not fit a double, so the parser refuses the whole reply.
  const Case cases[] = {
      {FakeReply::json("{}", 500),
       "Dhan PIN/TOTP login failed. Check credentials and system clock in broker settings."},
      {FakeReply::html("<html>"), "Invalid Dhan login response"},
      {FakeReply::json(
           R"({"dhanClientId":"2","accessToken":"t","expiryTime":"2027-01-21T00:00:00Z"})"),
       "Dhan login returned a different client ID"},
      {FakeReply::json(R"({"dhanClientId":)" + id + R"(,"accessToken":"","expiryTime":"x"})"),
       "Dhan login returned no access token"},
      {FakeReply::json(R"({"dhanClientId":")" + id + R"(","accessToken":"t","expiryTime":"soon"})"),
       "Invalid Dhan token expiry"},
      {FakeReply::json(R"({"dhanClientId":")" + id +
                       R"(","accessToken":"t","expiryTime":"2027-01-20T04:00:20Z"})"),
       "Dhan returned an expired access token"},
      {FakeReply{.drop = true}, "Dhan login network request failed"},
      {FakeReply::json(R"({"dhanClientId":")" + id + R"(","accessToken":)"),
       "Invalid Dhan login response"},
      {FakeReply::json(R"({"dhanClientId":")" + id + R"(","accessToken":5})"),
       "Dhan login returned no access token"},
      {FakeReply::json(R"({"dhanClientId":")" + id +
                       R"(","accessToken":"t","expiryTime":1e999999})"),
       "Invalid Dhan login response"},
      {FakeReply::json(R"({"dhanClientId":")" + id + R"(","accessToken":"t","expiryTime":7})"),
       "Invalid Dhan token expiry"},
  };
  // The wrong PIN makes the connect task's own login fail first. The task then pauses on the
  // manual clock, which this test does not move, so the replies scripted below go to the direct
  // dhan_login calls and not to the task.
  auto started = start_over_fake("654321");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  // The profile check of a login the fake accepts.
  const Case profiles[] = {
      {FakeReply::json("{}", 500), "Dhan token profile validation failed"},
      {FakeReply::html("<html>"), "Invalid Dhan profile response"},
      {FakeReply::json(R"({"dhanClientId":"2","dataPlan":"Active"})"),
       "Dhan profile returned another client account"},
  };
  const auto valid_login = [&] {
    return FakeReply::json(R"({"dhanClientId":")" + id +
                           R"(","accessToken":"t","expiryTime":"2027-01-21T00:00:00Z"})");
  };
  for (const auto& c : profiles) {
    // The login reply has to be queued too, since the profile is requested only after a login that
    // passed its checks.
    fake_.enqueue_login(valid_login());
    fake_.enqueue_profile(c.reply);
    auto login = runtime_.block_on(client::dhan_login(started->state->client));
    ASSERT_FALSE(login.has_value()) << c.text;
    EXPECT_EQ(login.error(), c.text);
  }
  for (const auto& c : cases) {
    fake_.enqueue_login(c.reply);
    // libcurl sends a request once more on a fresh connection when a kept one dies under it.
    if (c.reply.drop) fake_.enqueue_login(c.reply);
    auto login = runtime_.block_on(client::dhan_login(started->state->client));
    ASSERT_FALSE(login.has_value()) << c.text;
    // The exact text is compared because several faults differ in nothing else that a caller can
    // see.
    EXPECT_EQ(login.error(), c.text);
  }
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, TheThreeExpiryFormsReadAsOneInstant) {
  // A time without a zone is read as Indian time: 15:30 less 5 h 30 min is 10:00 UTC, the same
  // instant as the form with +05:30.
  EXPECT_EQ(client::dhan_parse_token_expiry("2027-01-20T15:30:00"), at("2027-01-20T10:00:00Z"));
  EXPECT_EQ(client::dhan_parse_token_expiry("2027-01-20T15:30:00+05:30"),
            at("2027-01-20T10:00:00Z"));
  // The Z is honoured, so the same digits now mean 15:30 UTC, five and a half hours later than the
  // two forms above.
  EXPECT_EQ(client::dhan_parse_token_expiry("2027-01-20T15:30:00Z"), at("2027-01-20T15:30:00Z"));
  // A date with the day first gives nullopt instead of a guessed instant.
  EXPECT_EQ(client::dhan_parse_token_expiry("20-01-2027"), std::nullopt);
}

TEST_F(DhanConnect, TheSenderJudgesTheBodyFirstThenTheStatus) {
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  // The sender needs a session, so the sign-in must be through before the first request; otherwise
  // the cases would end in the session error checked at the end of this test.
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  struct Case {
    FakeReply reply;
    // Selects both the method used and the wording expected: a 503 leaves a mutation's outcome
    // unknown but is a plain rejection for a read.
    bool mutation;
    std::string text;  // empty: success
  };
  // An array and an empty 200 are both successes, while an error code under status 200 is still a
  // rejection. The HTML replies show the order: 502 and 401 would each have their own text, but
  // the unreadable body is reported first. An error code of 5 and a message in an array are not
  // text, so the rejection ends with nothing after the colon. The last body is 33,554,433 bytes,
  // one over 32 MiB, and is reported as an interrupted response.
  const Case cases[] = {
      {FakeReply::json("[1]"), false, ""},
      {FakeReply::status_only(200), false, ""},
      {FakeDhan::error_reply(200, "DH-905", "bad 123456 and GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"),
       false, "Dhan API rejected request (200): bad [redacted] and [redacted]"},
      {FakeDhan::error_reply(403, "DH-902", "no"), false,
       "Dhan API access unavailable. Check data subscription and account access."},
      {FakeReply::json("{}", 503), true,
       "Dhan order outcome unknown after broker server failure; reconcile before retrying."},
      {FakeReply::json("{}", 503), false, "Dhan API rejected request (503): "},
      {FakeReply::html("<html>", 502), true,
       "Invalid Dhan JSON response; reconcile mutations before retrying"},
      {FakeReply::html("<html>", 401), false,
       "Invalid Dhan JSON response; reconcile mutations before retrying"},
      {FakeReply{.drop = true}, false, "Dhan network request failed"},
      {FakeReply{.body = std::string(100, 'x'), .drop_after_bytes = 10}, false,
       "Dhan response interrupted; order outcome may be unknown"},
      {FakeReply::json(R"({"orderId":)"), true,
       "Invalid Dhan JSON response; reconcile mutations before retrying"},
      {FakeReply::json(R"({"errorCode":5,"errorMessage":["a"]})", 400), false,
       "Dhan API rejected request (400): "},
      {FakeReply::json(std::string((std::size_t{32} << 20) + 1, ' ')), false,
       "Dhan response interrupted; order outcome may be unknown"},
  };
  for (const auto& c : cases) {
    // Mutations here are cancellations, which the order gate never holds.
    const auto method = c.mutation ? DhanMethod::Delete : DhanMethod::Get;
    const std::string path = c.mutation ? "/orders/1" : "/orders";
    fake_.enqueue_rest(c.mutation ? "DELETE" : "GET", path, c.reply);
    // libcurl sends a read once more on a fresh connection when a kept one dies under it.
    if (c.reply.drop) fake_.enqueue_rest("GET", path, c.reply);
    auto reply = send(*started, method, path, c.mutation);
    if (c.text.empty()) {
      // The streamed error is evaluated only if the expectation fails, so a successful reply's
      // missing error is not touched.
      EXPECT_TRUE(reply.has_value()) << reply.error();
    } else {
      ASSERT_FALSE(reply.has_value()) << c.text;
      EXPECT_EQ(reply.error(), c.text);
    }
  }
  // The path is refused before any session check.
  for (std::string path : {"", "orders", "/orders?x=1", "/a/../b"}) {
    auto reply = send(*started, DhanMethod::Get, path);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "Invalid Dhan request path");
  }
  // Dhan's authentication refusal drops the session the request used.
  fake_.enqueue_rest("GET", "/orders", FakeDhan::error_reply(400, "DH-901", "expired"));
  auto refused = send(*started, DhanMethod::Get, "/orders");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Dhan authentication expired. Reconnect using saved credentials.");
  // No reply is scripted for this request: it ends at the session check, which shows that the
  // refusal above removed the session.
  auto after = send(*started, DhanMethod::Get, "/orders");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(),
            "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.");
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AMutationWrittenOnceIsUnknownWhenItsConnectionDies) {
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  // A kept-alive connection first, so that the cancellation goes out on it.
  ASSERT_TRUE(send(*started, DhanMethod::Get, "/orders").has_value());
  // One drop is enough here, unlike for the reads in the test above, because a mutation must not
  // be sent a second time.
  fake_.enqueue_rest("DELETE", "/orders/7", FakeReply{.drop = true});
  auto reply = send(*started, DhanMethod::Delete, "/orders/7", true);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "Dhan order outcome unknown after network failure; reconcile before retrying.");
  // Exactly one arrival is the point of the test: a silent resend could carry out an order change
  // twice. The fake records the full path with its /v2 prefix, while replies are scripted without
  // it.
  EXPECT_EQ(fake_.requests_to("/v2/orders/7").size(), 1u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AMutationRefusedBeforeAnythingWasWrittenWasNotSent) {
  auto settings = fake_settings();
  // Nothing is expected to listen on this loopback port, so the connection is refused before a
  // byte of the request is written.
  settings.rest_base_url = "http://127.0.0.1:1/v2";
  client::DhanClientTimes times;
  times.clock = clock_;
  times.monotonic = monotonic_;
  rt::CancellationToken stop;
  // Builds the client alone, without the backend's connect task, so no login runs and nothing else
  // touches the session.
  auto rest = client::dhan_build_rest_client(
                  std::move(settings), stop,
                  broker_core::limiter::RateLimiter(front_token_, monotonic_), std::move(times))
                  .value();
  // With no server there can be no login, so the session is put in by hand, valid for an hour on
  // the manual wall clock. Without it the sender would stop at its session check and not reach the
  // network.
  rest->session->value = client::DhanSession("token-1", 1, nlohmann::json::object(),
                                             clock_->now() + std::chrono::hours(1));
  struct Case {
    DhanMethod method;
    bool mutation;
    // The mutation's text adds that the order was not sent, which the sender can promise only
    // because the connection was never made. A read has no order to speak of.
    std::string text;
  } cases[] = {{DhanMethod::Delete, true, "Dhan network request failed; order was not sent"},
               {DhanMethod::Get, false, "Dhan network request failed"}};
  for (const auto& c : cases) {
    DhanRequest request(std::nullopt, c.method, rest, "/orders/7", std::nullopt, std::nullopt,
                        c.mutation);
    auto reply = runtime_.block_on(client::dhan_send_request(std::move(request)));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.text);
    // These words belong to the texts for an outcome in doubt. An order that was never written
    // must not send the reader off to reconcile.
    for (std::string_view word : {"unknown", "interrupted", "reconcile mutations"}) {
      EXPECT_EQ(reply.error().find(word), std::string::npos);
    }
  }
}

TEST_F(DhanConnect, NoLogLineShowsAPinASetupKeyACodeOrAToken) {
  auto logs = std::make_shared<flog::CaptureSink>();
  // Installed before the start so that the first sign-in's lines are caught too, and at Debug so
  // that the more detailed ones are included.
  flog::logger().install(logs, flog::Filter(flog::Level::Debug));
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return progress_stage(*started->state, "complete"); }));
  // The order feed's two reconciliations at connect (its own and the first tick's) read
  // /orders with the session's token: they end before a reply below is scripted for that path.
  ASSERT_TRUE(eventually([&] {
    // The synced flag belongs to the order book and is read under trading_mutex. The read count
    // alone would not do, since a request is counted before its answer has been applied.
    std::lock_guard lock(started->state->trading_mutex);
    return fake_.book_reads(testing::fakes::dhan::FakeDhanBookKind::Orders) == 2 &&
           started->state->book.synced;
  }));
  const auto client = started->state->client;
  // Kept now because the logins below make the fake replace its token; the later one is added to
  // the list of secrets separately.
  const std::string token = fake_.access_token();
  // A refused login whose body echoes the PIN, a dropped mutation, a rejection that echoes the
  // token and a failed profile request. That login goes last: the fake takes its token back.
  fake_.enqueue_login(FakeDhan::error_reply(401, "DH-905", "PIN 123456 refused"));
  (void)runtime_.block_on(client::dhan_login(client));
  fake_.enqueue_rest("DELETE", "/orders/9", FakeReply{.drop = true});
  auto dropped = send(*started, DhanMethod::Delete, "/orders/9", true);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(),
            "Dhan order outcome unknown after network failure; reconcile before retrying.");
  // The token is placed in the broker's own error text, the path by which it could reach both the
  // returned error and the log.
  fake_.enqueue_rest("GET", "/orders", FakeDhan::error_reply(400, "DH-906", "token " + token));
  auto echoed = send(*started, DhanMethod::Get, "/orders");
  ASSERT_FALSE(echoed.has_value());
  // A position of 0 means the text begins with this, so the message itself survives and only the
  // token inside it is replaced.
  EXPECT_EQ(echoed.error().find("Dhan API rejected request (400): token"), 0u) << echoed.error();
  EXPECT_EQ(echoed.error().find(token), std::string::npos) << echoed.error();
  // Queued twice for the same reason as the dropped reads above: libcurl may send the request
  // again on a fresh connection.
  fake_.enqueue_profile(FakeReply{.drop = true});
  fake_.enqueue_profile(FakeReply{.drop = true});
  (void)runtime_.block_on(client::dhan_login(client));
  (void)stop(std::move(*started));
  // The sink is detached after the stop, so the events are complete and no later line is added
  // while they are read.
  flog::logger().reset();

  auto key = foundation::crypto::base32_decode(fake_.account().totp_secret).value();
  // The wall clock has not moved during the test, so this is the same code the logins sent.
  const std::string code =
      foundation::crypto::totp(key, foundation::time::unix_seconds(clock_->now()));
  const std::vector<std::string> secrets = {"123456", fake_.account().totp_secret, code, token,
                                            fake_.access_token()};
  // Without this check an empty capture would pass the loop below without testing a single line.
  ASSERT_FALSE(logs->events().empty());
  for (const auto& event : logs->events()) {
    std::string line = event.message;
    // The fields are joined to the message because a secret could appear in either place.
    for (const auto& field : event.fields) line += " " + field.key + "=" + field.value;
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The server's address is held to the same rule as the secrets.
    EXPECT_EQ(line.find(fake_.base_url()), std::string::npos) << line;
  }
}

TEST_F(DhanConnect, CancellingDuringTheLoginRequestReportsACancelledLogin) {
  // Queued before the start, so the connect task's first login is the request that hangs.
  fake_.enqueue_login(FakeReply{.stall = true});
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  // The cancellation must find the login already on the wire. Cancelling earlier could end the
  // task before it had sent anything.
  ASSERT_TRUE(fake_.server().wait_for_requests(1, 5000ms));
  started->state->token.cancel();
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  EXPECT_EQ(sign_ins(), std::vector<bool>{false});
  // The cancelled login is reported like a failed one, with a text of its own instead of the
  // network failure's.
  EXPECT_EQ(lib::dhan_last_error(*started->state), "Dhan login cancelled");
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, TheCatalogIsRefreshedAgainWhenTheIndianDateChanges) {
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return progress_stage(*started->state, "complete"); }));
  // 18:29 UTC is 23:59 in India, still 20 January, so the pass that follows must not download
  // again.
  clock_->set(at("2027-01-20T18:29:00Z"));
  ASSERT_TRUE(next_passes_until([&] { return sign_ins().size() >= 2; }));
  EXPECT_EQ(fake_.scrip_master_downloads(), 1u);
  // One minute later it is 00:00 on 21 January in India, although the UTC date is still the 20th.
  // A comparison by UTC date would miss the change.
  clock_->set(at("2027-01-20T18:30:00Z"));
  ASSERT_TRUE(next_passes_until([&] { return fake_.scrip_master_downloads() >= 2; }));
  EXPECT_EQ(fake_.scrip_master_downloads(), 2u);
  ASSERT_TRUE(eventually([&] { return progress_stage(*started->state, "complete"); }));
  {
    std::lock_guard lock(started->state->progress_mutex);
    EXPECT_EQ(started->state->catalog_progress.value("date", ""), "2027-01-21");
  }
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AFailedCacheWriteKeepsTheNewCatalogInMemory) {
  // A folder where the file belongs: the write's rename cannot replace it.
  fs::create_directories(catalog::dhan_catalog_path(account_dir()) / "taken");
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto& state = *started->state;
  // The stage ends as "failed" although the download and the parsing worked, because the cache
  // file is part of a finished refresh.
  ASSERT_TRUE(eventually([&] { return progress_stage(state, "failed"); }));
  EXPECT_EQ(lib::dhan_last_error(state), "Dhan catalog cache could not be saved");
  EXPECT_GT(lib::dhan_catalog_size(state), 0u);
  {
    std::lock_guard lock(state.subscriptions_mutex);
    // A refresh that ends in failure starts no subscriptions, even with a usable catalog in
    // memory.
    EXPECT_TRUE(state.subscriptions.empty());
  }
  // The next pass downloads again.
  ASSERT_TRUE(next_passes_until([&] { return fake_.scrip_master_downloads() >= 2; }));
  ASSERT_TRUE(eventually([&] { return progress_stage(state, "failed"); }));
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, TheScripMasterMayHoldExactlyOneHundredMillionBytes) {
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return progress_stage(*started->state, "complete"); }));
  struct Case {
    std::size_t bytes;
    std::string text;
  } cases[] = {{100'000'000, "Dhan detailed catalog has no SECURITY_ID column"},
               {100'000'001, "Dhan catalog exceeded size limit"}};
  for (const auto& c : cases) {
    fake_.serve_scrip_master(FakeReply::csv(std::string(c.bytes, 'x')));
    // The refresh is called directly, so it downloads even though the first pass has already
    // stored a catalog for this date.
    auto refreshed = runtime_.block_on(
        client::dhan_refresh_catalog(started->state, client::kRouteRefreshPercent));
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), c.text);
  }
  // A failed refresh leaves the catalog it had.
  EXPECT_GT(lib::dhan_catalog_size(*started->state), 0u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AMutationOnTheWireAtTheStopWaitsTheGraceForItsAnswer) {
  // The grace is timed on a clock of its own, so it ends when the test says so and the connect
  // task's clock can stand still.
  auto stop_clock = std::make_shared<rt::ManualMonotonicClock>();
  auto o = fake_options();
  o.frame.stop_clock = stop_clock;
  // Started directly instead of through the rig's helper, because the options must carry the stop
  // clock from the beginning.
  auto started = runtime_.block_on(lib::start_dhan_backend(
      fake_settings(), broker_core::limiter::RateLimiter(front_token_, monotonic_), nullptr, o));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto state = started->state;
  ASSERT_TRUE(eventually([&] { return progress_stage(*state, "complete"); }));
  auto cancel = [&](std::string path) {
    DhanRequest request(std::nullopt, DhanMethod::Delete, state->client, path, std::nullopt,
                        std::nullopt, true);
    // Spawned instead of awaited, since both cancellations must be in flight at the same time when
    // the stop comes.
    return rt::spawn(runtime_.executor(), client::dhan_send_request(std::move(request)));
  };
  // One answered inside the grace is read as any answer is.
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  fake_.enqueue_rest("DELETE", "/orders/5",
                     FakeReply{.body = R"({"orderStatus":"CANCELLED"})", .gate = gate});
  fake_.enqueue_rest("DELETE", "/orders/6", FakeReply{.stall = true});
  auto answered = cancel("/orders/5");
  auto silent = cancel("/orders/6");
  // Both requests must have reached the fake before the token is cancelled, one held at the gate
  // and one stalled; otherwise they would not count as already on the wire.
  ASSERT_TRUE(gate->wait_for_held(1, 5000ms));
  ASSERT_TRUE(eventually([&] { return fake_.requests_to("/v2/orders/6").size() == 1; }));
  state->token.cancel();
  // Opened after the cancellation but before the stop clock moves, so this answer arrives inside
  // the grace however long the test really takes.
  gate->open();
  auto kept = runtime_.block_on(answered.join()).value();
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->value("orderStatus", ""), "CANCELLED");
  // None by the end of the grace: the outcome is unknown.
  ASSERT_TRUE(stop_clock->wait_for_sleepers(1, 5000ms));
  // Moves by exactly the grace that follows from the default stop deadline, so the wait must end
  // at the limit itself and not a tick later.
  stop_clock->advance(
      broker_core::runtime::mutation_stop_grace(broker_core::runtime::kDefaultStopDeadline));
  auto unknown = runtime_.block_on(silent.join()).value();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            "Dhan order outcome unknown during shutdown; reconcile before retrying.");
  (void)stop(std::move(*started));
}

}  // namespace
}  // namespace dhan_backend::tests
