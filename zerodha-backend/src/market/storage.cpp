/*
 * Keeps the instrument master in a SQLite file and replaces it as a whole from parsed rows or
 * straight from CSV text. A replacement is staged first: one open transaction deletes the old rows
 * and inserts the new, and the staged rows can be read back through the same connection.
 * Committing adds the generation metadata and publishes both together; dropping the staged object
 * instead rolls everything back. The plain reads and lookups each open their own connection, so
 * they see the previous master until the commit. Input rules are enforced before a staged object
 * is handed out.
 */
#include "zerodha-backend/src/market/storage.h"

#include "broker-core/src/market/token_table.h"
#include "foundation/src/csv/csv.h"
#include "foundation/src/json/json.h"
#include "foundation/src/text/ascii.h"
#include "foundation/src/time/time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zerodha_backend::market {

namespace sql = foundation::sqlite;

namespace {

// Each index definition is shared by the schema and by the rebuild after a bulk write, so a
// rebuilt index cannot differ from the one a new database gets.
#define HZ_TOKEN_INDEX "instrument_token_idx ON instruments(instrument_token)"
#define HZ_CHAIN_INDEX "chain_idx ON instruments(name,expiry,strike)"
// WAL mode lets other connections go on reading the old master while a replacement is being
// written. The check on id allows a single metadata row. The statements can run again on an
// existing database without touching its rows.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS instruments (instrument_token INTEGER "
    "NOT NULL,exchange_token INTEGER NOT NULL,tradingsymbol TEXT NOT NULL,name TEXT NOT "
    "NULL,last_price REAL NOT NULL,expiry TEXT,strike REAL,tick_size REAL NOT NULL,lot_size "
    "INTEGER NOT NULL,instrument_type TEXT NOT NULL,segment TEXT NOT NULL,exchange TEXT NOT "
    "NULL,PRIMARY KEY(exchange,tradingsymbol)); CREATE UNIQUE INDEX IF NOT EXISTS " HZ_TOKEN_INDEX
    "; CREATE INDEX IF NOT EXISTS " HZ_CHAIN_INDEX
    "; CREATE TABLE IF NOT EXISTS master_generation(id INTEGER "
    "PRIMARY KEY CHECK(id=1),metadata TEXT NOT NULL);";
// The two secondary indexes of the schema, dropped and built again around a bulk write.
constexpr std::string_view kDropTokenIndex = "DROP INDEX IF EXISTS instrument_token_idx";
constexpr std::string_view kDropChainIndex = "DROP INDEX IF EXISTS chain_idx";
// There is no IF NOT EXISTS here, so this fails unless the old index was dropped earlier in the
// same staging.
constexpr std::string_view kCreateTokenIndex = "CREATE UNIQUE INDEX " HZ_TOKEN_INDEX;
constexpr std::string_view kCreateChainIndex = "CREATE INDEX " HZ_CHAIN_INDEX;
#undef HZ_TOKEN_INDEX
#undef HZ_CHAIN_INDEX
// A replacement empties the table and inserts in order, so ascending rowid is the order of the
// master. The star relies on the table's column order, which read_row_into reads by position.
constexpr std::string_view kSelectAll = "SELECT * FROM instruments ORDER BY rowid";
constexpr std::string_view kSelectByToken = "SELECT * FROM instruments WHERE instrument_token=?";
constexpr std::string_view kInsertRow = "INSERT INTO instruments VALUES (?,?,?,?,?,?,?,?,?,?,?,?)";
// Rows a streamed insert writes with one statement run.
constexpr std::size_t kInsertBatch = 32;
// Must equal the number of placeholders in kInsertRow. It is also the step between rows in a
// batch: 32 rows use 384 parameters, and the third row's begin at 25.
constexpr std::size_t kColumns = 12;

// The base statement already holds one group of placeholders, so n rows append n - 1 more.
std::string insert_rows_sql(std::size_t rows) {
  std::string sql(kInsertRow);
  for (std::size_t i = 1; i < rows; ++i) sql += ",(?,?,?,?,?,?,?,?,?,?,?,?)";
  return sql;
}
// The CSV must have exactly these columns in this order. read_csv_row picks cells by position and
// relies on it.
constexpr std::string_view kHeader[] = {
    "instrument_token", "exchange_token",  "tradingsymbol", "name",
    "last_price",       "expiry",          "strike",        "tick_size",
    "lot_size",         "instrument_type", "segment",       "exchange"};

// Only the message survives the conversion. Code that needs the SQLite error code, as is_duplicate
// does, must look at it before this call.
ApiError storage_error(const sql::Error& e) {
  return ApiError::storage(e.message);
}

std::expected<sql::Connection, ApiError> connect(const InstrumentStore& store) {
  auto c = sql::Connection::open(store.path().string());
  if (!c) return std::unexpected(storage_error(c.error()));
  return std::move(*c);
}

// --- reading rows back

// Rewrites `row` as the statement's current row, reusing its texts' room.
std::expected<void, ApiError> read_row_into(const sql::Statement& s, MasterInstrument& row) {
  // A failed read of one of the three integer columns is reported with the fixed range message
  // below, not with the statement's own error.
  auto u32 = [&](int i, std::uint32_t& out) -> bool {
    auto v = s.column<std::uint32_t>(i);
    if (!v) return false;
    out = *v;
    return true;
  };
  std::optional<sql::Error> failure;
  // Keeps the first failure and lets the remaining columns be read, so one test at the end covers
  // them all. After a failure the row is partly overwritten and must not be used.
  auto take = [&](auto result, auto& out) {
    if (!result) {
      if (!failure) failure = result.error();
      return;
    }
    out = *result;
  };
  auto text = [&](int i, std::string& out) {
    auto v = s.column<std::string_view>(i);
    if (!v) {
      if (!failure) failure = v.error();
      return;
    }
    // Copied because SQLite's column text is good only until the statement steps again or is
    // reset.
    out.assign(*v);
  };
  if (!u32(0, row.instrument_token) || !u32(1, row.exchange_token) || !u32(8, row.lot_size)) {
    return std::unexpected(ApiError::storage("Stored instrument value out of range"));
  }
  text(2, row.tradingsymbol);
  text(3, row.name);
  take(s.column<double>(4), row.last_price);
  if (auto expiry = s.column<std::optional<std::string_view>>(5); !expiry) {
    if (!failure) failure = expiry.error();
  } else if (*expiry) {
    row.expiry.emplace().assign(**expiry);
  } else {
    // The row may still hold the previous record's expiry, so a NULL has to clear it.
    row.expiry.reset();
  }
  take(s.column<std::optional<double>>(6), row.strike);
  take(s.column<double>(7), row.tick_size);
  text(9, row.instrument_type);
  text(10, row.segment);
  text(11, row.exchange);
  if (failure) return std::unexpected(storage_error(*failure));
  return {};
}

std::expected<MasterInstrument, ApiError> read_row(const sql::Statement& s) {
  MasterInstrument row;
  if (auto r = read_row_into(s, row); !r) return std::unexpected(std::move(r.error()));
  return row;
}

// Steps the statement to its end. One unreadable row fails the whole read, so a caller never gets
// a partial list.
std::expected<std::vector<MasterInstrument>, ApiError> read_all(sql::Statement& s) {
  std::vector<MasterInstrument> out;
  for (;;) {
    auto more = s.step();
    if (!more) return std::unexpected(storage_error(more.error()));
    if (!*more) return out;
    auto row = read_row(s);
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
}

// --- cells

std::optional<std::uint32_t> parse_u32(std::string_view cell) {
  // Reads decimal, or hexadecimal after a lowercase "0x": "0x1F" gives 31 and "+42" gives 42.
  // "-1", " 7" and 4294967296 are refused.
  int base = 10;
  if (cell.starts_with("0x")) {
    cell.remove_prefix(2);
    base = 16;
  }
  // std::from_chars does not accept a leading plus, so it is removed here.
  if (cell.starts_with('+')) cell.remove_prefix(1);
  if (cell.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value, base);
  // The parse must consume the whole cell; "12a" stops at the letter and is refused.
  if (ec != std::errc() || end != cell.data() + cell.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_f64(std::string_view cell) {
  if (cell.starts_with('+')) {
    cell.remove_prefix(1);
    // std::from_chars accepts a minus by itself, so without this test "+-5" would be read as -5.
    if (cell.starts_with('-') || cell.starts_with('+')) return std::nullopt;
  }
  if (cell.empty()) return std::nullopt;
  double value = 0.0;
  // This also reads "nan" and "inf" as numbers. Such a cell therefore counts as readable and is
  // refused later by values_ok.
  auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  // Out of range reads as an infinity, which the validation refuses like any other.
  if (ec == std::errc::result_out_of_range) {
    // The sign comes from the first character: "-1e999" gives minus infinity.
    return (cell.front() == '-') ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || end != cell.data() + cell.size()) return std::nullopt;
  return value;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The whole text is a calendar date "%Y-%m-%d".
bool is_calendar_date(std::string_view text) {
  // The common form, YYYY-MM-DD, is checked here without the general pattern reader.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && is_digit(text[0]) &&
      is_digit(text[1]) && is_digit(text[2]) && is_digit(text[3]) && is_digit(text[5]) &&
      is_digit(text[6]) && is_digit(text[8]) && is_digit(text[9])) {
    // The digits are known to be digits, so plain arithmetic is enough. ok() then checks the month
    // and the length of the month: 31 April fails, and 29 February passes only in a leap year.
    const int y =
        (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    const unsigned m = unsigned((text[5] - '0') * 10 + (text[6] - '0'));
    const unsigned d = unsigned((text[8] - '0') * 10 + (text[9] - '0'));
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m},
                                       std::chrono::day{d}}
        .ok();
  }
  // Text of another shape is left to the general date reader, whose verdict stands.
  return foundation::time::parse_date(text).has_value();
}

// Holds the rules a row can break by itself; repeated tokens and identities are found by the
// callers. Lot size, exchange token, name, type and segment are not judged, so zeros and empty
// texts there pass.
bool values_ok(const MasterInstrument& r) {
  if (r.instrument_token == 0) return false;
  if (r.tradingsymbol.empty()) return false;
  if (r.exchange.empty()) return false;
  if (!std::isfinite(r.last_price)) return false;
  // The finite test is needed beside the sign test, because NaN compares false with zero and would
  // slip through. Zero is allowed.
  if (!std::isfinite(r.tick_size) || r.tick_size < 0.0) return false;
  if (r.strike && (!std::isfinite(*r.strike) || *r.strike < 0.0)) return false;
  if (r.expiry && !is_calendar_date(*r.expiry)) return false;
  return true;
}

struct IdentityHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    const std::size_t b = std::hash<std::string_view>{}(p.second);
    // Mixes the two hashes unevenly so that the order of the texts matters. A plain exclusive or
    // would give zero for any pair of equal texts.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Reads one CSV record into `r`, reusing its strings. False when the record is unreadable
// (`r` is then partly overwritten).
bool read_csv_row(const foundation::csv::Record& rec, MasterInstrument& r) {
  if (rec.size() != 12) return false;
  auto token = parse_u32(rec[0]);
  auto exchange_token = parse_u32(rec[1]);
  auto last_price = parse_f64(rec[4]);
  auto tick_size = parse_f64(rec[7]);
  auto lot_size = parse_u32(rec[8]);
  // The required numbers are parsed before the row is touched. The strike is optional and checked
  // further down, after some fields have been written.
  if (!token || !exchange_token || !last_price || !tick_size || !lot_size) return false;
  r.instrument_token = *token;
  r.exchange_token = *exchange_token;
  r.tradingsymbol.assign(rec[2]);
  r.name.assign(rec[3]);
  r.last_price = *last_price;
  if (rec[5].empty()) {
    r.expiry.reset();
  } else {
    // An existing string is kept so that its storage can be reused for the next expiry.
    if (!r.expiry) r.expiry.emplace();
    r.expiry->assign(rec[5]);
  }
  // The record is reused, so without this an empty strike cell would keep the strike of the row
  // before.
  r.strike.reset();
  if (!rec[6].empty()) {
    auto strike = parse_f64(rec[6]);
    if (!strike) return false;
    r.strike = *strike;
  }
  r.tick_size = *tick_size;
  r.lot_size = *lot_size;
  r.instrument_type.assign(rec[9]);
  r.segment.assign(rec[10]);
  r.exchange.assign(rec[11]);
  return true;
}

// Reads and checks the header record. Errors (Input): kMasterBadHeader, kMasterBadColumns.
std::expected<void, ApiError> read_master_header(foundation::csv::Reader& reader,
                                                 foundation::csv::Record& record) {
  auto header = reader.next(record);
  if (!header) return std::unexpected(ApiError::input(std::string(kMasterBadHeader)));
  // A text with no record at all is reported as wrong columns; kMasterBadHeader is kept for a
  // header the reader cannot read.
  if (!*header || record.size() != std::size(kHeader)) {
    return std::unexpected(ApiError::input(std::string(kMasterBadColumns)));
  }
  for (std::size_t i = 0; i < std::size(kHeader); ++i) {
    if (record[i] != kHeader[i]) {
      return std::unexpected(ApiError::input(std::string(kMasterBadColumns)));
    }
  }
  return {};
}

// An insert refused for the table's identity key or its unique token index.
bool is_duplicate(const sql::Error& e) {
  // These are extended result codes, both built on the general constraint code 19. Matching them
  // exactly leaves other constraint failures, such as NOT NULL, to be reported as storage errors.
  constexpr int kConstraintPrimaryKey = 1555;  // SQLITE_CONSTRAINT_PRIMARYKEY
  constexpr int kConstraintUnique = 2067;      // SQLITE_CONSTRAINT_UNIQUE
  return e.code == kConstraintPrimaryKey || e.code == kConstraintUnique;
}

sql::Result<> bind_row(sql::Statement& s, const MasterInstrument& r) {
  // The values go in by position, so this order must stay that of the table's columns.
  return s.bind_all(r.instrument_token, r.exchange_token, r.tradingsymbol, r.name, r.last_price,
                    r.expiry, r.strike, r.tick_size, r.lot_size, r.instrument_type, r.segment,
                    r.exchange);
}

// The same without copying the texts, as the row of a many-row insert whose parameters start
// after `first`: `r` must stay unchanged until the statement has run.
sql::Result<> bind_row_unowned(sql::Statement& s, const MasterInstrument& r, int first = 0) {
  // The result starts as a success, and each bind below runs only while it still is one. The first
  // failure is therefore what the caller gets.
  sql::Result<> result;
  // SQLite numbers parameters from 1 and the counter is raised before each bind: a first of 12
  // puts this row's token at parameter 13. The calls below must follow the column order.
  int i = first;
  auto text = [&](const auto& v) {
    if (result) result = s.bind_unowned(++i, v);
  };
  auto value = [&](const auto& v) {
    if (result) result = s.bind(++i, v);
  };
  value(r.instrument_token);
  value(r.exchange_token);
  text(r.tradingsymbol);
  text(r.name);
  value(r.last_price);
  text(r.expiry);
  value(r.strike);
  value(r.tick_size);
  value(r.lot_size);
  text(r.instrument_type);
  text(r.segment);
  text(r.exchange);
  return result;
}

// Reads the header, then every row into one reused record, handing each to `each` in order;
// an `each` that fails ends the reading with its error. Errors (Input): those of the header,
// kMasterMalformedRow (the first unreadable row ends the reading).
template <class Each>
std::expected<void, ApiError> for_each_csv_row(std::string_view text, Each&& each) {
  foundation::csv::Reader reader(text);
  foundation::csv::Record record;
  if (auto header = read_master_header(reader, record); !header) {
    return std::unexpected(std::move(header.error()));
  }
  // One record serves the whole text, so a callback that keeps a row must copy it.
  MasterInstrument row;
  for (;;) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(ApiError::input(std::string(kMasterMalformedRow)));
    // Reaching the end is a success even if no data row was seen; the callers decide that an empty
    // master is an error.
    if (!*more) return {};
    if (!read_csv_row(record, row)) {
      return std::unexpected(ApiError::input(std::string(kMasterMalformedRow)));
    }
    if (auto r = each(std::as_const(row)); !r) return r;
  }
}

}  // namespace

// --- metadata

std::string master_generation_json(const MasterGeneration& g) {
  // Written member by member: the stored text keeps this fixed key order.
  std::string out = "{\"generated_at\":";
  // Going through the JSON writer quotes and escapes the text; joining the raw string would break
  // on a quote or a backslash.
  foundation::json::write_to(out, nlohmann::json(g.generated_at));
  out += ",\"sha256\":";
  foundation::json::write_to(out, nlohmann::json(g.sha256));
  out += ",\"row_count\":";
  out += std::to_string(g.row_count);
  out += '}';
  return out;
}

// Carries the same three members as a JSON value, where the library decides the key order. The
// text stored in the database comes from master_generation_json instead.
nlohmann::json master_generation_value(const MasterGeneration& g) {
  return {{"generated_at", g.generated_at}, {"row_count", g.row_count}, {"sha256", g.sha256}};
}

// All three members are required and unknown ones are ignored. A row_count of -1, 2.5 or "10" is
// refused. The error is plain text, which read_master_generation turns into a storage error.
std::expected<MasterGeneration, std::string> parse_master_generation(std::string_view text) {
  auto v = foundation::json::parse(text);
  if (!v) return std::unexpected(v.error().message);
  if (!v->is_object()) return std::unexpected(std::string("master generation is not an object"));
  MasterGeneration g;
  auto at = v->find("generated_at");
  auto sha = v->find("sha256");
  auto count = v->find("row_count");
  if (at == v->end() || !at->is_string()) {
    return std::unexpected(std::string("missing field `generated_at`"));
  }
  if (sha == v->end() || !sha->is_string()) {
    return std::unexpected(std::string("missing field `sha256`"));
  }
  if (count == v->end() || !count->is_number_unsigned()) {
    // A non-negative integer reads as unsigned; anything else is refused.
    if (!(count != v->end() && count->is_number_integer() && count->get<std::int64_t>() >= 0)) {
      return std::unexpected(std::string("missing or invalid field `row_count`"));
    }
  }
  g.generated_at = at->get<std::string>();
  g.sha256 = sha->get<std::string>();
  g.row_count = count->get<std::uint64_t>();
  return g;
}

// --- rows

std::expected<std::vector<MasterInstrument>, ApiError> parse_master_csv(std::string_view text) {
  std::vector<MasterInstrument> rows;
  // Kite's rows run about 110 bytes each; one reservation avoids regrowing a large master.
  rows.reserve(text.size() / 96 + 1);
  auto read =
      for_each_csv_row(text, [&](const MasterInstrument& row) -> std::expected<void, ApiError> {
        rows.push_back(row);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // Validation starts only after the whole text has been read, so a malformed row near the end is
  // reported ahead of a bad value near the start. stage_csv keeps the same precedence.
  auto valid = validate_master_rows(rows);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return rows;
}

std::expected<void, ApiError> validate_master_rows(std::span<const MasterInstrument> rows) {
  if (rows.empty()) return std::unexpected(ApiError::input(std::string(kMasterEmpty)));
  // The set holds views of the rows' own strings, so nothing is copied and the rows must stay
  // unchanged while it lives.
  std::unordered_set<std::pair<std::string_view, std::string_view>, IdentityHash> identities;
  std::unordered_set<std::uint32_t> tokens;
  identities.reserve(rows.size());
  tokens.reserve(rows.size());
  for (const auto& r : rows) {
    // Values are tested before uniqueness, row by row, so the first offending row decides which
    // error is returned.
    if (!values_ok(r)) return std::unexpected(ApiError::input(std::string(kMasterInvalidValues)));
    if (!identities.emplace(r.exchange, r.tradingsymbol).second ||
        !tokens.insert(r.instrument_token).second) {
      return std::unexpected(ApiError::input(std::string(kMasterDuplicate)));
    }
  }
  return {};
}

// --- store

std::expected<InstrumentStore, ApiError> open_instrument_store(const std::filesystem::path& path) {
  // A bare file name has no parent, and creating a directory from an empty path would fail.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ApiError::storage(ec.message()));
  }
  InstrumentStore store(path);
  // This connection serves only to create the schema and closes on return; later calls open their
  // own from the path.
  auto c = connect(store);
  if (!c) return std::unexpected(std::move(c.error()));
  if (auto r = c->exec(kSchema); !r) return std::unexpected(storage_error(r.error()));
  return store;
}

std::expected<std::vector<MasterInstrument>, ApiError> list_master_instruments(
    const InstrumentStore& store) {
  auto c = connect(store);
  if (!c) return std::unexpected(std::move(c.error()));
  auto s = c->prepare(kSelectAll);
  if (!s) return std::unexpected(storage_error(s.error()));
  return read_all(*s);
}

std::expected<std::optional<MasterInstrument>, ApiError> lookup_instrument_by_token(
    const InstrumentStore& store, std::uint32_t token) {
  // Asks the many-token lookup for one token. An unknown token is a success with no row, not an
  // error.
  auto found = lookup_instruments_by_tokens(store, std::span<const std::uint32_t>(&token, 1));
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::optional<MasterInstrument>{};
  return std::optional<MasterInstrument>(std::move(found->front()));
}

std::expected<std::vector<MasterInstrument>, ApiError> lookup_instruments_by_tokens(
    const InstrumentStore& store, std::span<const std::uint32_t> tokens) {
  auto c = connect(store);
  if (!c) return std::unexpected(std::move(c.error()));
  auto s = c->prepare(kSelectByToken);
  if (!s) return std::unexpected(storage_error(s.error()));
  std::vector<MasterInstrument> out;
  for (const std::uint32_t token : tokens) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so each round
    // starts with a reset; on the first it changes nothing.
    if (auto r = s->reset(); !r) return std::unexpected(storage_error(r.error()));
    if (auto r = s->bind(1, token); !r) return std::unexpected(storage_error(r.error()));
    auto more = s->step();
    if (!more) return std::unexpected(storage_error(more.error()));
    // An unknown token is skipped, so the result can be shorter than the request. Its order is
    // that of the tokens given, and the unique token index makes one step per token enough.
    if (!*more) continue;
    auto row = read_row(*s);
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

std::expected<std::optional<MasterGeneration>, ApiError> read_master_generation(
    const InstrumentStore& store) {
  auto c = connect(store);
  if (!c) return std::unexpected(std::move(c.error()));
  auto s = c->prepare("SELECT metadata FROM master_generation WHERE id=1");
  if (!s) return std::unexpected(storage_error(s.error()));
  auto more = s->step();
  if (!more) return std::unexpected(storage_error(more.error()));
  // A database that has never had a master committed has no such row, which is a success with no
  // value.
  if (!*more) return std::optional<MasterGeneration>{};
  auto text = s->column<std::string>(0);
  if (!text) return std::unexpected(storage_error(text.error()));
  auto g = parse_master_generation(*text);
  // Metadata that cannot be parsed was read from the database, so it counts as a storage error and
  // not as bad input.
  if (!g) return std::unexpected(ApiError::storage(g.error()));
  return std::optional<MasterGeneration>(std::move(*g));
}

std::expected<void, ApiError> replace_master(const InstrumentStore& store,
                                             std::span<const MasterInstrument> rows,
                                             const MasterGeneration& generation) {
  // Stages and commits in one call. If either step fails, the staged object is destroyed and its
  // transaction rolls back, which leaves the old master in place.
  auto staged = StagedMaster::stage(store, rows, generation.row_count);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit(generation);
}

std::expected<std::uint32_t, ApiError> find_index_instrument_token(const InstrumentStore& store,
                                                                   std::string_view underlying) {
  // Loads the whole master and returns the first matching index row in master order. The canonical
  // underlying is compared, not the row's symbol.
  auto rows = list_master_instruments(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (row.segment != "INDICES") continue;
    auto u = underlying_of_instrument(row);
    if (u && *u == underlying) return row.instrument_token;
  }
  return std::unexpected(ApiError::input(std::string(kCprSpotAbsent)));
}

// --- staged replacement

struct StagedMaster::Open {
  // Held behind a pointer, so the connection keeps its address when a StagedMaster is moved while
  // its transaction is open. The member order matters too: the transaction is destroyed before the
  // connection.
  sql::Connection connection;
  std::optional<sql::Transaction> transaction;
};

StagedMaster::StagedMaster(std::unique_ptr<Open> open) : open_(std::move(open)) {}
// Moving leaves the source with a null pointer, which the destructor, read_rows and commit all
// test for.
StagedMaster::StagedMaster(StagedMaster&&) noexcept = default;
StagedMaster::~StagedMaster() {
  // The transaction rolls back before its connection closes.
  if (open_) open_->transaction.reset();
}

std::expected<std::unique_ptr<StagedMaster::Open>, ApiError> StagedMaster::begin(
    const InstrumentStore& store) {
  auto c = connect(store);
  if (!c) return std::unexpected(std::move(c.error()));
  // The connection is moved to its final place before the transaction begins on it.
  auto open = std::make_unique<Open>(Open{std::move(*c), std::nullopt});
  // The commit must not also copy the whole log into the database file: activation commits
  // while ticks and routes wait. The checkpoint runs when this connection closes, after the swap.
  if (auto r = open->connection.exec("PRAGMA wal_autocheckpoint=0"); !r) {
    return std::unexpected(storage_error(r.error()));
  }
  auto tx = sql::Transaction::begin(open->connection);
  if (!tx) return std::unexpected(storage_error(tx.error()));
  open->transaction.emplace(std::move(*tx));
  // The delete happens inside the transaction, so other connections still see the old rows, and a
  // failure on any later path brings them back.
  if (auto r = open->connection.exec("DELETE FROM instruments"); !r) {
    return std::unexpected(storage_error(r.error()));
  }
  return open;
}

std::expected<StagedMaster, ApiError> StagedMaster::stage(const InstrumentStore& store,
                                                          std::span<const MasterInstrument> rows,
                                                          std::uint64_t row_count) {
  // The rows and their count are checked before the database is opened, so bad input never starts
  // a transaction.
  auto valid = validate_master_rows(rows);
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (rows.size() != row_count) {
    return std::unexpected(ApiError::input(std::string(kMasterRowCountMismatch)));
  }
  auto open = begin(store);
  if (!open) return std::unexpected(std::move(open.error()));
  auto insert = (*open)->connection.prepare(kInsertRow);
  if (!insert) return std::unexpected(storage_error(insert.error()));
  // Unlike stage_csv, this path keeps the secondary indexes in place and updates them with each
  // row. The reset after each run is needed before the next bind.
  for (const auto& row : rows) {
    if (auto r = bind_row(*insert, row); !r) return std::unexpected(storage_error(r.error()));
    if (auto r = insert->run(); !r) return std::unexpected(storage_error(r.error()));
    if (auto r = insert->reset(); !r) return std::unexpected(storage_error(r.error()));
  }
  return StagedMaster(std::move(*open));
}

std::expected<StagedMaster, ApiError> StagedMaster::stage_csv(
    const InstrumentStore& store, std::string_view text,
    const std::function<void(const MasterInstrument&)>& each_row) {
  // A storage failure is reported only when the whole document passes the input rules, which
  // the full parse decides first (a rare path: the parse's row set is held only here).
  auto input_first = [&](ApiError storage) -> ApiError {
    // Parses the text a second time from the start. If that finds an input error, it replaces the
    // storage error; otherwise the storage error stands.
    auto parsed = parse_master_csv(text);
    return parsed ? std::move(storage) : std::move(parsed.error());
  };
  auto opened = begin(store);
  if (!opened) return std::unexpected(input_first(std::move(opened.error())));
  std::unique_ptr<Open> open = std::move(*opened);
  sql::Connection& db = open->connection;
  // The secondary indexes are built once after the rows, from sorted keys, rather than row by
  // row (inside the transaction: a rollback restores them); the token rule is checked here.
  for (std::string_view drop : {kDropTokenIndex, kDropChainIndex}) {
    if (auto r = db.exec(drop); !r) return std::unexpected(input_first(storage_error(r.error())));
  }
  auto insert = db.prepare(kInsertRow);
  if (!insert) return std::unexpected(input_first(storage_error(insert.error())));
  auto insert_batch = db.prepare(insert_rows_sql(kInsertBatch));
  if (!insert_batch) return std::unexpected(input_first(storage_error(insert_batch.error())));

  // Each row is checked by the rules of validate_master_rows in row order (the table's identity
  // key finds a repeated identity) and written, a batch of rows to a statement run (the last,
  // short batch row by row). After the first row a rule refuses, the rest are only read: a
  // malformed row further on still decides.
  // Every row is one line at least: sized by them, the token table never regrows.
  broker_core::market::TokenTable tokens(std::size_t(std::count(text.begin(), text.end(), '\n')) +
                                         1);
  // Remembers the first rule broken, without ending the read: a malformed row found later returns
  // its own error ahead of this one.
  std::optional<ApiError> refused;
  // Counts every readable data row, including those read after a refusal, so zero means the CSV
  // had only its header.
  std::size_t rows = 0;
  // The rows waiting for their batch's insert; their texts are bound without a copy.
  std::vector<MasterInstrument> batch(kInsertBatch);
  // Only the first `pending` slots of the batch hold waiting rows; the others keep old contents
  // for reuse.
  std::size_t pending = 0;
  // Writes the waiting rows. A refused identity sets `refused` (a batch's statement writes none
  // of its rows then); a storage failure is returned.
  auto flush = [&]() -> std::expected<void, ApiError> {
    // Has three outcomes: true when the rows were written, false when an identity was already
    // there, and an error for any other failure.
    auto run = [&](sql::Statement& s) -> std::expected<bool, ApiError> {
      auto ran = s.run();
      if (!ran && !is_duplicate(ran.error())) {
        return std::unexpected(input_first(storage_error(ran.error())));
      }
      // After a failed run, SQLite's reset reports that same failure again. It is therefore
      // ignored here and counts only when the run itself succeeded.
      if (auto r = s.reset(); !r && ran) {
        return std::unexpected(input_first(storage_error(r.error())));
      }
      return bool(ran);
    };
    std::expected<bool, ApiError> written = true;
    if (pending == kInsertBatch) {
      for (std::size_t i = 0; i < pending; ++i) {
        // The third argument is the number of parameters already used by earlier rows. The bound
        // texts live in the batch, which is not changed until the statement has run.
        if (auto r = bind_row_unowned(*insert_batch, batch[i], int(i * kColumns)); !r) {
          return std::unexpected(input_first(storage_error(r.error())));
        }
      }
      written = run(*insert_batch);
    } else {
      // A short batch goes through the one-row statement and stops at the first refusal or
      // failure.
      for (std::size_t i = 0; i < pending && written && *written; ++i) {
        if (auto r = bind_row_unowned(*insert, batch[i]); !r) {
          return std::unexpected(input_first(storage_error(r.error())));
        }
        written = run(*insert);
      }
    }
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) {
      refused = ApiError::input(std::string(kMasterDuplicate));
    } else {
      // The callback sees rows only after they were written, in CSV order. Earlier batches may
      // have been handed over before a later row fails, so a caller must discard what it collected
      // when staging returns an error.
      for (std::size_t i = 0; i < pending; ++i) each_row(std::as_const(batch[i]));
    }
    pending = 0;
    return {};
  };
  auto read =
      for_each_csv_row(text, [&](const MasterInstrument& row) -> std::expected<void, ApiError> {
        ++rows;
        if (refused) return {};
        if (!values_ok(row)) {
          // A repeated identity among the rows before this one is refused first.
          if (auto r = flush(); !r) return r;
          if (!refused) refused = ApiError::input(std::string(kMasterInvalidValues));
          return {};
        }
        // With the unique index dropped, the table itself would accept a repeated token, so it has
        // to be caught here.
        if (!tokens.try_emplace(row.instrument_token, std::uint32_t(rows - 1))) {
          // Either rule refuses with the same error, so the waiting rows need not be written.
          refused = ApiError::input(std::string(kMasterDuplicate));
          return {};
        }
        // The reader reuses its row for the next record, so the batch needs a copy.
        batch[pending++] = row;
        if (pending == kInsertBatch) return flush();
        return {};
      });
  // Writes the last, short batch. It is skipped after an error or a refusal, since the transaction
  // will be rolled back anyway. This flush can itself set a refusal, which is why that is tested
  // afterwards.
  if (read && !refused) {
    if (auto r = flush(); !r) read = std::unexpected(std::move(r.error()));
  }
  // The order of these three tests sets the precedence: a read or storage error, then an empty
  // master, then the first broken rule. Each return drops the open transaction and so restores the
  // old rows and indexes.
  if (!read) return std::unexpected(std::move(read.error()));
  if (rows == 0) return std::unexpected(ApiError::input(std::string(kMasterEmpty)));
  if (refused) return std::unexpected(std::move(*refused));
  // The tokens were all found distinct above, so building the unique index cannot fail on a
  // repeated one.
  for (std::string_view create : {kCreateTokenIndex, kCreateChainIndex}) {
    if (auto r = db.exec(create); !r) return std::unexpected(storage_error(r.error()));
  }
  return StagedMaster(std::move(open));
}

std::expected<void, ApiError> StagedMaster::read_rows(
    const std::function<void(const MasterInstrument&)>& each_row) const {
  if (!open_ || !open_->transaction) {
    return std::unexpected(ApiError::storage("Master replacement already finished"));
  }
  // The statement runs on the staging connection, which is what lets it see rows that are not
  // committed yet.
  auto s = open_->connection.prepare(kSelectAll);
  if (!s) return std::unexpected(storage_error(s.error()));
  MasterInstrument row;
  for (;;) {
    auto more = s->step();
    if (!more) return std::unexpected(storage_error(more.error()));
    if (!*more) return {};
    if (auto r = read_row_into(*s, row); !r) return r;
    // The same row object is refilled for each step, so the callback must copy what it wants to
    // keep.
    each_row(std::as_const(row));
  }
}

std::expected<void, ApiError> StagedMaster::commit(const MasterGeneration& generation) {
  if (!open_ || !open_->transaction) {
    return std::unexpected(ApiError::storage("Master replacement already finished"));
  }
  {
    // The single row with id 1 is created the first time and replaced afterwards. It is written in
    // the same transaction as the instruments, so readers never see new rows with old metadata. An
    // error in this block leaves the transaction open.
    auto s = open_->connection.prepare("INSERT OR REPLACE INTO master_generation VALUES (1,?)");
    if (!s) return std::unexpected(storage_error(s.error()));
    if (auto r = s->bind(1, master_generation_json(generation)); !r) {
      return std::unexpected(storage_error(r.error()));
    }
    if (auto r = s->run(); !r) return std::unexpected(storage_error(r.error()));
  }
  auto done = open_->transaction->commit();
  // The transaction is given up whether or not the commit worked, so a second commit or a later
  // read_rows gets the "already finished" error. The outcome was saved first and is reported
  // below.
  open_->transaction.reset();
  if (!done) return std::unexpected(storage_error(done.error()));
  return {};
}

}  // namespace zerodha_backend::market
