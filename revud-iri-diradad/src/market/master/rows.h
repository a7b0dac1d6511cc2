// revud_iri_diradad::market::master: Kotak's scrip-master CSV files read into instrument rows,
// and the filter that keeps the rows the back end trades.
//
// Columns are found by header name (trimmed, lower-cased, equal to an alias; the header's order
// decides between aliases), never by position; records shorter than the header lack the
// trailing fields. Empty fields are absent, and so is a field that reads exactly -1 in the
// expiry, strike, lot-size and multiplier columns: Kotak writes -1 for "none" there, and a -1
// expiry read as seconds would date every cash instrument 31DEC1969 and have the daily purge drop
// them all. Strikes come in hundredths and are divided by 100; expiries are normalised with the
// row's segment. Each file is streamed through an 8 KiB read buffer; only the rows are kept.
//
// Errors are Storage errors: the CSV reader's or the file's own text, or, for a bad record,
// "<path>:<line>: storage error: <what>" (the header is line 1).
//
// Thread safety: pure apart from the blocking file reads; run the parse on the blocking pool.
#pragma once

#include "foundation/src/csv/csv.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::market::master {

using registry::InstrumentRegistry;
using registry::KotakInstrument;

// The field of the first header column matching one of `aliases`, trimmed; absent when there is
// no such column, the record is shorter, or the trimmed text is empty.
[[nodiscard]] std::optional<std::string> kotak_csv_field(std::span<const std::string> header,
                                                         const foundation::csv::Record& record,
                                                         std::span<const std::string_view> aliases);

// "+"/"-" then decimal digits within the signed 64-bit range. Errors (Storage): "invalid integer
// <text>: " and "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type" or "cannot parse integer from empty string".
[[nodiscard]] std::expected<std::int64_t, KotakError> kotak_parse_csv_integer(
    std::string_view text);

// Every row of every file, in file and record order; the first failure ends the read.
[[nodiscard]] std::expected<std::vector<KotakInstrument>, KotakError> kotak_parse_scrip_master_rows(
    std::span<const std::filesystem::path> paths);
// The registry of those rows (kotak_build_registry).
[[nodiscard]] std::expected<InstrumentRegistry, KotakError> kotak_parse_scrip_master_files(
    std::span<const std::filesystem::path> paths);
// The same read under the connection side's name: the rows, not the registry.
[[nodiscard]] inline std::expected<std::vector<KotakInstrument>, KotakError> kotak_parse_master_csv(
    std::span<const std::filesystem::path> paths) {
  return kotak_parse_scrip_master_rows(paths);
}

// NIFTY, BANKNIFTY, MIDCPNIFTY, FINNIFTY, SENSEX or BANKEX (ASCII case folded), alone or followed
// by a character that is neither a letter nor a digit ("NIFTY 50" passes, NIFTYIT does not).
[[nodiscard]] bool kotak_is_supported_underlying(std::optional<std::string_view> name);
// Cash rows of nse_cm and bse_cm, and rows of the supported underlyings.
[[nodiscard]] bool kotak_keep_registry_row(const KotakInstrument& row);

}  // namespace revud_iri_diradad::market::master
