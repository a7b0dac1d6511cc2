// Batch outcomes: counts, message, success rule, first error, the reply's member order, and the
// two margin-retry publishers with their session check.
#include "zerodha-backend/src/trading/execution/outcome.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/tests/trading/execution_test_support.h"

#include <gtest/gtest.h>

namespace zerodha_backend::trading::execution {
namespace {

using namespace execution_testing;

// The attempt count follows from the two quantities: below the requested amount it is 1, otherwise
// 0. So ok("A", 450, 1800) is a record with one retry behind it, and the default 75 of 75 has
// none.
SliceRecord ok(std::string id, std::int64_t q = 75, std::int64_t requested = 75) {
  return accepted_record(0, 0, q, requested, q < requested ? 1 : 0, std::move(id));
}
// The error alone decides how the failed record reads: both its state and its text come from it.
// The index and quantity are fixed, so tests can tell failures apart only by the error they pass.
SliceRecord bad(const ApiError& e) {
  return failed_record(1, 0, 75, e);
}

TEST(Outcome, EmptyBatch) {
  // No slices counts as success, so the rule cannot be "at least one accepted". The lists are
  // written as empty arrays and the error as null, not left out.
  const auto o = summarize_order_batch({});
  EXPECT_EQ(foundation::json::write(batch_outcome_json(o)),
            R"({"success":true,"data":{"total":0,"succeeded":0,"failed":0,"results":[]},)"
            R"("order_ids":[],"message":"0 accepted, 0 failed or uncertain","error":null})");
}

TEST(Outcome, CountsIdsAndTheFirstError) {
  // One accepted slice is enough for success, even though the batch error is then set as well. A
  // caller must therefore read both members. The unknown outcome is counted with the failures,
  // which gives 2 accepted and 1 failed or uncertain.
  const auto o = summarize_order_batch({ok("A"), ok("B"), bad(ApiError::unknown_outcome())});
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.message, "2 accepted, 1 failed or uncertain");
  EXPECT_EQ(o.order_ids, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(o.error, "Order outcome unknown; reconcile orders before retrying");
  // An unknown outcome keeps a state of its own, because the order may exist at the broker and a
  // blind retry could place it twice.
  EXPECT_EQ(o.results[2].state, "unknown");

  // With nothing accepted, success turns false. The batch error is the first in slice order, while
  // each result keeps its own text.
  const auto all_bad = summarize_order_batch(
      {bad(ApiError::input("Side must be BUY or SELL")), bad(ApiError::unauthorized()),
       bad(ApiError::broker(400, "InputException", "Kite says no"))});
  EXPECT_FALSE(all_bad.success);
  EXPECT_EQ(all_bad.failed, 3u);
  EXPECT_EQ(all_bad.error, "Side must be BUY or SELL");
  EXPECT_EQ(all_bad.results[1].error, "Kite login required");
  EXPECT_EQ(all_bad.results[2].state, "rejected");

  // The first failure sits at index 2, behind two accepted slices, and another follows it. Getting
  // "third" shows that the search skips accepted slices and that a later error does not overwrite
  // an earlier one.
  const auto third = summarize_order_batch(
      {ok("A"), ok("B"), bad(ApiError::sync("third")), bad(ApiError::sync("fourth"))});
  EXPECT_EQ(third.error, "third");

  // A slice accepted for 450 of 1800 still counts as succeeded. The shortfall of 1350 shows only
  // in the warning.
  const auto reduced = summarize_order_batch({ok("R", 450, 1800)});
  EXPECT_EQ(reduced.succeeded, 1u);
  EXPECT_EQ(reduced.results[0].warning, "Margin retry accepted 450 of 1800 requested quantity");
}

TEST(Outcome, RecordsKeepTheirDeclaredKeyOrder) {
  // The written text is compared, not parsed values, because member order is visible only in the
  // text. The order id appears twice, as order_id and as appOrderID, and both must stay equal.
  EXPECT_EQ(
      foundation::json::write(slice_record_json(ok("A", 450, 1800))),
      R"({"source_index":0,"slice_index":0,"quantity":450,"requested_quantity":1800,)"
      R"("retry_attempts":1,"warning":"Margin retry accepted 450 of 1800 requested quantity",)"
      R"("success":true,"state":"accepted","order_id":"A","appOrderID":"A","error":null})");
  // A failed record has the same eleven members as an accepted one; those without a value are
  // null.
  EXPECT_EQ(foundation::json::write(slice_record_json(bad(ApiError::unknown_outcome()))),
            R"({"source_index":1,"slice_index":0,"quantity":75,"requested_quantity":75,)"
            R"("retry_attempts":0,"warning":null,"success":false,"state":"unknown",)"
            R"("order_id":null,"appOrderID":null,)"
            R"("error":"Order outcome unknown; reconcile orders before retrying"})");
}

TEST(Outcome, RetryPublishersReportOnlyForTheirLogin) {
  BatchRig rig;
  const auto& session = *rig.state.kite_session;
  ASSERT_TRUE(publish_retry_result(session, rig.generation, rig.state.trading_events, "O1",
                                   ok("O2", 1350, 1800)));
  ASSERT_TRUE(publish_retry_result(session, rig.generation, rig.state.trading_events, "O3",
                                   bad(ApiError::broker(400, "MarginException", "No margin"))));
  ASSERT_TRUE(
      publish_retry_result(session, rig.generation, rig.state.trading_events, "O4", ok("O5")));
  ASSERT_TRUE(publish_retry_exhausted(session, rig.generation, rig.state.trading_events));
  auto events = rig.events.events();
  // Each of the three results publishes two events, the status and then a message, and the
  // exhausted notice publishes one: 3 * 2 + 1 = 7. Messages therefore sit at indexes 1, 3 and 5,
  // and the notice at 6.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].event, "execution_status");
  EXPECT_EQ(foundation::json::write(events[0].data),
            R"({"original_order_id":"O1","result":{"source_index":0,"slice_index":0,)"
            R"("quantity":1350,"requested_quantity":1800,"retry_attempts":1,)"
            R"("warning":"Margin retry accepted 1350 of 1800 requested quantity","success":true,)"
            R"("state":"accepted","order_id":"O2","appOrderID":"O2","error":null}})");
  // The message depends on the record: a reduced quantity uses its warning, a failure uses its
  // error text with type error, and a full acceptance, as for O5 below, uses a fixed text.
  EXPECT_EQ(events[1].data,
            (nlohmann::json{{"message", "Margin retry accepted 1350 of 1800 requested quantity"},
                            {"type", "warning"}}));
  EXPECT_EQ(events[3].data, (nlohmann::json{{"message", "No margin"}, {"type", "error"}}));
  EXPECT_EQ(events[5].data,
            (nlohmann::json{
                {"message", "Reduced margin retry acknowledged; waiting for broker execution."},
                {"type", "warning"}}));
  EXPECT_EQ(
      events[6].data,
      (nlohmann::json{
          {"message", "Confirmed margin rejection; automatic reduced-quantity retries exhausted."},
          {"type", "error"}}));

  rig.log_in();  // another login: nothing more is published
  // The same session and generation as before are passed on purpose: after the new login they no
  // longer match, so both publishers refuse.
  EXPECT_EQ(publish_retry_result(session, rig.generation, rig.state.trading_events, "O1", ok("X")),
            std::unexpected(ApiError::unauthorized()));
  EXPECT_EQ(publish_retry_exhausted(session, rig.generation, rig.state.trading_events),
            std::unexpected(ApiError::unauthorized()));
  // The events are read anew, since the earlier variable is a copy. Still seven means the check
  // runs before anything is sent.
  EXPECT_EQ(rig.events.events().size(), 7u);
}

}  // namespace
}  // namespace zerodha_backend::trading::execution
