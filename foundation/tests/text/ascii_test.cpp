#include "foundation/src/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace foundation::text {
namespace {

using namespace std::string_literals;

struct MapCase {
  std::string in;
  std::string lower;
  std::string upper;
};

TEST(Ascii, MapsOnlyTheAsciiLetters) {
  const MapCase cases[] = {
      {"", "", ""},
      {"NSE_cm", "nse_cm", "NSE_CM"},
      {"Nifty 50|26000", "nifty 50|26000", "NIFTY 50|26000"},
      {"AZaz", "azaz", "AZAZ"},
      // The bytes either side of each letter range stay.
      {"@[`{", "@[`{", "@[`{"},
      // UTF-8 (E with acute, both cases) and Latin-1 bytes are not letters here.
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
      {"\xC9\xE9\xFFx", "\xC9\xE9\xFFx", "\xC9\xE9\xFFX"},
      {"A\0b"s, "a\0b"s, "A\0B"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower_ascii(c.in), c.lower);
    EXPECT_EQ(upper_ascii(c.in), c.upper);
    ASSERT_EQ(c.in.size(), c.lower.size());
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_EQ(lower_ascii(c.in[i]), c.lower[i]) << i;
      EXPECT_EQ(upper_ascii(c.in[i]), c.upper[i]) << i;
    }
  }
  static_assert(lower_ascii('Q') == 'q' && upper_ascii('q') == 'Q' &&
                lower_ascii('\xC9') == '\xC9');
}

TEST(Ascii, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"NaN", "NAN", true},
      {"bse_FO", "BSE_fo", true},
      {"ok", "ok ", false},
      {"abc", "abd", false},
      // '@' and '`', '[' and '{' differ by the case bit but are not letters.
      {"@", "`", false},
      {"[", "{", false},
      // Letters outside ASCII do not fold: Latin-1 E acute, UTF-8 E acute, KELVIN SIGN.
      {"\xC9", "\xE9", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xE2\x84\xAA", "k", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
  static_assert(iequals("Inf", "INF") && !iequals("Inf", "INFINITY"));
}

}  // namespace
}  // namespace foundation::text
