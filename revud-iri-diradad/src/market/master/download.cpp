/*
 * Downloads the scrip-master CSV files named in the broker's file list, stores their rows and puts
 * the resulting registry into the market. One chain fetches the list, saves each file, parses,
 * deduplicates and writes two tables, then hands back a registry that its caller installs. A
 * request path answers with the outcome of a download it waited for; a scheduled path first tries
 * the age of the installed registry and of the database rows. Both hold the gate's async lock
 * until their install is done, while the gate's mutex covers just the download count and last
 * outcome. Errors travel as KotakError values.
 */
#include "revud-iri-diradad/src/market/master/download.h"

#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/master/rows.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

namespace revud_iri_diradad::market::master {

namespace flog = foundation::log;
namespace fs = std::filesystem;
using nlohmann::json;
using registry::InstrumentRegistry;

namespace {

constexpr std::string_view kMasterTarget = "revud_iri_diradad::market::master";
constexpr std::string_view kRegistryTarget = "revud_iri_diradad::market::registry";
constexpr std::string_view kSchedulerTarget = "revud_iri_diradad::scheduler";

// Markers must be lower case, because the error text is lowered before the search. "timed out" and
// "timeout" are both needed, as neither contains the other.
constexpr std::array<std::string_view, 7> kTransientMarkers = {"424 failed dependency",
                                                               "500 internal server error",
                                                               "502 bad gateway",
                                                               "503 service unavailable",
                                                               "504 gateway timeout",
                                                               "timed out",
                                                               "timeout"};

KotakError missing_array() {
  return KotakError::kotak("scrip-master file-paths response missing 'filesPaths' array");
}

// A sleep function in the settings replaces the runtime's, for the retry waits and the auto-update
// interval alike.
rt::Task<void> pause(const KotakMasterSettings& settings, rt::Duration d) {
  if (settings.sleep) {
    co_await settings.sleep(d);
  } else {
    co_await rt::sleep(d);
  }
}

// The local calendar date of `t`, "%Y-%m-%d".
std::string local_date(rt::SystemTime t) {
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // localtime_r fills this local struct, whereas localtime would share one static result between
  // threads.
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The date takes ten characters and a terminator, so 16 bytes hold it.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Replaces the file's content with the body. O_TRUNC drops the old content at open, before the
// first byte is written.
std::expected<void, std::string> write_whole(const fs::path& path, const std::string& body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < body.size()) {
    // write may accept fewer bytes than asked, so each call resumes at `done`: if 4096 of 10000
    // bytes go out, the next call offers the remaining 5904.
    const auto n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    done += std::size_t(n);
  }
  // Some file systems report a delayed write error only at close, so its result decides success
  // too.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// A blocking task's own failure, as the parse and file steps report it.
template <class F>
auto guarded(F f) {
  // Turns an exception into an error string. When f itself returns an expected the two nest: the
  // outer error is a thrown exception, the inner one is f's own failure.
  return [f = std::move(f)]() mutable -> std::expected<decltype(f()), std::string> {
    try {
      return f();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("background task failed"));
    }
  };
}

rt::Task<std::expected<void, KotakError>> make_folder(fs::path folder) {
  // Bound first: GCC 12 mishandles a lambda temporary inside a co_await expression.
  auto job = guarded([folder]() -> std::expected<void, std::string> {
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is no error, so a second run on the same day passes.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  });
  auto r = co_await rt::spawn_blocking(std::move(job));
  // The outer result is checked first, since dereferencing it while it holds an error is
  // undefined.
  if (!r) co_return std::unexpected(KotakError::storage(r.error()));
  if (!*r) co_return std::unexpected(KotakError::storage(r->error()));
  co_return std::expected<void, KotakError>{};
}

rt::Task<std::expected<void, KotakError>> write_file(fs::path path, std::string body) {
  // The job owns its copy of the path and the moved body, so the blocking work refers to nothing
  // in this coroutine.
  auto job = guarded([path, body = std::move(body)] { return write_whole(path, body); });
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(KotakError::storage(r.error()));
  if (!*r) co_return std::unexpected(KotakError::storage(r->error()));
  co_return std::expected<void, KotakError>{};
}

rt::Task<std::expected<std::vector<registry::KotakInstrument>, KotakError>> parse_rows(
    std::vector<fs::path> paths) {
  auto job = guarded([paths = std::move(paths)] { return kotak_parse_master_csv(paths); });
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(KotakError::storage("CSV parsing task failed: " + r.error()));
  co_return std::move(*r);
}

// Fetches the file list, retrying transient failures only. The last attempt's error, or the first
// lasting one, is returned unchanged and without a wait.
rt::Task<std::expected<json, KotakError>> fetch_list(const KotakMasterInputs& in) {
  for (int attempt = 1;; ++attempt) {
    auto reply = co_await kotak::kotak_fetch_file_paths(in.rest);
    if (reply) co_return std::move(*reply);
    if (attempt >= SCRIP_MASTER_MAX_ATTEMPTS || !kotak_is_transient_error(reply.error())) {
      co_return std::unexpected(std::move(reply.error()));
    }
    // Attempts count from 1 and delays from 0. With a maximum of 3, the waits after attempts 1 and
    // 2 use entries 0 and 1, so retry_delays needs one entry fewer than the maximum.
    const auto wait = in.settings.retry_delays[std::size_t(attempt - 1)];
    flog::warn(
        kMasterTarget, "scrip master file-paths fetch failed; retrying",
        {flog::number("attempt", attempt), flog::number("max_attempts", SCRIP_MASTER_MAX_ATTEMPTS),
         flog::number("retry_after_ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()),
         flog::display("error", error::kotak_error_display(reply.error()))});
    co_await pause(in.settings, wait);
  }
}

bool is_parsed_segment(std::string_view segment) {
  for (auto s : PARSED_MASTER_SEGMENTS) {
    if (s == segment) return true;
  }
  return false;
}

// No load time counts as stale, and so does an age of exactly MASTER_MAX_AGE_SECS. Fractions of a
// second are cut off before the comparison.
bool is_fresh(std::optional<rt::SystemTime> t, rt::SystemTime now) {
  if (!t) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  return age < MASTER_MAX_AGE_SECS;
}

// The count and the outcome change under one lock, so a waiter that sees a new count reads the
// outcome belonging to it. Failed downloads count as well.
void record_download(KotakMasterGate& gate, std::expected<std::size_t, KotakError> outcome) {
  std::lock_guard lk(gate.mu);
  ++gate.downloads;
  gate.last = std::move(outcome);
}

std::uint64_t downloads_of(KotakMasterGate& gate) {
  std::lock_guard lk(gate.mu);
  return gate.downloads;
}

// A download and its install, the gate held by the caller.
rt::Task<std::expected<std::size_t, KotakError>> download_and_install(KotakMasterInputs in) {
  auto reg = co_await download_scrip_master(in);
  std::expected<std::size_t, KotakError> outcome = 0;
  if (reg) {
    // The size is read before the registry is moved away on the next line.
    outcome = reg->size();
    in.market->kotak_install_registry(std::move(*reg));
  } else {
    outcome = std::unexpected(std::move(reg.error()));
  }
  // Recorded after the install, so a waiter told of success finds the registry already in place; a
  // failure is recorded too and becomes the waiters' answer.
  record_download(*in.gate, outcome);
  co_return outcome;
}

}  // namespace

// Looks for the list at the top level, then under "data", preferring "filesPaths" to "filePaths"
// in both places. An empty array yields an empty list, not an error.
std::expected<std::vector<std::string>, KotakError> kotak_parse_file_paths(const json& reply) {
  const json* chosen = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("filesPaths"); it != reply.end()) {
      // A top-level key of the wrong type is passed over, while under "data" it is an error. So
      // {"filesPaths": null, "data": {"filePaths": ["a.csv"]}} still yields "a.csv".
      if (it->is_array()) chosen = &*it;
    } else if (auto fp = reply.find("filePaths"); fp != reply.end() && fp->is_array()) {
      chosen = &*fp;
    }
    if (!chosen) {
      auto data = reply.find("data");
      if (data == reply.end() || !data->is_object()) return std::unexpected(missing_array());
      if (auto it = data->find("filesPaths"); it != data->end()) {
        if (!it->is_array()) return std::unexpected(missing_array());
        chosen = &*it;
      } else if (auto fp = data->find("filePaths"); fp != data->end()) {
        if (!fp->is_array()) return std::unexpected(missing_array());
        chosen = &*fp;
      } else {
        return std::unexpected(missing_array());
      }
    }
  }
  // A reply that is not an object arrives here with nothing chosen.
  if (!chosen) return std::unexpected(missing_array());
  std::vector<std::string> out;
  out.reserve(chosen->size());
  for (const auto& e : *chosen) {
    // One entry that is not a string fails the whole list; no partial list is returned.
    if (!e.is_string()) {
      return std::unexpected(KotakError::kotak("scrip-master file-paths entry is not a string"));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Takes the segment from the last path component, up to its first dash: "a/b/nse_cm-v1.csv"
// becomes "nse_cm-v1.csv", then "nse_cm-v1", then "nse_cm".
std::expected<std::string, KotakError> kotak_segment_from_file_path(std::string_view entry) {
  const auto slash = entry.rfind('/');
  std::string_view name = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
  if (!name.ends_with(".csv")) {
    return std::unexpected(KotakError::kotak(
        "scrip-master file-paths entry does not end in .csv: " + std::string(entry)));
  }
  name.remove_suffix(4);
  // Without a dash find returns npos, and substr then keeps the whole name.
  const std::string_view segment = name.substr(0, name.find('-'));
  // The segment names a folder and a file under the data folder.
  if (segment.empty() || segment == "." || segment == ".." ||
      segment.find_first_of("\\/:") != std::string_view::npos) {
    return std::unexpected(KotakError::kotak(
        "scrip-master file-paths entry is not a plain segment name: " + std::string(entry)));
  }
  return std::string(segment);
}

// Accepts https for any host, but plain http only when the host is loopback. Text that does not
// parse and other schemes are refused.
std::expected<void, KotakError> kotak_check_file_address(std::string_view entry) {
  auto refuse = [&] {
    return std::unexpected(KotakError::kotak(
        "scrip-master file-paths entry is not an https address: " + std::string(entry)));
  };
  auto url = foundation::net::parse_url(entry);
  if (!url) return refuse();
  if (url->scheme == "https") return {};
  if (url->scheme != "http") return refuse();
  if (foundation::net::url_host_is_loopback(entry)) return {};
  return refuse();
}

// Only errors of kind Kotak qualify; another kind is lasting even if its text mentions a timeout.
// Matching is by substring, so "Request Timed Out" counts as transient.
bool kotak_is_transient_error(const KotakError& error) {
  if (error.kind() != KotakError::Kind::Kotak) return false;
  const std::string text = foundation::text::lower_ascii(error.text());
  for (auto m : kTransientMarkers) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

// Keeps the first row for each pair of segment and token, in the original order. The same token in
// two segments is not a duplicate.
void kotak_drop_duplicate_rows(std::vector<registry::KotakInstrument>& rows) {
  // The keys are views into the rows, which stay in place until every duplicate is known.
  using Key = std::pair<std::string_view, std::string_view>;
  std::unordered_set<Key, registry::detail::PairHash, registry::detail::PairEq> seen;
  seen.reserve(rows.size());
  std::vector<bool> duplicate(rows.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // emplace reports true when the pair is new, so only repeats go on to the warning.
    if (seen.emplace(row.exchange_segment, row.instrument_token).second) continue;
    flog::warn(kRegistryTarget,
               "duplicate instrument token in scrip master; keeping first occurrence",
               {flog::text("exchange_segment", row.exchange_segment),
                flog::text("instrument_token", row.instrument_token),
                flog::text("trading_symbol", row.trading_symbol)});
    duplicate[i] = true;
    any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (duplicate[i]) continue;
    // Closes the gaps in place: for rows A, B, A, C the third is skipped and C moves to slot 2,
    // leaving three. The test avoids moving a row onto itself, which could empty its strings.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

// Returns the registry without installing it. Any failure ends the run early, so the caller's
// current registry stays in use, though files already written remain on disk.
rt::Task<std::expected<InstrumentRegistry, KotakError>> download_scrip_master(
    KotakMasterInputs in) {
  auto reply = co_await fetch_list(in);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto entries = kotak_parse_file_paths(*reply);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // Read once, so a run that crosses midnight keeps all its files under one date.
  const std::string date = local_date(in.clock->now());

  std::vector<fs::path> parse_list;
  for (const auto& entry : *entries) {
    // The address is checked before anything is requested from it, and the segment before it
    // becomes part of a path.
    auto address = kotak_check_file_address(entry);
    if (!address) co_return std::unexpected(std::move(address.error()));
    auto segment = kotak_segment_from_file_path(entry);
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    const fs::path folder = in.data_dir / "master" / *segment / date;
    auto made = co_await make_folder(folder);
    if (!made) co_return std::unexpected(std::move(made.error()));
    auto body = co_await kotak::kotak_download_file(in.rest, entry);
    if (!body) co_return std::unexpected(std::move(body.error()));
    const fs::path file = folder / (*segment + ".csv");
    auto written = co_await write_file(file, std::move(*body));
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Files of other segments are saved to disk but not parsed.
    if (is_parsed_segment(*segment)) parse_list.push_back(file);
  }

  auto rows = co_await parse_rows(std::move(parse_list));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Must come before the keep flags, which are matched to rows by index and would no longer line
  // up if rows were removed later.
  kotak_drop_duplicate_rows(*rows);
  // Which rows the registry keeps, decided once; the rows are written from where they lie and
  // moved, never copied.
  std::vector<bool> keep(rows->size(), false);
  std::size_t kept_count = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    keep[i] = kotak_keep_registry_row((*rows)[i]);
    kept_count += keep[i];
  }
  // Tested before either table is written, so an empty result replaces nothing.
  if (kept_count == 0) {
    co_return std::unexpected(
        KotakError::kotak("scrip master contained no instruments; the previous master is kept"));
  }
  // This table takes every deduplicated row, including those the registry leaves out, so it has to
  // be written before the kept rows are moved away.
  auto raw =
      co_await storage::kotak_store_instrument_rows(in.store, "raw_instruments", *rows, in.clock);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  std::vector<registry::KotakInstrument> kept;
  kept.reserve(kept_count);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (keep[i]) kept.push_back(std::move((*rows)[i]));
  }
  // The emptied rows give their memory back before the second table is written.
  std::vector<registry::KotakInstrument>().swap(*rows);
  // The registry is built from the same rows as the table, so a restart restores it.
  auto reg = registry::kotak_build_registry(std::move(kept));
  auto stored =
      co_await storage::kotak_store_instrument_rows(in.store, "instruments", reg.rows, in.clock);
  // A failed write here also withholds the registry, so the market does not get rows that the
  // table lacks.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return reg;
}

rt::Task<std::expected<std::size_t, KotakError>> kotak_generate_master(KotakMasterInputs in) {
  // Read before waiting for the lock. If it reads 4 and the running download records 5, the
  // difference shows that a download ended meanwhile; read after the wait, the two would match and
  // a second download would start.
  const auto seen = downloads_of(*in.gate);
  auto guard = co_await in.gate->lock.lock();
  std::optional<std::expected<std::size_t, KotakError>> waited_for;
  {
    std::lock_guard lk(in.gate->mu);
    // Another download ended while this request waited: its outcome is the answer.
    if (in.gate->downloads != seen) waited_for = in.gate->last;
  }
  // A failure is shared like a success. A database load by the scheduler leaves the count alone,
  // so a request that waited for one still downloads.
  if (waited_for) co_return std::move(*waited_for);
  co_return co_await download_and_install(std::move(in));
}

// Tries the cheapest source first: the installed registry, then the database, then a download. The
// first check runs without the lock, so a fresh registry costs no waiting.
rt::Task<std::expected<void, KotakError>> kotak_scheduled_master_refresh(KotakMasterInputs in) {
  if (is_fresh(in.market->kotak_registry_load_time(), in.clock->now())) {
    co_return std::expected<void, KotakError>{};
  }
  auto guard = co_await in.gate->lock.lock();
  // A run that held the gate may have installed a registry meanwhile.
  const auto now = in.clock->now();
  if (is_fresh(in.market->kotak_registry_load_time(), now)) {
    co_return std::expected<void, KotakError>{};
  }

  bool from_database = false;
  auto updated = co_await storage::kotak_instruments_updated_at(in.store);
  // An unreadable update time is only logged; the flag stays false and the download goes ahead.
  if (!updated) {
    flog::warn(kSchedulerTarget, "failed to read last instrument update",
               {flog::display("error", error::kotak_error_display(updated.error()))});
  } else if (*updated && is_fresh((*updated)->time, now)) {
    from_database = true;
  }
  if (from_database) {
    auto rows = co_await storage::kotak_load_instruments(in.store);
    // A failed load is not final either: it is logged below and control falls through to the
    // download.
    if (rows) {
      in.market->kotak_install_registry(registry::kotak_build_registry(std::move(*rows)));
      // The rows were moved into the registry, so the count comes from the installed snapshot, or
      // is 0 if there is none.
      const auto installed = in.market->kotak_registry_snapshot();
      flog::info(kSchedulerTarget, "loaded instruments from database in scheduler",
                 {flog::number("count", installed ? installed->size() : 0)});
      co_return std::expected<void, KotakError>{};
    }
    flog::warn(kSchedulerTarget, "failed to load instruments from database",
               {flog::display("error", error::kotak_error_display(rows.error()))});
  }

  auto n = co_await download_and_install(in);
  if (!n) co_return std::unexpected(std::move(n.error()));
  flog::info(kSchedulerTarget, "scrip master updated", {flog::number("instrument_count", *n)});
  co_return std::expected<void, KotakError>{};
}

// Waits a full interval before the first refresh, so nothing is refreshed at the start.
rt::Task<void> kotak_master_auto_update(KotakMasterInputs in, rt::CancellationToken stop) {
  for (;;) {
    auto waited =
        co_await rt::race(stop.cancelled(), pause(in.settings, in.settings.auto_update_interval));
    // Index 0 is the cancellation, the first argument of the race; index 1 means the interval has
    // passed.
    if (waited.index() == 0) co_return;
    auto r = co_await kotak_scheduled_master_refresh(in);
    // A failure does not end the loop; the next try comes after another full interval.
    if (!r) {
      flog::error(kSchedulerTarget, "scrip master auto-update failed",
                  {flog::display("error", error::kotak_error_display(r.error()))});
    }
    // A stop requested during a refresh takes effect here, once the refresh has finished.
    if (stop.is_cancelled()) co_return;
  }
}

}  // namespace revud_iri_diradad::market::master
