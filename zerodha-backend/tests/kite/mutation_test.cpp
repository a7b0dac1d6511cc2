// Order mutations against the fake Kite: definite refusals versus unknown outcomes, what is sent,
// and what happens when the session or the caller goes away.
#include "zerodha-backend/src/kite/client.h"

#include "broker-core/src/runtime/backend.h"
#include "foundation/src/runtime/monotonic_clock.h"

#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>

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

// The pairs keep their order because a test below compares the sent body with this list encoded as
// a form. Each placement in this file uses it: a buy of 50 at a limit of 101.5, which the fake
// leaves OPEN when no fault is set, so that it can still be modified or cancelled.
const FormFields kOrder = {{"exchange", "NFO"},     {"tradingsymbol", "NIFTY24JAN21500CE"},
                           {"product", "MIS"},      {"transaction_type", "BUY"},
                           {"order_type", "LIMIT"}, {"quantity", "50"},
                           {"validity", "DAY"},     {"autoslice", "false"},
                           {"price", "101.5"}};

// Placement limits whose per-second stage never waits, so a table of placements runs at once.
void install_open_limits(KiteRig& rig) {
  OrderPlacementLimits::Options o;
  o.clock = rig.clock();
  // Answering true at once takes the per-second wait out of the way, yet placements still count
  // against the daily budget, which several tests below read back.
  o.per_second = []() -> rt::Task<bool> { co_return true; };
  rig.client().install_order_placement_limits(
      OrderPlacementLimits(broker_core::limiter::RateLimiter(rt::CancellationToken()), o));
}

TEST(OrderValidation, Varieties) {
  // The match is exact: the refused list below holds the same word with a capital, in upper case
  // and with a trailing space, so input is neither trimmed nor folded to lower case.
  for (std::string_view ok : {"regular", "amo", "co", "iceberg", "auction"}) {
    EXPECT_TRUE(validate_order_variety(ok).has_value()) << ok;
  }
  for (std::string_view bad : {"Regular", "bo", "", "regular ", "REGULAR"}) {
    auto r = validate_order_variety(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), ApiError::input("Invalid broker order variety"));
  }
}

TEST(OrderValidation, OrderIds) {
  // The ID becomes the last part of the request path, so its form is checked first. Letters,
  // digits, hyphen and underscore pass, at lengths from 1 to 64.
  for (const std::string ok : {std::string("1"), std::string(64, 'a'), std::string("A-z_09")}) {
    EXPECT_TRUE(validate_order_id(ok).has_value()) << ok;
  }
  // 65 characters is one past the limit. A slash would add a path segment, and the last entry
  // shows that bytes outside ASCII are refused even when they spell a letter.
  for (const std::string bad :
       {std::string(), std::string(65, '1'), std::string("12 3"), std::string("1.2"),
        std::string("1/2"), std::string("caf\xc3\xa9")}) {
    auto r = validate_order_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), ApiError::input("Invalid broker order ID"));
  }
}

// A mutation may report a refusal when the reply proves that Kite did not act; anything less
// certain must come back as an unknown outcome, since a caller who takes it for a refusal could
// place the order twice. The status alone does not decide: at 400 an InputException is definite
// but a NetworkException is not, and at 503 a MarginException is definite but a plain server error
// is not.
TEST(OrderMutation, DefiniteRefusalOrUnknownOutcome) {
  struct Case {
    std::string name;
    KiteFault reply;
    std::expected<std::string, ApiError> expected;
    // True for the two replies lost after the fake acted. They give the caller the same error as a
    // connection dropped beforehand, which is why that error cannot say whether an order exists.
    bool placed_at_kite;  // whether the fake holds the order afterwards
  };
  const auto json = [](std::string body, int status = 200) {
    return KiteFault::custom(FakeReply::json(std::move(body), status));
  };
  const auto unknown = std::unexpected(ApiError::unknown_outcome());
  // The success bodies here fail the caller too: without a usable order ID the order cannot be
  // followed, so a 200 with a missing, empty, numeric or malformed ID counts as unknown and not as
  // placed.
  const std::vector<Case> cases = {
      {"an input refusal", KiteFault::envelope(400, "InputException", "Invalid `price`."),
       std::unexpected(ApiError::broker(400, "InputException", "Invalid `price`.")), false},
      {"a network refusal at 400", KiteFault::envelope(400, "NetworkException", "OMS down"),
       unknown, false},
      {"too many requests", KiteFault::too_many_requests(), unknown, false},
      {"a margin refusal at 503", KiteFault::envelope(503, "MarginException", "Insufficient funds"),
       std::unexpected(ApiError::broker(503, "MarginException", "Insufficient funds")), false},
      {"another 503", KiteFault::server_error(503), unknown, false},
      {"an order refusal at 500", KiteFault::envelope(500, "OrderException", "Try later"), unknown,
       false},
      {"an HTML page", KiteFault::html(502), unknown, false},
      {"success without an order id", json(R"({"status":"success","data":{}})"), unknown, false},
      {"an empty order id", json(R"({"status":"success","data":{"order_id":""}})"), unknown, false},
      {"an order id that is not text", json(R"({"status":"success","data":{"order_id":7}})"),
       unknown, false},
      {"an order id with a dot", json(R"({"status":"success","data":{"order_id":"1.2"}})"), unknown,
       false},
      {"success without data", json(R"({"status":"success"})"), unknown, false},
      {"a dropped connection", KiteFault::drop(), unknown, false},
      {"a reply lost after Kite placed the order", KiteFault::drop().after(), unknown, true},
      {"a body cut off after Kite placed the order", KiteFault::drop_mid_body(), unknown, true},
  };
  // One rig serves the whole table, so orders left by earlier cases stay in the fake and each case
  // compares against the count taken just before it.
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = rig.fake.orders().size();
    // The fault is set before the call and used up by it, so each case must send exactly one
    // matching request or its fault would spill into the next case.
    rig.fake.fail_next("POST", "/orders/regular", c.reply);
    auto r = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << describe(r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.expected.error()) << describe(r.error());
    }
    // The order count is read from the fake and not from the result, so it shows what really
    // happened at Kite: one more order for a lost reply, none for a refusal.
    EXPECT_EQ(rig.fake.orders().size(), before + (c.placed_at_kite ? 1 : 0));
    EXPECT_EQ(rig.store->generation(), generation);  // no refusal here ends the session
  }
}

// The short time-out keeps the test quick. The fake acts on the order first and then stays silent,
// so the client gives up at 300 ms with an order that does exist.
TEST(OrderMutation, ATimeOutAfterSendingIsAnUnknownOutcome) {
  KiteRig rig(RigOptions{.http_timeout = 300ms});
  const auto generation = rig.log_in();
  install_open_limits(rig);
  rig.fake.fail_next("POST", "/orders/regular", KiteFault::hang().after());
  auto r = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::unknown_outcome());
  EXPECT_EQ(rig.fake.orders().size(), 1u);  // Kite did act on it
}

TEST(OrderMutation, APlacementSendsTheFormInOrderAndIsAcknowledged) {
  CaptureLogs logs;
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  auto r = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  const auto orders = rig.fake.orders();
  ASSERT_EQ(orders.size(), 1u);
  // The acknowledgement carries Kite's own order ID, which later modifications and cancellations
  // need for their path.
  EXPECT_EQ(*r, orders[0].order_id);
  EXPECT_EQ(orders[0].status, "OPEN");
  const auto seen = rig.fake.requests_to("POST", "/orders/regular");
  ASSERT_EQ(seen.size(), 1u);
  // Comparing the whole encoded body catches a reordered, missing or added field, which a check
  // field by field could overlook.
  EXPECT_EQ(seen[0].body, foundation::net::form_encode_pairs(kOrder));
  EXPECT_EQ(seen[0].headers.get("Content-Type"),
            std::optional<std::string_view>("application/x-www-form-urlencoded"));
  EXPECT_EQ(seen[0].headers.get("X-Kite-Version"), std::optional<std::string_view>("3"));
  // The header joins the API key and the access token of the current login with a colon, so a
  // stale token would show up here.
  EXPECT_EQ(seen[0].headers.get("Authorization"),
            std::optional<std::string_view>("token fake_kite_api_key:" + rig.token));
  const auto started = logs.with_message("Kite order operation started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("method"), std::optional<std::string>("POST"));
  EXPECT_EQ(started[0].field("route"), std::optional<std::string>("/orders/regular"));
  const auto acked = logs.with_message("Kite order acknowledgement received");
  ASSERT_EQ(acked.size(), 1u);
  // The ID in the log must equal the one returned, so that an order can be traced from the log
  // alone.
  EXPECT_EQ(acked[0].field("order_id"), r.value());
  EXPECT_EQ(rig.client().placement_limits().budget().day_count, 1u);
}

// Walks one order through placing, modifying and cancelling, with the ID from the placement used
// as the end of the path for both later calls.
TEST(OrderMutation, ModifyAndCancelAreSentToTheOrdersOwnPath) {
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  auto placed = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
  ASSERT_TRUE(placed.has_value());
  // Just the changed fields are sent. The reply names the same order, so a modification does not
  // give the caller a new ID to track.
  auto modified = rig.run(kite_modify_order(rig.client(), "regular", *placed,
                                            {{"quantity", "75"}, {"price", "99.0"}}, generation));
  ASSERT_TRUE(modified.has_value()) << describe(modified.error());
  EXPECT_EQ(*modified, *placed);
  // This call carries no form and goes out as a DELETE on the order's path, which is what cancels
  // it.
  auto cancelled = rig.run(kite_order_request(rig.client(), "regular", *placed, generation));
  ASSERT_TRUE(cancelled.has_value()) << describe(cancelled.error());
  EXPECT_EQ(rig.fake.orders()[0].status, "CANCELLED");
  // The cancelled order still shows 75, not the 50 it was placed with, so the modification had
  // taken effect before the cancellation arrived.
  EXPECT_NE(rig.fake.orders()[0].json.find(R"("quantity":75)"), std::string::npos);

  const auto deletes = rig.fake.requests_to("DELETE", "/orders/regular/" + *placed);
  ASSERT_EQ(deletes.size(), 1u);
  // The body is empty, but the form content type is sent all the same.
  EXPECT_EQ(deletes[0].body, "");
  EXPECT_EQ(deletes[0].headers.get("Content-Type"),
            std::optional<std::string_view>("application/x-www-form-urlencoded"));
  // Modifications and cancellations are not counted as placements.
  EXPECT_EQ(rig.client().placement_limits().budget().day_count, 1u);
}

// The fake tells when each order request reached it (the benchmarks' slot-to-wire delay): a
// refused placement counts, another route does not, each instant lies within its own call.
TEST(OrderMutation, TheFakeRecordsWhenEachOrderRequestArrived) {
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  // Faults for one route are used in the order they are set. The pass lets the first placement
  // through, so the refusal set next falls on the second one.
  rig.fake.fail_next("POST", "/orders/regular", KiteFault::pass());
  rig.fake.fail_next("POST", "/orders/regular",
                     KiteFault::envelope(400, "InputException", "Invalid `quantity`."));
  // Holds one instant more than there are calls: entry i is taken before call i and entry i + 1
  // after it. The calls run one after another, so each entry closes one interval and opens the
  // next.
  std::vector<std::chrono::steady_clock::time_point> bounds{std::chrono::steady_clock::now()};
  auto placed = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
  ASSERT_TRUE(placed.has_value()) << describe(placed.error());
  bounds.push_back(std::chrono::steady_clock::now());
  auto refused = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
  ASSERT_FALSE(refused.has_value());
  bounds.push_back(std::chrono::steady_clock::now());
  auto cancelled = rig.run(kite_order_request(rig.client(), "regular", *placed, generation));
  ASSERT_TRUE(cancelled.has_value()) << describe(cancelled.error());
  bounds.push_back(std::chrono::steady_clock::now());

  const auto placements = rig.fake.arrivals_to("POST", "/orders/regular");
  ASSERT_EQ(placements.size(), 2u);
  const auto cancels = rig.fake.arrivals_to("DELETE", "/orders/regular/" + *placed);
  ASSERT_EQ(cancels.size(), 1u);
  const std::vector<std::chrono::steady_clock::time_point> seen{placements[0], placements[1],
                                                                cancels[0]};
  // With three calls and four bounds, arrival 0 must lie between bounds 0 and 1, arrival 1 between
  // 1 and 2, and arrival 2 between 2 and 3. Equal instants are allowed, as the clock may not tick
  // between them.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(bounds[i], seen[i]) << i;
    EXPECT_LE(seen[i], bounds[i + 1]) << i;
  }
  // The lookup takes the method and the full path: another variety finds nothing, and neither does
  // the collection path for a DELETE that went to an order's own path.
  EXPECT_TRUE(rig.fake.arrivals_to("POST", "/orders/amo").empty());
  EXPECT_TRUE(rig.fake.arrivals_to("DELETE", "/orders/regular").empty());
}

TEST(OrderMutation, AnInvalidOrderIdReachesNeitherTheSessionNorTheNetwork) {
  KiteRig rig;  // logged out: reaching the session would answer Unauthorized
  // The slash makes the ID invalid. The answer is an input error and not Unauthorized, which shows
  // that the check comes before the session is looked at.
  auto r = rig.run(kite_order_request(rig.client(), "regular", "12/34", 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::input("Invalid broker order ID"));
  // Here the ID is valid and the variety is not, so the error can come from the variety check
  // alone.
  auto v = rig.run(kite_modify_order(rig.client(), "bo", "1234", {}, 0));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), ApiError::input("Invalid broker order variety"));
  EXPECT_TRUE(rig.fake.requests().empty());
}

TEST(OrderMutation, AnotherGenerationStopsBeforeTheGate) {
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  // A caller that began under an earlier login passes that login's generation. It must not act
  // under the new one, and it must be turned away before the gate, or it would use up a placement
  // without sending anything.
  auto r = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation - 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::unauthorized());
  EXPECT_EQ(rig.client().placement_limits().budget().day_count, 0u);
  EXPECT_TRUE(rig.client().placement_limits().budget().recent.empty());
  EXPECT_TRUE(rig.fake.requests().empty());
}

TEST(OrderMutation, APreSendCheckErrorIsReturnedAndNothingIsSent) {
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  // The last argument is a check run between taking the slot and sending. Its error reaches the
  // caller unchanged, so the caller can tell it from anything Kite said.
  auto r = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation, [] {
    return std::expected<void, ApiError>(std::unexpected(ApiError::sync("Order book not ready")));
  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::sync("Order book not ready"));
  EXPECT_TRUE(rig.fake.requests().empty());
  EXPECT_EQ(rig.client().placement_limits().budget().day_count, 1u);  // the slot stays taken
}

TEST(OrderMutation, ATokenErrorToACancelEndsTheSessionAndLaterMutationsStopAtOnce) {
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  // The wildcard is needed because the order ID is not known until the placement below returns.
  // The fault is tied to DELETE, so that placement is not affected by it.
  rig.fake.fail_next("DELETE", "/orders/regular/*", KiteFault::token_exception());
  auto placed = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
  ASSERT_TRUE(placed.has_value());
  auto r = rig.run(kite_order_request(rig.client(), "regular", *placed, generation));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            ApiError::broker(403, "TokenException", "Incorrect `api_key` or `access_token`."));
  // The token error makes the store drop its access token, so the login is over for the whole back
  // end and not just for this call.
  EXPECT_FALSE(rig.store->session_access_token().has_value());
  // The count is taken after the failed cancel. The second cancel gets a plain Unauthorized where
  // the first got Kite's own error, and the count stays the same, so it was stopped locally.
  const auto sent = rig.fake.requests().size();
  auto again = rig.run(kite_order_request(rig.client(), "regular", *placed, generation));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ApiError::unauthorized());
  EXPECT_EQ(rig.fake.requests().size(), sent);
}

TEST(OrderMutation, ASentMutationRunsToItsEndWhenTheCallerIsCancelled) {
  CaptureLogs logs;
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  // The slow body holds the reply open after the request has arrived, which leaves time to abort
  // the caller while the order is in flight.
  rig.fake.fail_next("POST", "/orders/regular", KiteFault::slow_body(100ms, 16));
  // Shared with the recorder, which may outlive this test's frame when the test fails early.
  struct Recorded {
    std::mutex mu;
    std::optional<std::expected<std::string, ApiError>> outcome;
  };
  auto recorded = std::make_shared<Recorded>();
  auto call =
      rt::spawn(rig.runtime.executor(),
                kite_place_order(rig.client(), "regular", kOrder, generation, {},
                                 [recorded](const std::expected<std::string, ApiError>& outcome) {
                                   std::lock_guard lk(recorded->mu);
                                   recorded->outcome = outcome;
                                 }));
  // The abort must wait until the fake has the request. An earlier abort could catch the order
  // unsent, and the test would then say nothing about sent mutations.
  ASSERT_TRUE(rig.fake.server().wait_for_requests(1, 10s));
  call.abort();  // the client went away after the request was sent
  ASSERT_TRUE(eventually([&] { return call.is_finished(); }));
  // The caller's handle finishes on its own account, so the recorder is polled separately. It is
  // the one way left to learn the outcome once nobody awaits the call.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(recorded->mu);
    return recorded->outcome.has_value();
  }));
  std::lock_guard lk(recorded->mu);
  ASSERT_TRUE(recorded->outcome->has_value()) << describe(recorded->outcome->error());
  // The first star opens the optional and the second the expected inside it. The ID must be that
  // of the order the fake holds.
  EXPECT_EQ(**recorded->outcome, rig.fake.orders().at(0).order_id);
  EXPECT_EQ(logs.with_message("Kite order acknowledgement received").size(), 1u);
}

// The back end stops while an order is on the wire and its caller is gone. The order runs on in
// the back end's task group: an answer that comes during the stop is recorded and logged as an
// acknowledgement; no answer within the mutation's stop grace is recorded and logged as an
// unknown outcome. Either way the mutation ends before the stop deadline, so nothing is aborted.
TEST(OrderMutation, AnOrderOnTheWireAtTheStopHasItsOutcomeRecordedAndLogged) {
  struct Case {
    const char* name;
    KiteFault reply;
    bool acknowledged;
    const char* logged_as;
  };
  const Case cases[] = {
      {"answered during the stop", KiteFault::slow_body(100ms, 16), true,
       "Kite order acknowledgement received"},
      {"no answer within the grace", KiteFault::hang().after(), false,
       "Kite order outcome unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    // Each case needs its own rig and back end, because stopping consumes the back end and leaves
    // its task group closed.
    KiteRig rig;
    const auto generation = rig.log_in();
    install_open_limits(rig);
    // The stop runs on a hand-driven clock: only the grace's own end moves it.
    auto clock = std::make_shared<rt::ManualMonotonicClock>();
    const auto began = clock->now();
    broker_core::runtime::BackendRuntime backend;
    backend.stop_deadline = 5s;
    backend.stop_clock = clock;
    // Ties mutations to the back end's task group and stop token. The grace is worked out from the
    // same 5 s as the stop deadline and must come out shorter, or the group would abort a mutation
    // before it could record its outcome.
    broker_core::orders::MutationTasks where(backend.tasks, backend.token,
                                             broker_core::runtime::mutation_stop_grace(5s));
    where.clock = clock;
    // Must be installed before the placement below, so that the order runs in the group that the
    // stop waits for and not in one it knows nothing of.
    rig.client().install_mutation_tasks(where);
    rig.fake.fail_next("POST", "/orders/regular", c.reply);

    struct Recorded {
      std::mutex mu;
      std::optional<std::expected<std::string, ApiError>> outcome;
    };
    auto recorded = std::make_shared<Recorded>();
    auto call =
        rt::spawn(rig.runtime.executor(),
                  kite_place_order(rig.client(), "regular", kOrder, generation, {},
                                   [recorded](const std::expected<std::string, ApiError>& outcome) {
                                     std::lock_guard lk(recorded->mu);
                                     recorded->outcome = outcome;
                                   }));
    ASSERT_TRUE(rig.fake.server().wait_for_requests(1, 10s));
    call.abort();  // the caller goes away with its order on the wire
    (void)rig.run(call.join());

    // The back end is moved into the stop, which runs as its own task so that the test can move
    // the clock while the stop is waiting.
    auto stop =
        rt::spawn(rig.runtime.executor(), broker_core::runtime::stop_backend(std::move(backend)));
    if (!c.acknowledged) {
      // The group's deadline and the mutation's grace are both waiting on the clock.
      ASSERT_TRUE(clock->wait_for_sleepers(2, 10s));
      // The clock moves after both waits are in place: a wait that started later would count from
      // the moved time and not end. In the answered case the clock stands still, and the reply's
      // arrival in real time ends the mutation.
      clock->advance(broker_core::runtime::mutation_stop_grace(5s));
    }
    auto report = rig.run(stop.join());
    ASSERT_TRUE(report.has_value());
    // An empty list means that the mutation finished by itself. An aborted one would have left no
    // outcome to read below.
    EXPECT_TRUE(report->aborted.empty());
    EXPECT_LT(clock->now() - began, 5s);  // ended before the deadline

    std::lock_guard lk(recorded->mu);
    ASSERT_TRUE(recorded->outcome.has_value());
    if (c.acknowledged) {
      ASSERT_TRUE(recorded->outcome->has_value()) << describe(recorded->outcome->error());
      EXPECT_EQ(**recorded->outcome, rig.fake.orders().at(0).order_id);
    } else {
      ASSERT_FALSE(recorded->outcome->has_value());
      EXPECT_EQ(recorded->outcome->error(), ApiError::unknown_outcome());
    }
    // Exactly one line of the expected kind: the outcome is neither lost nor logged twice although
    // the caller had gone.
    EXPECT_EQ(logs.with_message(c.logged_as).size(), 1u);
    EXPECT_EQ(rig.fake.requests_to("POST", "/orders/regular").size(), 1u);  // sent once
  }
}

// The shared client already holds a kept-alive connection (any earlier call leaves one). Kite
// takes the order and the connection closes before the answer: the order must not go again.
TEST(OrderMutation, AConnectionClosedAfterTheRequestIsSentOnceAndAnUnknownOutcome) {
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  // The read leaves an open connection behind for the placement to reuse. HTTP clients commonly
  // resend when a reused connection closes, and for an order that would buy twice.
  ASSERT_TRUE(rig.run(kite_get_profile(rig.client())).has_value());
  rig.fake.fail_next("POST", "/orders/regular", KiteFault::drop().after());
  auto r = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
  ASSERT_FALSE(r.has_value()) << "acknowledged as " << r.value_or("");
  EXPECT_EQ(r.error(), ApiError::unknown_outcome());
  // One request and one order together rule out a resend: a second copy would raise both counts to
  // 2.
  EXPECT_EQ(rig.fake.requests_to("POST", "/orders/regular").size(), 1u);
  EXPECT_EQ(rig.fake.orders().size(), 1u);
}

// No connect on an order's path: mutations take the kept-alive connection an earlier call left.
TEST(OrderMutation, MutationsGoOnTheKeptAliveConnection) {
  KiteRig rig;
  const auto generation = rig.log_in();
  install_open_limits(rig);
  ASSERT_TRUE(rig.run(kite_get_profile(rig.client())).has_value());
  // Taken after the read, so the connection that the read opened is already counted and an
  // unchanged number at the end means that no order had to connect.
  const auto accepted = rig.fake.server().connections_accepted();
  for (int i = 0; i < 3; ++i) {
    auto r = rig.run(kite_place_order(rig.client(), "regular", kOrder, generation));
    ASSERT_TRUE(r.has_value()) << describe(r.error());
  }
  auto placed = rig.fake.orders();
  auto cancelled =
      rig.run(kite_order_request(rig.client(), "regular", placed[0].order_id, generation));
  ASSERT_TRUE(cancelled.has_value()) << describe(cancelled.error());
  EXPECT_EQ(rig.fake.server().connections_accepted(), accepted);
  EXPECT_EQ(rig.fake.requests_to("POST", "/orders/regular").size(), 3u);
}

// Linux lists each thread of the process as one entry in this directory, so counting the entries
// counts all threads, those of the fake and the runtime included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An order in flight costs what a read in flight costs: no client and no thread of its own.
TEST(OrderMutation, AMutationInFlightStartsNoThreadOfItsOwn) {
  // The time-out must be long enough to count threads while a request hangs, and short enough to
  // end the hanging placement soon after.
  KiteRig rig(RigOptions{.http_timeout = 1000ms});
  const auto generation = rig.log_in();
  install_open_limits(rig);
  (void)rig.run(rt::spawn_blocking([] { return 0; }));  // the blocking pool's threads exist
  ASSERT_TRUE(rig.run(kite_get_profile(rig.client())).has_value());

  rig.fake.fail_next("GET", "/user/profile", KiteFault::hang());
  std::size_t during_read = 0;
  {
    kite_testing::ScopedTask read(
        rig.runtime, rt::spawn(rig.runtime.executor(), kite_get_profile(rig.client())));
    // The count is 2 because the profile read above was the first. Waiting for it makes sure that
    // the hanging read is on the wire when the threads are counted.
    ASSERT_TRUE(
        eventually([&] { return rig.fake.requests_to("GET", "/user/profile").size() == 2; }));
    during_read = thread_count();
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  rig.fake.fail_next("POST", "/orders/regular", KiteFault::hang());
  auto call = rt::spawn(
      rig.runtime.executor(),
      kite_place_order(rig.client(), "regular", kOrder, generation, {},
                       [done](const std::expected<std::string, ApiError>&) { done->store(true); }));
  ASSERT_TRUE(
      eventually([&] { return rig.fake.requests_to("POST", "/orders/regular").size() == 1; }));
  // The read's count is the baseline, so threads that any request needs cancel out and a thread
  // made for the order alone would show as one more.
  EXPECT_EQ(thread_count(), during_read);
  auto r = rig.run(call.join());
  ASSERT_TRUE(r.has_value());
  // The outer result says that the task was joined and the inner one is the placement's own. A
  // silent server leaves the client unable to tell whether the order was taken, hence unknown.
  EXPECT_EQ(*r, std::unexpected(ApiError::unknown_outcome()));  // the time-out
  EXPECT_TRUE(done->load());
}

}  // namespace
}  // namespace zerodha_backend::kite
