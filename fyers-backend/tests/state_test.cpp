/*
 * Checks the shared back-end state: how the catalog indexes its records, when the positions probe
 * reports ready, how the client record is built, and how sign-in and logout pass through the
 * session slot. The FyersRig cases set flags and trading fields directly on the state and drive
 * coroutines from the test thread with rt_.block_on. Changes to `trading` are made under
 * trading_mu, in scopes that end before the probe is read. The probe's answer pairs a ready flag
 * with a version taken from fill_generation, while sessions are told apart by a number from a
 * process-wide counter.
 */
#include "fyers-backend/src/state/state.h"

#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

using fyers_backend::state::fyers_build_catalog;
using fyers_backend::state::fyers_read_positions_probe;
using fyers_backend::state::FyersPositionsReading;

TEST(FyersCatalogIndex, ATokenCarriedTwicePointsAtTheLaterRecordASymbolAtTheFirst) {
  auto first = option_record(7, "NIFTY", "2026-03-10", 22000);
  auto other = option_record(8, "NIFTY", "2026-03-10", 22100);
  auto later = option_record(7, "NIFTY", "2026-03-10", 22200);
  const auto catalog = fyers_build_catalog({first, other, later});
  // Token 7 sits at positions 0 and 2 and the index keeps 2, so a lookup by token gives the record
  // of strike 22200, while the symbol leads to the one of strike 22000.
  EXPECT_EQ(catalog->token_index.at(7), 2u);
  EXPECT_EQ(catalog->token_index.at(8), 1u);
  EXPECT_EQ(catalog->token_index.size(), 2u);
  EXPECT_TRUE(fyers_build_catalog({})->token_index.empty());
  // The symbol index keeps the first record of a symbol (both token-7 records share one), and
  // views the installed records.
  EXPECT_EQ(catalog->symbols.find(first.symbol), &catalog->records[0]);
  EXPECT_EQ(catalog->symbols.find(other.symbol), &catalog->records[1]);
  EXPECT_EQ(catalog->symbols.size(), 2u);
  // A symbol that is not held reads as nullptr, so a caller must test the result before using the
  // record.
  EXPECT_EQ(fyers_build_catalog({})->symbols.find(first.symbol), nullptr);
}

TEST_F(FyersRig, TheStateStartsEmptyAndClear) {
  EXPECT_TRUE(fyers_backend::state::fyers_catalog_snapshot(state())->records.empty());
  EXPECT_FALSE(state().market_feed_live.load());
  EXPECT_FALSE(state().catalog_ready.load());
  EXPECT_FALSE(state().order_feed_live.load());
  EXPECT_EQ(
      state().catalog_progress,
      nlohmann::json::parse(R"({"message": "", "percent": 0, "running": false, "stage": "idle"})"));
  EXPECT_EQ(state().feed_generation.epoch(), 0u);
  EXPECT_EQ(client().session_changes.epoch(), 0u);
  EXPECT_FALSE(client().session.value.has_value());
  EXPECT_FALSE(client().pending_login.value.has_value());
  EXPECT_FALSE(client().positions_probe.value);
  EXPECT_FALSE(client().protection_hook.value);
  EXPECT_TRUE(client().limits->data.admissions().empty());
  EXPECT_TRUE(client().limits->general.admissions().empty());
  EXPECT_EQ(client().settings.app_secret, "test-app-secret");
  EXPECT_EQ(client().settings.rest_base_url, fake_.api_url());
  EXPECT_FALSE(state().execution_lock.is_locked());
  EXPECT_FALSE(state().journal_lock.is_locked());
  EXPECT_TRUE(state().trading.orders.empty());
  EXPECT_FALSE(state().trading.synced);
  EXPECT_EQ(state().market_events.receiver_count(), 0u);
}

TEST_F(FyersRig, ProbeIsReadyOnlyWithTheThreeFeedsLiveAndTheBookSynced) {
  struct Case {
    const char* name;
    bool market, catalog, orders, synced;
    FyersPositionsReading expected;
  };
  // Rows two to five take one condition away from the complete set, so a probe that forgot to look
  // at it would report ready. Their expected version is 0 although fill_generation stays 3
  // throughout: the version is given out only along with readiness.
  const std::vector<Case> cases = {
      {"nothing live", false, false, false, false, {false, 0}},
      {"feeds live, book not synced", true, true, true, false, {false, 0}},
      {"synced, market feed down", false, true, true, true, {false, 0}},
      {"synced, no catalog", true, false, true, true, {false, 0}},
      {"synced, order feed down", true, true, false, true, {false, 0}},
      {"all live and synced", true, true, true, true, {true, 3}},
  };
  // Before it is installed the client reads not ready.
  EXPECT_EQ(rt_.block_on(fyers_read_positions_probe(state_->client)),
            (FyersPositionsReading{false, 0}));
  rt_.block_on(fyers_backend::state::fyers_install_positions_probe(state_));
  {
    std::lock_guard lk(state().trading_mu);
    // This must differ from 0, which is also what an unready probe reads, so that the 3 in the
    // last case can be traced to fill_generation.
    state().trading.fill_generation = 3;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().market_feed_live.store(c.market);
    state().catalog_ready.store(c.catalog);
    state().order_feed_live.store(c.orders);
    {
      // The inner scope frees trading_mu before the probe runs; a probe that needs the same mutex
      // could not finish while this thread held it and waited in block_on.
      std::lock_guard lk(state().trading_mu);
      state().trading.synced = c.synced;
    }
    EXPECT_EQ(rt_.block_on(fyers_read_positions_probe(state_->client)), c.expected);
  }
}

// The probe installed, the three feeds live and the book synced at `fill_generation`.
void make_ready(rt::Runtime& runtime, const std::shared_ptr<FyersState>& state,
                std::uint64_t fill_generation) {
  runtime.block_on(fyers_backend::state::fyers_install_positions_probe(state));
  state->market_feed_live.store(true);
  state->catalog_ready.store(true);
  state->order_feed_live.store(true);
  std::lock_guard lk(state->trading_mu);
  state->trading.synced = true;
  state->trading.fill_generation = fill_generation;
}

TEST_F(FyersRig, AnOrderUpdateWithoutNewFillsLeavesTheProbesVersion) {
  make_ready(rt_, state_, 4);
  {
    std::lock_guard lk(state().trading_mu);
    state().trading.orders["2601"] = shared({{"order_id", "2601"}, {"status", "OPEN"}});
  }
  const auto before = rt_.block_on(fyers_read_positions_probe(state_->client));
  {
    // The order's own fetch updating the cached order (a modification's check) moves nothing.
    std::lock_guard lk(state().trading_mu);
    // The cached order is copied, changed and put back as a new shared value, so a reader still
    // holding the old pointer sees no change under its hands.
    auto priced = *state().trading.orders["2601"];
    priced["price"] = 101.5;
    state().trading.orders["2601"] = shared(std::move(priced));
    state().trading.orders["2602"] = shared({{"order_id", "2602"}, {"status", "OPEN"}});
  }
  EXPECT_EQ(before, (FyersPositionsReading{true, 4}));
  EXPECT_EQ(rt_.block_on(fyers_read_positions_probe(state_->client)), before);
}

TEST_F(FyersRig, TheInstalledProbeHoldsOnlyAWeakReference) {
  make_ready(rt_, state_, 0);
  // Shows the probe working first, so that the later not-ready answer can be put down to the state
  // being gone.
  ASSERT_TRUE(rt_.block_on(fyers_read_positions_probe(state_->client)).ready);
  std::weak_ptr<FyersState> weak = state_;
  // The client is reached through the state, so it needs a strong reference of its own before
  // state_ is reset.
  auto client_record = state_->client;
  state_.reset();
  // The client and its probe are still there; the state is freed all the same.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(client_record->positions_probe.value);
  EXPECT_EQ(rt_.block_on(fyers_read_positions_probe(client_record)),
            (FyersPositionsReading{false, 0}));
}

TEST(FyersClientBuild, BuildsTheRecordAroundTheSettingsAndTheTokens) {
  rt::CancellationToken front_door;
  rt::CancellationToken stop;
  fyers_backend::lib::FyersSettings settings;
  settings.app_id = "APP-100";
  settings.app_secret = "secret";
  auto client = fyers_backend::state::build_fyers_client(
      std::move(settings), broker_core::limiter::RateLimiter(front_door), stop);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ((*client)->settings.app_id, "APP-100");
  EXPECT_FALSE((*client)->stop.is_cancelled());
  stop.cancel();
  // One token: the record's, its limits' and the back end's are the same.
  EXPECT_TRUE((*client)->stop.is_cancelled());
  EXPECT_TRUE((*client)->limits->stop.is_cancelled());
  // The order limiter keeps the token it was built with, front_door, so stopping the back end does
  // not shut it down.
  EXPECT_FALSE((*client)->limits->order_limiter.shutdown_token().is_cancelled());
}

TEST(FyersSignInCounter, OneProcessWideCounterNeverRepeatsNorGivesZero) {
  const auto a = fyers_backend::state::fyers_next_session_generation();
  const auto b = fyers_backend::state::fyers_next_session_generation();
  EXPECT_NE(a, 0u);
  // A step of exactly one holds because nothing else draws between the two calls. The value of `a`
  // is not pinned, since other cases in the same process may have drawn numbers already.
  EXPECT_EQ(b, a + 1);
}

TEST(FyersRevision, TheProcessWideSequenceOnlyGrows) {
  const auto a = fyers_backend::state::fyers_next_positions_revision();
  const auto b = fyers_backend::state::fyers_next_positions_revision();
  EXPECT_GT(a, 0u);
  EXPECT_EQ(b, a + 1);
}

// A read that cannot get in within a moment: a writer holds or waits for the slot.
bool reads_held_back(rt::Runtime& runtime, FyersClient& client) {
  // A read that does get in is given back when `tried` goes out of scope, so polling this leaves
  // no reader behind to hold up the writer.
  auto tried = runtime.block_on(rt::timeout(20ms, client.session.lock.read()));
  return !tried.has_value();
}

TEST_F(FyersRig, ASignInWaitsForTheRequestInFlightAndGoesBeforeLaterReaders) {
  store_session("first-token");
  auto request = rt_.block_on(client().session.lock.read());
  const auto generation = fyers_backend::state::fyers_next_session_generation();
  auto sign_in =
      rt::spawn(rt_.executor(),
                fyers_backend::state::fyers_store_session(
                    state_->client, FyersSession("second-token", "hsm-2", nlohmann::json::object(),
                                                 generation, wall_->now() + 8h)));
  // The sign-in must be queued before the later reader starts; otherwise that reader could share
  // the slot with the held read and see "first-token".
  ASSERT_TRUE(eventually([&] { return reads_held_back(rt_, client()); }));
  auto client_record = state_->client;
  auto later_reader = rt::spawn(rt_.executor(), [client_record]() -> rt::Task<std::string> {
    auto reading = co_await client_record->session.lock.read();
    co_return std::string(client_record->session.value->access_token);
  });
  // Gives a task that was wrongly let in time to finish; without the pause both checks could pass
  // before either task had run.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sign_in.is_finished());
  EXPECT_FALSE(later_reader.is_finished());
  // The request in flight still sees the session it started with.
  EXPECT_EQ(client().session.value->access_token, "first-token");
  // From here the order is fixed: the waiting sign-in writes first and the later reader enters
  // after it, which is why it sees the second token.
  request.unlock();
  ASSERT_TRUE(rt_.block_on(sign_in.join()).has_value());
  auto seen = rt_.block_on(later_reader.join());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "second-token");
}

TEST_F(FyersRig, SessionChangesMoveOnSignInLogoutAndTheClientsDiscard) {
  using Step = std::function<void()>;
  const auto client_record = state_->client;
  std::uint64_t current = 0;
  std::uint64_t first = 0;
  struct Case {
    const char* name;
    Step step;
    bool session_after;
  };
  // The steps build on each other and must stay in this order, as `current` carries the latest
  // generation into the discards. With sign-ins g and g+1, discarding current - 1 names g and
  // leaves the session of g+1, while discarding current removes it.
  const std::vector<Case> cases = {
      {"sign-in", [&] { first = current = store_session("a"); }, true},
      {"sign-in again", [&] { current = store_session("b"); }, true},
      {"discard of an older sign-in keeps the newer",
       [&] {
         rt_.block_on(fyers_backend::state::fyers_discard_session(client_record, current - 1));
       },
       true},
      {"the client's own discard",
       [&] { rt_.block_on(fyers_backend::state::fyers_discard_session(client_record, current)); },
       false},
      {"sign-in after the discard", [&] { current = store_session("c"); }, true},
      {"logout", [&] { rt_.block_on(fyers_backend::state::fyers_clear_session(client_record)); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = client().session_changes.epoch();
    c.step();
    // The epoch moves even for the discard that keeps the session, so a moved epoch means "look
    // again", not "the session is different".
    EXPECT_GT(client().session_changes.epoch(), before);
    EXPECT_EQ(client().session.value.has_value(), c.session_after);
  }
  // The three sign-ins drew g, g+1 and g+2; the discards and the logout drew none.
  EXPECT_EQ(current, first + 2);
}

TEST_F(FyersRig, TheRigStoresASessionAndInstallsACatalog) {
  const auto generation = store_session();
  EXPECT_NE(generation, 0u);
  ASSERT_TRUE(client().session.value.has_value());
  EXPECT_EQ(client().session.value->access_token, "test-access-token");
  EXPECT_EQ(client().session.value->session_generation, generation);
  EXPECT_EQ(client().session.value->expiry, at("2026-03-05T12:00:00+00:00"));
  install_catalog({option_record(11, "NIFTY", "2026-03-10", 22000)});
  EXPECT_TRUE(state().catalog_ready.load());
  auto found = fyers_backend::state::fyers_catalog_instrument(state(), 11);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->strike, 22000.0);
  EXPECT_TRUE(fs::is_directory(settings().account_dir));
}

}  // namespace
}  // namespace fyers_test
