#include "foundation/src/json/members.h"

#include <gtest/gtest.h>

#include <cstdint>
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

struct Case {
  const char* key;
  bool present;                         // find_member finds it
  std::optional<std::string> text;      // string_member
  std::optional<std::int64_t> integer;  // integer_member
};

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
      EXPECT_EQ(found, &doc->at(c.key));  // a view, not a copy
    }

    const std::string* text = string_member(*doc, c.key);
    ASSERT_EQ(text != nullptr, c.text.has_value());
    if (text != nullptr) {
      EXPECT_EQ(*text, *c.text);
      EXPECT_EQ(text, doc->at(c.key).get_ptr<const std::string*>());
    }

    const std::string* non_empty = non_empty_string_member(*doc, c.key);
    const bool want_non_empty = c.text.has_value() && !c.text->empty();
    ASSERT_EQ(non_empty != nullptr, want_non_empty);
    if (non_empty != nullptr) {
      EXPECT_EQ(*non_empty, *c.text);
    }

    EXPECT_EQ(string_member_or(*doc, c.key, "fallback"), c.text.value_or("fallback"));
    EXPECT_EQ(string_member_or(*doc, c.key), c.text.value_or(""));

    EXPECT_EQ(integer_member(*doc, c.key), c.integer);
  }
}

TEST(JsonMembers, ValuesThatAreNotObjectsHaveNoMembers) {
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
  const nlohmann::json* inner = find_member(*doc, "object");
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(string_member(*inner, "text"), nullptr);
  EXPECT_EQ(*string_member(*inner, "text"), "inner");
  EXPECT_EQ(string_member(*inner, "empty"), nullptr);
}

}  // namespace
}  // namespace foundation::json
