#include "broker-core/src/orders/journal.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace broker_core::orders {
namespace {

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

constexpr const char* kCannotRead = "Dhan pending intent journal cannot be read";
constexpr const char* kUnreadable =
    "Dhan pending intent journal is unreadable. Review your Dhan order book before restoring "
    "this file.";

TEST(PendingIntentJournalLoad, FileContentsGiveTheJournalOrTheStartText) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    std::vector<std::string> ids;         // the ids loaded, in order
    const char* error;                    // nullptr: loads
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, nullptr},
      {"empty object", "{}", {}, nullptr},
      {"bodies", R"({"b":{"qty":1},"a":{"qty":2}})", {"a", "b"}, nullptr},
      {"values taken as they are", R"({"x":1,"y":null})", {"x", "y"}, nullptr},
      {"blanks around", " \n{\"a\":[]}\n", {"a"}, nullptr},
      {"array", "[]", {}, kUnreadable},
      {"number", "1", {}, kUnreadable},
      {"broken", R"({"a":)", {}, kUnreadable},
      {"empty file", "", {}, kUnreadable},
      {"trailing text", "{} x", {}, kUnreadable},
      {"repeated member", R"({"a":1,"a":2})", {}, kUnreadable},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", {}, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    if (c.contents) write_bytes(dir.path() / "pending-intents.json", *c.contents);
    const auto loaded = load_pending_intents(dir.path(), "Dhan");
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    std::vector<std::string> ids;
    for (const auto& [id, body] : *loaded) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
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

}  // namespace
}  // namespace broker_core::orders
