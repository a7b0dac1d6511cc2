#include "foundation/src/json/json.h"
#include "foundation/src/json/text_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace foundation::json {
namespace {

using nlohmann::ordered_json;

// ---- writer ----

struct WriteCase {
  const char* name;
  nlohmann::json value;
  std::string text;
};

TEST(JsonWrite, ExactTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<WriteCase> cases = {
      {"members in byte order",
       {{"b", 1}, {"a", 2}, {"_", 3}, {"B", 4}},
       R"({"B":4,"_":3,"a":2,"b":1})"},
      {"non-ASCII names sort after ASCII", {{"\xC3\xA9", 1}, {"z", 2}}, "{\"z\":2,\"\xC3\xA9\":1}"},
      {"zero float", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"whole float", 250.0, "250.0"},
      {"tiny float", 1e-7, "1e-7"},
      {"shortest round trip", 102.35000000000001, "102.35000000000001"},
      {"plain decimal", 102.35, "102.35"},
      {"sum", 0.1 + 0.2, "0.30000000000000004"},
      {"small fixed", 0.00001, "0.00001"},
      {"small exponent", 0.000001, "1e-6"},
      {"large fixed", 1e15, "1000000000000000.0"},
      {"large exponent", 1e16, "1e16"},
      {"exponent with digits", 1.5e300, "1.5e300"},
      {"negative exponent with digits", -2.5e-10, "-2.5e-10"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e308"},
      {"NaN", nan, "null"},
      {"infinity", inf, "null"},
      {"minus infinity", -inf, "null"},
      {"u64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"integer stays integer", 1, "1"},
      {"float stays float", 1.0, "1.0"},
      {"escapes", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f",
       R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
       "\x7f\""},
      {"UTF-8 kept", "\xE2\x82\xB9 \xF0\x9F\x98\x80", "\"\xE2\x82\xB9 \xF0\x9F\x98\x80\""},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"nested",
       {{"a", {1, 2.5, nullptr, true, "x"}}, {"b", nlohmann::json::object()}},
       R"({"a":[1,2.5,null,true,"x"],"b":{}})"},
      {"NaN inside", {{"strike", nan}, {"value", 1.0}}, R"({"strike":null,"value":1.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.text) << c.name;
  }
}

TEST(JsonWrite, OrderedKeepsInsertionOrder) {
  ordered_json record;
  record["event"] = "tick";
  record["data"] = {{"z", 1}, {"a", 2}};
  record["ts"] = "2026-03-05T04:07:09+00:00";
  EXPECT_EQ(write(record),
            R"({"event":"tick","data":{"z":1,"a":2},"ts":"2026-03-05T04:07:09+00:00"})");

  // A dynamic object placed in a record keeps ascending order.
  nlohmann::json dynamic = {{"z", 1}, {"a", 2.0}};
  ordered_json wrapped;
  wrapped["data"] = ordered_json(dynamic);
  EXPECT_EQ(write(wrapped), R"({"data":{"a":2.0,"z":1}})");
}

TEST(JsonWrite, EmbeddedRecordKeepsItsMemberOrderInsideADynamicObject) {
  ordered_json tick;
  tick["instrument_token"] = 256265;
  tick["last_price"] = 1e-7;
  tick["mode"] = "full";
  tick["buy"] = ordered_json::array({ordered_json{{"quantity", 75}, {"price", 1e16}}});

  // Copied through dynamic objects (an event's data, its envelope) as any other value.
  nlohmann::json data = {{"price", 24567.85}, {"tick", embed_record(tick)}};
  nlohmann::json envelope = {{"event", "market_data"}, {"data", data}};
  const nlohmann::json copied = envelope;
  const std::string expected =
      R"({"data":{"price":24567.85,"tick":{"instrument_token":256265,"last_price":1e-7,)"
      R"("mode":"full","buy":[{"quantity":75,"price":1e16}]}},"event":"market_data"})";
  EXPECT_EQ(write(copied), expected);
  EXPECT_EQ(write(ordered_json(copied)), expected);

  auto back = embedded_record(copied["data"]["tick"]);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(write(*back), write(tick));
  EXPECT_EQ(embedded_record(nlohmann::json{{"a", 1}}), std::nullopt);
  // Other binary values keep their byte form.
  EXPECT_EQ(write(nlohmann::json::binary({1, 2}, 7)), "[1,2]");
  EXPECT_EQ(embedded_record(nlohmann::json::binary({'{', '}'}, 7)), std::nullopt);
}

TEST(JsonWrite, RecordsAndTextsWrittenOverAValueReuseItsStorage) {
  nlohmann::json data;
  embed_record_text_into(data["tick"], R"({"b":1,"a":2})");
  assign_text(data["index"], "NIFTY FIN SERVICE");
  EXPECT_EQ(write(data), R"({"index":"NIFTY FIN SERVICE","tick":{"b":1,"a":2}})");
  const auto* bytes = data["tick"].get_binary().data();
  const auto* chars = data["index"].get_ref<const std::string&>().data();
  embed_record_text_into(data["tick"], R"({"z":3})");
  assign_text(data["index"], "NIFTY MID SELECT");
  EXPECT_EQ(write(data), R"({"index":"NIFTY MID SELECT","tick":{"z":3}})");
  EXPECT_EQ(data["tick"].get_binary().data(), bytes);
  EXPECT_EQ(data["index"].get_ref<const std::string&>().data(), chars);
  // Any other value is replaced: a number, another kind of binary value.
  nlohmann::json other = nlohmann::json::binary({'{', '}'}, 7);
  embed_record_text_into(other, R"({"a":1})");
  EXPECT_EQ(embedded_record(other), ordered_json({{"a", 1}}));
  nlohmann::json number = 5;
  assign_text(number, "five");
  EXPECT_EQ(number, "five");
}

TEST(JsonWrite, WriteToAppends) {
  std::string out = "x=";
  write_to(out, nlohmann::json{{"a", 1}});
  EXPECT_EQ(out, R"(x={"a":1})");
}

// Streams `v` member by member, as a record writer does.
void stream(TextWriter& w, const ordered_json& v) {
  if (v.is_object()) {
    w.begin_object();
    for (const auto& [key, member] : v.items()) {
      w.key(key);
      stream(w, member);
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& item : v) stream(w, item);
    w.end_array();
  } else if (v.is_string()) {
    w.string(v.get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    w.boolean(v.get<bool>());
  } else if (v.is_number_float()) {
    w.number(v.get<double>());
  } else if (v.is_number_unsigned()) {
    w.integer(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    w.integer(v.get<std::int64_t>());
  } else {
    w.null();
  }
}

TEST(JsonWrite, StreamedRecordsAreWrittenAsTheirValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ordered_json> values = {
      ordered_json::object(),
      ordered_json::array(),
      ordered_json{{"z", 1}, {"a", ordered_json::array()}, {"m", ordered_json::object()}},
      ordered_json{{"n", nullptr},
                   {"f", 250.0},
                   {"g", 1e-7},
                   {"h", nan},
                   {"i", -3},
                   {"u", std::numeric_limits<std::uint64_t>::max()},
                   {"t", true}},
      ordered_json{{"s", "a\"b\\\n\x01\xff"},
                   {"deep", {{"x", {1, {2, {3, ordered_json::object()}}}}}}},
      ordered_json::array({ordered_json::array(), ordered_json::object(), 0.0, -0.0, "x"}),
  };
  for (const auto& v : values) {
    std::string out;
    TextWriter w(out);
    stream(w, v);
    EXPECT_EQ(out, write(v));
  }
  // Free values and absent floats inside a streamed record.
  std::string out;
  TextWriter w(out);
  w.begin_object().key("free").value(nlohmann::json{{"b", 1}, {"a", 2}});
  w.key("none").number(std::optional<double>{}).key("some").number(std::optional<double>{1.5});
  w.key("token").integer(std::uint32_t{41422}).end_object();
  EXPECT_EQ(out, R"({"free":{"a":2,"b":1},"none":null,"some":1.5,"token":41422})");
}

TEST(JsonWrite, FloatTextsReadBackExactly) {
  std::mt19937_64 rng(20260305);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = format_float(v);
    ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc{}) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    // And through our own reader, as a float.
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_TRUE(parsed->is_number_float()) << text;
    ASSERT_EQ(parsed->get<double>(), v) << text;
  }
}

// The writer's float text built from the standard library's shortest digits by the layout rule
// alone (plain decimal from 1e-5 up to 1e16, else exponent form).
std::string shortest_layout(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int point = std::stoi(std::string(s.substr(e + 1))) + 1;
  const int n = static_cast<int>(digits.size());
  std::string out = std::signbit(v) ? "-" : "";
  if (point > 16 || point <= -5) {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(point - 1);
  }
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= n)
    return out + digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  return out + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

TEST(JsonWrite, FloatTextsAreTheShortestDigitsLaidOut) {
  // Short decimals (prices, rounded Greeks, times), their neighbours one unit away, and any bits.
  std::mt19937_64 rng(20261219);
  std::vector<double> values = {1e-4,
                                9.9999e-5,
                                0.1,
                                0.3,
                                1.0 / 3,
                                100.004,
                                1e15,
                                1e15 - 1,
                                999999999999999.9,
                                123456789012345.0,
                                0.0001234,
                                160.0,
                                23040.0,
                                2.5e-5,
                                1e16,
                                4294967295.0};
  for (int i = 0; i < 20000; ++i) {
    const auto n = static_cast<double>(rng() % 1'000'000'000'000'000ull >> (rng() % 50));
    const double v = n / std::pow(10.0, static_cast<double>(rng() % 16));
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 1e300));
    const std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (const double v : values) {
    if (v == 0) continue;
    ASSERT_EQ(format_float(v), shortest_layout(v)) << shortest_layout(v);
    ASSERT_EQ(format_float(-v), shortest_layout(-v)) << shortest_layout(v);
  }
}

TEST(JsonWrite, WholeHundredthsAreWrittenAsTheirShortestDigits) {
  // Every price of the first 3,000.00 in steps of 0.01, hundredths of every size up to 10^13 and
  // beyond, and the neighbours of each one unit away (which are not whole hundredths).
  std::mt19937_64 rng(20261220);
  std::vector<double> values = {0.01, 0.05,       0.1, 1.0, 100.0, 1e10, 9999999999999.99,
                                1e13, 1e13 + 0.01};
  for (std::uint64_t n = 1; n <= 300'000; ++n) values.push_back(static_cast<double>(n) / 100.0);
  for (int i = 0; i < 100'000; ++i) {
    const std::uint64_t n = rng() % 10'000'000'000'000'000ull >> (rng() % 60);
    values.push_back(static_cast<double>(n) / 100.0);
  }
  const std::size_t exact = values.size();
  for (std::size_t i = 0; i < exact; i += 7) {
    values.push_back(std::nextafter(values[i], 0.0));
    values.push_back(std::nextafter(values[i], 1e300));
  }
  for (const double v : values) {
    if (v == 0) continue;
    ASSERT_EQ(format_float(v), shortest_layout(v)) << shortest_layout(v);
    ASSERT_EQ(format_float(-v), shortest_layout(-v)) << shortest_layout(v);
  }
}

TEST(JsonWrite, PlainDecimal) {
  EXPECT_EQ(plain_decimal(1.0), "1");
  EXPECT_EQ(plain_decimal(0.5), "0.5");
  EXPECT_EQ(plain_decimal(-0.0), "-0");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");
}

// ---- reader ----

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    nlohmann::json::value_t kind;
  };
  using nlohmann::json;
  using vt = json::value_t;
  const Case cases[] = {
      {"1", vt::number_unsigned},
      {"0", vt::number_unsigned},
      {"-1", vt::number_integer},
      {"1.0", vt::number_float},
      {"1e2", vt::number_float},
      {"1E+2", vt::number_float},
      {"-0", vt::number_float},
      {"18446744073709551615", vt::number_unsigned},
      {"18446744073709551616", vt::number_float},
      {"-9223372036854775808", vt::number_integer},
      {"-9223372036854775809", vt::number_float},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
  EXPECT_EQ(write(*parse("-0")), "-0.0");
  EXPECT_EQ(parse("1e-400")->get<double>(), 0.0);
  EXPECT_EQ(parse("102.35000000000001")->get<double>(), 102.35000000000001);
}

TEST(JsonParse, Values) {
  auto r = parse(" {\"a\" : [true, false, null, \"\\u00e9\\ud83d\\ude00\\/\\n\"], \"b\": {}} ");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(write(*r), "{\"a\":[true,false,null,\"\xC3\xA9\xF0\x9F\x98\x80/\\n\"],\"b\":{}}");
  EXPECT_EQ(parse("\"\"")->get<std::string>(), "");
  EXPECT_TRUE(parse("[]")->is_array());
}

// Plain runs are copied in bulk; what stands between them must still be read one by one.
TEST(JsonParse, StringsOfPlainRunsAroundEscapesAndMultibyteText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("NSE_EQ")", "NSE_EQ"},
      {R"("abc\"def")", "abc\"def"},
      {R"("\\abc")", "\\abc"},
      {R"("abc\n")", "abc\n"},
      {R"("ab\u0041cd\/ef")", "abAcd/ef"},
      {"\"ab\xC3\xA9"
       "cd\xF0\x9F\x98\x80"
       "ef\"",
       "ab\xC3\xA9"
       "cd\xF0\x9F\x98\x80"
       "ef"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
      {std::string("\"") + std::string(300, 'x') + "\\t" + std::string(20, 'y') + "\"",
       std::string(300, 'x') + "\t" + std::string(20, 'y')},
  };
  for (const auto& [text, value] : cases) {
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(r->get<std::string>(), value) << text;
    auto o = parse_ordered("{" + text + ":1}");
    ASSERT_TRUE(o.has_value()) << text;
    EXPECT_EQ(o->begin().key(), value) << text;
  }
  // A fault after a plain run is reported where it stands.
  EXPECT_EQ(parse("\"abcdef\x01\"").error().message,
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8");
  EXPECT_EQ(parse("\"abcdef").error().message, "EOF while parsing a string at line 1 column 7");

  // Every byte at every place of a string read eight bytes at a time: the bytes next to those
  // that end a plain run are plain, and the ones that end it are read or refused where they
  // stand, in the first word, the second, or the tail after the last whole word.
  struct Byte {
    std::string in;   // as written in the string
    std::string out;  // as read; empty when refused
    const char* refusal;
  };
  const Byte bytes[] = {
      {" ", " ", ""},
      {"!", "!", ""},
      {"#", "#", ""},
      {"[", "[", ""},
      {"]", "]", ""},
      {"\x7F", "\x7F", ""},
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1F", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xFF", "", "invalid unicode code point"},
      {"\x80", "", "invalid unicode code point"},
  };
  for (std::size_t at = 0; at <= 20; ++at) {
    for (const auto& b : bytes) {
      const std::string before(at, 'a');
      const std::string after(20 - at, 'b');
      const std::string text = "\"" + before + b.in + after + "\"";
      auto r = parse(text);
      if (b.out.empty()) {
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message,
                  std::string(b.refusal) + " at line 1 column " + std::to_string(at + 2));
      } else {
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
        EXPECT_EQ(r->get<std::string>(), before + b.out + after);
      }
    }
  }
}

TEST(JsonParse, RoundTripOfCanonicalText) {
  const std::string text =
      R"({"a":[1,-2,2.5,1e-7,null,true,"x"],"b":{"c":18446744073709551615,"d":-0.0}})";
  auto r = parse(text);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(write(*r), text);
  const std::string ordered_text = R"({"z":1,"a":{"y":2,"b":3}})";
  auto o = parse_ordered(ordered_text);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(write(*o), ordered_text);
}

struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonParse, ErrorsWithPositions) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0", 1, 0},
      {"   ", "EOF while parsing a value at line 1 column 3", 1, 3},
      {"x", "expected value at line 1 column 1", 1, 1},
      {"{} x", "trailing characters at line 1 column 4", 1, 4},
      {"{}{}", "trailing characters at line 1 column 3", 1, 3},
      {"{", "EOF while parsing an object at line 1 column 1", 1, 1},
      {"[1", "EOF while parsing a list at line 1 column 2", 1, 2},
      {"[1,]", "trailing comma at line 1 column 4", 1, 4},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", 1, 8},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", 1, 8},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", 1, 6},
      {"{1:2}", "key must be a string at line 1 column 2", 1, 2},
      {"01", "invalid number at line 1 column 2", 1, 2},
      {"-x", "invalid number at line 1 column 2", 1, 2},
      {"1.e5", "invalid number at line 1 column 3", 1, 3},
      {"1e400", "number out of range at line 1 column 1", 1, 1},
      {"nul", "EOF while parsing a value at line 1 column 3", 1, 3},
      {"nulx", "expected ident at line 1 column 4", 1, 4},
      {"\"abc", "EOF while parsing a string at line 1 column 4", 1, 4},
      {"\"a\\x\"", "invalid escape at line 1 column 4", 1, 4},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6", 1, 6},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", 1, 8},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13", 1, 13},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", 1, 7},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3",
       1, 3},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3", 1, 3},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2", 1, 2},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2", 1, 2},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", "expected ident at line 3 column 11", 3, 11},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10", 1, 10},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
    // The ordered reader refuses the same texts the same way.
    auto o = parse_ordered(c.text);
    ASSERT_FALSE(o.has_value()) << c.text;
    EXPECT_EQ(o.error().message, c.message) << c.text;
  }
}

TEST(JsonParse, DuplicateMembersAreRefusedAtEveryDepth) {
  auto r = parse(R"({"x":[{"a":1},{"b":1,"b":2}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().duplicate_member);
  EXPECT_EQ(r.error().path, "x[1]");
  EXPECT_EQ(r.error().message, "duplicate field `b` at line 1 column 24");

  // Same name in different objects is fine.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":{"a":2}})").has_value());
  // Syntax errors are not flagged as duplicates.
  EXPECT_FALSE(parse("[1,").error().duplicate_member);

  // Escaped and plain spellings of one name are the same name.
  EXPECT_FALSE(parse(R"({"a":1,"\u0061":2})").has_value());

  // Large objects (the hashed path of the ordered reader).
  for (int dup_at : {3, 15, 16, 17, 199}) {
    std::string text = "{";
    for (int i = 0; i < 200; ++i) {
      if (i > 0) text += ",";
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    text += ",\"k" + std::to_string(dup_at) + "\":0}";
    auto a = parse(text);
    auto b = parse_ordered(text);
    ASSERT_FALSE(a.has_value()) << dup_at;
    ASSERT_FALSE(b.has_value()) << dup_at;
    EXPECT_TRUE(b.error().duplicate_member);
    EXPECT_EQ(a.error().column, b.error().column);
  }
}

TEST(JsonParse, KeepingModeKeepsRepeatedMembersInDocumentOrder) {
  const ParseOptions keep{RepeatedMembers::Keep};
  struct Case {
    const char* text;
    const char* keys;  // the members of the object at the top or under "x", in order
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "a=1 a=2"},
      {R"({"a":1,"b":2,"a":{"c":1,"c":2}})", "a=1 b=2 a={\"c\":1,\"c\":2}"},
      {R"({"x":[{"k":1,"k":null}]})", "x=[{\"k\":1,\"k\":null}]"},
      {R"({"a":1,"\u0061":2})", "a=1 a=2"},
  };
  for (const auto& c : cases) {
    auto r = parse_ordered(c.text, keep);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    std::string keys;
    for (const auto& [k, v] : r->items()) {
      if (!keys.empty()) keys += " ";
      keys += k + "=" + write(v);
    }
    EXPECT_EQ(keys, c.keys) << c.text;
    // Every other reader keeps refusing the same text.
    auto dynamic = parse(c.text);
    ASSERT_FALSE(dynamic.has_value()) << c.text;
    EXPECT_TRUE(dynamic.error().duplicate_member) << c.text;
    auto ordered = parse_ordered(c.text);
    ASSERT_FALSE(ordered.has_value()) << c.text;
    EXPECT_TRUE(ordered.error().duplicate_member) << c.text;
    EXPECT_FALSE(parse_ordered(c.text, ParseOptions{}).has_value()) << c.text;
  }
  // A large object keeps every member too (the refusing reader hashes there).
  std::string text = "{";
  for (int i = 0; i < 40; ++i)
    text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  auto big = parse_ordered(text, keep);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 40u);
  EXPECT_EQ(write(*big), text);
  // Nothing else changes: syntax faults and the nesting limit still hold.
  EXPECT_EQ(parse_ordered(R"({"a":1,"a":})", keep).error().message,
            "expected value at line 1 column 12");
  EXPECT_FALSE(parse_ordered(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), keep));
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse(nested(kMaxDepth - 1, '[', ']')).has_value());
  auto r = parse(nested(kMaxDepth, '[', ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_FALSE(parse(objects).has_value());
}

// `text` with one to four characters inserted, erased or replaced at random.
std::string mutated(std::string text, std::mt19937& rng, std::string_view alphabet) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = rng() % (text.size() + 1);
    switch (rng() % 3) {
      case 0:
        text.insert(at, 1, alphabet[rng() % alphabet.size()]);
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
    }
  }
  return text;
}

// Mutated and random inputs never crash and fail with a position inside the text.
TEST(JsonParse, RandomInputsFailCleanly) {
  const std::string seed_text =
      R"({"orders":[{"q":75,"p":101.5,"s":"NIFTY\u00e9","x":[true,null,-1e-3]}],"b":false})";
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]:,\"\\u0123456789abcdefeE+-.ntrufals \n\t\x80\xC3\xFF";
  for (int i = 0; i < 5000; ++i) {
    const std::string text = mutated(seed_text, rng, alphabet);
    auto r = parse(text);
    if (r.has_value()) {
      // Whatever reads must write and read back to the same value.
      auto again = parse(write(*r));
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_EQ(write(*again), write(*r));
    } else {
      EXPECT_GE(r.error().line, 1u);
      EXPECT_LE(r.error().column, text.size());
      EXPECT_NE(r.error().message.find(" at line "), std::string::npos);
    }
  }
}

// The rows of a report keep the named members; the text is judged exactly as parse judges it.
TEST(JsonParse, RowsKeepTheNamedMembersAndAreJudgedAsParseJudges) {
  const std::string_view names[] = {"q", "id"};  // any order
  struct Kept {
    const char* text;
    const char* kept;
  };
  const Kept kept[] = {
      {R"([{"id":"1","x":{"q":1},"q":75,"s":"a"},{"z":1},7])", R"([{"id":"1","q":75},{},7])"},
      {R"({"d":[{"q":1,"r":2}],"e":{"q":1,"r":2},"f":[[{"r":1}]]})",
       R"({"d":[{"q":1}],"e":{"q":1,"r":2},"f":[[{"r":1}]]})"},
      {R"({"q":1,"r":2})", R"({"q":1,"r":2})"},
      {R"([{"\u0071":1,"r\u00e9":2}])", R"([{"q":1}])"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : kept) {
    auto r = parse_rows(c.text, names);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(write(*r), c.kept) << c.text;
  }

  const char* refused[] = {
      R"([{"r":1,"r":2}])",              // a dropped name twice
      R"([{"r":1,"\u0072":2}])",         // spelt with and without an escape
      R"([{"q":1,"r":1,"q":2}])",        // a kept name twice
      R"({"d":[{"r":{"a":1,"a":2}}]})",  // inside a dropped value
      "[{\"r\":\"a\x01\"}]",             // a control character in a dropped text
      "[{\"r\":\"\xC3\"}]",              // invalid UTF-8 in a dropped text
      "[{\"r\xFF\":1}]",                 // and in a dropped name
      R"([{"r":"\ud800"}])",             // a lone surrogate
      R"([{"r":[1,]}])",                 // trailing comma in a dropped value
      R"([{"r":01}])",                   // a bad number
      R"([{"r":1e999}])",                // out of range
      R"([{"r":1})",                     // the end of the text
      R"([{"r":1}] x)",                  // trailing characters
  };
  for (const char* text : refused) {
    auto whole = parse(text);
    auto rows = parse_rows(text, names);
    ASSERT_FALSE(whole.has_value()) << text;
    ASSERT_FALSE(rows.has_value()) << text;
    EXPECT_EQ(rows.error().message, whole.error().message) << text;
    EXPECT_EQ(rows.error().duplicate_member, whole.error().duplicate_member) << text;
    EXPECT_EQ(rows.error().path, whole.error().path) << text;
  }
  std::string deep = "[{\"r\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}]";
  EXPECT_EQ(parse_rows(deep, names).error().message, parse(deep).error().message);

  // Mutated reports: accepted and refused alike, and what is accepted is parse's value with its
  // rows cut down to the named members.
  const std::string seed_text =
      R"({"rows":[{"q":75,"p":101.5,"id":"NIFTY\u00e9","x":[true,null,-1e-3]},{"id":"2"}],"b":1})";
  const auto cut = [&](nlohmann::json value) {
    auto cut_row = [&](nlohmann::json& row) {
      if (!row.is_object()) return;
      nlohmann::json kept_members = nlohmann::json::object();
      for (std::string_view name : names) {
        if (auto it = row.find(name); it != row.end()) kept_members[std::string(name)] = *it;
      }
      row = std::move(kept_members);
    };
    auto cut_rows = [&](nlohmann::json& list) {
      if (list.is_array()) {
        for (auto& row : list) cut_row(row);
      }
    };
    if (value.is_array()) cut_rows(value);
    if (value.is_object()) {
      for (auto& [key, member] : value.items()) cut_rows(member);
    }
    return value;
  };
  std::mt19937 rng(11);
  const std::string alphabet = "{}[]:,\"\\u0123456789abcdefeE+-.ntrufalsqid \n\t\x80\xC3\xFF";
  for (int i = 0; i < 5000; ++i) {
    const std::string text = mutated(seed_text, rng, alphabet);
    auto whole = parse(text);
    auto rows = parse_rows(text, names);
    ASSERT_EQ(whole.has_value(), rows.has_value()) << text;
    if (whole) {
      EXPECT_EQ(write(*rows), write(cut(std::move(*whole)))) << text;
    } else {
      EXPECT_EQ(rows.error().message, whole.error().message) << text;
    }
  }
}

// Members in ascending, descending and mixed order read alike, and a repeated name is refused
// wherever it stands: after the last member read, before it, or among the members of a row.
TEST(JsonParse, MembersInAnyOrderAndRepeatedNamesWhereverTheyStand) {
  struct Read {
    const char* text;
    const char* value;
  };
  const Read read[] = {
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {R"({"c":1,"b":2,"a":3})", R"({"a":3,"b":2,"c":1})"},
      {R"({"b":1,"c":2,"a":3,"d":4})", R"({"a":3,"b":1,"c":2,"d":4})"},
      {R"({"ab":1,"a":2,"abc":3,"":4})", R"({"":4,"a":2,"ab":1,"abc":3})"},
      {R"({"\u00e9":1,"z":2})", "{\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const auto& c : read) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(write(*r), c.value) << c.text;
  }
  struct Repeated {
    const char* text;
    const char* message;
  };
  const Repeated repeated[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"b":2,"a":3})", "duplicate field `a` at line 1 column 16"},
      {R"({"b":1,"a":2,"b":3})", "duplicate field `b` at line 1 column 16"},
      {R"({"a":1,"c":2,"b":3,"c":4})", "duplicate field `c` at line 1 column 22"},
  };
  for (const auto& c : repeated) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().duplicate_member);
  }

  // Rows: the kept names found whatever the members' order, kept names below, between and above
  // the dropped ones.
  const std::string_view names[] = {"f", "b", "h", "d"};
  const Read rows[] = {
      {R"([{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9}])",
       R"([{"b":2,"d":4,"f":6,"h":8}])"},
      {R"([{"i":9,"h":8,"g":7,"f":6,"e":5,"d":4,"c":3,"b":2,"a":1}])",
       R"([{"b":2,"d":4,"f":6,"h":8}])"},
      {R"([{"h":8,"b":2,"f":6,"a":1,"d":4}])", R"([{"b":2,"d":4,"f":6,"h":8}])"},
      {R"([{"c":3,"b":2,"e":5,"d":4},{"d":1,"dd":2,"h":3,"b":4}])",
       R"([{"b":2,"d":4},{"b":4,"d":1,"h":3}])"},
      {R"([{"bb":1,"b":2,"ff":3,"f":4,"":5}])", R"([{"b":2,"f":4}])"},
  };
  for (const auto& c : rows) {
    auto r = parse_rows(c.text, names);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(write(*r), c.value) << c.text;
  }
  const Repeated repeated_rows[] = {
      {R"([{"b":1,"d":2,"b":3}])", "duplicate field `b` at line 1 column 17"},
      {R"([{"d":1,"b":2,"d":3}])", "duplicate field `d` at line 1 column 17"},
      {R"([{"b":1,"c":2,"d":3,"c":4}])", "duplicate field `c` at line 1 column 23"},
      {R"([{"h":1,"a":2,"h":3}])", "duplicate field `h` at line 1 column 17"},
  };
  for (const auto& c : repeated_rows) {
    auto r = parse_rows(c.text, names);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().message, parse(c.text).error().message);
    EXPECT_EQ(r.error().path, "[0]");
  }

  // Rows of names drawn at random, in any order and now and then repeated: the kept members are
  // parse's, and a refusal is parse's.
  const std::string_view pool[] = {"", "a", "b", "bb", "c", "d", "dd", "e", "f", "g", "h", "z"};
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string text = "[";
    for (int row = 0, rows_n = static_cast<int>(rng() % 3) + 1; row < rows_n; ++row) {
      text += row == 0 ? "{" : ",{";
      for (int m = 0, n = static_cast<int>(rng() % 9); m < n; ++m) {
        if (m != 0) text += ',';
        text += '"';
        text += pool[rng() % std::size(pool)];
        text += "\":" + std::to_string(m);
      }
      text += '}';
    }
    text += ']';
    auto whole = parse(text);
    auto rows_read = parse_rows(text, names);
    ASSERT_EQ(whole.has_value(), rows_read.has_value()) << text;
    if (!whole) {
      EXPECT_EQ(rows_read.error().message, whole.error().message) << text;
      continue;
    }
    for (auto& row : *whole) {
      nlohmann::json kept_members = nlohmann::json::object();
      for (std::string_view name : names) {
        if (auto it = row.find(name); it != row.end()) kept_members[std::string(name)] = *it;
      }
      row = std::move(kept_members);
    }
    EXPECT_EQ(write(*rows_read), write(*whole)) << text;
  }
}

// One value as held: the same kind at every level (int, unsigned and float apart, floats bit for
// bit), the same members in the same order.
bool same_tree(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_tree(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  }
  return a == b;
}

// A read with the memo is the read without it: the same value, or the same error.
void expect_as_without_memo(const std::expected<nlohmann::json, ParseError>& with_memo,
                            std::string_view text, std::span<const std::string_view> names) {
  auto fresh = parse_rows(text, names);
  ASSERT_EQ(with_memo.has_value(), fresh.has_value()) << text;
  if (fresh) {
    EXPECT_TRUE(same_tree(*with_memo, *fresh)) << text << "\n" << write(*with_memo);
    return;
  }
  EXPECT_EQ(with_memo.error().message, fresh.error().message) << text;
  EXPECT_EQ(with_memo.error().line, fresh.error().line) << text;
  EXPECT_EQ(with_memo.error().column, fresh.error().column) << text;
  EXPECT_EQ(with_memo.error().path, fresh.error().path) << text;
  EXPECT_EQ(with_memo.error().duplicate_member, fresh.error().duplicate_member) << text;
}

// Report after report read with a memo of the rows handed back: a row whose text is unchanged
// is taken from the memo, every other part is read, and the result is what a read without the
// memo gives.
TEST(JsonRowMemo, UnchangedRowsAreTakenAndTheResultIsTheFreshRead) {
  const std::string_view names[] = {"id", "q", "x"};
  const std::string a = R"({"id":"1","q":75,"s":"a{\"]}","x":[1,{"r":"}"}]})";
  const std::string b = R"({"id":"2","q":1.5,"x":{"q":-0.0,"t":"\u00e9\n"},"z":[[{}]]})";
  const std::string c = R"({"q":18446744073709551615,"id":"3","x":-9223372036854775808})";
  const std::string b2 = R"({"id":"2","q":1.50,"x":{"q":-0.0,"t":"\u00e9\n"},"z":[[{}]]})";
  const std::string d = R"({"id":"4","q":1})";
  const auto list = [](std::initializer_list<std::string_view> rows) {
    std::string text = "[";
    for (std::string_view row : rows) {
      if (text.size() > 1) text += ',';
      text += row;
    }
    return text + "]";
  };
  struct Step {
    std::string text;
    std::size_t reused;
    bool hand_back = true;
    bool move_first_row = false;  // the reader moves its first row away before handing back
  };
  const Step steps[] = {
      {list({a, b, c}), 0},
      {list({a, b, c}), 3},
      {list({a, b2, c}), 2},                         // a row changed (its text only)
      {list({c, a, b2}), 3},                         // reordered
      {list({c, d}), 1},                             // removed and added
      {"[ " + c + " ,\n" + d + " ]", 2},             // spaces between the rows
      {list({c, d, "[1]", "7", a}), 2, true, true},  // not only objects; the first row moved away
      {list({c, d, a}), 2},
      {list({d, d, c}), 2},                        // a row twice: taken once
      {list({d, d, c}), 2},                        // and kept once
      {list({d, c, R"({"id":"5",})"}), 2, false},  // refused after rows taken
      {list({d, c}), 0},                           // after a refusal the memo holds nothing
      {list({d, c}), 2, false},                    // not handed back
      {list({d, c}), 0},
      {list({d, c}) + " x", 2},  // trailing characters after rows taken
      {list({d, c}), 0},
      {list({d, c}), 2},
      {list({d, c.substr(0, c.size() - 1)}), 1},  // the text ends inside a row
      {list({d}), 0},
      {list({d}), 1},
      {R"({"rows":[)" + d + "]}", 0},  // rows of an array member: read
      {list({d}), 0},
      {"[" + d.substr(0, d.size() - 1) + R"(,"q":2})", 0},  // a repeated name after a row's text
      {list({d}), 0},
      {list({d}), 1},
      {list({R"({"id":"4","q":1}})"}), 1},  // a row's text, then a stray bracket
  };
  ReportRowMemo memo;
  for (const Step& step : steps) {
    auto r = parse_rows(step.text, names, memo);
    expect_as_without_memo(r, step.text, names);
    EXPECT_EQ(memo.reused(), step.reused) << step.text;
    if (r && step.move_first_row && r->is_array() && !r->empty()) {
      nlohmann::json away = std::move((*r)[0]);
    }
    if (r && step.hand_back) memo.hand_back(*r);
  }

  // Other names: nothing is taken, and the rows keep the new names.
  const std::string_view other[] = {"id"};
  auto r = parse_rows(list({d, c}), other, memo);
  expect_as_without_memo(r, list({d, c}), other);
  EXPECT_EQ(memo.reused(), 0u);
}

// Row ids: a row taken from the memo keeps its id, a row read anew has an id never seen, other
// elements have none; ids are given for the value the last read gave alone, until handed back.
TEST(JsonRowMemo, RowIdsNameTheValueEachRowWasReadAs) {
  const std::string_view names[] = {"id", "q"};
  const std::string a = R"({"id":"1","q":1})";
  const std::string a2 = R"({"id":"1","q":2})";
  const std::string b = R"({"id":"2","q":1})";
  ReportRowMemo memo;
  const auto ids = [&](const nlohmann::json& report) {
    const auto span = memo.row_ids(report);
    return std::vector<std::uint64_t>(span.begin(), span.end());
  };

  auto first = parse_rows("[" + a + "," + b + ",7]", names, memo);
  ASSERT_TRUE(first);
  const auto one = ids(*first);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_NE(one[0], 0u);
  EXPECT_NE(one[1], 0u);
  EXPECT_NE(one[0], one[1]);
  EXPECT_EQ(one[2], 0u);
  const nlohmann::json copy = *first;
  EXPECT_TRUE(ids(copy).empty());  // another value
  memo.hand_back(*first);
  EXPECT_TRUE(ids(*first).empty());

  // b taken (its id), a changed (a new id), a twice: the second read anew.
  auto second = parse_rows("[" + b + "," + a2 + "," + b + "]", names, memo);
  ASSERT_TRUE(second);
  const auto two = ids(*second);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0], one[1]);
  EXPECT_NE(two[1], 0u);
  EXPECT_NE(two[1], one[0]);
  EXPECT_NE(two[2], two[0]);
  EXPECT_NE(two[2], two[1]);
  memo.hand_back(*second);

  // A refusal leaves no ids, and the memo empty: every row is read anew.
  EXPECT_FALSE(parse_rows("[" + b + ",", names, memo));
  auto third = parse_rows("[" + b + "]", names, memo);
  ASSERT_TRUE(third);
  EXPECT_EQ(memo.reused(), 0u);
  ASSERT_EQ(ids(*third).size(), 1u);
  EXPECT_NE(ids(*third)[0], two[0]);
  const std::uint64_t kept = ids(*third)[0];
  memo.hand_back(*third);

  // Emptied: no row keeps its id.
  memo.clear();
  auto fourth = parse_rows("[" + b + "]", names, memo);
  ASSERT_TRUE(fourth);
  ASSERT_EQ(ids(*fourth).size(), 1u);
  const std::uint64_t unreturned = ids(*fourth)[0];
  EXPECT_NE(unreturned, kept);

  // Not handed back: the next read takes nothing and gives new ids.
  auto fifth = parse_rows("[" + b + "]", names, memo);
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(ids(*fourth).empty());  // not the last read's value
  ASSERT_EQ(ids(*fifth).size(), 1u);
  EXPECT_NE(ids(*fifth)[0], unreturned);
  EXPECT_EQ(memo.reused(), 0u);

  // Not an array: no ids.
  auto object = parse_rows(R"({"rows":[)" + b + "]}", names, memo);
  ASSERT_TRUE(object);
  EXPECT_TRUE(ids(*object).empty());
}

// Reports of rows drawn at random (escapes, nested values, every kind of number, brackets in
// strings), changed, added, removed, reordered and now and then broken: a read with the memo is
// the read without it.
TEST(JsonRowMemo, RandomReportsReadAsWithoutTheMemo) {
  const std::string_view names[] = {"id", "p", "t", "n"};
  const std::string_view pool[] = {
      R"({"id":"1","p":101.5,"t":"a\"b","n":{"k":[1,2,{"id":"x"}]}})",
      R"({"id":"2","p":-0,"t":"[{\\","u":"\ud83d\ude00"})",
      R"({"id":"3","p":-0.0,"t":"}]","n":[]})",
      R"({"id":"4","p":12345678901234567890,"n":-5})",
      R"({"id":"5","p":1e2,"t":"\u0041\/","n":null,"z":{"a":{"b":[true,false]}}})",
      R"({"t":"x","id":"6","p":0})",
      R"({"id":"7","n":{"q":"\\\""}})",
      R"({})",
  };
  const std::string alphabet = "{}[]:,\"\\u0123456789eE+-.ntrufalsid \x80\xC3";
  std::mt19937 rng(23);
  ReportRowMemo memo;
  std::size_t reused = 0;
  std::size_t refused = 0;
  std::map<std::uint64_t, nlohmann::json> by_id;  // the value each row id was first seen with
  for (int i = 0; i < 4000; ++i) {
    std::string text = "[";
    for (int row = 0, n = static_cast<int>(rng() % 6); row < n; ++row) {
      if (row != 0) text += ',';
      std::string picked(pool[rng() % std::size(pool)]);
      if (rng() % 8 == 0) picked = mutated(picked, rng, alphabet);
      text += picked;
    }
    text += ']';
    if (rng() % 16 == 0) text = mutated(text, rng, alphabet);
    auto r = parse_rows(text, names, memo);
    expect_as_without_memo(r, text, names);
    reused += memo.reused();
    refused += r ? 0 : 1;
    // A row id names one value: a row of an id seen before is that value as it was then.
    if (r) {
      const auto ids = memo.row_ids(*r);
      ASSERT_EQ(ids.size(), r->is_array() ? r->size() : 0u) << text;
      for (std::size_t k = 0; k < ids.size(); ++k) {
        const nlohmann::json& row = (*r)[k];
        if (!row.is_object()) {
          EXPECT_EQ(ids[k], 0u) << text;
          continue;
        }
        ASSERT_NE(ids[k], 0u) << text;
        const auto [seen, first] = by_id.try_emplace(ids[k], row);
        EXPECT_TRUE(first || same_tree(seen->second, row)) << text;
      }
    }
    if (r && r->is_array() && !r->empty() && rng() % 4 == 0) {
      nlohmann::json away = std::move((*r)[rng() % r->size()]);
    }
    if (r && rng() % 8 != 0) memo.hand_back(*r);
  }
  // Both ways were taken often.
  EXPECT_GT(reused, 500u);
  EXPECT_GT(refused, 100u);
}

// A value freed by free_value is null afterwards, whatever it held: a report, a record embedded in
// it, a nesting far deeper than the reader takes, or a plain value.
TEST(JsonFree, AnyValueBecomesNull) {
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* inner = &deep;
  for (int i = 0; i < 100'000; ++i) {
    inner->push_back(nlohmann::json::object());
    inner = &inner->back()["a"];
  }
  *inner = "end";
  auto report = parse(R"({"rows":[{"id":"1","x":[1,{"y":null}]},{"id":"2"}],"n":7})");
  ASSERT_TRUE(report.has_value());
  nlohmann::json with_record = {{"r", embed_record(nlohmann::ordered_json{{"b", 1}, {"a", 2}})}};
  // Moved in one by one: an initializer list would copy the deep value, recursively.
  std::vector<nlohmann::json> values;
  values.push_back(std::move(*report));
  values.push_back(std::move(with_record));
  values.push_back(std::move(deep));
  values.push_back("text");
  values.push_back(1.5);
  values.push_back(nlohmann::json::array());
  values.push_back(nullptr);
  const nlohmann::json copy = values[0];
  for (auto& value : values) {
    free_value(value);
    EXPECT_TRUE(value.is_null());
  }
  // A copy taken before shares nothing with what was freed.
  EXPECT_EQ(write(copy), R"({"n":7,"rows":[{"id":"1","x":[1,{"y":null}]},{"id":"2"}]})");
}

}  // namespace
}  // namespace foundation::json
