// Broker order records in Kite's keys and in Kotak's short keys, as the order book of the local
// API carries them: ids, terminal statuses, fills and prices, the fill summary of a submission
// and the test that all its orders are done. Samples of both brokers' order books included.
#include "app/src/automation/order_reports.h"
#include "broker-core/src/contracts/orders.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace app::automation {
// GoogleTest finds PrintTo by argument-dependent lookup, so this overload has to sit in the
// namespace of FillSummary and not in the unnamed one below. With it, a failed comparison of
// summaries prints text such as {75, 7575}.
void PrintTo(const FillSummary& s, std::ostream* os) {
  *os << "{" << s.filled_quantity << ", " << s.filled_value << "}";
}
}  // namespace app::automation

namespace {

namespace au = app::automation;

// The tables reach this limit from two sides: as the largest fill quantity that still parses from
// text, and as the value at which summed fills stop growing.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A parse failure is recorded with EXPECT and not ASSERT, because GoogleTest's ASSERT macros
// return without a value and so need a void function. The caller then goes on with a null JSON
// value, and the failure message carries the text that did not parse.
nlohmann::json json_of(const std::string& text) {
  auto v = foundation::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

// Text that is not an array fails the test and yields an empty book, so the caller's own
// comparison still runs and names its case.
std::vector<nlohmann::json> book_of(const std::string& text) {
  const nlohmann::json v = json_of(text);
  EXPECT_TRUE(v.is_array()) << text;
  return v.is_array() ? v.get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{};
}

// A published sample's `data` list (or, for a history reply, `data.data`).
std::vector<nlohmann::json> sample_book(const std::string& path) {
  auto text = foundation::fs::read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  // The failure is already recorded above; the empty list lets the size assertion in the caller
  // end the test before any record is indexed.
  if (!text) return {};
  nlohmann::json reply = json_of(*text);
  nlohmann::json data = reply["data"];
  // A history reply nests its list one level deeper. The assignment operator of nlohmann::json
  // takes its argument by value, so the inner list is copied before the object that holds it is
  // replaced.
  if (data.is_object()) data = data["data"];
  // The conversion throws if the value is not an array, so a reply without a list ends the test
  // instead of passing as an empty book.
  return data.get<std::vector<nlohmann::json>>();
}

// One record with the answers expected from the four readers. An empty id or price means that the
// reader returns nothing, whereas a quantity has no such state: an unreadable fill is expected as
// 0, the same as no fill.
struct RecordCase {
  const char* record;
  std::optional<std::string> id;
  bool terminal;
  std::int64_t filled;
  std::optional<double> price;
};

TEST(AutomationOrderReports, ReadsEachRecordInEitherKeyStyle) {
  const std::optional<std::string> none;
  const std::optional<double> no_price;
  // The rows pin which key wins. Status falls through to "ordSt" when "status" is not text: 5
  // beside "rejected" is terminal. Id, quantity and price go by presence alone: a null
  // "filled_quantity" beside "fldQty" "5" gives 0, and a null "order_id" hides "nOrdNo". Number
  // limits are pinned too: 18446744073709551615 is kept as an id but counts 0 as a fill, and text
  // one above the signed 64-bit maximum also counts 0.
  const RecordCase cases[] = {
      // Kotak's short keys, numbers as text.
      {R"({"nOrdNo":"250122000624384","ordSt":"complete","fldQty":"75","avgPrc":"101.5"})",
       "250122000624384", true, 75, 101.5},
      {R"({"nOrdNo":"250122000612876","ordSt":"open","fldQty":0,"avgPrc":"0.00"})",
       "250122000612876", false, 0, no_price},
      // Kite's keys.
      {R"({"order_id":"300000000000000","status":"COMPLETE","filled_quantity":1,)"
       R"("average_price":109.4})",
       "300000000000000", true, 1, 109.4},
      // Statuses: trimmed, upper-cased, one of seven words.
      {R"({"status":"cancelled"})", none, true, 0, no_price},
      {R"({"status":"  CANCELLED\t\n"})", none, true, 0, no_price},
      {R"({"status":"Filled"})", none, true, 0, no_price},
      {R"({"status":"EXPIRED"})", none, true, 0, no_price},
      {R"({"status":"canceled"})", none, true, 0, no_price},
      {R"({"status":"REJECTED"})", none, true, 0, no_price},
      {R"({"status":"completed"})", none, true, 0, no_price},
      {R"({"status":"CANCEL"})", none, false, 0, no_price},
      {R"({"status":"OPEN"})", none, false, 0, no_price},
      {R"({"status":"TRIGGER PENDING"})", none, false, 0, no_price},
      {R"({"status":"COMPLETE PENDING"})", none, false, 0, no_price},
      {R"({"status":""})", none, false, 0, no_price},
      {R"({"status":"OPEN","ordSt":"complete"})", none, false, 0, no_price},
      {R"({"status":5,"ordSt":"rejected"})", none, true, 0, no_price},
      {R"({"status":null,"ordSt":"complete"})", none, true, 0, no_price},
      {R"({"ordSt":7})", none, false, 0, no_price},
      // Ids: "order_id" whenever present.
      {R"({"order_id":"","nOrdNo":"250122000624384","status":"COMPLETE"})", none, true, 0,
       no_price},
      {R"({"order_id":null,"nOrdNo":"9"})", none, false, 0, no_price},
      {R"({"order_id":12345})", "12345", false, 0, no_price},
      {R"({"order_id":18446744073709551615})", "18446744073709551615", false, 0, no_price},
      {R"({"order_id":0})", "0", false, 0, no_price},
      {R"({"order_id":-12345})", none, false, 0, no_price},
      {R"({"order_id":12345.0})", none, false, 0, no_price},
      {R"({"order_id":true})", none, false, 0, no_price},
      {R"({"nOrdNo":77})", "77", false, 0, no_price},
      {R"({"nOrdNo":""})", none, false, 0, no_price},
      // Filled quantities.
      {R"({"filled_quantity":-3})", none, false, 0, no_price},
      {R"({"filled_quantity":7.5})", none, false, 0, no_price},
      {R"({"filled_quantity":"75"})", none, false, 75, no_price},
      {R"({"filled_quantity":18446744073709551615})", none, false, 0, no_price},
      {R"({"filled_quantity":null,"fldQty":"5"})", none, false, 0, no_price},
      {R"({"fldQty":5})", none, false, 5, no_price},
      {R"({"fldQty":"+75"})", none, false, 75, no_price},
      {R"({"fldQty":"-5"})", none, false, 0, no_price},
      {R"({"fldQty":"7.5"})", none, false, 0, no_price},
      {R"({"fldQty":""})", none, false, 0, no_price},
      {R"({"fldQty":"+"})", none, false, 0, no_price},
      {R"({"fldQty":"+-5"})", none, false, 0, no_price},
      {R"({"fldQty":" 75"})", none, false, 0, no_price},
      {R"({"fldQty":"9223372036854775807"})", none, false, kMax, no_price},
      {R"({"fldQty":"9223372036854775808"})", none, false, 0, no_price},
      {R"({"fldQty":true})", none, false, 0, no_price},
      // Average prices.
      {R"({"average_price":0})", none, false, 0, no_price},
      {R"({"average_price":0,"avgPrc":"101.5"})", none, false, 0, no_price},
      {R"({"average_price":null,"avgPrc":"101.5"})", none, false, 0, no_price},
      {R"({"average_price":100})", none, false, 0, 100.0},
      {R"({"average_price":-5.5})", none, false, 0, no_price},
      {R"({"average_price":"12.3"})", none, false, 0, 12.3},
      {R"({"avgPrc":"1e2"})", none, false, 0, 100.0},
      {R"({"avgPrc":" 101.5"})", none, false, 0, no_price},
      {R"({"avgPrc":"101.5 "})", none, false, 0, no_price},
      {R"({"avgPrc":"inf"})", none, false, 0, no_price},
      {R"({"avgPrc":"NaN"})", none, false, 0, no_price},
      {R"({"avgPrc":"1e999"})", none, false, 0, no_price},
      {R"({"avgPrc":"abc"})", none, false, 0, no_price},
      {R"({"avgPrc":[101.5]})", none, false, 0, no_price},
      // Not an object: nothing at all.
      {R"(["order_id","1","status","COMPLETE"])", none, false, 0, no_price},
      {R"("COMPLETE")", none, false, 0, no_price},
      {"null", none, false, 0, no_price},
  };
  // Each record runs through all four readers, so a row about one field also shows that the others
  // give their empty answers. Prices can be compared exactly because a decimal text and the same
  // literal round to the same double.
  for (const auto& c : cases) {
    const nlohmann::json record = json_of(c.record);
    EXPECT_EQ(au::order_record_id(record), c.id) << c.record;
    EXPECT_EQ(au::is_terminal_order_status(record), c.terminal) << c.record;
    EXPECT_EQ(au::order_filled_quantity(record), c.filled) << c.record;
    EXPECT_EQ(au::order_average_price(record), c.price) << c.record;
  }
}

// A submission of `planned` orders whose broker orders came from the given planned orders.
au::Submission submission(std::size_t planned, std::map<std::string, std::uint64_t> sources) {
  au::Submission s;
  for (std::size_t i = 0; i < planned; ++i) {
    // Tokens run from 1 so that the planned orders differ. The number of orders matters most to
    // these tests: the report holds one summary for each, even when no broker order points to it.
    s.plan.orders.push_back({static_cast<std::uint32_t>(i + 1), "NFO", "NRML", 75, false, true});
  }
  // The ids are taken from the map's keys, so this must come before the map is moved into the
  // submission; afterwards the parameter no longer holds them reliably.
  for (const auto& [id, _] : sources) s.pending.ids.push_back(id);
  // An unknown outcome makes all_pending_orders_terminal answer false whatever the book says, so
  // the submissions built here must clear it for their orders to be judged at all.
  s.pending.unknown = false;
  s.sources = std::move(sources);
  return s;
}

struct ReportCase {
  const char* name;
  au::Submission submission;
  std::string book;
  std::vector<au::FillSummary> expected;
};

TEST(AutomationOrderReports, FillSummaryFollowsTheSources) {
  // Sources map a broker order id to a zero-based planned index, so index 1 is already out of
  // range for a plan of one order. In the summing case A and B both point to index 0: 1800 * 100 +
  // 1800 * 101 = 361800 for 3600 filled, while C gives 75 * 50 = 3750 at index 1. C stands first
  // in the book, which shows that the position of a record does not decide where its fill goes.
  const std::vector<ReportCase> cases = {
      {"the terminal record of an id supplies the fill, an open one before it is passed over",
       submission(1, {{"A", 0}}),
       R"([{"order_id":"A","status":"OPEN","filled_quantity":10,"average_price":100},)"
       R"({"order_id":"A","status":"COMPLETE","filled_quantity":75,"average_price":101}])",
       {{75, 7575.0}}},
      {"the first terminal record of an id counts",
       submission(1, {{"A", 0}}),
       R"([{"order_id":"A","status":"COMPLETE","filled_quantity":10,"average_price":1},)"
       R"({"order_id":"A","status":"COMPLETE","filled_quantity":20,"average_price":2}])",
       {{10, 10.0}}},
      {"several broker orders of one planned order are summed",
       submission(2, {{"A", 0}, {"B", 0}, {"C", 1}}),
       R"([{"order_id":"C","status":"COMPLETE","filled_quantity":75,"average_price":50},)"
       R"({"order_id":"A","status":"COMPLETE","filled_quantity":1800,"average_price":100},)"
       R"({"nOrdNo":"B","ordSt":"complete","fldQty":"1800","avgPrc":"101"}])",
       {{3600, 361800.0}, {75, 3750.0}}},
      {"filled quantities saturate",
       submission(1, {{"A", 0}, {"B", 0}}),
       R"([{"order_id":"A","status":"COMPLETE","filled_quantity":9223372036854775807},)"
       R"({"order_id":"B","status":"COMPLETE","filled_quantity":5}])",
       {{kMax, 0.0}}},
      {"a fill without a price adds no value",
       submission(1, {{"A", 0}}),
       R"([{"order_id":"A","status":"CANCELLED","filled_quantity":30,"average_price":0}])",
       {{30, 0.0}}},
      {"an id given as a number matches its text",
       submission(1, {{"12345", 0}}),
       R"([{"order_id":-12345,"status":"COMPLETE","filled_quantity":1},)"
       R"({"order_id":12345.0,"status":"COMPLETE","filled_quantity":2},)"
       R"({"order_id":12345,"status":"COMPLETE","filled_quantity":3,"average_price":2.5}])",
       {{3, 7.5}}},
      {"an empty order_id hides nOrdNo",
       submission(1, {{"A", 0}}),
       R"([{"order_id":"","nOrdNo":"A","status":"COMPLETE","filled_quantity":5}])",
       {{0, 0.0}}},
      {"a partly filled order that is not terminal adds nothing",
       submission(1, {{"A", 0}}),
       R"([{"order_id":"A","status":"OPEN","filled_quantity":40,"average_price":100}])",
       {{0, 0.0}}},
      {"a negative or fractional text fill counts 0",
       submission(2, {{"A", 0}, {"B", 1}}),
       R"([{"nOrdNo":"A","ordSt":"complete","fldQty":"-5","avgPrc":"100"},)"
       R"({"nOrdNo":"B","ordSt":"complete","fldQty":"7.5","avgPrc":"100"}])",
       {{0, 0.0}, {0, 0.0}}},
      {"an index beyond the plan and an id missing from the book add nothing",
       submission(1, {{"A", 1}, {"B", 7}, {"C", 0}}),
       R"([{"order_id":"A","status":"COMPLETE","filled_quantity":75},)"
       R"({"order_id":"B","status":"COMPLETE","filled_quantity":75},"junk",null])",
       {{0, 0.0}}},
      {"an empty book", submission(2, {{"A", 0}}), "[]", {{0, 0.0}, {0, 0.0}}},
  };
  for (const auto& c : cases) {
    const auto book = book_of(c.book);
    // Exact comparison of the values works because the products and sums in the table, such as 3 *
    // 2.5 = 7.5, have exact double representations.
    EXPECT_EQ(au::parse_order_report(c.submission, book), c.expected) << c.name;
  }
}

// The pending part lists the ids first and then the flag for an unknown outcome.
struct DoneCase {
  const char* name;
  au::Pending pending;
  std::string book;
  bool done;
};

TEST(AutomationOrderReports, AllPendingOrdersTerminal) {
  // One book serves several cases: A is open and later complete, B is cancelled in the short keys,
  // and C stays open. A case therefore changes its answer just by the ids it asks for.
  const std::string finished =
      R"([{"order_id":"A","status":"OPEN"},{"order_id":"A","status":"COMPLETE"},)"
      R"({"nOrdNo":"B","ordSt":"cancelled"},{"order_id":"C","status":"OPEN"}])";
  // An empty id list is expected to be not done, so the function must not take "all of none" as
  // true. The unknown outcome uses A and B, which are both finished, so that the flag alone turns
  // the answer to false.
  const std::vector<DoneCase> cases = {
      {"every id terminal somewhere in the book", {{"A", "B"}, false}, finished, true},
      {"an id still open", {{"A", "C"}, false}, finished, false},
      {"an id missing from the book", {{"A", "D"}, false}, finished, false},
      {"unknown outcome", {{"A", "B"}, true}, finished, false},
      {"no ids", {{}, false}, finished, false},
      {"an empty book", {{"A"}, false}, "[]", false},
      {"a book of junk", {{"A"}, false}, R"([null,1,"A",["A","COMPLETE"]])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(au::all_pending_orders_terminal(c.pending, book_of(c.book)), c.done) << c.name;
  }
}

// The published order books: Kite's order list and one order's history, Kotak's order book and
// one order's history, the Kotak records both raw and converted into Kite's keys as the front
// door hands them on.
TEST(AutomationOrderReports, PublishedOrderBooks) {
  const std::string kite = HZ_KITE_FIXTURES_DIR;
  const std::string kotak = HZ_KOTAK_FIXTURES_DIR;
  // Converts record by record and keeps count and order, so that element 0 of the raw and of the
  // converted list describes the same order and the loops below can hold both to the same
  // expectations.
  const auto converted = [](const std::vector<nlohmann::json>& raw) {
    std::vector<nlohmann::json> out;
    for (const auto& r : raw) out.push_back(broker_core::contracts::normalize_kotak_order(r));
    return out;
  };

  const auto orders = sample_book(kite + "/orders.json");
  // Guards the figures below, which belong to exactly this sample; an unreadable file gives an
  // empty list and stops here.
  ASSERT_EQ(orders.size(), 10u);
  // Two broker orders feed the first planned order and three feed the second, so the sums below
  // cross several records of the sample.
  const au::Submission s = submission(2, {{"300000000000000", 0},
                                          {"500000000000000", 0},
                                          {"100000000000000", 1},
                                          {"1953367517686685697", 1},
                                          {"220524001859672", 1}});
  const auto report = au::parse_order_report(s, orders);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].filled_quantity, 2);
  // One unit at 109.4 and one at 109.35 add up to 218.75 for a quantity of 2. The comparison
  // allows for rounding, since neither price is exact in binary.
  EXPECT_DOUBLE_EQ(report[0].filled_value, 109.4 + 109.35);
  EXPECT_EQ(report[1].filled_quantity, 150);
  EXPECT_DOUBLE_EQ(report[1].filled_value, 150 * 12.3);
  // This covers all five ids, so the orders that leave the second sum at 150 * 12.3 must have
  // ended as well.
  EXPECT_TRUE(au::all_pending_orders_terminal(s.pending, orders));

  const auto history = sample_book(kite + "/order_info.json");
  ASSERT_EQ(history.size(), 8u);
  // None of the eight history records ends this order, so the report still has its one summary,
  // but an empty one.
  const au::Submission open = submission(1, {{"171229000724687", 0}});
  EXPECT_FALSE(au::all_pending_orders_terminal(open.pending, history));
  EXPECT_EQ(au::parse_order_report(open, history), (std::vector<au::FillSummary>{{0, 0.0}}));

  const auto book = sample_book(kotak + "/order_book.json");
  ASSERT_EQ(book.size(), 1u);
  const au::Submission resting = submission(1, {{"250122000612876", 0}});
  // The same order is checked raw and converted, so a change to the conversion that loses the id
  // or alters the status shows up here.
  for (const auto& list : {book, converted(book)}) {
    EXPECT_EQ(au::order_record_id(list[0]), "250122000612876");
    EXPECT_FALSE(au::is_terminal_order_status(list[0]));
    EXPECT_FALSE(au::all_pending_orders_terminal(resting.pending, list));
  }

  const auto kotak_history = sample_book(kotak + "/order_history.json");
  ASSERT_EQ(kotak_history.size(), 5u);
  const au::Submission filled = submission(1, {{"250122000624384", 0}});
  for (const auto& list : {kotak_history, converted(kotak_history)}) {
    EXPECT_TRUE(au::all_pending_orders_terminal(filled.pending, list));
    const auto r = au::parse_order_report(filled, list);
    ASSERT_EQ(r.size(), 1u);
    // The history repeats one order over five records, yet its fill counts once: quantity 1 and
    // value 1 * 9.39.
    EXPECT_EQ(r[0].filled_quantity, 1);
    EXPECT_DOUBLE_EQ(r[0].filled_value, 9.39);
    EXPECT_EQ(au::order_average_price(list[0]), 9.39);
  }
}

}  // namespace
