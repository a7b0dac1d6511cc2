// The automation engine's order batch, over real sockets against the fake local API: the order
// objects as the fake receives them, plans that are never sent, how every reply shape is read,
// and that a batch whose outcome cannot be established is unknown and was sent once.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/src/automation/local_api.h"
#include "app/src/automation/submission.h"
#include "app/tests/automation_api_context.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/local-api/fake_local_api.h"

namespace app::automation {
namespace {

using namespace std::chrono_literals;
using testing::fakes::FakeLocalApi;
using testing::fakes::FakeReply;
using testing::fakes::FakeSlice;
using testing::fakes::LocalApiBroker;
namespace rt = foundation::runtime;
namespace net = foundation::net;
using Json = nlohmann::json;

// The parameters run exchange, quantity, product, while Order itself is built product before
// quantity, so the return line reorders them. Left at the defaults this is a sell exit of 75 NRML
// units on NFO; a test passes just the arguments it studies.
Order order(std::uint32_t token, std::string exchange = "NFO", std::int64_t quantity = 75,
            std::string product = "NRML", bool buy = false, bool exit = true) {
  return Order{token, std::move(exchange), std::move(product), quantity, buy, exit};
}

// The key stays the same whatever the orders are, and the other plan members keep their defaults.
// Nothing in these tests needs the key to match an order's token.
Plan plan_of(std::vector<Order> orders) {
  Plan p;
  p.key = "row:NFO:41422:NRML:NIFTY26MAR22000CE:SL";
  p.orders = std::move(orders);
  return p;
}

// A null execution stands for a user without execution settings, which is how the cases below ask
// for the defaults.
Settings with_execution(Json execution) {
  Settings s;
  s.execution = std::move(execution);
  return s;
}

// GoogleTest builds a new fixture for each test, so the fakes start with no recorded requests.
// Within one test they are shared, and their requests and any held state add up from case to case.
class SubmissionTest : public ::testing::Test {
 protected:
  // Blocks until the submission has finished, so a test can look at the fake's requests straight
  // afterwards. Each call makes its own context; a test that needs a connection kept between calls
  // has to hold one context itself.
  OrderSubmission submit(FakeLocalApi& api, Plan plan, Settings settings = {},
                         LocalApiLimits limits = {}) {
    return rt.block_on(submit_automation_orders(std::move(plan), fake_api_context(api, limits),
                                                std::move(settings)));
  }
  // The POST bodies the fake received, as sent.
  static std::vector<std::string> posted(FakeLocalApi& api) {
    std::vector<std::string> out;
    for (const auto& r : api.server().requests()) {
      // Other requests may be recorded too, such as the GETs of the dropped-connection test, so
      // both the method and the exact target are matched.
      if (r.method == "POST" && r.target() == "/api/trading/orders") out.push_back(r.body);
    }
    return out;
  }
  // Gives a null value when nothing was posted or the last body is not JSON. The callers then use
  // at(), which throws on null, so a missing batch fails the test instead of passing unnoticed.
  static Json last_body(FakeLocalApi& api) {
    auto bodies = posted(api);
    if (bodies.empty()) return nullptr;
    return foundation::json::parse(bodies.back()).value_or(Json());
  }

  // Members are destroyed in reverse order, so the runtime declared last goes first, while the
  // fakes its work may talk to still exist. Keep it below them.
  FakeLocalApi zerodha{LocalApiBroker::Zerodha};
  FakeLocalApi kotak{LocalApiBroker::Kotak};
  rt::Runtime rt{2};
};

// The exact bytes of one order: eleven members in alphabetical order, the price the integer 0.
TEST_F(SubmissionTest, TheBatchAsWritten) {
  auto sent = submit(zerodha, plan_of({order(41422)}));
  ASSERT_FALSE(sent.not_sent);
  const auto bodies = posted(zerodha);
  // An ASSERT, because the next check indexes the first body.
  ASSERT_EQ(bodies.size(), 1u);
  // Compared as text because parsed JSON would hide what matters here: the library treats 0 and
  // 0.0 as equal and ignores how members were ordered. Settings that were not given are written as
  // null, not left out.
  EXPECT_EQ(bodies[0],
            R"({"cancel_all_orders_first":false,"orders":[{"exchange":"NFO","exit_position":true,)"
            R"("freeze_limits":null,"instrument_token":41422,"market_protection_pct":null,)"
            R"("order_type":"MARKET","price":0,"product":"NRML","quantity":75,)"
            R"("transaction_type":"SELL","validity":"DAY"}]})");
  // The batch is the last request the fake saw, so back() is the POST. The host must carry the
  // port the fake listens on, which differs from run to run and is therefore read from it.
  const auto r = zerodha.server().requests().back();
  EXPECT_EQ(r.headers.get("x-halvex-session"), zerodha.token());
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.headers.get("host"), "127.0.0.1:" + std::to_string(zerodha.port()));
}

TEST_F(SubmissionTest, OrderMembersFromThePlanAndTheSettings) {
  struct Case {
    std::string name;
    std::vector<Order> orders;
    Json execution;
    std::string member;          // of every order object; "cancel_all_orders_first": the body's
    std::vector<Json> expected;  // one per order (one for the body member)
  };
  // One limit is a number and the other a list, so a sender that tried to interpret or convert the
  // limits would change them and fail the comparison.
  const Json limits = {{"NIFTY", 1800}, {"SENSEX", {1, 2}}};
  // The near misses show that settings are matched strictly: "ioc" in lower case falls back to
  // DAY, and the text "true" does not ask for a cancel. A percentage counts just when protection
  // is enabled, and freeze limits just when their own switch is on. The cancel flag also needs at
  // least one exit among the orders; in the first cancel case the entry stands before the exit, so
  // looking at the first order alone would give the wrong answer.
  const std::vector<Case> cases = {
      {"derivative segments",
       {order(1, "nse_fo"), order(2, "bse_fo"), order(3, "NSEFO")},
       nullptr,
       "exchange",
       {"NFO", "BFO", "NFO"}},
      {"buy and sell",
       {order(1, "NFO", 75, "MIS", true), order(2, "NFO", 50, "CNC", false)},
       nullptr,
       "transaction_type",
       {"BUY", "SELL"}},
      {"quantity and product", {order(1, "NFO", 150, "MIS")}, nullptr, "quantity", {150}},
      {"IOC", {order(1)}, {{"orderDefaults", {{"timeInForce", "IOC"}}}}, "validity", {"IOC"}},
      {"ioc in lower case",
       {order(1)},
       {{"orderDefaults", {{"timeInForce", "ioc"}}}},
       "validity",
       {"DAY"}},
      {"no order defaults", {order(1)}, Json::object(), "validity", {"DAY"}},
      {"protection with a percentage",
       {order(1)},
       {{"marketProtection", {{"enabled", true}, {"percentage", 2.5}}}},
       "market_protection_pct",
       {2.5}},
      {"protection enabled, no percentage",
       {order(1)},
       {{"marketProtection", {{"enabled", true}}}},
       "market_protection_pct",
       {nullptr}},
      {"protection disabled",
       {order(1)},
       {{"marketProtection", {{"enabled", false}, {"percentage", 2.5}}}},
       "market_protection_pct",
       {nullptr}},
      {"freeze limits passed through",
       {order(1)},
       {{"freezeLimitEnabled", true}, {"freezeLimits", limits}},
       "freeze_limits",
       {limits}},
      {"freeze limits of any shape",
       {order(1)},
       {{"freezeLimitEnabled", true}, {"freezeLimits", "1800"}},
       "freeze_limits",
       {"1800"}},
      {"freeze limits enabled, none given",
       {order(1)},
       {{"freezeLimitEnabled", true}},
       "freeze_limits",
       {nullptr}},
      {"freeze limits not enabled",
       {order(1)},
       {{"freezeLimits", limits}},
       "freeze_limits",
       {nullptr}},
      {"cancel first on an exit",
       {order(1, "NFO", 75, "NRML", false, false), order(2)},
       {{"cancelAllOrdersBeforeExit", true}},
       "cancel_all_orders_first",
       {true}},
      {"cancel first without an exit",
       {order(1, "NFO", 75, "NRML", true, false)},
       {{"cancelAllOrdersBeforeExit", true}},
       "cancel_all_orders_first",
       {false}},
      {"cancel first not asked",
       {order(1)},
       {{"cancelAllOrdersBeforeExit", "true"}},
       "cancel_all_orders_first",
       {false}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto sent = submit(zerodha, plan_of(k.orders), with_execution(k.execution));
    EXPECT_FALSE(sent.not_sent);
    EXPECT_FALSE(sent.submission.pending.unknown);
    // The fake keeps the bodies of the earlier cases, so the last one is this case's.
    const Json body = last_body(zerodha);
    // This flag belongs to the batch and not to its orders, so it is compared once and the loop
    // over the legs is skipped.
    if (k.member == "cancel_all_orders_first") {
      EXPECT_EQ(body.at(k.member), k.expected[0]);
      continue;
    }
    // Must hold before the loop, which uses one index for the legs, the expected values and the
    // planned orders.
    ASSERT_EQ(body.at("orders").size(), k.expected.size());
    for (std::size_t i = 0; i < k.expected.size(); ++i) {
      const Json& leg = body["orders"][i];
      // The count stays at eleven under every setting in the table, so a setting that does not
      // apply must still write its member.
      EXPECT_EQ(leg.size(), 11u);
      EXPECT_EQ(leg.at(k.member), k.expected[i]) << i;
      // Legs have to keep the plan's order, because results refer back to them by index.
      EXPECT_EQ(leg.at("instrument_token"), k.orders[i].token);
    }
  }
}

// Plans that could only be refused go out as no request at all, with a certain outcome.
TEST_F(SubmissionTest, PlansThatAreNotSent) {
  std::vector<Order> exits;
  // Tokens 10000 to 10100, one exit more than the Zerodha limit of 100. They are valid orders, so
  // the number alone can stop the plan.
  for (std::uint32_t i = 0; i < 101; ++i) exits.push_back(order(10'000 + i));
  struct Case {
    std::string name;
    std::vector<Order> orders;
    NotSent why;
  };
  // In the first case order 1 is fine and order 2 is not, and still the whole plan is held back: a
  // plan is sent complete or not at all.
  const std::vector<Case> cases = {
      {"a cash exchange", {order(1), order(2, "NSE")}, NotSent::UnbuildableOrder},
      {"a commodity exchange", {order(1, "MCX")}, NotSent::UnbuildableOrder},
      {"quantity 0", {order(1, "NFO", 0)}, NotSent::UnbuildableOrder},
      {"negative quantity", {order(1, "NFO", -75)}, NotSent::UnbuildableOrder},
      {"product MTF", {order(1, "NFO", 75, "MTF")}, NotSent::UnbuildableOrder},
      {"product in lower case", {order(1, "NFO", 75, "mis")}, NotSent::UnbuildableOrder},
      {"no order", {}, NotSent::NoOrders},
      {"101 exits on Zerodha", exits, NotSent::TooManyOrders},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto plan = plan_of(k.orders);
    // The plan is passed by copy, which leaves this one intact for the comparison with the plan
    // handed back.
    auto sent = submit(zerodha, plan);
    EXPECT_EQ(sent.not_sent, k.why);
    EXPECT_TRUE(sent.submission.pending.ids.empty());
    // No request was made, so the outcome is certain: no ids to follow and nothing unknown.
    EXPECT_FALSE(sent.submission.pending.unknown);
    EXPECT_TRUE(sent.submission.sources.empty());
    EXPECT_EQ(sent.submission.plan, plan);
    EXPECT_FALSE(sent.submission.entry_stopped);
  }
  // Checked once after all the cases. It covers requests of any kind, so the refusals have to be
  // decided before the first contact with the server.
  EXPECT_TRUE(zerodha.server().requests().empty());

  // The Zerodha back end takes 100 legs; the Kotak back end takes the 101.
  exits.pop_back();
  // With one exit removed the plan has exactly 100 legs, the largest batch that passes for
  // Zerodha, and each leg comes back with an id.
  auto hundred = submit(zerodha, plan_of(exits));
  EXPECT_FALSE(hundred.not_sent);
  EXPECT_EQ(hundred.submission.pending.ids.size(), 100u);
  EXPECT_FALSE(hundred.submission.pending.unknown);
  // Back to 101 legs, with a token outside the range used above so that no instrument appears
  // twice.
  exits.push_back(order(20'000));
  auto kotak_sent = submit(kotak, plan_of(exits));
  EXPECT_FALSE(kotak_sent.not_sent);
  EXPECT_EQ(last_body(kotak).at("orders").size(), 101u);
  EXPECT_EQ(kotak_sent.submission.pending.ids.size(), 101u);
  EXPECT_FALSE(kotak_sent.submission.pending.unknown);
}

// Replies read whatever their status; anything without a result list leaves the outcome unknown.
TEST_F(SubmissionTest, HowRepliesAreRead) {
  // What is expected for a plan of two orders: the ids in reply order, the plan index of each id,
  // and whether the outcome stays open.
  struct Case {
    std::string name;
    FakeReply reply;
    std::vector<std::string> ids;
    std::map<std::string, std::uint64_t> sources;
    bool unknown;
  };
  // Wraps a result list in the usual success envelope, so a case spells out just the results
  // themselves.
  auto results = [](std::string list, int status = 200) {
    return FakeReply::json(R"({"success":true,"data":{"results":)" + list + "}}", status);
  };
  // Reports on the second order. Cases that add it leave the first result as the sole possible
  // reason for an unknown outcome.
  const std::string rejected1 = R"({"state":"rejected","source_index":1,"order_id":null})";
  // An id is kept even when its source index is unusable, so the order can still be followed, but
  // the outcome becomes unknown. With a repeated id both entries stay in the list, while the map
  // keeps the later index, 1. The member nOrdNo is read when order_id is absent; an order_id that
  // is present but null hides it. Two replies carry just an error: the 400 is a known refusal, the
  // 502 leaves the outcome open.
  const std::vector<Case> cases = {
      {"accepted and rejected",
       results(R"([{"state":"accepted","order_id":"A1","source_index":0},)" + rejected1 + "]"),
       {"A1"},
       {{"A1", 0}},
       false},
      {"a 400 that carries results",
       FakeReply::json(R"({"success":false,"error":"x","data":{"results":[)"
                       R"({"state":"accepted","order_id":"A1","source_index":0},)" +
                           rejected1 + "]}}",
                       400),
       {"A1"},
       {{"A1", 0}},
       false},
      // Refused whole before anything was sent: known, nothing placed.
      {"a 400 with only an error",
       FakeReply::json(R"({"success":false,"error":"Bad"})", 400),
       {},
       {},
       false},
      {"a source index beyond the plan",
       results(R"([{"state":"accepted","order_id":"A1","source_index":5},)"
               R"({"state":"rejected","source_index":0},)" +
               rejected1 + "]"),
       {"A1"},
       {},
       true},
      {"a source index that is not an integer",
       results(R"([{"state":"accepted","order_id":"A1","source_index":0.0},)"
               R"({"state":"rejected","source_index":0},)" +
               rejected1 + "]"),
       {"A1"},
       {},
       true},
      {"a repeated id",
       results(R"([{"state":"accepted","order_id":"A1","source_index":0},)"
               R"({"state":"accepted","order_id":"A1","source_index":1}])"),
       {"A1", "A1"},
       {{"A1", 1}},
       true},
      {"an integer order id",
       results(R"([{"state":"acknowledged","order_id":1234567,"source_index":0},)" + rejected1 +
               "]"),
       {"1234567"},
       {{"1234567", 0}},
       false},
      {"a null order id beside nOrdNo",
       results(R"([{"state":"acknowledged","order_id":null,"nOrdNo":"X","source_index":0},)" +
               rejected1 + "]"),
       {},
       {},
       true},
      {"nOrdNo alone",
       results(R"([{"state":"acknowledged","nOrdNo":"X9","source_index":0},)" + rejected1 + "]"),
       {"X9"},
       {{"X9", 0}},
       false},
      {"an empty list", results("[]"), {}, {}, true},
      {"an unknown state",
       results(R"([{"state":"unknown","source_index":0},)" + rejected1 + "]"),
       {},
       {},
       true},
      {"a failed state",
       results(R"([{"state":"failed","source_index":0},)" + rejected1 + "]"),
       {},
       {},
       true},
      {"a result that is not an object", results(R"([7,)" + rejected1 + "]"), {}, {}, true},
      {"results not a list",
       FakeReply::json(R"({"success":true,"data":{"results":{}}})"),
       {},
       {},
       true},
      {"not JSON", FakeReply::text("accepted"), {}, {}, true},
      {"a 502 from the front door",
       FakeReply::json(R"({"success":false,"error":"Invalid broker response."})", 502),
       {},
       {},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Queued just before the submission that is to consume it, so each case meets its own reply.
    zerodha.fail_next("POST", "/api/trading/orders", k.reply);
    auto sent = submit(zerodha, plan_of({order(1), order(2)}));
    EXPECT_FALSE(sent.not_sent);
    EXPECT_EQ(sent.submission.pending.ids, k.ids);
    EXPECT_EQ(sent.submission.sources, k.sources);
    EXPECT_EQ(sent.submission.pending.unknown, k.unknown);
    // The refusal text is filled for a single case, picked by its name. Renaming that case without
    // changing this line breaks the check.
    EXPECT_EQ(sent.refused.has_value(), k.name == "a 400 with only an error");
  }
  // One POST for each case, so no reply, not even the 502 or the unreadable one, led to a second
  // attempt.
  EXPECT_EQ(posted(zerodha).size(), cases.size());
}

// A batch that may have been placed without a reply read is unknown, and was written once: a
// stalled reply past the batch limit, and a connection dropped after the request was read (on
// the connection the GETs before it kept alive, where the HTTP library would otherwise send it
// again on a fresh one).
TEST_F(SubmissionTest, NoReplyMeansUnknownAndOneRequest) {
  LocalApiLimits limits;
  // The stalled reply does not end by itself, so this limit decides how long that case runs. It is
  // short to keep the test quick.
  limits.batch = 300ms;
  struct Case {
    std::string name;
    FakeReply reply;
  };
  FakeReply stalled;
  stalled.stall = true;
  FakeReply dropped;
  dropped.drop = true;
  const std::vector<Case> cases = {{"stalled", stalled}, {"dropped", dropped}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new fake for each case starts the counts of connections and posted batches at zero.
    FakeLocalApi api(LocalApiBroker::Zerodha);
    // The GETs and the batch share this context, which is what lets the batch reuse their
    // connection. The submit() helper would make a new context and lose that.
    auto context = fake_api_context(api, limits);
    ASSERT_TRUE(rt.block_on(local_api_get_json(context, "/api/market/status")).has_value());
    ASSERT_TRUE(rt.block_on(local_api_get_json(context, "/api/trading/health")).has_value());
    // Two GETs over one accepted connection show that it really was kept alive; otherwise the
    // dropped case would not exercise the resend it is about.
    EXPECT_EQ(api.server().connections_accepted(), 1u);
    api.fail_next("POST", "/api/trading/orders", k.reply);
    auto sent = rt.block_on(submit_automation_orders(plan_of({order(1)}), context, Settings{}));
    EXPECT_FALSE(sent.not_sent);
    // The request did go out, so not_sent stays empty, and without a reply there are no ids.
    // Unknown is all that can be reported.
    EXPECT_TRUE(sent.submission.pending.unknown);
    EXPECT_TRUE(sent.submission.pending.ids.empty());
    EXPECT_EQ(posted(api).size(), 1u);
  }
}

// The personas' own answers: a refusal while an earlier outcome is unknown (refused before
// anything was sent: known, with the back end's text), Kotak's refusal of a cancel-first that
// left an order working, and a batch whose every slice was rejected.
TEST_F(SubmissionTest, BackEndAnswers) {
  const Settings cancel_first = with_execution({{"cancelAllOrdersBeforeExit", true}});

  // From here on this fake refuses batches, so later steps of the test use other fakes.
  zerodha.hold_unknown_outcome({"260000000000009"});
  auto held = submit(zerodha, plan_of({order(1)}));
  EXPECT_FALSE(held.submission.pending.unknown);
  EXPECT_TRUE(held.submission.pending.ids.empty());
  ASSERT_TRUE(held.refused.has_value());
  EXPECT_FALSE(held.refused->empty());
  // The refusal came from the server: the batch was posted, unlike the plans stopped before any
  // request.
  EXPECT_EQ(zerodha.server().requests().back().target(), "/api/trading/orders");

  kotak.set_cancel_all_incomplete(true);
  // The order is an exit by default, so the cancel setting applies and the flag goes out as true,
  // as the check on the body confirms.
  auto kept = submit(kotak, plan_of({order(1, "nse_fo")}), cancel_first);
  EXPECT_TRUE(kept.submission.pending.unknown);
  EXPECT_TRUE(last_body(kotak).at("cancel_all_orders_first").get<bool>());

  FakeLocalApi fresh(LocalApiBroker::Zerodha);
  fresh.script_next_batch({FakeSlice{0, "rejected", std::nullopt, 75, "Insufficient funds"},
                           FakeSlice{1, "rejected", std::nullopt, 75, "Insufficient funds"}});
  auto rejected = submit(fresh, plan_of({order(1), order(2)}));
  // A rejection is a definite answer. With both orders reported as rejected nothing is open and
  // there is nothing to follow.
  EXPECT_FALSE(rejected.submission.pending.unknown);
  EXPECT_TRUE(rejected.submission.pending.ids.empty());

  // A Zerodha slice of unknown outcome: unknown here, and the next batch is refused (before
  // anything is sent) until the positions are refreshed.
  fresh.script_next_batch({FakeSlice{0, "accepted", "Z1"}, FakeSlice{1, "unknown", std::nullopt}});
  // One slice is accepted and one unknown: the accepted id is still recorded for tracking, but it
  // does not make the batch as a whole known.
  auto partly = submit(fresh, plan_of({order(1), order(2)}));
  EXPECT_TRUE(partly.submission.pending.unknown);
  EXPECT_EQ(partly.submission.pending.ids, std::vector<std::string>{"Z1"});
  auto next = submit(fresh, plan_of({order(3)}));
  EXPECT_FALSE(next.submission.pending.unknown);
  EXPECT_TRUE(next.refused.has_value());

  // Kotak: acknowledged slices (read as accepted through the front door), and a margin refusal
  // that its back end retries by itself, which comes back unknown.
  FakeLocalApi k2(LocalApiBroker::Kotak);
  k2.script_next_batch({FakeSlice{0, "acknowledged", "K1"}, FakeSlice{1, "acknowledged", "K2"}});
  auto acked = submit(k2, plan_of({order(1, "nse_fo"), order(2, "nse_fo")}));
  EXPECT_FALSE(acked.submission.pending.unknown);
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(acked.submission.pending.ids, (std::vector<std::string>{"K1", "K2"}));
  k2.script_next_batch({FakeSlice{0, "acknowledged", "K3"},
                        FakeSlice{1, "unknown", std::nullopt, 75, "Insufficient margin"}});
  auto margin = submit(k2, plan_of({order(1, "nse_fo"), order(2, "nse_fo")}));
  EXPECT_TRUE(margin.submission.pending.unknown);
  EXPECT_EQ(margin.submission.pending.ids, std::vector<std::string>{"K3"});
}

// Results are per slice: a planned order no result names was not reported on, however many
// results there are.
TEST_F(SubmissionTest, APlannedOrderWithoutAResultIsUnknown) {
  // Here the fake is given the slices themselves, so a case can leave out a planned order or
  // report it several times.
  struct Case {
    std::string name;
    std::vector<FakeSlice> slices;
    std::vector<std::string> ids;
    std::map<std::string, std::uint64_t> sources;
    bool unknown;
  };
  // The middle case has three results for two orders and is still unknown, since all three name
  // index 0 and none names index 1. Counting results would pass it wrongly.
  const std::vector<Case> cases = {
      {"second order unreported", {FakeSlice{0, "accepted", "A"}}, {"A"}, {{"A", 0}}, true},
      {"first cut into three, second unreported",
       {FakeSlice{0, "accepted", "A"}, FakeSlice{0, "accepted", "B"},
        FakeSlice{0, "accepted", "C"}},
       {"A", "B", "C"},
       {{"A", 0}, {"B", 0}, {"C", 0}},
       true},
      {"both reported, one rejected",
       {FakeSlice{0, "accepted", "A"}, FakeSlice{0, "accepted", "B"},
        FakeSlice{1, "rejected", std::nullopt}},
       {"A", "B"},
       {{"A", 0}, {"B", 0}},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A shared fake would refuse the batch that follows an unknown outcome, so each case gets its
    // own.
    FakeLocalApi api(LocalApiBroker::Zerodha);
    api.script_next_batch(k.slices);
    auto sent = submit(api, plan_of({order(1, "NFO", 225), order(2)}));
    EXPECT_EQ(sent.submission.pending.ids, k.ids);
    EXPECT_EQ(sent.submission.sources, k.sources);
    EXPECT_EQ(sent.submission.pending.unknown, k.unknown);
  }
  // The back end's own slicing: every slice names its leg.
  zerodha.set_freeze_quantity(75);
  // With a freeze quantity of 75 the first order of 225 is cut into three slices and the second,
  // of 75, stays whole, which gives four ids.
  auto sliced = submit(zerodha, plan_of({order(1, "NFO", 225), order(2)}));
  EXPECT_EQ(sliced.submission.pending.ids.size(), 4u);
  EXPECT_FALSE(sliced.submission.pending.unknown);
  std::vector<std::uint64_t> legs;
  for (const auto& id : sliced.submission.pending.ids)
    legs.push_back(sliced.submission.sources.at(id));
  // at() throws for an id without a source, so this also shows that all four ids were mapped:
  // three slices lead back to order 0 and one to order 1.
  EXPECT_EQ(legs, (std::vector<std::uint64_t>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace app::automation
