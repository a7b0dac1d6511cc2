/*
 * Checks how the pending intents are saved to the account's file. The journal is changed in memory
 * under the trading mutex, the save is run through a file system that can pause or fail at a
 * chosen step, and the bytes on disk are then compared. Together the tests fix that overlapping
 * saves end with the later state, that a failed save keeps the journal and reports a Fyers text,
 * and that a journal which cannot be serialized leaves the file alone.
 */
#include "fyers-backend/src/execution/journal.h"

#include "broker-core/src/orders/journal.h"
#include "foundation/src/fs/fs_testing.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

using fyers_backend::execution::fyers_save_pending_intents;

// A file that does not exist reads as an empty string, just like an empty one, because the failed
// stream yields no characters.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FyersJournalSave : public FyersRig {
 protected:
  fs::path file() const { return account_dir() / "pending-intents.json"; }
  void put(const std::string& id, nlohmann::json body) {
    std::lock_guard lock(state().trading_mu);
    state().trading.pending_intents.insert_or_assign(id, std::move(body));
  }
  // Returns a copy made under the mutex, so the caller can compare it later without holding the
  // lock.
  broker_core::orders::PendingIntentJournal journal() {
    std::lock_guard lock(state().trading_mu);
    return state().trading.pending_intents;
  }
};

TEST_F(FyersJournalSave, AnEmptyJournalWritesTheTwoBraces) {
  const auto saved = rt_.block_on(fyers_save_pending_intents(state_));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_bytes(file()), "{}");
}

TEST_F(FyersJournalSave, OverlappingSavesLeaveTheLaterStateWhole) {
  put("zq00000000000000000a", {{"qty", 75}});
  foundation::fs::FaultInjectionFileSystem held;
  std::promise<void> reached;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::once_flag once;
  held.on_step([&](std::string_view step) {
    if (step != "append") return;
    // Only the first append stops here. The second save uses the same file system, and its append
    // finds the flag spent and runs on.
    std::call_once(once, [&] {
      reached.set_value();
      released.wait();
    });
  });
  auto first = std::async(std::launch::async,
                          [&] { return rt_.block_on(fyers_save_pending_intents(state_, held)); });
  reached.get_future().wait();
  // The first save is on the disk's side of its lock; the journal moves on meanwhile.
  put("zq00000000000000000b", {{"qty", 25}});
  auto second = std::async(std::launch::async,
                           [&] { return rt_.block_on(fyers_save_pending_intents(state_, held)); });
  // Time for the second save to overtake if nothing held it back. The file still reads as empty
  // afterwards, so neither save has put its result in place.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_bytes(file()), "");
  release.set_value();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  // The second intent was added while the first save was held, so it must be in the final file
  // whichever save wrote last.
  EXPECT_EQ(read_bytes(file()),
            R"({"zq00000000000000000a":{"qty":75},"zq00000000000000000b":{"qty":25}})");
}

TEST_F(FyersJournalSave, AFailedStepNamesFyersAndLosesNothing) {
  put("zq00000000000000000a", {{"qty", 75}});
  std::ofstream(file()) << R"({"zq0":{}})";
  {
    // A leftover from an interrupted save. It must not stop a new one, and it is gone after the
    // save that succeeds.
    std::ofstream side(account_dir() / "pending-intents.pending");
    side << "left over";
  }
  const auto before = journal();
  foundation::fs::FaultInjectionFileSystem faults;
  std::vector<std::string> texts;
  const auto failed = foundation::fs::fail_each_step(
      faults,
      [&] {
        auto saved = rt_.block_on(fyers_save_pending_intents(state_, faults));
        if (!saved) texts.push_back(saved.error());
        return saved.has_value();
      },
      [&](const std::string& step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(journal(), before);
        // The old content must survive a failure at each step but "sync_dir", where the new bytes
        // may already be in place.
        if (step != "sync_dir") EXPECT_EQ(read_bytes(file()), R"({"zq0":{}})");
      });
  EXPECT_TRUE(failed.succeeded);
  // One text for each failed run. The fifth has the wording for the commit, while the first has
  // the one for saving.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts.front(), "Unable to save Fyers pending intents");
  EXPECT_EQ(texts[4], "Unable to commit Fyers pending intents");
  EXPECT_EQ(read_bytes(file()), R"({"zq00000000000000000a":{"qty":75}})");
  EXPECT_FALSE(fs::exists(account_dir() / "pending-intents.pending"));

  // The byte 0xff is not valid UTF-8, so the id cannot be written as JSON. The save fails before
  // the file changes, and the intent stays in memory beside the first, hence the size of 2.
  put("zq\xff", nlohmann::json::object());
  const auto refused = rt_.block_on(fyers_save_pending_intents(state_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Unable to serialize Fyers pending intents");
  EXPECT_EQ(read_bytes(file()), R"({"zq00000000000000000a":{"qty":75}})");
  EXPECT_EQ(journal().size(), 2u);
}

}  // namespace
}  // namespace fyers_test
