// The automation document of an account in a temporary folder: where it lives, how it loads,
// what each journal writer changes, and what survives a failed write at every step.
#include "app/src/automation/store.h"
#include "foundation/src/fs/fs_testing.h"
#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace au = app::automation;
namespace stdfs = std::filesystem;
using au::BrokerKind;
using platform::testing::TempDir;

// Reads in binary, so the comparisons below are byte for byte. A file that cannot be opened yields
// an empty string, the same as an empty file, so a test that cares about the difference also asks
// stdfs::exists.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content of the file. The stream is a temporary that closes at the end of its
// statement, so the bytes can be read back as soon as this returns.
void spit(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Names in `folder` beginning with ".tmp".
std::vector<std::string> side_files(const stdfs::path& folder) {
  std::vector<std::string> out;
  // With the error code a folder that does not exist gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

// The default is a buy that exits, 75 units of token 41422; ResultsForAnotherPlanAreDropped flips
// these fields one at a time.
au::Order order(std::uint32_t token = 41422, std::int64_t quantity = 75) {
  return {.token = token, .exchange = "nse_fo", .product = "NRML", .quantity = quantity,
          .buy = true, .exit = true};
}

// The two orders differ in token and quantity, 41422 with 75 and 41423 with 150, so swapping them
// or setting the second quantity to 75 really makes another plan.
au::Plan plan(std::string key = "row:NFO:41422:NRML:NIFTY25DEC24000CE:SL") {
  au::Plan p;
  p.key = std::move(key);
  p.orders = {order(), order(41423, 150)};
  return p;
}

au::Leg leg(std::string key) {
  au::Leg l;
  l.position_key = std::move(key);
  l.order = order();
  return l;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and a
// state that has no account and revision 0. Tests go through load() and the writers, then compare
// three things: the journal in memory, the revision and the bytes on disk.
class AutomationStore : public ::testing::Test {
 protected:
  stdfs::path base() const { return tmp_.path(); }
  // Takes the path from the code under test, so only DocumentPath pins the folder layout and the
  // file name themselves.
  stdfs::path doc(BrokerKind b = BrokerKind::Zerodha, std::string_view id = "AB1234") const {
    return au::automation_document_path(base(), b, id);
  }
  au::StoreResult load(BrokerKind b = BrokerKind::Zerodha, std::string_view id = "AB1234") {
    return au::load_automation_store(*automation_, b, id, base());
  }
  au::AutomationState& s() { return automation_->state; }
  // The ASSERT leaves only this helper when it fails; the calling test is marked as failed but
  // carries on with its next line.
  void load_ok(BrokerKind b = BrokerKind::Zerodha, std::string_view id = "AB1234") {
    auto r = load(b, id);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Declared before the state, so the folder is removed only after the fixture has let go of its
  // state.
  TempDir tmp_;
  std::shared_ptr<au::Automation> automation_ = au::new_automation_state();
};

TEST_F(AutomationStore, DocumentPath) {
  // SHA-256 of the bytes "AB1234", the broker's key as the folder.
  EXPECT_EQ(doc(), base() / "automation" / "zerodha" /
                       "f08b6edab3b27aa05f3ae28397a6c1e21fe023484e0390ed6dd69a991cf190ae.json");
  EXPECT_EQ(doc(BrokerKind::Fyers).parent_path(), base() / "automation" / "fyers");
  // 64 hex digits of the hash plus the 5 characters of ".json".
  EXPECT_EQ(doc().filename().string().size(), 64u + 5u);
  // The id is hashed as given, with no case folding and no trimming: another case or a leading
  // blank leads to another document.
  EXPECT_NE(doc(BrokerKind::Zerodha, "ab1234"), doc());
  EXPECT_NE(doc(BrokerKind::Zerodha, " AB1234"), doc());
}

TEST_F(AutomationStore, NoDocumentIsTheEmptyJournalUntilTheFirstWrite) {
  s().journal.cycles.entries["x"] = 1;  // whatever was in memory goes
  load_ok();
  EXPECT_EQ(s().account, "AB1234");
  EXPECT_EQ(s().document_path, doc());
  EXPECT_EQ(s().journal, au::Journal{});
  // Loading counts as a change of the journal even when no document exists, so the revision goes
  // from 0 to 1.
  EXPECT_EQ(s().revision, 1u);
  // A load only reads. Neither the document nor its folder may appear before a writer has
  // something to store.
  EXPECT_FALSE(stdfs::exists(doc()));
  EXPECT_FALSE(stdfs::exists(base() / "automation"));

  ASSERT_TRUE(au::persist_new_submission(s(), plan()).has_value());
  ASSERT_TRUE(stdfs::exists(doc()));
  EXPECT_EQ(slurp(doc()), au::serialize_journal(s().journal));
  // The mask leaves just the nine read, write and execute bits; of these only the owner's read and
  // write may be set.
  EXPECT_EQ(stdfs::status(doc()).permissions() & stdfs::perms::all, stdfs::perms::owner_read |
                                                                         stdfs::perms::owner_write);
  EXPECT_TRUE(side_files(doc().parent_path()).empty());
  // One step for the load and one for the write.
  EXPECT_EQ(s().revision, 2u);
}

TEST_F(AutomationStore, TheSameAccountIsNotReadAgain) {
  load_ok();
  ASSERT_TRUE(au::persist_new_submission(s(), plan()).has_value());
  // Ready and session are set by hand because a load that replaced the account would drop both, as
  // the next test shows. That they survive proves the second load kept the state as it was.
  s().ready = true;
  s().session = au::ArmedSession{};
  const auto journal = s().journal;
  const auto revision = s().revision;
  // A load that opened the file now would fail as unreadable, so the success below means the file
  // was not parsed again.
  spit(doc(), "garbage");
  load_ok();
  EXPECT_EQ(s().journal, journal);
  EXPECT_EQ(s().revision, revision);
  EXPECT_TRUE(s().ready);
  EXPECT_TRUE(s().session.has_value());
}

TEST_F(AutomationStore, AnotherAccountReplacesTheLoadedOne) {
  load_ok();
  ASSERT_TRUE(au::persist_new_submission(s(), plan()).has_value());
  s().ready = true;
  s().session = au::ArmedSession{};
  const auto revision = s().revision;

  // Same id, another broker: a document of its own, still absent.
  load_ok(BrokerKind::Kotak);
  // Switching raises the revision by one instead of starting again, so a revision seen under the
  // first account is not repeated under the second.
  EXPECT_EQ(s().revision, revision + 1);
  EXPECT_FALSE(s().session.has_value());
  EXPECT_FALSE(s().ready);
  EXPECT_EQ(s().journal, au::Journal{});
  EXPECT_EQ(s().document_path, doc(BrokerKind::Kotak));
  EXPECT_EQ(s().broker, BrokerKind::Kotak);
  // There is no submission to clear, yet the writer still stores the journal, which is what
  // creates this broker's document.
  ASSERT_TRUE(au::persist_cleared_submission(s()).has_value());
  EXPECT_TRUE(stdfs::exists(doc(BrokerKind::Kotak)));

  // Ids that differ only in case are two accounts.
  load_ok(BrokerKind::Zerodha, "ab1234");
  EXPECT_EQ(s().journal, au::Journal{});
  EXPECT_FALSE(stdfs::exists(doc(BrokerKind::Zerodha, "ab1234")));

  // Back to the first: its submission is still there.
  load_ok();
  // The ASSERT guards the dereference on the next line. The plan can only have come from the disk,
  // since the journal in memory was replaced twice in between.
  ASSERT_TRUE(s().journal.pending.has_value());
  EXPECT_EQ(s().journal.pending->plan, plan());
}

TEST_F(AutomationStore, AnExtraKeyLoadsAndIsGoneAfterTheNextWrite) {
  au::Journal j;
  j.cycles.entries["straddleRules:7"] = 3;
  std::string text = au::serialize_journal(j);
  // Position 1 is just behind the opening brace, so the unknown key becomes the first member and
  // its trailing comma joins it to the members already there.
  text.insert(1, R"("later":{"x":[1,2]},)");
  spit(doc(), text);
  load_ok();
  EXPECT_EQ(s().journal, j);
  // Nothing is pending, so this writer changes nothing in the journal. It still rewrites the
  // document from memory, and the extra key, which the journal does not hold, is lost.
  ASSERT_TRUE(au::persist_unknown_outcome(s()).has_value());
  EXPECT_EQ(slurp(doc()), au::serialize_journal(j));
  EXPECT_EQ(slurp(doc()).find("later"), std::string::npos);
}

TEST_F(AutomationStore, UnreadableDocumentsStayUntouched) {
  const std::string good = au::serialize_journal(au::Journal{});
  ASSERT_TRUE(good.starts_with(R"({"settings":)"));
  // 12 is the length of the opening brace, the quoted key and the colon. Subtracting it from the
  // position of the pending key gives the length of the settings value, so this relies on pending
  // being written right after settings.
  const std::string settings = good.substr(12, good.find(R"(,"pending")") - 12);
  struct Case {
    const char* name;
    std::string text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"no settings", R"({"pending":null,"queued":null})", au::kUnreadableDocument},
      {"a key twice", R"({"settings":)" + settings + R"(,"queued":null,"queued":null})",
       au::kUnreadableDocument},
      {"text after the object", good + "x", au::kUnreadableDocument},
      {"a second object", good + "{}", au::kUnreadableDocument},
      {"empty file", "", au::kUnreadableDocument},
      {"not JSON", "{settings", au::kUnreadableDocument},
  };
  // All cases share one fixture. A refused load leaves the account unset, so the next round reads
  // the file again instead of keeping what is loaded.
  for (const auto& c : cases) {
    spit(doc(), c.text);
    const auto r = load();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_FALSE(s().account.has_value()) << c.name;
    // A refused document must keep its bytes, because it may be the only copy of the account's
    // journal.
    EXPECT_EQ(slurp(doc()), c.text) << c.name;
    // No writer runs while nothing is loaded.
    const auto w = au::persist_cleared_submission(s());
    ASSERT_FALSE(w.has_value()) << c.name;
    EXPECT_EQ(w.error(), au::kAccountSynchronizing) << c.name;
    EXPECT_EQ(slurp(doc()), c.text) << c.name;
  }
  // Blanks after the object are fine.
  spit(doc(), good + " \n");
  load_ok();
}

TEST_F(AutomationStore, AFailedLoadLeavesNothingLoaded) {
  // Starts from another loaded account, so the failing load has something to unload.
  load_ok(BrokerKind::Zerodha, "OTHER");
  s().session = au::ArmedSession{};
  s().ready = true;
  s().journal.cycles.entries["x"] = 1;
  const auto journal = s().journal;
  const auto revision = s().revision;
  stdfs::create_directories(doc());  // a folder where the document must be
  const auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), au::kUnableToOpenJournal);
  // The account, the path, the session and the ready flag go, while the journal and the revision
  // stay. A filled journal is therefore no sign that an account is loaded; the account field is,
  // and the writers refuse without it.
  EXPECT_FALSE(s().account.has_value());
  EXPECT_TRUE(s().document_path.empty());
  EXPECT_FALSE(s().session.has_value());
  EXPECT_FALSE(s().ready);
  EXPECT_EQ(s().journal, journal);
  EXPECT_EQ(s().revision, revision);
}

TEST_F(AutomationStore, WritersRefuseWithoutAnAccountOrAFolder) {
  // The callables capture the fixture and read its state when they run, so the same list serves
  // both rounds: first with no account, then with an account whose path has no folder.
  const std::vector<std::pair<const char*, std::function<au::StoreResult()>>> writers = {
      {"new submission", [&] { return au::persist_new_submission(s(), plan()); }},
      {"results", [&] { return au::persist_submission_results(s(), au::Submission{}); }},
      {"unknown", [&] { return au::persist_unknown_outcome(s()); }},
      {"tracked", [&] { return au::persist_tracked_journal(s(), au::Journal{}); }},
      {"entry stop", [&] { return au::persist_straddle_entry_stop(s(), plan(), "k"); }},
      {"cleared", [&] { return au::persist_cleared_submission(s()); }},
      {"any change", [&] { return au::persist_journal(s(), [](au::Journal&) {}); }},
      {"settings",
       [&]() -> au::StoreResult {
         // On success persist_settings returns the settings it replaced, so its result is
         // converted to the type the other writers share.
         auto r = au::persist_settings(s(), au::Settings{}, [](au::Journal&) {});
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& [name, write] : writers) {
    const auto r = write();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), au::kAccountSynchronizing) << name;
    EXPECT_EQ(s().revision, 0u) << name;
  }
  s().account = "AB1234";
  // A bare file name has an empty parent path, which the writers refuse before anything changes.
  // The last check looks in the working directory, where a relative path would have landed.
  s().document_path = "document.json";
  for (const auto& [name, write] : writers) {
    const auto r = write();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), au::kInvalidRuleDirectory) << name;
    EXPECT_EQ(s().journal, au::Journal{}) << name;
    EXPECT_EQ(s().revision, 0u) << name;
  }
  EXPECT_FALSE(stdfs::exists("document.json"));
}

TEST_F(AutomationStore, AFolderThatCannotBeMade) {
  load_ok();
  // The broker's folder would have to be made inside this path, which is impossible while it is a
  // regular file.
  spit(base() / "automation", "a file where the folder must go");
  const auto r = au::persist_new_submission(s(), plan());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), au::kUnableToSaveJournal);
  EXPECT_EQ(s().journal, au::Journal{});
  // Still the step from the load; the failed write adds none.
  EXPECT_EQ(s().revision, 1u);
  EXPECT_EQ(slurp(base() / "automation"), "a file where the folder must go");
}

// Fails each step of the write in turn until the write goes through: before the rename the old
// document stays and no side file is left; a failed folder sync leaves the new bytes on disk but
// still counts as a failure. The journal in memory and `revision` move only on success.
TEST_F(AutomationStore, EveryFailingStepOfAWrite) {
  load_ok();
  // Puts a document in place first, so a failed step has old bytes that must survive.
  ASSERT_TRUE(au::persist_cleared_submission(s()).has_value());
  const std::string old_text = slurp(doc());
  const au::Journal old_journal = s().journal;
  const auto revision = s().revision;
  // The result is built separately from the writer, so both the journal in memory and the bytes on
  // disk can be compared with something the writer did not produce.
  au::Journal wanted = old_journal;
  wanted.pending = au::Submission{};
  wanted.pending->plan = plan();
  const std::string new_text = au::serialize_journal(wanted);

  foundation::fs::FaultInjectionFileSystem faults;
  const auto failed = foundation::fs::fail_each_step(
      faults,
      [&] {
        const auto r = au::persist_new_submission(s(), plan(), faults);
        if (!r) {
          EXPECT_EQ(r.error(), au::kUnableToSaveJournal);
        }
        return r.has_value();
      },
      [&](const std::string& name) {
        EXPECT_EQ(s().journal, old_journal) << name;
        EXPECT_EQ(s().revision, revision) << name;
        EXPECT_TRUE(side_files(doc().parent_path()).empty()) << name;
        // The rename is done by now, so the new bytes are already under the document's name
        // although the writer reports a failure. The old document is put back so that the next
        // round starts like the others.
        if (name == "sync_dir") {
          EXPECT_EQ(slurp(doc()), new_text) << name;
          ASSERT_TRUE(stdfs::remove(doc()));
          spit(doc(), old_text);
        } else {
          EXPECT_EQ(slurp(doc()), old_text) << name;
        }
      });
  ASSERT_TRUE(failed.succeeded);
  // The order matters: the data is synced and closed before the rename makes it visible, and the
  // folder is synced after it so that the new name lasts.
  EXPECT_EQ(failed.names,
            (std::vector<std::string>{"open", "append", "sync", "close", "rename", "sync_dir"}));
  EXPECT_EQ(s().journal, wanted);
  // Six attempts failed before the one that went through, and only that one counts.
  EXPECT_EQ(s().revision, revision + 1);
  EXPECT_EQ(slurp(doc()), new_text);
  EXPECT_TRUE(side_files(doc().parent_path()).empty());
}

TEST_F(AutomationStore, EachWriterMakesItsChange) {
  // Fills settings, queue, submission and cycles, so a writer that touched more than its own part
  // would show up in the comparison.
  au::Journal start;
  start.settings.rows.rowSls["NFO:1:NRML:X"] = 12.5;
  start.queued = plan("straddleRules:q");
  start.pending = au::Submission{};
  start.pending->plan = plan();
  start.pending->pending = {.ids = {"1001"}, .unknown = false};
  start.pending->sources = {{"1001", 0}};
  start.cycles.active["straddleRules:main"].main = {leg("m")};
  start.cycles.active["straddleRules:hedged"].hedges = {leg("h")};
  start.cycles.active["straddleRules:bare"] = au::Cycle{};
  start.cycles.entries["straddleRules:main"] = 2;

  au::Submission results;
  results.plan = plan();
  results.plan.next = {order(9)};  // only the key and the orders are compared
  // The flag is set here but left out of the expected change: merging results takes over the
  // pending ids and the sources and leaves the stored submission's own flag and plan alone.
  results.entry_stopped = true;
  results.pending = {.ids = {"2001", "2002"}, .unknown = false};
  results.sources = {{"2001", 0}, {"2002", 1}};

  au::Journal tracked;
  tracked.cycles.entries["straddleRules:z"] = 9;

  // The second callable makes the expected edit on a plain copy of the journal, independent of the
  // writer.
  struct Case {
    const char* name;
    std::function<au::StoreResult(au::AutomationState&)> write;
    std::function<void(au::Journal&)> change;
  };
  // The entry-stop cases differ in what the cycle owns. With main legs only the entry stops, with
  // hedges alone the exit is forced too, and with no legs the forced exit is taken back. A key
  // without a cycle replaces the queue but creates no cycle. The plan passed in becomes the queue,
  // and nullopt empties it.
  const std::vector<Case> cases = {
      {"new submission", [](auto& st) { return au::persist_new_submission(st, plan("k")); },
       [](au::Journal& j) {
         j.queued.reset();
         j.pending = au::Submission{};
         j.pending->plan = plan("k");
       }},
      {"results", [&](auto& st) { return au::persist_submission_results(st, results); },
       [&](au::Journal& j) {
         j.pending->pending = results.pending;
         j.pending->sources = results.sources;
       }},
      {"unknown", [](auto& st) { return au::persist_unknown_outcome(st); },
       [](au::Journal& j) { j.pending->pending.unknown = true; }},
      {"tracked", [&](auto& st) { return au::persist_tracked_journal(st, tracked); },
       [&](au::Journal& j) { j = tracked; }},
      {"entry stop with main legs",
       [](auto& st) { return au::persist_straddle_entry_stop(st, std::nullopt, "straddleRules:main"); },
       [](au::Journal& j) {
         j.queued.reset();
         j.cycles.active["straddleRules:main"].entry_stopped = true;
       }},
      {"entry stop with hedges only",
       [](auto& st) { return au::persist_straddle_entry_stop(st, plan("p"), "straddleRules:hedged"); },
       [](au::Journal& j) {
         j.queued = plan("p");
         j.cycles.active["straddleRules:hedged"].entry_stopped = true;
         j.cycles.active["straddleRules:hedged"].force_exit = true;
       }},
      {"entry stop with no legs",
       [](auto& st) {
         // Set beforehand so that the expected false can only come from the writer.
         st.journal.cycles.active["straddleRules:bare"].force_exit = true;
         return au::persist_straddle_entry_stop(st, std::nullopt, "straddleRules:bare");
       },
       [](au::Journal& j) {
         j.queued.reset();
         j.cycles.active["straddleRules:bare"].entry_stopped = true;
         j.cycles.active["straddleRules:bare"].force_exit = false;
       }},
      {"entry stop without a cycle",
       [](auto& st) { return au::persist_straddle_entry_stop(st, std::nullopt, "straddleRules:none"); },
       [](au::Journal& j) { j.queued.reset(); }},
      {"cleared", [](auto& st) { return au::persist_cleared_submission(st); },
       [](au::Journal& j) { j.pending.reset(); }},
  };
  for (const auto& c : cases) {
    // A state with just an account and a path is enough for the writers; they do not need a load
    // first.
    au::AutomationState st;
    st.account = "AB1234";
    st.document_path = doc();
    st.journal = start;
    st.revision = 10;
    au::Journal expected = start;
    c.change(expected);
    const auto r = c.write(st);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(st.journal, expected) << c.name;
    EXPECT_EQ(st.revision, 11u) << c.name;
    EXPECT_EQ(slurp(doc()), au::serialize_journal(expected)) << c.name;
    // Reading the bytes back shows that no change is lost between the journal and its text.
    auto reread = au::read_journal(slurp(doc()));
    ASSERT_TRUE(reread.has_value()) << c.name;
    EXPECT_EQ(*reread, expected) << c.name;
  }
}

// New settings: the change sees them in the copy beside the rest of the journal while the
// journal in memory still holds the old ones, which come back after the write; a failed write
// leaves the journal whole, its settings included.
TEST_F(AutomationStore, NewSettingsHandBackTheOldOnesOnlyOnceWritten) {
  load_ok();
  au::Journal start;
  start.settings.rows.rowSls["NFO:1:NRML:X"] = 12.5;
  start.settings.rows.rowTrailingConfigs["NFO:1:NRML:X"] =
      au::Trailing{true, 12.5, 14.0, 15.0, "profit", "1:2"};
  start.settings.global = nlohmann::json{{"accountSL", -5000}};
  start.settings.rules = nlohmann::json{{"straddleRules", nlohmann::json::array()}};
  start.queued = plan("straddleRules:q");
  start.pending = au::Submission{};
  start.pending->plan = plan();
  start.cycles.active["straddleRules:main"].main = {leg("m")};
  start.cycles.entries["straddleRules:main"] = 2;
  ASSERT_TRUE(au::persist_journal(s(), [&](au::Journal& j) { j = start; }).has_value());
  const auto revision = s().revision;
  const std::string old_text = slurp(doc());

  au::Settings next = start.settings;
  next.rows.rowSls["NFO:1:NRML:X"] = 13.0;
  next.global = nlohmann::json{{"accountSL", -4000}};
  int changes = 0;
  // Runs once per persist_settings call, before the write, on a copy. The check against s() shows
  // that the state is not touched this early, and the erased count shows that edits made here are
  // stored together with the new settings.
  const auto change = [&](au::Journal& copy) {
    ++changes;
    EXPECT_EQ(copy.settings, next);
    EXPECT_EQ(copy.pending, start.pending);
    EXPECT_EQ(copy.queued, start.queued);
    EXPECT_EQ(copy.cycles, start.cycles);
    EXPECT_EQ(s().journal, start);
    copy.cycles.entries.erase("straddleRules:main");
  };

  foundation::fs::FaultInjectionFileSystem faults;
  // Refuses the first step of the write, after the change has already run on the copy; the edit
  // must then vanish with the copy.
  faults.fail_step(0);
  const auto refused = au::persist_settings(s(), next, change, faults);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), au::kUnableToSaveJournal);
  EXPECT_EQ(s().journal, start);
  EXPECT_EQ(s().revision, revision);
  EXPECT_EQ(slurp(doc()), old_text);

  const auto replaced = au::persist_settings(s(), next, change);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  // Once for the refused call and once for the one that went through.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(*replaced, start.settings);
  au::Journal expected = start;
  expected.settings = next;
  expected.cycles.entries.erase("straddleRules:main");
  EXPECT_EQ(s().journal, expected);
  EXPECT_EQ(s().revision, revision + 1);
  EXPECT_EQ(slurp(doc()), au::serialize_journal(expected));
}

TEST_F(AutomationStore, ResultsForAnotherPlanAreDropped) {
  au::Journal start;
  start.pending = au::Submission{};
  start.pending->plan = plan();
  // Each entry alters one thing in a copy of the stored plan; any such difference, the order of
  // the orders included, makes the results belong to another plan.
  const std::vector<std::pair<const char*, std::function<void(au::Plan&)>>> changes = {
      {"key", [](au::Plan& p) { p.key += "x"; }},
      {"token", [](au::Plan& p) { p.orders[1].token += 1; }},
      {"exchange", [](au::Plan& p) { p.orders[0].exchange = "NFO"; }},
      {"product", [](au::Plan& p) { p.orders[0].product = "MIS"; }},
      {"quantity", [](au::Plan& p) { p.orders[1].quantity = 75; }},
      {"buy", [](au::Plan& p) { p.orders[0].buy = false; }},
      {"exit", [](au::Plan& p) { p.orders[0].exit = false; }},
      {"one order fewer", [](au::Plan& p) { p.orders.pop_back(); }},
      {"one order more", [](au::Plan& p) { p.orders.push_back(order()); }},
      {"orders swapped", [](au::Plan& p) { std::swap(p.orders[0], p.orders[1]); }},
  };
  for (const auto& [name, change] : changes) {
    au::AutomationState st;
    st.account = "AB1234";
    st.document_path = doc();
    st.journal = start;
    au::Submission results;
    results.plan = plan();
    change(results.plan);
    results.pending = {.ids = {"2001"}, .unknown = false};
    results.sources = {{"2001", 0}};
    ASSERT_TRUE(au::persist_submission_results(st, results).has_value()) << name;
    EXPECT_EQ(st.journal, start) << name;
    // The results are dropped, but the write still takes place and counts, from 0 to 1.
    EXPECT_EQ(st.revision, 1u) << name;
    EXPECT_EQ(slurp(doc()), au::serialize_journal(start)) << name;
  }

  // No pending submission: nothing to merge into, still written.
  au::AutomationState st;
  st.account = "AB1234";
  st.document_path = doc();
  au::Submission results;
  results.plan = plan();
  results.pending = {.ids = {"2001"}, .unknown = false};
  ASSERT_TRUE(au::persist_submission_results(st, results).has_value());
  EXPECT_EQ(st.journal, au::Journal{});
  EXPECT_EQ(st.revision, 1u);
  ASSERT_TRUE(au::persist_unknown_outcome(st).has_value());
  EXPECT_EQ(st.journal, au::Journal{});
  EXPECT_EQ(st.revision, 2u);
  EXPECT_EQ(slurp(doc()), au::serialize_journal(au::Journal{}));
}

}  // namespace
