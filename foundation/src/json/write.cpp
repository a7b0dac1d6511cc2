// The writer: compact text of a value, with the member order, number and string rules described
// in json.h.
#include "foundation/src/json/json.h"
#include "foundation/src/json/text_writer.h"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "foundation/src/json/json_internal.h"

namespace foundation::json {

namespace {

using detail::utf8_length;

constexpr char kHex[] = "0123456789abcdef";

// True for the bytes written as they are without a look at what follows.
constexpr bool plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes (names and most texts are nothing else) are copied at once.
    std::size_t run = i;
    while (run < s.size() && plain_byte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "00" to "99".
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The decimal digits of a significand (below 10^17) written to end at the end of `buffer`, and
// where they start: eight at a time in 32-bit steps, two from a table, where the 64-bit standard
// writer divides by 100 once a pair.
const char* significand_digits(char (&buffer)[24], std::uint64_t m) {
  char* at = buffer + sizeof buffer;
  const auto pair = [&at](std::uint32_t v) {
    at -= 2;
    std::memcpy(at, kDigitPairs.data() + 2 * v, 2);
  };
  while (m >= 100'000'000) {
    auto eight = static_cast<std::uint32_t>(m % 100'000'000);
    m /= 100'000'000;
    for (int i = 0; i < 4; ++i) {
      pair(eight % 100);
      eight /= 100;
    }
  }
  auto rest = static_cast<std::uint32_t>(m);
  while (rest >= 100) {
    pair(rest % 100);
    rest /= 100;
  }
  if (rest >= 10) {
    pair(rest);
  } else {
    *--at = static_cast<char>('0' + rest);
  }
  return at;
}

// A positive value that is a whole number of hundredths below 10^13 (a price, a strike, a rounded
// figure: most of what a feed writes) as the general path below writes it, "I.F" with one or two
// fraction digits (".0" for none), and the end; nullptr for any other value. Its digits are the
// shortest: they read back as the value, and any other decimal that does lies within a unit of
// its last place (under 0.002 there) of it, where every other decimal of as few digits is at
// least 0.009 away.
char* hundredths_chars(char* at, double magnitude) {
  const double scaled = magnitude * 100.0;
  if (!(scaled < 1e15)) return nullptr;
  // The nearest whole number; the check below makes any rounding slip a plain miss.
  const auto n = static_cast<std::uint64_t>(scaled + 0.5);
  // Division is correctly rounded: this holds exactly when n / 100 reads back as the value.
  if (static_cast<double>(n) / 100.0 != magnitude) return nullptr;
  at = std::to_chars(at, at + 16, n / 100).ptr;
  const auto cents = static_cast<unsigned>(n % 100);
  at[0] = '.';
  at[1] = static_cast<char>('0' + cents / 10);
  at[2] = static_cast<char>('0' + cents % 10);
  return at + (cents % 10 != 0 ? 3 : 2);
}

// The shortest digits that read back as `v` are fmt's Dragonbox (as std::to_chars's, the closest
// of them to `v`): a significand without trailing zeros and its power of ten, in a few dozen
// operations whatever the value, where the standard library's general search costs a
// thousand. They are laid out as a plain decimal from 1e-5 up to 1e16, else in exponent form.
char* float_chars(char* at, double v) {
  const auto put = [&at](const char* from, int n) {
    std::memcpy(at, from, static_cast<std::size_t>(n));
    at += n;
  };
  if (!std::isfinite(v)) {
    put("null", 4);
    return at;
  }
  if (std::signbit(v)) *at++ = '-';
  if (v == 0) {
    put("0.0", 3);
    return at;
  }
  const double magnitude = std::fabs(v);
  if (char* end = hundredths_chars(at, magnitude)) return end;
  const auto shortest = fmt::detail::dragonbox::to_decimal(magnitude);
  char buffer[24];
  const char* digits = significand_digits(buffer, shortest.significand);
  const auto length = static_cast<int>(buffer + sizeof buffer - digits);
  const int k = shortest.exponent;
  const int kk = k + length;  // |v| = 0.d1d2d3... x 10^kk
  if (k >= 0 && kk <= 16) {
    put(digits, length);
    std::memset(at, '0', static_cast<std::size_t>(k));
    at += k;
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    put(digits, kk);
    *at++ = '.';
    put(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    std::memset(at, '0', static_cast<std::size_t>(-kk));
    at += -kk;
    put(digits, length);
  } else {
    *at++ = digits[0];
    if (length > 1) {
      *at++ = '.';
      put(digits + 1, length - 1);
    }
    *at++ = 'e';
    at = std::to_chars(at, at + 8, kk - 1).ptr;
  }
  return at;
}

void append_float(std::string& out, double v) {
  char text[kFloatTextMax];
  out.append(text, float_chars(text, v));
}

template <class Json>
void write_value(std::string& out, const Json& j) {
  using nlohmann::detail::value_t;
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

}  // namespace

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

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json finite_or_null(std::optional<double> value) {
  return value ? finite_or_null(*value) : nlohmann::json(nullptr);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void assign_text(nlohmann::json& value, std::string_view text) {
  if (value.is_string()) {
    value.get_ref<std::string&>().assign(text);
  } else {
    value = std::string(text);
  }
}

nlohmann::json embed_record(const nlohmann::ordered_json& record) {
  std::string text;
  write_value(text, record);
  return embed_record_text(text);
}

nlohmann::json embed_record_text(std::string_view text) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  return nlohmann::json::binary(std::vector<std::uint8_t>(first, first + text.size()),
                                kRecordSubtype);
}

void embed_record_text_into(nlohmann::json& value, std::string_view text) {
  if (!value.is_binary() || !value.get_binary().has_subtype() ||
      value.get_binary().subtype() != kRecordSubtype) {
    value = embed_record_text(text);
    return;
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  value.get_binary().assign(first, first + text.size());
}

std::optional<nlohmann::ordered_json> embedded_record(const nlohmann::json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRecordSubtype) return std::nullopt;
  auto parsed =
      parse_ordered(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void write_float_to(std::string& out, double value) {
  append_float(out, value);
}

char* write_float_chars(char* at, double value) {
  return float_chars(at, value);
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in fixed notation; long for huge or tiny values, as intended.
  std::string out(400, '\0');
  auto r = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed);
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

void TextWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

TextWriter& TextWriter::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
  return *this;
}

TextWriter& TextWriter::end_object() {
  out_.push_back('}');
  first_ = false;
  return *this;
}

TextWriter& TextWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
  return *this;
}

TextWriter& TextWriter::end_array() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

TextWriter& TextWriter::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

TextWriter& TextWriter::string(std::string_view text) {
  separate();
  append_quoted(out_, text);
  return *this;
}

TextWriter& TextWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  return *this;
}

TextWriter& TextWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

TextWriter& TextWriter::number(double value) {
  separate();
  append_float(out_, value);
  return *this;
}

TextWriter& TextWriter::number(const std::optional<double>& value) {
  return value ? number(*value) : null();
}

TextWriter& TextWriter::signed_integer(std::int64_t value) {
  separate();
  append_integer(out_, value);
  return *this;
}

TextWriter& TextWriter::unsigned_integer(std::uint64_t value) {
  separate();
  append_integer(out_, value);
  return *this;
}

TextWriter& TextWriter::value(const nlohmann::json& value) {
  separate();
  write_value(out_, value);
  return *this;
}

TextWriter& TextWriter::value(const nlohmann::ordered_json& value) {
  separate();
  write_value(out_, value);
  return *this;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace foundation::json
