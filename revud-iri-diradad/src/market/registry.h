// revud_iri_diradad::market::registry: the Kotak back end's index table, expiry rules and
// in-memory instrument registry.
//
// Index table: eight indices named three ways (symbol "NIFTY", feed display name "Nifty 50",
// chart token 26000). Spellings match when their bytes are equal after folding ASCII A-Z to
// lower case, and only then: no trimming, no Unicode folding. Lookups return views of static
// data and allocate nothing.
//
// Expiries: a scrip master writes an expiry as 27MAR2025, 27MAR25, 2025-03-27 or a count of
// seconds ("nse_fo" and "cde_fo" from 31 December 1979 18:00 UTC, read as an Indian date; other
// segments from the Unix epoch, read as a UTC date). The canonical text is "%d%b%Y" upper-cased.
// The nearest expiry is today's or the next one, today being the UTC date of the injected clock;
// with every candidate past, the oldest. There is no cut-off within the expiry day: after 15:30
// IST the expiring contract stays the nearest until 05:30 IST the next day.
//
// Registry: the instrument rows in build order with a token index (segment, token -> the first
// row), a symbol index (segment, trading symbol -> the last row) and a chain index (segment,
// underlying, expiry -> rows in row order). Keys compare byte for byte. Lookups by token and
// symbol are one hash probe and allocate nothing. A registry is a value: copies are independent;
// it changes only through the purge, which rebuilds it.
//
// Thread safety: everything here is pure apart from the log events and the clock read of the
// nearest-expiry pick; a registry may be read from many threads at once and must not be read
// while it is purged (its holder's lock sees to that). Returned pointers and views live as long
// as the registry (or the static table) they point into.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "revud-iri-diradad/src/error/error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace revud_iri_diradad::market::registry {

// --- index table

// "NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "VIX", "NIFTYNEXT50", "SENSEX", "BANKEX" for any
// of an index's symbol or feed display name; none otherwise.
[[nodiscard]] std::optional<std::string_view> kotak_canonical_index_symbol(std::string_view text);
// The feed display name in its exact case ("Nifty 50") for any accepted spelling.
[[nodiscard]] std::optional<std::string_view> kotak_index_feed_name(std::string_view text);
// (feed segment, feed display name), e.g. ("nse_cm", "Nifty Bank"), for any accepted spelling.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> kotak_index_feed_key(
    std::string_view text);
// The symbol for a feed display name only ("Nifty Bank" gives "BANKNIFTY"; "NIFTY" gives none).
[[nodiscard]] std::optional<std::string_view> kotak_index_symbol_for_feed_name(
    std::string_view text);
// "nse_fo" or "bse_fo", the segment of the index's options; none for VIX, NIFTYNEXT50 and others.
[[nodiscard]] std::optional<std::string_view> kotak_index_fo_segment(std::string_view text);
// The (feed segment, feed display name) of the eight indices, in table order (NIFTY first).
[[nodiscard]] std::array<std::pair<std::string_view, std::string_view>, 8> kotak_index_feed_keys();
// The name ticks of a chart token are stored under: the chart table's name for a listed token
// (26000, +26000 and 026000 give "Nifty 50"; 26002 gives "India Vix"), else the feed display name
// of an accepted spelling, else the text unchanged.
[[nodiscard]] std::string kotak_chart_index_name(std::string_view text);

// --- expiries

using ExpiryDate = std::chrono::year_month_day;

// The calendar date of an expiry text (rules at the top), or none. Never fails.
[[nodiscard]] std::optional<ExpiryDate> kotak_parse_expiry(std::optional<std::string_view> text,
                                                           std::string_view segment);
// The canonical text of a date: 27MAR2025.
[[nodiscard]] std::string kotak_format_expiry(ExpiryDate date);
// The canonical text when the text parses, else the text unchanged. For "nse_fo" a changed text
// logs DEBUG "normalized nse_fo expiry" (fields raw, normalized).
[[nodiscard]] std::string kotak_normalize_expiry(std::string_view raw, std::string_view segment);
// The nearest of `candidates`, exactly as given; the first wins a tie. Errors (Feed): "no
// expiries found for " + underlying; "no parseable expiry for " + underlying.
[[nodiscard]] std::expected<std::string, KotakError> kotak_pick_nearest_expiry(
    std::span<const std::string> candidates, std::string_view underlying, std::string_view segment,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());

// --- registry

struct KotakInstrument {
  std::string instrument_token;
  std::string exchange_segment;
  std::string trading_symbol;
  std::optional<std::string> instrument_name;
  std::optional<std::string> option_type;
  std::optional<double> strike_price;
  std::optional<std::string> expiry;
  std::optional<std::int64_t> lot_size;
  std::optional<std::int64_t> multiplier;
  friend bool operator==(const KotakInstrument&, const KotakInstrument&) = default;
};
// The name the connection code uses for the same row.
using InstrumentRow = KotakInstrument;

namespace detail {
struct PairKey {
  std::string first;
  std::string second;
};
struct PairHash {
  using is_transparent = void;
  std::size_t operator()(const PairKey& k) const noexcept { return hash(k.first, k.second); }
  std::size_t operator()(std::pair<std::string_view, std::string_view> k) const noexcept {
    return hash(k.first, k.second);
  }
  static std::size_t hash(std::string_view a, std::string_view b) noexcept;
};
struct PairEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};
using PairIndex = std::unordered_map<PairKey, std::size_t, PairHash, PairEq>;
}  // namespace detail

struct InstrumentRegistry {
  std::vector<KotakInstrument> rows;
  detail::PairIndex by_token;   // (segment, token) -> first row
  detail::PairIndex by_symbol;  // (segment, trading symbol) -> last row
  // (segment, underlying, expiry), encoded unambiguously -> rows in row order
  std::unordered_map<std::string, std::vector<std::size_t>> chains;

  [[nodiscard]] std::size_t size() const { return rows.size(); }
};

struct ChainContract {
  double strike = 0.0;
  const KotakInstrument* ce = nullptr;
  const KotakInstrument* pe = nullptr;
};

struct ChainContracts {
  std::string underlying;
  std::string expiry;
  std::vector<ChainContract> contracts;  // by strike ascending
};

// What a position contributes to the nearest position expiry.
struct PositionInstrument {
  std::string exchange_segment;
  std::string instrument_token;
};

// The strike key: strike x 100 rounded half away from zero (the strike in paise), saturating at
// the signed 64-bit limits; NaN gives 0.
[[nodiscard]] std::int64_t kotak_strike_key(double strike);

// Indexes `rows` (kept in their order). A second row with a known (segment, token) stays in the
// rows and the symbol and chain indexes, the token index keeping the first; it logs WARN
// "duplicate instrument token in scrip master; keeping first occurrence" with the later row's
// exchange_segment, instrument_token and trading_symbol.
[[nodiscard]] InstrumentRegistry kotak_build_registry(std::vector<KotakInstrument> rows);
// Drops the rows whose expiry falls before `cutoff` (each parsed with its own segment) and
// rebuilds. Rows without an expiry stay; rows whose expiry does not parse stay with WARN "failed
// to parse instrument expiry; keeping instrument" (trading_symbol, expiry). Yields the number
// of rows dropped.
std::size_t kotak_registry_purge_expired(InstrumentRegistry& registry, ExpiryDate cutoff);

// The rows of the token and symbol indexes, or nullptr.
[[nodiscard]] const KotakInstrument* kotak_registry_by_token(const InstrumentRegistry& registry,
                                                             std::string_view segment,
                                                             std::string_view token);
[[nodiscard]] const KotakInstrument* kotak_registry_by_symbol(const InstrumentRegistry& registry,
                                                              std::string_view segment,
                                                              std::string_view trading_symbol);
// For an index spelling, the first row's `instrument_name` equal to its symbol under ASCII case
// folding, spelled as that row spells it; none for any other text.
[[nodiscard]] std::optional<std::string> kotak_registry_underlying_name(
    const InstrumentRegistry& registry, std::string_view text);
// The distinct expiry texts of (name, segment), in byte order of the texts.
[[nodiscard]] std::vector<std::string> kotak_registry_expiries(const InstrumentRegistry& registry,
                                                               std::string_view name,
                                                               std::string_view segment);
// kotak_pick_nearest_expiry over kotak_registry_expiries.
[[nodiscard]] std::expected<std::string, KotakError> kotak_nearest_expiry(
    const InstrumentRegistry& registry, std::string_view name, std::string_view segment,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());
// The distinct strikes of (name, expiry, segment), ascending.
[[nodiscard]] std::vector<double> kotak_registry_strikes(const InstrumentRegistry& registry,
                                                         std::string_view name,
                                                         std::string_view expiry,
                                                         std::string_view segment);
// The chain's rows sorted stably by strike ascending, rows without a strike last.
[[nodiscard]] std::vector<const KotakInstrument*> kotak_chain_rows(
    const InstrumentRegistry& registry, std::string_view name, std::string_view expiry,
    std::string_view segment);
// One contract per strike key (strike x 100 rounded half away from zero) of the rows with a
// positive finite strike, its strike the first such row's; legs from option types exactly "CE"
// and "PE", a later row replacing an earlier one.
[[nodiscard]] ChainContracts kotak_chain_contracts(const InstrumentRegistry& registry,
                                                   std::string_view underlying,
                                                   std::string_view expiry,
                                                   std::string_view segment);
// The lot size shared by every row of the selected chain (positive, equal), else none.
[[nodiscard]] std::optional<std::int64_t> kotak_chain_lot_size(const InstrumentRegistry& registry,
                                                               std::string_view underlying,
                                                               std::string_view expiry,
                                                               std::string_view segment);
// The first row named `name` in the cash segment of `segment` (nse_fo -> nse_cm, bse_fo ->
// bse_cm, mcx_fo -> mcx_cm), else the first named `name` anywhere, else nullptr.
[[nodiscard]] const KotakInstrument* kotak_find_underlying_instrument(
    const InstrumentRegistry& registry, std::string_view name, std::string_view segment);
// Over the positions whose instrument belongs to `underlying` (same name under ASCII case
// folding, or the same canonical index symbol) and has an expiry: the earliest (date, text), an
// expiry that does not parse counting as earlier than any date, the first kept on ties.
[[nodiscard]] std::optional<std::pair<std::optional<ExpiryDate>, std::string>>
kotak_nearest_position_expiry(const InstrumentRegistry& registry,
                              std::span<const PositionInstrument> positions,
                              std::string_view underlying);

}  // namespace revud_iri_diradad::market::registry
