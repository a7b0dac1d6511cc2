#include "broker-core/src/orders/journal.h"

#include "foundation/src/fs/fs_testing.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace broker_core::orders {
namespace {

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    std::vector<std::string> ids;         // the ids loaded, in order
    bool unreadable;
  };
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
  write_bytes(dir.path() / "pending-intents.pending", "[broken");
  const auto loaded = load_pending_intents(dir.path(), "Fyers");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at("c1"), nlohmann::json::parse(R"({"quantity":75,"price":10.5})"));
}

TEST(PendingIntentJournalLoad, ReadFailureOtherThanMissingStopsTheStartWithTheBrokersName) {
  testing_support::TempDir dir;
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
  const std::string text = serialize_pending_intents(journal);
  // Upper case before lower case, a byte above 0x7f after both; members of a body sorted too.
  EXPECT_EQ(text, "{\"Zed\":1,\"abc\":[1,\"x\"],\"\xc3\xa9-late\":{\"a\":2.0,\"z\":1}}");
  testing_support::TempDir dir;
  write_bytes(pending_intents_path(dir.path()), text);
  const auto loaded = load_pending_intents(dir.path(), "Dhan");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, journal);
}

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
  ASSERT_TRUE(save_pending_intents(dir.path(), "Fyers", {}).has_value());
  EXPECT_EQ(read_bytes(file), "{}");
  write_bytes(side, "left from a failed save");
  const PendingIntentJournal journal = two_intents();
  ASSERT_TRUE(save_pending_intents(dir.path(), "Fyers", journal).has_value());
  EXPECT_EQ(
      read_bytes(file),
      R"({"cancel-1-ab":{"id":"1","operation":"DELETE"},"zq0002":{"limitPrice":101.5,"qty":75}})");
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
        if (step != "sync_dir") write_bytes(file, old_text);
      });
  EXPECT_TRUE(failed.succeeded);
  EXPECT_EQ(failed.names,
            (std::vector<std::string>{"open", "append", "sync", "close", "rename", "sync_dir"}));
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
  std::vector<Case> cases(3);
  cases[0] = {"an id that is not UTF-8", {{"zq\xff", nlohmann::json::object()}}};
  cases[1] = {"a text that is not UTF-8", {{"zq1", nlohmann::json("\xc3")}}};
  cases[2] = {"a price that is not finite",
              {{"zq1", nlohmann::json::object({{"limitPrice", std::nan("")}})}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto file = dir.path() / "pending-intents.json";
    write_bytes(file, "{}");
    foundation::fs::FaultInjectionFileSystem faults;
    const auto saved = save_pending_intents(dir.path(), "Fyers", c.journal, faults);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Unable to serialize Fyers pending intents");
    EXPECT_EQ(faults.steps(), 0);
    EXPECT_EQ(read_bytes(file), "{}");
  }
}

}  // namespace
}  // namespace broker_core::orders
