/*
 * Deletes market data that has outlived its retention, first at a fixed time of day and then at a
 * set period. The loop waits for a monotonic deadline and runs a pass, which applies one cutoff
 * date to the stored ticks and then to the dated cache folders, purging expired instruments from
 * the registry in between. A failed tick purge ends the pass early, whereas a folder that cannot
 * be removed is only logged. The loop logs a failed pass and goes on until cancelled.
 */
#include "revud-iri-diradad/src/scheduler/cleanup.h"

#include "foundation/src/log/log.h"
#include "foundation/src/time/time.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace revud_iri_diradad::scheduler {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace ftime = foundation::time;
namespace storage = market::storage;
namespace stdfs = std::filesystem;
using std::chrono::year_month_day;

namespace {

// 19,800 s is 5 h 30 min, the lead of IST over UTC.
constexpr std::chrono::seconds kIstOffset{19'800};

bool is_weekend(std::chrono::sys_days d) {
  const std::chrono::weekday w{d};
  return w == std::chrono::Saturday || w == std::chrono::Sunday;
}

std::string cutoff_log_text(year_month_day d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u 00:00:00 UTC", int(d.year()), unsigned(d.month()),
                unsigned(d.day()));
  return buf;
}

KotakError io_error(const std::error_code& ec) {
  return KotakError::storage(ec.message());
}

// A date folder's date, or none for any other name.
std::optional<year_month_day> folder_date(const stdfs::path& name) {
  auto parsed = ftime::parse_date(name.string());
  if (!parsed) return std::nullopt;
  return year_month_day(ftime::to_sys_days(*parsed));
}

// Whether `entry` is a folder itself (a symbolic link is not); errors end the walk.
std::expected<bool, KotakError> is_plain_folder(const stdfs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec) return std::unexpected(io_error(ec));
  return stdfs::is_directory(status);
}

// A removal's outcome: INFO `done` with the path, or WARN `failed` with the path and the reason.
void log_removal(const stdfs::path& path, const std::error_code& ec, std::string_view done,
                 std::string_view failed) {
  if (ec) {
    flog::warn(kLogTarget, failed,
               {flog::text("path", path.string()), flog::display("error", ec.message())});
  } else {
    flog::info(kLogTarget, done, {flog::text("path", path.string())});
  }
}

// Calls `fn` with each entry of `dir` that is a folder itself, in listing order; a failed
// listing, a failed read of an entry's type or a failed `fn` ends the walk with its error.
template <class F>
std::expected<void, KotakError> for_each_folder(const stdfs::path& dir, F fn) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto folder = is_plain_folder(*it);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) continue;
    if (auto r = fn(it->path()); !r) return r;
  }
  // A failed increment leaves the end iterator, so the loop can stop without reaching the check
  // inside it; the error is picked up here.
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// The segment folder's expired date folders, then the folder itself once empty.
std::expected<void, KotakError> clean_segment(const stdfs::path& seg, year_month_day cutoff) {
  auto expired = [cutoff](const stdfs::path& child) -> std::expected<void, KotakError> {
    const auto date = folder_date(child.filename());
    // A folder dated on the cutoff day itself is kept, as is one whose name is not a date.
    if (!date || !(*date < cutoff)) return {};
    std::error_code removed;
    // The error goes to the log and not to the caller, so one failed removal does not end the walk
    // over the other folders.
    stdfs::remove_all(child, removed);
    log_removal(child, removed, "removed expired master cache",
                "failed to remove expired master cache");
    return {};
  };
  if (auto r = for_each_folder(seg, expired); !r) return r;

  std::error_code ec;
  // Listed afresh because the walk may have removed folders and passed over plain files; anything
  // still there keeps the segment folder.
  stdfs::directory_iterator again(seg, ec);
  if (ec) return std::unexpected(io_error(ec));
  if (again != stdfs::directory_iterator()) return {};
  std::error_code removed;
  // Unlike remove_all, remove refuses a folder with content, so something added since the listing
  // is not lost.
  stdfs::remove(seg, removed);
  log_removal(seg, removed, "removed empty segment directory",
              "failed to remove empty segment directory");
  return {};
}

// The cache walk under `data_dir`/master; blocking.
std::expected<void, KotakError> clean_master_cache(const stdfs::path& data_dir,
                                                   year_month_day cutoff) {
  const stdfs::path root = data_dir / "master";
  std::error_code ec;
  const auto status = stdfs::status(root, ec);
  if (ec || !stdfs::exists(status)) return {};  // nothing to report on: nothing cached
  return for_each_folder(root,
                         [cutoff](const stdfs::path& seg) { return clean_segment(seg, cutoff); });
}

}  // namespace

rt::Duration seconds_until_ist_time(std::uint32_t hour, std::uint32_t minute,
                                    const rt::Clock& clock) {
  const rt::SystemTime now = clock.now();
  // Adding the offset before flooring gives the IST calendar day; taking it off the target leads
  // back to UTC. At 10:00 UTC (15:30 IST) a target of 15:35 is 5 minutes away; at 10:06 UTC it
  // moves to the next day, 23 h 59 min away.
  const auto ist_day = std::chrono::floor<std::chrono::days>(now + kIstOffset);
  rt::SystemTime target =
      ist_day + std::chrono::hours(hour) + std::chrono::minutes(minute) - kIstOffset;
  // Whole seconds only: within the target second itself the target has passed.
  if (target <= std::chrono::floor<std::chrono::seconds>(now)) target += std::chrono::days(1);
  const rt::Duration left = target - now;
  if (left < rt::Duration::zero()) return std::chrono::seconds(60);
  return left;
}

// Counts back over weekdays, the starting day being the first; holidays are not considered. From a
// Monday with a count of 3 the steps land on Friday and Thursday, so the answer is Thursday. A
// weekend start first moves back to Friday, but a count of 0 returns the date untouched.
year_month_day trading_days_back(year_month_day date, std::uint32_t count) {
  if (count == 0) return date;
  std::chrono::sys_days d(date);
  while (is_weekend(d)) d -= std::chrono::days(1);
  for (std::uint32_t remaining = count - 1; remaining > 0;) {
    d -= std::chrono::days(1);
    if (!is_weekend(d)) --remaining;
  }
  return year_month_day(d);
}

rt::Task<std::expected<void, KotakError>> run_cleanup_pass(
    storage::KotakTickStore store, KotakConfig config,
    std::shared_ptr<market::broadcast::MarketState> market,
    std::shared_ptr<const rt::Clock> clock) {
  const year_month_day today(std::chrono::floor<std::chrono::days>(clock->now()));
  const year_month_day cutoff_date = trading_days_back(today, config.tick_retention_days);
  const std::string cutoff = storage::kotak_time_text(std::chrono::sys_days(cutoff_date));
  flog::info(kLogTarget, "running tick cleanup",
             {flog::text("cutoff", cutoff_log_text(cutoff_date))});

  auto deleted = co_await storage::kotak_purge_history_before(store, cutoff);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  flog::info(kLogTarget, "tick cleanup complete", {flog::number("deleted", *deleted)});

  if (const auto removed = market->kotak_purge_expired_registry(today)) {
    flog::info(kLogTarget, "purged expired instruments", {flog::number("removed", *removed)});
  }

  // The walk blocks on the file system, so it is handed to spawn_blocking; the lambda holds its
  // own copies of the folder and the date.
  auto walk = [dir = config.data_dir, cutoff_date] { return clean_master_cache(dir, cutoff_date); };
  auto walked = co_await rt::spawn_blocking(std::move(walk));
  co_return walked;
}

rt::Task<void> run_daily_cleanup(storage::KotakTickStore store, KotakConfig config,
                                 std::shared_ptr<market::broadcast::MarketState> market,
                                 rt::CancellationToken token, SchedulerTimers timers) {
  const rt::Duration delay = seconds_until_ist_time(15, 35, *timers.clock);
  flog::info(kLogTarget, "cleanup job waiting for first scheduled run",
             {flog::number("delay_secs",
                           std::chrono::duration_cast<std::chrono::seconds>(delay).count())});
  // The wall clock picks the first run; from here on the waits use the monotonic clock, which a
  // change of system time does not move.
  auto next = timers.monotonic->now() + delay;
  for (;;) {
    // The token is passed to this wait only, so a pass under way is not told of a cancellation.
    const bool due = co_await kotak_wait_until_or_cancelled(token, timers.monotonic, next);
    if (!due) co_return;
    auto passed = co_await run_cleanup_pass(store, config, market, timers.clock);
    if (!passed) {
      flog::error(kLogTarget, "cleanup job failed",
                  {flog::display("error", error::kotak_error_display(passed.error()))});
    }
    // The period counts from the end of the pass, so passes of this loop do not overlap however
    // long one takes.
    next = timers.monotonic->now() + timers.cleanup_period;
  }
}

}  // namespace revud_iri_diradad::scheduler
