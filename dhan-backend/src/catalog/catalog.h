// dhan_backend::catalog: the Dhan instrument catalog, built from Dhan's detailed scrip-master
// CSV, cached in `catalog.json` in the account's data folder, and looked up by feed token.
//
// The catalog is the ordered list of `Instrument` records (the CSV's row order after filtering)
// and a token index, a hash map from feed token to position in the list. Whoever installs a new
// list builds its index from it in the same step (`dhan_build_token_index`).
//
// CSV rules (`dhan_parse_catalog_csv`): a header row, commas, double-quote quoting, fields not
// trimmed, UTF-8 text, every row as wide as the header; a byte-order mark and blank lines are
// skipped. Rows whose segment is not one of Dhan's (see segments.h), whose token came before (the
// first row of a token decides, kept or not) or whose lot or tick is 0 or less are skipped
// without a message; any other fault ends the whole parse with no partial catalog.
//
// `catalog.json` is one compact JSON array of objects with the 14 keys in declaration order.
// Reading it is all or nothing: any fault makes the whole file unusable, which the start takes as
// no catalog. A catalog read back is taken as it stands, without the parse's checks.
//
// Thread safety: every function is pure except `dhan_write_catalog_file`, which writes the file;
// two of those on one data folder must not overlap (the callers hold the catalog refresh lock).
#pragma once

#include "broker-core/src/market/token_table.h"
#include "foundation/src/fs/fs.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dhan_backend::catalog {

// The body of a scrip-master download may not be longer than this.
inline constexpr std::size_t kScripMasterLimit = 100'000'000;

struct Instrument {
  std::uint32_t token = 0;     // feed token
  std::uint32_t security = 0;  // broker security id, 1 to 2^28 - 1
  std::string segment;         // "NSE_FNO", "IDX_I", ...
  std::string exchange;        // NSE, BSE, NFO, BFO, MCX, CDS or BCD
  std::string symbol;
  std::string underlying;             // canonical underlying name
  std::string kind;                   // the INSTRUMENT column as given
  std::optional<std::string> expiry;  // "YYYY-MM-DD"
  std::optional<double> strike;       // greater than 0
  std::string option;                 // the OPTION_TYPE column as given ("CE", "PE", "")
  std::int64_t lot = 1;
  double tick = 0.05;  // rupees
  std::optional<std::uint32_t> underlying_security;
  std::optional<std::int64_t> freeze;  // the most one order may carry
  friend bool operator==(const Instrument&, const Instrument&) = default;
};

// Token -> position in the list (the last record of a repeated token).
using TokenIndex = broker_core::market::TokenTable;

// The whole scrip-master body to the catalog. Errors, in the order the checks run:
// "Invalid Dhan catalog CSV" (header unreadable), "Dhan detailed catalog has no SECURITY_ID
// column", "Malformed Dhan catalog row" (a row of another width or not UTF-8), "Invalid Dhan
// catalog security ID" (not an unsigned 32-bit decimal), "Invalid Dhan security ID" (0 or above
// 2^28 - 1), "Dhan catalog is empty" (no row kept). CPU-bound; callers run it on the blocking pool.
[[nodiscard]] std::expected<std::vector<Instrument>, std::string> dhan_parse_catalog_csv(
    std::string_view body);

// The content of `catalog.json`.
[[nodiscard]] std::string dhan_serialize_instruments(std::span<const Instrument> instruments);

// The records of a `catalog.json`; nothing when the file is unusable (not one JSON array, a
// record that is neither an object nor an array of its values, a required key missing, a
// repeated key, a value of the wrong type, trailing text). A record may be an array of its 14
// values in declaration order, the last (`freeze`) optional.
[[nodiscard]] std::optional<std::vector<Instrument>> dhan_read_catalog_json(std::string_view bytes);

// Feed token -> position; a token met twice keeps its later position.
[[nodiscard]] TokenIndex dhan_build_token_index(std::span<const Instrument> instruments);

// A copy of the record of `token`: the indexed position when the record there carries the token,
// else the first record with it from the front. Error: "Dhan instrument is absent from the
// current catalog".
[[nodiscard]] std::expected<Instrument, std::string> dhan_catalog_instrument(
    std::span<const Instrument> instruments, const TokenIndex& index, std::uint32_t token);

// `catalog.json` in an account's data folder.
[[nodiscard]] std::filesystem::path dhan_catalog_path(const std::filesystem::path& data_dir);

// Replaces `catalog.json` in `data_dir` with `bytes` through the side file `catalog.pending`,
// synced before and after the rename, so a crash or a full disk leaves the old file readable.
[[nodiscard]] foundation::fs::Result<> dhan_write_catalog_file(
    const std::filesystem::path& data_dir, std::string_view bytes,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace dhan_backend::catalog
