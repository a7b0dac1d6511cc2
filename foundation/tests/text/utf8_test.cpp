/*
 * Checks the UTF-8 helpers against hand-written byte sequences: one gives the length of the
 * sequence at a position, or 0 if it is malformed, and the other judges a whole string.
 */
#include "foundation/src/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using foundation::text::is_valid_utf8;
using foundation::text::utf8_length;

TEST(Utf8, LengthOfEachForm) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},                  // é
      {"\xE2\x82\xB9", 3},              // ₹
      {"\xF0\x9F\x98\x80", 4},          // an emoji
      {"\xC0\xAF", 0},                  // overlong
      {"\xE0\x80\xAF", 0},              // overlong
      {"\xED\xA0\x80", 0},              // surrogate
      {"\xF4\x90\x80\x80", 0},          // beyond U+10FFFF
      {"\xE2\x82", 0},                  // cut short
      {"\x80", 0},                      // lone continuation
      {std::string("\xC3\x41", 2), 0},  // bad continuation
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_length(c.text, 0), c.length) << c.text;
}

// Empty text is valid, and a single bad or cut-short sequence refuses the whole text, however good
// the bytes before it are.
TEST(Utf8, WholeText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("sf|nse_cm|2885 \xE2\x82\xB9"));
  EXPECT_FALSE(is_valid_utf8("abc\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

}  // namespace
