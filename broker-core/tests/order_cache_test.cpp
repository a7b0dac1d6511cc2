// The order cache's merge: a report laid over a shared record, the record itself kept when the
// report repeats it.
#include "broker-core/src/orders/order_cache.h"

#include <gtest/gtest.h>

namespace broker_core::orders {
namespace {

using nlohmann::json;

SharedJson record(const char* text) {
  return std::make_shared<const json>(json::parse(text));
}

TEST(MergeOrderRecord, TheReportWinsAndTheRecordKeepsWhatItLacks) {
  struct Case {
    const char* name;
    const char* cached;  // null: not cached
    const char* update;
    const char* want;
    bool same;  // the cached record itself comes back
  };
  const Case cases[] = {
      {"not cached", nullptr, R"({"order_id":"1","status":"OPEN"})",
       R"({"order_id":"1","status":"OPEN"})", false},
      {"repeats the record", R"({"order_id":"1","price":101.5,"status":"OPEN"})",
       R"({"order_id":"1","status":"OPEN"})", R"({"order_id":"1","price":101.5,"status":"OPEN"})",
       true},
      {"changes a member", R"({"filled_quantity":0,"order_id":"1","status":"OPEN"})",
       R"({"filled_quantity":75,"status":"COMPLETE"})",
       R"({"filled_quantity":75,"order_id":"1","status":"COMPLETE"})", false},
      {"adds members before, between and after", R"({"b":1,"d":2})", R"({"a":0,"c":3,"e":4})",
       R"({"a":0,"b":1,"c":3,"d":2,"e":4})", false},
      {"a float where the record holds an integer", R"({"order_id":"1","price":100})",
       R"({"price":100.0})", R"({"order_id":"1","price":100.0})", false},
      {"the same kind inside a nested value", R"({"d":{"lot":75},"order_id":"1"})",
       R"({"d":{"lot":75.0}})", R"({"d":{"lot":75.0},"order_id":"1"})", false},
      {"a nested value repeated", R"({"d":{"lot":75},"l":[1,"x"],"order_id":"1"})",
       R"({"d":{"lot":75},"l":[1,"x"]})", R"({"d":{"lot":75},"l":[1,"x"],"order_id":"1"})", true},
      {"an empty report", R"({"order_id":"1"})", "{}", R"({"order_id":"1"})", true},
      {"a report that is no object", R"({"order_id":"1"})", "[1]", R"({"order_id":"1"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedJson cached = c.cached == nullptr ? nullptr : record(c.cached);
    const json before = cached == nullptr ? json() : *cached;
    const SharedJson merged = merge_order_record(cached, json::parse(c.update));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->dump(), json::parse(c.want).dump());
    EXPECT_EQ(merged == cached, c.same);
    // The cached record is never changed: holders of it keep what they read.
    if (cached != nullptr) {
      EXPECT_EQ(cached->dump(), before.dump());
    }
  }
}

OrderCache cache_of(const char* text) {
  OrderCache out;
  const json parsed = json::parse(text);
  for (const auto& [id, value] : parsed.items()) {
    out.emplace(id, std::make_shared<const json>(value));
  }
  return out;
}

// Whatever the data held, it ends as the array of the records: null (a new event), another
// array, the same data again with records replaced, added or removed.
TEST(OrderRecordsWriter, WritesTheRecordsInIdOrderOverWhatTheDataHeld) {
  OrderRecordsWriter writer;
  json data;
  OrderCache orders = cache_of(R"({"2":{"order_id":"2","status":"OPEN"},"1":{"order_id":"1"}})");
  writer.write(data, orders);
  EXPECT_EQ(data.dump(), R"([{"order_id":"1"},{"order_id":"2","status":"OPEN"}])");

  // Written over again: a replaced record is copied, an untouched one stays.
  const json* untouched = &data[0];
  orders["2"] =
      std::make_shared<const json>(json::parse(R"({"order_id":"2","status":"COMPLETE"})"));
  writer.write(data, orders);
  EXPECT_EQ(data.dump(), R"([{"order_id":"1"},{"order_id":"2","status":"COMPLETE"}])");
  EXPECT_EQ(&data[0], untouched);

  orders.emplace("0", std::make_shared<const json>(json::parse(R"({"order_id":"0"})")));
  writer.write(data, orders);
  EXPECT_EQ(data.dump(),
            R"([{"order_id":"0"},{"order_id":"1"},{"order_id":"2","status":"COMPLETE"}])");
  orders.erase("1");
  writer.write(data, orders);
  EXPECT_EQ(data.dump(), R"([{"order_id":"0"},{"order_id":"2","status":"COMPLETE"}])");

  // Other data than the last written (another reused event) is compared, not trusted.
  json other = json::parse(R"([{"order_id":"0","x":1},{"order_id":"2","status":"COMPLETE"},7])");
  writer.write(other, orders);
  EXPECT_EQ(other.dump(), R"([{"order_id":"0"},{"order_id":"2","status":"COMPLETE"}])");
  json text = "not an array";
  writer.write(text, orders);
  EXPECT_EQ(text.dump(), R"([{"order_id":"0"},{"order_id":"2","status":"COMPLETE"}])");
  json empty;
  writer.write(empty, OrderCache{});
  EXPECT_EQ(empty.dump(), "[]");
}

// Each data ends as a copy of its value; data written from that very value before is not
// copied again (its members stay where they are); a null where data stood is written.
TEST(SharedValueWriter, CopiesAValueOnlyWhereItWasNotWrittenLast) {
  SharedValueWriter writer;
  const auto a = std::make_shared<const json>(json::parse(R"({"order_id":"1","q":1})"));
  const auto a_again = std::make_shared<const json>(*a);
  const auto b = std::make_shared<const json>(json::parse(R"({"order_id":"2"})"));
  json first;
  json second;
  writer.write(first, a);
  writer.write(second, b);
  EXPECT_EQ(first, *a);
  EXPECT_EQ(second, *b);

  const json* member = &first.at("q");
  writer.write(first, a);
  EXPECT_EQ(first, *a);
  EXPECT_EQ(&first.at("q"), member);  // left as it stands

  writer.write(first, b);  // another value
  EXPECT_EQ(first, *b);
  writer.write(first, a_again);  // an equal value, but another one: copied
  EXPECT_EQ(first, *a);
  writer.write(second, a);
  EXPECT_EQ(second, *a);

  first = nullptr;  // a record made anew where one stood
  writer.write(first, a_again);
  EXPECT_EQ(first, *a);
}

}  // namespace
}  // namespace broker_core::orders
