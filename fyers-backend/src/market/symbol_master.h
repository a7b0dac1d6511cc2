// fyers_backend::market symbol_master: reads the broker's symbol masters, strictly, into catalog
// records.
//
// A JSON master is one object, ticker -> details. Each entry is flattened into the 18 text columns
// of the broker's CSV master layout (0 fyToken, 1 symDetails, 2 exInstType, 3 minLotSize,
// 4 tickSize, 5 isin, 6 tradingSession, 7 lastUpdate, 8 expiryDate, 9 the ticker, 10 exchange,
// 11 segment, 12 exToken, 13 underSym, 14 empty, 15 strikePrice, 16 optType, 17 underFyTok) and
// passes the same row rules as a CSV master; the columns go to the rules directly, without a CSV
// text between. The first row that breaks a rule fails the whole master with that rule's text.
//
// Thread safety: pure functions, no state between calls. A master may be hundreds of megabytes:
// callers run these on the blocking pool.
#pragma once

#include "fyers-backend/src/market/instrument.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::market {

// The records of one JSON master, in ascending byte order of their tickers, with `freeze`,
// `active` and `multiplier` taken from the entries (`qtyFreeze` a positive integer or the text of
// one; `tradeStatus` the integer 1; `qtyMultiplier` a finite positive number, else 1.0) and each
// `token` the provisional hash token. Errors: "Invalid Fyers JSON symbol master", "Fyers symbol
// master must be keyed by symbol", or a row rule's text (see fyers_parse_symbol_rows).
[[nodiscard]] std::expected<std::vector<Instrument>, std::string> fyers_parse_symbol_master(
    std::string_view bytes);

// The records of a master in the CSV layout (a header line, whose first column is "fytoken" in
// any letter case, is skipped), in row order. Errors: "Incomplete Fyers symbol row", "Invalid
// Fyers scrip code", "Unsupported Fyers segment", "Invalid Fyers exchange token", "Invalid Fyers
// symbol ticker", "Invalid Fyers lot size", "Invalid Fyers tick size", "Invalid Fyers lot/tick
// metadata", "Duplicate Fyers instrument identity", "Fyers catalog is empty", "Malformed Fyers
// symbol CSV".
[[nodiscard]] std::expected<std::vector<Instrument>, std::string> fyers_parse_symbol_rows(
    std::string_view csv);

// Nothing when the exchange and segment codes (exact two-character texts) are a supported pair
// and `scrip` is from 1 to 268,435,455; else "Unsupported Fyers segment" or "Invalid Fyers
// exchange token".
[[nodiscard]] std::expected<void, std::string> fyers_check_scrip_segment(std::string_view exchange,
                                                                         std::string_view segment,
                                                                         std::uint32_t scrip);

// The canonical underlying name: broker core's (blanks removed, upper-cased, index aliases),
// then VIX -> INDIAVIX and NIFTYNXT50 -> NIFTYNEXT50.
[[nodiscard]] std::string fyers_canonical_underlying(std::string_view name);

}  // namespace fyers_backend::market
