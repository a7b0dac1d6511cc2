/*
 * Pins how differing spellings of exchange segments, underlyings and instrument keys are brought
 * to one form. The tests go from plain text mappings to the JSON functions whose results show
 * those mappings: a position row gets its segment mapped and its nested instrument normalised, and
 * that instrument gets its underlying canonicalised. Input that is not recognised comes back as it
 * was, so many cases check that nothing changes. The tests share no data and can run in any order.
 */
#include "broker-core/src/contracts/names.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace broker_core::contracts {
namespace {

using nlohmann::json;

// The match is exact, with no trimming and no case folding. Three spellings of each segment are
// listed, such as nse_fo, NSE_FO and NSEFO, so "Nse_fo" and "mcxfo" miss. A miss returns the
// input, which lets a name that is already canonical, such as NFO, pass through.
TEST(ExchangeFromSegment, ListedSpellingsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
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
      // not listed: unchanged
      {"NFO", "NFO"},
      {"", ""},
      {"Nse_fo", "Nse_fo"},
      {"nse_FO", "nse_FO"},
      {" nse_fo", " nse_fo"},
      {"nse_fo ", "nse_fo "},
      {"mcxfo", "mcxfo"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(exchange_from_segment(in), out) << in;
}

// The result is as if white space were removed everywhere, the rest upper-cased, and the whole of
// it then looked up as an alias. "Nifty Fin Service" becomes NIFTYFINSERVICE and then FINNIFTY.
// The alias must match in full: "nifty next 50" ends as NIFTYNEXT50 and is not cut down to NIFTY.
// A name without an alias keeps its cleaned form.
TEST(CanonicalUnderlying, CleansAndMapsAliases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Nifty 50", "NIFTY"},
      {"NIFTY 50", "NIFTY"},
      {"nifty50", "NIFTY"},
      {"Nifty Bank", "BANKNIFTY"},
      {"niftybank", "BANKNIFTY"},
      {"Nifty Fin Service", "FINNIFTY"},
      {"NIFTY FINANCIAL SERVICES", "FINNIFTY"},
      {"Nifty Mid Select", "MIDCPNIFTY"},
      {"midcap nifty", "MIDCPNIFTY"},
      {"BSE Sensex", "SENSEX"},
      {"  sensex  ", "SENSEX"},
      {"bse bankex", "BANKEX"},
      {"crudeoil", "CRUDEOIL"},
      {"nifty next 50", "NIFTYNEXT50"},
      {"", ""},
      // Unicode White_Space: tab, line breaks, no-break space, ideographic space, line separator,
      // next line (U+0085)
      {"nifty\tbank", "BANKNIFTY"},
      {"nifty\r\nbank\v\f", "BANKNIFTY"},
      {"nifty\u00a0bank", "BANKNIFTY"},
      {"nifty\u3000bank", "BANKNIFTY"},
      {"nifty\u2028bank\u2009", "BANKNIFTY"},
      {"nifty\u0085bank", "BANKNIFTY"},
      // not White_Space: zero-width space and the word joiner stay
      {"nifty\u200bbank", "NIFTY\u200bBANK"},
      // full upper-case mapping: one character may become several
      {"stra\u00dfe", "STRASSE"},
      {"\ufb01nifty", "FINIFTY"},
      {"\u0149", "\u02bcN"},
      {"\u00e9t\u00e9", "\u00c9T\u00c9"},
      // root locale: no Turkish dotted capital I
      {"nifty", "NIFTY"},
      {"i\u0307", "I\u0307"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_underlying(in), out) << in;
}

// Unlike canonical_underlying, upper_full keeps spaces and knows no aliases.
TEST(UpperFull, AsciiByteByByteAndOtherTextByTheFullMapping) {
  std::string ascii;
  std::string upper;
  // Builds all ASCII bytes except NUL with their expected form. Only a to z move, for example 'a'
  // at 97 to 97 - 97 + 65 = 65, so digits, punctuation and control bytes must come back unchanged.
  for (int c = 1; c < 0x80; ++c) {
    ascii += static_cast<char>(c);
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // The NUL case gives its length of 3, because a string built from the bare literal would end at
  // the NUL. The text ending in ß mixes both kinds of character: its ASCII part must come out
  // right as well, and the result has one character more than the input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ascii, upper},
      {std::string("a\0b", 3), std::string("A\0B", 3)},
      {"transit", "TRANSIT"},
      {"part_traded", "PART_TRADED"},
      {"partially tradedß", "PARTIALLY TRADEDSS"},
      {"ié", "IÉ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upper_full(in), out) << in;
}

TEST(CanonicalUnderlying, KeepsIllFormedBytes) {
  // The byte 0xFF cannot occur in well-formed UTF-8. It has to survive as it is, neither dropped
  // nor replaced, while the space after it is still removed and the letters around it are
  // upper-cased.
  const std::string in = std::string("ba\xff n") + "k";
  EXPECT_EQ(canonical_underlying(in), std::string("BA\xff") + "NK");
}

TEST(NormalizeInstrumentFields, RenamesKeysAndCanonicalisesUnderlying) {
  struct Case {
    const char* in;
    const char* out;
  };
  // When both spellings of a key are present, the value under the snake_case one wins: PE gives
  // way to CE. A value moves whatever its type, null included. An underlying is changed only if it
  // is a string, and an array is not searched for objects.
  const std::vector<Case> cases = {
      {R"({"option_type":"CE","instrument_type":"OPTIDX","underlying":"Nifty Bank","strike":45000})",
       R"({"optionType":"CE","instrumentType":"OPTIDX","underlying":"BANKNIFTY","strike":45000})"},
      {R"({"optionType":"PE"})", R"({"optionType":"PE"})"},
      {R"({"optionType":"PE","option_type":"CE"})", R"({"optionType":"CE"})"},
      {R"({"option_type":null,"instrumentType":"FUTIDX"})",
       R"({"optionType":null,"instrumentType":"FUTIDX"})"},
      {R"({"instrument_type":7})", R"({"instrumentType":7})"},
      {R"({"underlying":12})", R"({"underlying":12})"},
      {R"({"underlying":null})", R"({"underlying":null})"},
      {R"({"underlying":" sensex "})", R"({"underlying":"SENSEX"})"},
      {R"({})", R"({})"},
      {R"(null)", R"(null)"},
      {R"([{"option_type":"CE"}])", R"([{"option_type":"CE"}])"},
      {R"("nifty")", R"("nifty")"},
  };
  // The function edits its argument in place, so each case parses a fresh value. Comparing parsed
  // values leaves the order of keys out of the check.
  for (const auto& c : cases) {
    json v = json::parse(c.in);
    normalize_instrument_fields(v);
    EXPECT_EQ(v, json::parse(c.out)) << c.in;
  }
}

TEST(NormalizePositionRow, SegmentAndInstrument) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A row that is an object always ends with an instrument key, null if it had none. A segment
  // that is not a string and an instrument that is not an object stay as they are. A row that is
  // no object comes back whole, without the added key.
  const std::vector<Case> cases = {
      {R"({"exchange_segment":"bse_fo","net_qty":5})",
       R"({"exchange_segment":"BFO","net_qty":5,"instrument":null})"},
      {R"({"exchange_segment":"NFO","instrument":{"option_type":"PE","underlying":"nifty 50"}})",
       R"({"exchange_segment":"NFO","instrument":{"optionType":"PE","underlying":"NIFTY"}})"},
      {R"({"exchange_segment":3,"instrument":null})",
       R"({"exchange_segment":3,"instrument":null})"},
      {R"({"instrument":"opaque"})", R"({"instrument":"opaque"})"},
      {R"({})", R"({"instrument":null})"},
      {R"([1,2])", R"([1,2])"},
      {R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_position_row(json::parse(c.in)), json::parse(c.out)) << c.in;
  }
}

}  // namespace
}  // namespace broker_core::contracts
