// Internal to foundation/json's own .cpp files: what the reader, the writer and the typed decoder
// share. Nothing outside foundation/src/json includes this header.
//
//   - UTF-8 validation (foundation/text's), used by the writer (invalid bytes become U+FFFD) and
//     the reader (invalid bytes are refused);
//   - positions: the line and column of a byte, and the " at line L column C" suffix of messages;
//   - the error locator (locate.cpp): finds the bytes of a value inside a text already known to be
//     well formed, so that a decoding error can name where the offending value is. It runs only
//     when an error is reported.
#pragma once

#include "foundation/src/text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace foundation::json::detail {

// The strict UTF-8 check is foundation's text one.
using foundation::text::utf8_length;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and 1-based column of the byte at `index`; index == text.size() gives the column of the
// last byte (an early end of text is reported where the text stops).
[[nodiscard]] Position position_of(std::string_view text, std::size_t index);

// "<reason> at line L column C".
[[nodiscard]] std::string with_position(std::string_view reason, Position p);

// The locator. Each function expects a well-formed text (one the reader accepted) and an index
// at the place named; on other input the result is unspecified but stays within the text.

// First index at or after `i` that is not a JSON blank.
[[nodiscard]] std::size_t skip_ws(std::string_view s, std::size_t i);

// From the first byte of a value to just past it.
[[nodiscard]] std::size_t skip_value(std::string_view s, std::size_t i);

struct ChildAt {
  std::size_t key_end = 0;      // the closing quote of the member name (objects)
  std::size_t value_start = 0;  // the first byte of the child's value
};

// Child `index` (in document order) of the container whose opening bracket is at `open`.
[[nodiscard]] ChildAt locate_child(std::string_view s, std::size_t open, std::size_t index);

}  // namespace foundation::json::detail
