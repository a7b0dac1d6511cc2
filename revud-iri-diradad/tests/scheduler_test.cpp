// The scheduler's date functions, the daily cleanup, the ATM straddle sampler and the scheduler
// task, over a real back end's state (temporary data folder and `ticks.db`) with an injected wall
// clock and a manual monotonic clock for every wait.
#include "revud-iri-diradad/src/scheduler/scheduler.h"
#include "revud-iri-diradad/src/scheduler/cleanup.h"
#include "revud-iri-diradad/src/scheduler/sampler.h"

#include "foundation/src/json/json.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "revud-iri-diradad/tests/backend_rig.h"
#include "revud-iri-diradad/tests/chain_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace {

using namespace kotak_test;
using namespace revud_iri_diradad::scheduler;
namespace storage = revud_iri_diradad::market::storage;
namespace registry = revud_iri_diradad::market::registry;
using nlohmann::json;
using std::chrono::year_month_day;

// Packs plain numbers into a date without asking whether that date exists, so the tables below
// must hold real calendar days.
year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// --- the date functions

TEST(SchedulerDates, SecondsUntil1535Ist) {
  // The wait is exact to the millisecond and spans at most one day. At 15:35:00.000 the answer is
  // a full 86,400 s and not zero, so a job that asks right on the mark waits for tomorrow. From
  // 20:00 it is 19 h 35 min, which is 70,500 s. At 03:00 IST the UTC date is still the day before,
  // yet the target is 15:35 of the Indian day, 12 h 35 min away.
  const struct {
    const char* now;
    rt::Duration left;
  } cases[] = {
      {"2026-12-16T15:34:59.400+05:30", 600ms},        {"2026-12-16T15:35:00.000+05:30", 86'400s},
      {"2026-12-16T15:35:00.400+05:30", 86'399'600ms}, {"2026-12-16T20:00:00+05:30", 70'500s},
      {"2026-12-16T03:00:00+05:30", 45'300s},  // still 2026-12-15 in UTC
  };
  for (const auto& c : cases) {
    rt::ManualClock clock(at(c.now));
    EXPECT_EQ(seconds_until_ist_time(15, 35, clock), c.left) << c.now;
  }
}

TEST(SchedulerDates, TradingDaysBack) {
  // The start day counts as the first one if it is a weekday. From Wednesday the 16th, five days
  // are 16, 15, 14, 11 and 10, so the weekend in between is skipped. From a Saturday the count
  // begins at Friday the 18th and ends on Monday the 14th. A count of 0 returns the start date
  // unchanged, even on a weekend.
  const struct {
    year_month_day from;
    std::uint32_t count;
    year_month_day to;
  } cases[] = {
      {ymd(2026, 12, 16), 5, ymd(2026, 12, 10)},  // Wednesday -> Thursday
      {ymd(2026, 12, 19), 5, ymd(2026, 12, 14)},  // Saturday -> Monday
      {ymd(2026, 12, 14), 5, ymd(2026, 12, 8)},   // Monday -> Tuesday
      {ymd(2026, 12, 19), 0, ymd(2026, 12, 19)},
      {ymd(2026, 12, 20), 1, ymd(2026, 12, 18)},  // Sunday -> Friday
      {ymd(2026, 12, 16), 1, ymd(2026, 12, 16)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trading_days_back(c.from, c.count), c.to)
        << int(c.from.year()) << "-" << unsigned(c.from.month()) << "-" << unsigned(c.from.day());
  }
}

// --- the rig

class SchedulerTest : public KotakRoutesTest {
 protected:
  SchedulerTest() {
    // Wednesday 2026-12-16, 15:35 IST.
    clock_->set(at("2026-12-16T10:05:00+00:00"));
    // The jobs get the same two clock objects the tests hold, so moving a clock in a test moves
    // the waits and the dates inside a running job.
    timers_.clock = clock_;
    timers_.monotonic = monotonic_;
  }

  storage::KotakTickStore store() { return backend().state->storage; }
  fs::path data_dir() { return backend().state->config.data_dir; }
  std::shared_ptr<revud_iri_diradad::market::broadcast::MarketState> market() {
    return backend().state->market;
  }
  // Runs one cleanup pass directly, without the job's wait for 15:35, so the wall clock decides
  // nothing but the cutoff and the expiry dates. The result is handed back for the test to judge.
  std::expected<void, revud_iri_diradad::KotakError> pass() {
    auto config = backend().state->config;
    return rt_.block_on(run_cleanup_pass(store(), config, market(), clock_));
  }
  // Stores one tick through the real storage call. The price is a filler, since the cleanup tests
  // look at times. A failed ASSERT here ends this helper and marks the test as failed, but the
  // calling test goes on.
  void tick(std::string token, std::string ts) {
    storage::KotakTickRow row;
    row.token = std::move(token);
    row.time = at(ts);
    row.ltp = 1.0;
    ASSERT_TRUE(rt_.block_on(storage::kotak_store_tick(store(), row)));
  }
  // Stores a straddle sample directly, without the sampler. The key alone decides which series it
  // is read back from; underlying, expiry and strike are fixed and are not derived from the key.
  void sample(std::string key, std::string ts) {
    storage::KotakStraddleSample s;
    s.token = std::move(key);
    s.ts = foundation::time::OffsetTime{at(ts), 0s};
    s.underlying = "NIFTY";
    s.expiry = "24DEC2026";
    s.strike = 24000;
    ASSERT_TRUE(rt_.block_on(storage::kotak_store_straddle_sample(store(), s)));
  }
  // Reads back one token's ticks as text. The bounds are far wider than the dates used here, so a
  // missing row was deleted and not filtered out. A failed read is reported and gives an empty
  // list, because ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> tick_times(std::string token) {
    auto r = rt_.block_on(storage::kotak_ticks_between(store(), std::move(token), "2000", "3000"));
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) {
      for (auto& p : *r) out.push_back(storage::kotak_time_text(p.ts.time));
    }
    return out;
  }
  // The default key is the underlying and expiry that `select_chain` selects, joined by a bar,
  // which is where the sampler's rows are found.
  std::vector<storage::KotakStraddleSample> samples(std::string key = "NIFTY|27MAR2025") {
    auto r = rt_.block_on(
        storage::kotak_straddle_samples_between(store(), std::move(key), "2000", "3000"));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<storage::KotakStraddleSample>{};
  }
  // Filters by log target, so lines from storage or the routes do not disturb a test that expects
  // the scheduler to stay silent.
  std::vector<flog::CaptureSink::Event> scheduler_events() const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : logs_->events())
      if (e.target == "revud_iri_diradad::scheduler") out.push_back(e);
    return out;
  }
  // Throws while the store's connection is held. The call itself comes back as an error instead of
  // letting the exception out, and from then on the store answers other calls with the "poisoned
  // lock" error that the failure tests look for.
  void poison() {
    auto fail =
        [](foundation::sqlite::Connection&) -> std::expected<void, revud_iri_diradad::KotakError> {
      throw std::runtime_error("holder failed");
    };
    ASSERT_FALSE(rt_.block_on(storage::kotak_store_call(store(), fail)));
  }
  // The NIFTY chain 24500 / 24550 at 27MAR2025, with its index among the instruments, selected.
  void select_chain(std::vector<double> strikes = {24500, 24550}) {
    // Option tokens are the whole strike followed by 1 for the call and 2 for the put, so 245001
    // is the 24500 call. The index gets a row of its own because the spot price is recorded under
    // its token 26000 in nse_cm. The registry is installed before the chain is selected from it.
    auto rows = chain_fixture::chain_rows(strikes);
    registry::KotakInstrument index;
    index.instrument_token = "26000";
    index.exchange_segment = "nse_cm";
    index.trading_symbol = "Nifty 50";
    index.instrument_name = "NIFTY";
    rows.push_back(index);
    install(std::move(rows));
    market()->kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
  }
  void price(std::string segment, std::string token, double p) {
    market()->kotak_record_quote(segment, token, p);
  }
  // Takes a single sample at the wall clock's time, outside the sampler's loop, so a test sees the
  // direct result of one step.
  std::expected<void, revud_iri_diradad::KotakError> step() {
    return rt_.block_on(sample_atm_straddle(market(), store(), clock_));
  }
  // Moves the clock that the waits use. The wall clock is a separate object and stays where it is
  // unless a test moves it too.
  void advance(rt::Duration d) { monotonic_->advance(d); }
  // Waits up to 3 s of real time until n waits are registered on the manual clock. Call it before
  // `advance`: a job that starts its wait after the clock has moved would count from the later
  // time and miss the tick the test expects.
  bool sleeping(std::size_t n) { return monotonic_->wait_for_sleepers(n, 3000ms); }

  std::shared_ptr<rt::ManualMonotonicClock> monotonic_ =
      std::make_shared<rt::ManualMonotonicClock>();
  SchedulerTimers timers_;
};

// --- the cleanup pass

TEST_F(SchedulerTest, APassDeletesRowsBeforeTheCutoffAndReportsTheCount) {
  // Five trading days back from Wednesday the 16th is the 10th, and the cutoff is its midnight in
  // UTC. The four rows sit on both sides of it: the sample at exactly 00:00:00 stays, the one a
  // millisecond earlier goes.
  tick("1", "2026-12-10T03:45:00.500+00:00");
  tick("1", "2026-12-09T09:59:59+00:00");
  sample("NIFTY|24DEC2026", "2026-12-10T00:00:00+00:00");
  sample("NIFTY|24DEC2026", "2026-12-09T23:59:59.999+00:00");
  ASSERT_TRUE(pass());
  EXPECT_EQ(tick_times("1"), (std::vector<std::string>{"2026-12-10T03:45:00.500+00:00"}));
  const auto kept = samples("NIFTY|24DEC2026");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(storage::kotak_time_text(kept[0].ts.time), "2026-12-10T00:00:00+00:00");

  auto running = logged("running tick cleanup");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].level, flog::Level::Info);
  EXPECT_EQ(running[0].target, "revud_iri_diradad::scheduler");
  EXPECT_EQ(running[0].field("cutoff"), "2026-12-10 00:00:00 UTC");
  // The count covers both tables: one tick and one straddle sample make 2.
  auto complete = logged("tick cleanup complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].field("deleted"), "2");
  // No registry loaded: nothing said about instruments.
  EXPECT_TRUE(logged("purged expired instruments").empty());

  // A second pass finds nothing older than the cutoff but still reports, with a count of 0. The
  // log keeps the first pass's line, hence two entries.
  ASSERT_TRUE(pass());
  complete = logged("tick cleanup complete");
  ASSERT_EQ(complete.size(), 2u);
  EXPECT_EQ(complete[1].field("deleted"), "0");
}

TEST_F(SchedulerTest, APassDropsExpiredContractsAndKeepsTheLoadTime) {
  auto rows = chain_fixture::chain_rows({24000}, "10DEC2026");
  auto later = chain_fixture::chain_rows({24000}, "16DEC2026");
  // The fixture builds tokens from the strike, so both expiries would carry 240001 and 240002. New
  // tokens keep the two contracts that expire today apart from the two that expired on the 10th.
  later[0].instrument_token = "9001";
  later[1].instrument_token = "9002";
  rows.insert(rows.end(), later.begin(), later.end());
  registry::KotakInstrument cash;
  // A cash share has no expiry and must survive. Of the five rows two are removed and three stay;
  // contracts that expire on the day of the pass count as live.
  cash.instrument_token = "11536";
  cash.exchange_segment = "nse_cm";
  cash.trading_symbol = "TCS-EQ";
  rows.push_back(cash);
  install(rows);
  const auto loaded_at = market()->kotak_registry_load_time();
  // Moves the wall clock an hour on, within the same day, so a pass that stamped a new load time
  // on the registry would be caught by the comparison at the end.
  clock_->advance(3600s);

  ASSERT_TRUE(pass());
  const auto purged = logged("purged expired instruments");
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged[0].field("removed"), "2");
  const auto reg = market()->kotak_registry_snapshot();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->size(), 3u);
  EXPECT_TRUE(registry::kotak_registry_by_token(*reg, "nse_fo", "9001"));
  EXPECT_FALSE(registry::kotak_registry_by_token(*reg, "nse_fo", "240001"));
  EXPECT_EQ(market()->kotak_registry_load_time(), loaded_at);
}

TEST_F(SchedulerTest, APassRemovesExpiredCacheFoldersOnly) {
  const auto master = data_dir() / "master";
  const auto outside = dir_ / "outside";
  for (const char* d : {"nse_fo/2026-12-09/x", "nse_fo/2026-12-10", "nse_fo/latest",
                        "bse_fo/2026-12-01", "bse_fo/2026-12-02", "cde_fo/2026-12-08"}) {
    fs::create_directories(master / d);
  }
  // The file two levels down shows that an expired folder goes with its whole content. The loose
  // files test the opposite: notes.txt keeps its segment folder from counting as empty, and
  // readme.txt lies where segment folders are expected.
  std::ofstream(master / "nse_fo" / "2026-12-09" / "x" / "nse_fo.csv") << "a,b\n";
  std::ofstream(master / "cde_fo" / "notes.txt") << "kept";
  std::ofstream(master / "readme.txt") << "kept";
  fs::create_directories(outside / "2026-12-01");
  // Two traps for a recursive delete. The first link poses as a segment folder and leads to an
  // expired date outside the cache, the second carries an expired date as its own name. Both links
  // and their target must remain.
  fs::create_directory_symlink(outside, master / "linked");
  fs::create_directory_symlink(outside / "2026-12-01", master / "nse_fo" / "2026-12-07");

  ASSERT_TRUE(pass());
  EXPECT_FALSE(fs::exists(master / "nse_fo" / "2026-12-09"));
  EXPECT_TRUE(fs::exists(master / "nse_fo" / "2026-12-10"));
  EXPECT_TRUE(fs::exists(master / "nse_fo" / "latest"));
  EXPECT_TRUE(fs::is_symlink(master / "nse_fo" / "2026-12-07"));
  EXPECT_FALSE(fs::exists(master / "bse_fo"));  // emptied in the same pass
  EXPECT_FALSE(fs::exists(master / "cde_fo" / "2026-12-08"));
  EXPECT_TRUE(fs::exists(master / "cde_fo" / "notes.txt"));  // keeps its folder
  EXPECT_TRUE(fs::exists(master / "readme.txt"));
  EXPECT_TRUE(fs::is_symlink(master / "linked"));
  EXPECT_TRUE(fs::exists(outside / "2026-12-01"));  // links are not followed

  std::vector<std::string> removed;
  for (auto& e : logged("removed expired master cache"))
    removed.push_back(e.field("path").value_or(""));
  // Directory listings come in no fixed order, so the paths are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{(master / "bse_fo" / "2026-12-01").string(),
                                               (master / "bse_fo" / "2026-12-02").string(),
                                               (master / "cde_fo" / "2026-12-08").string(),
                                               (master / "nse_fo" / "2026-12-09").string()}));
  // bse_fo is the one segment left with nothing inside. nse_fo still holds 2026-12-10, latest and
  // a link, and cde_fo holds its text file.
  const auto emptied = logged("removed empty segment directory");
  ASSERT_EQ(emptied.size(), 1u);
  EXPECT_EQ(emptied[0].field("path"), (master / "bse_fo").string());
}

TEST_F(SchedulerTest, APassWithoutACacheFolderSucceeds) {
  ASSERT_FALSE(fs::exists(data_dir() / "master"));
  EXPECT_TRUE(pass());
  EXPECT_EQ(logged("tick cleanup complete").size(), 1u);
}

// --- the cleanup job

TEST_F(SchedulerTest, APoisonedStoreFailsThePassBeforeTheRegistryAndTheCache) {
  clock_->set(at("2026-12-16T15:34:59.400+05:30"));
  // These are witnesses: a pass that got beyond the storage step would purge the expired contracts
  // and delete the old folder. Both must still be there after the failure.
  install(chain_fixture::chain_rows({24000}, "10DEC2026"));
  fs::create_directories(data_dir() / "master" / "nse_fo" / "2026-12-01");
  poison();
  rt::CancellationToken token;
  auto job = rt::spawn(rt_.executor(), run_daily_cleanup(store(), backend().state->config, market(),
                                                         token, timers_));
  ASSERT_TRUE(sleeping(1));
  const auto waiting = logged("cleanup job waiting for first scheduled run");
  ASSERT_EQ(waiting.size(), 1u);
  // The wait is 600 ms, logged in whole seconds as 0. The wait itself keeps the fraction: nothing
  // happens after 599 ms, and the last millisecond starts the pass.
  EXPECT_EQ(waiting[0].field("delay_secs"), "0");
  advance(599ms);
  // That nothing happened can only be seen by giving the job's threads some real time in which to
  // do it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logged("running tick cleanup").empty());
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return !logged("cleanup job failed").empty(); }));
  const auto failed = logged("cleanup job failed");
  EXPECT_EQ(failed[0].level, flog::Level::Error);
  EXPECT_EQ(failed[0].field("error"), "storage error: poisoned lock: another task failed inside");
  EXPECT_EQ(market()->kotak_registry_snapshot()->size(), 2u);
  EXPECT_TRUE(fs::exists(data_dir() / "master" / "nse_fo" / "2026-12-01"));
  EXPECT_TRUE(logged("tick cleanup complete").empty());
  ASSERT_TRUE(sleeping(1));  // waits for the next day
  token.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(2s, job.join())));
}

TEST_F(SchedulerTest, PassesRunADayAfterTheEndOfThePreviousOne) {
  clock_->set(at("2026-12-16T15:30:00+05:30"));
  rt::CancellationToken token;
  auto job = rt::spawn(rt_.executor(), run_daily_cleanup(store(), backend().state->config, market(),
                                                         token, timers_));
  ASSERT_TRUE(sleeping(1));
  // From 15:30 to 15:35 is 300 s.
  EXPECT_EQ(logged("cleanup job waiting for first scheduled run")[0].field("delay_secs"), "300");
  {
    // The pass logs its start and then blocks on the connection the test holds, while 100 s go by
    // on the manual clock. Leaving the scope releases the connection and lets the pass end at 400
    // s.
    std::lock_guard held(store().cell->mu);  // the first pass takes 100 s
    advance(300s);
    ASSERT_TRUE(eventually([&] { return logged("running tick cleanup").size() == 1; }));
    advance(100s);
  }
  ASSERT_TRUE(eventually([&] { return logged("tick cleanup complete").size() == 1; }));
  // The next wait must be registered before the clock moves again, as it counts from the end of
  // the pass. Counted from the start it would be due after 86,300 s, and the advance of 86,399 s
  // would already have triggered a second pass.
  ASSERT_TRUE(sleeping(1));
  advance(86'399s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logged("running tick cleanup").size(), 1u);
  advance(1s);
  ASSERT_TRUE(eventually([&] { return logged("tick cleanup complete").size() == 2; }));
  ASSERT_TRUE(sleeping(1));
  token.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(2s, job.join())));
}

TEST_F(SchedulerTest, ACancellationDuringAPassLetsItFinish) {
  clock_->set(at("2026-12-16T15:35:00+05:30"));
  // Older than the cutoff of 2026-12-10, so the pass has one row to delete, and the final count
  // shows whether that deletion took place.
  tick("1", "2026-12-01T10:00:00+00:00");
  rt::CancellationToken token;
  auto job = rt::spawn(rt_.executor(), run_daily_cleanup(store(), backend().state->config, market(),
                                                         token, timers_));
  ASSERT_TRUE(sleeping(1));
  {
    std::lock_guard held(store().cell->mu);  // the deletions wait for the connection
    // The job started at exactly 15:35, so its first wait is a full day.
    advance(86'400s);
    ASSERT_TRUE(eventually([&] { return !logged("running tick cleanup").empty(); }));
    // The token is cancelled while the pass is stuck at the connection. The job must stay
    // unfinished here: cancellation ends its waits, not a pass that has begun. Once the connection
    // is free the pass completes and reports its row, and then the job ends.
    token.cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(job.is_finished());
  }
  EXPECT_TRUE(rt_.block_on(rt::timeout(2s, job.join())));
  const auto complete = logged("tick cleanup complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].field("deleted"), "1");
}

// --- the sampler

TEST_F(SchedulerTest, NoSelectionOrNoRegistryWritesAndLogsNothing) {
  ASSERT_TRUE(step());  // nothing at all
  install(chain_fixture::chain_rows({24500}));
  ASSERT_TRUE(step());  // a registry, no selection
  EXPECT_TRUE(samples().empty());
  // Having nothing selected is a normal state, so the steps succeed without leaving even a debug
  // line.
  EXPECT_TRUE(scheduler_events().empty());
}

TEST_F(SchedulerTest, TheParityRuleKeepsTheLowerStrikeOnTies) {
  select_chain();
  // The parity rule picks the strike whose call and put prices lie closest together. Here 120 -
  // 117 and 101 - 98 both give 3, so the tie goes to 24500, and the stored sum is 120 + 117 = 237.
  price("nse_cm", "26000", 24520.0);
  price("nse_fo", "245001", 120.0);
  price("nse_fo", "245002", 117.0);
  price("nse_fo", "245501", 98.0);
  price("nse_fo", "245502", 101.0);
  ASSERT_TRUE(step());
  const auto s = samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].strike, 24500);
  EXPECT_EQ(s[0].ce_token, "245001");
  EXPECT_EQ(s[0].pe_token, "245002");
  EXPECT_EQ(s[0].ce_ltp, 120.0);
  EXPECT_EQ(s[0].pe_ltp, 117.0);
  EXPECT_EQ(s[0].sum, 237.0);
  EXPECT_EQ(s[0].underlying, "NIFTY");
  EXPECT_EQ(s[0].expiry, "27MAR2025");
  EXPECT_EQ(storage::kotak_time_text(s[0].ts.time), "2026-12-16T10:05:00+00:00");
}

TEST_F(SchedulerTest, WithoutABothWaysPricedRowTheStrikeNearestTheSpotIsTaken) {
  select_chain();
  // The spot is 40 away from 24500 and 10 away from 24550, so the fallback chooses 24550.
  price("nse_cm", "26000", 24540.0);
  price("nse_fo", "245001", 120.0);
  price("nse_fo", "245002", 0.0);    // a put at 0 does not count for parity
  price("nse_fo", "245502", 101.0);  // 24550, nearest the spot, has no call price
  ASSERT_TRUE(step());
  EXPECT_TRUE(samples().empty());
  const auto skipped = logged("CE leg price not available; skipping ATM sample");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, flog::Level::Debug);
  EXPECT_EQ(skipped[0].field("underlying"), "NIFTY");
  EXPECT_EQ(skipped[0].field("strike"), "24550.0");

  // With a call price 24550 is the one row priced on both sides, and the same step now writes a
  // sample.
  price("nse_fo", "245501", 98.0);
  ASSERT_TRUE(step());
  ASSERT_EQ(samples().size(), 1u);
  EXPECT_EQ(samples()[0].strike, 24550);
}

// Row 24500 has both prices and would satisfy the parity rule, but a step without a spot price
// stops first. That counts as success with a log line, not as an error.
TEST_F(SchedulerTest, WithoutASpotPriceNothingIsWritten) {
  select_chain();
  price("nse_fo", "245001", 120.0);
  price("nse_fo", "245002", 117.0);
  ASSERT_TRUE(step());
  EXPECT_TRUE(samples().empty());
  const auto missing = logged("underlying spot price not available");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].field("underlying"), "NIFTY");
}

TEST_F(SchedulerTest, StrikesAreStoredWithoutTheirFraction) {
  // Rounding is toward zero: 87.5 is stored as 87, and its option tokens become 871 and 872. The
  // clock moves a second after each round so the two samples carry different times.
  for (double strike : {87.5, 24550.0}) {
    logs_->clear();
    select_chain({strike});
    const auto s = std::to_string(static_cast<long long>(strike));
    price("nse_cm", "26000", strike);
    price("nse_fo", s + "1", 5.0);
    price("nse_fo", s + "2", 4.0);
    ASSERT_TRUE(step()) << strike;
    clock_->advance(1s);
  }
  // Both samples are found by the history route under the selection's straddle key.
  auto res =
      get("/api/market/atm-straddle/history?underlying=nifty&expiry=27Mar2025&date=2026-12-16");
  ASSERT_EQ(res.status, 200);
  const auto points = foundation::json::parse(res.body).value()["points"];
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["strike"], 87);
  EXPECT_EQ(points[1]["strike"], 24550);
  EXPECT_EQ(points[1]["value"], 9.0);
}

TEST_F(SchedulerTest, AFailedStepIsLoggedAndTheNextTickTriesAgain) {
  select_chain();
  price("nse_cm", "26000", 24520.0);
  price("nse_fo", "245001", 120.0);
  price("nse_fo", "245002", 117.0);
  poison();
  rt::CancellationToken token;
  auto job = rt::spawn(rt_.executor(), run_atm_straddle_sampler(market(), store(), token, timers_));
  // The sampler takes its first sample at once, before any wait. That attempt fails, and the loop
  // still goes on to wait for the next tick, which brings the second failure after 1 s.
  ASSERT_TRUE(sleeping(1));
  advance(1s);
  ASSERT_TRUE(eventually([&] { return logged("ATM straddle sampler failed").size() == 2; }));
  const auto failed = logged("ATM straddle sampler failed");
  EXPECT_EQ(failed[0].level, flog::Level::Error);
  EXPECT_EQ(failed[0].field("error"), "storage error: poisoned lock: another task failed inside");
  token.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(2s, job.join())));
}

TEST_F(SchedulerTest, TicksOverrunByASlowWriteFollowAtOnceEachWithItsSample) {
  select_chain();
  price("nse_cm", "26000", 24520.0);
  price("nse_fo", "245001", 120.0);
  price("nse_fo", "245002", 117.0);
  rt::CancellationToken token;
  rt::JoinHandle<void> job;
  {
    std::unique_lock held(store().cell->mu);  // the first write waits 3.5 s
    job = rt::spawn(rt_.executor(), run_atm_straddle_sampler(market(), store(), token, timers_));
    // Real time for the job to start and reach the held connection; the clock must not move before
    // its first tick has been taken.
    std::this_thread::sleep_for(100ms);
    advance(3500ms);
  }
  ASSERT_TRUE(eventually([&] { return samples().size() == 4; }));  // the ticks of 0, 1, 2, 3 s
  ASSERT_TRUE(sleeping(1));
  // Guards against a fifth sample. At 3.5 s the next tick is due at 4 s, so the late ticks must
  // not have shifted the rhythm.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(samples().size(), 4u);
  advance(500ms);  // the tick of 4 s
  ASSERT_TRUE(eventually([&] { return samples().size() == 5; }));
  ASSERT_TRUE(sleeping(1));
  token.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(2s, job.join())));
  EXPECT_EQ(samples().size(), 5u);
}

// --- the scheduler task

TEST_F(SchedulerTest, TheSchedulerRunsThreeJobsThatEndOnItsToken) {
  select_chain();
  price("nse_cm", "26000", 24520.0);
  price("nse_fo", "245001", 120.0);
  price("nse_fo", "245002", 117.0);
  // With 300 s between samples, an advance of 900 s brings the ticks of 300, 600 and 900 s.
  // Together with the one at the start that makes four.
  timers_.sample_period = 300s;
  SchedulerContext context;
  context.master =
      KotakMasterAccess{data_dir(), backend().state->rest, backend().state->master_gate};
  context.config = backend().state->config;
  context.storage = store();
  context.market = market();
  auto scheduler = start_scheduler(rt_.executor(), context, timers_);
  // The cleanup waits for 15:35 IST tomorrow, the auto-update 900 s, the sampler its next tick.
  ASSERT_TRUE(sleeping(3));
  EXPECT_EQ(samples().size(), 1u);
  EXPECT_EQ(logged("cleanup job waiting for first scheduled run")[0].field("delay_secs"), "86400");
  advance(900s);  // the master check: a registry was installed just now, nothing to do
  ASSERT_TRUE(eventually([&] { return samples().size() == 4; }));
  std::this_thread::sleep_for(50ms);
  // The three jobs must be waiting again before the cancellation, so that it is seen to interrupt
  // waits.
  ASSERT_TRUE(sleeping(3));
  EXPECT_TRUE(logged("scrip master auto-update failed").empty());
  EXPECT_TRUE(logged("running tick cleanup").empty());

  // Measured on the real clock. The manual clock stands still from here, so the jobs can end only
  // because the token wakes them, and no wait may stay registered afterwards.
  const auto begun = std::chrono::steady_clock::now();
  context.token.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(2s, scheduler.join())));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_EQ(monotonic_->sleepers(), 0u);
}

// Waits briefly before it throws, so the failure comes while the joining task may already be
// waiting.
rt::Task<void> failing_job() {
  co_await rt::sleep(10ms);
  throw std::runtime_error("job failed");
}

// Ends when its token is cancelled and for no other reason.
rt::Task<void> waiting_job(rt::CancellationToken token) {
  co_await token.cancelled();
}

// The join must outlast a failed job: it neither throws at once nor cancels the others. `other`
// holds a child token, so cancelling the parent ends it, and the join then returns normally.
TEST_F(SchedulerTest, AJobThatFailsEndsAlone) {
  rt::CancellationToken token;
  auto failing = rt::spawn(rt_.executor(), failing_job());
  auto other = rt::spawn(rt_.executor(), waiting_job(token.child()));
  auto joined = rt::spawn(rt_.executor(), kotak_join_scheduler_jobs({failing, other}));
  ASSERT_TRUE(eventually([&] { return failing.is_finished(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(other.is_finished());
  EXPECT_FALSE(joined.is_finished());
  token.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(2s, joined.join())));
  EXPECT_TRUE(other.is_finished());
}

}  // namespace
