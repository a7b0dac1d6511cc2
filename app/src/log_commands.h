// app log access commands: the page reads the daily log files (`dd-mm-yyyy.log`, one per
// Indian calendar day, in the logs folder of the logging service).
//
//   get_log_dates      the days that have a file, newest first
//   get_logs_for_date  the lines of one day's file; only a canonical dd-mm-yyyy date is taken,
//                      so no other path can be formed from the argument
//   get_backend_logs   the lines of today's file (IST)
// A missing day file gives no lines. Before the logs are started every command fails with
// "Backend logging is not initialized". The commands run as tasks: the file work happens on the
// blocking pool, off the main thread.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The sort key of a date text: "05-03-2026" gives "2026-03-05"; a text that does not split into
// three parts at "-" is its own key.
[[nodiscard]] std::string log_file_date_key(std::string_view date);

// `logs` is the logs folder, nothing before the logs were started.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> log_dates(
    const std::optional<std::filesystem::path>& logs);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> logs_for_date(
    const std::optional<std::filesystem::path>& logs, std::string_view date);
// Today's IST date as dd-mm-yyyy at `now`.
[[nodiscard]] std::string log_date_text(foundation::time::SystemTime now);

}  // namespace app
