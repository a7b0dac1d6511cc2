// The error locator: line and column of a byte, and the bytes of a value inside a text the
// reader has already accepted. Runs only when an error is reported.
#include "foundation/src/json/json_internal.h"

namespace foundation::json::detail {

namespace {

// From an opening quote to just past the closing quote.
std::size_t skip_string(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

}  // namespace

Position position_of(std::string_view text, std::size_t index) {
  const bool at_end = index >= text.size();
  if (at_end) index = text.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start + (at_end ? 0 : 1);
  return p;
}

std::string with_position(std::string_view reason, Position p) {
  std::string out(reason);
  out += " at line ";
  out += std::to_string(p.line);
  out += " column ";
  out += std::to_string(p.column);
  return out;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

ChildAt locate_child(std::string_view s, std::size_t open, std::size_t index) {
  const bool object = s[open] == '{';
  std::size_t i = skip_ws(s, open + 1);
  for (std::size_t n = 0;; ++n) {
    ChildAt at;
    if (object) {
      const std::size_t after_key = skip_string(s, i);
      at.key_end = after_key - 1;
      i = skip_ws(s, skip_ws(s, after_key) + 1);  // past ':'
    }
    at.value_start = i;
    if (n == index) return at;
    i = skip_ws(s, skip_value(s, i));
    i = skip_ws(s, i + 1);  // past ','
  }
}

}  // namespace foundation::json::detail
