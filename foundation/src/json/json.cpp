/*
 * Turns JSON text into nlohmann trees, trees back into compact text, and trees into typed values
 * whose errors name a path and, when there is text, a line and column. Reading is recursive
 * descent with one cursor over the text; the first failure is stored and unwinds the recursion as
 * false. Typed decoding starts in visit_text or visit_json, which hand a root Value to a visitor;
 * a Value pairs a tree node with its path from the root. Trees hold no offsets, so a failing Value
 * rescans the text by the child numbers in its path. That works because the ordered tree keeps
 * members in text order and the reader refuses repeated names.
 */
#include "foundation/src/json/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace foundation::json {

namespace {

using ordered = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Positions

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and 1-based column of the byte at `index`; index == text.size() gives the column of the
// last byte (an early end of text is reported where the text stops).
Position position_of(std::string_view text, std::size_t index) {
  // The scan starts at byte 0, so the cost grows with the offset; fail and make_error call it
  // while building an error, not on the success path.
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
  // For the text `[1,` index 1 gives column 2, while index 3, the end, gives column 3, that of the
  // comma. A text that is empty or stops right after a newline gives column 0.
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

// ---------------------------------------------------------------------------------------------
// Text helpers shared by writer and messages

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(). Lead bytes 0xC0, 0xC1 and those above 0xF4 are refused
  // here, as is a continuation byte standing where a sequence should start.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + 1] up to s[i + n - 1] without a bounds check of
  // its own.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 has the right
  // bit patterns but yields cp 0, below the 0x800 that a three-byte form must reach. Two-byte
  // forms need no such test, since a lead of 0xC2 already means at least 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Writes the quoted form and keeps the output valid UTF-8 whatever the input. An invalid byte
// becomes U+FFFD and the scan moves on by just one byte, so a truncated E2 82 yields two
// replacement characters.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

template <class Int>
void append_integer(std::string& out, Int v) {
  // A 64-bit integer needs at most 20 characters including the sign, so the conversion cannot run
  // out of room and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits of a finite non-zero |v|, and the decimal exponent `point` such
// that |v| = 0.d1d2d3... x 10^point.
void shortest_digits(double v, std::string& digits, int& point) {
  // Without a precision argument to_chars gives the shortest text that reads back to the same
  // double. 1234.5 prints as 1.2345e+03, so digits becomes 12345 and point becomes 4, meaning
  // 0.12345 x 10^4. The caller handles zero and non-finite values beforehand.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // Scientific form has one digit before the point and this form has none, hence one more power of
  // ten.
  point = exp + 1;
}

void append_float(std::string& out, double v) {
  // JSON has no notation for infinities or NaN, so they are written as null and read back as null,
  // not as numbers.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // signbit rather than v < 0, so that negative zero is written as -0.0; shortest_digits works on
  // the absolute value and loses the sign.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0.0");
    return;
  }
  std::string digits;
  int kk = 0;
  shortest_digits(v, digits, kk);
  const int length = static_cast<int>(digits.size());
  // kk is where the decimal point falls within the digits, and k is how many zeros are missing
  // between the last digit and the point; a negative k means some digits are fractional.
  const int k = kk - length;
  // Whole numbers below 10^16 keep a trailing .0, so the reader makes them floats again: 1e15 has
  // kk 16 and k 15 and prints as 1000000000000000.0. At 1e16 kk is 17 and the exponent form takes
  // over.
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1234.5 has digits 12345 and kk 4, giving 1234 before the
    // point and 5 after it.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions down to 1e-5 stay plain: there kk is -4, so four zeros follow the point and
    // the result is 0.00001. For 1e-6 kk is -5 and the text is 1e-6.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // One digit stands before the point here, so the exponent is kk - 1. Neither a plus sign nor
    // padding is written: 1e16, not 1e+16.
    out.push_back('e');
    append_integer(out, kk - 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

template <class Json>
void write_value(std::string& out, const Json& j) {
  using nlohmann::detail::value_t;
  // Serves both tree types, and no whitespace is written between tokens. It calls itself once per
  // nesting level, so stack use follows the depth of the tree. get_ptr reads the stored payload in
  // place, without copying strings or containers.
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded:
      out.append("null");
      break;
    case value_t::boolean:
      out.append(j.template get<bool>() ? "true" : "false");
      break;
    case value_t::number_integer:
      append_integer(out, *j.template get_ptr<const typename Json::number_integer_t*>());
      break;
    case value_t::number_unsigned:
      append_integer(out, *j.template get_ptr<const typename Json::number_unsigned_t*>());
      break;
    case value_t::number_float:
      append_float(out, *j.template get_ptr<const typename Json::number_float_t*>());
      break;
    case value_t::string:
      append_quoted(out, *j.template get_ptr<const typename Json::string_t*>());
      break;
    case value_t::binary: {
      const auto& bytes = j.get_binary();
      // A binary value of this subtype already holds JSON text, as embed_record stores it, so its
      // bytes go out unquoted and unchecked. Whoever builds such a value must put one complete
      // JSON value in it, or the surrounding document breaks.
      if (bytes.has_subtype() && bytes.subtype() == kRecordSubtype) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        break;
      }
      // Not produced by our reader; written as its bytes so nothing is lost silently.
      out.push_back('[');
      bool first = true;
      for (auto b : bytes) {
        if (!first) out.push_back(',');
        first = false;
        append_integer(out, static_cast<unsigned>(b));
      }
      out.push_back(']');
      break;
    }
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *j.template get_ptr<const typename Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case value_t::object: {
      // std::map keeps ascending byte order (char_traits compares as unsigned char);
      // ordered_map keeps insertion order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : *j.template get_ptr<const typename Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        write_value(out, value);
      }
      out.push_back('}');
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

struct PathEntry {
  const std::string* key = nullptr;  // member name, or null for an array element
  std::size_t index = 0;
};

// Joins names with dots and puts indices in brackets: member a, element 2, member b gives a[2].b.
// Value::path produces the same form for decoding errors.
std::string path_text(const std::vector<PathEntry>& path) {
  std::string out;
  for (const auto& e : path) {
    if (e.key != nullptr) {
      if (!out.empty()) out.push_back('.');
      out += *e.key;
    } else {
      out.push_back('[');
      out += std::to_string(e.index);
      out.push_back(']');
    }
  }
  return out;
}

// Returns -1 for a character that is not a hex digit; hex4 relies on the negative value to report
// an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is neither a surrogate nor above 0x10FFFF; parse_string joins
// surrogate pairs first. 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Holds one cursor, pos_, which the parse methods advance past what they accept. A method that
// fails has gone through fail and returns false, and its callers return at once, so the first
// error is the one reported. An instance serves one run, as neither the cursor nor the error is
// reset.
template <class Json>
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Json, ParseError> run() {
    Json root;
    skip_ws();
    // The root value has depth 0 and a container adds one for itself, so an outermost array or
    // object is parsed at depth 1.
    if (!parse_value(root, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    // Only whitespace may follow the root value, so `1 2` is refused at the second number.
    if (pos_ < s_.size()) {
      fail(pos_, "trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  // Selects how repeated names are detected: the sorted tree's map finds them on insertion, while
  // the ordered tree's vector needs a search.
  static constexpr bool kOrdered = std::is_same_v<Json, nlohmann::ordered_json>;

  // Returns false so that a caller can write return fail(...). The position is worked out here,
  // from a byte offset.
  bool fail(std::size_t at, std::string_view reason) {
    const Position p = position_of(s_, at);
    error_.message = with_position(reason, p);
    error_.line = p.line;
    error_.column = p.column;
    return false;
  }
  bool eof() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The caller has consumed the first letter already. What follows the word is not checked here:
  // in `nullx` the x is refused later, by whatever expects a comma, a bracket or the end.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (eof()) return fail(pos_, "EOF while parsing a value");
      if (s_[pos_] != c) return fail(pos_, "expected ident");
      ++pos_;
    }
    return true;
  }

  // Expects the cursor on the value's first byte, with whitespace already skipped, and on success
  // leaves it just past the value. The value is built directly in `out`, which for children is a
  // slot inside the parent container.
  bool parse_value(Json& out, std::size_t depth) {
    if (eof()) return fail(pos_, "EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        ++pos_;
        if (!literal("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++pos_;
        if (!literal("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++pos_;
        if (!literal("alse")) return false;
        out = false;
        return true;
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number(out);
        return fail(pos_, "expected value");
    }
  }

  // Works in two stages: the JSON grammar is checked by hand while the cursor moves, then the
  // accepted token is converted. from_chars alone would accept forms that JSON forbids, such as
  // leading zeros.
  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return !eof() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (eof()) return fail(pos_, "EOF while parsing a value");
    if (!digit()) return fail(pos_, "invalid number");
    const std::size_t int_start = pos_;
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: 0, 0.5 and 0e1 pass, 01 does not.
      if (digit()) return fail(pos_, "invalid number");
    } else {
      while (digit()) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_start = 0, frac_end = 0;
    if (!eof() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (eof()) return fail(pos_, "EOF while parsing a value");
      if (!digit()) return fail(pos_, "invalid number");
      frac_start = pos_;
      while (digit()) ++pos_;
      frac_end = pos_;
    }
    std::int64_t exp = 0;
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        exp_negative = s_[pos_] == '-';
        ++pos_;
      }
      if (eof()) return fail(pos_, "EOF while parsing a value");
      if (!digit()) return fail(pos_, "invalid number");
      while (digit()) {
        // The exponent stops growing once it reaches a billion, which keeps it far from
        // overflowing 64 bits, but the remaining digits are still consumed. Such an exponent is
        // far outside the range of a double anyway.
        if (exp < 1'000'000'000) exp = exp * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exp = -exp;
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    // A token without fraction or exponent stays an integer if it fits: non-negative ones are
    // stored unsigned, negative ones signed. 18446744073709551616 is one too large for 64 bits, so
    // from_chars fails and the code below reads it as a double.
    if (!is_float) {
      const std::string_view digits = s_.substr(int_start, int_end - int_start);
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (r.ec == std::errc{}) {
        if (!negative) {
          out = static_cast<typename Json::number_unsigned_t>(magnitude);
          return true;
        }
        // "-0" is a float so that its sign survives; below i64 min the value becomes a float.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          // 2^63 has no positive signed counterpart to negate, so the smallest value is named
          // directly; smaller magnitudes are cast first and then negated.
          out = static_cast<typename Json::number_integer_t>(
              magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude));
          return true;
        }
      }
    }
    // The token includes its minus sign, so -0 arrives here as negative zero.
    double value = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow from the decimal magnitude.
      std::int64_t magnitude_exp = 0;
      // Estimates the power of ten of the leading digit. 123e400 gives 3 + 400, above zero, and is
      // an overflow; 0.001e-400 has two zeros after the point, gives -2 - 400, and is an
      // underflow.
      const std::string_view int_digits = s_.substr(int_start, int_end - int_start);
      if (int_digits != "0") {
        magnitude_exp = static_cast<std::int64_t>(int_digits.size());
      } else {
        std::size_t zeros = 0;
        while (frac_start + zeros < frac_end && s_[frac_start + zeros] == '0') ++zeros;
        magnitude_exp = -static_cast<std::int64_t>(zeros);
      }
      // Overflow is an error reported at the token's first byte, whereas underflow quietly becomes
      // zero with the sign kept: -1e-400 reads as -0.0.
      if (magnitude_exp + exp > 0) return fail(start, "number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{}) {
      return fail(start, "invalid number");
    }
    out = static_cast<typename Json::number_float_t>(value);
    return true;
  }

  // Reads exactly four hex digits and leaves the cursor after them, so a caller that wants to
  // report the last digit uses pos_ - 1.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(pos_, "EOF while parsing a string");
      const int h = hex_value(s_[pos_]);
      if (h < 0) return fail(pos_, "invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // At the opening quote; leaves pos_ after the closing quote.
  bool parse_string(std::string& out) {
    // Text is appended to `out`, which both callers pass in empty. On failure it may hold the part
    // read so far.
    ++pos_;
    while (true) {
      if (eof()) return fail(pos_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped inside a JSON string, so a literal newline or tab
      // ends the parse here.
      if (c < 0x20) {
        return fail(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++pos_;
        if (eof()) return fail(pos_, "EOF while parsing a string");
        // The cursor moves past the escape letter at once, which is why the invalid escape below
        // is reported at pos_ - 1.
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            // A low surrogate may appear only as the second half of a pair; one that comes first
            // is refused, since it stands for no character by itself.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail(pos_ - 1, "lone leading surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (eof()) return fail(pos_, "EOF while parsing a string");
              if (s_[pos_] != '\\') return fail(pos_, "unexpected end of hex escape");
              ++pos_;
              if (eof()) return fail(pos_, "EOF while parsing a string");
              if (s_[pos_] != 'u') return fail(pos_, "unexpected end of hex escape");
              ++pos_;
              std::uint32_t low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) {
                return fail(pos_ - 1, "lone leading surrogate in hex escape");
              }
              // Each half carries ten bits above the base 0x10000. For D83D and DE00 that is
              // 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return fail(pos_ - 1, "invalid escape");
        }
        continue;
      }
      if (c >= 0x80) {
        // Raw multi-byte text is copied unchanged once validated. Unlike append_quoted, which
        // substitutes a replacement character, the reader refuses invalid UTF-8.
        const std::size_t n = utf8_length(s_, pos_);
        if (n == 0) return fail(pos_, "invalid unicode code point");
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
  }

  bool parse_array(Json& out, std::size_t depth) {
    // Bounds the recursion, and with it the stack. As the outermost container has depth 1, at most
    // kMaxDepth - 1 containers can be nested.
    if (depth >= kMaxDepth) return fail(pos_, "recursion limit exceeded");
    ++pos_;
    out = Json::array();
    auto& items = *out.template get_ptr<typename Json::array_t*>();
    skip_ws();
    if (eof()) return fail(pos_, "EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      // The element is added as null first and then parsed in place, which saves a move. The
      // reference from back() stays valid because nested calls do not add to this vector.
      items.emplace_back();
      path_.push_back({nullptr, items.size() - 1});
      const bool ok = parse_value(items.back(), depth);
      // Popping before looking at ok is fine: a repeated-name error has already turned the path
      // into text at the point of failure.
      path_.pop_back();
      if (!ok) return false;
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail(pos_, "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing a list");
      // Checked separately because parse_value would otherwise meet the bracket and report a
      // vaguer "expected value".
      if (s_[pos_] == ']') return fail(pos_, "trailing comma");
    }
  }

  bool parse_object(Json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(pos_, "recursion limit exceeded");
    ++pos_;
    out = Json::object();
    auto& members = *out.template get_ptr<typename Json::object_t*>();
    // Ordered objects are vectors; past a few members, repeated names are found by hashing.
    std::unordered_set<std::string> seen;
    skip_ws();
    if (eof()) return fail(pos_, "EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::size_t index = 0;
    while (true) {
      // Reading s_[pos_] needs no end check here: both the code before the loop and the end of
      // each round have ruled out the end of the text.
      if (s_[pos_] != '"') return fail(pos_, "key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      // The cursor is past the closing quote, so this is the quote itself, the same byte that
      // locate_child returns as key_end for decoding errors.
      const std::size_t key_end = pos_ - 1;
      Json* slot = nullptr;
      const std::string* stored_key = nullptr;
      if constexpr (kOrdered) {
        bool duplicate = false;
        // Small objects compare names one by one and allocate no set entries. When the 16th member
        // arrives, size() is 15 and the earlier names and the new one are all put into `seen`;
        // from then on the insertion alone tells a repeat. Changing one of the two limits without
        // the other would leave early names out of the set.
        if (members.size() < 16) {
          for (const auto& m : members) duplicate = duplicate || m.first == key;
          if (members.size() == 15) {
            for (const auto& m : members) seen.insert(m.first);
            seen.insert(key);
          }
        } else {
          duplicate = !seen.insert(key).second;
        }
        if (duplicate) return duplicate_member(key, key_end);
        members.emplace_back(std::move(key), nullptr);
        // These pointers into the vector stay valid while the value is parsed, since the next
        // member is not appended until then.
        slot = &members.back().second;
        stored_key = &members.back().first;
      } else {
        auto [it, inserted] = members.emplace(std::move(key), nullptr);
        // The message takes the name from the map, because `key` was handed over with std::move
        // and may no longer hold its text.
        if (!inserted) return duplicate_member(it->first, key_end);
        slot = &it->second;
        stored_key = &it->first;
      }
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing an object");
      if (s_[pos_] != ':') return fail(pos_, "expected `:`");
      ++pos_;
      skip_ws();
      // Pushed after the duplicate check, so the path of a repeated name is that of the enclosing
      // object. The entry points at the key stored in the tree and is popped before the container
      // can grow again.
      path_.push_back({stored_key, index});
      const bool ok = parse_value(*slot, depth);
      path_.pop_back();
      if (!ok) return false;
      ++index;
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail(pos_, "expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing an object");
      if (s_[pos_] == '}') return fail(pos_, "trailing comma");
    }
  }

  // fail fills in message and position first, then the flag and path are added. For
  // {"a":{"b":1,"b":2}} the path is a, and the position is the closing quote of the second b.
  // visit_text uses the flag to classify the error as Data instead of Syntax.
  bool duplicate_member(const std::string& key, std::size_t key_end) {
    fail(key_end, "duplicate field `" + key + "`");
    error_.duplicate_member = true;
    error_.path = path_text(path_);
    return false;
  }

  // A view, not a copy: the caller's text must outlive the parser.
  std::string_view s_;
  std::size_t pos_ = 0;
  ParseError error_;
  // The containers between the root and the value being parsed, one entry per level; pushes and
  // pops are paired around parse_value.
  std::vector<PathEntry> path_;
};

// ---------------------------------------------------------------------------------------------
// Locating a value of a text that is known to be well formed (used only to report positions).

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// From an opening quote to just past the closing quote.
std::size_t skip_string(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// From the first byte of a value to just past it.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because the parser has already
    // matched them. Strings are skipped whole so that brackets inside them are not counted.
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
  // Numbers and literals have no closing mark, so they run up to a separator, a closing bracket,
  // whitespace or the end of the text.
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

struct ChildAt {
  std::size_t key_end = 0;      // the closing quote of the member name (objects)
  std::size_t value_start = 0;  // the first byte of the child's value
};

// Child `index` of the container whose opening bracket is at `open`.
ChildAt locate_child(std::string_view s, std::size_t open, std::size_t index) {
  // The child must exist: the loop stops at `index` and has no test for the container's end. In
  // {"a":1,"b":2} with open 0 and index 1, the first round passes a and its value and lands on
  // offset 7; the second gives key_end 9 and value_start 11.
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public reader and writer

std::expected<nlohmann::json, ParseError> parse(std::string_view text) {
  // Members end up sorted by name, so their order in the text is lost; use parse_ordered where it
  // matters.
  return Parser<nlohmann::json>(text).run();
}

// Keeps members in text order, which the typed decoders depend on to turn a member's number back
// into an offset.
std::expected<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text) {
  return Parser<nlohmann::ordered_json>(text).run();
}

// Appends to `out` without clearing it, so several values can be gathered in one buffer.
void write_to(std::string& out, const nlohmann::json& value) {
  write_value(out, value);
}
void write_to(std::string& out, const nlohmann::ordered_json& value) {
  write_value(out, value);
}

std::string write(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string write(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// A sorted tree would reorder the record's members, so the record is stored as its finished text
// in a binary value, and write_value later copies that text out. {"b":1,"a":2} therefore keeps b
// first.
nlohmann::json embed_record(const nlohmann::ordered_json& record) {
  std::string text;
  write_value(text, record);
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  return nlohmann::json::binary(std::vector<std::uint8_t>(first, first + text.size()),
                                kRecordSubtype);
}

// The reverse of embed_record, done by parsing the stored text again. The result is empty if the
// value is not binary, has another subtype, or holds text that does not parse.
std::optional<nlohmann::ordered_json> embedded_record(const nlohmann::json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRecordSubtype) return std::nullopt;
  auto parsed =
      parse_ordered(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Follows the writer's rules, so 5 gives 5.0 and a NaN gives null; compare plain_decimal.
std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string plain_decimal(double value) {
  // NaN and infinities get words here, where format_float writes null.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in fixed notation; long for huge or tiny values, as intended.
  std::string out(400, '\0');
  // The smallest positive double, 5e-324, takes 326 characters in fixed notation and the largest
  // has 309 digits, so 400 is enough. Whole numbers get no fraction: 5.0 gives 5.
  auto r = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed);
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Typed decoding

namespace detail {
// What the Values of one document share. has_text is false for a tree built in memory, and errors
// then carry no position. Values point to it, so it must outlive them.
struct Context {
  std::string_view text;
  bool has_text = false;
};
}  // namespace detail

std::string DecodeError::text() const {
  return path.empty() ? message : path + ": " + message;
}

namespace {

// Byte offset of the first byte of the value at `path` in the context's text.
std::size_t value_start(const detail::Context& ctx, std::span<const detail::Segment> path) {
  // Starts at the root and rescans the enclosing containers level by level, a cost paid when an
  // error is built. The segment's index serves for members as well as elements, because
  // Value::member records the member's position too.
  std::size_t i = skip_ws(ctx.text, 0);
  for (const auto& seg : path) i = locate_child(ctx.text, i, seg.index).value_start;
  return i;
}

// Backquotes the names and joins them by count: one alone, two with "or", more as a list after
// "one of". Callers deal with an empty list themselves, as it would leave a bare "one of".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// ordered_map is a vector of members; index it as one.
const ordered::object_t::Container& object_of(const ordered& j) {
  return *j.get_ptr<const ordered::object_t*>();
}

}  // namespace

// Types without a case of their own, binary among them, count as Null.
Value::Kind Value::kind() const {
  using nlohmann::detail::value_t;
  switch (json_->type()) {
    case value_t::boolean:
      return Kind::Boolean;
    case value_t::number_integer:
      return Kind::Integer;
    case value_t::number_unsigned:
      return Kind::Unsigned;
    case value_t::number_float:
      return Kind::Float;
    case value_t::string:
      return Kind::String;
    case value_t::array:
      return Kind::Array;
    case value_t::object:
      return Kind::Object;
    default:
      return Kind::Null;
  }
}

bool Value::boolean() const {
  return json_->get<bool>();
}
std::int64_t Value::integer() const {
  // The typed accessors do no conversion: the caller checks kind() first, since get_ptr may give a
  // null pointer for a type that does not match.
  return *json_->get_ptr<const ordered::number_integer_t*>();
}
std::uint64_t Value::unsigned_integer() const {
  return *json_->get_ptr<const ordered::number_unsigned_t*>();
}
double Value::floating() const {
  return *json_->get_ptr<const ordered::number_float_t*>();
}
// The view points into the tree and is valid only as long as the tree is.
std::string_view Value::string() const {
  return *json_->get_ptr<const ordered::string_t*>();
}

// Scalars count as empty, whereas the library's own size() gives 1 for a number or a string.
std::size_t Value::size() const {
  if (json_->is_array() || json_->is_object()) return json_->size();
  return 0;
}

Value Value::element(std::size_t i) const {
  // The child gets its own copy of the path plus one segment, so it can report errors without its
  // parent. The index is not checked against size().
  std::vector<detail::Segment> path = path_;
  path.push_back({{}, i, true});
  return Value(context_, &(*json_->get_ptr<const ordered::array_t*>())[i], std::move(path));
}

std::string_view Value::key(std::size_t i) const {
  return object_of(*json_)[i].first;
}

Value Value::member(std::size_t i) const {
  const auto& entry = object_of(*json_)[i];
  std::vector<detail::Segment> path = path_;
  // Name and position are both recorded: path() prints the name, while value_start needs the
  // position to find the value in the text.
  path.push_back({entry.first, i, false});
  return Value(context_, &entry.second, std::move(path));
}

// The root has an empty path, and DecodeError::text then shows the message alone.
std::string Value::path() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      out += "[" + std::to_string(seg.index) + "]";
    } else {
      if (!out.empty()) out.push_back('.');
      out += seg.key;
    }
  }
  return out;
}

namespace {

DecodeError make_error(const detail::Context* ctx, std::string reason, std::string path,
                       std::optional<std::size_t> at, DecodeError::Kind kind) {
  DecodeError e;
  e.path = std::move(path);
  e.kind = kind;
  // Without text or an offset the message is left as it is, and line and column keep their initial
  // values.
  if (ctx != nullptr && ctx->has_text && at) {
    const Position p = position_of(ctx->text, *at);
    e.line = p.line;
    e.column = p.column;
    e.message = with_position(reason, p);
  } else {
    e.message = std::move(reason);
  }
  return e;
}

}  // namespace

DecodeError Value::error_at_end(std::string reason) const {
  std::optional<std::size_t> at;
  if (context_ != nullptr && context_->has_text) {
    const std::size_t start = value_start(*context_, path_);
    // skip_value returns the offset just past the value, so one less is its last byte. In
    // {"a":"x"} the string starts at offset 5 and ends before 8, so the error is at offset 7,
    // column 8.
    at = skip_value(context_->text, start) - 1;
  }
  return make_error(context_, std::move(reason), path(), at, DecodeError::Kind::Data);
}

// Points at the closing quote of the member's name, while the path remains that of the object
// itself.
DecodeError Value::error_at_key(std::string reason, std::size_t member) const {
  std::optional<std::size_t> at;
  if (context_ != nullptr && context_->has_text) {
    at = locate_child(context_->text, value_start(*context_, path_), member).key_end;
  }
  return make_error(context_, std::move(reason), path(), at, DecodeError::Kind::Data);
}

// Points at the first byte of the element; here too the path is the container's. The caller picks
// the kind, as read_record does for surplus elements.
DecodeError Value::error_at_element(std::string reason, std::size_t element,
                                    DecodeError::Kind kind) const {
  std::optional<std::size_t> at;
  if (context_ != nullptr && context_->has_text) {
    at = locate_child(context_->text, value_start(*context_, path_), element).value_start;
  }
  return make_error(context_, std::move(reason), path(), at, kind);
}

namespace {

// Names the value found, for the "invalid type" and "invalid value" messages. Signed and unsigned
// numbers read the same, and containers are named without their contents.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer:
      return "integer `" + std::to_string(v.integer()) + "`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(v.unsigned_integer()) + "`";
    case Value::Kind::Float:
      return "floating point `" + format_float(v.floating()) + "`";
    case Value::Kind::String:
      return "string " + quote(v.string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "null";
}

}  // namespace

// For a value of the wrong kind, such as a string where a boolean is expected; invalid_value is
// for the right kind with an unacceptable value, such as a number out of range.
DecodeError Value::invalid_type(std::string_view expected) const {
  return error_at_end("invalid type: " + describe(*this) + ", expected " + std::string(expected));
}

DecodeError Value::invalid_value(std::string_view expected) const {
  return error_at_end("invalid value: " + describe(*this) + ", expected " + std::string(expected));
}

DecodeError Value::unknown_variant(std::string_view text,
                                   std::span<const std::string_view> variants) const {
  std::string reason = "unknown variant `" + std::string(text) + "`, ";
  // one_of cannot phrase an empty list, so that case has its own wording.
  reason += variants.empty() ? "there are no variants" : "expected " + one_of(variants);
  return error_at_end(std::move(reason));
}

DecodeError Value::custom(std::string_view reason) const {
  return error_at_end(std::string(reason));
}

std::expected<void, DecodeError> Value::read_record(const RecordOptions& options,
                                                    std::span<const FieldSpec> fields) const {
  // Accepts an object matched by name or, if the options allow it, an array matched by position.
  // Values go to the field's target as they are met, and the first error stops the walk; fields
  // assigned before it are not rolled back.
  const Kind k = kind();
  if (k == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view name = key(i);
      std::size_t f = 0;
      while (f < fields.size() && fields[f].name != name) ++f;
      // No field has this name. It is either passed over or reported at the name together with the
      // accepted ones.
      if (f == fields.size()) {
        if (options.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> names;
        for (const auto& field : fields) names.push_back(field.name);
        std::string reason = "unknown field `" + std::string(name) + "`, ";
        reason += names.empty() ? "there are no fields" : "expected " + one_of(names);
        return std::unexpected(error_at_key(std::move(reason), i));
      }
      // For text, parse_ordered has already refused a repeated name with the same wording and
      // position, so this test matters for trees that come from elsewhere.
      if (seen[f]) {
        return std::unexpected(error_at_key("duplicate field `" + std::string(name) + "`", i));
      }
      seen[f] = true;
      if (auto r = fields[f].assign(member(i), fields[f].target, fields[f].fn); !r) return r;
    }
    // Runs after the members present have been decoded, so a bad value is reported ahead of a
    // missing field. Of several missing fields the first in the order of `fields` is named, at the
    // object's closing brace.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!seen[f] && fields[f].presence == Presence::Required) {
        return std::unexpected(error_at_end("missing field `" + std::string(fields[f].name) + "`"));
      }
    }
    return {};
  }
  if (k == Kind::Array && options.positional) {
    const std::size_t n = size();
    const std::size_t m = std::min(n, fields.size());
    for (std::size_t i = 0; i < m; ++i) {
      if (auto r = fields[i].assign(element(i), fields[i].target, fields[i].fn); !r) return r;
    }
    // A short array is accepted if the fields left over are not required. The number reported is
    // the index of the first required field without an element: with three fields, one element and
    // an optional second field, it says length 2.
    for (std::size_t f = n; f < fields.size(); ++f) {
      if (fields[f].presence == Presence::Required) {
        return std::unexpected(error_at_end("invalid length " + std::to_string(f) + ", expected " +
                                            std::string(options.name) + " with " +
                                            std::to_string(fields.size()) + " elements"));
      }
    }
    // Surplus elements are noticed after the fields have been filled, and the error points at the
    // first of them.
    if (n > fields.size()) {
      return std::unexpected(
          error_at_element("trailing characters", fields.size(), DecodeError::Kind::Syntax));
    }
    return {};
  }
  return std::unexpected(invalid_type(options.name));
}

// ---- built-in decoders ----

std::expected<bool, DecodeError> Decoder<bool>::decode(const Value& v) {
  // No coercion: 0, 1 or the string "true" is refused.
  if (v.kind() != Value::Kind::Boolean) return std::unexpected(v.invalid_type("a boolean"));
  return v.boolean();
}

std::expected<std::string, DecodeError> Decoder<std::string>::decode(const Value& v) {
  if (v.kind() != Value::Kind::String) return std::unexpected(v.invalid_type("a string"));
  return std::string(v.string());
}

std::expected<double, DecodeError> Decoder<double>::decode(const Value& v) {
  // Whole numbers are accepted as well, but above 2^53 they may be rounded: 9007199254740993
  // becomes 9007199254740992.
  switch (v.kind()) {
    case Value::Kind::Float:
      return v.floating();
    case Value::Kind::Integer:
      return static_cast<double>(v.integer());
    case Value::Kind::Unsigned:
      return static_cast<double>(v.unsigned_integer());
    default:
      return std::unexpected(v.invalid_type("f64"));
  }
}

std::expected<float, DecodeError> Decoder<float>::decode(const Value& v) {
  // As for double, with less precision: whole numbers above 2^24 may be rounded, so 16777217
  // becomes 16777216.
  switch (v.kind()) {
    case Value::Kind::Float:
      return static_cast<float>(v.floating());
    case Value::Kind::Integer:
      return static_cast<float>(v.integer());
    case Value::Kind::Unsigned:
      return static_cast<float>(v.unsigned_integer());
    default:
      return std::unexpected(v.invalid_type("f32"));
  }
}

std::expected<nlohmann::json, DecodeError> Decoder<nlohmann::json>::decode(const Value& v) {
  // Converts the ordered tree into a sorted one, so the members' text order is not kept; the
  // ordered decoder below copies the node with its order.
  return nlohmann::json(v.json());
}

std::expected<nlohmann::ordered_json, DecodeError> Decoder<nlohmann::ordered_json>::decode(
    const Value& v) {
  return v.json();
}

namespace detail {

std::expected<std::int64_t, DecodeError> decode_signed(const Value& v, std::int64_t min,
                                                       std::int64_t max,
                                                       std::string_view expected) {
  // Both integer kinds are accepted because the reader stores non-negative numbers as unsigned. A
  // float is an invalid type even when whole, so 1.0 is refused.
  switch (v.kind()) {
    case Value::Kind::Integer: {
      const std::int64_t x = v.integer();
      if (x < min || x > max) return std::unexpected(v.invalid_value(expected));
      return x;
    }
    case Value::Kind::Unsigned: {
      const std::uint64_t x = v.unsigned_integer();
      // Compared as unsigned, so a number above the signed range cannot turn negative and slip
      // under the limit. The cast of max requires max to be non-negative.
      if (x > static_cast<std::uint64_t>(max)) return std::unexpected(v.invalid_value(expected));
      return static_cast<std::int64_t>(x);
    }
    default:
      return std::unexpected(v.invalid_type(expected));
  }
}

std::expected<std::uint64_t, DecodeError> decode_unsigned(const Value& v, std::uint64_t max,
                                                          std::string_view expected) {
  // In the signed case the sign is tested before the cast, as -1 would otherwise become
  // 18446744073709551615.
  switch (v.kind()) {
    case Value::Kind::Integer:
      // Our reader gives negative integers this kind; a value built in memory may be a
      // non-negative one.
      if (v.integer() < 0 || static_cast<std::uint64_t>(v.integer()) > max) {
        return std::unexpected(v.invalid_value(expected));
      }
      return static_cast<std::uint64_t>(v.integer());
    case Value::Kind::Unsigned:
      if (v.unsigned_integer() > max) return std::unexpected(v.invalid_value(expected));
      return v.unsigned_integer();
    default:
      return std::unexpected(v.invalid_type(expected));
  }
}

std::expected<void, DecodeError> visit_text(std::string_view text, RootVisitor visit, void* user) {
  // If the text does not parse, the visitor is not called and the parse error is handed on as a
  // DecodeError. A repeated name counts as Data because the text is well formed in other respects.
  auto doc = parse_ordered(text);
  if (!doc) {
    ParseError& pe = doc.error();
    DecodeError e;
    e.message = std::move(pe.message);
    e.path = std::move(pe.path);
    e.line = pe.line;
    e.column = pe.column;
    e.kind = pe.duplicate_member ? DecodeError::Kind::Data : DecodeError::Kind::Syntax;
    return std::unexpected(std::move(e));
  }
  const Context ctx{text, true};
  // The tree and the context live on this stack frame, so the visitor must not keep a Value after
  // it returns.
  visit(Value(&ctx, &*doc, {}), user);
  // Success means that the text was parsed and visited; what the visitor finds has to travel
  // through `user`.
  return {};
}

void visit_json(const nlohmann::json& value, RootVisitor visit, void* user) {
  // Value works on ordered trees, so the whole tree is converted first; its members come out in
  // the source's sorted order. With no text in the context, errors carry a path but no line or
  // column.
  const ordered doc(value);
  const Context ctx{{}, false};
  visit(Value(&ctx, &doc, {}), user);
}

}  // namespace detail

}  // namespace foundation::json
