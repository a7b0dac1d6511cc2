/*
 * Brings broker spellings into one vocabulary by exact look-up in two constant alias tables and by
 * Unicode clean-up through ICU. Position rows enter at normalize_position_row, which maps the
 * segment and hands the nested instrument on to normalize_instrument_fields; that renames two keys
 * and sends the underlying through canonical_underlying. The clean-up there, built on upper_full,
 * runs before the look-up, so the index table needs just one spelling per letter case and spacing.
 * The JSON steps change the value they are given in place.
 */
#include "broker-core/src/contracts/names.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace broker_core::contracts {

namespace {

struct Alias {
  std::string_view from;
  std::string_view to;
};

constexpr std::array<Alias, 15> kSegments = {{
    {"nse_fo", "NFO"},
    {"NSE_FO", "NFO"},
    {"NSEFO", "NFO"},
    {"bse_fo", "BFO"},
    {"BSE_FO", "BFO"},
    {"BSEFO", "BFO"},
    {"nse_cm", "NSE"},
    {"NSE_CM", "NSE"},
    {"NSECM", "NSE"},
    {"bse_cm", "BSE"},
    {"BSE_CM", "BSE"},
    {"BSECM", "BSE"},
    {"mcx_fo", "MCX"},
    {"MCX_FO", "MCX"},
    {"MCXFO", "MCX"},
}};

// Looked up with blanks already removed and letters upper-cased, so a key holding a space or a
// lower-case letter would never match: "Nifty 50" arrives here as NIFTY50.
constexpr std::array<Alias, 14> kUnderlyings = {{
    {"NIFTY", "NIFTY"},
    {"NIFTY50", "NIFTY"},
    {"BANKNIFTY", "BANKNIFTY"},
    {"NIFTYBANK", "BANKNIFTY"},
    {"FINNIFTY", "FINNIFTY"},
    {"NIFTYFINSERVICE", "FINNIFTY"},
    {"NIFTYFINANCIALSERVICES", "FINNIFTY"},
    {"MIDCPNIFTY", "MIDCPNIFTY"},
    {"MIDCAPNIFTY", "MIDCPNIFTY"},
    {"NIFTYMIDSELECT", "MIDCPNIFTY"},
    {"SENSEX", "SENSEX"},
    {"BSESENSEX", "SENSEX"},
    {"BANKEX", "BANKEX"},
    {"BSEBANKEX", "BANKEX"},
}};

void rename_key(nlohmann::json& obj, const char* from, const char* to) {
  auto it = obj.find(from);
  if (it == obj.end()) return;
  // The value is moved out before the erase, which destroys the element `it` points to. Without
  // the old key the object is left as it was, an existing `to` member included.
  nlohmann::json value = std::move(*it);
  obj.erase(it);
  obj[to] = std::move(value);
}

}  // namespace

std::string upper_full(std::string_view s) {
  if (s.empty()) return {};
  // ASCII text upper-cases byte by byte, as the full mapping would, without opening a case map.
  if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The smart pointer closes the case map on every return below. If ICU cannot open one, the text
  // comes back with its case unchanged.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  // Upper-casing grows UTF-8 text at most threefold (one byte to three).
  std::string out(s.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         s.data(), static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU reports the full length it needs, so a second pass with exactly n bytes
    // fits. The status must be cleared first, because ICU calls do nothing when handed a failure
    // code. A missing terminator is just a warning and does not count as failure.
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    ucasemap_utf8ToUpper(map.get(), out.data(), n, s.data(), static_cast<int32_t>(s.size()),
                         &status);
  }
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string exchange_from_segment(std::string_view segment) {
  for (const Alias& a : kSegments) {
    if (a.from == segment) return std::string(a.to);
  }
  return std::string(segment);
}

bool is_white_space(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool contains_white_space(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past at least one byte even when the bytes are ill-formed, and then sets c
    // negative; so the loop ends, and the sign is tested before the property look-up.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    // Plain ASCII that is no blank ends the trim without a property lookup.
    if (bytes[begin] < 0x80 && bytes[begin] != ' ' &&
        (bytes[begin] < 0x09 || bytes[begin] > 0x0d)) {
      break;
    }
    // Decoding moves a copy of the index, so `begin` stays in front of a character that turns out
    // not to be blank.
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = length;
  // The backward walk stops at `begin`, so text made of blanks alone gives an empty view instead
  // of running past the front.
  while (end > begin) {
    if (bytes[end - 1] < 0x80 && bytes[end - 1] != ' ' &&
        (bytes[end - 1] < 0x09 || bytes[end - 1] > 0x0d)) {
      break;
    }
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string canonical_underlying(std::string_view text) {
  // Walk the code points: drop White_Space, upper-case each well-formed run, keep ill-formed bytes.
  std::string cleaned;
  cleaned.reserve(text.size());
  std::string run;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // The pending run is flushed before the ill-formed bytes are appended, which keeps the
      // original order and keeps those bytes away from the case mapping.
      cleaned += upper_full(run);
      run.clear();
      cleaned.append(text.substr(start, i - start));
      continue;
    }
    // A blank is skipped without ending the run, so "Nifty Bank" gathers as NiftyBank, becomes
    // NIFTYBANK and maps to BANKNIFTY.
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    run.append(text.substr(start, i - start));
  }
  cleaned += upper_full(run);

  for (const Alias& a : kUnderlyings) {
    if (a.from == cleaned) return std::string(a.to);
  }
  return cleaned;
}

void normalize_instrument_fields(nlohmann::json& instrument) {
  if (!instrument.is_object()) return;
  rename_key(instrument, "option_type", "optionType");
  rename_key(instrument, "instrument_type", "instrumentType");
  auto it = instrument.find("underlying");
  if (it != instrument.end() && it->is_string()) {
    *it = canonical_underlying(it->get_ref<const std::string&>());
  }
}

nlohmann::json normalize_position_row(nlohmann::json row) {
  if (!row.is_object()) return row;
  auto seg = row.find("exchange_segment");
  // The mapped name is a separate string, complete before the assignment replaces the text it was
  // read from. A segment that is missing or not a string is left alone.
  if (seg != row.end() && seg->is_string()) {
    *seg = exchange_from_segment(seg->get_ref<const std::string&>());
  }
  normalize_instrument_fields(row["instrument"]);  // operator[] adds a null member when missing
  return row;
}

}  // namespace broker_core::contracts
