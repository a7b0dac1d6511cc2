// revud_iri_diradad::market::master download: Kotak's scrip master fetched, cached, stored and
// installed, and the refresh that keeps an installed registry younger than eight days.
//
// A download asks Kotak for its list of per-segment CSV files (retrying transient failures after
// 5, 10 and 20 s), writes every listed file to master/<segment>/<local date>/<segment>.csv under
// the data folder (directly over the final name; no run reads a cached file back), parses the
// nse_fo, bse_fo, nse_cm and bse_cm files, drops every later row of an already-seen (token,
// segment), replaces `raw_instruments` with all rows and `instruments` with the kept ones, and
// builds the registry of the kept rows. A listed entry must be an https address (plain http only
// to a loopback host) whose file name is a plain "<segment>[-...].csv"; the files come without
// any session header, and their rows become the tokens and lot sizes orders are built from. A run
// that keeps no row replaces nothing and fails, so an empty list never replaces a working master.
//
// Runs never overlap: one asynchronous lock (`KotakMasterGate`, shared by every caller) is held
// around the download, both replaces and the install. A generate request that had to wait for
// another download answers with that download's outcome; a refresh that had to wait checks the
// registry's age again first.
//
// The refresh (`kotak_scheduled_master_refresh`, also `kotak_load_or_refresh_master`) keeps a
// registry installed less than 691,200 s ago; otherwise it rebuilds the registry from
// `instruments` when that was stored less than 691,200 s ago, and downloads only when it was not
// (database read failures are logged and lead to the download). `kotak_master_auto_update` runs
// it every 900 s until its token fires.
//
// Errors are KotakError values: Kotak for the broker's replies and the listed entries, Storage
// for files, the parse and the database, and the REST reading's Auth and RateLimited.
//
// Thread safety: every function may be called from any task; the gate serialises the runs.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/kotak/rest.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/market/storage/store.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::market::master {

namespace rt = foundation::runtime;

inline constexpr int SCRIP_MASTER_MAX_ATTEMPTS = 4;
inline constexpr std::int64_t MASTER_MAX_AGE_SECS = 691200;
inline constexpr std::array<std::string_view, 4> PARSED_MASTER_SEGMENTS = {"nse_fo", "bse_fo",
                                                                           "nse_cm", "bse_cm"};

// How the waits are waited: rt::sleep unless replaced (tests pass one that does not wait).
using KotakSleeper = std::function<rt::Task<void>(rt::Duration)>;

struct KotakMasterSettings {
  // The pauses after file-list attempts 1, 2 and 3.
  std::array<rt::Duration, 3> retry_delays = {std::chrono::seconds(5), std::chrono::seconds(10),
                                              std::chrono::seconds(20)};
  // Between the end of one auto-update check and the next.
  rt::Duration auto_update_interval = std::chrono::seconds(900);
  KotakSleeper sleep;
};

// The one lock of the download and what the last download under it gave.
struct KotakMasterGate {
  rt::AsyncMutex lock;
  std::mutex mu;  // guards the two below; never held across an await
  std::uint64_t downloads = 0;
  std::optional<std::expected<std::size_t, KotakError>> last;
};

// What a run uses, each a shared handle of the back end's state.
struct KotakMasterInputs {
  std::filesystem::path data_dir;
  kotak::KotakRestClient rest;
  storage::KotakTickStore store;
  std::shared_ptr<broadcast::KotakMarketState> market;
  std::shared_ptr<KotakMasterGate> gate;
  // UTC now and the local date of the cache folder; the registry's load time comes from the
  // market state's own clock.
  std::shared_ptr<const rt::Clock> clock = rt::system_clock();
  KotakMasterSettings settings;
};

// The entries of a file-list reply: `filesPaths` (else `filePaths`) at the top level when it is
// an array, else inside `data`. Errors (Kotak): "scrip-master file-paths response missing
// 'filesPaths' array", "scrip-master file-paths entry is not a string".
[[nodiscard]] std::expected<std::vector<std::string>, KotakError> kotak_parse_file_paths(
    const nlohmann::json& reply);
// The segment of an entry: its last "/"-part without ".csv", up to the first "-". Errors
// (Kotak): "scrip-master file-paths entry does not end in .csv: " + entry;
// "scrip-master file-paths entry is not a plain segment name: " + entry (empty, ".", "..", or
// holding "\", "/" or ":").
[[nodiscard]] std::expected<std::string, KotakError> kotak_segment_from_file_path(
    std::string_view entry);
// An https address, or plain http to a loopback host. Error (Kotak): "scrip-master file-paths
// entry is not an https address: " + entry.
[[nodiscard]] std::expected<void, KotakError> kotak_check_file_address(std::string_view entry);
// A Kotak error whose text names a 424, 500, 502, 503 or 504 status or a time-out.
[[nodiscard]] bool kotak_is_transient_error(const KotakError& error);
// Keeps the first row of every (instrument_token, exchange_segment), in order; each dropped row
// logs WARN "duplicate instrument token in scrip master; keeping first occurrence".
void kotak_drop_duplicate_rows(std::vector<registry::KotakInstrument>& rows);

// One download (list, cache files, parse, both replaces, build), the registry not installed.
// The caller holds the gate.
[[nodiscard]] rt::Task<std::expected<registry::InstrumentRegistry, KotakError>>
download_scrip_master(KotakMasterInputs in);

// The generate request: a download under the gate, then the install; yields the registry's row
// count. Having waited for another download, yields that download's outcome instead.
[[nodiscard]] rt::Task<std::expected<std::size_t, KotakError>> kotak_generate_master(
    KotakMasterInputs in);

// The refresh (see the top). Logs, target revud_iri_diradad::scheduler: INFO "loaded
// instruments from database in scheduler" (count), WARN "failed to read last instrument update"
// and "failed to load instruments from database" (error), INFO "scrip master updated"
// (instrument_count).
[[nodiscard]] rt::Task<std::expected<void, KotakError>> kotak_scheduled_master_refresh(
    KotakMasterInputs in);
[[nodiscard]] inline rt::Task<std::expected<void, KotakError>> kotak_load_or_refresh_master(
    KotakMasterInputs in) {
  return kotak_scheduled_master_refresh(std::move(in));
}

// Waits the interval (ending at once when `stop` fires), runs the refresh to its end, logs a
// failure at ERROR "scrip master auto-update failed" (error) under revud_iri_diradad::scheduler,
// and waits again, until `stop` fires.
[[nodiscard]] rt::Task<void> kotak_master_auto_update(KotakMasterInputs in,
                                                      rt::CancellationToken stop);

}  // namespace revud_iri_diradad::market::master
