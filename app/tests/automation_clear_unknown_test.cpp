// Clearing an order of unknown outcome through the dispatcher, against the fake local API in
// each broker's persona: the requests made and their order, the refusals, the review of the
// back end's hold, and the record changing while the requests run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/automation/clear_unknown.h"
#include "app/src/automation/journal.h"
#include "app/tests/automation_api_context.h"
#include "app/tests/automation_commands_fixture.h"
#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "quennovar-backend/src/adapters/dhan.h"
#include "quennovar-backend/src/api/local_server.h"
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/dhan/feed_frames.h"
#include "testing/fakes/local-api/fake_local_api.h"

namespace automation_commands_testing {
namespace {

using testing::fakes::FakeGate;
using testing::fakes::FakeLocalApi;
using testing::fakes::FakePosition;
using testing::fakes::FakeReply;
using testing::fakes::LocalApiBroker;

// Spelled the way requests() builds its entries, so the expected lists compare directly.
constexpr const char* kOrders = "GET /api/trading/orders";
constexpr const char* kPositions = "GET /api/trading/positions";
constexpr const char* kHealth = "GET /api/trading/health";
constexpr const char* kRefresh = "POST /api/trading/positions/refresh";

// start() sets up a complete case and can be called again within one test, which is how the tables
// below run many brokers and states in a loop.
class ClearUnknownTest : public CommandsTest {
 protected:
  // A back end of `broker` and an engine holding an unknown outcome of its account, armed.
  void start(LocalApiBroker broker, std::vector<std::string> held = {}) {
    // A new fake per call brings an empty request log, so counts and orders concern the current
    // case alone.
    api_ = std::make_unique<FakeLocalApi>(broker);
    // The account must match the one the engine acts for: a position of another account makes the
    // clear fail, as the refusal table shows.
    api_->set_account(kAccount);
    FakePosition p;
    p.account_id = kAccount;
    p.token = 41001;
    p.symbol = "NIFTY25JAN22000CE";
    p.segment = broker == LocalApiBroker::Kotak ? "nse_fo" : "NFO";
    p.net_qty = -75;
    api_->set_positions(json::array({api_->row(p)}));
    api_->hold_unknown_outcome(std::move(held));
    load(broker);
    au::Journal j;
    au::Submission s;
    s.plan.key = "row:NFO:41001:NRML:SL";
    s.plan.orders = {au::Order{41001, "NFO", "NRML", 75, true, true}};
    j.pending = s;  // no ids, outcome unknown
    seed(j);
    with_state([&](au::AutomationState& st) {
      // ready, submitting and api each decide whether a clear may begin; the first test changes
      // them one at a time. The armed session is there so that a successful clear can be seen to
      // disarm.
      st.ready = true;
      st.submitting = false;
      st.restarting = false;
      st.api = au::fake_api_context(*api_);
      st.session = au::ArmedSession{};
    });
  }

  // The defaults describe a clear from the main window with nothing held; any held ids must be
  // passed as reviewed or the clear is refused.
  Answer clear(const std::vector<std::string>& reviewed = {}, const std::string& window = "main") {
    return call("automation_clear_unknown", {{"account", kAccount}, {"reviewedIds", reviewed}},
                window);
  }

  // "METHOD path" of every request the back end received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : api_->server().requests()) {
      out.push_back(r.method + " " + std::string(r.path()));
    }
    return out;
  }
  // Gives the body of the first refresh only. No value means that no refresh was sent, while an
  // empty string means one was sent without a body.
  std::optional<std::string> refresh_body() const {
    for (const auto& r : api_->server().requests()) {
      if (r.method == "POST" && r.path() == "/api/trading/positions/refresh") return r.body;
    }
    return std::nullopt;
  }
  // Looks at the written document, not the state in memory, so a clear that changed only one of
  // them is noticed. A document that cannot be read fails the test as well.
  bool pending_in_document() {
    auto j = au::read_journal(document_text());
    EXPECT_TRUE(j.has_value());
    return j && j->pending.has_value();
  }

  std::unique_ptr<FakeLocalApi> api_;
};

// These refusals come before any request goes out, and they leave the state as it was.
TEST_F(ClearUnknownTest, NothingIsAskedWithoutAnUnknownOutcomeOfAReadyEngine) {
  struct Case {
    const char* name;
    std::function<void(au::AutomationState&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"known outcome",
       [](au::AutomationState& s) {
         // ASSERT_TRUE returns from the enclosing function, which here is the lambda, so a failed
         // write is recorded but does not stop the loop.
         ASSERT_TRUE(
             au::persist_journal(s, [](au::Journal& j) { j.pending->pending.unknown = false; }));
       },
       au::kWaitForSnapshot},
      {"not ready", [](au::AutomationState& s) { s.ready = false; }, au::kWaitForSnapshot},
      {"submitting", [](au::AutomationState& s) { s.submitting = true; }, au::kWaitForSnapshot},
      {"no submission",
       [](au::AutomationState& s) {
         ASSERT_TRUE(au::persist_journal(s, [](au::Journal& j) { j.pending.reset(); }));
       },
       au::kWaitForSnapshot},
      {"no runtime loop yet", [](au::AutomationState& s) { s.api.reset(); },
       au::kBackendUnavailable},
      {"chart window", nullptr, au::kUseMainTerminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The held id and the reviewed id agree, so a mismatch of the hold cannot be what causes the
    // refusal.
    start(LocalApiBroker::Dhan, {"c1"});
    if (c.change) with_state(c.change);
    // Taken after the case's own change, so the comparison below sees only what the clear did.
    const auto before = snapshot();
    // The case without a change is the one about the window: the state would allow the clear, and
    // the label alone gets it refused.
    const auto a = clear({"c1"}, c.change ? "main" : "chart-1");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(snapshot(), before);
  }
}

// Personas that report held ids are asked for their health first, so a stale review stops the
// clear before anything else is read. Orders and positions follow, and the refresh comes last, for
// the personas that have one.
TEST_F(ClearUnknownTest, EachBrokerIsAskedWhatItKeeps) {
  struct Case {
    const char* name;
    LocalApiBroker broker;
    std::vector<std::string> held, reviewed;
    std::vector<std::string> asked;
    std::optional<json> body;  // of the refresh; null: none sent; "" text: no body
  };
  // Ids held as c1, c2 and reviewed as c2, c1 still match, so order does not count in the
  // comparison; the refresh passes them on in the order they were given. With no hold, an empty
  // list is sent rather than no body.
  const Case cases[] = {
      {"Zerodha", LocalApiBroker::Zerodha, {}, {}, {kOrders, kPositions, kRefresh}, json("")},
      {"Kotak", LocalApiBroker::Kotak, {}, {}, {kOrders, kPositions}, std::nullopt},
      {"Dhan",
       LocalApiBroker::Dhan,
       {"c1", "c2"},
       {"c2", "c1"},
       {kHealth, kOrders, kPositions, kRefresh},
       json{{"reviewed_correlations", {"c2", "c1"}}}},
      {"Fyers",
       LocalApiBroker::Fyers,
       {"f1"},
       {"f1"},
       {kHealth, kOrders, kPositions, kRefresh},
       json{{"reviewed_correlations", {"f1"}}}},
      {"Fyers without a hold",
       LocalApiBroker::Fyers,
       {},
       {},
       {kHealth, kOrders, kPositions, kRefresh},
       json{{"reviewed_correlations", json::array()}}},
      {"Dhan without a hold",
       LocalApiBroker::Dhan,
       {},
       {},
       {kHealth, kOrders, kPositions, kRefresh},
       json{{"reviewed_correlations", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.broker, c.held);
    // Compared with the revision afterwards: a whole clear must raise it by exactly one, however
    // many requests it took.
    const auto revision = snapshot().revision;
    const auto a = clear(c.reviewed);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(requests(), c.asked);
    const auto body = refresh_body();
    if (!c.body) {
      EXPECT_FALSE(body);
    } else if (c.body->is_string()) {
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, "");
    } else {
      ASSERT_TRUE(body);
      // A body that does not parse becomes null JSON and so fails the comparison.
      EXPECT_EQ(foundation::json::parse(*body).value_or(json()), *c.body);
    }
    EXPECT_EQ(a.value.at("pendingUnknown"), false);
    EXPECT_EQ(a.value.at("armed"), false);
    EXPECT_EQ(a.value.at("reason"), "");
    EXPECT_FALSE(pending_in_document());
    // The document was checked above; this checks the state in memory, where the armed session
    // must be gone as well.
    const auto after = snapshot();
    EXPECT_FALSE(after.journal.pending);
    EXPECT_FALSE(after.session);
    EXPECT_EQ(after.revision, revision + 1);
  }
}

TEST_F(ClearUnknownTest, RefusalsOfTheBrokerPictureKeepTheSubmission) {
  // The row is kept as text because the fake that makes it is gone once this lambda returns.
  const std::string other_row = [] {
    FakeLocalApi api(LocalApiBroker::Zerodha);
    FakePosition p;
    p.account_id = "ZZ9999";
    p.token = 41002;
    p.symbol = "NIFTY25JAN22100PE";
    p.net_qty = -75;
    return api.row(p).dump();
  }();
  struct Case {
    const char* name;
    LocalApiBroker broker;
    std::vector<std::string> held, reviewed;
    std::function<void(FakeLocalApi&)> script;
    std::string_view error;  // empty: cleared
    // Shows how far the sequence got. Unsynced positions stop it at 2 where orders come first; a
    // foreign position stops it at 3 where the health read precedes them.
    std::size_t requests;
  };
  const Case cases[] = {
      {"hold list missing",
       LocalApiBroker::Dhan,
       {"c1"},
       {"c1"},
       [](FakeLocalApi& api) {
         // Despite its name, fail_next also scripts successful answers. A count of held orders
         // without their ids is not enough, since there is nothing to compare with the review.
         api.fail_next("GET", "/api/trading/health",
                       FakeReply::json(R"({"success":true,"pending_unknown":1})"));
       },
       au::kReviewUnavailable,
       1},
      {"hold list not a list",
       LocalApiBroker::Fyers,
       {"c1"},
       {"c1"},
       [](FakeLocalApi& api) {
         // The text equals the reviewed id, yet it is refused because a list is required.
         api.fail_next("GET", "/api/trading/health",
                       FakeReply::json(R"({"success":true,"pending_unknown_ids":"c1"})"));
       },
       au::kReviewUnavailable,
       1},
      {"health not answering",
       LocalApiBroker::Dhan,
       {"c1"},
       {"c1"},
       [](FakeLocalApi& api) {
         // The body claims success, so the refusal must come from the status code.
         api.fail_next("GET", "/api/trading/health", FakeReply::json(R"({"success":true})", 503));
       },
       au::kReviewUnavailable,
       1},
      {"hold grew after the review",
       LocalApiBroker::Dhan,
       {"c1", "c2", "c3"},
       {"c1", "c2"},
       nullptr,
       au::kHoldChanged,
       1},
      {"hold shrank after the review",
       LocalApiBroker::Fyers,
       {"c1"},
       {"c1", "c2"},
       nullptr,
       au::kHoldChanged,
       1},
      {"orders under data.data",
       LocalApiBroker::Zerodha,
       {},
       {},
       [](FakeLocalApi& api) {
         // An order list is accepted under data.data as well as directly under data, so this case
         // and the next go on to all three requests and clear.
         api.fail_next("GET", "/api/trading/orders",
                       FakeReply::json(R"({"success":true,"data":{"data":[]}})"));
       },
       "",
       3},
      {"orders under data",
       LocalApiBroker::Zerodha,
       {},
       {},
       [](FakeLocalApi& api) {
         api.fail_next("GET", "/api/trading/orders",
                       FakeReply::json(R"({"success":true,"data":[{"order_id":"1"}]})"));
       },
       "",
       3},
      {"a text under data",
       LocalApiBroker::Zerodha,
       {},
       {},
       [](FakeLocalApi& api) {
         // Something under data that is not a list counts as no answer about orders, not as an
         // empty list, so the positions are not even asked for.
         api.fail_next("GET", "/api/trading/orders",
                       FakeReply::json(R"({"success":true,"data":"none"})"));
       },
       au::kReconciliationUnavailable,
       1},
      {"orders refused",
       LocalApiBroker::Kotak,
       {},
       {},
       [](FakeLocalApi& api) {
         // With success false the reply is refused, and the clear ends at its first request.
         api.fail_next("GET", "/api/trading/orders", FakeReply::json(R"({"success":false})"));
       },
       au::kReconciliationUnavailable,
       1},
      {"positions not synced",
       LocalApiBroker::Zerodha,
       {},
       {},
       [](FakeLocalApi& api) { api.set_positions(json::array(), false); },
       au::kReconciliationUnavailable,
       2},
      {"a position of another account",
       LocalApiBroker::Dhan,
       {},
       {},
       [other_row](FakeLocalApi& api) { api.set_positions(json::array({json::parse(other_row)})); },
       au::kReconciliationUnavailable,
       3},
      {"refresh refused with 409",
       LocalApiBroker::Zerodha,
       {},
       {},
       [](FakeLocalApi& api) {
         // A refresh that is refused or gets no answer gives the "failed" error; one that is
         // answered without confirming the sync gives the "incomplete" error.
         api.fail_next("POST", "/api/trading/positions/refresh",
                       FakeReply::json(R"({"success":false,"error":"busy"})", 409));
       },
       au::kReconciliationFailed,
       3},
      {"refresh dropped",
       LocalApiBroker::Fyers,
       {},
       {},
       [](FakeLocalApi& api) {
         // The connection is dropped without an answer, so the engine cannot tell whether the
         // refresh took place and must keep its submission.
         FakeReply drop;
         drop.drop = true;
         api.fail_next("POST", "/api/trading/positions/refresh", drop);
       },
       au::kReconciliationFailed,
       4},
      {"refresh not synced",
       LocalApiBroker::Zerodha,
       {},
       {},
       [](FakeLocalApi& api) {
         // Success alone does not do: the reply must also say that the positions are synced.
         api.fail_next("POST", "/api/trading/positions/refresh",
                       FakeReply::json(R"({"success":true,"synced":false})"));
       },
       au::kReconciliationIncomplete,
       3},
      {"refresh not JSON",
       LocalApiBroker::Dhan,
       {},
       {},
       [](FakeLocalApi& api) {
         // An answer did arrive, so this counts as incomplete rather than failed, though it cannot
         // be read as JSON.
         api.fail_next("POST", "/api/trading/positions/refresh", FakeReply::text("done"));
       },
       au::kReconciliationIncomplete,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.broker, c.held);
    // Must come after start(), which replaces the fake and with it anything scripted earlier.
    if (c.script) c.script(*api_);
    const auto before = snapshot();
    const auto a = clear(c.reviewed);
    EXPECT_EQ(requests().size(), c.requests);
    // The two accepted order layouts end here; the checks below are for refusals, where memory and
    // document must both still hold the submission.
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.error;
      continue;
    }
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(pending_in_document());
  }
}

TEST_F(ClearUnknownTest, TheHoldIsNotReleasedWhenItGrewAfterTheReview) {
  start(LocalApiBroker::Dhan, {"c1"});
  // The user reviewed c1; c2 appeared before the clear.
  api_->hold_unknown_outcome({"c1", "c2"});
  EXPECT_EQ(clear({"c1"}).error, au::kHoldChanged);
  // The refusal has to come before the refresh, because the refresh carries the reviewed ids to
  // the back end.
  EXPECT_FALSE(refresh_body());
  // Reviewed again, with both shown.
  const auto a = clear({"c1", "c2"});
  ASSERT_TRUE(a.ok) << a.error;
  // refresh_body() returns the first refresh on record, which is this clear's, since the refused
  // one sent none.
  EXPECT_EQ(foundation::json::parse(*refresh_body()).value_or(json()),
            (json{{"reviewed_correlations", {"c1", "c2"}}}));
}

TEST_F(ClearUnknownTest, AJournalWriteWhileTheRequestsRunRefusesTheClear) {
  // The first and the last request of this persona: a write is noticed at either end, even when
  // the back end has already been asked to refresh.
  for (const char* during : {"/api/trading/orders", "/api/trading/positions/refresh"}) {
    SCOPED_TRACE(during);
    start(LocalApiBroker::Zerodha);
    api_->on_request([this, path = std::string(during)](const foundation::net::Request& r) {
      if (r.path() != path) return;
      with_state([](au::AutomationState& s) {
        // The write touches a setting and not the submission, so any journal change in the
        // meantime is enough to refuse the clear.
        EXPECT_TRUE(au::persist_journal(s, [](au::Journal& j) { j.settings.global = 1; }));
      });
    });
    const auto a = clear();
    EXPECT_EQ(a.error, au::kStateChangedDuringReconciliation);
    // The refused clear must leave the submission in memory and in the document, next to the
    // setting written meanwhile.
    EXPECT_TRUE(with_state([](au::AutomationState& s) { return s.journal.pending.has_value(); }));
    EXPECT_TRUE(pending_in_document());
    api_->on_request(nullptr);
  }
}

TEST_F(ClearUnknownTest, TheRequestsRunWithoutTheLock) {
  start(LocalApiBroker::Fyers, {"f1"});
  // Atomic because the request callback may run on a thread other than the one that reads the
  // counts.
  std::atomic<int> unlocked{0};
  std::atomic<int> answered{0};
  api_->on_request([this, &unlocked, &answered](const foundation::net::Request&) {
    // Succeeds only if nobody holds the state's lock at that moment, so a clear that kept it while
    // waiting for an answer would lower the count.
    if (automation_->mu.try_lock()) {
      automation_->mu.unlock();
      ++unlocked;
    }
    // The page's periodic read answers meanwhile.
    const auto got = call("automation_get", json::object(), "main");
    if (got.ok && got.value.at("pendingUnknown") == true) ++answered;
  });
  const auto a = clear({"f1"});
  ASSERT_TRUE(a.ok) << a.error;
  // Four requests for this persona: health, orders, positions and refresh. The submission must
  // still be shown as unknown during the last of them.
  EXPECT_EQ(unlocked.load(), 4);
  EXPECT_EQ(answered.load(), 4);
  // The callback refers to this test's local counters, so it is removed before they go out of
  // scope.
  api_->on_request(nullptr);
}

TEST_F(ClearUnknownTest, OfTwoClearsStartedTogetherOnlyOneSucceeds) {
  start(LocalApiBroker::Zerodha);
  // Both order requests wait at one gate, so both clears have passed their opening checks before
  // either can finish. Without it the first might complete early, and the second would be refused
  // for having nothing to clear.
  auto gate = std::make_shared<FakeGate>();
  for (int i = 0; i < 2; ++i) {
    FakeReply held = FakeReply::json(R"({"success":true,"orders":[]})");
    held.gate = gate;
    api_->fail_next("GET", "/api/trading/orders", held);
  }
  const auto first = take_id();
  const auto second = take_id();
  const json args = {{"account", kAccount}, {"reviewedIds", json::array()}};
  // Both calls are started before either answer is awaited; waiting in between would run them one
  // after the other and the gate would never hold two.
  shell_call("automation_clear_unknown", args, "main", first);
  shell_call("automation_clear_unknown", args, "main", second);
  ASSERT_TRUE(gate->wait_for_held(2, std::chrono::seconds(20)));
  gate->open();
  const auto a = answer(first);
  const auto b = answer(second);
  // Which clear wins is left open; what counts is that exactly one does and that the other learns
  // the state changed.
  EXPECT_NE(a.ok, b.ok) << a.error << " / " << b.error;
  EXPECT_EQ(a.ok ? b.error : a.error, au::kStateChangedDuringReconciliation);
  EXPECT_FALSE(pending_in_document());
}

// The Dhan back end for real behind the front door, over the fake Dhan: a placement whose answer
// is lost (never booked, its lookup failing) holds the back end; a clear with the ids of a health
// read made before the loss is refused and changes nothing, one with a fresh read's ids releases
// the hold.
class ClearUnknownOnDhanTest : public ClearUnknownTest {
 protected:
  // Shared by the server, the engine's API context and send(), so the test's requests and the
  // engine's reach the same session.
  static constexpr const char* kSession =
      "c1ea4c1ea4c1ea4c1ea4c1ea4c1ea4c1ea4c1ea4c1ea4c1ea4c1ea4c1ea4c1ea";

  // The server task uses the fake and the stop token, so it is cancelled and joined here, before
  // the members are destroyed. The handle is not valid if open() never got as far as starting it,
  // and the wait is limited to 20 seconds.
  ~ClearUnknownOnDhanTest() override {
    stop_.cancel();
    if (server_.valid()) {
      (void)runtime_.block_on(
          foundation::runtime::timeout(std::chrono::seconds(20), server_.join()));
    }
  }

  // The front door with the Dhan back end over the fake, once trading may go ahead.
  void open() {
    dhan_.book().new_day();
    // Port 0 lets the system choose a free port, which is then read back for the requests.
    auto listener = foundation::net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    const auto account = dhan_.account();
    auto settings = dhan_backend::lib::dhan_config_from_credentials(
                        account.client_id, account.pin, account.totp_secret, tmp_.path() / "dhan")
                        .value();
    // The five addresses are pointed at the fake, so login, orders, instrument data and both feeds
    // stay on this machine.
    settings.login_url = dhan_.login_url();
    settings.rest_base_url = dhan_.rest_base_url();
    settings.scrip_master_url = dhan_.scrip_master_url();
    settings.order_update_url = dhan_.order_feed_url();
    settings.market_feed_url = dhan_.market_feed_url();
    server_ = foundation::runtime::spawn(
        runtime_.executor(),
        quennovar_backend::api::run_local_server(
            *listener, kSession,
            quennovar_backend::adapters::make_dhan_adapter(std::move(settings), [](bool) {}),
            stop_));
    namespace feed = testing::fakes::dhan::feed;
    const auto ready = [&] {
      // The tick is pushed again on each poll, so one is also sent after the feed has connected.
      dhan_.market_feed().push_binary(feed::ticker_packet({feed::kTickerCode, 0, 13, 22000.0F, 0}));
      const auto health = get("/api/trading/health");
      return health.value("connected", false) && health.value("synced", false) &&
             get("/api/market/status").value("ws_connected", false);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
      // A fatal failure only leaves open(), not the test, which is why the caller wraps it in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the Dhan back end never got ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    load(au::BrokerKind::Dhan, account.client_id);
    au::Journal j;
    au::Submission sub;
    // The engine's own submission is seeded separately from the order that lose_a_placement()
    // sends; the clear has to settle both, the journal entry here and the hold in the back end.
    sub.plan.key = "row:NFO:1:NRML:SL";
    sub.plan.orders = {au::Order{1, "NFO", "NRML", 75, true, true}};
    j.pending = sub;
    seed(j);
    with_state([&](au::AutomationState& st) {
      st.ready = true;
      st.submitting = false;
      st.restarting = false;
      auto http = au::make_local_api_client({});
      ASSERT_TRUE(http.has_value());
      au::LocalApiContext api;
      api.session_token = kSession;
      api.http = *http;
      api.port = port_;
      api.broker = static_cast<std::uint8_t>(au::BrokerKind::Dhan);
      st.api = std::move(api);
      st.session = au::ArmedSession{};
    });
  }

  // A null body sends none. A request that fails, or a reply that is not JSON, comes back as null
  // JSON.
  json send(std::string method, const std::string& path, json body = nullptr) {
    foundation::net::HttpRequest request(std::move(method),
                                         "http://127.0.0.1:" + std::to_string(port_) + path);
    request.header("x-halvex-session", kSession);
    if (!body.is_null()) request.json(body);
    auto reply = runtime_.block_on(client_.send(std::move(request)));
    if (!reply) return json();
    return foundation::json::parse(reply->body).value_or(json());
  }
  json get(const std::string& path) { return send("GET", path); }

  // A batch whose placement the fake drops unbooked and whose lookup fails: held as unknown.
  void lose_a_placement() {
    const auto catalog = get("/api/market/master/status");
    ASSERT_GT(catalog.value("instrument_count", 0), 0);
    // Both faults are needed for an unknown outcome: the order is dropped before it is booked, and
    // the lookup that could have settled the matter fails too.
    dhan_.orders().fault_next_place(testing::fakes::dhan::FakePlaceFault::DropBeforePlaced);
    dhan_.orders().set_lookup_fails(true);
    const auto contracts =
        get("/api/market/option-chain/contracts?underlying=NIFTY&expiry=" +
            get("/api/market/master/expiries?underlying=NIFTY")["expiries"][0].get<std::string>());
    // An NSE_FNO contract's instrument token is 2 << 28 plus its security id.
    std::uint32_t token = 0;
    for (const auto& row : contracts["rows"]) {
      if (row.contains("ce_id")) {
        // 2 << 28 is 536870912, so a ce_id of 41001 gives the token 536911913. The first row with
        // a ce_id is enough.
        token = (2U << 28) + row["ce_id"].get<std::uint32_t>();
        break;
      }
    }
    // Zero still means that no row had a ce_id; the reply is printed to show what came instead.
    ASSERT_NE(token, 0U) << contracts.dump();
    const auto lost = send("POST", "/api/trading/orders",
                           json{{"orders",
                                 {{{"exchange", "NFO"},
                                   {"instrument_token", token},
                                   {"order_type", "LIMIT"},
                                   {"price", 100.0},
                                   {"product", "NRML"},
                                   {"quantity", 75},
                                   {"transaction_type", "BUY"},
                                   {"validity", "DAY"}}}}});
    // Confirms that the loss took effect; a plain rejection would leave no hold for the test to
    // clear.
    ASSERT_EQ(lost["data"]["results"][0]["state"], "unknown") << lost.dump();
  }
  std::vector<std::string> held_ids() {
    return get("/api/trading/health")["pending_unknown_ids"].get<std::vector<std::string>>();
  }

  testing::fakes::dhan::FakeDhan dhan_;
  foundation::net::HttpClient client_ = foundation::net::HttpClient::create().value();
  foundation::runtime::CancellationToken stop_;
  foundation::runtime::JoinHandle<std::expected<void, std::string>> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ClearUnknownOnDhanTest, TheHoldIsClearedWithTheIdsOfAHealthReadAndNotForOneThatCameAfter) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The page read the health before the answer was lost: its ids miss the new hold.
  const auto read = held_ids();
  // The early read must be empty, or the later refusal would not show that it was the new hold
  // that was missed.
  ASSERT_TRUE(read.empty());
  ASSERT_NO_FATAL_FAILURE(lose_a_placement());
  ASSERT_EQ(held_ids().size(), 1u);
  const auto late = call("automation_clear_unknown",
                         {{"account", dhan_.account().client_id}, {"reviewedIds", read}});
  EXPECT_FALSE(late.ok);
  // No ids were reviewed and one is held, so the engine refuses, and the checks below find the
  // hold and the submission still there.
  EXPECT_EQ(late.error, au::kHoldChanged);
  EXPECT_EQ(held_ids().size(), 1u);
  EXPECT_TRUE(pending_in_document());

  // With the ids of a fresh read the hold goes, and the back end takes orders again.
  const auto cleared = call("automation_clear_unknown",
                            {{"account", dhan_.account().client_id}, {"reviewedIds", held_ids()}});
  // The failing lookup was left switched on, so the hold goes because of the review and not
  // because the order was found.
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_FALSE(pending_in_document());
  EXPECT_TRUE(held_ids().empty());
  // The count and the id list are separate fields of the health reply, and both must show that
  // nothing is held.
  EXPECT_EQ(get("/api/trading/health")["pending_unknown"], 0);
}

}  // namespace
}  // namespace automation_commands_testing
