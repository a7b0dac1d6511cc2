// The chart store over a real charts.sqlite: reads, replacement, days, pruning, the gap flag.
#include "broker-core/src/charts/charts.h"

#include "broker-core/tests/charts_rig.h"

#include <gtest/gtest.h>

namespace broker_core::charts {
namespace {

using ApiError = ChartError;

using charts_testing::atm_record;
using charts_testing::ms;
using charts_testing::StoreRig;
namespace sql = foundation::sqlite;

constexpr std::string_view kKey = "NIFTY:2026-12-31";
constexpr std::string_view kGap =
    "Live chart recording encountered a gap. Restart the terminal before collecting a fresh chart "
    "session.";

TEST(ChartDay, IndianDayOfARecordTime) {
  struct Case {
    std::int64_t ts;
    std::string_view day;
  };
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1970-01-01"},           // 05:29:59.999 IST
      {-19'800'001, "1969-12-31"},  // one millisecond before IST midnight
      {ms("2025-01-30T23:00:00Z"), "2025-01-31"},
      {ms("2025-01-30T18:29:59.999Z"), "2025-01-30"},
      {ms("2025-01-30T18:30:00Z"), "2025-01-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(chart_day_of(c.ts), std::string(c.day)) << c.ts;
  EXPECT_EQ(chart_day_of(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(chart_day_of(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

TEST(ChartStoreTest, EmptyDayAndDayChecks) {
  StoreRig rig;
  EXPECT_TRUE(rig.read(kKey, "2026-12-16").empty());
  // A bad day is refused before any connection: the folder is gone, yet the answer is Input.
  std::filesystem::remove_all(rig.path().parent_path());
  for (std::string_view day : {"2025-02-30", "today", "", "2025-13-01"}) {
    auto r = read_chart_records(rig.store, kChartKindAtm, kKey, day);
    ASSERT_FALSE(r.has_value()) << day;
    EXPECT_EQ(r.error(), ApiError::input("Expected YYYY-MM-DD date")) << day;
  }
  auto valid = read_chart_records(rig.store, kChartKindAtm, kKey, "2026-12-16");
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().kind(), ApiError::Kind::Storage);
}

TEST(ChartStoreTest, NewestFiftyThousandOfADayOldestFirst) {
  StoreRig rig;
  const std::int64_t start = ms("2026-12-16T03:45:00Z");
  std::vector<ChartRecord> records;
  for (int i = 0; i < 60'000; ++i) {
    records.push_back(atm_record(std::string(kKey), start + i, {{"i", i}}));
  }
  // Another series and another kind on the same day stay out of the read.
  records.push_back(atm_record("BANKNIFTY:2026-12-31", start, {{"i", -1}}));
  records.push_back(ChartRecord{std::string(kKey), {{"i", -2}}, kChartKindTick, start});
  rig.write(std::move(records));
  auto got = rig.read(kKey, "2026-12-16");
  ASSERT_EQ(got.size(), 50'000u);
  EXPECT_EQ(got.front(), (nlohmann::json{{"i", 10'000}}));
  EXPECT_EQ(got.back(), (nlohmann::json{{"i", 59'999}}));
}

TEST(ChartStoreTest, SameMillisecondKeepsTheRecordWrittenLast) {
  StoreRig rig;
  const std::int64_t t = ms("2026-12-16T04:00:00Z");
  rig.write(
      {atm_record(std::string(kKey), t, {{"v", 1}}), atm_record(std::string(kKey), t, {{"v", 2}})});
  EXPECT_EQ(rig.read(kKey, "2026-12-16"), (std::vector<nlohmann::json>{{{"v", 2}}}));
  rig.write({atm_record(std::string(kKey), t, {{"v", 3}})});
  EXPECT_EQ(rig.read(kKey, "2026-12-16"), (std::vector<nlohmann::json>{{{"v", 3}}}));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), 1);
}

TEST(ChartStoreTest, PayloadIsCompactSortedJsonAndDayIsIndian) {
  StoreRig rig;
  rig.write({atm_record(std::string(kKey), ms("2026-12-15T23:00:00Z"),
                        {{"value", 250.0}, {"strike", 24000}, {"expiry", "2025-01-30"}})});
  auto c = sql::Connection::open(rig.path().string());
  auto st = c->prepare("SELECT kind, record_key, day, ts, payload FROM chart_records");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->column<std::string>(0), "atm");
  EXPECT_EQ(*st->column<std::string>(1), kKey);
  EXPECT_EQ(*st->column<std::string>(2), "2026-12-16");
  EXPECT_EQ(*st->column<std::int64_t>(3), ms("2026-12-15T23:00:00Z"));
  EXPECT_EQ(*st->column<std::string>(4), R"({"expiry":"2025-01-30","strike":24000,"value":250.0})");
}

TEST(ChartStoreTest, AgePruneKeepsTodayAndFourDaysBeforeAndLaterDays) {
  StoreRig rig;  // now: 2026-12-16 08:30 IST
  const std::string key(kKey);
  // A batch prunes by the clock's day, its own records included: D-5 is gone at once.
  rig.write({atm_record(key, ms("2026-12-11T06:00:00Z"), {{"d", 11}})});
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), 0);
  rig.write({atm_record(key, ms("2026-12-12T06:00:00Z"), {{"d", 12}}),
             atm_record(key, ms("2026-12-16T06:00:00Z"), {{"d", 16}}),
             atm_record(key, ms("2026-12-20T06:00:00Z"), {{"d", 20}})});
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), 3);
  // The next Indian day begins at 18:30 UTC: D-4 becomes D-5 and goes with the next batch.
  rig.clock->set(charts_testing::at("2026-12-16T18:30:00Z"));
  rig.write({atm_record(key, ms("2026-12-16T18:31:00Z"), {{"d", 17}})});
  EXPECT_TRUE(rig.read(key, "2026-12-12").empty());
  EXPECT_EQ(rig.read(key, "2026-12-16").size(), 1u);
  EXPECT_EQ(rig.read(key, "2026-12-17").size(), 1u);
  EXPECT_EQ(rig.read(key, "2026-12-20").size(), 1u);
}

// Fills the table directly with `n` rows of today, ts 1..n ms after `base`.
void prefill(StoreRig& rig, std::int64_t n, std::int64_t base) {
  auto c = sql::Connection::open(rig.path().string());
  ASSERT_TRUE(c.has_value());
  auto done = sql::with_transaction(*c, [&](sql::Connection& conn) -> sql::Result<> {
    auto st = conn.prepare("INSERT INTO chart_records VALUES('atm','FILL:2026-12-31',?,?,'{}')");
    if (!st) return std::unexpected(st.error());
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::int64_t ts = base + i;
      if (auto b = st->bind_all(*chart_day_of(ts), ts); !b) return b;
      if (auto r = st->run(); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

TEST(ChartStoreTest, SizePruneKeepsTheMillionNewestAndCountsReplacementsOnce) {
  StoreRig rig;
  const std::int64_t base = ms("2026-12-16T03:45:00Z");
  prefill(rig, kChartRowLimit - 1, base);
  // One replacement (same key and millisecond as a stored row) and two new rows: 1,000,001 rows,
  // so exactly the oldest goes. Counting the replacement as new would remove two.
  rig.write({ChartRecord{"FILL:2026-12-31", {{"r", 1}}, kChartKindAtm, base + 5},
             atm_record(std::string(kKey), base + kChartRowLimit + 10, {{"n", 1}}),
             atm_record(std::string(kKey), base + kChartRowLimit + 11, {{"n", 2}})});
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), kChartRowLimit);
  EXPECT_EQ(rig.scalar("SELECT MIN(ts) FROM chart_records"), base + 2);
  // The kept count carries on: 300 more rows push out exactly the 300 oldest.
  std::vector<ChartRecord> more;
  for (int i = 0; i < 300; ++i) {
    more.push_back(atm_record(std::string(kKey), base + 2 * kChartRowLimit + i, {{"m", i}}));
  }
  rig.write(std::move(more));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), kChartRowLimit);
  EXPECT_EQ(rig.scalar("SELECT MIN(ts) FROM chart_records"), base + 302);
}

// The recorder's start opens the writer and counts the table, and the batches go on from there; a
// start that cannot open the file leaves both to the first batch.
TEST(ChartStoreTest, APreparedWriterWritesOnAndAFailedOneIsLeftToTheFirstBatch) {
  StoreRig rig;
  const std::int64_t base = ms("2026-12-16T03:45:00Z");
  prefill(rig, 5, base);
  ASSERT_TRUE(prepare_chart_writer(rig.store).has_value());
  rig.write({atm_record(std::string(kKey), base + 100, {{"n", 1}})});
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), 6);
  EXPECT_EQ(rig.read(kKey, "2026-12-16"), (std::vector<nlohmann::json>{{{"n", 1}}}));

  StoreRig missing;
  std::filesystem::remove_all(missing.path().parent_path());
  std::filesystem::create_directories(missing.path());  // a folder in the way of the file
  auto refused = prepare_chart_writer(missing.store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::Storage);
  std::filesystem::remove_all(missing.path());
  ASSERT_TRUE(open_chart_store(missing.path()).has_value());
  missing.write({atm_record(std::string(kKey), base, {{"n", 2}})});
  EXPECT_EQ(missing.read(kKey, "2026-12-16"), (std::vector<nlohmann::json>{{{"n", 2}}}));
}

TEST(ChartStoreTest, UnrepresentableTimeFailsTheWholeBatch) {
  StoreRig rig;
  auto r = write_chart_batch(
      rig.store, {atm_record(std::string(kKey), ms("2026-12-16T04:00:00Z"), {{"ok", true}}),
                  atm_record(std::string(kKey), std::numeric_limits<std::int64_t>::max(), {})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::input("Invalid recorded timestamp"));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), 0);
}

TEST(ChartStoreTest, GapFlagRefusesEveryReadWhileWritesGoOn) {
  StoreRig rig;
  ChartStore copy = rig.store;
  copy.mark_history_incomplete();
  EXPECT_TRUE(rig.store.history_incomplete());
  rig.write({atm_record(std::string(kKey), ms("2026-12-16T04:00:00Z"), {{"v", 1}})});
  auto r = read_chart_records(rig.store, kChartKindAtm, kKey, "2026-12-16");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::storage(std::string(kGap)));
  // The day check still comes first.
  EXPECT_EQ(read_chart_records(rig.store, kChartKindAtm, kKey, "x").error(),
            ApiError::input("Expected YYYY-MM-DD date"));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chart_records"), 1);
  // A fresh start of the same file reads again.
  auto reopened = open_chart_store(rig.path(), rig.clock);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read_chart_records(*reopened, kChartKindAtm, kKey, "2026-12-16")->size(), 1u);
}

TEST(ChartStoreTest, StoredPayloadThatIsNotJsonFailsTheRead) {
  StoreRig rig;
  {
    auto c = sql::Connection::open(rig.path().string());
    ASSERT_TRUE(c->exec("INSERT INTO chart_records VALUES('atm','NIFTY:2026-12-31','2026-12-16',1,"
                        "'{\"a\":')")
                    .has_value());
  }
  auto r = read_chart_records(rig.store, kChartKindAtm, kKey, "2026-12-16");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Storage);
  EXPECT_NE(r.error().text().find("line 1 column"), std::string::npos);
}

TEST(ChartStoreTest, OpenFailsWithTheDatabaseText) {
  charts_testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "charts.sqlite");  // a folder in the way
  auto r = open_chart_store(dir.path() / "charts.sqlite");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Storage);
  EXPECT_FALSE(r.error().text().empty());
}

}  // namespace
}  // namespace broker_core::charts
