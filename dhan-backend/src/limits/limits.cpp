/*
 * Delays or refuses requests by looking back over the instants of earlier admissions. Reads go
 * from a path to one or two buckets, and orders go through a single queue that adds a count per
 * modification key and a slot from the shared limiter. Both paths prune the list, compute the
 * earliest admissible moment, sleep until then and look again, recording an instant only once
 * admitted. The gate functions hold no state: the expectation returned at entry has to be carried
 * by the caller to the dispatch check.
 */
#include "dhan-backend/src/limits/limits.h"

#include "foundation/src/runtime/select.h"

#include <algorithm>
#include <array>
#include <utility>

namespace dhan_backend::limits {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

namespace {

constexpr std::array<Limit, 1> kChainTable{{{3s, 1}}};
constexpr std::array<Limit, 2> kDataTable{{{1s, 5}, {86400s, 100000}}};
constexpr std::array<Limit, 1> kQuoteTable{{{1s, 1}}};
constexpr std::array<Limit, 1> kDefaultTable{{{1s, 20}}};
constexpr std::array<Limit, 3> kOrderWindows{{{60s, 250}, {3600s, 1000}, {86400s, 7000}}};

// The age of `at` seen from `now`; an instant ahead has age 0.
rt::Duration age(rt::TimePoint now, rt::TimePoint at) {
  return now > at ? now - at : rt::Duration::zero();
}

// Drops from the front every instant at least `longest` old.
void prune(std::deque<rt::TimePoint>& list, rt::TimePoint now, rt::Duration longest) {
  while (!list.empty() && age(now, list.front()) >= longest) list.pop_front();
}

// The earliest moment the table admits one more request.
rt::TimePoint ready_at(const std::deque<rt::TimePoint>& list, rt::TimePoint now,
                       std::span<const Limit> table) {
  // Each window can only push the moment later, so the result satisfies the whole table at once.
  rt::TimePoint ready = now;
  for (const auto& [window, maximum] : table) {
    // The younger instants are a suffix of the list (oldest first).
    const auto first_recent = std::find_if(list.begin(), list.end(),
                                           [&](rt::TimePoint at) { return age(now, at) < window; });
    const auto n = static_cast<std::size_t>(list.end() - first_recent);
    // A maximum of 0 sets no limit; letting it through would index the end of the list below.
    if (maximum == 0 || n < maximum) continue;
    // Room appears when enough of the oldest recent instants have left the window. With a 1 s
    // window, a maximum of 5 and 7 recent instants, the third oldest decides: once it is 1 s old,
    // 4 remain and one more fits.
    ready = std::max(ready, *(first_recent + static_cast<std::ptrdiff_t>(n - maximum)) + window);
  }
  return ready;
}

rt::Duration longest_window(std::span<const Limit> table) {
  rt::Duration longest = 1s;
  // The 1 s start value serves only an empty table, which admits at once but still needs an age
  // for pruning.
  if (!table.empty()) longest = rt::Duration::zero();
  for (const auto& limit : table) longest = std::max<rt::Duration>(longest, limit.window);
  return longest;
}

rt::Task<bool> sleep_unless_stopped(const DhanLimits& limits, rt::TimePoint until) {
  co_return co_await dhan_sleep_or_stop(limits.clock, until, limits.shutdown);
}

}  // namespace

rt::Task<bool> dhan_sleep_or_stop(std::shared_ptr<const rt::MonotonicClock> clock,
                                  rt::TimePoint until, rt::CancellationToken stop) {
  // Settles an already fired token without starting the race, even when the deadline has passed
  // too.
  if (stop.is_cancelled()) co_return false;
  auto slept = [clock, until](rt::Selection<bool>& s) -> rt::Task<void> {
    co_await clock->sleep_until(until);
    s.finish(true);
  };
  auto stopped = [stop](rt::Selection<bool>& s) -> rt::Task<void> {
    co_await stop.cancelled();
    s.finish(false);
  };
  co_return co_await rt::select_first<bool>(std::move(slept), std::move(stopped));
}

rt::Task<std::expected<void, std::string>> dhan_wait_bucket(const DhanLimits& limits,
                                                            Bucket& bucket,
                                                            std::span<const Limit> table) {
  auto held = co_await bucket.mutex.lock();
  const auto longest = longest_window(table);
  // The clock is read again after each sleep, so the instant recorded is that of admission, not
  // arrival. Under a 3 s window with a maximum of 1, an admission at 10 s makes a caller arriving
  // at 11 s sleep until 13 s; the old entry is then exactly 3 s old, is pruned, and 13 s is
  // recorded.
  for (;;) {
    if (limits.shutdown.is_cancelled()) {
      co_return std::unexpected(std::string(kBucketCancelledText));
    }
    const auto now = limits.clock->now();
    prune(bucket.value, now, longest);
    const auto ready = ready_at(bucket.value, now, table);
    if (ready <= now) {
      bucket.value.push_back(now);
      co_return std::expected<void, std::string>{};
    }
    if (!co_await sleep_unless_stopped(limits, ready)) {
      co_return std::unexpected(std::string(kBucketStoppingText));
    }
  }
}

rt::Task<std::expected<void, std::string>> dhan_wait_path_slot(const DhanLimits& limits,
                                                               std::string path) {
  if (path.starts_with("/optionchain")) {
    // The chain wait comes first, so a request stopped there uses up none of the data bucket's
    // allowance.
    auto chain = co_await dhan_wait_bucket(limits, limits.chain_bucket, kChainTable);
    if (!chain) co_return chain;
    co_return co_await dhan_wait_bucket(limits, limits.data_bucket, kDataTable);
  }
  if (path.starts_with("/charts/")) {
    co_return co_await dhan_wait_bucket(limits, limits.data_bucket, kDataTable);
  }
  if (path.starts_with("/marketfeed/")) {
    co_return co_await dhan_wait_bucket(limits, limits.quote_bucket, kQuoteTable);
  }
  co_return co_await dhan_wait_bucket(limits, limits.default_bucket, kDefaultTable);
}

rt::Task<std::expected<void, std::string>> dhan_admit_order(
    const DhanLimits& limits, std::optional<std::string> modification_key) {
  if (limits.shutdown.is_cancelled()) co_return std::unexpected(std::string(kQueueStoppedText));
  // Held to the end of the function, slot wait included, so the checks made below still hold when
  // the admission is recorded.
  auto held = co_await limits.order_queue.mutex.lock();
  auto& queue = limits.order_queue.value;
  if (modification_key) {
    const auto counted = queue.modification_counts.find(*modification_key);
    // A stored count of 24 lets the 25th request through, and the next is refused. Counts have no
    // window: time passing does not lower them.
    if (counted != queue.modification_counts.end() && counted->second >= kModificationsPerOrder) {
      co_return std::unexpected(std::string(kModificationLimitText));
    }
  }
  for (;;) {
    const auto now = limits.clock->now();
    // Must stay at least as long as the longest order window, or entries that window still counts
    // would be dropped.
    prune(queue.order_times, now, 86400s);
    const auto ready = ready_at(queue.order_times, now, kOrderWindows);
    if (ready <= now) break;
    if (!co_await sleep_unless_stopped(limits, ready)) {
      co_return std::unexpected(std::string(kQueueSleepStoppedText));
    }
  }
  // The slot, raced against the back end's token (the limiter watches the front door's).
  enum class Slot { Granted, Stopped, FrontDoorStopping };
  auto limiter = limits.order_slot_limiter;
  auto token = limits.shutdown;
  auto granted = [limiter](rt::Selection<Slot>& s) -> rt::Task<void> {
    // Claims before the grant is recorded, so a lost race records nothing.
    auto slot = co_await broker_core::limiter::acquire_rate_slot(limiter);
    s.finish(slot ? Slot::Granted : Slot::FrontDoorStopping);
  };
  auto stopped = [token](rt::Selection<Slot>& s) -> rt::Task<void> {
    co_await token.cancelled();
    s.finish(Slot::Stopped);
  };
  // A token that has already fired is caught before the race, so no slot is claimed for an order
  // that cannot go out.
  const Slot slot = token.is_cancelled()
                        ? Slot::Stopped
                        : co_await rt::select_first<Slot>(std::move(stopped), std::move(granted));
  if (slot == Slot::Stopped) co_return std::unexpected(std::string(kSlotCancelledText));
  if (slot == Slot::FrontDoorStopping) {
    co_return std::unexpected(std::string(kFrontDoorStoppingText));
  }
  // Read afresh because the slot wait may have taken time; an earlier reading would let the
  // windows reopen too soon.
  queue.order_times.push_back(limits.clock->now());
  if (modification_key) ++queue.modification_counts[*modification_key];
  co_return std::expected<void, std::string>{};
}

std::expected<GateExpectation, std::string> dhan_gate_entry(
    const GateReading& now, std::optional<std::uint64_t> expected_gate) {
  // The empty expectation also matters later: if a probe is installed while the order is queued,
  // the dispatch check refuses it because had_probe is false.
  if (!now.installed) return GateExpectation{};
  if (!now.ready) return std::unexpected(std::string(kGateNotReadyText));
  // The caller's epoch is not compared here. With 7 expected and the probe at 8, entry passes and
  // dispatch refuses unless the probe then reads 7.
  return GateExpectation{true, expected_gate ? expected_gate : now.ready};
}

std::expected<void, std::string> dhan_gate_dispatch(const GateExpectation& expectation,
                                                    const GateReading& now) {
  if (!now.installed) return {};
  if (expectation.had_probe && expectation.generation && now.ready &&
      *now.ready == *expectation.generation) {
    return {};
  }
  return std::unexpected(std::string(kGateChangedText));
}

bool dhan_gate_refused_unsent(std::string_view text) {
  // Matches the whole text, so a refusal that has been prefixed or reworded on its way is no
  // longer recognised.
  return text == kGateNotReadyText || text == kGateChangedText;
}

}  // namespace dhan_backend::limits
