// The connect task, the login and the sender against the fake Dhan over real sockets, with
// manual wall and monotonic clocks.
#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/client/login.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

namespace dhan_backend::tests {
namespace {

using client::DhanMethod;
using client::DhanRequest;
using testing::fakes::FakeReply;
using testing::fakes::dhan::FakeDhan;

class DhanConnect : public DhanFakeRig {
 protected:
  std::expected<nlohmann::json, std::string> send(const lib::DhanBrokerRuntime& rt_, DhanMethod m,
                                                  std::string path, bool mutation = false) {
    DhanRequest request(std::nullopt, m, rt_.state->client, std::move(path), std::nullopt,
                        std::nullopt, mutation);
    return runtime_.block_on(client::dhan_send_request(std::move(request)));
  }
};

TEST_F(DhanConnect, TheFirstPassSignsInChecksTheProfileAndRefreshesTheCatalog) {
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto& state = *started->state;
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
  const auto pairs = foundation::net::parse_query(logins[0].request.query().value_or(""));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "dhanClientId");
  EXPECT_EQ(pairs[1].first, "pin");
  EXPECT_EQ(pairs[2].first, "totp");
  EXPECT_TRUE(logins[0].request.body.empty());
  auto session = runtime_.block_on(client::dhan_current_session(state.client));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->session_generation, 1u);

  // The next pass, 30 s on: the valid session is reused and the catalog is fresh, so nothing is
  // sent; the sign-in is reported again.
  monotonic_->advance(30s);
  ASSERT_TRUE(eventually([&] { return sign_ins().size() == 2; }));
  EXPECT_EQ(fake_.logins(), 1u);
  EXPECT_EQ(fake_.scrip_master_downloads(), 1u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AWrongPinIsReportedAsAFailedSignInWithItsText) {
  auto started = start_over_fake("654321");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  EXPECT_EQ(sign_ins(), std::vector<bool>{false});
  EXPECT_EQ(lib::dhan_last_error(*started->state),
            "Dhan PIN/TOTP login failed. Check credentials and system clock in broker settings.");
  EXPECT_EQ(fake_.scrip_master_downloads(), 0u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AnInactiveDataPlanIsReportedWithoutADownload) {
  auto account = fake_.account();
  account.data_plan = "Deactive";
  fake_.set_account(account);
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !lib::dhan_last_error(*started->state).empty(); }));
  EXPECT_EQ(sign_ins(), std::vector<bool>{true});
  EXPECT_EQ(lib::dhan_last_error(*started->state),
            "Dhan market data subscription is inactive. Activate the data plan before charts and "
            "price-based automation can run.");
  EXPECT_EQ(fake_.scrip_master_downloads(), 0u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, LoginRepliesAreJudgedInOrder) {
  struct Case {
    FakeReply reply;
    std::string text;
  };
  const std::string id(fake_.account().client_id);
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
  };
  auto started = start_over_fake("654321");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  for (const auto& c : cases) {
    fake_.enqueue_login(c.reply);
    // libcurl sends a request once more on a fresh connection when a kept one dies under it.
    if (c.reply.drop) fake_.enqueue_login(c.reply);
    auto login = runtime_.block_on(client::dhan_login(started->state->client));
    ASSERT_FALSE(login.has_value()) << c.text;
    EXPECT_EQ(login.error(), c.text);
  }
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, TheThreeExpiryFormsReadAsOneInstant) {
  EXPECT_EQ(client::dhan_parse_token_expiry("2027-01-20T15:30:00"), at("2027-01-20T10:00:00Z"));
  EXPECT_EQ(client::dhan_parse_token_expiry("2027-01-20T15:30:00+05:30"),
            at("2027-01-20T10:00:00Z"));
  EXPECT_EQ(client::dhan_parse_token_expiry("2027-01-20T15:30:00Z"), at("2027-01-20T15:30:00Z"));
  EXPECT_EQ(client::dhan_parse_token_expiry("20-01-2027"), std::nullopt);
}

TEST_F(DhanConnect, TheSenderJudgesTheBodyFirstThenTheStatus) {
  auto started = start_over_fake();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  struct Case {
    FakeReply reply;
    bool mutation;
    std::string text;  // empty: success
  };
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
  fake_.enqueue_rest("DELETE", "/orders/7", FakeReply{.drop = true});
  auto reply = send(*started, DhanMethod::Delete, "/orders/7", true);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "Dhan order outcome unknown after network failure; reconcile before retrying.");
  EXPECT_EQ(fake_.requests_to("/v2/orders/7").size(), 1u);
  (void)stop(std::move(*started));
}

TEST_F(DhanConnect, AMutationRefusedBeforeAnythingWasWrittenWasNotSent) {
  auto settings = fake_settings();
  settings.rest_base_url = "http://127.0.0.1:1/v2";
  client::DhanClientTimes times;
  times.clock = clock_;
  times.monotonic = monotonic_;
  rt::CancellationToken stop;
  auto rest = client::dhan_build_rest_client(
                  std::move(settings), stop,
                  broker_core::limiter::RateLimiter(front_token_, monotonic_), std::move(times))
                  .value();
  rest->session->value = client::DhanSession("token-1", 1, nlohmann::json::object(),
                                             clock_->now() + std::chrono::hours(1));
  struct Case {
    DhanMethod method;
    bool mutation;
    std::string text;
  } cases[] = {{DhanMethod::Delete, true, "Dhan network request failed; order was not sent"},
               {DhanMethod::Get, false, "Dhan network request failed"}};
  for (const auto& c : cases) {
    DhanRequest request(std::nullopt, c.method, rest, "/orders/7", std::nullopt, std::nullopt,
                        c.mutation);
    auto reply = runtime_.block_on(client::dhan_send_request(std::move(request)));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.text);
    for (std::string_view word : {"unknown", "interrupted", "reconcile mutations"}) {
      EXPECT_EQ(reply.error().find(word), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dhan_backend::tests
