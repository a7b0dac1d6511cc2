// broker_core::contracts names: brings the brokers' spellings of exchange segments, index names and
// instrument keys into the common vocabulary (NFO, BFO, NSE, BSE, MCX; NIFTY, BANKNIFTY, FINNIFTY,
// MIDCPNIFTY, SENSEX, BANKEX; optionType, instrumentType).
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace broker_core::contracts {

// NFO, BFO, NSE, BSE or MCX for the listed segment spellings (nse_fo, NSE_FO, NSEFO, ...; exact and
// case-sensitive); any other text comes back unchanged.
[[nodiscard]] std::string exchange_from_segment(std::string_view segment);

// Full (multi-character) Unicode upper-casing of UTF-8 text with the root locale, so no
// language-specific rule (Turkish dotted i, Greek accents) applies: ß becomes SS. Meant for
// well-formed UTF-8 (canonical_underlying below keeps ill-formed bytes apart).
[[nodiscard]] std::string upper_full(std::string_view text);

// The underlying name with every Unicode White_Space character removed and the rest upper-cased by
// the full Unicode mapping (ß becomes SS), then mapped through the index alias table ("Nifty Bank"
// -> BANKNIFTY). Ill-formed UTF-8 bytes are kept as they are.
[[nodiscard]] std::string canonical_underlying(std::string_view text);

// Whether `c` has the Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_white_space(char32_t c) noexcept;
// Whether UTF-8 `text` holds a White_Space character; a byte that does not decode counts as no
// blank.
[[nodiscard]] bool contains_white_space(std::string_view text) noexcept;
// `text` without the White_Space characters at both ends (well-formed UTF-8 ones; an ill-formed
// byte ends the trim). The view is a part of `text`.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
// On an object: moves option_type to optionType and instrument_type to instrumentType (replacing
// what was there) and canonicalises a string `underlying`. Anything else is left untouched.
void normalize_instrument_fields(nlohmann::json& instrument);

// Maps a string exchange_segment through exchange_from_segment and normalises the row's
// instrument, adding "instrument": null when the row has none. A non-object comes back unchanged.
[[nodiscard]] nlohmann::json normalize_position_row(nlohmann::json row);

}  // namespace broker_core::contracts
