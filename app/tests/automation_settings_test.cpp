// The rule settings of the automation document read from JSON texts (leniently: unknown members,
// defaults, array forms, null where allowed) and written back strictly, member by member; and the
// JSON equality the engine compares saved rules with.
#include "app/src/automation/json_equal.h"
#include "app/src/automation/settings.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace au = app::automation;
namespace fj = foundation::json;

// The written text of settings whose rows hold the given maps and whose free values are the
// given texts.
std::string written(const std::string& sls = "{}", const std::string& targets = "{}",
                    const std::string& sl_fractions = "{}",
                    const std::string& target_fractions = "{}", const std::string& trailing = "{}",
                    const std::string& global = "null", const std::string& rules = "null",
                    const std::string& execution = "null") {
  // Every argument is pasted in as raw JSON, so a string value must bring its own quotes, as
  // R"("none")" does for rules. No spaces are put between members because the tests compare the
  // result byte for byte. With no arguments it gives five empty row maps and three nulls.
  return R"({"rows":{"rowSls":)" + sls + R"(,"rowTargets":)" + targets +
         R"(,"rowSlExitFractions":)" + sl_fractions + R"(,"rowTargetExitFractions":)" +
         target_fractions + R"(,"rowTrailingConfigs":)" + trailing + R"(},"global":)" + global +
         R"(,"rules":)" + rules + R"(,"execution":)" + execution + "}";
}

// All six members are always present in the text: a missing price is passed as null and an empty
// mode or ratio as R"("")". The arguments are raw JSON here too, so "150.0" is a number and
// R"("1:2")" a string.
std::string trailing_text(const std::string& enabled, const std::string& base,
                          const std::string& reference, const std::string& best,
                          const std::string& mode, const std::string& ratio) {
  return R"({"enabled":)" + enabled + R"(,"baseSL":)" + base + R"(,"referencePrice":)" + reference +
         R"(,"bestPrice":)" + best + R"(,"mode":)" + mode + R"(,"ratio":)" + ratio + "}";
}

// The expected text is exact, down to the form of numbers: a stop-loss read from 95 must come back
// as 95.0.
struct ReadCase {
  const char* name;
  std::string text;
  std::string written;  // the text written back after reading
};

// Each case goes through reading, writing, reading and writing again. This checks the accepted
// input forms and also that the strict text is a fixed point, so saving settings that were just
// loaded changes nothing further.
TEST(AutomationSettings, ReadsLenientlyAndWritesEveryMemberInOrder) {
  const std::string k = "NFO:43537:NRML:NIFTY24DEC24000CE";
  // Array forms are filled by position and the rest keeps its defaults. In [[{"a":100}],5] the
  // inner array is rows, whose first element is rowSls, and 5 is global, which gives rowSls
  // {"a":100.0}, four empty maps, global 5 and null for rules and execution. Row numbers become
  // floats, while the free values keep their kind, so [1,1.0] stays [1,1.0]. Names in a free
  // object come out sorted: uniqueId before enabled in the input is written after it.
  const std::vector<ReadCase> cases = {
      {"empty object is the default", "{}", written()},
      {"empty array is the default", "[]", written()},
      {"the front end's spelling is an unknown member",
       R"({"rows":{"rowSLs":{")" + k + R"(":100},"rowSLExitFractions":{")" + k + R"(":0.5}}})",
       written()},
      {"a null stop-loss is a cleared entry, written back as null",
       R"({"rows":{"rowSls":{")" + k + R"(":null,"b":95}}})",
       written(R"({")" + k + R"(":null,"b":95.0})")},
      {"fractions 0.5 and 0.3 read",
       R"({"rows":{"rowSlExitFractions":{"a":0.5},"rowTargetExitFractions":{"a":0.3,"b":1}}})",
       written("{}", "{}", R"({"a":0.5})", R"({"a":0.3,"b":1.0})")},
      {"baseSl reads into baseSL",
       R"({"rows":{"rowTrailingConfigs":{"a":{"baseSl":150,"enabled":true}}}})",
       written(
           "{}", "{}", "{}", "{}",
           R"({"a":)" + trailing_text("true", "150.0", "null", "null", R"("")", R"("")") + "}")},
      {"a trailing stop with only enabled has no prices and empty texts",
       R"({"rows":{"rowTrailingConfigs":{"a":{"enabled":true}}}})",
       written("{}", "{}", "{}", "{}",
               R"({"a":)" + trailing_text("true", "null", "null", "null", R"("")", R"("")") + "}")},
      {"a full trailing stop, members in any order",
       R"({"rows":{"rowTrailingConfigs":{"a":{"ratio":"1:2","mode":"profit","bestPrice":120.5,)"
       R"("referencePrice":100,"baseSL":null,"enabled":false}}}})",
       written("{}", "{}", "{}", "{}",
               R"({"a":)" +
                   trailing_text("false", "null", "100.0", "120.5", R"("profit")", R"("1:2")") +
                   "}")},
      {"free values of any kind are kept as held",
       R"({"global":-2500,"rules":"none","execution":[1,1.0,{"a":true,"b":null}]})",
       written("{}", "{}", "{}", "{}", "{}", "-2500", R"("none")",
               R"([1,1.0,{"a":true,"b":null}])")},
      {"free objects are kept whole",
       R"({"global":{"accountSL":-2500,"accountSLExitFraction":"x"},)"
       R"("rules":{"straddleRules":[{"uniqueId":"s1","enabled":true,"zz":[]}]},)"
       R"("execution":{"triggerTicks":2.5}})",
       written("{}", "{}", "{}", "{}", "{}", R"({"accountSL":-2500,"accountSLExitFraction":"x"})",
               R"({"straddleRules":[{"enabled":true,"uniqueId":"s1","zz":[]}]})",
               R"({"triggerTicks":2.5})")},
      {"unknown members anywhere, of any kind, are skipped",
       R"({"x":{"y":[1]},"rows":{"q":null,"rowTrailingConfigs":{"a":{"w":{},"enabled":true}}},)"
       R"("z":null})",
       written("{}", "{}", "{}", "{}",
               R"({"a":)" + trailing_text("true", "null", "null", "null", R"("")", R"("")") + "}")},
      {"a key repeated in a row map keeps the later value",
       R"({"rows":{"rowSls":{"a":1,"b":2,"a":null},"rowTargets":{"a":null,"a":3},)"
       R"("rowSlExitFractions":{"a":1,"a":0.25},"rowTargetExitFractions":{"a":0.5,"a":1},)"
       R"("rowTrailingConfigs":{"a":{"enabled":true},"a":{"mode":"immediate"}}}})",
       written(R"({"a":null,"b":2.0})", R"({"a":3.0})", R"({"a":0.25})", R"({"a":1.0})",
               R"({"a":)" +
                   trailing_text("false", "null", "null", "null", R"("immediate")", R"("")") +
                   "}")},
      {"a name repeated inside a free value keeps the later value",
       R"({"global":{"accountSL":-100,"accountSL":-2500},"rules":[{"a":1,"a":2}]})",
       written("{}", "{}", "{}", "{}", "{}", R"({"accountSL":-2500})", R"([{"a":2}])")},
      {"short array forms fill the defaults", R"([[{"a":100}],5])",
       written(R"({"a":100.0})", "{}", "{}", "{}", "{}", "5")},
      {"short array form of a trailing stop", R"({"rows":{"rowTrailingConfigs":{"a":[true,140]}}})",
       written(
           "{}", "{}", "{}", "{}",
           R"({"a":)" + trailing_text("true", "140.0", "null", "null", R"("")", R"("")") + "}")},
      {"full array forms", R"([[{},{},{},{},{"a":[false,1,2,3,"profit","1:3"]}],1,2,3])",
       written("{}", "{}", "{}", "{}",
               R"({"a":)" + trailing_text("false", "1.0", "2.0", "3.0", R"("profit")", R"("1:3")") +
                   "}",
               "1", "2", "3")},
  };
  for (const auto& c : cases) {
    auto s = au::read_settings(c.text);
    // An ASSERT leaves the whole test at the first failing case, which is needed because the next
    // line dereferences the result.
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
    // Comparing text also checks member order and defaults, and it tells 1 from 1.0, which
    // nlohmann's own == takes as equal.
    EXPECT_EQ(au::settings_text(*s), c.written) << c.name;
    // What was written reads back to the same settings and the same text.
    auto again = au::read_settings(au::settings_text(*s));
    ASSERT_TRUE(again.has_value()) << c.name;
    // Equal settings on both sides show that writing loses nothing, such as the difference between
    // a cleared stop-loss held as null and a row that has no entry.
    EXPECT_EQ(*again, *s) << c.name;
    EXPECT_EQ(au::settings_text(*again), c.written) << c.name;
  }
}

// The message is a fragment to look for, so a case may give just the part that matters, such as
// "expected a boolean", and leave out the path in front of it.
struct Refusal {
  const char* name;
  std::string text;
  std::string message;  // part of DecodeError::text()
};

// One fault anywhere leaves no settings at all, not even the members read before it. A caller
// therefore gets either a complete document or an error whose path leads to the fault, with map
// keys included, as in rows.rowSls.a.
TEST(AutomationSettings, RefusesTheWholeDocumentForAnyFault) {
  // Null is refused for an exit fraction though a stop-loss may be null. A repeated struct member
  // is an error, while a repeated key in a row map is accepted and the later value wins. baseSL
  // and baseSl fill one field, so giving both counts as a duplicate. Arrays may be short but not
  // long: settings take four elements, rows five and a trailing stop six, and one more ends in
  // "trailing characters".
  const std::vector<Refusal> cases = {
      {"null rows", R"({"rows":null})", "rows: invalid type: null, expected struct Protection"},
      {"rows as text", R"({"rows":"x"})", "expected struct Protection"},
      {"null row map", R"({"rows":{"rowSls":null}})", "rows.rowSls: invalid type: null"},
      {"null exit fraction", R"({"rows":{"rowSlExitFractions":{"a":null}}})",
       "rows.rowSlExitFractions.a: invalid type: null, expected f64"},
      {"null target exit fraction", R"({"rows":{"rowTargetExitFractions":{"a":null}}})",
       "rows.rowTargetExitFractions.a: invalid type: null, expected f64"},
      {"null trailing config", R"({"rows":{"rowTrailingConfigs":{"a":null}}})",
       "rows.rowTrailingConfigs.a: invalid type: null, expected struct Trailing"},
      {"null enabled", R"({"rows":{"rowTrailingConfigs":{"a":{"enabled":null}}}})",
       "rows.rowTrailingConfigs.a.enabled: invalid type: null, expected a boolean"},
      {"null mode", R"({"rows":{"rowTrailingConfigs":{"a":{"mode":null}}}})",
       "rows.rowTrailingConfigs.a.mode: invalid type: null, expected a string"},
      {"null ratio", R"({"rows":{"rowTrailingConfigs":{"a":{"ratio":null}}}})",
       "rows.rowTrailingConfigs.a.ratio: invalid type: null, expected a string"},
      {"baseSL as text", R"({"rows":{"rowTrailingConfigs":{"a":{"baseSL":"150"}}}})",
       R"(rows.rowTrailingConfigs.a.baseSL: invalid type: string "150", expected f64)"},
      {"a stop-loss as text", R"({"rows":{"rowSls":{"a":"101.5"}}})",
       R"(rows.rowSls.a: invalid type: string "101.5", expected f64)"},
      {"a boolean for a float", R"({"rows":{"rowTargets":{"a":true}}})",
       "rows.rowTargets.a: invalid type: boolean `true`, expected f64"},
      {"enabled as a number", R"({"rows":{"rowTrailingConfigs":{"a":{"enabled":1}}}})",
       "expected a boolean"},
      {"a trailing stop as a number", R"({"rows":{"rowTrailingConfigs":{"a":7}}})",
       "expected struct Trailing"},
      {"a member twice", R"({"rows":{},"rows":{}})", "duplicate field `rows`"},
      {"a row map twice", R"({"rows":{"rowSls":{},"rowSls":{}}})",
       "rows: duplicate field `rowSls`"},
      {"baseSL and baseSl together",
       R"({"rows":{"rowTrailingConfigs":{"a":{"baseSL":1,"baseSl":2}}}})",
       "rows.rowTrailingConfigs.a: duplicate field `baseSl`"},
      {"settings array too long", "[{},1,2,3,4]", "trailing characters"},
      {"trailing array too long",
       R"({"rows":{"rowTrailingConfigs":{"a":[true,1,2,3,"profit","1:2",0]}}})",
       "rows.rowTrailingConfigs.a: trailing characters"},
      {"protection array too long", R"({"rows":[{},{},{},{},{},{}]})", "rows: trailing characters"},
      {"settings as a number", "5", "invalid type: integer `5`, expected struct Settings"},
      {"something after the value", "{} {}", "trailing characters"},
      {"bad JSON", R"({"rows":{)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto s = au::read_settings(c.text);
    // The error may be read only when there is no value, so a case that is wrongly accepted has to
    // stop here.
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_NE(s.error().text().find(c.message), std::string::npos)
        << c.name << ": " << s.error().text();
  }
}

// Settings have a text form and a value form, made by different functions. This test ties them
// together: same members, same order and same number forms, for the whole document and for its
// nested parts.
TEST(AutomationSettings, ValueFormsHoldTheMembersOfTheTextInTheSameOrder) {
  // The input has execution before rows, mode before enabled and k before j, so a writer that
  // merely kept the order of the input would fail the checks below.
  auto s = au::read_settings(
      R"({"execution":{"triggerTicks":1},"rows":{"rowTrailingConfigs":{"k":{"mode":"profit",)"
      R"("enabled":true,"baseSl":99.5}},"rowSls":{"k":100,"j":null},"rowTargets":{"k":130}},)"
      R"("global":{"accountSL":-2500}})");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // ordered_json keeps members in the order of insertion. A plain nlohmann::json sorts them by
  // name and would hide the order that is checked here.
  const nlohmann::ordered_json value = au::settings_value(*s);
  const nlohmann::ordered_json rows = au::row_protection_value(s->rows);
  const nlohmann::ordered_json trailing = au::trailing_value(s->rows.rowTrailingConfigs.at("k"));

  // Gives the member names in iteration order, so comparing the resulting vectors checks order,
  // missing members and extra members at once.
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys(value), (Keys{"rows", "global", "rules", "execution"}));
  EXPECT_EQ(keys(rows), (Keys{"rowSls", "rowTargets", "rowSlExitFractions",
                              "rowTargetExitFractions", "rowTrailingConfigs"}));
  EXPECT_EQ(keys(trailing),
            (Keys{"enabled", "baseSL", "referencePrice", "bestPrice", "mode", "ratio"}));

  const std::string text = au::settings_text(*s);
  // Writing the value form must give the same bytes as the direct text writer, so a member added
  // to one of them must be added to the other in the same place.
  EXPECT_EQ(fj::write(value), text);
  // Row maps are written sorted by key, so j comes before k. The stop-loss 100 becomes 100.0
  // because rows hold floats, but accountSL stays -2500 because free values are kept as read. The
  // ratio that was not given is written as an empty string and rules as null.
  EXPECT_EQ(text,
            R"({"rows":{"rowSls":{"j":null,"k":100.0},"rowTargets":{"k":130.0},)"
            R"("rowSlExitFractions":{},"rowTargetExitFractions":{},"rowTrailingConfigs":{"k":)"
            R"({"enabled":true,"baseSL":99.5,"referencePrice":null,"bestPrice":null,)"
            R"("mode":"profit","ratio":""}}},"global":{"accountSL":-2500},"rules":null,)"
            R"("execution":{"triggerTicks":1}})");
  // The text of a nested value must occur unbroken inside the whole text, which holds only if its
  // order and number forms match those of the full document.
  EXPECT_NE(text.find(fj::write(rows)), std::string::npos);
  EXPECT_NE(text.find(fj::write(trailing)), std::string::npos);

  // The value form, patched in memory, reads back through the value reader.
  nlohmann::json patched = nlohmann::json(value);
  // Assigning nullptr stores a JSON null. The member stays in the object, which is how a cleared
  // stop-loss differs from a removed one.
  patched["rows"]["rowSls"]["k"] = nullptr;
  auto read = au::read_settings_value(patched);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // at() finds the entry and the entry is empty: null was read as a cleared stop-loss and the key
  // was kept.
  EXPECT_FALSE(read->rows.rowSls.at("k").has_value());
  // The row map was empty until now, so operator[] adds the entry. The value reader must refuse
  // the string with the same path and wording as the text reader, and here the complete message is
  // compared.
  patched["rows"]["rowSlExitFractions"]["k"] = "0.5";
  EXPECT_EQ(au::read_settings_value(patched).error().text(),
            R"(rows.rowSlExitFractions.k: invalid type: string "0.5", expected f64)");
}

// A default-constructed Settings, the reading of "{}" and the text of written() must all agree.
// Changing a default in the struct alone, or in the reader alone, breaks this test.
TEST(AutomationSettings, DefaultSettingsAreFiveEmptyMapsAndNulls) {
  const au::Settings defaults;
  EXPECT_EQ(au::settings_text(defaults), written());
  auto empty = au::read_settings("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, defaults);
  // An absent free value is held as JSON null, which is why the text shows "global":null instead
  // of leaving the member out.
  EXPECT_TRUE(empty->global.is_null());
  EXPECT_TRUE(empty->rules.is_null());
  EXPECT_TRUE(empty->execution.is_null());
}

// Both sides are JSON texts, and the expected answer holds for either order of the arguments.
struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
};

// This equality is stricter than nlohmann's own == on numbers and looser on objects, where a null
// member counts the same as a missing one.
TEST(AutomationJsonEqual, KindsAndValues) {
  // An integer never equals a float, so 100 differs from 1e2, which parses as a float. -1 and
  // 18446744073709551615 have the same 64 bits and would match after a cast between signed and
  // unsigned. A null member equals an absent one at any depth, but a null array element counts:
  // [1] and [1,null] differ. Object order is ignored and array order is not.
  const EqualCase cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1e0", true},
      {"-0.0", "0.0", true},
      {"-1", "-1", true},
      {"-1", "18446744073709551615", false},
      {"100", "1e2", false},
      {"true", "1", false},
      {"null", "false", false},
      {"null", "null", true},
      {R"("a")", R"("a")", true},
      {R"("a")", R"("A")", false},
      {R"("1")", "1", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,null]", false},
      {"[1]", "[1.0]", false},
      {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
      {R"({"a":null})", "{}", true},
      {"{}", R"({"a":null})", true},
      {R"({"a":{"b":null}})", R"({"a":{}})", true},
      {"{}", R"({"a":0})", false},
      {R"({"a":1})", "{}", false},
      {R"({"a":1})", R"({"a":1.0})", false},
      {"{}", "[]", false},
      {"{}", "null", false},
  };
  for (const auto& c : cases) {
    auto a = fj::parse(c.a);
    auto b = fj::parse(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(au::json_equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    // The swapped call catches a comparison that walks the members of just one side: {} against
    // {"a":0} would then look equal one way round and different the other.
    EXPECT_EQ(au::json_equal(*b, *a), c.equal) << c.b << " vs " << c.a;
  }
  // Values built in memory: a signed and an unsigned integer of one value are equal; NaN never
  // equals, not even itself.
  EXPECT_TRUE(au::json_equal(nlohmann::json(std::int64_t{5}), nlohmann::json(std::uint64_t{5})));
  // The unsigned number is 2^64 - 5, which is what -5 turns into when cast to 64 bits unsigned, so
  // the sign has to be checked before the values are compared.
  EXPECT_FALSE(au::json_equal(nlohmann::json(std::int64_t{-5}),
                              nlohmann::json(std::uint64_t{18446744073709551611u})));
  // JSON has no spelling for NaN, so this value cannot come from the table of texts above.
  const nlohmann::json nan = std::numeric_limits<double>::quiet_NaN();
  // The same object is on both sides, so a shortcut that compares addresses first would wrongly
  // answer true.
  EXPECT_FALSE(au::json_equal(nan, nan));
  EXPECT_FALSE(au::json_equal(nlohmann::json::array({nan}), nlohmann::json::array({nan})));
}

}  // namespace
