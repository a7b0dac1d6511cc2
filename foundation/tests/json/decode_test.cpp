/*
 * Turns short JSON texts into typed records and checks the values that come out, or the exact
 * path, wording, kind and position of a refusal. A record's Decoder specialization binds JSON
 * names to the members of a local struct in one `record` call, and nested records, lists and maps
 * are decoded through those members' own types. The first failure comes back through std::expected
 * and the half-filled struct is dropped. One set of tests covers default reading, where a repeated
 * name is refused, and another the keeping mode, where maps and free values may receive it. The
 * last test decodes a value built in memory, which has paths but no positions.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"

namespace test_types {

enum class OrderType { Market, Limit };

// The initializers matter: a member the decoder lists as defaulted keeps the value set here when
// the JSON leaves it out, so changing "DAY" changes what a short order decodes to.
struct Leg {
  std::uint32_t instrument_token = 0;
  std::int64_t quantity = 0;
  OrderType order_type = OrderType::Market;
  double price = 0.0;
  std::string validity = "DAY";
  std::optional<double> trigger_price;
  // Both an absent member and an explicit null leave this empty; a present map must hold u32
  // values, and a bad one is reported under its key, as in `freeze_limits.NIFTY`.
  std::optional<std::map<std::string, std::uint32_t>> freeze_limits;
};

struct Batch {
  std::vector<Leg> orders;
  bool cancel_all = false;
};

// Unknown members are skipped, and a member of any JSON shape is kept.
struct Selection {
  std::string underlying;
  // Stays a null value when the member is absent, as a default-constructed json is null.
  nlohmann::json extra;
  std::int8_t small = 0;
};

// A document whose maps and free value keep the later of repeated names.
struct Rows {
  std::map<std::string, double> stops;
  std::map<std::string, std::uint32_t> first_wins;
  nlohmann::json free;
  // Keeps names in document order, while `free` sorts them. With b, a, b in the text, the later b
  // wins but is written at the place of the first, before a.
  nlohmann::ordered_json free_ordered;
  std::optional<double> base;  // also read from "baseSl"
};

// Given to `required` as the decode function for one field, so OrderType needs no Decoder
// specialization of its own.
std::expected<OrderType, foundation::json::DecodeError> decode_order_type(
    const foundation::json::Value& v) {
  // The order of the table shows in the refusal text: "expected `MARKET` or `LIMIT`".
  static constexpr foundation::json::Variant<OrderType> kTypes[] = {{"MARKET", OrderType::Market},
                                                                    {"LIMIT", OrderType::Limit}};
  return foundation::json::decode_variant(v, kTypes);
}

}  // namespace test_types

// Must stand before the Batch decoder, whose `orders` member needs it: an explicit specialization
// has to be declared before the first use that would instantiate the template.
template <>
struct foundation::json::Decoder<test_types::Leg> {
  static std::expected<test_types::Leg, DecodeError> decode(const Value& v) {
    test_types::Leg leg;
    // The order of the fields is part of the contract. It is the order of the array form, so
    // [1,75,"LIMIT"] fills token, quantity and order type, and the order in which an unknown-field
    // refusal lists the names. Required fields come first so that an array may stop after them.
    auto done = v.record(
        {.name = "struct Leg", .unknown = Unknown::Refuse},
        required("instrument_token", leg.instrument_token), required("quantity", leg.quantity),
        required("order_type", leg.order_type, test_types::decode_order_type),
        defaulted("price", leg.price), defaulted("validity", leg.validity),
        optional("trigger_price", leg.trigger_price), optional("freeze_limits", leg.freeze_limits));
    if (!done) return std::unexpected(done.error());
    return leg;
  }
};

template <>
struct foundation::json::Decoder<test_types::Batch> {
  static std::expected<test_types::Batch, DecodeError> decode(const Value& v) {
    test_types::Batch batch;
    // In array form the orders come first and the flag second, as in [[[1,75,"LIMIT"]],true].
    auto done =
        v.record({.name = "struct Batch", .unknown = Unknown::Refuse},
                 required("orders", batch.orders), defaulted("cancel_all", batch.cancel_all));
    if (!done) return std::unexpected(done.error());
    return batch;
  }
};

template <>
struct foundation::json::Decoder<test_types::Selection> {
  static std::expected<test_types::Selection, DecodeError> decode(const Value& v) {
    test_types::Selection s;
    // With no `unknown` setting, unlisted names are skipped rather than refused.
    auto done = v.record({.name = "struct Selection"}, required("underlying", s.underlying),
                         defaulted("extra", s.extra), defaulted("small", s.small));
    if (!done) return std::unexpected(done.error());
    return s;
  }
};

template <>
struct foundation::json::Decoder<test_types::Rows> {
  static std::expected<test_types::Rows, DecodeError> decode(const Value& v) {
    test_types::Rows r;
    // `stops` gets its own map function because the built-in map decoder keeps the first of
    // repeated entries. The alias is a second name for the same field, so "baseSL" and "baseSl" in
    // one object count as a duplicate.
    auto done = v.record(
        {.name = "struct Rows"}, defaulted("stops", r.stops, &decode_map_keep_last<double>),
        defaulted("first_wins", r.first_wins), defaulted("free", r.free),
        defaulted("free_ordered", r.free_ordered), aliased(optional("baseSL", r.base), "baseSl"));
    if (!done) return std::unexpected(done.error());
    return r;
  }
};

namespace foundation::json {
namespace {

using test_types::Batch;
using test_types::Leg;
using test_types::OrderType;
using test_types::Selection;

// 1-based column of the last byte of the first `needle` in a one-line `text`.
std::size_t end_of(std::string_view text, std::string_view needle) {
  // A zero-based start plus the length is the one-based column of the last byte: "75" in {"a":75}
  // starts at index 5 and ends at column 7. The needle must not occur earlier in the text, or the
  // column belongs to the wrong place.
  const std::size_t at = text.find(needle);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_NE(at, std::string_view::npos) << needle;
  return at + needle.size();
}

// Suffix that a refusal carries when the value came from text; values built in memory have none.
std::string at(std::size_t column) {
  return " at line 1 column " + std::to_string(column);
}

struct Refusal {
  const char* name;
  std::string text;
  std::string expected;  // DecodeError::text()
  DecodeError::Kind kind = DecodeError::Kind::Data;
};

TEST(JsonDecode, RefusalsNamePathReasonAndPosition) {
  // Same order as the field list in the Leg decoder; adding or moving a field there changes this
  // text.
  const std::string leg_fields =
      "`instrument_token`, `quantity`, `order_type`, `price`, `validity`, `trigger_price`, "
      "`freeze_limits`";
  std::vector<Refusal> cases;
  auto add = [&](const char* name, std::string text, std::string expected,
                 DecodeError::Kind kind = DecodeError::Kind::Data) {
    cases.push_back({name, std::move(text), std::move(expected), kind});
  };
  // A missing field has no place of its own, so the position is that of the closing brace: column
  // 2 of "{}".
  add("missing top-level field", "{}", "missing field `orders`" + at(2));
  {
    const std::string t =
        R"({"orders":[{"instrument_token":1,"quantity":"75","order_type":"LIMIT"}]})";
    add("string for integer", t,
        R"(orders[0].quantity: invalid type: string "75", expected i64)" + at(end_of(t, "\"75\"")));
  }
  {
    const std::string t =
        R"({"orders":[{"instrument_token":1,"quantity":75.0,"order_type":"LIMIT"}]})";
    add("float for integer", t,
        "orders[0].quantity: invalid type: floating point `75.0`, expected i64" +
            at(end_of(t, "75.0")));
  }
  {
    const std::string t = R"({"orders":[{"instrument_token":-1,"quantity":1}]})";
    add("negative for unsigned", t,
        "orders[0].instrument_token: invalid value: integer `-1`, expected u32" +
            at(end_of(t, "-1")));
  }
  {
    const std::string t = R"({"orders":[{"instrument_token":4294967296}]})";
    add("beyond u32", t,
        "orders[0].instrument_token: invalid value: integer `4294967296`, expected u32" +
            at(end_of(t, "4294967296")));
  }
  {
    const std::string t =
        R"({"orders":[{"instrument_token":1,"x":2,"quantity":1,"order_type":"LIMIT"}]})";
    add("unknown field", t,
        "orders[0]: unknown field `x`, expected one of " + leg_fields + at(end_of(t, "\"x\"")));
  }
  {
    const std::string t =
        R"({"orders":[{"instrument_token":1,"quantity":1,"price":1,"price":2,"order_type":"L"}]})";
    // `end_of` would stop at the first `price`, so the second is found from the back. The six
    // bytes of price" lead to its closing quote, where the repeated name is reported.
    add("duplicate field", t, "orders[0]: duplicate field `price`" + at(t.rfind("price\"") + 6));
  }
  {
    const std::string t =
        R"({"orders":[{"instrument_token":1,"quantity":1,"order_type":"LIMIT","validity":null}]})";
    // A default stands in for an absent member only; null is a value of the wrong type here,
    // unlike for an optional member.
    add("null for a defaulted text", t,
        "orders[0].validity: invalid type: null, expected a string" + at(end_of(t, "null")));
  }
  {
    const std::string t = R"({"orders":[{"instrument_token":1,"quantity":1,"order_type":"LMT"}]})";
    add("unknown variant", t,
        "orders[0].order_type: unknown variant `LMT`, expected `MARKET` or `LIMIT`" +
            at(end_of(t, "\"LMT\"")));
  }
  {
    const std::string t = R"({"orders":[{"instrument_token":1,"quantity":1,"order_type":"LIMIT",)"
                          R"("freeze_limits":{"NIFTY":"1800"}}]})";
    add("map value", t,
        R"(orders[0].freeze_limits.NIFTY: invalid type: string "1800", expected u32)" +
            at(end_of(t, "\"1800\"")));
  }
  // The array opens at column 11, so the brace standing where a value should be is at column 12.
  // This fault carries no path.
  add("malformed", R"({"orders":[})", "expected value" + at(12), DecodeError::Kind::Syntax);
  add("not a record", "5", "invalid type: integer `5`, expected struct Batch" + at(1));
  add("not a sequence", R"({"orders":{}})",
      "orders: invalid type: map, expected a sequence" + at(12));
  {
    const std::string t = R"({"orders":[[1]]})";
    // The message counts the whole field list, although three elements are enough when the rest
    // are defaulted or optional.
    add("positional too short", t,
        "orders[0]: invalid length 1, expected struct Leg with 7 elements" + at(end_of(t, "[1]")));
  }
  {
    const std::string t = R"({"orders":[[1,2,"MARKET",1.5,"DAY",null,null,9]]})";
    // The eighth element has no field to go to. It counts as a syntax fault, yet still carries the
    // path of the element.
    add("positional too long", t, "orders[0]: trailing characters" + at(end_of(t, ",9")),
        DecodeError::Kind::Syntax);
  }
  {
    const std::string t = R"({"orders":[],"cancel_all":"yes"})";
    add("boolean", t,
        R"(cancel_all: invalid type: string "yes", expected a boolean)" + at(end_of(t, "\"yes\"")));
  }
  {
    const std::string t = R"({"orders":[{"instrument_token":1,"quantity":75}]})";
    add("missing field in an element", t,
        "orders[0]: missing field `order_type`" + at(end_of(t, "75}")));
  }
  {
    // Members are judged in document order, not declaration order.
    const std::string t = R"({"orders":[{"quantity":"x","instrument_token":"y"}]})";
    add("document order", t,
        R"(orders[0].quantity: invalid type: string "x", expected i64)" + at(end_of(t, "\"x\"")));
  }
  {
    const std::string t = R"({"orders":[],"x\"y":1})";
    // The name is shown unescaped, but the column counts the bytes as written, backslash included.
    // With two known names the list reads "or"; the longer list of Leg reads "one of".
    add("escaped unknown name", t,
        "unknown field `x\"y`, expected `orders` or `cancel_all`" + at(end_of(t, R"(x\"y")")));
  }

  for (const auto& c : cases) {
    auto r = decode<Batch>(c.text);
    // Fatal, because the error may be read only when there is no value; a case that decodes ends
    // the whole test here.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.expected) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().line, 1u) << c.name;
  }
}

TEST(JsonDecode, PositionsAcrossLines) {
  const std::string text =
      "{\n  \"orders\": [\n    {\"instrument_token\": 1, \"quantity\": true}\n  ]\n}";
  auto r = decode<Batch>(text);
  ASSERT_FALSE(r.has_value());
  const std::string line3 = "    {\"instrument_token\": 1, \"quantity\": true}";
  EXPECT_EQ(r.error().path, "orders[0].quantity");
  EXPECT_EQ(r.error().line, 3u);
  // Columns restart on each line: "true" begins at index 40 of the third line, so its last byte is
  // at column 44, whatever the length of the lines before.
  EXPECT_EQ(r.error().column, line3.find("true") + 4);
  // `message` ends with the position but leaves out the path, which `text()` puts in front.
  EXPECT_EQ(r.error().message, "invalid type: boolean `true`, expected i64 at line 3 column " +
                                   std::to_string(line3.find("true") + 4));
}

TEST(JsonDecode, DefaultsOptionalsAndConversions) {
  auto minimal = decode<Batch>(
      R"({"orders":[{"instrument_token":256265,"quantity":-75,"order_type":"MARKET"}]})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
  ASSERT_EQ(minimal->orders.size(), 1u);
  const Leg& m = minimal->orders[0];
  EXPECT_EQ(m.instrument_token, 256265u);
  EXPECT_EQ(m.quantity, -75);
  EXPECT_EQ(m.order_type, OrderType::Market);
  EXPECT_EQ(m.price, 0.0);
  EXPECT_EQ(m.validity, "DAY");
  EXPECT_FALSE(m.trigger_price.has_value());
  EXPECT_FALSE(m.freeze_limits.has_value());
  EXPECT_FALSE(minimal->cancel_all);

  // Members may come in any order, an integer is accepted for a double (101 becomes 101.0), and
  // null empties an optional member just as leaving it out does.
  auto full = decode<Batch>(
      R"({"cancel_all":true,"orders":[{"instrument_token":1,"quantity":50,"order_type":"LIMIT",)"
      R"("price":101,"validity":"IOC","trigger_price":null,"freeze_limits":{"NIFTY":1800}},)"
      R"({"instrument_token":2,"quantity":1,"order_type":"LIMIT","trigger_price":99.5,)"
      R"("freeze_limits":null}]})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_TRUE(full->cancel_all);
  ASSERT_EQ(full->orders.size(), 2u);
  EXPECT_EQ(full->orders[0].price, 101.0);
  EXPECT_EQ(full->orders[0].validity, "IOC");
  EXPECT_FALSE(full->orders[0].trigger_price.has_value());
  ASSERT_TRUE(full->orders[0].freeze_limits.has_value());
  EXPECT_EQ(full->orders[0].freeze_limits->at("NIFTY"), 1800u);
  EXPECT_EQ(full->orders[1].trigger_price, 99.5);
  EXPECT_FALSE(full->orders[1].freeze_limits.has_value());
}

TEST(JsonDecode, PositionalForm) {
  // The first row stops after the required fields, so its validity stays "DAY"; the second goes on
  // to the sixth field.
  auto r = decode<Batch>(R"({"orders":[[1,75,"LIMIT"],[2,25,"MARKET",101.5,"IOC",99.0]]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->orders.size(), 2u);
  EXPECT_EQ(r->orders[0].quantity, 75);
  EXPECT_EQ(r->orders[0].validity, "DAY");
  EXPECT_EQ(r->orders[1].price, 101.5);
  EXPECT_EQ(r->orders[1].validity, "IOC");
  EXPECT_EQ(r->orders[1].trigger_price, 99.0);
  // The whole body may be positional as well.
  auto b = decode<Batch>(R"([[[1,75,"LIMIT"]],true])");
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_TRUE(b->cancel_all);
}

TEST(JsonDecode, SkippedUnknownsAndAnyValue) {
  auto r = decode<Selection>(
      R"({"zzz":[1,{"deep":true}],"underlying":"NIFTY","extra":{"n":1,"f":1.0,"u":-2}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->underlying, "NIFTY");
  // Names come out sorted, and 1.0 stays a float while 1 stays an integer, so the free value keeps
  // the number kinds of the text.
  EXPECT_EQ(write(r->extra), R"({"f":1.0,"n":1,"u":-2})");
  EXPECT_TRUE(r->extra["n"].is_number_unsigned());

  // An i8 ends at 127, so 200 is refused instead of being narrowed.
  auto small = decode<Selection>(R"({"underlying":"X","small":200})");
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().text(), "small: invalid value: integer `200`, expected i8" +
                                      at(end_of(R"({"underlying":"X","small":200})", "200")));
  // A repeated member anywhere is refused, even inside a skipped one.
  auto dup = decode<Selection>(R"({"underlying":"X","zzz":{"a":1,"a":1}})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, DecodeError::Kind::Data);
  // The path names the object that holds the repetition, not the repeated member.
  EXPECT_EQ(dup.error().path, "zzz");
}

TEST(JsonDecode, KeepingModeRefusesRepeatedFieldsAndLetsMapsKeepTheLater) {
  const ParseOptions keep{RepeatedMembers::Keep};
  struct Case {
    const char* name;
    std::string text;
    std::string stops;          // "key=value ..." of `stops`, or the refusal's text()
    std::string free = "null";  // `free` and `free_ordered` as written
  };
  // Keeping repeated members does not loosen everything: a record's own field may still appear
  // once only, under either name. In a map the earlier entry is decoded even though the later
  // replaces it, so a bad "x" for `a` is refused despite the valid 1 after it.
  const std::vector<Case> cases = {
      {"map keeps the later entry", R"({"stops":{"a":1,"b":2,"a":3.5}})", "a=3.5 b=2"},
      {"every entry is decoded", R"({"stops":{"a":"x","a":1}})",
       R"(stops.a: invalid type: string "x", expected f64 at line 1 column 17)"},
      {"field twice", R"({"stops":{},"stops":{}})", "duplicate field `stops` at line 1 column 19"},
      {"a field and its alias", R"({"baseSL":1,"baseSl":2})",
       "duplicate field `baseSl` at line 1 column 20"},
      {"unknown name twice is skipped", R"({"zz":1,"zz":[{"q":1,"q":2}],"stops":{"k":1}})", "k=1"},
      {"free values keep the later member, at the place of the first",
       R"({"free":{"b":1,"a":{"c":1,"c":[{"d":1,"d":2}]},"b":2},)"
       R"("free_ordered":{"b":1,"a":{"c":1,"c":[{"d":1,"d":2}]},"b":2}})",
       "", R"({"a":{"c":[{"d":2}]},"b":2} {"b":2,"a":{"c":[{"d":2}]}})"},
  };
  for (const auto& c : cases) {
    auto r = decode<test_types::Rows>(c.text, keep);
    std::string got;
    if (r) {
      // std::map iterates in key order, so the result reads "a=3.5 b=2" however the text was
      // ordered.
      for (const auto& [k, v] : r->stops) {
        if (!got.empty()) got += " ";
        got += k + "=" + plain_decimal(v);
      }
      if (c.free != "null") {
        EXPECT_EQ(write(r->free) + " " + write(r->free_ordered), c.free) << c.name;
      }
    } else {
      got = r.error().text();
      EXPECT_EQ(r.error().kind, DecodeError::Kind::Data) << c.name;
    }
    // One string serves both outcomes: an unexpected refusal shows its own text in the mismatch.
    EXPECT_EQ(got, c.stops) << c.name;
    // Without the mode every one of these texts is refused by the reader itself.
    if (c.text.find("\"a\":3.5") != std::string::npos) {
      auto refused = decode<test_types::Rows>(c.text);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().text(), "stops: duplicate field `a` at line 1 column 25");
    }
  }
  // The built-in map decoder keeps the first entry.
  auto first = decode<test_types::Rows>(R"({"first_wins":{"a":1,"a":2}})", keep);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first_wins.at("a"), 1u);
  // The alias reads into the field, the array form knows no alias.
  auto alias = decode<test_types::Rows>(R"({"baseSl":150})", keep);
  ASSERT_TRUE(alias.has_value());
  EXPECT_EQ(alias->base, 150.0);
  // Rows has five fields, and the alias adds no place to the array form, so the sixth element is
  // left over and is a syntax fault.
  EXPECT_EQ(decode<test_types::Rows>(R"([{},{},null,null,2,1])").error().kind,
            DecodeError::Kind::Syntax);
}

TEST(JsonDecode, Scalars) {
  EXPECT_EQ(decode<std::uint64_t>("18446744073709551615").value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(decode<std::int64_t>("-9223372036854775808").value(),
            std::numeric_limits<std::int64_t>::min());
  // One above the i64 maximum. It is still read as an integer, so the message shows its exact 19
  // digits, which also give the column.
  EXPECT_EQ(decode<std::int64_t>("9223372036854775808").error().message,
            "invalid value: integer `9223372036854775808`, expected i64" + at(19));
  EXPECT_EQ(decode<double>("\"1.5\"").error().message,
            "invalid type: string \"1.5\", expected f64" + at(5));
  EXPECT_EQ(decode<double>("7").value(), 7.0);
  EXPECT_EQ(decode<std::vector<std::int32_t>>("[1,2,3]").value(),
            (std::vector<std::int32_t>{1, 2, 3}));
  // With no enclosing field the path starts at the index. The empty list closes at column 5.
  EXPECT_EQ(decode<std::vector<std::int32_t>>("[1,[],3]").error().text(),
            "[1]: invalid type: sequence, expected i32" + at(5));
  EXPECT_EQ(decode<std::optional<std::string>>("null").value(), std::nullopt);
}

TEST(JsonDecode, CustomReasonAndDecodeFunction) {
  auto intent = [](const Value& v) -> std::expected<int, DecodeError> {
    auto s = v.as<std::string>();
    // A value that is not a string keeps the error of `as`; only the text check below has its own
    // wording.
    if (!s) return std::unexpected(s.error());
    if (*s == "ltp") return 0;
    return std::unexpected(v.custom("unknown feed intent: " + *s));
  };
  // The unary plus turns the captureless lambda into a plain function pointer.
  EXPECT_EQ(decode<int>("\"ltp\"", +intent).value(), 0);
  // The leading space takes column 1, so the closing quote is at column 7; `custom` adds that
  // position to the given reason.
  EXPECT_EQ(decode<int>(" \"LTPX\"", +intent).error().message,
            "unknown feed intent: LTPX at line 1 column 7");
}

TEST(JsonDecode, FromValueInMemoryHasPathButNoPosition) {
  // The extra braces around the inner object make it the single element of an array, which gives
  // the path orders[0].
  nlohmann::json body = {{"orders", {{{"instrument_token", 1}, {"quantity", "x"}}}}};
  auto r = decode_json<Batch>(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), R"(orders[0].quantity: invalid type: string "x", expected i64)");
  EXPECT_EQ(r.error().line, 0u);

  auto missing = decode_json<Batch>(nlohmann::json::object());
  EXPECT_EQ(missing.error().text(), "missing field `orders`");
}

}  // namespace
}  // namespace foundation::json
