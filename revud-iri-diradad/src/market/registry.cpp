/*
 * Resolves index spellings against a static table, turns expiry texts into dates, and indexes
 * instrument rows for lookup. A build takes ownership of the rows and fills three maps with row
 * positions; lookups turn those positions into pointers into the row vector. Names and expiries in
 * chain queries are compared as stored text, while nearest-expiry picks and the purge compare
 * parsed dates. A purge rebuilds the whole registry, so row pointers obtained earlier, including
 * the legs of chain contracts, must be fetched again afterwards.
 */
#include "revud-iri-diradad/src/market/registry.h"

#include "broker-core/src/contracts/names.h"

#include "foundation/src/log/log.h"
#include "foundation/src/text/ascii.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace revud_iri_diradad::market::registry {

namespace flog = foundation::log;
using namespace std::chrono;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad::market::registry";

struct IndexRow {
  std::string_view symbol;
  std::string_view feed_name;
  std::string_view feed_segment;
  std::string_view fo_segment;  // empty: no options
};

// Each spelling, as symbol or feed name, belongs to one row, so the first match in find_index is
// the sole match. A new row must keep that true, and the array size is repeated in the return type
// of kotak_index_feed_keys.
constexpr std::array<IndexRow, 8> kIndices = {{
    {"NIFTY", "Nifty 50", "nse_cm", "nse_fo"},
    {"BANKNIFTY", "Nifty Bank", "nse_cm", "nse_fo"},
    {"FINNIFTY", "Nifty Fin Service", "nse_cm", "nse_fo"},
    {"MIDCPNIFTY", "NIFTY MID SELECT", "nse_cm", "nse_fo"},
    {"VIX", "INDIA VIX", "nse_cm", ""},
    {"NIFTYNEXT50", "Nifty Next 50", "nse_cm", ""},
    {"SENSEX", "SENSEX", "bse_cm", "bse_fo"},
    {"BANKEX", "BANKEX", "bse_cm", "bse_fo"},
}};

// These names are separate from the feed names and can differ in case: token 26002 gives "India
// Vix" while the spelling "VIX" gives "INDIA VIX". Code that compares the two byte for byte sees
// different names.
constexpr std::array<std::pair<std::int64_t, std::string_view>, 8> kChartTokens = {{
    {26000, "Nifty 50"},
    {26001, "Nifty Bank"},
    {26002, "India Vix"},
    {26034, "Nifty Fin Service"},
    {26054, "Nifty Next 50"},
    {26065, "SENSEX"},
    {26118, "BANKEX"},
    {26121, "NIFTY MID SELECT"},
}};

using foundation::text::iequals;

// The pointer refers to the static table, so views taken from the row outlive the call.
const IndexRow* find_index(std::string_view text) {
  for (const auto& row : kIndices) {
    if (iequals(text, row.symbol) || iequals(text, row.feed_name)) return &row;
  }
  return nullptr;
}

// A signed 64-bit decimal: optional sign, at least one digit, nothing else, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum fits.
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests whether v * 10 - d would pass the minimum before computing it, as signed overflow is
    // undefined. With v at -922337203685477580, a digit 8 gives a limit equal to v and lands
    // exactly on the minimum; a digit 9 gives the limit -922337203685477579, and the text is
    // refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart: "-9223372036854775808" parses, the same digits
    // without the minus do not.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -v;
  }
  return v;
}

// --- expiry text parsing

// Reads 1..max digits; advances `s`.
std::optional<int> digits(std::string_view& s, std::size_t min, std::size_t max) {
  // Stops after `max` digits and leaves the rest in `s`, so callers detect overlong numbers by
  // what remains. On failure `s` is not advanced. Callers pass at most 4 as `max`, which keeps `v`
  // far from overflow.
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// Consumes exactly three letters, so a full month name fails later: "27March2025" leaves "ch2025"
// where the year digits should start.
std::optional<unsigned> month_abbrev(std::string_view& s) {
  if (s.size() < 3) return std::nullopt;
  for (unsigned m = 0; m < 12; ++m) {
    if (iequals(s.substr(0, 3), kMonths[m])) {
      s.remove_prefix(3);
      return m + 1;
    }
  }
  return std::nullopt;
}

std::optional<ExpiryDate> valid(int y, unsigned m, unsigned d) {
  // This floor also separates the two year forms. "27MAR25" passes the four-digit attempt as year
  // 25 and is refused here, so kotak_parse_expiry goes on to the two-digit attempt and gets 2025.
  // Without it the result would be a date in the year 25.
  if (y < 1900) return std::nullopt;
  ExpiryDate date{year(y), month(m), day(d)};
  // Refuses days the month does not have, such as 30 February, and month or day zero.
  if (!date.ok()) return std::nullopt;
  return date;
}

// "%d%b%Y" (four_digit_year) or "%d%b%y".
std::optional<ExpiryDate> day_month_year(std::string_view s, bool four_digit_year) {
  auto d = digits(s, 1, 2);
  if (!d) return std::nullopt;
  auto m = month_abbrev(s);
  if (!m) return std::nullopt;
  auto y = four_digit_year ? digits(s, 1, 4) : digits(s, 2, 2);
  // Leftover text fails the parse; that is how "27MAR2025" is refused by the two-digit form, which
  // reads "20" and leaves "25".
  if (!y || !s.empty()) return std::nullopt;
  int full = *y;
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
  if (!four_digit_year) full += *y < 70 ? 2000 : 1900;
  return valid(full, *m, static_cast<unsigned>(*d));
}

// Month and day may have one digit, so "2025-3-7" is accepted as 7 March 2025.
std::optional<ExpiryDate> iso_date(std::string_view s) {
  auto y = digits(s, 1, 4);
  if (!y || s.empty() || s.front() != '-') return std::nullopt;
  s.remove_prefix(1);
  auto m = digits(s, 1, 2);
  if (!m || s.empty() || s.front() != '-') return std::nullopt;
  s.remove_prefix(1);
  auto d = digits(s, 1, 2);
  if (!d || !s.empty()) return std::nullopt;
  return valid(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

// The calendar day of a Unix instant shifted by `offset` seconds, or none out of range.
std::optional<ExpiryDate> day_of(std::int64_t unix_seconds, std::int64_t offset) {
  std::int64_t t = 0;
  if (__builtin_add_overflow(unix_seconds, offset, &t)) return std::nullopt;
  // Division truncates toward zero, so a negative remainder needs one day less to reach the floor.
  // For t = -1 the quotient is 0 and the correction gives -1, which is 31 December 1969.
  std::int64_t days_since = t / 86400;
  if (t % 86400 < 0) --days_since;
  // std::chrono::year holds -32767..32767.
  constexpr std::int64_t kMaxDays = 11'000'000;
  // Checked before the conversion: 11,000,000 days is about 30,100 years either side of 1970,
  // which stays inside the range of the year type.
  if (days_since > kMaxDays || days_since < -kMaxDays) return std::nullopt;
  ExpiryDate date{sys_days(days(days_since))};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::int64_t days_between(ExpiryDate a, ExpiryDate b) {
  return (sys_days(a) - sys_days(b)).count();
}

// The length prefixes mark where segment and name end, so different triples cannot run together
// into one key. Segment "nse_fo", name "NIFTY" and expiry "27MAR2025" give
// "6:nse_fo5:NIFTY27MAR2025". The expiry comes last and needs no prefix. Building and querying
// must both go through this function.
std::string segment_key(std::string_view segment, std::string_view name, std::string_view expiry) {
  std::string k;
  k.reserve(segment.size() + name.size() + expiry.size() + 16);
  k += std::to_string(segment.size());
  k += ':';
  k += segment;
  k += std::to_string(name.size());
  k += ':';
  k += name;
  k += expiry;
  return k;
}

}  // namespace

std::int64_t kotak_strike_key(double strike) {
  const double scaled = std::round(strike * 100.0);  // half away from zero
  // Casting NaN or an out-of-range double to an integer is undefined, so these cases are settled
  // before the cast. The limit is 2^63, because the largest 64-bit integer has no exact double;
  // hence the comparison includes equality.
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// --- index table

std::optional<std::string_view> kotak_canonical_index_symbol(std::string_view text) {
  if (const auto* row = find_index(text)) return row->symbol;
  return std::nullopt;
}

std::optional<std::string_view> kotak_index_feed_name(std::string_view text) {
  if (const auto* row = find_index(text)) return row->feed_name;
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> kotak_index_feed_key(
    std::string_view text) {
  if (const auto* row = find_index(text)) return std::pair{row->feed_segment, row->feed_name};
  return std::nullopt;
}

std::optional<std::string_view> kotak_index_symbol_for_feed_name(std::string_view text) {
  // Does not go through find_index, which would accept symbols as well.
  for (const auto& row : kIndices) {
    if (iequals(text, row.feed_name)) return row.symbol;
  }
  return std::nullopt;
}

std::optional<std::string_view> kotak_index_fo_segment(std::string_view text) {
  const auto* row = find_index(text);
  // An unknown index and a known index without options give the same answer.
  if (row == nullptr || row->fo_segment.empty()) return std::nullopt;
  return row->fo_segment;
}

std::array<std::pair<std::string_view, std::string_view>, 8> kotak_index_feed_keys() {
  std::array<std::pair<std::string_view, std::string_view>, 8> out;
  // Writes one entry per table row, so `out` must be at least as long as kIndices.
  for (std::size_t i = 0; i < kIndices.size(); ++i) {
    out[i] = {kIndices[i].feed_segment, kIndices[i].feed_name};
  }
  return out;
}

std::string kotak_chart_index_name(std::string_view text) {
  // A number missing from the chart table falls through to the end and comes back as its own text.
  // The text is not trimmed, so " 26000" is not taken as a token.
  if (auto n = parse_i64(text)) {
    for (const auto& [token, name] : kChartTokens) {
      if (token == *n) return std::string(name);
    }
  }
  if (auto name = kotak_index_feed_name(text)) return std::string(*name);
  return std::string(text);
}

// --- expiries

std::optional<ExpiryDate> kotak_parse_expiry(std::optional<std::string_view> text,
                                             std::string_view segment) {
  if (!text) return std::nullopt;
  const std::string_view t = broker_core::contracts::trim_white_space(*text);
  // The dated forms are tried before the plain number. A string of digits alone fails all three,
  // for want of a month name or a hyphen, so "20250327" is a count of seconds and not a date.
  if (auto d = day_month_year(t, true)) return d;
  if (auto d = day_month_year(t, false)) return d;
  if (auto d = iso_date(t)) return d;
  auto v = parse_i64(t);
  if (!v) return std::nullopt;
  if (segment == "nse_fo" || segment == "cde_fo") {
    std::int64_t shifted = 0;
    // Moves the count to the Unix epoch; day_of then adds 19800 seconds, the 5:30 hours of Indian
    // time. For example 1427558400 becomes 1743069600, 10:00 UTC or 15:30 in India on 27 March
    // 2025.
    if (__builtin_add_overflow(*v, std::int64_t{315511200}, &shifted)) return std::nullopt;
    return day_of(shifted, 19800);
  }
  return day_of(*v, 0);
}

// Needs a valid date, since the month number indexes the name table directly. Dates from
// kotak_parse_expiry meet this, as each of its branches checks ok().
std::string kotak_format_expiry(ExpiryDate date) {
  static constexpr std::array<std::string_view, 12> kUpper = {
      "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const int y = static_cast<int>(date.year());
  const unsigned d = static_cast<unsigned>(date.day());
  std::string out;
  out += static_cast<char>('0' + d / 10);
  out += static_cast<char>('0' + d % 10);
  out += kUpper[static_cast<unsigned>(date.month()) - 1];
  std::string year_text = std::to_string(y < 0 ? -y : y);
  // Pads the year without its sign, so year -5 is written "-0005".
  if (year_text.size() < 4) year_text.insert(0, 4 - year_text.size(), '0');
  if (y < 0) out += '-';
  out += year_text;
  return out;
}

// Chains are keyed by expiry text and kotak_build_registry does not normalize. Rows spelled
// "27MAR2025" and "2025-03-27" therefore share a chain only if their texts were brought to one
// form beforehand.
std::string kotak_normalize_expiry(std::string_view raw, std::string_view segment) {
  auto date = kotak_parse_expiry(raw, segment);
  std::string out = date ? kotak_format_expiry(*date) : std::string(raw);
  if (segment == "nse_fo" && out != raw) {
    HZ_LOG(flog::Level::Debug, kTarget, "normalized nse_fo expiry", {"raw", std::string(raw)},
           {"normalized", out});
  }
  return out;
}

std::expected<std::string, KotakError> kotak_pick_nearest_expiry(
    std::span<const std::string> candidates, std::string_view underlying, std::string_view segment,
    const foundation::runtime::Clock& clock) {
  if (candidates.empty()) {
    return std::unexpected(KotakError::feed("no expiries found for " + std::string(underlying)));
  }
  const ExpiryDate today{floor<days>(sys_time<nanoseconds>(clock.now().time_since_epoch()))};
  const std::string* kept = nullptr;
  std::int64_t kept_key = 0;
  for (const auto& c : candidates) {
    auto date = kotak_parse_expiry(c, segment);
    if (!date) continue;
    // Offsets of -10, -1 and 5 days get the keys max - 10, max - 1 and 5, so 5 wins; without it,
    // -10 would. The addition cannot overflow because it is made only for negative offsets.
    const std::int64_t d = days_between(*date, today);
    // Today and later rank before every past expiry; among past ones the oldest first.
    const std::int64_t key = d >= 0 ? d : d + std::numeric_limits<std::int64_t>::max();
    if (kept == nullptr || key < kept_key) {
      kept = &c;
      kept_key = key;
    }
  }
  if (kept == nullptr) {
    return std::unexpected(KotakError::feed("no parseable expiry for " + std::string(underlying)));
  }
  // Returns the candidate's own spelling, so a text taken from the registry still matches its
  // chain key.
  return *kept;
}

// --- registry

std::size_t detail::PairHash::hash(std::string_view a, std::string_view b) noexcept {
  // Stored keys and view pairs both hash through here as string views. They must keep giving equal
  // hashes for equal text, or lookups without a temporary PairKey would miss.
  const std::size_t h1 = std::hash<std::string_view>{}(a);
  const std::size_t h2 = std::hash<std::string_view>{}(b);
  return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
}

InstrumentRegistry kotak_build_registry(std::vector<KotakInstrument> rows) {
  InstrumentRegistry r;
  // The maps hold positions in this vector rather than pointers, which is why a copied or moved
  // registry remains consistent.
  r.rows = std::move(rows);
  r.by_token.reserve(r.rows.size());
  r.by_symbol.reserve(r.rows.size());
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const auto& row = r.rows[i];
    auto [it, fresh] =
        r.by_token.try_emplace(detail::PairKey{row.exchange_segment, row.instrument_token}, i);
    if (!fresh) {
      flog::warn(kTarget, "duplicate instrument token in scrip master; keeping first occurrence",
                 {flog::text("exchange_segment", row.exchange_segment),
                  flog::text("instrument_token", row.instrument_token),
                  flog::text("trading_symbol", row.trading_symbol)});
    }
    // Overwrites where the token index does not: for a repeated symbol the later row wins.
    r.by_symbol.insert_or_assign(detail::PairKey{row.exchange_segment, row.trading_symbol}, i);
    if (row.instrument_name && row.expiry) {
      // Positions are appended in ascending order, giving the row order that the stable sort in
      // kotak_chain_rows preserves among equal strikes. Rows lacking a name or an expiry are in no
      // chain.
      r.chains[segment_key(row.exchange_segment, *row.instrument_name, *row.expiry)].push_back(i);
    }
  }
  return r;
}

std::size_t kotak_registry_purge_expired(InstrumentRegistry& registry, ExpiryDate cutoff) {
  // From here until the rebuild the maps still hold positions of a vector that has been emptied,
  // so the loop must not look anything up in `registry`.
  std::vector<KotakInstrument> rows = std::move(registry.rows);
  std::vector<KotakInstrument> kept;
  kept.reserve(rows.size());
  std::size_t dropped = 0;
  for (auto& row : rows) {
    if (row.expiry) {
      auto date = kotak_parse_expiry(*row.expiry, row.exchange_segment);
      if (!date) {
        flog::warn(
            kTarget, "failed to parse instrument expiry; keeping instrument",
            {flog::text("trading_symbol", row.trading_symbol), flog::text("expiry", *row.expiry)});
      } else if (*date < cutoff) {
        // A row expiring on the cutoff itself stays: cutoff 27 March 2025 drops 26MAR2025 and
        // keeps 27MAR2025.
        ++dropped;
        continue;
      }
    }
    kept.push_back(std::move(row));
  }
  // Removing rows shifts the positions of later ones, so the maps are built afresh. A duplicate
  // token whose first row was dropped now resolves to the next row, and remaining duplicates are
  // logged again.
  registry = kotak_build_registry(std::move(kept));
  return dropped;
}

const KotakInstrument* kotak_registry_by_token(const InstrumentRegistry& registry,
                                               std::string_view segment, std::string_view token) {
  // The pair of views is matched through the transparent hash and equality, without building
  // strings.
  auto it = registry.by_token.find(std::pair{segment, token});
  return it == registry.by_token.end() ? nullptr : &registry.rows[it->second];
}

const KotakInstrument* kotak_registry_by_symbol(const InstrumentRegistry& registry,
                                                std::string_view segment,
                                                std::string_view trading_symbol) {
  auto it = registry.by_symbol.find(std::pair{segment, trading_symbol});
  return it == registry.by_symbol.end() ? nullptr : &registry.rows[it->second];
}

std::optional<std::string> kotak_registry_underlying_name(const InstrumentRegistry& registry,
                                                          std::string_view text) {
  // Works in two steps: "Nifty Bank" becomes "BANKNIFTY", and the scan then returns that name as
  // the rows spell it. The result suits the functions that compare names exactly.
  auto symbol = kotak_canonical_index_symbol(text);
  if (!symbol) return std::nullopt;
  for (const auto& row : registry.rows) {
    if (row.instrument_name && iequals(*row.instrument_name, *symbol)) {
      return *row.instrument_name;
    }
  }
  return std::nullopt;
}

std::vector<std::string> kotak_registry_expiries(const InstrumentRegistry& registry,
                                                 std::string_view name, std::string_view segment) {
  std::vector<std::string> out;
  for (const auto& row : registry.rows) {
    if (row.expiry && row.instrument_name && *row.instrument_name == name &&
        row.exchange_segment == segment) {
      out.push_back(*row.expiry);
    }
  }
  // Sorting brings equal texts together for unique. The order is not chronological: "03APR2025"
  // precedes "27MAR2025". One day in two spellings stays as two entries.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::string, KotakError> kotak_nearest_expiry(
    const InstrumentRegistry& registry, std::string_view name, std::string_view segment,
    const foundation::runtime::Clock& clock) {
  // As the texts arrive in byte order, two spellings of the same day resolve to the lower one:
  // "2025-03-27" before "27MAR2025".
  const auto expiries = kotak_registry_expiries(registry, name, segment);
  return kotak_pick_nearest_expiry(expiries, name, segment, clock);
}

std::vector<double> kotak_registry_strikes(const InstrumentRegistry& registry,
                                           std::string_view name, std::string_view expiry,
                                           std::string_view segment) {
  std::vector<double> out;
  for (const auto& row : registry.rows) {
    if (row.strike_price && row.instrument_name && *row.instrument_name == name && row.expiry &&
        *row.expiry == expiry && row.exchange_segment == segment) {
      out.push_back(*row.strike_price);
    }
  }
  std::sort(out.begin(), out.end());
  // Drops exactly equal doubles; strikes that differ by less than a paisa stay apart here, whereas
  // kotak_chain_contracts merges them by key.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<const KotakInstrument*> kotak_chain_rows(const InstrumentRegistry& registry,
                                                     std::string_view name, std::string_view expiry,
                                                     std::string_view segment) {
  std::vector<const KotakInstrument*> out;
  // The name must be the stored instrument name, not another index spelling. An unknown chain
  // gives an empty result.
  auto it = registry.chains.find(segment_key(segment, name, expiry));
  if (it == registry.chains.end()) return out;
  out.reserve(it->second.size());
  for (std::size_t i : it->second) out.push_back(&registry.rows[i]);
  // A strike that is no number sorts with the rows that have none, keeping the order strict.
  auto ordered = [](const KotakInstrument* r) {
    return r->strike_price && !std::isnan(*r->strike_price);
  };
  std::stable_sort(out.begin(), out.end(), [&](const KotakInstrument* a, const KotakInstrument* b) {
    const bool ha = ordered(a);
    const bool hb = ordered(b);
    if (ha != hb) return ha;
    // Two rows without a usable strike compare as equal and keep their row order. Strikes none,
    // 200, 100 come out as 100, 200, none.
    return ha && *a->strike_price < *b->strike_price;
  });
  return out;
}

ChainContracts kotak_chain_contracts(const InstrumentRegistry& registry,
                                     std::string_view underlying, std::string_view expiry,
                                     std::string_view segment) {
  ChainContracts out{std::string(underlying), std::string(expiry), {}};
  std::unordered_map<std::int64_t, std::size_t> by_key;
  for (const auto* row : kotak_chain_rows(registry, underlying, expiry, segment)) {
    if (!row->strike_price || !std::isfinite(*row->strike_price) || *row->strike_price <= 0.0) {
      continue;
    }
    // Maps a key to the position the new contract is about to take, so the push must follow at
    // once. Positions are used because push_back may move the contracts. Strikes 100.001 and
    // 100.004 both have key 10000 and share one contract with strike 100.001.
    auto [it, fresh] =
        by_key.try_emplace(kotak_strike_key(*row->strike_price), out.contracts.size());
    if (fresh) out.contracts.push_back(ChainContract{*row->strike_price, nullptr, nullptr});
    auto& contract = out.contracts[it->second];
    // A row of another or no option type still creates its contract, but sets neither leg.
    if (row->option_type == "CE") contract.ce = row;
    if (row->option_type == "PE") contract.pe = row;
  }
  std::stable_sort(
      out.contracts.begin(), out.contracts.end(),
      [](const ChainContract& a, const ChainContract& b) { return a.strike < b.strike; });
  return out;
}

std::optional<std::int64_t> kotak_chain_lot_size(const InstrumentRegistry& registry,
                                                 std::string_view underlying,
                                                 std::string_view expiry,
                                                 std::string_view segment) {
  // Accepts index spellings only; for other underlyings no name is found and the result is none.
  auto name = kotak_registry_underlying_name(registry, underlying);
  if (!name) return std::nullopt;
  const auto rows = kotak_chain_rows(registry, *name, expiry, segment);
  if (rows.empty() || !rows.front()->lot_size || *rows.front()->lot_size <= 0) return std::nullopt;
  const std::int64_t lot = *rows.front()->lot_size;
  for (const auto* row : rows) {
    // A row without a lot size compares unequal, so one missing value makes the whole chain's
    // answer none.
    if (row->lot_size != lot) return std::nullopt;
  }
  return lot;
}

const KotakInstrument* kotak_find_underlying_instrument(const InstrumentRegistry& registry,
                                                        std::string_view name,
                                                        std::string_view segment) {
  // A segment without a mapping is searched as given, so a cash segment can be passed directly.
  std::string_view cash = segment;
  if (segment == "nse_fo") cash = "nse_cm";
  if (segment == "bse_fo") cash = "bse_cm";
  if (segment == "mcx_fo") cash = "mcx_cm";
  const KotakInstrument* any = nullptr;
  for (const auto& row : registry.rows) {
    if (!row.instrument_name || *row.instrument_name != name) continue;
    if (row.exchange_segment == cash) return &row;
    // Remembered while the scan goes on, since a cash row further down still takes precedence. The
    // fallback may be a derivative row.
    if (any == nullptr) any = &row;
  }
  return any;
}

std::optional<std::pair<std::optional<ExpiryDate>, std::string>> kotak_nearest_position_expiry(
    const InstrumentRegistry& registry, std::span<const PositionInstrument> positions,
    std::string_view underlying) {
  const auto wanted_symbol = kotak_canonical_index_symbol(underlying);
  std::optional<std::pair<std::optional<ExpiryDate>, std::string>> kept;
  // An expiry without a date is earlier than any date.
  auto earlier = [](const std::optional<ExpiryDate>& a, const std::optional<ExpiryDate>& b) {
    if (!a) return b.has_value();
    return b && *a < *b;
  };
  for (const auto& p : positions) {
    // Positions whose token is not in the registry are skipped, as are those whose row has no name
    // or expiry.
    const auto* row = kotak_registry_by_token(registry, p.exchange_segment, p.instrument_token);
    if (row == nullptr || !row->instrument_name || !row->expiry) continue;
    const auto row_symbol = kotak_canonical_index_symbol(*row->instrument_name);
    // The symbol comparison joins different spellings of one index, such as row "BANKNIFTY" and
    // underlying "Nifty Bank". Other underlyings have no symbol and match by name alone.
    const bool same = iequals(*row->instrument_name, underlying) ||
                      (row_symbol && wanted_symbol && *row_symbol == *wanted_symbol);
    if (!same) continue;
    auto date = kotak_parse_expiry(*row->expiry, "nse_fo");
    // Stores copies of the date and text, so the result does not depend on the registry's
    // lifetime.
    if (!kept || earlier(date, kept->first)) kept.emplace(date, *row->expiry);
  }
  return kept;
}

}  // namespace revud_iri_diradad::market::registry
