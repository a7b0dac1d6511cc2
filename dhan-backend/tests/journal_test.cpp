/*
 * Saves the rig's pending intents to a real file and compares the bytes on disk, then reads lists
 * of correlation IDs. The save test is one sequence: an empty book, a book of two intents, then
 * two saves with an injected fault that must leave the second save's bytes in place. The intents
 * sit in shared state under trading_mutex, which the test takes to change them and releases before
 * it runs a save.
 */
#include "dhan-backend/src/state/journal.h"
#include "book_rig.h"
#include "foundation/src/fs/fs_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace dhan_backend::state {
namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty string, which differs from the {} of an empty
// book.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DhanSavePendingIntents, WritesTheBooksJournalWithTheDhanTexts) {
  tests::BookRig rig;
  foundation::runtime::Runtime runtime{2};
  const auto folder = rig.state->settings().data_dir;
  std::filesystem::create_directories(folder);
  const auto file = folder / "pending-intents.json";

  ASSERT_TRUE(runtime.block_on(dhan_save_pending_intents(rig.state)).has_value());
  EXPECT_EQ(read_bytes(file), "{}");
  {
    std::lock_guard trading_lock(rig.state->trading_mutex);
    rig.state->book.pending_intents.emplace(
        "zq0000000000000000000000000002",
        json::parse(R"({"validity":"DAY","afterMarketOrder":false,"quantity":75})"));
    rig.state->book.pending_intents.emplace("zq0000000000000000000000000001", json(1));
  }
  // Keys come out ascending at both levels, though the one ending in 2 was added first, and
  // without spaces or a final newline.
  const std::string saved =
      R"({"zq0000000000000000000000000001":1,"zq0000000000000000000000000002":)"
      R"({"afterMarketOrder":false,"quantity":75,"validity":"DAY"}})";
  ASSERT_TRUE(runtime.block_on(dhan_save_pending_intents(rig.state)).has_value());
  EXPECT_EQ(read_bytes(file), saved);

  // A failed rename: its text, and the file as it was.
  {
    std::lock_guard trading_lock(rig.state->trading_mutex);
    // A save that got through would now write {}, so the old bytes show that the fault left the
    // file alone.
    rig.state->book.pending_intents.clear();
  }
  foundation::fs::FaultInjectionFileSystem faults;
  // Steps count from 0: step 4 is the fifth, which the log below names as the rename.
  faults.fail_step(4);
  const auto failed = runtime.block_on(dhan_save_pending_intents(rig.state, faults));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Unable to commit Dhan pending intents");
  EXPECT_EQ(faults.log().at(4).name, "rename");
  EXPECT_EQ(read_bytes(file), saved);
  EXPECT_FALSE(rig.state->journal_write_lock.is_locked());

  faults.reset();
  faults.fail_step(0);
  const auto unsaved = runtime.block_on(dhan_save_pending_intents(rig.state, faults));
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error(), "Unable to save Dhan pending intents");
  EXPECT_EQ(read_bytes(file), saved);
}

TEST(DhanReviewedCorrelationIds, TextsInOrderElseTheDhanText) {
  EXPECT_EQ(dhan_reviewed_correlation_ids(json::array()).value(), std::vector<std::string>{});
  EXPECT_EQ(dhan_reviewed_correlation_ids(json::parse(R"(["b","a"])")).value(),
            (std::vector<std::string>{"b", "a"}));
  // One element that is not a string refuses the whole list, the valid "a" included.
  const auto refused = dhan_reviewed_correlation_ids(json::parse(R"(["a",1])"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Invalid reviewed Dhan correlation ID");
}

}  // namespace
}  // namespace dhan_backend::state
