// The report memo: values told identical, kept reads, what a memo repeats and lets go of, and
// position rows told alike.
#include "broker-core/src/orders/report_memo.h"

#include <gtest/gtest.h>

#include <vector>

namespace broker_core::orders {
namespace {

using nlohmann::json;

TEST(IdenticalJson, SameKindsTextsAndBitsAtEveryLevel) {
  struct Case {
    json a;
    json b;
    bool identical;
  };
  const Case cases[] = {
      {json(nullptr), json(nullptr), true},
      {json(1), json(1), true},
      {json(1), json(1u), false},      // signed and unsigned integers are other kinds
      {json(1), json(1.0), false},     // equal numbers of other kinds
      {json(0.0), json(-0.0), false},  // equal floats, other bits
      {json(2.5), json(2.5), true},
      {json("x"), json("x"), true},
      {json("x"), json("y"), false},
      {json(true), json(false), false},
      {json::parse(R"({"a":1,"b":[1,"x"]})"), json::parse(R"({"a":1,"b":[1,"x"]})"), true},
      {json::parse(R"({"a":1,"b":[1,"x"]})"), json::parse(R"({"a":1,"b":[1.0,"x"]})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
      {json::parse("[1,2]"), json::parse("[1]"), false},
      {json::object(), json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.dump() + " " + c.b.dump());
    EXPECT_EQ(identical_json(c.a, c.b), c.identical);
    EXPECT_EQ(identical_json(c.b, c.a), c.identical);
  }
}

std::vector<const json*> reads_of(const std::vector<json>& values, unsigned absent = 0) {
  std::vector<const json*> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back(i < 32 && ((absent >> i) & 1u) != 0 ? nullptr : &values[i]);
  }
  return out;
}

TEST(ReportReadsCopy, SameWhenEveryReadIsPresentAsBeforeAndIdentical) {
  const std::vector<json> kept = {json("1"), json(75), json(nullptr)};
  ReportReadsCopy copy;
  EXPECT_FALSE(copy.same(reads_of(kept)));  // nothing kept yet
  copy.assign(reads_of(kept, 0b010));
  struct Case {
    const char* name;
    std::vector<json> values;
    unsigned absent;
    bool same;
  };
  const Case cases[] = {
      {"as kept", {json("1"), json(0), json(nullptr)}, 0b010, true},
      {"a read present that was absent", {json("1"), json(75), json(nullptr)}, 0, false},
      {"a read absent that was present", {json("1"), json(0), json(nullptr)}, 0b011, false},
      {"a null read absent", {json("1"), json(0), json(nullptr)}, 0b110, false},
      {"a value changed", {json("2"), json(0), json(nullptr)}, 0b010, false},
      {"a value of another kind", {json(1), json(0), json(nullptr)}, 0b010, false},
      {"fewer reads", {json("1"), json(0)}, 0b10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy.same(reads_of(c.values, c.absent)), c.same);
  }
  // Up to 64 reads are kept; more are never the same.
  for (const std::size_t n : {64u, 65u}) {
    SCOPED_TRACE(n);
    const std::vector<json> many(n, json(1));
    copy.assign(reads_of(many));
    EXPECT_EQ(copy.same(reads_of(many)), n == 64);
  }
}

// Order 7's row, the same row changed, each as its one read, and the record and update the row
// left in the cache.
struct OrderSeven {
  const json row = json::parse(R"({"orderId":"7","qty":75})");
  const json changed = json::parse(R"({"orderId":"7","qty":50})");
  const json* read = &row;
  const json* changed_read = &changed;
  const ReportReads reads{&read, 1};
  const ReportReads changed_reads{&changed_read, 1};
  const SharedJson record = std::make_shared<const json>(json::parse(R"({"order_id":"7"})"));
  const SharedJson update = std::make_shared<const json>(json::parse(R"({"order_id":"7","q":75})"));
};

// The reader's id of a row (a value it kept unchanged) stands for a compare the memo made or a
// row it kept itself: a row of that id is not compared again; any other row is.
TEST(OrderReportMemo, ARowOfAnIdItMatchedIsNotComparedAgain) {
  const OrderSeven seven;

  OrderReportMemo memo;
  memo.begin(nullptr, "A1");
  memo.start();
  memo.keep("7", json(seven.row), seven.record, seven.update, 11);  // row 11, moved in
  memo.finish();
  // Read anew (another id), the changed row is compared and seen changed; the same row matches.
  EXPECT_EQ(memo.repeat("7", seven.changed_reads, 12), nullptr);
  EXPECT_NE(memo.repeat("7", seven.reads, 12), nullptr);
  // Rows 11 and 12 are known to read as the kept row: nothing is compared (the reads passed
  // here differ only to show it).
  EXPECT_NE(memo.repeat("7", seven.changed_reads, 12), nullptr);
  // No id is no knowledge: compared.
  EXPECT_EQ(memo.repeat("7", seven.changed_reads, 0), nullptr);
  EXPECT_NE(memo.repeat("7", seven.reads, 0), nullptr);
  // The match without an id forgot 12.
  EXPECT_EQ(memo.repeat("7", seven.changed_reads, 12), nullptr);
  EXPECT_EQ(memo.repeat("7", seven.changed_reads, 11), nullptr);
  // Kept from reads rather than a row: no id is known.
  memo.start();
  memo.keep("7", seven.reads, seven.record, seven.update);
  memo.finish();
  EXPECT_EQ(memo.repeat("7", seven.changed_reads, 11), nullptr);
  // Emptied: nothing is known.
  memo.keep("7", json(seven.row), seven.record, seven.update, 13);
  memo.clear();
  EXPECT_EQ(memo.repeat("7", seven.reads, 13), nullptr);
}

TEST(OrderReportMemo, RepeatsWhatAReportLeftUntilItsContextChanges) {
  const OrderSeven seven;
  const auto lookup = std::make_shared<const int>(1);

  OrderReportMemo memo;
  memo.begin(lookup, "A1");
  memo.start();
  // The row as its own read, moved in; then an update the record does not hold as it stands.
  memo.keep("7", json(seven.row), seven.record, seven.update);
  memo.keep("8", seven.reads, nullptr, seven.update);
  memo.finish();

  memo.begin(lookup, "A1");
  auto* kept = memo.repeat("7", seven.reads);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->record, seven.record);
  EXPECT_EQ(kept->update, seven.update);
  EXPECT_EQ(memo.repeat("7", seven.changed_reads), nullptr);  // the row changed
  EXPECT_EQ(memo.repeat("8", seven.reads), nullptr);          // nothing to repeat
  EXPECT_EQ(memo.repeat("9", seven.reads), nullptr);          // never seen

  // A report that lacks order 8 lets go of it; order 7, seen again, stays.
  memo.start();
  memo.seen(*kept);
  memo.finish();
  EXPECT_NE(memo.repeat("7", seven.reads), nullptr);
  memo.start();
  memo.keep("8", seven.reads, seven.record, seven.update);
  memo.finish();
  EXPECT_EQ(memo.repeat("7", seven.reads), nullptr);
  EXPECT_NE(memo.repeat("8", seven.reads), nullptr);

  // Another account or another lookup empties it; so does clear.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    memo.begin(lookup, "A1");
    memo.start();
    memo.keep("8", seven.reads, seven.record, seven.update);
    memo.finish();
    ASSERT_NE(memo.repeat("8", seven.reads), nullptr);
    if (step == 0) memo.begin(lookup, "A2");
    if (step == 1) memo.begin(std::make_shared<const int>(1), "A1");
    if (step == 2) memo.clear();
    EXPECT_EQ(memo.repeat("8", seven.reads), nullptr);
  }
}

TEST(CacheHolds, OnlyThatVeryRecord) {
  const auto record = std::make_shared<const json>(json::parse(R"({"order_id":"7"})"));
  const OrderCache cache = {{"7", record}};
  EXPECT_TRUE(cache_holds(cache, "7", record));
  EXPECT_FALSE(cache_holds(cache, "7", std::make_shared<const json>(*record)));  // an equal copy
  EXPECT_FALSE(cache_holds(cache, "8", record));
}

TEST(RowsAlike, MemberByMemberOverTheProjectionsMembers) {
  const char* row =
      R"({"buy_qty":75,"entry_price":101.5,"exchange_instrument_id":"35001","exchange_segment":"NFO","mtm":3.0,"net_qty":75,"product_type":"MIS","sell_qty":0})";
  struct Case {
    const char* name;
    std::vector<const char*> a;
    std::vector<const char*> b;
    bool alike;
  };
  const Case cases[] = {
      {"the same rows", {row, row}, {row, row}, true},
      {"no rows", {}, {}, true},
      {"a member the projection does not read",
       {row},
       {R"({"buy_qty":75,"entry_price":101.5,"exchange_instrument_id":"35001","exchange_segment":"NFO","mtm":9.0,"net_qty":75,"product_type":"MIS","sell_qty":0})"},
       true},
      {"a quantity changed",
       {row},
       {R"({"buy_qty":75,"entry_price":101.5,"exchange_instrument_id":"35001","exchange_segment":"NFO","mtm":3.0,"net_qty":50,"product_type":"MIS","sell_qty":0})"},
       false},
      {"a member missing",
       {row},
       {R"({"buy_qty":75,"entry_price":101.5,"exchange_instrument_id":"35001","exchange_segment":"NFO","mtm":3.0,"net_qty":75,"product_type":"MIS"})"},
       false},
      {"a price of another kind",
       {row},
       {R"({"buy_qty":75,"entry_price":101.5,"exchange_instrument_id":35001,"exchange_segment":"NFO","mtm":3.0,"net_qty":75,"product_type":"MIS","sell_qty":0})"},
       false},
      {"a row removed", {row, row}, {row}, false},
      {"a row added", {row}, {row, row}, false},
      {"rows that are no objects", {"1"}, {"\"x\""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> a;
    std::vector<json> b;
    for (const char* text : c.a) a.push_back(json::parse(text));
    for (const char* text : c.b) b.push_back(json::parse(text));
    EXPECT_EQ(rows_alike(a, b, kPositionProjectionMembers), c.alike);
  }
}

}  // namespace
}  // namespace broker_core::orders
