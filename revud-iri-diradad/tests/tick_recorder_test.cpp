// The tick recorder of `ticks.db` in a real start: what the feed hands it reaches the ticks
// route, the straddle history and the daily cleanup whatever batch it was committed in; lost
// rows make reads over their time say so; the stop writes everything queued.
#include "revud-iri-diradad/src/market/storage/recorder.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/scheduler/cleanup.h"
#include "revud-iri-diradad/tests/backend_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace storage = revud_iri_diradad::market::storage;

constexpr std::string_view kGapReply =
    R"({"error":"storage error: Live chart recording encountered a gap in this period; some )"
    R"(recorded points were lost.","success":false})";

class TickRecorderTest : public KotakRoutesTest {
 protected:
  const std::shared_ptr<const storage::KotakTickRecorder>& recorder() {
    return backend().state->tick_recorder;
  }
  void tick(std::string_view ts, double ltp, std::string token = "26009",
            std::string name = "Nifty Bank") {
    storage::KotakTickRow r;
    r.token = std::move(token);
    r.name = std::move(name);
    r.time = at(ts);
    r.ltp = ltp;
    storage::kotak_record(recorder(), std::move(r));
  }
  void sample(std::string_view ts, double sum, std::string key = "BANKNIFTY|27MAR2025") {
    storage::KotakStraddleSample s;
    s.token = std::move(key);
    s.ts = {at(ts), std::chrono::seconds{0}};
    s.underlying = "BANKNIFTY";
    s.expiry = "27MAR2025";
    s.strike = 48000;
    s.ce_ltp = sum / 2;
    s.pe_ltp = sum / 2;
    s.sum = sum;
    storage::kotak_record(recorder(), std::move(s));
  }
  // Waits until every row handed over so far is committed (or counted lost): rows handed over
  // before a commit() and rows handed over after it are in different batches.
  void commit() {
    ASSERT_TRUE(eventually([&] { return recorder()->ledger().settled(); }));
  }
  json ok_body(const net::Response& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    auto body = foundation::json::parse(res.body);
    return body ? *body : json();
  }
  std::vector<double> prices(const json& body) {
    std::vector<double> out;
    for (const auto& row : body["data"]) out.push_back(row["price"].get<double>());
    return out;
  }
  std::vector<double> values(const json& body) {
    std::vector<double> out;
    for (const auto& row : body["points"]) out.push_back(row["value"].get<double>());
    return out;
  }
  void rename(const char* from, const char* to) { rename_table(backend(), from, to); }
  std::expected<void, revud_iri_diradad::KotakError> cleanup() {
    return rt_.block_on(revud_iri_diradad::scheduler::run_cleanup_pass(
        backend().state->storage, backend().state->config, backend().state->market, clock_));
  }
};

TEST_F(TickRecorderTest, TheTicksRouteReadsEveryBatchInTimeOrder) {
  tick("2025-03-09T04:00:02Z", 48002.0);
  tick("2025-03-09T04:00:00Z", 48000.0);
  commit();
  tick("2025-03-09T04:00:01Z", 48001.0);
  tick("2025-03-10T00:00:00Z", 1.0);  // the next UTC day
  tick("2025-03-09T04:00:03Z", 22000.0, "26000", "Nifty 50");
  commit();
  EXPECT_EQ(recorder()->ledger().written, 5u);
  const auto body = ok_body(get("/api/market/chart/ticks/26001?date=2025-03-09"));
  EXPECT_EQ(body["count"], 3);
  EXPECT_EQ(prices(body), (std::vector<double>{48000.0, 48001.0, 48002.0}));
  EXPECT_EQ(body["data"][1]["timestamp"], "2025-03-09T04:00:01+00:00");
}

TEST_F(TickRecorderTest, TheStraddleHistoryReadsEveryBatchInTimeOrder) {
  // The Indian day 2025-03-10: 2025-03-09T18:30Z up to 2025-03-10T18:30Z.
  sample("2025-03-10T04:00:01Z", 401.0);
  sample("2025-03-09T18:29:59Z", 1.0);  // the day before
  commit();
  sample("2025-03-09T18:30:00Z", 399.0);
  sample("2025-03-10T04:00:02Z", 402.0);
  tick("2025-03-10T04:00:00Z", 48000.0);  // one batch may hold both tables
  commit();
  const auto body = ok_body(get(
      "/api/market/atm-straddle/history?underlying=BANKNIFTY&expiry=27MAR2025&date=2025-03-10"));
  EXPECT_EQ(values(body), (std::vector<double>{399.0, 401.0, 402.0}));
  EXPECT_EQ(ok_body(get("/api/market/chart/ticks/26001?date=2025-03-10"))["count"], 1);
}

TEST_F(TickRecorderTest, TheDailyCleanupDeletesAcrossBatches) {
  // Wednesday 2026-12-16: the cutoff is 2026-12-10T00:00:00+00:00.
  clock_->set(at("2026-12-16T10:05:00+00:00"));
  tick("2026-12-09T23:59:59Z", 1.0);
  tick("2026-12-10T00:00:00Z", 2.0);
  sample("2026-12-09T12:00:00Z", 10.0);
  commit();
  tick("2026-12-08T10:00:00Z", 3.0);
  tick("2026-12-11T10:00:00Z", 4.0);
  sample("2026-12-10T12:00:00Z", 20.0);
  commit();
  ASSERT_TRUE(cleanup());
  const auto done = logged("tick cleanup complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("deleted"), "3");
  auto left =
      rt_.block_on(storage::kotak_ticks_between(backend().state->storage, "26009", "2000", "3000"));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].ltp, 2.0);
  EXPECT_EQ((*left)[1].ltp, 4.0);
  auto samples = rt_.block_on(storage::kotak_straddle_samples_between(
      backend().state->storage, "BANKNIFTY|27MAR2025", "2000", "3000"));
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ((*samples)[0].sum, 20.0);
}

TEST_F(TickRecorderTest, ReadsOverLostRowsSayThereIsAGapUntilTheCleanupRemovesThatTime) {
  clock_->set(at("2025-03-20T10:00:00Z"));  // Thursday: the cutoff is 2025-03-14
  rename("ticks", "ticks_away");
  tick("2025-03-09T04:00:00Z", 48000.0);
  sample("2025-03-09T04:00:00Z", 400.0);  // its batch fails too: the tick INSERT cannot prepare
  commit();
  rename("ticks_away", "ticks");
  tick("2025-03-10T04:00:00Z", 48100.0);
  tick("2025-03-17T04:00:00Z", 48200.0);
  commit();
  EXPECT_EQ(recorder()->ledger().failed, 2u);
  std::uint64_t lost = 0;  // one line per failed batch, however the window fell
  for (const auto& e : logged("failed to persist ticks; recorded history incomplete")) {
    lost += std::stoull(e.field("lost").value_or("0"));
  }
  EXPECT_EQ(lost, 2u);

  const auto gap = get("/api/market/chart/ticks/26001?date=2025-03-09");
  EXPECT_EQ(gap.status, 500);
  EXPECT_EQ(gap.body, kGapReply);
  const auto straddle_gap =
      get("/api/market/atm-straddle/history?underlying=BANKNIFTY&expiry=27MAR2025&date=2025-03-09");
  EXPECT_EQ(straddle_gap.status, 500);
  EXPECT_EQ(straddle_gap.body, kGapReply);
  // Other days read as usual.
  EXPECT_EQ(prices(ok_body(get("/api/market/chart/ticks/26001?date=2025-03-10"))),
            (std::vector<double>{48100.0}));
  EXPECT_TRUE(
      values(
          ok_body(get("/api/market/atm-straddle/history?underlying=BANKNIFTY&expiry=27MAR2025&date="
                      "2025-03-10")))
          .empty());

  // The cleanup deletes that time's rows: nothing is missing from what is left.
  ASSERT_TRUE(cleanup());
  EXPECT_EQ(ok_body(get("/api/market/chart/ticks/26001?date=2025-03-09"))["count"], 0);
  EXPECT_EQ(ok_body(get("/api/market/chart/ticks/26001?date=2025-03-17"))["count"], 1);
}

TEST_F(TickRecorderTest, TheStopWritesEverythingQueuedAndLaterRowsMarkAGap) {
  auto started = start(config());
  ASSERT_TRUE(started) << started.error().message;
  auto state = started->state;
  const auto base = at("2025-03-09T04:00:00Z");
  for (int i = 0; i < 3000; ++i) {
    storage::KotakTickRow r;
    r.token = "26009";
    r.name = "Nifty Bank";
    r.time = base + std::chrono::milliseconds(i);
    r.ltp = 48000.0 + i;
    storage::kotak_record(state->tick_recorder, std::move(r));
  }
  stop(std::move(*started));
  ASSERT_EQ(logged("shutdown complete").size(), 1u);
  EXPECT_EQ(state->tick_recorder->ledger().written, 3000u);
  EXPECT_FALSE(state->tick_recorder->ledger().gap);
  auto stored = rt_.block_on(storage::kotak_ticks_between(
      state->storage, "26009", "2025-03-09T00:00:00+00:00", "2025-03-10T00:00:00+00:00"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 3000u);

  // A row after the stop is refused; its time reads as a gap, and the loss is logged once.
  storage::KotakTickRow late;
  late.token = "26009";
  late.time = at("2025-03-11T04:00:00Z");
  storage::kotak_record(state->tick_recorder, std::move(late));
  EXPECT_TRUE(state->tick_recorder->ledger().gap);
  auto refused = rt_.block_on(storage::kotak_ticks_between(
      state->storage, "26009", "2025-03-11T00:00:00+00:00", "2025-03-12T00:00:00+00:00"));
  EXPECT_FALSE(refused);
  const auto lost = logged("tick recorder queue full; recorded history incomplete");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, flog::Level::Warn);
  EXPECT_EQ(lost[0].field("lost"), "1");
}

}  // namespace
