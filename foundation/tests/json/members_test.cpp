/*
 * Checks the readers that look up members of a JSON object, and the lenient ones that turn a
 * single value into a number, text or whole number. Input goes through the project's own parse,
 * mostly as tables in which each row gives the JSON or key and the result expected from every
 * reader. The lookups return pointers into the parsed document, so a document has to outlive what
 * was found in it. Appending is checked the other way round, by comparing built objects with
 * parsed ones and with their written text.
 */
#include "foundation/src/json/members.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/src/json/json.h"

namespace foundation::json {
namespace {

// Every kind of member, read through the project's reader so the number kinds are its own.
constexpr std::string_view kDocument =
    R"({"text": "NSE", "empty": "", "null": null, "negative": -5, "positive": 7,)"
    R"( "i64max": 9223372036854775807, "above": 9223372036854775808, "float": 1.0,)"
    R"( "digits": "42", "flag": true, "list": ["NSE"], "object": {"text": "inner"}})";

// One row holds the answers of all the readers for a key. The text column serves string_member
// directly, and the results of non_empty_string_member and string_member_or are derived from it.
struct Case {
  const char* key;
  bool present;                         // find_member finds it
  std::optional<std::string> text;      // string_member
  std::optional<std::int64_t> integer;  // integer_member
};

// Nothing is converted: "42" stays text, and 1.0 is no integer although it is whole. "i64max" is
// the largest value that fits std::int64_t; "above" is one more and has to give nullopt rather
// than wrap to a negative number.
const Case kCases[] = {
    {"text", true, "NSE", std::nullopt},
    {"empty", true, "", std::nullopt},
    {"null", true, std::nullopt, std::nullopt},
    {"negative", true, std::nullopt, -5},
    {"positive", true, std::nullopt, 7},
    {"i64max", true, std::nullopt, INT64_MAX},
    {"above", true, std::nullopt, std::nullopt},
    {"float", true, std::nullopt, std::nullopt},
    {"digits", true, "42", std::nullopt},
    {"flag", true, std::nullopt, std::nullopt},
    {"list", true, std::nullopt, std::nullopt},
    {"object", true, std::nullopt, std::nullopt},
    {"missing", false, std::nullopt, std::nullopt},
    {"TEXT", false, std::nullopt, std::nullopt},  // names are compared exactly
};

TEST(JsonMembers, EachReaderOnEachKindOfMember) {
  const auto doc = parse(kDocument);
  ASSERT_TRUE(doc) << doc.error().message;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const nlohmann::json* found = find_member(*doc, c.key);
    EXPECT_EQ(found != nullptr, c.present);
    if (found != nullptr) {
      // at() throws for an absent key, so it is only reached once the member was found.
      EXPECT_EQ(found, &doc->at(c.key));  // a view, not a copy
    }

    const std::string* text = string_member(*doc, c.key);
    // Ends the test on a mismatch, because the block below dereferences c.text whenever text is
    // set.
    ASSERT_EQ(text != nullptr, c.text.has_value());
    if (text != nullptr) {
      EXPECT_EQ(*text, *c.text);
      // get_ptr gives the address of the string inside the document, so equal pointers show that
      // nothing was copied.
      EXPECT_EQ(text, doc->at(c.key).get_ptr<const std::string*>());
    }

    const std::string* non_empty = non_empty_string_member(*doc, c.key);
    // The "empty" row separates the two readers: string_member returns a pointer to "",
    // non_empty_string_member returns null.
    const bool want_non_empty = c.text.has_value() && !c.text->empty();
    ASSERT_EQ(non_empty != nullptr, want_non_empty);
    if (non_empty != nullptr) {
      EXPECT_EQ(*non_empty, *c.text);
    }

    // The fallback replaces a missing or non-string member, not an empty one: "empty" gives "",
    // while "null" and "digits" give "fallback" and "42".
    EXPECT_EQ(string_member_or(*doc, c.key, "fallback"), c.text.value_or("fallback"));
    EXPECT_EQ(string_member_or(*doc, c.key), c.text.value_or(""));

    // Compared as optionals, so a reader that returned 0 for an absent member would fail here.
    EXPECT_EQ(integer_member(*doc, c.key), c.integer);
  }
}

TEST(JsonMembers, ValuesThatAreNotObjectsHaveNoMembers) {
  // The string and the array both contain the word "text", which must not be mistaken for a member
  // name. The last value is an object, but an empty one.
  const nlohmann::json values[] = {
      nullptr, "text", 7, 1.5, true, nlohmann::json::array({"text", 7}), nlohmann::json::object()};
  for (const auto& v : values) {
    SCOPED_TRACE(write(v));
    EXPECT_EQ(find_member(v, "text"), nullptr);
    EXPECT_EQ(string_member(v, "text"), nullptr);
    EXPECT_EQ(non_empty_string_member(v, "text"), nullptr);
    EXPECT_EQ(string_member_or(v, "text", "fallback"), "fallback");
    EXPECT_EQ(integer_member(v, "text"), std::nullopt);
  }
}

TEST(JsonMembers, MembersOfNestedObjectsAreReadFromTheirOwnObject) {
  const auto doc = parse(kDocument);
  ASSERT_TRUE(doc);
  // The name "text" exists at both levels, "NSE" outside and "inner" inside, so reading the wrong
  // object would show.
  const nlohmann::json* inner = find_member(*doc, "object");
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(string_member(*inner, "text"), nullptr);
  EXPECT_EQ(*string_member(*inner, "text"), "inner");
  // Only the outer object has "empty"; a lookup does not fall back to the enclosing object.
  EXPECT_EQ(string_member(*inner, "empty"), nullptr);
}

// Each lenient reader over one table of values, read through the project's reader.
TEST(JsonMembers, SeveralMembersInOneWalkAreTheOnesFindMemberGives) {
  const auto document = parse(kDocument);
  ASSERT_TRUE(document.has_value());
  // Ascending byte order: capitals sort before small letters; absent keys before, between and
  // after present ones.
  constexpr std::string_view kKeys[] = {"TEXT", "above", "digits", "missing", "null", "text", "zz"};
  // Left uninitialised: find_members has to write every slot, with null for an absent key.
  const nlohmann::json* found[std::size(kKeys)];
  find_members(*document, kKeys, found);
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    EXPECT_EQ(found[i], find_member(*document, kKeys[i])) << kKeys[i];
  }
  // The indexes follow the order of kKeys: 1 is "above" and 3 is "missing". Inserting a key there
  // shifts them.
  EXPECT_EQ(*found[1], *parse("9223372036854775808"));
  EXPECT_EQ(found[3], nullptr);

  // No object: nothing found, every slot cleared.
  for (const char* other : {"[1]", "\"text\"", "null"}) {
    // The slots still hold pointers from the walk above, so the nulls show they were overwritten.
    // The parsed temporary dies after this statement, which is harmless while nothing points into
    // it.
    find_members(*parse(other), kKeys, found);
    for (const auto* f : found) EXPECT_EQ(f, nullptr) << other;
  }
}

TEST(JsonMembers, AppendedMembersMakeTheSameObjectInAnyOrder) {
  nlohmann::json ascending;  // null becomes an object
  append_member(ascending, "a", 1);
  append_member(ascending, "b", "x");
  append_member(ascending, "c", nullptr);
  nlohmann::json shuffled = nlohmann::json::object();
  // Starts with the last name, so both later members have to go in before one already there.
  append_member(shuffled, "c", nullptr);
  append_member(shuffled, "a", 1);
  append_member(shuffled, "b", "x");
  const auto expected = *parse(R"({"a":1,"b":"x","c":null})");
  EXPECT_EQ(ascending, expected);
  EXPECT_EQ(shuffled, expected);
  // Members are written in name order, not in the order they were appended.
  EXPECT_EQ(write(shuffled), R"({"a":1,"b":"x","c":null})");
  // A member already there keeps its value.
  append_member(shuffled, "a", 2);
  EXPECT_EQ(shuffled["a"], 1);
}

TEST(JsonMembers, LenientReadersOfBrokerReplies) {
  // A value without a usable number gives 0.0, so the number column alone cannot tell a real zero
  // from a refusal. The whole column can, by nullopt.
  struct Case {
    const char* json;
    double number;                      // json_finite_number
    std::string text;                   // json_scalar_text
    std::optional<std::int64_t> whole;  // json_whole_number
  };
  // A float counts as whole up to 9007199254740991, which is 2^53 - 1; beyond that doubles cannot
  // hold every integer, so the next row is refused. Strings are stricter: "10.0" and "1e3" are
  // numbers but not whole ones, while a single sign is accepted. A string keeps its text
  // unchanged, but the number 1e3 is written back as 1000.0.
  const Case cases[] = {
      {"250", 250.0, "250", 250},
      {"-3", -3.0, "-3", -3},
      {"2.0", 2.0, "2.0", 2},
      {"10.5", 10.5, "10.5", std::nullopt},
      {"1e3", 1000.0, "1000.0", 1000},
      {"9007199254740991.0", 9007199254740991.0, "9007199254740991.0", 9007199254740991},
      {"9007199254740992.0", 9007199254740992.0, "9007199254740992.0", std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, "9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9223372036854775808.0, "9223372036854775808", std::nullopt},
      {R"("101.5")", 101.5, "101.5", std::nullopt},
      {R"("+7")", 7.0, "+7", 7},
      {R"("-3")", -3.0, "-3", -3},
      {R"("10.0")", 10.0, "10.0", std::nullopt},
      {R"("1e3")", 1000.0, "1e3", std::nullopt},
      {R"("12 ")", 0.0, "12 ", std::nullopt},
      {R"(" 12")", 0.0, " 12", std::nullopt},
      {R"("+-3")", 0.0, "+-3", std::nullopt},
      {R"("-")", 0.0, "-", std::nullopt},
      {R"("")", 0.0, "", std::nullopt},
      {R"("9223372036854775808")", 9223372036854775808.0, "9223372036854775808", std::nullopt},
      {R"("abc")", 0.0, "abc", std::nullopt},
      {R"("NaN")", 0.0, "NaN", std::nullopt},
      {R"("inf")", 0.0, "inf", std::nullopt},
      {R"("0x10")", 0.0, "0x10", std::nullopt},
      {R"("1e400")", 0.0, "1e400", std::nullopt},
      {"true", 0.0, "", std::nullopt},
      {"null", 0.0, "", std::nullopt},
      {"[1]", 0.0, "", std::nullopt},
      {R"({"a":1})", 0.0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(json_finite_number(*value), c.number) << c.json;
    EXPECT_EQ(json_scalar_text(*value), c.text) << c.json;
    EXPECT_EQ(json_whole_number(*value), c.whole) << c.json;
  }
  EXPECT_EQ(integer_value(*parse("-5")), -5);
  // Stricter than json_whole_number, which accepts 2.0 as 2.
  EXPECT_EQ(integer_value(*parse("5.0")), std::nullopt);
  // JSON text has no spelling for infinity, so the value is built directly.
  EXPECT_EQ(json_finite_number(nlohmann::json(std::numeric_limits<double>::infinity())), 0.0);
}

}  // namespace
}  // namespace foundation::json
