/*
 * Finds the daily log files in a folder and reads one of them back as lines. Dates travel as
 * dd-mm-yyyy text, and one pattern serves parsing, the round-trip check and today's date, so the
 * output of log_date_text is accepted by logs_for_date. Failures come back as text for the caller
 * to show.
 */
#include "app/src/log_commands.h"

#include "foundation/src/fs/fs.h"
#include "foundation/src/net/url.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace app {
namespace {

constexpr const char* kNotInitialized = "Backend logging is not initialized";
constexpr std::string_view kDatePattern = "%d-%m-%Y";

}  // namespace

std::string log_file_date_key(std::string_view date) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dash = date.find('-', start);
    parts.push_back(date.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3) return std::string(date);
  return std::string(parts[2]) + "-" + std::string(parts[1]) + "-" + std::string(parts[0]);
}

std::expected<std::vector<std::string>, std::string> log_dates(
    const std::optional<std::filesystem::path>& logs) {
  if (!logs) return std::unexpected(std::string(kNotInitialized));
  std::error_code ec;
  std::filesystem::directory_iterator it(*logs, ec);
  if (ec) return std::unexpected("failed to read logs dir: " + ec.message());
  std::vector<std::string> dates;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = foundation::net::utf8_sanitize(it->path().filename().string());
    // Ten characters of date and four of ".log" make 14, as in "05-03-2026.log".
    if (name.size() != 14 || !name.ends_with(".log")) continue;
    const std::string date = name.substr(0, 10);
    if (std::count(date.begin(), date.end(), '-') != 2) continue;
    dates.push_back(date);
  }
  // Plain text order would put "28-02-2026" above "05-03-2026"; the year-first keys "2026-02-28"
  // and "2026-03-05" order them by time.
  std::stable_sort(dates.begin(), dates.end(), [](const std::string& a, const std::string& b) {
    return log_file_date_key(a) > log_file_date_key(b);
  });
  return dates;
}

std::expected<std::vector<std::string>, std::string> logs_for_date(
    const std::optional<std::filesystem::path>& logs, std::string_view date) {
  auto parsed = foundation::time::parse_pattern(date, kDatePattern);
  // Formatting the parsed date must give back the very same text, so a spelling the parser
  // tolerates but the pattern does not produce never becomes a file name.
  if (!parsed || !parsed->civil.date.ok() ||
      foundation::time::format_pattern(parsed->civil, kDatePattern) != date) {
    return std::unexpected(std::string("Invalid log date"));
  }
  if (!logs) return std::unexpected(std::string(kNotInitialized));
  const auto file = *logs / (std::string(date) + ".log");
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return std::vector<std::string>{};
  auto text = foundation::fs::read_file(file);
  if (!text) {
    const int err = text.error().sys_errno;
    return std::unexpected("failed to read log file: " +
                           (err ? std::string(std::strerror(err)) : text.error().message));
  }
  // Text that sanitising would change is refused as a whole, not shown altered.
  if (foundation::net::utf8_sanitize(*text) != *text) {
    return std::unexpected(
        std::string("failed to read log file: stream did not contain valid UTF-8"));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb\n" gives two lines, because the loop ends once start reaches the size; an empty line in
  // the middle is kept.
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    if (end < text->size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string log_date_text(foundation::time::SystemTime now) {
  // 19800 seconds is 5 h 30 min, the fixed offset of Indian time.
  const auto civil = foundation::time::to_civil(now, std::chrono::seconds(19800));
  return foundation::time::format_pattern(civil, kDatePattern);
}

}  // namespace app
