/*
 * Drives the scrip master download against a fake Kotak server, a database file and a cache
 * folder, both in a temporary directory. Generating fetches the file list, caches the listed
 * files, and then fills two tables and the registry from the segments that are kept. A refresh
 * comes before that: it leaves a young registry alone, reads back young stored rows, and otherwise
 * generates. The auto-update job repeats the refresh every 900 s. Waits go through a replaced
 * sleep that moves the shared manual clock, so days pass at once. Tests that generate again first
 * install a new gate, so nothing held in the gate carries over.
 */
#include "revud-iri-diradad/src/market/master/download.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_scrip_master.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>

namespace {

namespace rt = foundation::runtime;
namespace sql = foundation::sqlite;
namespace flog = foundation::log;
namespace fs = std::filesystem;
namespace master = revud_iri_diradad::market::master;
namespace storage = revud_iri_diradad::market::storage;
using namespace std::chrono;
using nlohmann::json;
using revud_iri_diradad::KotakError;
using revud_iri_diradad::error::kotak_error_display;
using revud_iri_diradad::market::broadcast::KotakMarketState;
using revud_iri_diradad::market::registry::KotakInstrument;
using testing::fakes::FakeReply;
using testing::fakes::kotak::FakeKotak;
using testing::fakes::kotak::FakeScripMaster;
using testing::fakes::kotak::fixture;
using testing::fakes::kotak::generated_scrip_master_csv;

rt::SystemTime at(std::string_view text) {
  return foundation::time::parse_rfc3339(text).value();
}

// Waits as the test says: records each wait and moves the clock by it at once; the 900 s wait
// after `instant` of them blocks until cancelled.
struct Waits {
  std::shared_ptr<rt::ManualClock> clock;
  // The job runs on the runtime's threads while the test thread polls `intervals`, so the fields
  // below change under this lock.
  std::mutex mu;
  std::vector<rt::Duration> seen;
  std::size_t intervals = 0;
  // The default is far above the number of intervals used here, so a wait blocks only in a test
  // that lowers it.
  std::size_t instant = 1000000;
};

rt::Task<void> test_wait(std::shared_ptr<Waits> w, rt::Duration d) {
  bool block = false;
  {
    // The lock ends with this block, before the coroutine can suspend; a suspended coroutine may
    // resume on another thread, which must not unlock the mutex.
    std::lock_guard lk(w->mu);
    w->seen.push_back(d);
    // Only the 900 s waits count. With `instant` at 3, the first three return at once and the
    // fourth raises `intervals` to 4 and blocks. Retry pauses are recorded but do not block.
    if (d == seconds(900)) block = ++w->intervals > w->instant;
  }
  // A sleep in real time, long enough that only a cancel ends it within a test.
  if (block) co_await rt::sleep(hours(1));
  // The clock moves after the record is made, so whatever runs next sees the time as if the wait
  // had really passed.
  w->clock->advance(d);
}

class MasterDownloadTest : public ::testing::Test {
 protected:
  // The folder name joins process id and test name, so tests running side by side do not share
  // files. Noon UTC is 17:30 at +05:30, which puts the start on 2026-03-09 in both zones.
  MasterDownloadTest()
      : dir_(fs::temp_directory_path() /
             ("kotak-download-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        clock_(std::make_shared<rt::ManualClock>(at("2026-03-09T12:00:00Z"))),
        files_(kotak_),
        sink_(std::make_shared<flog::CaptureSink>()) {
    // Clears what an aborted run with the same process id and test name may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    waits_->clock = clock_;
    auto session = revud_iri_diradad::new_kotak_session_cell();
    revud_iri_diradad::KotakSession s;
    s.consumer_key = kotak_.account().consumer_key;
    s.base_url = kotak_.base_url();
    // The session holds the fake's address and key and is stored before the client is built on the
    // cell, so requests reach the fake.
    rt_.block_on(session->store(s));
    // Only named here, not created: the download has to make its own folders, and a test can check
    // that it made none.
    in_.data_dir = dir_ / "data";
    in_.rest = revud_iri_diradad::kotak::kotak_build_rest_client(session).value();
    in_.store = storage::init_market_schema(dir_ / "ticks.db").value();
    in_.market = std::make_shared<KotakMarketState>(clock_);
    in_.gate = std::make_shared<master::KotakMasterGate>();
    in_.clock = clock_;
    // The lambda holds its own reference to the record, so the record lives as long as any copy of
    // the inputs.
    in_.settings.sleep = [w = waits_](rt::Duration d) { return test_wait(w, d); };
    // The logger is shared by the whole process. With the filter at Info, an empty capture means
    // that nothing at Info or above was logged.
    flog::logger().install(sink_, flog::Filter(flog::Level::Info));
  }
  ~MasterDownloadTest() override {
    // Takes the capture sink out again, so later tests do not log into this one.
    flog::logger().reset();
    fs::remove_all(dir_);
  }

  template <class T>
  T run(rt::Task<T> t) {
    // Blocks the test thread until the coroutine has ended; spawned work goes on meanwhile on the
    // runtime's threads.
    return rt_.block_on(std::move(t));
  }
  std::string generate_error() {
    auto r = run(master::kotak_generate_master(in_));
    // Success becomes the text "no error", so one comparison covers both outcomes and a mismatch
    // prints the actual error.
    return r ? "no error" : kotak_error_display(r.error());
  }
  std::vector<flog::CaptureSink::Event> events(std::string_view message) const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // The text is appended to the statement as it is, so callers can add a condition, as in
  // "instruments WHERE ...". The count uses a connection of its own and therefore sees committed
  // rows only.
  std::int64_t count(const std::string& table) {
    sql::OpenOptions o;
    o.wal = false;
    auto db = sql::Connection::open((dir_ / "ticks.db").string(), o).value();
    auto s = db.prepare("SELECT COUNT(*) FROM " + table).value();
    (void)s.step();
    return s.column<std::int64_t>(0).value();
  }
  // Writes past the storage functions, to plant rows with values of the wrong kind.
  void exec(const std::string& statement) {
    sql::OpenOptions o;
    o.wal = false;
    auto db = sql::Connection::open((dir_ / "ticks.db").string(), o).value();
    ASSERT_TRUE(db.exec(statement));
  }
  // Mirrors the cache layout: nse_cm on the default day gives master/nse_cm/2026-03-09/nse_cm.csv.
  fs::path cached(std::string_view segment, std::string_view date = "2026-03-09") {
    return in_.data_dir / "master" / segment / date / (std::string(segment) + ".csv");
  }
  std::string read(const fs::path& p) {
    // Binary mode, so that a cached file is compared byte for byte with what was served.
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Both tables and the registry hold `rows` rows of nse_cm, as a previous run left them.
  void previous_master(std::size_t rows) {
    std::vector<KotakInstrument> v;
    for (std::size_t i = 0; i < rows; ++i) {
      // The prefix "old" lets a test tell these rows from downloaded ones.
      v.push_back({"old" + std::to_string(i), "nse_cm", "OLD" + std::to_string(i)});
    }
    ASSERT_TRUE(run(storage::kotak_store_instruments(in_.store, "raw_instruments", v, clock_)));
    ASSERT_TRUE(run(storage::kotak_store_instruments(in_.store, "instruments", v, clock_)));
    in_.market->kotak_install_registry(
        revud_iri_diradad::market::registry::kotak_build_registry(v));
  }
  // Serves the bodies, then publishes a list with just these paths in the given order.
  void list(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths;
    for (const auto& [path, body] : files) {
      files_.serve_csv(path, body);
      paths.push_back(path);
    }
    files_.list_files(paths);
  }

  rt::Runtime rt_{2};
  fs::path dir_;
  std::shared_ptr<rt::ManualClock> clock_;
  FakeKotak kotak_;
  // Built on `kotak_`, so it has to be declared after it.
  FakeScripMaster files_;
  std::shared_ptr<flog::CaptureSink> sink_;
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  master::KotakMasterInputs in_;
};

// --- the pure pieces

TEST(FilePathsTest, ListShapes) {
  const std::vector<std::string> ab = {"a", "b"};
  const std::string missing = "scrip-master file-paths response missing 'filesPaths' array";
  struct Case {
    const char* body;
    // A list is the expected result; a plain text is the expected error message.
    std::variant<std::vector<std::string>, std::string> want;
  } cases[] = {
      {R"({"data": {"filesPaths": ["a", "b"]}})", ab},
      {R"({"filePaths": ["a", "b"]})", ab},
      {R"({"filesPaths": "x", "data": {"filePaths": ["a", "b"]}})", ab},
      {R"({"filesPaths": ["a", ""], "data": {"filesPaths": ["z"]}})",
       std::vector<std::string>{"a", ""}},
      {R"({"data": {"filesPaths": "x", "filePaths": ["a"]}})", missing},
      {R"({"data": {"filePaths": 3}})", missing},
      {R"({"data": {}})", missing},
      {R"({"data": ["a"]})", missing},
      {R"(["a"])", missing},
      {R"({"filesPaths": ["a", 42]})",
       std::string("scrip-master file-paths entry is not a string")},
  };
  for (const auto& c : cases) {
    auto r = master::kotak_parse_file_paths(foundation::json::parse(c.body).value());
    if (std::holds_alternative<std::string>(c.want)) {
      ASSERT_FALSE(r) << c.body;
      // Compares the error value itself, so the text lacks the "kotak api error: " that the
      // display form puts in front.
      EXPECT_EQ(r.error(), KotakError::kotak(std::get<std::string>(c.want))) << c.body;
    } else {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, std::get<std::vector<std::string>>(c.want)) << c.body;
    }
  }
}

// The segment is the file name without ".csv" and without a suffix such as "-latest". It becomes a
// folder name in the cache, so separators, drive letters and dot names must be refused: "...csv"
// without its ending leaves "..", and ".csv" leaves nothing. The ending is matched in lower case
// and must close the entry, so a query after it is an error.
TEST(FilePathsTest, SegmentsOfEntries) {
  auto published = foundation::json::parse(fixture("scrip_master_file_paths.json")).value();
  std::vector<std::string> segments;
  const auto entries = master::kotak_parse_file_paths(published).value();
  for (const auto& e : entries) {
    segments.push_back(master::kotak_segment_from_file_path(e).value());
  }
  EXPECT_EQ(segments, (std::vector<std::string>{"cde_fo", "mcx_fo", "nse_fo", "bse_fo", "nse_com",
                                                "bse_cm", "nse_cm"}));
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/x/nse_fo-latest.csv", "nse_fo"},
      {"nse_cm.csv", "nse_cm"},
      {"https://h/x/nse_fo.CSV",
       "kotak api error: scrip-master file-paths entry does not end in .csv: "
       "https://h/x/nse_fo.CSV"},
      {"https://h/x/nse_fo.csv?v=2",
       "kotak api error: scrip-master file-paths entry does not end in .csv: "
       "https://h/x/nse_fo.csv?v=2"},
      {"https://h/x/..\\nse_fo.csv",
       "kotak api error: scrip-master file-paths entry is not a plain segment name: "
       "https://h/x/..\\nse_fo.csv"},
      {"https://h/x/...csv",
       "kotak api error: scrip-master file-paths entry is not a plain segment name: "
       "https://h/x/...csv"},
      {"https://h/x/.csv",
       "kotak api error: scrip-master file-paths entry is not a plain segment name: "
       "https://h/x/.csv"},
      {"https://h/x/c:nse.csv",
       "kotak api error: scrip-master file-paths entry is not a plain segment name: "
       "https://h/x/c:nse.csv"},
  };
  for (auto [entry, want] : cases) {
    auto r = master::kotak_segment_from_file_path(entry);
    // The expected column holds either a segment or a displayed error; the two cannot be confused,
    // since the errors start with "kotak api error: ".
    EXPECT_EQ(r ? *r : kotak_error_display(r.error()), want) << entry;
  }
}

TEST(FilePathsTest, OnlyHttpsOrLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://lapi.kotaksecurities.com/p/nse_cm.csv", true},
      {"HTTPS://lapi.kotaksecurities.com/p/nse_cm.csv", true},
      {"http://127.0.0.1:8080/nse_cm.csv", true},
      {"http://localhost/nse_cm.csv", true},
      {"http://[::1]/nse_cm.csv", true},
      {"http://lapi.kotaksecurities.com/p/nse_cm.csv", false},
      {"http://127.0.0.1.example.com/nse_cm.csv", false},
      {"http://127.0.0.1@lapi.kotaksecurities.com/nse_cm.csv", false},
      {"http://127.0.0.1\\@lapi.kotaksecurities.com/nse_cm.csv", false},
      {"ftp://lapi.kotaksecurities.com/nse_cm.csv", false},
      {"nse_cm.csv", false},
  };
  for (auto [entry, ok] : cases) {
    auto r = master::kotak_check_file_address(entry);
    EXPECT_EQ(bool(r), ok) << entry;
    if (!r) {
      EXPECT_EQ(kotak_error_display(r.error()),
                "kotak api error: scrip-master file-paths entry is not an https address: " +
                    std::string(entry));
    }
  }
}

// Both the kind and the text decide. A storage error reading "timeout" is not transient, while a
// Kotak error that tells of a timeout is. Rate limiting and rejected credentials are not retried
// either, as repeating the request at once would not help.
TEST(FilePathsTest, TransientErrors) {
  const std::pair<KotakError, bool> cases[] = {
      {KotakError::kotak("Kotak API returned HTTP 503 Service Unavailable"), true},
      {KotakError::kotak("Kotak API returned HTTP 502 Bad Gateway"), true},
      {KotakError::kotak("Kotak API returned HTTP 424 Failed Dependency"), true},
      {KotakError::kotak("Kotak API returned HTTP 408 Request Timeout"), true},
      {KotakError::kotak("Operation timed out after 30000 milliseconds"), true},
      {KotakError::kotak("Kotak API returned HTTP 404 Not Found"), false},
      {KotakError::kotak("Kotak API returned HTTP 400 Bad Request"), false},
      {KotakError::storage("timeout"), false},
      {KotakError::auth("Kotak rejected the current credentials or session"), false},
      {KotakError::rate_limited(), false},
  };
  for (const auto& [e, want] : cases) {
    EXPECT_EQ(master::kotak_is_transient_error(e), want) << kotak_error_display(e);
  }
}

// --- downloads against the fake

TEST_F(MasterDownloadTest, PublishedListIsCachedAndItsFourSegmentsStored) {
  files_.use_published_files(20);
  auto n = run(master::kotak_generate_master(in_));
  ASSERT_TRUE(n) << kotak_error_display(n.error());
  for (auto seg : {"cde_fo", "mcx_fo", "nse_fo", "bse_fo", "nse_com", "bse_cm", "nse_cm"}) {
    EXPECT_TRUE(fs::exists(cached(seg))) << seg;
  }
  // The cache keeps the file as served, not a rewritten form of the parsed rows.
  EXPECT_EQ(read(cached("nse_cm")), fixture("scrip_master_nse_cm_head.csv"));
  // nse_cm 19 rows + nse_fo 3 + bse_cm 20 + bse_fo 20 generated; the rest is cached only.
  EXPECT_EQ(count("raw_instruments"), 62);
  EXPECT_EQ(count("raw_instruments WHERE exchange_segment IN ('mcx_fo','cde_fo','nse_com')"), 0);
  const auto kept = count("instruments");
  // The returned number, the `instruments` table and the registry must agree.
  EXPECT_EQ(kept, std::int64_t(*n));
  EXPECT_EQ(in_.market->kotak_registry_snapshot()->size(), *n);
  // The generated bse_fo file holds only SENSEX contracts in its first 64 rows: all kept.
  EXPECT_EQ(kept, 62);
  // The list carries the consumer key; the files carry no session header.
  ASSERT_EQ(files_.list_calls().size(), 1u);
  EXPECT_EQ(files_.list_calls()[0].headers.get("authorization"), kotak_.account().consumer_key);
  // One request for each of the seven listed files, including the three whose rows are not stored.
  ASSERT_EQ(files_.file_calls().size(), 7u);
  for (const auto& c : files_.file_calls()) {
    EXPECT_FALSE(c.headers.get("authorization"));
    EXPECT_EQ(c.headers.get("accept"), "*/*");
  }
  // A cash row's -1 columns read as none, so the purge of expired contracts keeps it.
  const auto* row = revud_iri_diradad::market::registry::kotak_registry_by_token(
      *in_.market->kotak_registry_snapshot(), "nse_cm", "6531");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->expiry);
  EXPECT_FALSE(row->multiplier);
  // No warnings beyond none: the run logs only retries.
  EXPECT_TRUE(sink_->events().empty());
}

// Four attempts at most, with pauses of 5, 10 and 20 s between them and none after the last.
// Statuses 401, 429 and 404 end the run at the first attempt.
TEST_F(MasterDownloadTest, FileListRetries) {
  struct Case {
    std::vector<int> statuses;  // before a success, or all of them when `fails`
    std::vector<std::int64_t> warned_ms;
    std::string error;  // empty: the run succeeds
  } cases[] = {
      {{503, 503}, {5000, 10000}, ""},
      {{502, 502, 502, 502},
       {5000, 10000, 20000},
       "kotak api error: Kotak API returned HTTP 502 Bad Gateway"},
      {{408}, {5000}, ""},
      {{424, 500, 504}, {5000, 10000, 20000}, ""},
      {{401}, {}, "authentication error: Kotak rejected the current credentials or session"},
      {{429}, {}, "Kotak API rate limit reached. Wait before retrying."},
      {{404}, {}, "kotak api error: Kotak API returned HTTP 404 Not Found"},
  };
  list({{"/p/nse_cm.csv", fixture("scrip_master_nse_cm_head.csv")}});
  std::size_t calls = 0;
  for (const auto& c : cases) {
    sink_->clear();
    // Emptied for each case, so that `seen[i]` below is the i-th pause of this case.
    waits_->seen.clear();
    in_.gate = std::make_shared<master::KotakMasterGate>();
    // Queued replies are used up before the standing list is served, so {503, 503} fails twice and
    // succeeds on the third attempt.
    for (int s : c.statuses) files_.enqueue_list(FakeReply::json(R"({"message":"x"})", s));
    const auto err = generate_error();
    EXPECT_EQ(err, c.error.empty() ? "no error" : c.error) << c.statuses.front();
    const auto warned = events("scrip master file-paths fetch failed; retrying");
    ASSERT_EQ(warned.size(), c.warned_ms.size()) << c.statuses.front();
    for (std::size_t i = 0; i < warned.size(); ++i) {
      EXPECT_EQ(warned[i].level, flog::Level::Warn);
      EXPECT_EQ(warned[i].target, "revud_iri_diradad::market::master");
      EXPECT_EQ(warned[i].field("attempt"), std::to_string(i + 1));
      EXPECT_EQ(warned[i].field("max_attempts"), "4");
      EXPECT_EQ(warned[i].field("retry_after_ms"), std::to_string(c.warned_ms[i]));
      // The pause that was logged must be the pause that was taken.
      EXPECT_EQ(waits_->seen[i], milliseconds(c.warned_ms[i]));
    }
    // The call list is not cleared between cases, so `calls` is a running total. {503, 503} adds
    // min(3, 4) = 3; four times 502 adds min(4, 4) = 4; a single 404 could have had 2 attempts but
    // adds only min(1, 2) = 1.
    const std::size_t attempts = std::min<std::size_t>(c.statuses.size() + 1, 4);
    calls += c.error.empty() ? attempts : std::min<std::size_t>(c.statuses.size(), attempts);
    EXPECT_EQ(files_.list_calls().size(), calls) << c.statuses.front();
  }
}

// Entry types are checked over the whole list before the first download, so the good first entry
// is not fetched either.
TEST_F(MasterDownloadTest, NonTextEntryDownloadsNothing) {
  files_.set_list({{"filesPaths", {files_.file_url("/p/nse_cm.csv"), 42}}});
  EXPECT_EQ(generate_error(), "kotak api error: scrip-master file-paths entry is not a string");
  EXPECT_TRUE(files_.file_calls().empty());
  EXPECT_FALSE(fs::exists(in_.data_dir / "master"));
}

// Files are cached one by one, but tables and registry change only after all downloads have
// succeeded. The failure of the second file therefore leaves the first in the cache and the old
// master in use.
TEST_F(MasterDownloadTest, FailedDownloadKeepsEarlierFilesTablesAndRegistry) {
  previous_master(3);
  const auto before = in_.market->kotak_registry_snapshot();
  files_.serve_csv("/p/nse_cm.csv", fixture("scrip_master_nse_cm_head.csv"));
  files_.serve_file("/p/nse_fo.csv", FakeReply::text("gone", 404));
  files_.list_files({"/p/nse_cm.csv", "/p/nse_fo.csv"});
  EXPECT_EQ(generate_error(), "kotak api error: Kotak API returned 404 Not Found: gone");
  EXPECT_TRUE(fs::exists(cached("nse_cm")));
  EXPECT_FALSE(fs::exists(cached("nse_fo")));
  EXPECT_EQ(count("raw_instruments"), 3);
  EXPECT_EQ(count("instruments WHERE instrument_token LIKE 'old%'"), 3);
  EXPECT_EQ(in_.market->kotak_registry_snapshot(), before);

  // A large error page reaches the error text only by its first 300 characters.
  files_.serve_file("/p/nse_fo.csv", FakeReply::html(std::string(1 << 20, 'x'), 502));
  in_.gate = std::make_shared<master::KotakMasterGate>();
  EXPECT_EQ(generate_error(),
            "kotak api error: Kotak API returned 502 Bad Gateway: " + std::string(300, 'x'));
}

TEST_F(MasterDownloadTest, OneFolderPerLocalDay) {
  list({{"/p/nse_cm.csv", fixture("scrip_master_nse_cm_head.csv")}});
  ASSERT_EQ(generate_error(), "no error");
  in_.gate = std::make_shared<master::KotakMasterGate>();
  // The same day again with a different body: the cached file is replaced, not kept beside the new
  // one.
  files_.serve_csv("/p/nse_cm.csv", generated_scrip_master_csv("nse_cm", 4));
  ASSERT_EQ(generate_error(), "no error");
  EXPECT_EQ(read(cached("nse_cm")), generated_scrip_master_csv("nse_cm", 4));
  // A full day later the run writes into a folder of its own and leaves yesterday's in place.
  clock_->advance(hours(24));
  in_.gate = std::make_shared<master::KotakMasterGate>();
  ASSERT_EQ(generate_error(), "no error");
  EXPECT_TRUE(fs::exists(cached("nse_cm", "2026-03-09")));
  EXPECT_TRUE(fs::exists(cached("nse_cm", "2026-03-10")));
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(in_.data_dir / "master" / "nse_cm"))
    ++folders;
  EXPECT_EQ(folders, 2u);
}

// Names and addresses are checked when an entry's turn comes, unlike the entry types, so the good
// file ahead of the bad entry is already downloaded.
TEST_F(MasterDownloadTest, EntriesThatWouldLeaveTheCacheOrUsePlainHttpAreRefused) {
  struct Case {
    std::string entry;
    std::string error;
  } cases[] = {
      {files_.file_url("/p/..\\nse_fo.csv"),
       "kotak api error: scrip-master file-paths entry is not a plain segment name: " +
           files_.file_url("/p/..\\nse_fo.csv")},
      {files_.file_url("/p/...csv"),
       "kotak api error: scrip-master file-paths entry is not a plain segment name: " +
           files_.file_url("/p/...csv")},
      {"http://lapi.kotaksecurities.com/p/nse_fo.csv",
       "kotak api error: scrip-master file-paths entry is not an https address: "
       "http://lapi.kotaksecurities.com/p/nse_fo.csv"},
  };
  files_.serve_csv("/p/nse_cm.csv", fixture("scrip_master_nse_cm_head.csv"));
  for (const auto& c : cases) {
    // Starts each case without a cache, so `made` lists only what this run created.
    fs::remove_all(in_.data_dir);
    in_.gate = std::make_shared<master::KotakMasterGate>();
    files_.set_list({{"filesPaths", {files_.file_url("/p/nse_cm.csv"), c.entry}}});
    EXPECT_EQ(generate_error(), c.error);
    // The earlier entry is cached; nothing was made for the refused one.
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(in_.data_dir)) {
      made.push_back(fs::relative(e.path(), in_.data_dir).string());
    }
    // Directory iteration has no fixed order.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"master", "master/nse_cm", "master/nse_cm/2026-03-09",
                                              "master/nse_cm/2026-03-09/nse_cm.csv"}));
    // One level above the data folder, where a file could land if part of the name were taken as a
    // parent path.
    EXPECT_FALSE(fs::exists(dir_ / "nse_fo.csv"));
  }
  // One request per case, for the nse_cm file; a refused entry is not requested at all.
  EXPECT_EQ(files_.file_calls().size(), std::size(cases));
}

TEST_F(MasterDownloadTest, ARunWithoutInstrumentsKeepsThePreviousMaster) {
  previous_master(2);
  const auto before = in_.market->kotak_registry_snapshot();
  const std::string kept_error =
      "kotak api error: scrip master contained no instruments; the previous master is kept";
  // Three ways to end with no rows: an empty list, a list with only a segment that is cached but
  // not stored, and a kept segment whose file has no rows.
  const std::vector<std::vector<std::pair<std::string, std::string>>> lists = {
      {},
      {{"/p/mcx_fo.csv", generated_scrip_master_csv("mcx_fo", 5)}},
      {{"/p/nse_cm.csv", generated_scrip_master_csv("nse_cm", 0)}},
  };
  for (const auto& l : lists) {
    in_.gate = std::make_shared<master::KotakMasterGate>();
    list(l);
    EXPECT_EQ(generate_error(), kept_error);
    EXPECT_EQ(count("raw_instruments"), 2);
    EXPECT_EQ(count("instruments"), 2);
    EXPECT_EQ(in_.market->kotak_registry_snapshot(), before);
  }
  // The file was cached although its run ended in an error.
  EXPECT_TRUE(fs::exists(cached("mcx_fo")));
}

TEST_F(MasterDownloadTest, DuplicateRowsAreDroppedBeforeBothTables) {
  // Ten rows, two of which repeat an earlier token, so 8 remain.
  list({{"/p/nse_cm.csv", generated_scrip_master_csv("nse_cm", 10, 2)}});
  auto n = run(master::kotak_generate_master(in_));
  ASSERT_TRUE(n) << kotak_error_display(n.error());
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(count("raw_instruments"), 8);
  EXPECT_EQ(count("instruments"), 8);
  const auto warned =
      events("duplicate instrument token in scrip master; keeping first occurrence");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].target, "revud_iri_diradad::market::registry");
  EXPECT_EQ(warned[0].field("instrument_token"), "1");
  // The warning names the dropped row, "STOCK0-BE"; the row that stays under token 1 is
  // "STOCK0-EQ".
  EXPECT_EQ(warned[0].field("trading_symbol"), "STOCK0-BE");
  // The first row of a token stays, in both the registry and the stored rows a restart reads.
  auto stored = run(storage::kotak_load_instruments(in_.store)).value();
  // Compares whole rows in order, so the load must return them in the order of the registry.
  EXPECT_EQ(stored, in_.market->kotak_registry_snapshot()->rows);
  EXPECT_EQ(stored[0].trading_symbol, "STOCK0-EQ");
}

TEST_F(MasterDownloadTest, ConcurrentGeneratesShareOneDownload) {
  files_.serve_file("/p/nse_cm.csv", [] {
    auto r = FakeReply::csv(fixture("scrip_master_nse_cm_head.csv"));
    // Keeps the first download under way while the second call arrives; without the delay the two
    // might not overlap.
    r.delay = milliseconds(300);
    return r;
  }());
  files_.list_files({"/p/nse_cm.csv"});
  auto both =
      run([](master::KotakMasterInputs in) -> rt::Task<std::pair<std::size_t, std::size_t>> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto a = rt::spawn(ex, master::kotak_generate_master(in));
        auto b = rt::spawn(ex, master::kotak_generate_master(in));
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        // Two results are nested here: whether the task could be joined, and what the run
        // returned. A failure of either counts as 0.
        co_return std::pair{ra && *ra ? **ra : 0, rb && *rb ? **rb : 0};
      }(in_));
  // Both callers receive the count, although only one of them downloaded.
  EXPECT_EQ(both, (std::pair<std::size_t, std::size_t>{19, 19}));
  EXPECT_EQ(files_.list_calls().size(), 1u);
  EXPECT_EQ(files_.file_calls().size(), 1u);
}

// --- the refresh

class MasterRefreshTest : public MasterDownloadTest {
 protected:
  // The served file has 19 rows and the stored master below has 5, so the registry size tells
  // which source a refresh used.
  MasterRefreshTest() { list({{"/p/nse_cm.csv", fixture("scrip_master_nse_cm_head.csv")}}); }
  // A registry of `rows` rows installed `age` ago.
  void installed(seconds age, std::size_t rows = 1) {
    std::vector<KotakInstrument> v;
    for (std::size_t i = 0; i < rows; ++i) v.push_back({"r" + std::to_string(i), "nse_cm", "R"});
    // The state stamps an install with the clock's time, so the clock goes back for the install
    // and then forward again. A negative age puts the install in the future.
    clock_->advance(-age);
    in_.market->kotak_install_registry(
        revud_iri_diradad::market::registry::kotak_build_registry(v));
    clock_->advance(age);
  }
  // `instruments` of 5 rows stored `age` ago.
  void stored(seconds age) {
    std::vector<KotakInstrument> v;
    for (int i = 0; i < 5; ++i) v.push_back({"s" + std::to_string(i), "bse_cm", "S"});
    // A separate clock stamps these rows, so the shared one stays where it is.
    auto then = std::make_shared<rt::ManualClock>(clock_->now() - age);
    ASSERT_TRUE(run(storage::kotak_store_instruments(in_.store, "instruments", v, then)));
  }
  std::string refresh() {
    auto r = run(master::kotak_scheduled_master_refresh(in_));
    return r ? "ok" : kotak_error_display(r.error());
  }
  // Comparing the complete list also shows that nothing else was logged.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.message);
    return out;
  }
};

TEST_F(MasterRefreshTest, YoungRegistryTouchesNothing) {
  // The limit is 8 days, 8 * 86400 = 691200 s. The ages are one hour below it, one second below
  // it, and an install one hour in the future, which counts as young.
  for (auto age : {seconds(7 * 86400 + 23 * 3600), seconds(691199), seconds(-3600)}) {
    installed(age);
    // A poisoned store answers every operation with an error, which the refresh would log.
    in_.store.cell->poisoned = true;
    EXPECT_EQ(refresh(), "ok");
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(kotak_.server().requests().empty());
    // The store is used again in the next round.
    in_.store.cell->poisoned = false;
  }
}

TEST_F(MasterRefreshTest, StaleRegistryReadsAYoungStoredMasterBack) {
  struct Case {
    seconds stored_age;
    bool downloads;
  } cases[] = {{seconds(3 * 86400), false},
               {seconds(691199), false},
               {seconds(691200), true},
               {seconds(-7200), false}};
  for (const auto& c : cases) {
    sink_->clear();
    // Exactly at the limit the registry is already stale, so each case gets as far as the stored
    // rows.
    installed(seconds(691200));
    // Replaces the table, including the 19 rows that the downloading case leaves behind.
    stored(c.stored_age);
    const auto calls = files_.list_calls().size();
    EXPECT_EQ(refresh(), "ok");
    EXPECT_EQ(files_.list_calls().size(), calls + (c.downloads ? 1 : 0)) << c.stored_age.count();
    if (c.downloads) {
      EXPECT_EQ(messages(), (std::vector<std::string>{"scrip master updated"}));
      EXPECT_EQ(events("scrip master updated")[0].field("instrument_count"), "19");
      EXPECT_EQ(in_.market->kotak_registry_snapshot()->size(), 19u);
    } else {
      ASSERT_EQ(messages(),
                (std::vector<std::string>{"loaded instruments from database in scheduler"}));
      const auto e = events("loaded instruments from database in scheduler")[0];
      EXPECT_EQ(e.target, "revud_iri_diradad::scheduler");
      EXPECT_EQ(e.field("count"), "5");
      EXPECT_EQ(in_.market->kotak_registry_snapshot()->rows[0].instrument_token, "s0");
    }
    // Reading back sets the load time to now, not to the age of the rows, so the next refresh
    // finds a young registry.
    EXPECT_EQ(in_.market->kotak_registry_load_time(), clock_->now());
  }
}

TEST_F(MasterRefreshTest, NoRegistryAndAnEmptyTableDownload) {
  // An empty table is not an error: no warning comes before the download.
  EXPECT_EQ(refresh(), "ok");
  EXPECT_EQ(messages(), (std::vector<std::string>{"scrip master updated"}));
  const auto e = events("scrip master updated")[0];
  EXPECT_EQ(e.level, flog::Level::Info);
  EXPECT_EQ(e.target, "revud_iri_diradad::scheduler");
  EXPECT_EQ(e.field("instrument_count"), "19");
  EXPECT_EQ(count("raw_instruments"), 19);
  EXPECT_EQ(count("instruments"), 19);
  EXPECT_EQ(in_.market->kotak_registry_snapshot()->size(), 19u);
}

TEST_F(MasterRefreshTest, UnreadableStoreLeadsToADownload) {
  // The first row has an update time that is not a time, so the age cannot be read. The second is
  // a day old and passes the age check, but its lot size is no number, so loading the rows fails.
  // Either way the refresh warns and downloads instead of failing.
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO instruments (instrument_token, exchange_segment, trading_symbol, updated_at) "
       "VALUES ('1', 'nse_cm', 'A', 'yesterday')",
       "failed to read last instrument update"},
      {"INSERT INTO instruments (instrument_token, exchange_segment, trading_symbol, lot_size, "
       "updated_at) VALUES ('1', 'nse_cm', 'A', 'many', '2026-03-08T12:00:00+00:00')",
       "failed to load instruments from database"},
  };
  for (auto [statement, warning] : cases) {
    sink_->clear();
    // The previous case ended with a download, whose rows would hide the planted one.
    exec("DELETE FROM instruments");
    exec(statement);
    // Makes the registry stale, as a young one would end the refresh before it reads the table.
    installed(seconds(691200));
    const auto calls = files_.list_calls().size();
    EXPECT_EQ(refresh(), "ok");
    EXPECT_EQ(messages(), (std::vector<std::string>{warning, "scrip master updated"}));
    const auto w = events(warning).at(0);
    EXPECT_EQ(w.level, flog::Level::Warn);
    EXPECT_EQ(w.target, "revud_iri_diradad::scheduler");
    EXPECT_TRUE(w.field("error"));
    EXPECT_EQ(files_.list_calls().size(), calls + 1);
  }
}

TEST_F(MasterRefreshTest, ARefreshThatWaitedForAnInstallChecksAgain) {
  files_.serve_file("/p/nse_cm.csv", [] {
    auto r = FakeReply::csv(fixture("scrip_master_nse_cm_head.csv"));
    r.delay = milliseconds(300);
    return r;
  }());
  auto ok = run([](master::KotakMasterInputs in) -> rt::Task<bool> {
    auto ex = co_await rt::asio::this_coro::executor;
    auto a = rt::spawn(ex, master::kotak_scheduled_master_refresh(in));
    // Real time, not the replaced wait: the first refresh gets 50 ms to start a download that is
    // held for 300 ms, so the second has to wait for it.
    co_await rt::sleep(milliseconds(50));
    auto b = rt::spawn(ex, master::kotak_scheduled_master_refresh(in));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // True only if both tasks were joined and both refreshes succeeded.
    co_return ra&&* ra&& rb&&* rb;
  }(in_));
  EXPECT_TRUE(ok);
  // After its wait the second refresh finds the new registry and stops, so there is one list
  // request and one log line.
  EXPECT_EQ(files_.list_calls().size(), 1u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"scrip master updated"}));
}

// --- the auto-update job

class AutoUpdateTest : public MasterRefreshTest {
 protected:
  // Runs the job until its `checks`-th wait, then cancels it.
  void run_job(std::size_t checks) {
    // The job waits before it checks, so letting `checks` waits pass and blocking the next one
    // gives exactly that many checks.
    waits_->instant = checks;
    rt::CancellationToken stop;
    auto job = rt::spawn(rt_.executor(), master::kotak_master_auto_update(in_, stop));
    // The limit on the polling makes a stuck job fail the test instead of hanging it here.
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard lk(waits_->mu);
        // One interval more than `checks` means that the last check is done and the job sits in
        // the blocking wait.
        if (waits_->intervals > checks) break;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    const auto t0 = steady_clock::now();
    stop.cancel();
    EXPECT_TRUE(rt_.block_on(job.join()));
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500));  // ended at once, while waiting
  }
};

TEST_F(AutoUpdateTest, ChecksEvery900SecondsAfterTheLastOne) {
  installed(seconds(0));
  run_job(3);
  // Three waits that passed and the fourth that blocked. The registry is then only 3 * 900 = 2700
  // s old, so no check did anything.
  EXPECT_EQ(waits_->seen, (std::vector<rt::Duration>(4, seconds(900))));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(kotak_.server().requests().empty());
}

TEST_F(AutoUpdateTest, AFailedSignInRefreshIsRetriedByTheFirstCheck) {
  // A 401 is not retried, so one queued reply is enough to fail the whole refresh; the job's first
  // check then gets the normal list.
  files_.enqueue_list(FakeReply::json(R"({"message":"x"})", 401));
  EXPECT_EQ(refresh(), "authentication error: Kotak rejected the current credentials or session");
  EXPECT_FALSE(in_.market->kotak_registry_snapshot());
  // Drops what the failed refresh may have logged, so only the job's messages are compared.
  sink_->clear();
  run_job(1);
  EXPECT_EQ(messages(), (std::vector<std::string>{"scrip master updated"}));
  EXPECT_EQ(in_.market->kotak_registry_snapshot()->size(), 19u);
}

TEST_F(AutoUpdateTest, ARegistryOfDayOneIsRefreshedByTheFirstCheckOfDayNine) {
  clock_->set(at("2026-03-01T09:00:00+05:30"));
  installed(seconds(0));
  // Two checks more than needed: 768 * 900 = 691200. Checks 769 and 770 find a registry 900 and
  // 1800 s old and must not download again.
  run_job(770);
  // Check 768 comes exactly 691,200 s after the install, and downloads.
  EXPECT_EQ(in_.market->kotak_registry_load_time(), at("2026-03-09T09:00:00+05:30"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"scrip master updated"}));
  EXPECT_EQ(files_.list_calls().size(), 1u);
}

TEST_F(AutoUpdateTest, AFailingCheckIsLoggedAndTriedAgain) {
  // Two checks with four attempts each use up the eight replies. The pauses between attempts are
  // not 900 s long, so they do not count as intervals in `run_job`.
  for (int i = 0; i < 8; ++i) files_.enqueue_list(FakeReply::json(R"({"message":"x"})", 503));
  run_job(2);
  const auto failed = events("scrip master auto-update failed");
  // One error for each check, not for each attempt, and the first failure does not end the job.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, flog::Level::Error);
  EXPECT_EQ(failed[0].target, "revud_iri_diradad::scheduler");
  EXPECT_EQ(failed[0].field("error"),
            "kotak api error: Kotak API returned HTTP 503 Service Unavailable");
  EXPECT_EQ(files_.list_calls().size(), 8u);
}

TEST_F(AutoUpdateTest, CancelDuringACheckEndsAfterTheCheck) {
  files_.serve_file("/p/nse_cm.csv", [] {
    auto r = FakeReply::csv(fixture("scrip_master_nse_cm_head.csv"));
    // Holds the check open long enough for the cancel to arrive in the middle of it.
    r.delay = milliseconds(400);
    return r;
  }());
  // The first wait passes at once and the job goes into its check. `run_job` does not fit here,
  // since it cancels during a wait.
  waits_->instant = 1;
  rt::CancellationToken stop;
  auto job = rt::spawn(rt_.executor(), master::kotak_master_auto_update(in_, stop));
  // A list request shows that the check has begun; only then is the cancel a test of this case.
  for (int i = 0; i < 5000 && files_.list_calls().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(1));
  stop.cancel();
  EXPECT_TRUE(rt_.block_on(job.join()));
  EXPECT_EQ(messages(), (std::vector<std::string>{"scrip master updated"}));
  // The running check finished and logged its update, and the job ended without starting another
  // wait.
  EXPECT_EQ(waits_->seen.size(), 1u);
}

}  // namespace
