// Master generation, activation and the refresh after login, against the fake Kite and a real
// instruments.sqlite.
#include "zerodha-backend/src/market/maintenance.h"

#include "foundation/src/crypto/crypto.h"
#include "zerodha-backend/src/market/master_routes.h"
#include "zerodha-backend/tests/market/master_rig.h"

#include <gtest/gtest.h>

namespace zerodha_backend::market {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using kite_testing::eventually;
using kite_testing::KiteFault;
using master_testing::csv_text;
using master_testing::Event;
using master_testing::index_row;
using master_testing::MasterRig;
using master_testing::option_row;
using master_testing::small_master;
using zerodha_backend::testing::CaptureLogs;

// Progress before a run has begun. A refused call must leave exactly this.
nlohmann::json idle() {
  return {{"message", ""}, {"percent", 0}, {"running", false}, {"stage", "idle"}};
}

// Follows one good run through each place it writes: SQLite, the metadata, the rows in memory, the
// token map, the quotes, the subscriptions, the progress and the events.
TEST(MasterGeneration, GeneratesFingerprintsStoresAndActivates) {
  CaptureLogs logs;
  MasterRig rig;
  const std::string text = csv_text(small_master());
  rig.serve(text);
  rig.kite.log_in();
  {
    // A quote from before the run, which activation must clear. The block releases the lock before
    // generate() starts, since the run has to reach the same quotes.
    std::lock_guard lk(rig.state.market_data->mu);
    rig.state.market_data->quotes.store_tick(Tick{.instrument_token = 10000, .last_price = 12.5});
  }

  auto result = rig.generate();
  ASSERT_TRUE(result) << error::api_error_debug(result.error());
  EXPECT_EQ(*result,
            (nlohmann::json{
                {"count", 17}, {"message", "Kite master saved to SQLite"}, {"success", true}}));

  auto parsed = parse_master_csv(text);
  ASSERT_TRUE(parsed);
  // The rows read back from SQLite equal the parsed CSV in full, including the one without an
  // underlying that memory leaves out.
  EXPECT_EQ(rig.stored(), *parsed);
  auto meta = rig.metadata();
  ASSERT_TRUE(meta);
  // The fingerprint is the SHA-256 of the CSV text itself, and the time comes from the rig's
  // clock, written in UTC.
  EXPECT_EQ(*meta, (MasterGeneration{"2026-12-16T03:00:00+00:00",
                                     foundation::crypto::sha256_hex(text), 17}));
  // In memory: the rows with an underlying; the token map: every row.
  auto kept = rig.in_memory();
  EXPECT_EQ(kept.size(), 16u);
  for (const auto& r : kept) EXPECT_NE(r.tradingsymbol, "RELIANCE");
  {
    std::shared_lock lk(rig.state.instrument_cache->mu);
    EXPECT_EQ(rig.state.instrument_cache->value.size(), 17u);
    EXPECT_TRUE(rig.state.instrument_cache->value.contains(738561));
  }
  {
    std::lock_guard lk(rig.state.market_data->mu);
    // Quotes belong to the master they arrived under, so none are carried over to the new one.
    EXPECT_EQ(rig.state.market_data->quotes.size(), 0u);
  }
  // No selection before: the nearest NIFTY expiry is followed.
  auto subs = rig.subscriptions();
  ASSERT_EQ(subs.selections.size(), 1u);
  EXPECT_EQ(subs.selections[0],
            (app::SubscriptionSelection{"NIFTY", "2099-01-29", "NFO", std::nullopt, std::nullopt}));
  // Both index tokens are wanted although only NIFTY is selected, and the selection adds no option
  // tokens here.
  EXPECT_EQ(subs.desired_tokens, (std::set<std::uint32_t>{265, 256265}));

  EXPECT_EQ(rig.progress(), (nlohmann::json{{"message", "Kite master saved to SQLite"},
                                            {"percent", 100},
                                            {"running", false},
                                            {"stage", "complete"}}));
  auto events = rig.drain();
  ASSERT_FALSE(events.empty());
  // Only the last event is pinned, because a run may publish others on its way; the outcome must
  // come after them.
  EXPECT_EQ(events.back().name, "master_generation");
  EXPECT_EQ(events.back().data, (nlohmann::json{{"count", 17}, {"success", true}}));
  EXPECT_EQ(logs.with_message("Instrument master generation started").size(), 1u);
  auto saved = logs.with_message("Instrument master saved and activated");
  ASSERT_EQ(saved.size(), 1u);

  // The same document again: the same fingerprint.
  rig.clock->advance(1h);
  ASSERT_TRUE(rig.generate());
  EXPECT_EQ(rig.metadata()->sha256, meta->sha256);
  // The time moves on by the hour although the document is the same, so a repeated master still
  // counts as newly generated for the three-day rule.
  EXPECT_EQ(rig.metadata()->generated_at, "2026-12-16T04:00:00+00:00");
}

TEST(MasterGeneration, ProgressStagesAndASecondRunRefused) {
  MasterRig rig;
  rig.serve(csv_text(small_master()));
  rig.kite.log_in();
  // Slowing the body keeps the first run in its download stage while the second is tried.
  rig.kite.fake.fail_next("GET", "/instruments", KiteFault::slow_body(20ms, 64));

  auto first = rt::spawn(rig.kite.runtime.executor(), generate_instrument_master(rig.state));
  ASSERT_TRUE(eventually([&] { return rig.progress()["stage"] == "downloading"; }));
  EXPECT_EQ(rig.progress(), (nlohmann::json{{"message", "Downloading Kite instrument CSV"},
                                            {"percent", 10},
                                            {"running", true},
                                            {"stage", "downloading"}}));
  // The refusal comes back while the first run is still busy; the second call does not wait its
  // turn.
  auto second = rig.generate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ApiError::sync("Master generation is already running"));
  EXPECT_EQ(error::api_error_status(second.error()), 409);
  // A refused run must not touch the progress, which still belongs to the first.
  EXPECT_EQ(rig.progress()["stage"], "downloading");

  auto done = rig.kite.run(first.join());
  // The outer value says the task was joined, the inner one that the generation succeeded.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(rig.progress()["stage"], "complete");
  // The second run published nothing of its own: one outcome event.
  int outcomes = 0;
  for (const auto& e : rig.drain()) outcomes += e.name == "master_generation";
  EXPECT_EQ(outcomes, 1);
}

// The session is checked before the start is logged, the progress set or a request sent, so a call
// without a login leaves no trace but its error.
TEST(MasterGeneration, WithoutSessionNothingHappens) {
  CaptureLogs logs;
  MasterRig rig;
  rig.serve(csv_text(small_master()));
  auto r = rig.generate();
  ASSERT_FALSE(r);
  EXPECT_EQ(error::api_error_text(r.error()), "Kite login required");
  EXPECT_EQ(error::api_error_status(r.error()), 401);
  EXPECT_EQ(rig.progress(), idle());
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_TRUE(logs.with_message("Instrument master generation started").empty());
  EXPECT_TRUE(rig.kite.fake.requests_to("GET", "/instruments").empty());
}

// Seeds a first master and yields it.
std::vector<app::MasterInstrument> seed(MasterRig& rig) {
  rig.serve(csv_text(small_master()));
  rig.kite.log_in();
  // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  auto r = rig.generate();
  EXPECT_TRUE(r);
  // Throws away the events of this first run, so the tests can count from zero. Its one download
  // stays in the fake's request list, which later counts include.
  rig.drain();
  return rig.in_memory();
}

TEST(MasterGeneration, LogoutDuringDownloadKeepsThePreviousMaster) {
  MasterRig rig;
  auto before = seed(rig);
  auto stored = rig.stored();
  auto meta = rig.metadata();
  // The download gets no answer, so the login error below has to come from the logout and not from
  // the document.
  rig.kite.fake.fail_next("GET", "/instruments", KiteFault::hang());
  auto run = rt::spawn(rig.kite.runtime.executor(), generate_instrument_master(rig.state));
  ASSERT_TRUE(rig.kite.fake.server().wait_for_requests(1, 5s));
  // The logout must fall inside the download. Any earlier and the run would be refused at its
  // start, with the progress left idle.
  ASSERT_TRUE(eventually([&] { return rig.progress()["stage"] == "downloading"; }));
  // The session is invalidated by its generation number, the same number that activation is
  // checked against in a later test.
  auto generation = rig.kite.store->generation();
  rig.kite.run(rt::spawn_blocking([&] { rig.kite.store->invalidate_session(generation); }));

  auto r = rig.kite.run(run.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(error::api_error_text(r->error()), "Kite login required");
  EXPECT_EQ(rig.progress(), (nlohmann::json{{"message", "Kite login required"},
                                            {"percent", 0},
                                            {"running", false},
                                            {"stage", "error"}}));
  auto events = rig.drain();
  ASSERT_EQ(events.size(), 1u);
  // The event says only that the run failed; the reason is found in the progress message.
  EXPECT_EQ(events[0].data, (nlohmann::json{{"success", false}}));
  // Memory, the stored rows and the metadata are compared separately, since a run that stopped
  // halfway could change one without the others.
  EXPECT_EQ(rig.in_memory(), before);
  EXPECT_EQ(rig.stored(), stored);
  EXPECT_EQ(rig.metadata(), meta);
}

TEST(MasterGeneration, RefusedDocumentsKeepThePreviousMaster) {
  CaptureLogs logs;
  MasterRig rig;
  auto before = seed(rig);
  auto meta = rig.metadata();
  auto rows = small_master();
  auto dup = rows;
  // One added row that uses token 10000 again is enough to have the whole document refused.
  dup.push_back(option_row(10000, "NIFTY", "2099-03-26", 1, "CE"));
  std::string eleven = std::string(master_testing::kHeader);
  // Cuts the last column name from the header and adds a row of eleven values, so header and row
  // agree with each other but not with the twelve columns.
  eleven = eleven.substr(0, eleven.rfind(',')) + "\n1,2,A,,0,,,0,1,EQ,NSE\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {csv_text(dup), "Duplicate instrument identity or token in master"},
      {eleven, "Master CSV must contain the documented 12 columns"},
      {std::string(master_testing::kHeader) + "\n", "Master CSV is empty"},
  };
  // The cases share one rig, so each refusal must also leave it fit for the next run.
  for (const auto& c : cases) {
    rig.serve(c.text);
    auto r = rig.generate();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), ApiError::input(c.error));
    EXPECT_EQ(rig.progress()["stage"], "error");
    EXPECT_EQ(rig.progress()["message"], c.error);
    EXPECT_EQ(rig.drain().back().data, (nlohmann::json{{"success", false}}));
    EXPECT_EQ(rig.in_memory(), before);
    EXPECT_EQ(rig.metadata(), meta);
  }
  auto warned = logs.with_message("Instrument master generation failed; previous master retained");
  // One warning for each refused document; the successful run in seed() adds none.
  EXPECT_EQ(warned.size(), std::size(cases));
}

// Calls the activation step directly with an outdated generation, as would happen if a new login
// came between download and activation. Being logged in is not enough: the session must be the one
// the download began under.
TEST(MasterGeneration, ActivationUnderAnotherSessionChangesNothing) {
  MasterRig rig;
  auto before = seed(rig);
  // Must be read before the second login, which moves the generation on.
  const auto stale = rig.kite.store->generation();
  rig.kite.log_in();  // a new login: a later generation
  // Different expiry dates make a wrongly activated master visible in the rows.
  auto other = small_master("2099-05-28", "2099-06-25");
  auto r = parse_and_activate_master(rig.state, csv_text(other), stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::unauthorized());
  EXPECT_EQ(rig.in_memory(), before);
  EXPECT_EQ(rig.stored().size(), 17u);
  // Both masters come from the same builder, so the row count alone may not tell them apart; the
  // expiry does.
  EXPECT_EQ(rig.stored()[3].expiry, "2099-01-29");
}

TEST(MasterGeneration, DroppedSelectionsAreReported) {
  struct Case {
    std::string name;
    std::vector<master_testing::CsvRow> next;
    std::string message;
    std::size_t selections;
  } cases[] = {
      {"NIFTY still listed", small_master("2099-03-26", "2099-04-30"),
       "The previous expiry is absent from the new master. A current NIFTY expiry has been "
       "selected automatically.",
       1},
      {"no NIFTY expiry",
       {index_row(256265, "NIFTY 50"), index_row(265, "SENSEX", "BSE")},
       "The previous expiry is absent from the new master. No current NIFTY expiry is "
       "available.",
       0},
  };
  for (const auto& c : cases) {
    MasterRig rig;
    seed(rig);
    // Confirms the starting point: the followed expiry is the one that neither new master
    // contains.
    ASSERT_EQ(rig.subscriptions().selections.at(0).expiry, "2099-01-29");
    rig.serve(csv_text(c.next));
    auto r = rig.generate();
    ASSERT_TRUE(r) << c.name << error::api_error_debug(r.error());
    auto events = rig.drain();
    ASSERT_GE(events.size(), 3u) << c.name;
    // The empty chain for the old expiry comes first, so a client can clear its rows before the
    // notice explains why. The outcome of the run is still the last event.
    EXPECT_EQ(events[0].name, "option_chain_snapshot");
    EXPECT_EQ(events[0].data, (nlohmann::json{{"atm_strike", nullptr},
                                              {"expiry", "2099-01-29"},
                                              {"index", "NIFTY"},
                                              {"rows", nlohmann::json::array()}}));
    EXPECT_EQ(events[1].name, "notification");
    EXPECT_EQ(events[1].data, (nlohmann::json{{"message", c.message}})) << c.name;
    EXPECT_EQ(events.back().name, "master_generation");
    EXPECT_EQ(rig.subscriptions().selections.size(), c.selections) << c.name;
  }
}

TEST(MasterGeneration, ARunOutlivesTheRequestThatStartedIt) {
  MasterRig rig;
  rig.serve(csv_text(small_master()));
  rig.kite.log_in();
  rig.kite.fake.fail_next("GET", "/instruments", KiteFault::slow_body(10ms, 128));
  {
    // The generate request, dropped while the download runs (the client went away).
    auto request = rt::spawn(rig.kite.runtime.executor(), [state = rig.state]() {
      // Goes through the HTTP handler and not generate_instrument_master, because what matters is
      // that the run does not live inside the request's task.
      return zerodha_master_generate_handler(
          state, zerodha_backend::testing::local_request("POST", "/api/market/master/generate"));
    });
    // The run must have begun before the abort, or there would be nothing left to finish.
    ASSERT_TRUE(eventually([&] { return rig.progress()["stage"] == "downloading"; }));
    request.abort();
    (void)rig.kite.run(request.join());
  }
  ASSERT_TRUE(eventually([&] { return rig.progress()["stage"] == "complete"; }));
  EXPECT_EQ(rig.stored().size(), 17u);
  // The event may arrive a little after the progress turns complete, so it is polled for. Each
  // drain empties the queue, and the first outcome found decides the answer.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : rig.drain()) {
      if (e.name == "master_generation") return e.data["success"] == true;
    }
    return false;
  }));
}

TEST(MasterRefresh, ThreeDayRule) {
  const auto now = master_testing::test_now();
  // Only the time matters to the rule; the fingerprint and the count are fillers.
  auto gen = [](std::string at) { return MasterGeneration{std::move(at), "", 1}; };
  struct Case {
    std::string name;
    std::optional<MasterGeneration> meta;
    bool refresh;
  } cases[] = {
      {"no metadata", std::nullopt, true},
      {"exactly 72 hours", gen("2026-12-13T03:00:00+00:00"), true},
      {"one nanosecond younger", gen("2026-12-13T03:00:00.000000001+00:00"), false},
      {"2 days 23 hours", gen("2026-12-13T04:00:00+00:00"), false},
      {"one second ahead", gen("2026-12-16T03:00:01+00:00"), false},
      {"not a time", gen("yesterday"), true},
      {"offset converted to UTC", gen("2026-12-13T08:30:00+05:30"), true},
      {"offset, still young", gen("2026-12-13T08:30:01+05:30"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(master_needs_refresh(c.meta, now), c.refresh) << c.name;
}

TEST(MasterRefresh, RunsOnlyWhenTheMasterIsOld) {
  CaptureLogs logs;
  MasterRig rig;
  seed(rig);
  ASSERT_EQ(rig.kite.fake.requests_to("GET", "/instruments").size(), 1u);
  // Three days are 259,200 seconds; this stops one second short.
  rig.clock->advance(259199s);
  rig.kite.run(run_master_auto_refresh(rig.state));
  EXPECT_EQ(logs.with_message("Saved master is younger than three days; retained").size(), 1u);
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/instruments").size(), 1u);

  // Now the age is exactly three days, and the second download follows. The clock has gone from
  // the 16th to the 19th.
  rig.clock->advance(1s);
  rig.kite.run(run_master_auto_refresh(rig.state));
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/instruments").size(), 2u);
  EXPECT_EQ(rig.metadata()->generated_at, "2026-12-19T03:00:00+00:00");

  // A time ahead of the clock keeps the master.
  rig.clock->set(master_testing::test_now());
  // The clock is back at its start while the metadata says the 19th, so the master seems three
  // days ahead. It is kept with a log line, not downloaded again.
  rig.kite.run(run_master_auto_refresh(rig.state));
  EXPECT_EQ(logs.with_message("Master generation timestamp is in the future").size(), 1u);
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/instruments").size(), 2u);
}

TEST(MasterRefresh, FailureIsNotifiedAndARunningGenerationIsNot) {
  CaptureLogs logs;
  MasterRig rig;
  // A document is served, so the missing login is the only reason for the failure.
  rig.serve(csv_text(small_master()));
  // Not logged in: the regeneration fails.
  rig.kite.run(run_master_auto_refresh(rig.state));
  auto events = rig.drain();
  // The notification is the only event: a run refused for want of a session publishes no outcome
  // of its own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "notification");
  EXPECT_EQ(events[0].data,
            (nlohmann::json{
                {"message",
                 "Automatic master refresh failed: Kite login required. Previous master retained."},
                {"type", "error"}}));
  EXPECT_EQ(logs.with_message("Automatic master refresh failed").size(), 1u);

  // A second trigger while a generation runs: no failure is reported.
  rig.kite.log_in();
  rig.kite.fake.fail_next("GET", "/instruments", KiteFault::slow_body(20ms, 64));
  auto first = rt::spawn(rig.kite.runtime.executor(), generate_instrument_master(rig.state));
  ASSERT_TRUE(eventually([&] { return rig.progress()["stage"] == "downloading"; }));
  // No master has been saved yet, so a refresh is due and is really tried; it meets the running
  // generation and returns without an error notice.
  rig.kite.run(run_master_auto_refresh(rig.state));
  ASSERT_TRUE(rig.kite.run(first.join()));
  for (const auto& e : rig.drain()) EXPECT_NE(e.name, "notification");
  // The captured logs cover the whole test, so the count still being 1 means the second trigger
  // added no failure.
  EXPECT_EQ(logs.with_message("Automatic master refresh failed").size(), 1u);
  EXPECT_EQ(logs.with_message(
                    "Instrument master generation already running; automatic refresh left to it")
                .size(),
            1u);
}

TEST(MasterRefresh, UnreadableMetadataIsReported) {
  MasterRig rig;
  seed(rig);
  // A second connection to the same file damages the stored metadata behind the program's back.
  auto c = foundation::sqlite::Connection::open(rig.state.instruments_path.string());
  ASSERT_TRUE(c);
  // A lone brace is not valid JSON, so the row exists but cannot be read.
  ASSERT_TRUE(c->exec("UPDATE master_generation SET metadata='{' WHERE id=1"));
  rig.kite.run(run_master_auto_refresh(rig.state));
  // Unreadable metadata is not treated like missing metadata: missing means a refresh is due,
  // while this ends in an error that asks for a new generation.
  EXPECT_EQ(rig.progress(),
            (nlohmann::json{{"message", "Unable to check the saved master; retry generation."},
                            {"percent", 0},
                            {"running", false},
                            {"stage", "error"}}));
  auto events = rig.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "master_generation");
  EXPECT_EQ(events[0].data, (nlohmann::json{{"success", false}}));
  // Only the download made by seed() is there; the refresh did not try one.
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/instruments").size(), 1u);
}

TEST(MasterLoad, KeepsTheRowsWithAnUnderlying) {
  zerodha_backend::testing::TempDir dir;
  const auto path = dir.path() / "x" / "instruments.sqlite";
  // Neither the folder nor the file exists yet. That gives an empty master, not an error, so a
  // first start can go on.
  auto empty = load_saved_master(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto rows = parse_master_csv(csv_text(small_master()));
  ASSERT_TRUE(rows);
  ASSERT_TRUE(replace_master(InstrumentStore(path), *rows,
                             MasterGeneration{"2026-12-16T03:00:00+00:00", "x", rows->size()}));
  auto loaded = load_saved_master(path);
  ASSERT_TRUE(loaded);
  // Loading leaves out the row without an underlying, just as activation does, so memory holds the
  // same 16 rows after a restart.
  EXPECT_EQ(loaded->size(), 16u);
  // The starting subscriptions can be worked out from the loaded rows alone, and they pick the
  // same nearest NIFTY expiry as a fresh generation.
  auto subs = initial_master_subscriptions(*loaded);
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->selections.size(), 1u);
  EXPECT_EQ(subs->selections[0].expiry, "2099-01-29");
}

}  // namespace
}  // namespace zerodha_backend::market
