// The modification and cancellation sender against the fake Fyers: the journal entry while the
// request is out, how each answer settles it (kept for an unknown outcome, removed and written
// before a known one is told), the journal's own failures, and that nothing reaches Fyers twice.
#include "fyers-backend/src/execution/mutation.h"

#include "foundation/src/fs/fs_testing.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>

namespace fyers_test {
namespace {

using broker_core::orders::MutationState;
using fyers_backend::execution::fyers_send_order_mutation;
using fyers_backend::execution::fyers_valid_order_id;
using fyers_backend::state::FyersPositionsReading;
using nlohmann::json;
using testing::fakes::FakeGate;
using testing::fakes::FakeReply;
namespace fake = testing::fakes::fyers;
using Outcome = broker_core::orders::MutationOutcome<std::string>;

constexpr std::string_view kOrders = "/api/v3/orders/sync";
// All digits, so that a test can also give it as a JSON number.
constexpr std::string_view kOrderId = "52009117318";
constexpr std::string_view kAckMismatch =
    "Fyers order outcome unknown: mutation acknowledgement omitted the matching order ID";

// A file that does not exist reads as an empty string, which differs from the "{}" of an empty
// journal.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tests compare the journal in memory, its copy in pending-intents.json, the in-flight marks
// and the requests the fake received. The order of the sender's steps shows in which of these have
// changed.
class MutationTest : public FyersRig {
 protected:
  MutationTest() { store_session(); }

  fs::path file() const { return account_dir() / "pending-intents.json"; }
  // Returns a copy taken under the lock, so a test can compare it while a mutation is still
  // running.
  std::set<std::string> in_flight() {
    std::lock_guard lock(state().trading_mu);
    return state().trading.in_flight;
  }
  // Parsing throws if the file is missing, so tests that expect no file ask fs::exists instead.
  json file_journal() const { return json::parse(read_bytes(file())); }
  // The arguments are taken by value and moved on, so the task does not depend on a caller's
  // temporaries. The generation is the fill count a change was planned on; cancellations leave it
  // empty.
  rt::Task<Outcome> mutation(std::string method, std::string id, json body,
                             std::optional<std::uint64_t> generation = std::nullopt) {
    return fyers_send_order_mutation(state_, std::move(method), std::move(id), std::move(body),
                                     generation);
  }
  Outcome cancel(std::string id = std::string(kOrderId)) {
    // The body copies the id before the next line moves it away, so both name the same order.
    json body{{"id", id}};
    return rt_.block_on(mutation("DELETE", std::move(id), std::move(body)));
  }
  // Every mutation request the fake received.
  std::size_t sent() const { return fake_.rest_calls(kOrders).size(); }
};

TEST_F(MutationTest, ACancellationIsJournalledWhileOutAndSettledByItsAcknowledgement) {
  auto gate = std::make_shared<FakeGate>();
  // The acknowledgement's id is a JSON number of the same digits.
  fake_.enqueue_rest("DELETE", std::string(kOrders),
                     fake::fyers_held(fake::fyers_ok({{"id", 52009117318LL}}), gate));
  // Spawned and not waited for, so that the test can look at the journal while the request is out.
  auto running =
      rt::spawn(rt_.executor(), mutation("DELETE", std::string(kOrderId), json{{"id", kOrderId}}));
  // From here until the gate opens the fake holds the request unanswered, so the checks in between
  // see the state during the send. Without this wait they could run before the entry is written.
  ASSERT_TRUE(gate->wait_for_held(1, 10s));

  const json entry{{"id", kOrderId}, {"operation", "DELETE"}, {"request", {{"id", kOrderId}}}};
  const auto held = journal_json();
  ASSERT_EQ(held.size(), 1u);
  // The key is made from the operation, the order id and 32 random-looking hex digits, so two
  // cancellations of one order get separate entries.
  const std::string correlation = held.begin().key();
  EXPECT_TRUE(std::regex_match(correlation, std::regex("cancel-52009117318-[0-9a-f]{32}")))
      << correlation;
  // The 13th hex digit is the version digit of a UUID written without its dashes, and 4 marks a
  // random one.
  EXPECT_EQ(correlation[std::string("cancel-52009117318-").size() + 12], '4');
  EXPECT_EQ(held.begin().value(), entry);
  // The file already matches memory while the answer is outstanding, so a crash at this point
  // would leave a record of the request.
  EXPECT_EQ(file_journal(), held);
  EXPECT_EQ(in_flight(), std::set<std::string>{correlation});
  // An entry with an in-flight mark is not yet an unknown outcome. Without that distinction a
  // running request would count as one to be reconciled.
  EXPECT_TRUE(fyers_backend::state::fyers_unknown_outcome_ids(state()).empty());
  EXPECT_EQ(json::parse(fake_.rest_calls(kOrders).front().body), json({{"id", kOrderId}}));

  gate->open();
  const auto outcome = rt_.block_on(running.join());
  ASSERT_TRUE(outcome);
  // The answer carried the id as a number, and the outcome still holds it as a string: the two are
  // matched by their digits.
  EXPECT_EQ(*outcome, Outcome::acknowledged(std::string(kOrderId)));
  EXPECT_EQ(journal_json(), json::object());
  // A settled journal is written as an empty object; the file is not deleted.
  EXPECT_EQ(read_bytes(file()), "{}");
  EXPECT_TRUE(in_flight().empty());
  EXPECT_EQ(sent(), 1u);
}

// Every answer that leaves the outcome open keeps the entry, in memory and on disk, and clears
// the in-flight mark so the hold lists it; nothing is sent again.
TEST_F(MutationTest, AnUnknownOutcomeKeepsTheEntryForTheHold) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string text;
  };
  // In the first two Fyers reports success but does not confirm this order: one id ends in 9 where
  // 8 was sent, the other is absent. In the rest the answer is lost, is a server failure, cannot
  // be read, or lacks its status. None of them proves that the cancellation was or was not carried
  // out.
  const std::vector<Case> cases = {
      {"another id", fake::fyers_ok({{"id", "52009117319"}}), std::string(kAckMismatch)},
      {"no id", fake::fyers_ok(), std::string(kAckMismatch)},
      {"dropped", fake::fyers_dropped(),
       "Fyers order outcome unknown after network failure; reconcile before retrying"},
      {"5xx", fake::fyers_error(500, "internal", 500),
       "Fyers order outcome unknown after broker server failure; reconcile before retrying"},
      {"html", fake::fyers_html_502(),
       "Fyers order outcome unknown after invalid/interrupted response"},
      {"without s", fake::fyers_without_status(json{{"id", kOrderId}}),
       "Fyers order outcome unknown: broker returned no positive acknowledgement"},
  };
  // Entries pile up from case to case, so after the third case three are expected. It also shows
  // that the sender does not itself stop for entries kept earlier; the trading gate in front of it
  // does that.
  std::size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.enqueue_rest("DELETE", std::string(kOrders), c.reply);
    const auto before = sent();
    const auto outcome = cancel();
    EXPECT_EQ(outcome.state(), MutationState::Unknown);
    ASSERT_NE(outcome.error(), nullptr);
    EXPECT_EQ(*outcome.error(), c.text);
    ++kept;
    EXPECT_EQ(journal_json().size(), kept);
    EXPECT_EQ(file_journal(), journal_json());
    EXPECT_TRUE(in_flight().empty());
    // All cases cancel the same order and the list still grows by one each time, so it counts
    // entries and not distinct orders.
    EXPECT_EQ(fyers_backend::state::fyers_unknown_outcome_ids(state()).size(), kept);
    EXPECT_EQ(sent(), before + 1);
  }
  // A late retry would give no signal to wait for, so the test allows it some time and then counts
  // again: one request per case.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent(), cases.size());
}

TEST_F(MutationTest, ARefusalRemovesTheEntryAndRewritesTheFileFirst) {
  // A stale entry of another call, so the rewrite shows in the file.
  {
    std::lock_guard lock(state().trading_mu);
    // Put into memory only. It can reach the file only when the sender saves the whole journal.
    state().trading.pending_intents["cancel-1-00000000000040000000000000000000"] =
        json{{"id", "1"}, {"operation", "DELETE"}};
  }
  fake_.enqueue_rest("DELETE", std::string(kOrders),
                     fake::fyers_error(-52, "Order is not in open state"));
  const auto outcome = cancel();
  // Fyers answered with a clear no, so the outcome is known and the entry need not be kept.
  ASSERT_TRUE(outcome.is_refused());
  EXPECT_EQ(*outcome.error(), "Fyers rejected request (-52): Order is not in open state");
  // The sender removes its own entry and no other: the stale one survives in memory and in the
  // file.
  const json only{
      {"cancel-1-00000000000040000000000000000000", {{"id", "1"}, {"operation", "DELETE"}}}};
  EXPECT_EQ(journal_json(), only);
  EXPECT_EQ(file_journal(), only);
  EXPECT_TRUE(in_flight().empty());
  EXPECT_EQ(sent(), 1u);
}

TEST_F(MutationTest, ASendThatNeverLeftRemovesTheEntry) {
  std::string dead;
  {
    // The server lives just long enough to give an address. Once it is destroyed nothing listens
    // there, and the connection fails before a request can leave.
    testing::fakes::FakeServer gone;
    dead = gone.base_url();
  }
  client().settings.rest_base_url = dead + "/api/v3";
  const auto outcome = cancel();
  // A request that never left cannot have taken effect, so this is a refusal. The dropped
  // connection among the unknown outcomes differs in that the fake had already received the
  // request.
  ASSERT_TRUE(outcome.is_refused());
  EXPECT_EQ(*outcome.error(), "Fyers request could not be sent; order was not sent");
  EXPECT_EQ(journal_json(), json::object());
  EXPECT_EQ(read_bytes(file()), "{}");
  EXPECT_TRUE(fake_.rest_calls().empty());
}

TEST_F(MutationTest, AModificationPlannedOnOtherFillsLeavesNoEntry) {
  // The fake would accept the change, so a count of zero requests further down is the sender's own
  // decision.
  fake_.on_rest("PATCH", std::string(kOrders), fake::fyers_ok({{"id", kOrderId}}));
  // The probe reports generation 5. The first change was planned on 4 and is refused; the second
  // was planned on 5 and goes out.
  client().positions_probe.value = [] { return FyersPositionsReading{true, 5}; };
  const json body{{"id", kOrderId}, {"limitPrice", 101.5}, {"qty", 75}, {"type", 1}};
  auto outcome = rt_.block_on(mutation("PATCH", std::string(kOrderId), body, 4));
  ASSERT_TRUE(outcome.is_refused());
  EXPECT_EQ(*outcome.error(), "Fyers positions changed while queued; order was not sent");
  EXPECT_EQ(journal_json(), json::object());
  // The file exists and is empty, so the entry had been saved before the generations were compared
  // and was then taken out again. A refusal ahead of the journal leaves no file at all.
  EXPECT_EQ(read_bytes(file()), "{}");
  EXPECT_EQ(sent(), 0u);

  // Planned on the fills Fyers still has: journalled as a modification, then settled.
  outcome = rt_.block_on(mutation("PATCH", std::string(kOrderId), body, 5));
  EXPECT_EQ(outcome, Outcome::acknowledged(std::string(kOrderId)));
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(json::parse(fake_.rest_calls(kOrders).front().body), body);
  EXPECT_EQ(read_bytes(file()), "{}");
}

TEST_F(MutationTest, AnUnwritableJournalSendsNothing) {
  fake_.on_rest("DELETE", std::string(kOrders), fake::fyers_ok({{"id", kOrderId}}));
  foundation::fs::FaultInjectionFileSystem faults;
  // The very first step of the first save fails, so the entry never reaches the disk. Sending
  // anyway would leave a request with no record, so the sender refuses and takes the entry out of
  // memory as well.
  faults.fail_step(0);
  // Called directly because the mutation() helper has no parameter for the file system.
  const auto outcome = rt_.block_on(fyers_send_order_mutation(
      state_, "DELETE", std::string(kOrderId), json{{"id", kOrderId}}, std::nullopt, faults));
  ASSERT_TRUE(outcome.is_refused());
  EXPECT_EQ(*outcome.error(), "Unable to save Fyers pending intents");
  EXPECT_EQ(journal_json(), json::object());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(in_flight().empty());
  EXPECT_EQ(sent(), 0u);
}

// Fyers took the cancellation but the file cannot say so: the file keeps the whole entry, memory
// what identifies it, and the hold lists it.
TEST_F(MutationTest, ASettledOutcomeThatCannotBeWrittenStaysHeld) {
  fake_.on_rest("DELETE", std::string(kOrders), fake::fyers_ok({{"id", kOrderId}}));
  foundation::fs::FaultInjectionFileSystem faults;
  // The first save's six steps pass; the second save's first step fails.
  faults.fail_step(6);
  const auto outcome = rt_.block_on(fyers_send_order_mutation(
      state_, "DELETE", std::string(kOrderId), json{{"id", kOrderId}}, std::nullopt, faults));
  // Unknown although Fyers acknowledged it: the file still shows an open request, and reporting
  // success would contradict what a restart would read.
  ASSERT_TRUE(outcome.is_unknown());
  EXPECT_EQ(*outcome.error(), "Unable to save Fyers pending intents");
  const auto held = journal_json();
  ASSERT_EQ(held.size(), 1u);
  // The entry in memory has lost its request part, while the file below still has it from the
  // first save. Both carry the same key, so they can be matched.
  EXPECT_EQ(held.begin().value(), json({{"id", kOrderId}, {"operation", "DELETE"}}));
  const auto on_disk = file_journal();
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk.begin().key(), held.begin().key());
  EXPECT_EQ(on_disk.begin().value()["request"], json({{"id", kOrderId}}));
  EXPECT_EQ(fyers_backend::state::fyers_unknown_outcome_ids(state()).size(), 1u);
  EXPECT_EQ(sent(), 1u);
}

TEST_F(MutationTest, ABadOrderIdIsRefusedBeforeAnything) {
  // One character over the limit, empty, a slash, a space, a line break and a control character.
  // The last literal is split because \x would otherwise take the 3 and 4 as further hex digits.
  for (const std::string& id : {std::string(65, '1'), std::string(), std::string("12/34"),
                                std::string("12 34"), std::string("12\n34"),
                                std::string("12\x01"
                                            "34")}) {
    SCOPED_TRACE(id);
    const auto outcome = cancel(id);
    ASSERT_TRUE(outcome.is_refused());
    EXPECT_EQ(*outcome.error(), "Invalid Fyers order ID");
  }
  EXPECT_EQ(journal_json(), json::object());
  // No file was created, so the id is checked before the journal is touched.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fake_.rest_calls(kOrders).empty());
  // 64 characters is the longest id accepted, against the 65 refused above. Letters, digits, a
  // hyphen and an underscore may be mixed.
  EXPECT_TRUE(fyers_valid_order_id(std::string(64, 'a')));
  EXPECT_TRUE(fyers_valid_order_id("25121900001234-B_x"));
}

// The body Fyers acts on must name the order the journal and the acknowledgement check go by.
TEST_F(MutationTest, AWrongShapedBodyIsRefusedBeforeAnything) {
  const std::string id(kOrderId);
  struct Case {
    const char* method;
    json body;
    const char* text;
  };
  // A cancellation must be an object holding the id and nothing else, and the id must be a string:
  // the number that passes in an acknowledgement is refused here. A modification must name the
  // same order and may not carry a symbol or a side, since those cannot be changed.
  const std::vector<Case> cases = {
      {"DELETE", json::array({{{"id", id}}}), "Invalid Fyers order cancellation"},
      {"DELETE", id, "Invalid Fyers order cancellation"},
      {"DELETE", json::object(), "Invalid Fyers order cancellation"},
      {"DELETE", {{"id", "52009117319"}}, "Invalid Fyers order cancellation"},
      {"DELETE", {{"id", 52009117318LL}}, "Invalid Fyers order cancellation"},
      {"DELETE", {{"id", id}, {"qty", 75}}, "Invalid Fyers order cancellation"},
      {"PATCH", nullptr, "Invalid order modification"},
      {"PATCH", {{"qty", 75}}, "Invalid order modification"},
      {"PATCH", {{"id", "52009117319"}, {"qty", 75}}, "Invalid order modification"},
      {"PATCH", {{"id", id}, {"qty", 75}, {"symbol", "NSE:SBIN-EQ"}}, "Invalid order modification"},
      {"PATCH", {{"id", id}, {"side", -1}}, "Invalid order modification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
    const auto outcome = rt_.block_on(mutation(c.method, id, c.body));
    ASSERT_TRUE(outcome.is_refused());
    EXPECT_EQ(*outcome.error(), c.text);
  }
  // As with a bad id, the refusal comes before the journal, the file, the in-flight mark and the
  // request.
  EXPECT_EQ(journal_json(), json::object());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(in_flight().empty());
  EXPECT_TRUE(fake_.rest_calls(kOrders).empty());
}

}  // namespace
}  // namespace fyers_test
