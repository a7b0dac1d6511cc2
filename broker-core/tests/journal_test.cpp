/*
 * Tests the journal of pending order intents, a sorted map from id to JSON body: how a start loads
 * it, how it is serialized and saved, and how reviewed ids are checked against a hold. A save
 * writes a side file, syncs it, renames it over the journal and syncs the folder, so the old
 * journal stays whole until the rename. Loading accepts a single JSON object and changes no file;
 * saving refuses a journal that could not be loaded again. The locked save takes its snapshot
 * under the lock and keeps the lock until the file work ends, so two saves never mix.
 */
#include "broker-core/src/orders/journal.h"

#include "foundation/src/fs/fs_testing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::orders {
namespace {

// Replaces the file's contents. Binary mode keeps the bytes exactly as given, and the stream
// closes on return, so the code under test sees the complete file.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A missing file reads as an empty string here, so tests that care about absence ask `exists`
// instead.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// For a read that fails. Bytes that were read but are not a journal get the longer text below,
// which asks for a review of the order book.
constexpr const char* kCannotRead = "Dhan pending intent journal cannot be read";

// The start text of bytes that are not one JSON object, for each broker's name.
const std::vector<std::pair<std::string, std::string>> kUnreadableTexts = {
    {"Dhan",
     "Dhan pending intent journal is unreadable. Review your Dhan order book before restoring "
     "this file."},
    {"Fyers",
     "Fyers pending intent journal is unreadable. Review your Fyers order book before restoring "
     "this file."},
};

TEST(PendingIntentJournalLoad, FileContentsGiveTheJournalOrTheStartText) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    // Ids come back in key order, not file order: the file that lists b before a loads as a, b.
    std::vector<std::string> ids;         // the ids loaded, in order
    bool unreadable;
  };
  // A missing file is an empty journal, but an empty file is refused, since no save writes one:
  // the smallest journal is two characters. The random bytes contain a zero, so their length of 9
  // is passed along; without it the string would end at that zero.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, false},
      {"empty object", "{}", {}, false},
      {"bodies", R"({"b":{"qty":1},"a":{"qty":2}})", {"a", "b"}, false},
      {"values taken as they are", R"({"x":1,"y":null})", {"x", "y"}, false},
      {"blanks around", " \n{\"a\":[]}\n", {"a"}, false},
      {"array", "[]", {}, true},
      {"array of bodies", R"([{"qty":1}])", {}, true},
      {"number", "1", {}, true},
      {"broken", R"({"a":)", {}, true},
      {"cut off mid-object", R"({"a":{"qty":1},"b":{"qty")", {}, true},
      {"random bytes", std::string("\x8f\x01\xfe{\x00\x7f\"q\xc3", 9), {}, true},
      {"empty file", "", {}, true},
      {"trailing text", "{} x", {}, true},
      {"repeated member", R"({"a":1,"a":2})", {}, true},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", {}, true},
  };
  // The whole table runs for both brokers, because the outcome must not depend on the name, while
  // the text must carry it.
  for (const auto& [broker, unreadable_text] : kUnreadableTexts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(broker + ": " + c.name);
      testing_support::TempDir dir;
      const auto file = dir.path() / "pending-intents.json";
      if (c.contents) write_bytes(file, *c.contents);
      const auto loaded = load_pending_intents(dir.path(), broker);
      // Whatever the outcome, the file is left as it was.
      if (c.contents) {
        EXPECT_EQ(read_bytes(file), *c.contents);
      } else {
        EXPECT_FALSE(std::filesystem::exists(file));
      }
      if (c.unreadable) {
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), unreadable_text);
        // A refused load has no journal to look into, so the id check is skipped.
        continue;
      }
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      std::vector<std::string> ids;
      for (const auto& [id, body] : *loaded) ids.push_back(id);
      EXPECT_EQ(ids, c.ids);
    }
  }
}

TEST(PendingIntentJournalLoad, KeepsTheBodyAndIgnoresTheSideFile) {
  testing_support::TempDir dir;
  write_bytes(dir.path() / "pending-intents.json", R"({"c1":{"quantity":75,"price":10.5}})");
  // Broken on purpose: if the load looked at the side file at all, it would have something to fail
  // on.
  write_bytes(dir.path() / "pending-intents.pending", "[broken");
  const auto loaded = load_pending_intents(dir.path(), "Fyers");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at("c1"), nlohmann::json::parse(R"({"quantity":75,"price":10.5})"));
}

TEST(PendingIntentJournalLoad, ReadFailureOtherThanMissingStopsTheStartWithTheBrokersName) {
  testing_support::TempDir dir;
  // A directory in the journal's place exists but cannot be read as a file. That must stop the
  // start, where a missing file would count as an empty journal.
  std::filesystem::create_directory(dir.path() / "pending-intents.json");
  const auto loaded = load_pending_intents(dir.path(), "Dhan");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), kCannotRead);
  const auto fyers = load_pending_intents(dir.path(), "Fyers");
  ASSERT_FALSE(fyers.has_value());
  EXPECT_EQ(fyers.error(), "Fyers pending intent journal cannot be read");
  EXPECT_EQ(journal_unreadable_text("Fyers"),
            "Fyers pending intent journal is unreadable. Review your Fyers order book before "
            "restoring this file.");
}

TEST(PendingIntentJournalWrite, CompactInByteOrderAndReadsBack) {
  EXPECT_EQ(serialize_pending_intents({}), "{}");
  PendingIntentJournal journal;
  journal.emplace("\xc3\xa9-late", nlohmann::json::object({{"z", 1}, {"a", 2.0}}));
  journal.emplace("Zed", nlohmann::json(1));
  journal.emplace("abc", nlohmann::json::array({1, "x"}));
  // Keys sort by byte value: Z is 0x5a, a is 0x61 and the accented letter starts with 0xc3. The
  // float keeps its form as 2.0.
  const std::string text = serialize_pending_intents(journal);
  // Upper case before lower case, a byte above 0x7f after both; members of a body sorted too.
  EXPECT_EQ(text, "{\"Zed\":1,\"abc\":[1,\"x\"],\"\xc3\xa9-late\":{\"a\":2.0,\"z\":1}}");
  testing_support::TempDir dir;
  write_bytes(pending_intents_path(dir.path()), text);
  const auto loaded = load_pending_intents(dir.path(), "Dhan");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // nlohmann compares 2 and 2.0 as equal, so this shows that the values survive, while the text
  // check above fixes how the numbers are written.
  EXPECT_EQ(*loaded, journal);
}

TEST(PendingIntentJournalWrite, ABodyHeldAsItsTextIsWrittenAsThatText) {
  const nlohmann::json body =
      nlohmann::json::object({{"qty", 75}, {"limitPrice", 101.5}, {"tag", "\xc3\xa9"}});
  PendingIntentJournal built;
  built.emplace("zq0002", body);
  built.emplace("zq0001", nlohmann::json::object({{"qty", 50}}));
  PendingIntentJournal written = built;
  // The same body, now held as text that is already serialized. The other entry stays a parsed
  // object, so both forms meet in one journal.
  written["zq0002"] = foundation::json::embed_record_text(foundation::json::write(body));
  const auto text = serialize_pending_intents_checked(written, "Dhan");
  ASSERT_TRUE(text.has_value()) << text.error();
  // How a body is held must not show in the file: both journals give the same bytes.
  EXPECT_EQ(*text, serialize_pending_intents(built));
  EXPECT_EQ(*text,
            "{\"zq0001\":{\"qty\":50},\"zq0002\":{\"limitPrice\":101.5,\"qty\":75,\"tag\":"
            "\"\xc3\xa9\"}}");
  testing_support::TempDir dir;
  ASSERT_TRUE(save_pending_intents(dir.path(), "Dhan", written).has_value());
  const auto loaded = load_pending_intents(dir.path(), "Dhan");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Loading parses the file, so the result is compared with the parsed bodies in `built`.
  EXPECT_EQ(*loaded, built);
}

// Inserted out of key order, so that a saved file also shows the sorting. Each call builds a new
// journal, which lets a test compare one it passed to a save with an untouched copy.
PendingIntentJournal two_intents() {
  PendingIntentJournal journal;
  journal.emplace("zq0002", nlohmann::json::object({{"qty", 75}, {"limitPrice", 101.5}}));
  journal.emplace("cancel-1-ab", nlohmann::json::object({{"operation", "DELETE"}, {"id", "1"}}));
  return journal;
}

TEST(PendingIntentJournalSave, WritesTheWholeJournalOverAnySideFileLeftBehind) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "pending-intents.json";
  const auto side = dir.path() / "pending-intents.pending";
  // The first save finds no journal in the folder and must create it, even when there is nothing
  // to hold.
  ASSERT_TRUE(save_pending_intents(dir.path(), "Fyers", {}).has_value());
  EXPECT_EQ(read_bytes(file), "{}");
  // Longer leftovers or odd bytes in the side file must not reach the journal; the next save
  // starts that file afresh.
  write_bytes(side, "left from a failed save");
  const PendingIntentJournal journal = two_intents();
  ASSERT_TRUE(save_pending_intents(dir.path(), "Fyers", journal).has_value());
  EXPECT_EQ(
      read_bytes(file),
      R"({"cancel-1-ab":{"id":"1","operation":"DELETE"},"zq0002":{"limitPrice":101.5,"qty":75}})");
  // The rename moved the side file onto the journal, so nothing is left under its old name.
  EXPECT_FALSE(std::filesystem::exists(side));
  EXPECT_EQ(journal, two_intents());
}

TEST(PendingIntentJournalSave, EveryFailedStepHasItsTextAndLosesNothing) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "pending-intents.json";
  const std::string old_text = R"({"zq0001":{"qty":50}})";
  write_bytes(file, old_text);
  const PendingIntentJournal journal = two_intents();
  const std::string new_text = serialize_pending_intents(journal);
  foundation::fs::FaultInjectionFileSystem faults;
  std::vector<std::string> texts;
  // Repeats the save with the failure one step further on each time, until a save goes through.
  // The first callback runs a save and tells whether it succeeded; the second checks the folder
  // after each failure.
  const auto failed = foundation::fs::fail_each_step(
      faults,
      [&] {
        auto saved = save_pending_intents(dir.path(), "Dhan", journal, faults);
        if (!saved) texts.push_back(saved.error());
        return saved.has_value();
      },
      [&](const std::string& step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(journal, two_intents());
        // Before the rename the old journal stands whole; a failed folder sync comes after it.
        EXPECT_EQ(read_bytes(file), step == "sync_dir" ? new_text : old_text);
        // Puts the starting state back for the next round. After a failed folder sync the new text
        // stays, and the last save writes the same bytes over it.
        if (step != "sync_dir") write_bytes(file, old_text);
      });
  EXPECT_TRUE(failed.succeeded);
  EXPECT_EQ(failed.names,
            (std::vector<std::string>{"open", "append", "sync", "close", "rename", "sync_dir"}));
  // One text per failed step, in step order. The first four concern the side file and say save;
  // the rename and the folder sync say commit, as the journal itself is then being replaced.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "Unable to save Dhan pending intents", "Unable to save Dhan pending intents",
                "Unable to save Dhan pending intents", "Unable to save Dhan pending intents",
                "Unable to commit Dhan pending intents", "Unable to commit Dhan pending intents"}));
  EXPECT_EQ(read_bytes(file), new_text);
}

TEST(PendingIntentJournalSave, AJournalThatWouldNotReadBackIsNotWritten) {
  struct Case {
    const char* name;
    PendingIntentJournal journal;
  };
  std::vector<Case> cases(5);
  cases[0] = {"an id that is not UTF-8", {{"zq\xff", nlohmann::json::object()}}};
  cases[1] = {"a text that is not UTF-8", {{"zq1", nlohmann::json("\xc3")}}};
  // JSON has no way to write NaN, so the price could not come back as it was.
  cases[2] = {"a price that is not finite",
              {{"zq1", nlohmann::json::object({{"limitPrice", std::nan("")}})}}};
  // An embedded text is written out as it stands, so its bytes need the same check as ordinary
  // strings.
  cases[3] = {"a body written as text that is not UTF-8",
              {{"zq1", foundation::json::embed_record_text("{\"qty\":\"\xc3\"}")}}};
  // The two bytes spell an empty object, yet this is a plain binary value and not a text made by
  // `embed_record_text`, so it must not pass for one.
  cases[4] = {"binary data",
              {{"zq1", nlohmann::json::binary(std::vector<std::uint8_t>{'{', '}'}, 7)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto file = dir.path() / "pending-intents.json";
    write_bytes(file, "{}");
    foundation::fs::FaultInjectionFileSystem faults;
    const auto saved = save_pending_intents(dir.path(), "Fyers", c.journal, faults);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Unable to serialize Fyers pending intents");
    // No file step was taken: the refusal comes before the side file is even opened, so the old
    // journal is not at risk.
    EXPECT_EQ(faults.steps(), 0);
    EXPECT_EQ(read_bytes(file), "{}");
  }
}

// Exactly the journals the start could not read back are refused: around the reader's nesting
// limit each depth is either saved and loaded as it was, or refused and would not have loaded.
TEST(PendingIntentJournalSave, NestingIsRefusedExactlyWhereTheReaderRefusesIt) {
  // Both counters must end above zero, which proves that the depths tried lie on both sides of the
  // limit.
  int saved_depths = 0;
  int refused_depths = 0;
  for (int depth = 120; depth <= 132; ++depth) {
    SCOPED_TRACE(depth);
    nlohmann::json body = 1;
    // Wraps the value once per round, so a depth of 3 gives [[[1]]]. `array` is spelled out
    // because bare braces around a single json value may copy it instead of wrapping it. In the
    // file, the journal's own object adds one more level.
    for (int i = 0; i < depth; ++i) body = nlohmann::json::array({body});
    const PendingIntentJournal journal = {{"zq1", body}};
    testing_support::TempDir dir;
    const auto saved = save_pending_intents(dir.path(), "Dhan", journal);
    if (saved) {
      ++saved_depths;
      const auto loaded = load_pending_intents(dir.path(), "Dhan");
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(*loaded, journal);
      continue;
    }
    ++refused_depths;
    EXPECT_EQ(saved.error(), "Unable to serialize Dhan pending intents");
    // The unchecked serializer still writes the refused journal, so the loader can be shown to
    // reject the same depth.
    write_bytes(pending_intents_path(dir.path()), serialize_pending_intents(journal));
    EXPECT_FALSE(load_pending_intents(dir.path(), "Dhan").has_value());
  }
  EXPECT_GT(saved_depths, 0);
  EXPECT_GT(refused_depths, 0);
  // Here the binary value sits inside a body, so the check has to go through the members and not
  // just the top value.
  const PendingIntentJournal binary = {
      {"zq1", nlohmann::json::object({{"b", nlohmann::json::binary({1, 2})}})}};
  EXPECT_EQ(serialize_pending_intents_checked(binary, "Fyers").error(),
            "Unable to serialize Fyers pending intents");
}

// The save of a running back end: the lock, the snapshot under it, the file work on the pool.
namespace rt = foundation::runtime;

// Keeps one runtime and one lock across several saves, so a lock that an earlier save failed to
// release would show up in the next.
struct LockedSave {
  rt::Runtime runtime{2};
  rt::AsyncMutex write_lock;

  std::expected<void, std::string> save(
      const std::filesystem::path& folder, const std::string& broker, PendingIntentJournal journal,
      foundation::fs::FileSystem& fs = foundation::fs::real_file_system()) {
    // The snapshot owns copies of the journal and the name, as it is called later, once the lock
    // is held.
    PendingIntentsSnapshot snapshot = [journal, broker] {
      return serialize_pending_intents_checked(journal, broker);
    };
    // Blocks until the save is over, so the references to the folder, the name and the file system
    // stay valid throughout.
    return runtime.block_on(
        save_pending_intents_locked(folder, broker, std::move(snapshot), write_lock, fs));
  }
};

TEST(PendingIntentJournalLockedSave, WritesCompactSortedAndEmptyAsTwoCharacters) {
  for (const std::string broker : {"Dhan", "Fyers"}) {
    SCOPED_TRACE(broker);
    LockedSave s;
    testing_support::TempDir dir;
    const auto file = dir.path() / "pending-intents.json";
    ASSERT_TRUE(s.save(dir.path(), broker, {}).has_value());
    EXPECT_EQ(read_bytes(file), "{}");
    ASSERT_TRUE(s.save(dir.path(), broker, two_intents()).has_value());
    EXPECT_EQ(
        read_bytes(file),
        R"({"cancel-1-ab":{"id":"1","operation":"DELETE"},"zq0002":{"limitPrice":101.5,"qty":75}})");
    // The save has returned, so its lock must be free again for the next one.
    EXPECT_FALSE(s.write_lock.is_locked());
  }
}

TEST(PendingIntentJournalLockedSave, EveryFailedStepHasTheBrokersTextAndKeepsTheOldJournal) {
  struct Case {
    std::string broker;
    std::string save_text;
    std::string commit_text;
  };
  const std::vector<Case> cases = {
      {"Dhan", "Unable to save Dhan pending intents", "Unable to commit Dhan pending intents"},
      {"Fyers", "Unable to save Fyers pending intents", "Unable to commit Fyers pending intents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker);
    LockedSave s;
    testing_support::TempDir dir;
    const auto file = dir.path() / "pending-intents.json";
    const std::string old_text = R"({"zq0001":{"qty":50}})";
    write_bytes(file, old_text);
    const std::string new_text = serialize_pending_intents(two_intents());
    foundation::fs::FaultInjectionFileSystem faults;
    std::vector<std::string> texts;
    const auto failed = foundation::fs::fail_each_step(
        faults,
        [&] {
          auto saved = s.save(dir.path(), c.broker, two_intents(), faults);
          if (!saved) texts.push_back(saved.error());
          return saved.has_value();
        },
        [&](const std::string& step) {
          SCOPED_TRACE(step);
          // A failure at any step must give the lock back, or every later save would wait for
          // good.
          EXPECT_FALSE(s.write_lock.is_locked());
          EXPECT_EQ(read_bytes(file), step == "sync_dir" ? new_text : old_text);
          if (step != "sync_dir") {
            // What the next start reads: the old journal, whole.
            const auto loaded = load_pending_intents(dir.path(), c.broker);
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(loaded->size(), 1u);
            EXPECT_TRUE(loaded->contains("zq0001"));
          }
          // Restored after every step, the folder sync included, so the last, successful save also
          // has an old journal to replace.
          write_bytes(file, old_text);
        });
    EXPECT_TRUE(failed.succeeded);
    EXPECT_EQ(failed.names,
              (std::vector<std::string>{"open", "append", "sync", "close", "rename", "sync_dir"}));
    EXPECT_EQ(texts, (std::vector<std::string>{c.save_text, c.save_text, c.save_text, c.save_text,
                                               c.commit_text, c.commit_text}));
    EXPECT_EQ(read_bytes(file), new_text);

    // The id is not valid UTF-8, so this save stops at serializing and the file keeps what the
    // last good save wrote.
    PendingIntentJournal unwritable = {{"zq\xff", nlohmann::json::object()}};
    const auto refused = s.save(dir.path(), c.broker, unwritable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Unable to serialize " + c.broker + " pending intents");
    EXPECT_EQ(read_bytes(file), new_text);
  }
}

TEST(PendingIntentJournalLockedSave, ASideFileLeftByAnInterruptedSaveIsIgnoredThenReplaced) {
  LockedSave s;
  testing_support::TempDir dir;
  const auto file = dir.path() / "pending-intents.json";
  const auto side = dir.path() / "pending-intents.pending";
  write_bytes(file, R"({"zq0001":{"qty":50}})");
  // Cut off in the middle of a key, as a save that stopped partway would leave it.
  write_bytes(side, R"({"zq0001":{"qt)");
  const auto loaded = load_pending_intents(dir.path(), "Dhan");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->size(), 1u);
  // Loading does not tidy up: the side file keeps its bytes until a save replaces it.
  EXPECT_EQ(read_bytes(side), R"({"zq0001":{"qt)");
  ASSERT_TRUE(s.save(dir.path(), "Dhan", two_intents()).has_value());
  EXPECT_FALSE(std::filesystem::exists(side));
  EXPECT_EQ(read_bytes(file), serialize_pending_intents(two_intents()));
}

// Holds the first save in the middle of its write until released, and counts the snapshots taken.
struct HeldWrite {
  foundation::fs::FaultInjectionFileSystem faults;
  // Two signals in opposite directions: the save sets `entered` when it reaches its first append,
  // and the test sets `release` to let it go on.
  std::promise<void> entered;
  std::promise<void> release;
  // Declared after `release`, because its initializer takes that promise's future.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> appends{0};
  // Snapshots are taken on runtime threads while the test thread counts them.
  std::mutex taken_mutex;
  std::vector<PendingIntentJournal> taken;  // the snapshots, in the order they were taken

  int snapshots() {
    std::lock_guard lock(taken_mutex);
    return static_cast<int>(taken.size());
  }

  HeldWrite() {
    // The hook keeps a pointer to this object, so the object must stay in place and outlive the
    // saves that use it.
    faults.on_step([this](std::string_view name) {
      // Just the first append sees 0 and stops here. Later ones pass straight through, which also
      // keeps `entered` from being set twice, as a promise would throw on that.
      if (name == "append" && appends.fetch_add(1) == 0) {
        entered.set_value();
        released.wait();
      }
    });
  }
  // The journal is recorded when the snapshot is called, not when it is made, so `taken` shows
  // which saves have got past the lock.
  PendingIntentsSnapshot snapshot_of(PendingIntentJournal journal) {
    return [this, journal] {
      std::lock_guard lock(taken_mutex);
      taken.push_back(journal);
      return serialize_pending_intents_checked(journal, "Dhan");
    };
  }
  std::vector<std::string> step_names() const {
    std::vector<std::string> names;
    for (const auto& step : faults.log()) names.push_back(step.name);
    return names;
  }
};

// Two runs of the same six steps, one after the other. If the saves overlapped, their steps would
// mix and the log would differ.
const std::vector<std::string> kTwoWholeSaves = {"open",   "append",   "sync",   "close",
                                                 "rename", "sync_dir", "open",   "append",
                                                 "sync",   "close",    "rename", "sync_dir"};

TEST(PendingIntentJournalLockedSave, TwoSavesStartedTogetherNeverOverlap) {
  LockedSave s;
  testing_support::TempDir dir;
  HeldWrite held;
  // The two journals differ, so the file shows whose snapshot was written last.
  PendingIntentJournal first = {{"zq0001", nlohmann::json::object({{"qty", 1}})}};
  PendingIntentJournal second = two_intents();
  auto one = rt::spawn(s.runtime.executor(),
                       save_pending_intents_locked(dir.path(), "Dhan", held.snapshot_of(first),
                                                   s.write_lock, held.faults));
  auto two = rt::spawn(s.runtime.executor(),
                       save_pending_intents_locked(dir.path(), "Dhan", held.snapshot_of(second),
                                                   s.write_lock, held.faults));
  // From here on the first save is known to be stopped inside its write, with the lock held.
  held.entered.get_future().wait();
  // The second save waits for the lock and has not even taken its snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause gave the second save time to go too far; a count of 2 would mean that it took its
  // snapshot without waiting for the lock.
  EXPECT_EQ(held.snapshots(), 1);
  // The hook runs before its step is logged: the first save is inside its first append.
  EXPECT_EQ(held.step_names(), (std::vector<std::string>{"open"}));
  // Must come before the joins: the held save cannot end without it, and the second waits behind
  // it.
  held.release.set_value();
  const auto one_done = s.runtime.block_on(one.join());
  const auto two_done = s.runtime.block_on(two.join());
  ASSERT_TRUE(one_done.has_value() && one_done->has_value());
  ASSERT_TRUE(two_done.has_value() && two_done->has_value());
  EXPECT_EQ(held.step_names(), kTwoWholeSaves);
  // Whichever save took the lock second took its snapshot after the first had ended, and that
  // snapshot is what stays.
  ASSERT_EQ(held.snapshots(), 2);
  // Both saves are joined, so `taken` can be read without its mutex.
  EXPECT_NE(held.taken[0], held.taken[1]);
  EXPECT_EQ(read_bytes(dir.path() / "pending-intents.json"),
            serialize_pending_intents(held.taken[1]));
}

TEST(PendingIntentJournalLockedSave, AnAbortedSaveKeepsTheLockUntilItsFileWorkEnds) {
  LockedSave s;
  testing_support::TempDir dir;
  HeldWrite held;
  auto one = rt::spawn(s.runtime.executor(),
                       save_pending_intents_locked(dir.path(), "Fyers", held.snapshot_of({}),
                                                   s.write_lock, held.faults));
  held.entered.get_future().wait();
  // Aborts the task that awaits the save. The write itself is blocked in the hook and cannot be
  // interrupted there.
  one.abort();
  const auto aborted = s.runtime.block_on(one.join());
  EXPECT_FALSE(aborted.has_value());
  // The awaiting task is gone; the side file is still being written, so the lock stays held.
  EXPECT_TRUE(s.write_lock.is_locked());
  // Starts while the lock belongs to file work that no task awaits any more. Without that lock
  // both saves would write the same side file at once.
  auto two =
      rt::spawn(s.runtime.executor(),
                save_pending_intents_locked(dir.path(), "Fyers", held.snapshot_of(two_intents()),
                                            s.write_lock, held.faults));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still the aborted save's snapshot alone: the new save is waiting.
  EXPECT_EQ(held.snapshots(), 1);
  held.release.set_value();
  const auto two_done = s.runtime.block_on(two.join());
  ASSERT_TRUE(two_done.has_value() && two_done->has_value());
  // The aborted save went through all six of its steps, and the second began after its last one.
  EXPECT_EQ(held.step_names(), kTwoWholeSaves);
  // The aborted save wrote an empty journal first, and the later save replaced it.
  EXPECT_EQ(read_bytes(dir.path() / "pending-intents.json"),
            serialize_pending_intents(two_intents()));
  EXPECT_FALSE(s.write_lock.is_locked());
}

TEST(ReviewedCorrelationIds, TextsInOrderAndAnythingElseRefusedWithTheBrokersText) {
  struct Case {
    const char* name;
    const char* reviewed;
    std::vector<std::string> ids;  // when accepted
    bool refused;
  };
  // One wrong item refuses the whole list: a text followed by 7 gives an error, not the text
  // alone. In an accepted list the order, the repeats and even an empty text stay as sent.
  const std::vector<Case> cases = {
      {"empty", "[]", {}, false},
      {"texts in order", R"(["zq2","zq1","zq2",""])", {"zq2", "zq1", "zq2", ""}, false},
      {"a text then a number", R"(["zq1",7])", {}, true},
      {"null", R"([null])", {}, true},
      {"an object", R"([{"id":"zq1"}])", {}, true},
      {"not an array", R"("zq1")", {}, true},
  };
  for (const std::string broker : {"Dhan", "Fyers"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(broker + ": " + c.name);
      const auto ids = reviewed_correlation_ids(nlohmann::json::parse(c.reviewed), broker);
      if (c.refused) {
        ASSERT_FALSE(ids.has_value());
        // The text names the broker but not the offending item, so the same words serve a bad item
        // and a value that is no array.
        EXPECT_EQ(ids.error(), broker == "Dhan" ? "Invalid reviewed Dhan correlation ID"
                                                : "Invalid reviewed Fyers correlation ID");
        continue;
      }
      ASSERT_TRUE(ids.has_value()) << ids.error();
      EXPECT_EQ(*ids, c.ids);
    }
  }
}

TEST(ReviewCoversHold, EveryHeldIdMustBeReviewed) {
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::vector<std::string> reviewed;
    bool covered;
  };
  // The check runs one way, from held to reviewed. Held a, b against reviewed c, b, a, a is
  // covered, as extras, order and repeats do not matter; against a alone it is not, because b was
  // never reviewed. With nothing held, any review covers it.
  const std::vector<Case> cases = {
      {"no hold, no review", {}, {}, true},
      {"no hold, ids reviewed", {}, {"zq1"}, true},
      {"a hold, no review", {"a"}, {}, false},
      {"one of two reviewed", {"a", "b"}, {"a"}, false},
      {"both and one more", {"a", "b"}, {"c", "b", "a", "a"}, true},
      {"the empty id", {""}, {""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review_covers_hold(c.held, c.reviewed), c.covered);
  }
  // The text for a hold that no longer matches what was reviewed; it sends the user back to look
  // at the new orders.
  EXPECT_EQ(hold_changed_text("Fyers"),
            "The Fyers uncertain order hold changed. Refresh and review the new orders before "
            "clearing it.");
}

}  // namespace
}  // namespace broker_core::orders
