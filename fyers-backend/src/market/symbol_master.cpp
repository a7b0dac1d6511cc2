#include "fyers-backend/src/market/symbol_master.h"

#include "broker-core/src/contracts/names.h"
#include "foundation/src/csv/csv.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/market/registry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

namespace fyers_backend::market {

namespace {

constexpr std::size_t kColumns = 18;
constexpr std::size_t kNeededColumns = 17;
constexpr std::uint32_t kMaxScrip = 268'435'455;
constexpr std::int64_t kIstOffsetSeconds = 19'800;

std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}

struct Pair {
  std::string_view exchange;
  std::string_view segment;
  std::string_view name;
};

constexpr std::array<Pair, 8> kPairs = {{
    {"10", "10", "NSE"},
    {"10", "11", "NFO"},
    {"10", "12", "CDS"},
    {"10", "20", "NSE"},
    {"12", "10", "BSE"},
    {"12", "11", "BFO"},
    {"12", "12", "BCD"},
    {"11", "20", "MCX"},
}};

const Pair* find_pair(std::string_view exchange, std::string_view segment) {
  for (const auto& p : kPairs) {
    if (p.exchange == exchange && p.segment == segment) return &p;
  }
  return nullptr;
}

// Unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Signed 64-bit decimal with an optional sign.
std::optional<std::int64_t> read_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A double in the usual decimal syntax (optional sign, exponent, the words for infinity and
// not-a-number); the whole text must be read.
std::optional<double> read_f64(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is an infinity, too small a zero, as the usual readers give.
    const bool negative = s.front() == '-';
    const bool tiny =
        s.find_first_of("eE") != std::string_view::npos && s[s.find_first_of("eE") + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// YYYY-MM-DD of a count of days since 1970-01-01 (proleptic Gregorian), years 1 to 9999.
std::optional<std::string> date_text(std::int64_t days) {
  constexpr std::int64_t kLastDay = 2'932'896;  // 9999-12-31
  if (days > kLastDay) return std::nullopt;
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::array<char, 10> out{};
  auto put = [&](std::size_t at, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[at + i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, y, 4);
  out[4] = '-';
  put(5, m, 2);
  out[7] = '-';
  put(8, d, 2);
  return std::string(out.data(), out.size());
}

// The Indian calendar date of an expiry column, when it names an instant after 1970.
std::optional<std::string> expiry_of(std::string_view column) {
  const auto seconds = read_i64(column);
  if (!seconds || *seconds <= 0) return std::nullopt;
  if (*seconds > std::numeric_limits<std::int64_t>::max() - kIstOffsetSeconds) return std::nullopt;
  return date_text((*seconds + kIstOffsetSeconds) / 86'400);
}

bool ends_with_index(std::string_view s) {
  return s.size() >= 6 && s.ends_with("-INDEX");
}

// The row rules over one row's columns, with the state one parse keeps: the symbols seen (for
// the duplicate rule) and the canonical names already computed (a master repeats a few hundred
// underlyings over its rows).
class RowRules {
 public:
  // A record, nothing for a header row, or the rule's text.
  std::expected<std::optional<Instrument>, std::string> row(std::span<const std::string_view> raw) {
    if (raw.size() < kNeededColumns) return fail("Incomplete Fyers symbol row");
    std::array<std::string_view, kNeededColumns> c;
    for (std::size_t i = 0; i < kNeededColumns; ++i) {
      c[i] = broker_core::contracts::trim_white_space(raw[i]);
    }
    if (foundation::text::iequals(c[0], "fytoken")) return std::optional<Instrument>();
    const auto scrip = read_u32(c[12]);
    if (!scrip) return fail("Invalid Fyers scrip code");
    if (auto checked = fyers_check_scrip_segment(c[10], c[11], *scrip); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (c[9].find(':') == std::string_view::npos) return fail("Invalid Fyers symbol ticker");
    const bool index = ends_with_index(c[9]);
    const bool option = c[16] == "CE" || c[16] == "PE";
    Instrument r;
    r.expiry = expiry_of(c[8]);
    const auto lot = read_i64(c[3]);
    if (!lot) return fail("Invalid Fyers lot size");
    r.lot = *lot == 0 && index ? 1 : *lot;
    const auto tick = read_f64(c[4]);
    if (!tick) return fail("Invalid Fyers tick size");
    r.tick = *tick;
    if (r.lot <= 0 || !std::isfinite(r.tick) || !(r.tick > 0)) {
      return fail("Invalid Fyers lot/tick metadata");
    }
    const Pair* pair = find_pair(c[10], c[11]);
    r.exchange = pair->name;
    r.kind = index ? "INDEX" : option ? "OPT" : r.expiry ? "FUT" : "EQ";
    r.underlying = underlying_of(c[13], c[9]);
    if (!seen_.emplace(c[9]).second) return fail("Duplicate Fyers instrument identity");
    r.symbol = std::string(c[9]);
    if (index) {
      r.segment = "IDX_I";
    } else {
      r.segment.reserve(c[10].size() + c[11].size());
      r.segment.append(c[10]).append(c[11]);
    }
    if (const auto strike = read_f64(c[15]); strike && std::isfinite(*strike) && *strike > 0) {
      r.strike = *strike;
    }
    if (option) r.option = std::string(c[16]);
    r.fy_token = std::string(c[0]);
    r.security = *scrip;
    r.token = fyers_identity_token(r.fy_token, r.symbol);
    return std::optional<Instrument>(std::move(r));
  }

 private:
  std::string underlying_of(std::string_view under_sym, std::string_view ticker) {
    std::string_view source = under_sym;
    if (source.empty()) {
      source = ticker.substr(ticker.find(':') + 1);
      source = source.substr(0, source.find(':'));
      while (source.ends_with("-INDEX")) source.remove_suffix(6);
    }
    auto found = canonical_.find(std::string(source));
    if (found != canonical_.end()) return found->second;
    std::string name = fyers_canonical_underlying(source);
    canonical_.emplace(std::string(source), name);
    return name;
  }

  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, std::string> canonical_;
};

constexpr std::array<std::string_view, kColumns> kJsonColumns = {
    "fyToken",     "symDetails",     "exInstType", "minLotSize", "tickSize",
    "isin",        "tradingSession", "lastUpdate", "expiryDate", "",
    "exchange",    "segment",        "exToken",    "underSym",   "",
    "strikePrice", "optType",        "underFyTok"};

// A JSON integer that fits a signed 64-bit number; nothing for any other value.
std::optional<std::int64_t> json_integer(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> freeze_of(const nlohmann::json* v) {
  std::optional<std::int64_t> n = json_integer(v);
  if (!n && v != nullptr && v->is_string()) n = read_i64(v->get_ref<const std::string&>());
  if (n && *n > 0) return n;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> fyers_check_scrip_segment(std::string_view exchange,
                                                           std::string_view segment,
                                                           std::uint32_t scrip) {
  if (find_pair(exchange, segment) == nullptr) return fail("Unsupported Fyers segment");
  if (scrip == 0 || scrip > kMaxScrip) return fail("Invalid Fyers exchange token");
  return {};
}

std::string fyers_canonical_underlying(std::string_view name) {
  std::string out = broker_core::contracts::canonical_underlying(name);
  if (out == "VIX") return "INDIAVIX";
  if (out == "NIFTYNXT50") return "NIFTYNEXT50";
  return out;
}

std::expected<std::vector<Instrument>, std::string> fyers_parse_symbol_rows(std::string_view csv) {
  foundation::csv::Reader reader(csv);
  foundation::csv::Record record;
  RowRules rules;
  std::vector<Instrument> out;
  std::vector<std::string_view> columns;
  for (;;) {
    auto more = reader.next(record);
    if (!more) return fail("Malformed Fyers symbol CSV");
    if (!*more) break;
    columns.clear();
    for (std::size_t i = 0; i < record.size(); ++i) columns.push_back(record[i]);
    auto r = rules.row(columns);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) out.push_back(std::move(**r));
  }
  if (out.empty()) return fail("Fyers catalog is empty");
  return out;
}

namespace {

// One entry of a JSON master through the row rules, with the three members the CSV layout lacks
// taken from `extras` (the entry named by the record's trimmed ticker; null when there is none).
class MasterRows {
 public:
  // Nothing for a skipped header row; the rule's text on failure.
  std::expected<void, std::string> add(std::string_view key, const nlohmann::json& details,
                                       const nlohmann::json* extras) {
    const bool object = details.is_object();
    for (std::size_t i = 0; i < kColumns; ++i) {
      if (i == 9) {
        columns_[i] = key;
        continue;
      }
      texts_[i].clear();
      if (object && !kJsonColumns[i].empty()) {
        texts_[i] = lib::fyers_json_text(foundation::json::find_member(details, kJsonColumns[i]));
      }
      columns_[i] = texts_[i];
    }
    auto r = rules_.row(columns_);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
    Instrument record = std::move(**r);
    if (record.symbol != key) {
      pending_lookup_ = true;
    } else {
      extras = &details;
    }
    set_extras(record, extras);
    records_.push_back(std::move(record));
    return {};
  }

  static void set_extras(Instrument& record, const nlohmann::json* entry) {
    const nlohmann::json* freeze = nullptr;
    const nlohmann::json* status = nullptr;
    const nlohmann::json* multiplier = nullptr;
    if (entry != nullptr) {
      freeze = foundation::json::find_member(*entry, "qtyFreeze");
      status = foundation::json::find_member(*entry, "tradeStatus");
      multiplier = foundation::json::find_member(*entry, "qtyMultiplier");
    }
    record.freeze = freeze_of(freeze);
    record.active = json_integer(status) == 1;
    record.multiplier = 1.0;
    if (multiplier != nullptr && multiplier->is_number()) {
      const double m = multiplier->get<double>();
      if (std::isfinite(m) && m > 0) record.multiplier = m;
    }
  }

  // Whether a record's trimmed ticker differs from its key (its extras come from elsewhere).
  [[nodiscard]] bool pending_lookup() const { return pending_lookup_; }
  std::vector<Instrument>& records() { return records_; }

 private:
  RowRules rules_;
  std::vector<Instrument> records_;
  std::array<std::string, kColumns> texts_;
  std::array<std::string_view, kColumns> columns_;
  bool pending_lookup_ = false;
};

// One member of the master as the reader met it: its name and its value's text.
struct Member {
  std::string key;
  std::string_view text;
};

std::expected<std::vector<Instrument>, std::string> finish(std::vector<Instrument> records) {
  if (records.empty()) return fail("Fyers catalog is empty");
  const auto by_symbol = [](const Instrument& a, const Instrument& b) {
    return a.symbol < b.symbol;
  };
  // Trimmed tickers can sort apart from the keys they came from.
  if (!std::is_sorted(records.begin(), records.end(), by_symbol)) {
    std::stable_sort(records.begin(), records.end(), by_symbol);
  }
  return records;
}

}  // namespace

std::expected<std::vector<Instrument>, std::string> fyers_parse_symbol_master(
    std::string_view bytes) {
  // A master is read member by member, so only one entry's value is held at a time: a body of a
  // hundred megabytes never becomes a document tree. Entries in ascending order of their keys
  // (as the broker writes them) pass the row rules as they are read; otherwise (a key out of
  // order or repeated, where the later entry counts) the entries are read again from their text
  // in key order.
  // One entry per "fyToken" member, nearly enough: reserving up front keeps the record list from
  // being copied while it grows, which would double the peak memory of a large master.
  std::size_t expected = 0;
  for (auto at = bytes.find("\"fyToken\""); at != std::string_view::npos;
       at = bytes.find("\"fyToken\"", at + 9)) {
    ++expected;
  }
  MasterRows rows;
  rows.records().reserve(expected);
  std::optional<std::string> row_error;
  std::vector<Member> members;
  members.reserve(expected);
  bool in_order = true;
  const auto sink = [&](std::string&& key, nlohmann::json&& value, std::string_view text) {
    if (!members.empty() && !(members.back().key < key)) in_order = false;
    if (in_order && !row_error) {
      if (auto added = rows.add(key, value, nullptr); !added) row_error = std::move(added.error());
    }
    members.push_back({std::move(key), text});
  };
  auto read = foundation::json::parse_object_members(bytes, sink);
  if (!read) return fail("Invalid Fyers JSON symbol master");
  if (!*read) return fail("Fyers symbol master must be keyed by symbol");
  if (in_order && !rows.pending_lookup()) {
    if (row_error) return std::unexpected(std::move(*row_error));
    return finish(std::move(rows.records()));
  }

  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of a repeated key the later member counts: keep the last of each run.
  std::vector<Member> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    unique.push_back(std::move(members[i]));
  }
  members.clear();
  const auto value_of = [](std::string_view text) {
    // Read once already by the same reader: it reads again.
    return foundation::json::parse(text).value_or(nlohmann::json());
  };
  MasterRows again;
  for (const auto& m : unique) {
    const nlohmann::json details = value_of(m.text);
    const std::size_t before = again.records().size();
    if (auto added = again.add(m.key, details, nullptr); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (again.records().size() == before) continue;  // a header row
    Instrument& record = again.records().back();
    if (record.symbol == m.key) continue;
    const auto named =
        std::lower_bound(unique.begin(), unique.end(), record.symbol,
                         [](const Member& a, const std::string& symbol) { return a.key < symbol; });
    if (named != unique.end() && named->key == record.symbol) {
      const nlohmann::json entry = value_of(named->text);
      MasterRows::set_extras(record, &entry);
    }
  }
  return finish(std::move(again.records()));
}

}  // namespace fyers_backend::market
