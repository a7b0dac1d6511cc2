/*
 * Names the canonical underlying of a master row by comparing its texts, and tests a row against
 * one underlying. Index rows can match by trading symbol as well as by name; other rows match by
 * name alone. Each view returned refers to a string literal, so it stays valid after the row is
 * gone.
 */
#include "broker-core/src/market/instrument.h"

#include "foundation/src/text/ascii.h"

#include <utility>

namespace broker_core::market {

namespace {

using foundation::text::upper_ascii;

constexpr std::pair<std::string_view, std::string_view> kIndexNames[] = {
    {"NIFTY", "NIFTY 50"},
    {"BANKNIFTY", "NIFTY BANK"},
    {"FINNIFTY", "NIFTY FIN SERVICE"},
    {"MIDCPNIFTY", "NIFTY MID SELECT"},
    {"SENSEX", "SENSEX"},
    {"BANKEX", "BANKEX"}};

}  // namespace

std::optional<std::string_view> underlying_of_instrument(const MasterInstrument& row) {
  const bool index = row.segment == "INDICES";
  if (index) {
    // Case is folded only for these two indices; the table below is matched exactly.
    const std::string upper = upper_ascii(row.tradingsymbol);
    if (upper == "INDIAVIX" || upper == "INDIA VIX") return "INDIAVIX";
    if (upper == "NIFTYNEXT50" || upper == "NIFTY NEXT 50") return "NIFTYNEXT50";
  }
  for (const auto& [name, index_name] : kIndexNames) {
    if (row.name == name) return name;
    // An INDICES row with symbol "NIFTY BANK" gives BANKNIFTY even when its name differs.
    if (index && row.tradingsymbol == index_name) return name;
  }
  return std::nullopt;
}

bool has_underlying(const MasterInstrument& row, std::string_view underlying) {
  const auto u = underlying_of_instrument(row);
  return u && *u == underlying;
}

}  // namespace broker_core::market
