// zerodha_backend::market storage: the instrument master on disk (`instruments.sqlite`) and the
// reading of Kite's instrument CSV.
//
// The master is every row of Kite's instrument list (`app::MasterInstrument`, in CSV order)
// with one metadata record, `MasterGeneration`: when the stored master was activated, the
// SHA-256 of the exact download it came from, and its row count. `InstrumentStore` holds only
// the database path; each operation opens its own connection (WAL, busy timeout 5 s), so any
// number of threads may call it at once and readers see the last committed master while a
// replacement is written.
//
// `parse_master_csv` turns the downloaded text into rows and validates them with
// `validate_master_rows`; `replace_master` validates again before it writes. Both are pure.
//
// Errors are `ApiError::Input` (a row or document the rules refuse, fixed texts below) or
// `ApiError::Storage` (the database engine's, file system's or JSON reader's own text).
//
// BLOCKING: every store operation does file I/O; async callers run it on the blocking pool.
#pragma once

#include "foundation/src/sqlite/sqlite.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::market {

using app::MasterInstrument;
using error::ApiError;

// The fixed texts of the master's Input errors.
inline constexpr std::string_view kMasterEmpty = "Master CSV is empty";
inline constexpr std::string_view kMasterBadHeader = "Invalid master CSV header";
inline constexpr std::string_view kMasterBadColumns =
    "Master CSV must contain the documented 12 columns";
inline constexpr std::string_view kMasterMalformedRow = "Malformed instrument row in master CSV";
inline constexpr std::string_view kMasterInvalidValues = "Invalid instrument values";
inline constexpr std::string_view kMasterDuplicate =
    "Duplicate instrument identity or token in master";
inline constexpr std::string_view kMasterRowCountMismatch = "Master row count mismatch";
inline constexpr std::string_view kCprSpotAbsent = "CPR spot instrument absent from master";

// The six underlyings that may be followed as option chains, in their fixed order.
inline constexpr std::string_view kChainUnderlyings[] = {"NIFTY",      "BANKNIFTY", "FINNIFTY",
                                                         "MIDCPNIFTY", "SENSEX",    "BANKEX"};

// Metadata of the stored master.
struct MasterGeneration {
  std::string generated_at;  // RFC 3339, offset +00:00
  std::string sha256;        // 64 lower-case hex digits over the downloaded bytes
  std::uint64_t row_count = 0;
  friend bool operator==(const MasterGeneration&, const MasterGeneration&) = default;
};

// {"generated_at":..,"sha256":..,"row_count":..}, compact, in that key order.
[[nodiscard]] std::string master_generation_json(const MasterGeneration& generation);
// The same object as a JSON value.
[[nodiscard]] nlohmann::json master_generation_value(const MasterGeneration& generation);
// Reads the JSON text back: an object with all three keys (any order). Error: the reader's text.
[[nodiscard]] std::expected<MasterGeneration, std::string> parse_master_generation(
    std::string_view text);

using broker_core::market::has_underlying;
using broker_core::market::underlying_of_instrument;

// Parses Kite's instrument CSV exactly as downloaded (a leading byte-order mark is skipped) and
// validates the rows. Errors (Input): kMasterBadHeader, kMasterBadColumns, kMasterMalformedRow
// (the first unreadable row ends the parse), then those of validate_master_rows.
[[nodiscard]] std::expected<std::vector<MasterInstrument>, ApiError> parse_master_csv(
    std::string_view text);

// The rules of every stored master, checked row by row in order; the first offending row
// decides. Errors (Input): kMasterEmpty, kMasterInvalidValues, kMasterDuplicate.
[[nodiscard]] std::expected<void, ApiError> validate_master_rows(
    std::span<const MasterInstrument> rows);

// The path of the master database; no connection is kept.
class InstrumentStore {
 public:
  explicit InstrumentStore(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates the parent folders and the schema when missing; keeps existing contents.
[[nodiscard]] std::expected<InstrumentStore, ApiError> open_instrument_store(
    const std::filesystem::path& path);
// Every stored row in insertion order.
[[nodiscard]] std::expected<std::vector<MasterInstrument>, ApiError> list_master_instruments(
    const InstrumentStore& store);
// The row with that token, or none (through the unique token index).
[[nodiscard]] std::expected<std::optional<MasterInstrument>, ApiError> lookup_instrument_by_token(
    const InstrumentStore& store, std::uint32_t token);
// One row per requested token that exists, in request order (a repeated token repeats).
[[nodiscard]] std::expected<std::vector<MasterInstrument>, ApiError> lookup_instruments_by_tokens(
    const InstrumentStore& store, std::span<const std::uint32_t> tokens);
// The stored metadata, or none.
[[nodiscard]] std::expected<std::optional<MasterGeneration>, ApiError> read_master_generation(
    const InstrumentStore& store);
// Validates, then replaces every row and the metadata in one transaction. Errors: Input of the
// validation or kMasterRowCountMismatch (database untouched); Storage (rolled back: the previous
// master and metadata stay).
[[nodiscard]] std::expected<void, ApiError> replace_master(const InstrumentStore& store,
                                                           std::span<const MasterInstrument> rows,
                                                           const MasterGeneration& generation);
// The token of the first stored index row of that underlying. Error: Input kCprSpotAbsent.
[[nodiscard]] std::expected<std::uint32_t, ApiError> find_index_instrument_token(
    const InstrumentStore& store, std::string_view underlying);

// A replacement in two steps, for master activation: `stage` validates and writes all rows
// inside an open transaction (the slow part), `commit` adds the metadata and commits (without
// the log checkpoint, which runs when the staged replacement is dropped). Dropping it without
// commit rolls it back, leaving the previous master.
class StagedMaster {
 public:
  // Errors as for replace_master.
  [[nodiscard]] static std::expected<StagedMaster, ApiError> stage(
      const InstrumentStore& store, std::span<const MasterInstrument> rows,
      std::uint64_t row_count);
  // The same straight from Kite's CSV text, without the row set: each row is read into one
  // reused record, checked, written through one prepared statement and then handed to
  // `each_row` (which may copy it; the reference lives until the next row). Errors are those of
  // parse_master_csv followed by stage, in the same precedence: a malformed row anywhere, then
  // the first row a rule refuses, then Storage. After an error `each_row` may have seen rows of
  // the refused document.
  [[nodiscard]] static std::expected<StagedMaster, ApiError> stage_csv(
      const InstrumentStore& store, std::string_view text,
      const std::function<void(const MasterInstrument&)>& each_row);
  // Hands every staged row to `each_row` in insertion order, read back through the open
  // transaction into one reused record (the reference lives until the next row): what the
  // commit will make the master, without the document it came from. Error: Storage.
  [[nodiscard]] std::expected<void, ApiError> read_rows(
      const std::function<void(const MasterInstrument&)>& each_row) const;
  // Writes the metadata and commits. Error: Storage (rolled back).
  [[nodiscard]] std::expected<void, ApiError> commit(const MasterGeneration& generation);

  StagedMaster(StagedMaster&&) noexcept;
  StagedMaster& operator=(StagedMaster&&) = delete;
  ~StagedMaster();

 private:
  struct Open;
  explicit StagedMaster(std::unique_ptr<Open> open);
  // Connects and opens the replacement's transaction with the old rows deleted.
  static std::expected<std::unique_ptr<Open>, ApiError> begin(const InstrumentStore& store);
  std::unique_ptr<Open> open_;
};

}  // namespace zerodha_backend::market
