#include "broker-core/src/orders/journal.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace broker_core::orders
