// The catalog load against the fake public symbol masters: tokens, files, progress, failures,
// the default chain and the locks it waits for.
#include "backend_rig.h"

#include "foundation/src/fs/fs.h"
#include "foundation/src/fs/fs_testing.h"
#include "fyers-backend/src/market/catalog_load.h"
#include "fyers-backend/src/market/registry.h"
#include "testing/fakes/fyers/fake_symbol_master.h"

#include <fstream>
#include <set>
#include <sstream>

namespace fyers_test {
namespace {

using fyers_backend::market::fyers_load_catalog;
using nlohmann::json;
using testing::fakes::FakeGate;
using testing::fakes::FakeReply;
using testing::fakes::FakeServer;
using testing::fakes::fyers::FakeSymbolMaster;
using testing::fakes::fyers::generate_symbol_masters;
using testing::fakes::fyers::MasterOptions;
using testing::fakes::fyers::SymbolMaster;
using Loaded = std::expected<json, std::string>;

// Binary mode keeps the bytes as they are on disk for exact comparison. A file that cannot be
// opened reads as empty text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before a load reads it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Points the client at the fake server and serves a default set of masters, so a test can call
// load() at once. The accessors copy shared state under its own lock, or take a snapshot, and are
// usable while a load is running.
class FyersCatalogLoad : public FyersRig {
 protected:
  FyersCatalogLoad() {
    client().settings.symbol_details_base_url = masters_.base_url();
    serve(600, 1);
  }

  // The same count and seed give the same masters again. The time comes from the rig's clock,
  // which also sets the date the progress reports.
  void serve(std::size_t records, std::uint32_t seed) {
    MasterOptions options;
    options.records = records;
    options.seed = seed;
    options.now_unix =
        std::chrono::duration_cast<std::chrono::seconds>(wall_->now().time_since_epoch()).count();
    generated_ = generate_symbol_masters(options);
    masters_.serve(generated_);
  }

  // The sum over all segments. The records option is likewise a total: 300 gives a catalog of 300,
  // not 300 for each segment.
  std::size_t generated_records() const {
    std::size_t n = 0;
    for (const SymbolMaster& m : generated_) n += m.records;
    return n;
  }

  Loaded load(foundation::fs::FileSystem& fs = foundation::fs::real_file_system()) {
    return rt_.block_on(fyers_load_catalog(state_, fs));
  }

  // Runs the load beside the test thread, so a test can look at the state while the load is held
  // up.
  rt::JoinHandle<Loaded> start_load() {
    return rt::spawn(rt_.executor(), fyers_load_catalog(state_));
  }

  // The outer value() unwraps the join; the load's own success or error is still inside the
  // returned Loaded.
  Loaded joined(rt::JoinHandle<Loaded> handle) { return rt_.block_on(handle.join()).value(); }

  // Comparing two of these pointers tells whether a new catalog was installed, not merely whether
  // the records are equal.
  std::shared_ptr<const fyers_backend::state::FyersCatalog> catalog() {
    return fyers_backend::state::fyers_catalog_snapshot(*state_);
  }

  json progress() {
    std::lock_guard lk(state_->catalog_progress_mu);
    return state_->catalog_progress;
  }

  std::vector<json> subscriptions() {
    std::lock_guard lk(state_->chain_subscriptions_mu);
    return state_->chain_subscriptions;
  }

  fs::path registry_path() const { return account_dir() / "instrument-identities.json"; }
  fs::path catalog_path() const { return account_dir() / "catalog.json"; }

  // The whole progress object after a failure. It has exists false and no date even when an
  // earlier catalog is still installed.
  static json failed(std::string_view text) {
    return json{{"date", ""},   {"exists", false},  {"message", text},
                {"percent", 0}, {"running", false}, {"stage", "failed"}};
  }

  // Holds no date or exists member, so an equality check also proves that those of an earlier load
  // are gone.
  static json started() {
    return json{{"message", "Downloading Fyers instrument catalog"},
                {"percent", 5},
                {"running", true},
                {"stage", "download"}};
  }

  FakeSymbolMaster masters_;
  // In segment order, which tests rely on when they index it: 0 is NSE_CM, 1 is NSE_FO and 2 is
  // BSE_CM.
  std::vector<SymbolMaster> generated_;
};

TEST_F(FyersCatalogLoad, AFirstLoadGivesEveryRecordATokenAndSavesBothFiles) {
  ASSERT_FALSE(fs::exists(registry_path()));
  const auto result = load();
  ASSERT_TRUE(result) << result.error();
  // Index and equity records count too.
  EXPECT_EQ(*result, (json{{"instrument_count", generated_records()}, {"success", true}}));
  const auto installed = catalog();
  ASSERT_EQ(installed->records.size(), generated_records());
  std::set<std::string> kinds;
  for (const Instrument& r : installed->records) {
    EXPECT_NE(r.token, 0U);
    kinds.insert(r.kind);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"EQ", "FUT", "INDEX", "OPT"}));
  EXPECT_TRUE(state_->catalog_ready.load());
  EXPECT_EQ(progress(), (json{{"date", "2026-03-05"},
                              {"exists", true},
                              {"message", ""},
                              {"percent", 100},
                              {"running", false},
                              {"stage", "complete"}}));

  // The masters, in segment order, as public files without a session.
  const auto calls = masters_.calls();
  ASSERT_EQ(calls.size(), 6U);
  const std::vector<std::string> paths = {
      "/sym_details/NSE_CM_sym_master.json",  "/sym_details/NSE_FO_sym_master.json",
      "/sym_details/BSE_CM_sym_master.json",  "/sym_details/BSE_FO_sym_master.json",
      "/sym_details/MCX_COM_sym_master.json", "/sym_details/NSE_CD_sym_master.json"};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].path(), paths[i]);
  EXPECT_EQ(masters_.authorized_calls(), 0U);

  // The registry and the catalog, compact, and no side file left.
  const auto registry = fyers_backend::market::fyers_read_identity_map(read_text(registry_path()));
  ASSERT_TRUE(registry);
  // As many identities as records means that no two records share a registry key.
  EXPECT_EQ(registry->size(), generated_records());
  EXPECT_FALSE(fs::exists(account_dir() / "instrument-identities.pending"));
  EXPECT_FALSE(fs::exists(account_dir() / "catalog.pending"));
  const auto saved = fyers_backend::market::fyers_read_catalog(read_text(catalog_path()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, installed->records);
}

// The second load must take its tokens from the registry file the first one saved. Comparing whole
// maps also shows that no instrument came or went.
TEST_F(FyersCatalogLoad, TwoLoadsKeepTheTokens) {
  ASSERT_TRUE(load());
  std::map<std::string, std::uint32_t> first;
  for (const Instrument& r : catalog()->records) first[r.fy_token + ":" + r.symbol] = r.token;
  ASSERT_TRUE(load());
  std::map<std::string, std::uint32_t> second;
  for (const Instrument& r : catalog()->records) second[r.fy_token + ":" + r.symbol] = r.token;
  EXPECT_EQ(first, second);
}

// The first text is valid JSON but not an object; the second gives an instrument token 0, which no
// record may have. A catalog is installed and marked ready beforehand, so the test can see that
// the catalog stays while the readiness is cleared.
TEST_F(FyersCatalogLoad, ABadRegistryFailsAndKeepsTheCatalog) {
  struct Case {
    std::string registry;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"[]", "Fyers instrument registry unreadable"},
      {R"({"1:NSE:X-EQ":0})", "Fyers instrument identity registry is corrupt"},
  };
  install_catalog({option_record(7, "NIFTY", "2026-03-26", 22000.0)});
  state_->catalog_ready.store(true);
  const auto before = catalog();
  for (const Case& c : cases) {
    write_text(registry_path(), c.registry);
    const auto result = load();
    ASSERT_FALSE(result) << c.registry;
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(catalog(), before);
    EXPECT_FALSE(state_->catalog_ready.load());
    EXPECT_EQ(progress(), failed(c.text));
    EXPECT_FALSE(fs::exists(catalog_path()));
  }
}

TEST_F(FyersCatalogLoad, ADownloadFailureIsToldByTheClientsErrorKind) {
  std::string unreachable;
  {
    // The server lives only inside these braces. Its address is kept after it has shut down, so
    // that connecting to it is refused.
    FakeServer gone;
    unreachable = gone.base_url() + "/sym_details";
  }
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string text;
  };
  // The refused case has to come last: it changes the client's base address for good, while the
  // others each queue a reply for one segment.
  const std::vector<Case> cases = {
      {"404", [&] { masters_.enqueue("BSE_CM", FakeReply::status_only(404)); },
       "Fyers catalog download rejected"},
      {"503", [&] { masters_.enqueue("NSE_CM", FakeReply::json("{}", 503)); },
       "Fyers catalog download rejected"},
      {"cut off",
       [&] {
         FakeReply cut = FakeReply::json(generated_[1].json);
         cut.drop_after_bytes = generated_[1].json.size() / 2;
         masters_.enqueue("NSE_FO", std::move(cut));
       },
       "Fyers catalog download interrupted"},
      {"over the bound",
       [&] {
         masters_.enqueue("NSE_CM", testing::fakes::fyers::oversized_master(
                                        fyers_backend::state::kFyersMasterBytes + 1));
       },
       "Fyers catalog exceeded size limit"},
      {"refused", [&] { client().settings.symbol_details_base_url = unreachable; },
       "Fyers catalog download failed"},
  };
  for (const Case& c : cases) {
    c.script();
    const auto result = load();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    EXPECT_EQ(progress(), failed(c.text)) << c.name;
    EXPECT_FALSE(state_->catalog_ready.load()) << c.name;
    EXPECT_TRUE(catalog()->records.empty()) << c.name;
    // No registry file appears even when an earlier segment arrived whole, as NSE_CM does before
    // NSE_FO is cut off.
    EXPECT_FALSE(fs::exists(registry_path())) << c.name;
  }
}

// The bad row sits in the third master, after two good ones. The registry must still be unchanged,
// so nothing may be saved until all the rows have been parsed.
TEST_F(FyersCatalogLoad, AMalformedRowFailsWithTheParsersTextAndChangesNothing) {
  ASSERT_TRUE(load());
  const auto before = catalog();
  const std::string catalog_bytes = read_text(catalog_path());
  const std::string registry_bytes = read_text(registry_path());
  json master = json::parse(generated_[2].json);
  master.begin().value()["minLotSize"] = "";
  masters_.enqueue("BSE_CM", FakeReply::json(master.dump()));
  const auto result = load();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid Fyers lot size");
  EXPECT_EQ(catalog(), before);
  EXPECT_EQ(read_text(catalog_path()), catalog_bytes);
  EXPECT_EQ(read_text(registry_path()), registry_bytes);
  EXPECT_FALSE(state_->catalog_ready.load());
}

TEST_F(FyersCatalogLoad, TheDefaultNiftyChainIsFormedOnlyWhenThereIsNone) {
  ASSERT_TRUE(load());
  std::set<std::string> nifty;
  for (const Instrument& r : catalog()->records) {
    if (r.underlying == "NIFTY" && (r.option == "CE" || r.option == "PE")) nifty.insert(*r.expiry);
  }
  ASSERT_FALSE(nifty.empty());
  // The default is the nearest expiry. Dates written as year-month-day sort as text in time order,
  // so the first element of the set is the earliest.
  EXPECT_EQ(subscriptions(),
            (std::vector<json>{json{{"expiry", *nifty.begin()}, {"underlying", "NIFTY"}}}));

  const std::vector<json> chosen = {json{{"expiry", "2026-04-30"}, {"underlying", "BANKNIFTY"}}};
  {
    std::lock_guard lk(state_->chain_subscriptions_mu);
    state_->chain_subscriptions = chosen;
  }
  ASSERT_TRUE(load());
  EXPECT_EQ(subscriptions(), chosen);
}

// Each load's first download is held by a gate of its own, which lets the test stop the first
// load, then the second, and look at the shared state in between.
TEST_F(FyersCatalogLoad, TwoLoadsRunOneAfterTheOther) {
  auto first_gate = std::make_shared<FakeGate>();
  auto second_gate = std::make_shared<FakeGate>();
  FakeReply held = FakeReply::json(generated_[0].json);
  held.gate = first_gate;
  masters_.enqueue("NSE_CM", held);
  held.gate = second_gate;
  masters_.enqueue("NSE_CM", held);

  auto first = start_load();
  ASSERT_TRUE(first_gate->wait_for_held(1, 5s));
  auto second = start_load();
  EXPECT_EQ(progress(), started());
  // The second waits for the first, not beside it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(masters_.calls().size(), 1U);
  first_gate->open();
  // A held request from the second load shows that the first has let go. The gate stays shut
  // during the checks below, so the progress cannot move on under them.
  ASSERT_TRUE(second_gate->wait_for_held(1, 5s));
  ASSERT_TRUE(joined(std::move(first)));
  // The second reset the progress to its started form and cleared the readiness.
  EXPECT_EQ(progress(), started());
  EXPECT_FALSE(state_->catalog_ready.load());
  second_gate->open();
  ASSERT_TRUE(joined(std::move(second)));
  // Two loads of six masters each.
  EXPECT_EQ(masters_.calls().size(), 12U);
  EXPECT_EQ(progress()["stage"], "complete");
  EXPECT_TRUE(state_->catalog_ready.load());
}

// The test holds execution_lock in place of a batch. Downloads, parsing and the registry save go
// on without the lock; installing the catalog and writing its file wait for it.
TEST_F(FyersCatalogLoad, TheInstallWaitsForARunningBatch) {
  auto batch = rt_.block_on(state_->execution_lock.lock());
  auto loading = start_load();
  // Everything before the install runs: the registry is committed.
  ASSERT_TRUE(eventually([&] { return fs::exists(registry_path()); }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(loading.is_finished());
  EXPECT_TRUE(catalog()->records.empty());
  EXPECT_FALSE(fs::exists(catalog_path()));
  // Must come before the join, which would otherwise wait for a load that cannot finish.
  batch.unlock();
  ASSERT_TRUE(joined(std::move(loading)));
  EXPECT_EQ(catalog()->records.size(), generated_records());
}

// A run without faults records the file steps, and the index of the step that opens
// catalog.pending is then made to fail in a second run. This works only if both runs take the same
// steps, so a first load creates both files beforehand.
TEST_F(FyersCatalogLoad, AFailedCatalogSaveKeepsThePreviousFileReadable) {
  ASSERT_TRUE(load());
  const std::string previous = read_text(catalog_path());
  serve(300, 2);
  // Fail the catalog's side file at its first write step.
  foundation::fs::FaultInjectionFileSystem faults;
  ASSERT_TRUE(load(faults));
  int open_step = -1;
  const auto steps = faults.log();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].name == "open" && steps[i].subject.ends_with("catalog.pending")) {
      open_step = static_cast<int>(i);
    }
  }
  ASSERT_GE(open_step, 0);
  // Taken after the 300-record load, so it is the file the failed save must leave alone.
  const std::string saved = read_text(catalog_path());
  serve(600, 1);
  faults.reset();
  faults.fail_step(open_step);
  const auto result = load(faults);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Fyers catalog cache could not be saved");
  EXPECT_EQ(progress(), failed("Fyers catalog cache could not be saved"));
  EXPECT_FALSE(state_->catalog_ready.load());
  // The new catalog is installed, unsaved; the file on disk is the last saved one, whole.
  EXPECT_EQ(catalog()->records.size(), generated_records());
  EXPECT_EQ(read_text(catalog_path()), saved);
  // Shows that the 300-record save really replaced the first file; otherwise the check above could
  // pass on a file that had never changed.
  EXPECT_NE(saved, previous);
  const auto reread = fyers_backend::market::fyers_read_catalog(read_text(catalog_path()));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->size(), 300U);
}

}  // namespace
}  // namespace fyers_test
