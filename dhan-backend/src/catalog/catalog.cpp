/*
 * Turns Dhan's detailed catalog CSV into Instrument records, writes and reads those records as
 * JSON, and finds one by its token. The CSV parser resolves its columns once from the header, then
 * takes each row through segment, security id, token, duplicate and lot checks before it adds a
 * record. Rows outside the known segments are skipped, while a malformed row or id fails the whole
 * parse. The JSON writer and reader share fourteen members whose names and order must stay in
 * step. A token index holds row positions, so it belongs to the list it was built from; lookups
 * check it against that list and fall back to a scan.
 */
#include "dhan-backend/src/catalog/catalog.h"

#include "broker-core/src/contracts/names.h"
#include "broker-core/src/market/catalog_download.h"
#include "dhan-backend/src/catalog/segments.h"
#include "foundation/src/csv/csv.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/json/text_writer.h"
#include "foundation/src/text/numbers.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace dhan_backend::catalog {

namespace {

namespace csv = foundation::csv;

// The columns read, in the order of `Columns`.
constexpr std::array<std::string_view, 14> kColumnNames{"EXCH_ID",
                                                        "SEGMENT",
                                                        "INSTRUMENT",
                                                        "SECURITY_ID",
                                                        "LOT_SIZE",
                                                        "TICK_SIZE",
                                                        "UNDERLYING_SYMBOL",
                                                        "SYMBOL_NAME",
                                                        "SM_EXPIRY_DATE",
                                                        "DISPLAY_NAME",
                                                        "STRIKE_PRICE",
                                                        "OPTION_TYPE",
                                                        "UNDERLYING_SECURITY_ID",
                                                        "SM_FREEZE_QTY"};
// Each enumerator is the index of its name in kColumnNames and of its slot in the parser's
// `columns` array. Adding or moving one means doing the same in kColumnNames, or fields are
// silently read from the wrong column.
enum Column : std::size_t {
  kExchId,
  kSegment,
  kInstrument,
  kSecurityId,
  kLotSize,
  kTickSize,
  kUnderlyingSymbol,
  kSymbolName,
  kExpiryDate,
  kDisplayName,
  kStrikePrice,
  kOptionType,
  kUnderlyingSecurityId,
  kFreezeQty,
};

// Row step 1: the segment of a row, or nothing for a row to skip.
std::string_view row_segment(std::string_view exch, std::string_view segment,
                             std::string_view instrument) {
  // Tested before the exchange, so an index row gets IDX_I whatever exchange it names.
  if (instrument == "INDEX" || segment == "I") return "IDX_I";
  // Also keeps front() off an empty view.
  if (segment.size() != 1) return {};
  const char s = segment.front();
  if (exch == "NSE") {
    if (s == 'C') return "NSE_CURRENCY";
    if (s == 'D') return "NSE_FNO";
    if (s == 'E') return "NSE_EQ";
  } else if (exch == "BSE") {
    if (s == 'C') return "BSE_CURRENCY";
    if (s == 'D') return "BSE_FNO";
    if (s == 'E') return "BSE_EQ";
  } else if (exch == "MCX" && s == 'M') {
    return "MCX_COMM";
  }
  // An empty view tells the parser to skip the row, for example NSE with segment 'M'.
  return {};
}

// Truncated toward zero; values past either end saturate. `value` is finite.
std::int64_t saturating_int64(double value) {
  // The largest int64, 2^63 - 1, has no exact double, so the bound is 2^63 itself and the test is
  // `>=`. Casting a double outside the int64 range is undefined, which is why both ends are
  // handled before the cast.
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (value >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Joins unparsable text and infinite or NaN values into one "no number" result, so callers can
// supply a default or leave the member absent.
std::optional<double> finite_number(std::string_view text) {
  auto v = foundation::text::parse_decimal_double(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The caller must ensure that `at + 1` is inside `s`; row_expiry does so by cutting exactly ten
// bytes first. `out` is written only on success.
bool two_digits(std::string_view s, std::size_t at, unsigned& out) {
  const char a = s[at];
  const char b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
  return true;
}

// Row step 9: "YYYY-MM-DD" at the start of the column, a valid calendar date.
std::optional<std::string> row_expiry(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  // The tenth byte must end a character: the eleventh may not continue it.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xc0) == 0x80) {
    return std::nullopt;
  }
  const std::string_view date = text.substr(0, 10);
  // Only the first ten bytes count, so "2025-01-30 14:30:00" yields "2025-01-30".
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  unsigned hi = 0;
  unsigned lo = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (!two_digits(date, 0, hi) || !two_digits(date, 2, lo) || !two_digits(date, 5, month) ||
      !two_digits(date, 8, day)) {
    return std::nullopt;
  }
  // The year is joined from its two halves: 20 and 25 give 20 * 100 + 25 = 2025.
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(hi * 100 + lo)),
                                        std::chrono::month(month), std::chrono::day(day)};
  // Rejects dates that have the right shape but do not exist, such as 2025-02-30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return std::string(date);
}

// Canonical underlyings, each distinct text canonicalised once per parse: the Unicode case
// mapping per row would otherwise be most of the parse.
class UnderlyingMemo {
 public:
  // The returned reference stays good while the memo lives, because unordered_map does not move
  // its elements when it rehashes.
  const std::string& canonical(std::string_view text) {
    // Reusing one key string lets repeated lookups work without a new allocation once its buffer
    // is large enough.
    key_.assign(text);
    auto it = memo_.find(key_);
    if (it != memo_.end()) return it->second;
    // The shared normaliser works on a JSON object, so the text is wrapped as its single
    // "underlying" member and read back afterwards. If the member is gone or no longer a string,
    // the raw text is kept.
    nlohmann::json object = nlohmann::json::object();
    object["underlying"] = key_;
    broker_core::contracts::normalize_instrument_fields(object);
    const auto found = object.find("underlying");
    std::string value =
        found != object.end() && found->is_string() ? found->get<std::string>() : key_;
    return memo_.emplace(key_, std::move(value)).first->second;
  }

 private:
  std::string key_;
  std::unordered_map<std::string, std::string> memo_;
};

}  // namespace

std::expected<std::vector<Instrument>, std::string> dhan_parse_catalog_csv(std::string_view body) {
  csv::Reader reader(body);
  csv::Record record;
  auto first = reader.next(record);
  if (!first) return std::unexpected(std::string("Invalid Dhan catalog CSV"));
  // An input with no record gets an empty header, so it is reported as lacking SECURITY_ID.
  const csv::Header header = *first ? csv::Header(record) : csv::Header();
  if (!header.index("SECURITY_ID")) {
    return std::unexpected(std::string("Dhan detailed catalog has no SECURITY_ID column"));
  }
  const std::size_t width = header.size();
  std::array<std::optional<std::size_t>, kColumnNames.size()> columns;
  // SECURITY_ID is the sole column required by name. Any other may be missing, and its slot then
  // stays empty.
  for (std::size_t i = 0; i < kColumnNames.size(); ++i) columns[i] = header.index(kColumnNames[i]);

  std::vector<Instrument> out;
  std::unordered_set<std::uint32_t> seen;
  // A detailed scrip-master row is about 150 bytes; reserving from that avoids most rehashes.
  const std::size_t estimate = body.size() / 150 + 16;
  out.reserve(estimate);
  seen.reserve(estimate);
  UnderlyingMemo memo;

  for (;;) {
    auto more = reader.next(record);
    // The loop ends normally only through this branch: a reader error or a row of the wrong width
    // is malformed, while a clean "no more records" breaks out. Past this point the record is
    // exactly as wide as the header, which keeps every column index in range.
    if (!more || record.size() != width) {
      if (more && !*more) break;
      return std::unexpected(std::string("Malformed Dhan catalog row"));
    }
    // A missing column reads as empty text, the same as an empty cell. The views point at the
    // current record, so they must be used or copied before the next one is read.
    const auto field = [&](Column c) -> std::string_view {
      const auto& at = columns[c];
      return at ? record[*at] : std::string_view();
    };

    const std::string_view segment =
        row_segment(field(kExchId), field(kSegment), field(kInstrument));
    // Skipping comes before the id is parsed, so an odd id in a segment that is not used cannot
    // fail the catalog.
    if (segment.empty()) continue;
    const auto security = parse_security_id(field(kSecurityId));
    if (!security) return std::unexpected(std::string("Invalid Dhan catalog security ID"));
    const auto number = dhan_segment_number(segment);
    auto token = dhan_instrument_token(*number, *security);
    if (!token) return std::unexpected(std::move(token.error()));
    // The first row with a token wins. The token is claimed before the lot and tick checks, so a
    // row dropped by those still shuts out later rows with the same token.
    if (!seen.insert(*token).second) continue;

    // A lot that is not a finite number counts as 1. Fractions are cut, so "75.0" gives 75 and
    // "0.5" gives 0, which the check below skips.
    const std::int64_t lot = saturating_int64(finite_number(field(kLotSize)).value_or(1.0));
    // The column is in hundredths of the stored unit: "10" becomes 0.1, and a missing value takes
    // 5.0 and becomes 0.05.
    const double tick = finite_number(field(kTickSize)).value_or(5.0) / 100.0;
    if (lot <= 0 || !(tick > 0.0)) continue;

    // Added only after the last skip, so no half-filled record is left in the list. The reference
    // lasts until the next row is added.
    Instrument& in = out.emplace_back();
    in.token = *token;
    in.security = *security;
    const std::string_view underlying_symbol = field(kUnderlyingSymbol);
    const std::string_view symbol_name = field(kSymbolName);
    in.underlying = memo.canonical(underlying_symbol.empty() ? symbol_name : underlying_symbol);
    in.expiry = row_expiry(field(kExpiryDate));
    in.symbol = symbol_name.empty() ? field(kDisplayName) : symbol_name;
    in.segment = segment;
    in.exchange = dhan_segment_exchange(segment);
    in.kind = field(kInstrument);
    in.option = field(kOptionType);
    // A zero or negative strike is treated as no strike, so the member stays absent.
    if (auto strike = finite_number(field(kStrikePrice)); strike && *strike > 0.0) {
      in.strike = *strike;
    }
    in.lot = lot;
    in.tick = tick;
    // Unlike the row's own id, an unreadable underlying id is no error and simply leaves the
    // member empty.
    in.underlying_security = parse_security_id(field(kUnderlyingSecurityId));
    if (auto freeze = finite_number(field(kFreezeQty)); freeze && *freeze > 0.0) {
      in.freeze = saturating_int64(*freeze);
    }
  }
  // A successful parse therefore holds at least one instrument.
  if (out.empty()) return std::unexpected(std::string("Dhan catalog is empty"));
  return out;
}

// Writes every record as an object with all its keys, putting null for an absent expiry,
// underlying security or freeze. The key names must match kKeys, by which dhan_read_catalog_json
// finds them again.
std::string dhan_serialize_instruments(std::span<const Instrument> instruments) {
  std::string out;
  // About 250 bytes a record for the common rows; the string grows if it must.
  out.reserve(instruments.size() * 256 + 2);
  foundation::json::TextWriter w(out);
  w.begin_array();
  for (const Instrument& in : instruments) {
    w.begin_object();
    w.key("token").integer(in.token);
    w.key("security").integer(in.security);
    w.key("segment").string(in.segment);
    w.key("exchange").string(in.exchange);
    w.key("symbol").string(in.symbol);
    w.key("underlying").string(in.underlying);
    w.key("kind").string(in.kind);
    w.key("expiry");
    if (in.expiry) {
      w.string(*in.expiry);
    } else {
      w.null();
    }
    w.key("strike").number(in.strike);
    w.key("option").string(in.option);
    w.key("lot").integer(in.lot);
    w.key("tick").number(in.tick);
    w.key("underlying_security");
    if (in.underlying_security) {
      w.integer(*in.underlying_security);
    } else {
      w.null();
    }
    w.key("freeze");
    if (in.freeze) {
      w.integer(*in.freeze);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

namespace {

// The ordered reader: its objects are small vectors, cheaper to build than maps for records of
// fourteen members.
using Json = nlohmann::ordered_json;

// Readers of one value of a record; false when the value has the wrong type.
bool read_u32(const Json& v, std::uint32_t& out) {
  // Floating-point numbers are refused even when whole, so 5.0 is not accepted for 5.
  if (!v.is_number_unsigned()) {
    if (!v.is_number_integer()) return false;
    // A signed integer is negative (the reader gives non-negative ones the unsigned kind).
    const auto s = v.get<std::int64_t>();
    if (s < 0) return false;
  }
  const auto u = v.get<std::uint64_t>();
  // Without this check 4294967296 would wrap to 0 in the cast and pass as a valid value.
  if (u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}

bool read_i64(const Json& v, std::int64_t& out) {
  const auto n = foundation::json::integer_value(v);
  if (!n) return false;
  out = *n;
  return true;
}

bool read_f64(const Json& v, double& out) {
  // Accepts integers too, since a whole price may be written without a fraction.
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

template <class T, class Read>
bool read_optional(const Json* v, std::optional<T>& out, Read read) {
  // A member left out and an explicit null mean the same. A value of the wrong type is an error
  // and not an absence, and `out` then keeps what it held.
  if (v == nullptr || v->is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(*v, value)) return false;
  out = std::move(value);
  return true;
}

// The 14 values of a record in declaration order; nullptr for an optional one left out.
bool read_fields(const std::array<const Json*, 14>& f, Instrument& in) {
  for (std::size_t i = 0; i < 14; ++i) {
    // These positions are expiry, strike, underlying_security and freeze, counted as in kKeys.
    const bool optional = i == 7 || i == 8 || i == 12 || i == 13;
    if (f[i] == nullptr && !optional) return false;
  }
  // The loop above must run first, because the required values are dereferenced here unchecked.
  // Reading stops at the first bad value and leaves `in` partly filled, so the caller has to
  // discard it.
  return read_u32(*f[0], in.token) && read_u32(*f[1], in.security) &&
         read_text(*f[2], in.segment) && read_text(*f[3], in.exchange) &&
         read_text(*f[4], in.symbol) && read_text(*f[5], in.underlying) &&
         read_text(*f[6], in.kind) && read_optional(f[7], in.expiry, read_text) &&
         read_optional(f[8], in.strike, read_f64) && read_text(*f[9], in.option) &&
         read_i64(*f[10], in.lot) && read_f64(*f[11], in.tick) &&
         read_optional(f[12], in.underlying_security, read_u32) &&
         read_optional(f[13], in.freeze, read_i64);
}

// The order is also the layout of records stored as arrays and the order read_fields expects, so
// reordering the names would misread one form or the other.
constexpr std::array<std::string_view, 14> kKeys{
    "token",  "security", "segment", "exchange", "symbol", "underlying",          "kind",
    "expiry", "strike",   "option",  "lot",      "tick",   "underlying_security", "freeze"};

}  // namespace

// Accepts records as objects, matched by key with unknown keys ignored, or as arrays, matched by
// position. One bad record refuses the whole document, while an empty array gives an empty list.
std::optional<std::vector<Instrument>> dhan_read_catalog_json(std::string_view bytes) {
  auto doc = foundation::json::parse_ordered(bytes);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Instrument> out;
  out.reserve(doc->size());
  std::array<const Json*, 14> fields{};
  for (const Json& record : *doc) {
    // Without the reset, a 13-element array would pick up the previous record's freeze.
    fields.fill(nullptr);
    if (record.is_object()) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const auto it = record.find(kKeys[i]);
        if (it != record.end()) fields[i] = &*it;
      }
    } else if (record.is_array()) {
      // The thirteen-element form lacks freeze, the last and optional member. The size check also
      // keeps the loop below inside `fields`.
      if (record.size() != 13 && record.size() != 14) return std::nullopt;
      for (std::size_t i = 0; i < record.size(); ++i) fields[i] = &record[i];
    } else {
      return std::nullopt;
    }
    if (!read_fields(fields, out.emplace_back())) return std::nullopt;
  }
  return out;
}

TokenIndex dhan_build_token_index(std::span<const Instrument> instruments) {
  TokenIndex index(instruments.size());
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    // If a token occurs twice, the later row wins. The stored positions fit only this list in this
    // order, so a changed list needs a new index.
    index.insert_or_assign(instruments[i].token, static_cast<std::uint32_t>(i));
  }
  return index;
}

std::expected<Instrument, std::string> dhan_catalog_instrument(
    std::span<const Instrument> instruments, const TokenIndex& index, std::uint32_t token) {
  // The index is taken as a hint: its row must exist in this list and still carry the token. This
  // lets an index built from another list give a slower answer but not a wrong instrument.
  if (const std::uint32_t* row = index.find(token);
      row && *row < instruments.size() && instruments[*row].token == token) {
    return instruments[*row];
  }
  // A token that is in neither place costs a full pass over the list before the error is returned.
  for (const Instrument& in : instruments) {
    if (in.token == token) return in;
  }
  return std::unexpected(std::string("Dhan instrument is absent from the current catalog"));
}

// Only joins the path; it does not check that the file exists.
std::filesystem::path dhan_catalog_path(const std::filesystem::path& data_dir) {
  return data_dir / broker_core::market::kCatalogFile;
}

foundation::fs::Result<> dhan_write_catalog_file(const std::filesystem::path& data_dir,
                                                 std::string_view bytes,
                                                 foundation::fs::FileSystem& fs) {
  return broker_core::market::write_catalog_file(data_dir, bytes, fs);
}

}  // namespace dhan_backend::catalog
