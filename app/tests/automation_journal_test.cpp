// The automation journal read from JSON texts and written back: the defaults, the refusals, the
// array form of every record, maps whose later entry wins, the limits, and damaged documents.
#include "app/src/automation/journal.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

namespace au = app::automation;
namespace fj = foundation::json;

// The token and product in this key match those of kOrder, so the plan, leg and order texts built
// from them describe one position.
const std::string kKey = "NFO:43537:NRML:NIFTY24DEC24000CE";
// What the writer gives for untouched settings: all five row maps are present though empty, and
// the three free-form parts are null. An input of {"settings":{}} must come out as this.
const std::string kSettings =
    R"({"rows":{"rowSls":{},"rowTargets":{},"rowSlExitFractions":{},"rowTargetExitFractions":{},)"
    R"("rowTrailingConfigs":{}},"global":null,"rules":null,"execution":null})";
// The members stand in the order the writer uses, which is also the order of the array form tested
// further down.
const std::string kOrder =
    R"({"token":43537,"exchange":"NFO","product":"NRML","quantity":75,"buy":true,"exit":true})";
const std::string kPending = R"({"ids":["250122000624384"],"unknown":false})";
const std::string kEmptyCycles = R"({"active":{},"entries":{}})";

// The tail holds whatever follows expected and must begin with its own comma. An empty tail gives
// a plan without require_flat and effect, while the default tail is what the writer puts there for
// such a plan.
std::string plan_text(const std::string& expected = "{}",
                      const std::string& tail = R"(,"require_flat":[],"effect":"Standard")") {
  return R"({"key":"row:)" + kKey + R"(:SL","orders":[)" + kOrder + R"(],"next":[],"expected":)" +
         expected + tail + "}";
}

// The average is pasted in as JSON text, so the caller decides how the number is spelt. The
// lifecycle is a bare array of three integers, the only form the reader takes for it.
std::string leg_text(const std::string& average = "101.5") {
  return R"({"position_key":")" + kKey + R"(","lifecycle":[-75,0,75],"order":)" + kOrder +
         R"(,"average":)" + average + "}";
}

// The written text of a journal with these members (each a JSON text).
std::string journal(const std::string& pending = "null", const std::string& queued = "null",
                    const std::string& cycles = kEmptyCycles) {
  // The four members are in the writer's order with no blanks, so the result can be compared with
  // journal_text character by character. The arguments must therefore be spelt as the writer
  // spells them, 40.0 and not 40 for a float.
  return R"({"settings":)" + kSettings + R"(,"pending":)" + pending + R"(,"queued":)" + queued +
         R"(,"cycles":)" + cycles + "}";
}

// The journal of one stop-loss exit in flight.
au::Journal example_journal() {
  // Settings, queued and cycles keep their defaults, so the written text shows both a filled
  // submission and the empty parts around it.
  au::Journal j;
  au::Submission s;
  s.pending.ids = {"250122000624384"};
  s.pending.unknown = false;
  s.plan.key = "row:" + kKey + ":SL";
  // Positional fields: token, exchange, product, quantity, buy, exit. Swapping the two flags would
  // still compile, but the exact text expected below would catch it.
  s.plan.orders = {{43537, "NFO", "NRML", 75, true, true}};
  s.plan.expected[kKey] = {-75, 0, 75};
  s.sources["250122000624384"] = 0;
  j.pending = s;
  return j;
}

// Pins the stored format itself. A reader and writer that changed together would still agree with
// each other, so the text is compared with a literal as well.
TEST(AutomationJournal, ExampleIsWrittenCompactInTableOrderAndReadsBackEqual) {
  const std::string text = au::journal_text(example_journal());
  // Spelt out without the plan and order helpers, so a mistake in those can't hide a change in
  // member order or spacing.
  const std::string expected =
      R"({"settings":)" + kSettings +
      R"(,"pending":{"entry_stopped":false,"pending":{"ids":["250122000624384"],"unknown":false},)"
      R"("plan":{"key":"row:NFO:43537:NRML:NIFTY24DEC24000CE:SL","orders":[{"token":43537,)"
      R"("exchange":"NFO","product":"NRML","quantity":75,"buy":true,"exit":true}],"next":[],)"
      R"("expected":{"NFO:43537:NRML:NIFTY24DEC24000CE":[-75,0,75]},"require_flat":[],)"
      R"("effect":"Standard"},"sources":{"250122000624384":0}},"queued":null,)"
      R"("cycles":{"active":{},"entries":{}}})";
  EXPECT_EQ(text, expected);
  auto read = au::read_journal(text);
  // Stops the test before the result is dereferenced, since a refused text holds an error and no
  // journal.
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, example_journal());
}

// An input and the text the writer makes of the journal read from it. Comparing texts shows which
// defaults were filled in and how numbers were normalised.
struct JournalReadCase {
  const char* name;
  std::string text;
  std::string written;  // the text written after reading
};

// Input may leave out members that have a default, carry unknown keys, or write a whole number
// where a float is meant. The written form always names every member, so each case turns loose
// input into one fixed text.
TEST(AutomationJournal, ReadsWithDefaultsAndSkipsUnknownKeys) {
  // Closes a submission whose sources were absent or empty. The writer puts the empty map there
  // either way.
  const std::string submission_tail = R"(,"sources":{}})";
  // Integers in float fields gain a decimal part, so stop 40 is written as 40.0. Repeated keys
  // differ by place: an unknown one is skipped each time, and in a map the last value wins, so
  // entries x of 1 then 3 leaves 3. The expected map is given as K, J, K and written as J, K, so
  // map entries come out in key order and not in input order.
  const std::vector<JournalReadCase> cases = {
      {"only settings", R"({"settings":{}})", journal()},
      {"null pending and queued", R"({"settings":{},"pending":null,"queued":null})", journal()},
      {"submission without entry_stopped and sources",
       R"({"settings":{},"pending":{"pending":)" + kPending + R"(,"plan":)" + plan_text() + "}}",
       journal(R"({"entry_stopped":false,"pending":)" + kPending + R"(,"plan":)" + plan_text() +
               submission_tail)},
      {"plan without require_flat and effect",
       R"({"settings":{},"queued":)" + plan_text("{}", "") + "}", journal("null", plan_text())},
      {"cycle without its last four fields",
       R"({"settings":{},"cycles":{"active":{"straddleRules:s1":{"main":[],"hedges":[)" +
           leg_text() + R"(],"stop":40,"target":60.5}},"entries":{"straddleRules:s1":2}}})",
       journal(
           "null", "null",
           R"({"active":{"straddleRules:s1":{"main":[],"hedges":[)" + leg_text() +
               R"(],"stop":40.0,"target":60.5,"total":0,"slice_quantity":0,)"
               R"("force_exit":false,"entry_stopped":false}},"entries":{"straddleRules:s1":2}})")},
      {"unknown keys anywhere, with any value",
       R"({"v":2,"settings":{"x":[]},"pending":{"a":null,"pending":{"ids":[],"unknown":true,)"
       R"("b":{}},"plan":{"key":"k","orders":[{"token":1,"exchange":"NFO","product":"MIS",)"
       R"("quantity":1,"buy":false,"exit":false,"z":[1,{"y":null}]}],"next":[],"expected":{},)"
       R"("c":"x"}},"queued":null,"cycles":{"active":{},"entries":{},"d":1.5},"e":{"f":[]}})",
       journal(R"({"entry_stopped":false,"pending":{"ids":[],"unknown":true},"plan":{"key":"k",)"
               R"("orders":[{"token":1,"exchange":"NFO","product":"MIS","quantity":1,"buy":false,)"
               R"("exit":false}],"next":[],"expected":{},"require_flat":[],"effect":"Standard"},)"
               R"("sources":{}})")},
      {"unknown key repeated is skipped each time",
       R"({"settings":{},"x":1,"x":[2],"settings_old":{}})", journal()},
      {"a negative quantity reads, an integer average reads as a float",
       R"({"settings":{},"cycles":{"active":{"s":{"main":[{"position_key":"K",)"
       R"("lifecycle":[0,0,0],"order":{"token":4294967295,"exchange":"BFO","product":"NRML",)"
       R"("quantity":-75,"buy":false,"exit":false},"average":100}],"hedges":[],"stop":0,)"
       R"("target":-1}},"entries":{}}})",
       journal("null", "null",
               R"({"active":{"s":{"main":[{"position_key":"K","lifecycle":[0,0,0],"order":)"
               R"({"token":4294967295,"exchange":"BFO","product":"NRML","quantity":-75,)"
               R"("buy":false,"exit":false},"average":100.0}],"hedges":[],"stop":0.0,)"
               R"("target":-1.0,"total":0,"slice_quantity":0,"force_exit":false,)"
               R"("entry_stopped":false}},"entries":{}})")},
      {"effect ExitMain as an object with null",
       R"({"settings":{},"queued":)" + plan_text("{}", R"(,"effect":{"ExitMain":null})") + "}",
       journal("null", plan_text("{}", R"(,"require_flat":[],"effect":"ExitMain")"))},
      {"effects with fields, in object and array form",
       R"({"settings":{},"pending":{"pending":)" + kPending + R"(,"plan":)" +
           plan_text("{}", R"(,"effect":{"EntryHedges":[40,60.5]})") + R"(},"queued":)" +
           plan_text("{}", R"(,"effect":{"EntryMain":{"hedges":[)" + leg_text() +
                               R"(],"target":60,"stop":40}})") +
           "}",
       journal(R"({"entry_stopped":false,"pending":)" + kPending + R"(,"plan":)" +
                   plan_text("{}", R"(,"require_flat":[],"effect":{"EntryHedges":)"
                                   R"({"stop":40.0,"target":60.5}})") +
                   submission_tail,
               plan_text("{}", R"(,"require_flat":[],"effect":{"EntryMain":{"stop":40.0,)"
                               R"("target":60.0,"hedges":[)" +
                                   leg_text() + "]}}"))},
      {"the other bare effects",
       R"({"settings":{},"queued":)" + plan_text("{}", R"(,"effect":"TrimHedges")") + "}",
       journal("null", plan_text("{}", R"(,"require_flat":[],"effect":"TrimHedges")"))},
      {"a key repeated in sources, expected, active and entries keeps its last value",
       R"({"settings":{},"pending":{"pending":)" + kPending + R"(,"plan":)" +
           plan_text(R"({"K":[1,1,0],"J":[0,0,0],"K":[-75,0,75]})") +
           R"(,"sources":{"a":0,"b":0,"a":1}},"cycles":{"active":{"x":{"main":[],"hedges":[],)"
           R"("stop":1,"target":1},"x":{"main":[],"hedges":[],"stop":2,"target":2}},)"
           R"("entries":{"x":1,"x":3}}})",
       journal(R"({"entry_stopped":false,"pending":)" + kPending + R"(,"plan":)" +
                   plan_text(R"({"J":[0,0,0],"K":[-75,0,75]})") + R"(,"sources":{"a":1,"b":0}})",
               "null",
               R"({"active":{"x":{"main":[],"hedges":[],"stop":2.0,"target":2.0,"total":0,)"
               R"("slice_quantity":0,"force_exit":false,"entry_stopped":false}},)"
               R"("entries":{"x":3}})")},
      {"blanks around the document", " \n" + std::string(R"({"settings":{}})") + "\r\n\t ",
       journal()},
  };
  for (const auto& c : cases) {
    auto j = au::read_journal(c.text);
    // The case name goes into the message because all cases share this loop, and the assertion
    // ends the test at the first refused one.
    ASSERT_TRUE(j.has_value()) << c.name << ": " << j.error().text();
    EXPECT_EQ(au::journal_text(*j), c.written) << c.name;
  }
  // Looks at the record itself for the smallest accepted document: absent members must leave the
  // optionals empty, not filled with a default plan or submission.
  auto only = au::read_journal(R"({"settings":{}})");
  ASSERT_TRUE(only.has_value());
  EXPECT_FALSE(only->pending.has_value());
  EXPECT_FALSE(only->queued.has_value());
  EXPECT_TRUE(only->cycles.active.empty());
  EXPECT_TRUE(only->cycles.entries.empty());
}

// The message is matched as a part of the error text, so a case can name the full path to the
// fault or only its reason.
struct JournalRefusal {
  const char* name;
  std::string text;
  std::string message;  // part of DecodeError::text()
};

// One fault anywhere must refuse the journal as a whole; no partly read journal comes back. The
// path in the message leads to the fault, with dots before members and brackets around array
// positions.
TEST(AutomationJournal, RefusesTheWholeDocumentForAnyFault) {
  // Settings are valid and come first, so the fault in the plan is the only one and its path
  // starts with "queued".
  const auto queued = [](const std::string& plan) {
    return R"({"settings":{},"queued":)" + plan + "}";
  };
  // The tail leaves out require_flat, which has a default, so that the effect is the only possible
  // cause of the refusal.
  const auto with_effect = [&](const std::string& effect) {
    return queued(plan_text("{}", R"(,"effect":)" + effect));
  };
  // The order is the first of the plan, so paths start with queued.orders[0]. For an order in
  // array form a second index follows: quantity is the fourth field and is reported as [3].
  const auto with_order = [&](const std::string& order) {
    return queued(R"({"key":"k","orders":[)" + order + R"(],"next":[],"expected":{}})");
  };
  // Places the value in the first main leg of cycle "s", with the rest of the leg and the cycle
  // valid.
  const auto with_lifecycle = [&](const std::string& lifecycle) {
    return R"({"settings":{},"cycles":{"active":{"s":{"main":[{"position_key":"K","lifecycle":)" +
           lifecycle + R"(,"order":)" + kOrder +
           R"(,"average":1}],"hedges":[],"stop":1,"target":1}},"entries":{}}})";
  };
  // The number cases sit at the limits. 4294967296 is one above the largest u32, and 4294967295 is
  // accepted among the cases above. 1e2 is a whole number but is spelt as a float, so it is
  // refused for an integer field, and so is 75.0 in a lifecycle. A repeated struct member is
  // refused even if both copies are equal, while a repeated map key is allowed, yet the value it
  // replaces must still have the right type.
  const std::vector<JournalRefusal> cases = {
      {"no settings", R"({"pending":null})", "missing field `settings`"},
      {"settings null", R"({"settings":null})", "settings: invalid type: null"},
      {"submission without plan", R"({"settings":{},"pending":{"pending":)" + kPending + "}}",
       "pending: missing field `plan`"},
      {"submission without pending", R"({"settings":{},"pending":{"plan":)" + plan_text() + "}}",
       "pending: missing field `pending`"},
      {"plan twice in one submission",
       R"({"settings":{},"pending":{"plan":)" + plan_text() + R"(,"pending":)" + kPending +
           R"(,"plan":)" + plan_text() + "}}",
       "pending: duplicate field `plan`"},
      {"plan without expected", queued(R"({"key":"k","orders":[],"next":[]})"),
       "queued: missing field `expected`"},
      {"pending without unknown",
       R"({"settings":{},"pending":{"pending":{"ids":[]},"plan":)" + plan_text() + "}}",
       "pending.pending: missing field `unknown`"},
      {"cycles without entries", R"({"settings":{},"cycles":{"active":{}}})",
       "cycles: missing field `entries`"},
      {"cycle without stop",
       R"({"settings":{},"cycles":{"active":{"s":{"main":[],"hedges":[],"target":1}},)"
       R"("entries":{}}})",
       "cycles.active.s: missing field `stop`"},
      {"token above u32", with_order(R"([4294967296,"NFO","NRML",1,true,false])"),
       "queued.orders[0][0]: invalid value: integer `4294967296`, expected u32"},
      {"negative token",
       with_order(R"({"token":-1,"exchange":"NFO","product":"NRML",)"
                  R"("quantity":1,"buy":true,"exit":false})"),
       "queued.orders[0].token: invalid value: integer `-1`, expected u32"},
      {"fractional quantity", with_order(R"([1,"NFO","NRML",1.5,true,false])"),
       "queued.orders[0][3]: invalid type: floating point `1.5`, expected i64"},
      {"quantity with an exponent", with_order(R"([1,"NFO","NRML",1e2,true,false])"),
       "queued.orders[0][3]: invalid type: floating point `100.0`, expected i64"},
      {"token as text", with_order(R"(["43537","NFO","NRML",1,true,false])"),
       R"(queued.orders[0][0]: invalid type: string "43537", expected u32)"},
      {"order missing exit", with_order(R"([1,"NFO","NRML",1,true])"),
       "queued.orders[0]: invalid length 5, expected struct Order with 6 elements"},
      {"lifecycle of two", with_lifecycle("[-75,0]"),
       "cycles.active.s.main[0].lifecycle: invalid length 2, expected an array of three i64"},
      {"lifecycle of four", with_lifecycle("[-75,0,75,0]"),
       "cycles.active.s.main[0].lifecycle: invalid length 4, expected an array of three i64"},
      {"lifecycle with a float", with_lifecycle("[-75,0,75.0]"),
       "cycles.active.s.main[0].lifecycle[2]: invalid type: floating point `75.0`, expected i64"},
      {"lifecycle as an object", with_lifecycle(R"({"net":-75,"bought":0,"sold":75})"),
       "cycles.active.s.main[0].lifecycle: invalid type: map, expected an array of three i64"},
      {"bare EntryMain", with_effect(R"("EntryMain")"),
       R"(queued.effect: invalid type: string "EntryMain", expected struct variant)"},
      {"bare EntryHedges", with_effect(R"("EntryHedges")"), "expected struct variant"},
      {"two variant keys", with_effect(R"({"ExitMain":null,"ExitHedges":null})"),
       "queued.effect: invalid value: map, expected map with a single key"},
      {"one variant key twice", with_effect(R"({"ExitMain":null,"ExitMain":null})"),
       "expected map with a single key"},
      {"unit variant with a value", with_effect(R"({"ExitMain":{}})"),
       "queued.effect.ExitMain: invalid type: map, expected unit variant"},
      {"unknown variant", with_effect(R"("Exit")"),
       "queued.effect: unknown variant `Exit`, expected one of `Standard`, `EntryHedges`, "
       "`EntryMain`, `ExitMain`, `ExitHedges`, `TrimHedges`"},
      {"unknown variant key", with_effect(R"({"standard":null})"), "unknown variant `standard`"},
      {"empty effect object", with_effect("{}"), "expected map with a single key"},
      {"effect as a number", with_effect("0"), "expected enum Effect"},
      {"EntryHedges without target", with_effect(R"({"EntryHedges":{"stop":1}})"),
       "queued.effect.EntryHedges: missing field `target`"},
      {"EntryMain without hedges", with_effect(R"({"EntryMain":[1,2]})"),
       "invalid length 2, expected struct variant EntryMain with 3 elements"},
      {"journal array without pending", R"([{}])",
       "invalid length 1, expected struct Journal with 4 elements"},
      {"journal array too long", R"([{},null,null,{"active":{},"entries":{}},0])",
       "trailing characters"},
      {"submission array without plan", R"([{},[false,)" + kPending + "]]",
       "[1]: invalid length 2, expected struct Submission with 4 elements"},
      {"plan array without expected", queued(R"(["k",[],[]])"),
       "queued: invalid length 3, expected struct Plan with 6 elements"},
      {"plan array too long", queued(R"(["k",[],[],{},[],"Standard",1])"),
       "queued: trailing characters"},
      {"cycle array without target", R"({"settings":{},"cycles":[{"s":[[],[],1]},{}]})",
       "cycles[0].s: invalid length 3, expected struct Cycle with 8 elements"},
      {"sources value negative",
       R"({"settings":{},"pending":{"pending":)" + kPending + R"(,"plan":)" + plan_text() +
           R"(,"sources":{"a":-1}}})",
       "pending.sources.a: invalid value: integer `-1`, expected u64"},
      {"an overwritten map entry must still read",
       R"({"settings":{},"cycles":{"active":{},"entries":{"x":"1","x":1}}})",
       R"(cycles.entries.x: invalid type: string "1", expected u64)"},
      {"sources as an array",
       R"({"settings":{},"pending":{"pending":)" + kPending + R"(,"plan":)" + plan_text() +
           R"(,"sources":[]}})",
       "pending.sources: invalid type: sequence, expected a map"},
      {"a damaged setting", R"({"settings":{"rows":{"rowSls":{"a":"1"}}}})",
       R"(settings.rows.rowSls.a: invalid type: string "1", expected f64)"},
      {"something after the document", R"({"settings":{}}{})", "trailing characters"},
      {"bad JSON", R"({"settings":{})", "EOF while parsing an object"},
      {"empty text", "", "EOF while parsing a value"},
      {"not a record", R"("journal")", "expected struct Journal"},
  };
  for (const auto& c : cases) {
    auto j = au::read_journal(c.text);
    // Must be an assertion that stops, because the next line reads the error, which exists only
    // when the text was refused.
    ASSERT_FALSE(j.has_value()) << c.name;
    // On a mismatch the full error text is printed, as the expected part alone would not show what
    // the reader said instead.
    EXPECT_NE(j.error().text().find(c.message), std::string::npos)
        << c.name << ": " << j.error().text();
  }
}

// A record may be written as an array of its fields in the writer's order. Each pair holds the
// same content in both forms, and the two journals read from it must be equal.
TEST(AutomationJournal, ArrayFormReadsEqualToObjectForm) {
  // Field order is position key, lifecycle, order, average, with the order nested as an array too.
  const std::string leg_array =
      R"([")" + kKey + R"(",[-75,0,75],[43537,"NFO","NRML",75,true,true],101.5])";
  const std::string order_array = R"([43537,"NFO","NRML",75,true,true])";
  // All six plan fields in order: key, orders, next, expected, require_flat, effect. Maps stay
  // objects even in array form, and the effect keeps its variant name as a key; only the fields
  // under that name become an array, as stop, target, hedges.
  const std::string plan_array = R"(["row:)" + kKey + R"(:SL",[)" + order_array + R"(],[],{")" +
                                 kKey + R"(":[-75,0,75]},[],{"EntryMain":[40,60,[)" + leg_array +
                                 "]]}]";
  // Must stay equal in content to the array above; a change to one of them needs the same change
  // in the other.
  const std::string plan_object =
      plan_text(R"({")" + kKey + R"(":[-75,0,75]})",
                R"(,"require_flat":[],"effect":{"EntryMain":{"stop":40,"target":60,"hedges":[)" +
                    leg_text() + "]}}");
  struct Pair {
    const char* name;
    std::string object_form;
    std::string array_form;
  };
  // An array can leave out fields only at its end, and only those with a default. A journal array
  // must therefore reach pending, although the object form may omit it: [{},null] reads, while
  // [{}] is refused above. In the same way a submission must reach plan, a plan expected and a
  // cycle target.
  const std::vector<Pair> pairs = {
      {"whole journal",
       R"({"settings":{},"pending":{"entry_stopped":true,"pending":)" + kPending + R"(,"plan":)" +
           plan_object + R"(,"sources":{"250122000624384":0}},"queued":)" + plan_object +
           R"(,"cycles":{"active":{"straddleRules:s1":{"main":[)" + leg_text() +
           R"(],"hedges":[],"stop":40,"target":60,"total":150,"slice_quantity":75,)"
           R"("force_exit":true,"entry_stopped":false}},"entries":{"straddleRules:s1":4}}})",
       R"([[],[true,[["250122000624384"],false],)" + plan_array + R"(,{"250122000624384":0}],)" +
           plan_array + R"(,[{"straddleRules:s1":[[)" + leg_array +
           R"(],[],40,60,150,75,true,false]},{"straddleRules:s1":4}]])"},
      {"journal ending early", R"({"settings":{},"pending":null})", "[{},null]"},
      {"submission ending before sources",
       R"({"settings":{},"pending":{"entry_stopped":false,"pending":)" + kPending + R"(,"plan":)" +
           plan_text() + "}}",
       R"([{},[false,)" + kPending + "," + plan_text() + "]]"},
      {"plan ending before require_flat", R"({"settings":{},"queued":)" + plan_text("{}", "") + "}",
       R"([{},null,["row:)" + kKey + R"(:SL",[)" + order_array + "],[],{}]]"},
      {"cycle ending after target",
       R"({"settings":{},"cycles":{"active":{"s":{"main":[],"hedges":[],"stop":1,"target":2}},)"
       R"("entries":{}}})",
       R"([{},null,null,[{"s":[[],[],1,2]},{}]])"},
  };
  for (const auto& p : pairs) {
    auto a = au::read_journal(p.object_form);
    auto b = au::read_journal(p.array_form);
    ASSERT_TRUE(a.has_value()) << p.name << ": " << a.error().text();
    ASSERT_TRUE(b.has_value()) << p.name << ": " << b.error().text();
    // Records are compared and not texts, since the two inputs are spelt differently on purpose.
    EXPECT_EQ(*a, *b) << p.name;
  }
  // Equality alone would also hold if both forms lost the same field, so some values of the
  // fullest pair are checked directly.
  auto whole = au::read_journal(pairs[0].array_form);
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->pending.has_value());
  EXPECT_TRUE(whole->pending->entry_stopped);
  // std::get throws when the effect holds another variant, which fails the test here.
  const auto& effect = std::get<au::Effect::EntryMain>(whole->pending->plan.effect.value);
  EXPECT_EQ(effect.stop, 40.0);
  ASSERT_EQ(effect.hedges.size(), 1u);
  EXPECT_EQ(effect.hedges[0].lifecycle, (au::Quantities{-75, 0, 75}));
  // The lookup by at throws on a missing key, where operator[] would need a journal that isn't
  // const and would insert a zero.
  EXPECT_EQ(whole->cycles.entries.at("straddleRules:s1"), 4u);
}

// Any record must survive a write and a read unchanged. The values are chosen for what a text
// format loses easily: float digits, integer limits, characters that need escaping, and entries
// without a value.
TEST(AutomationJournal, WriteThenReadGivesEqualRecords) {
  std::vector<au::Journal> journals;
  // A journal that was never filled must be readable as well, with empty optionals and empty maps.
  journals.push_back({});
  journals.push_back(example_journal());
  {
    au::Journal j = example_journal();
    j.pending->entry_stopped = true;
    // Several ids together with the unknown flag set, the opposite of what the example journal
    // holds.
    j.pending->pending = {{"1", "2", "3"}, true};
    j.pending->sources = {{"1", 0}, {"2", 0}, {"3", 1}};
    j.pending->plan.orders.push_back({256265, "nse_fo", "MIS", 1800, false, false});
    // Both numbers are sums of powers of two, and the negative one shows that the sign is kept.
    j.pending->plan.effect.value = au::Effect::EntryHedges{12.25, -0.5};
    au::Plan queued;
    queued.key = "straddleRules:s1";
    queued.orders = {{1, "BFO", "NRML", 20, true, false}};
    queued.next = {{2, "BFO", "NRML", 20, false, false}};
    queued.require_flat = {{3, "BFO", "NRML", 20, false, true}};
    // 3.05 has no exact binary form, so the leg reads back equal only if the writer gives enough
    // digits to restore the same double.
    au::Leg hedge{"BFO:9:NRML:SENSEX", {20, 20, 0}, {9, "BFO", "NRML", 20, true, false}, 3.05};
    queued.effect.value = au::Effect::EntryMain{40, 60, {hedge}};
    j.queued = queued;
    au::Cycle cycle;
    // The same leg appears twice in main and again in hedges, so nothing may merge equal legs or
    // mix the two lists.
    cycle.main = {hedge, hedge};
    cycle.hedges = {hedge};
    // A very small value, which tests that the writer keeps it by exponent or by enough decimals
    // instead of rounding it to zero.
    cycle.stop = 1e-7;
    cycle.target = 123456789.125;
    // The limits of the signed 64-bit range. A double holds every whole number exactly only up to
    // 2^53, so passing these through a float on the way would change the maximum.
    cycle.total = std::numeric_limits<std::int64_t>::max();
    cycle.slice_quantity = std::numeric_limits<std::int64_t>::min();
    cycle.force_exit = true;
    cycle.entry_stopped = true;
    j.cycles.active["straddleRules:s1"] = cycle;
    // The quote and the line break in this key must be escaped on writing and restored on reading,
    // or the document would break or the key would change.
    j.cycles.active["straddleRules:\"q\"\n"] = au::Cycle{};
    // 18446744073709551615 is above the signed 64-bit maximum, so this count has to be read and
    // written as an unsigned number.
    j.cycles.entries["straddleRules:s1"] = std::numeric_limits<std::uint64_t>::max();
    // "b" is an entry without a value, which is not the same as no entry. Both the key and its
    // emptiness must come back.
    j.settings.rows.rowSls = {{kKey, 100.5}, {"b", std::nullopt}};
    j.settings.rows.rowTrailingConfigs[kKey] = {true, 90, 100, 120, "profit", "1:2"};
    j.settings.global = nlohmann::json{{"accountSL", -2500}, {"index", "NIFTY"}};
    // The three free-form parts hold an object, a nested document and a mixed array, which have to
    // return with every value of the same kind.
    j.settings.rules = nlohmann::json::parse(R"({"straddleRules":[{"uniqueId":"s1","n":1.5}]})");
    j.settings.execution = nlohmann::json::array({1, "x", nullptr});
    journals.push_back(j);
  }
  // The effects without fields, which are written as a bare name. Standard and the two effects
  // with fields are covered by the journals above.
  for (const auto effect :
       {au::Effect{au::Effect::ExitMain{}}, au::Effect{au::Effect::ExitHedges{}},
        au::Effect{au::Effect::TrimHedges{}}}) {
    au::Journal j;
    // Positional fields: key, orders, next, expected, require_flat, effect. Only the expected map
    // is filled, so the other lists are tested empty.
    j.queued = au::Plan{"straddleRules:x", {}, {}, {{"K", {1, 2, -1}}}, {}, effect};
    journals.push_back(j);
  }
  for (std::size_t i = 0; i < journals.size(); ++i) {
    const std::string text = au::journal_text(journals[i]);
    auto read = au::read_journal(text);
    ASSERT_TRUE(read.has_value()) << i << ": " << read.error().text();
    EXPECT_EQ(*read, journals[i]) << i;
    // Writing what was read must give the same text again, so repeated saving can't make a stored
    // journal drift.
    EXPECT_EQ(au::journal_text(*read), text) << i;
  }
}

// Both limits are tested on each side: the largest input that still reads and the next one up,
// which is refused.
TEST(AutomationJournal, NestingAndSizeLimits) {
  // The journal and its settings are two levels; 125 more reach the limit of 127.
  const auto nested = [](std::size_t levels) {
    // The global setting accepts any JSON, so nested arrays there can be refused for their depth
    // only.
    return R"({"settings":{"global":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // Fails here first if the constant changes, because the level counts in this test are worked out
  // for 128.
  ASSERT_EQ(fj::kMaxDepth, 128u);
  EXPECT_TRUE(au::read_journal(nested(fj::kMaxDepth - 3)).has_value());
  // 126 arrays inside the two outer objects make 128 levels, one more than the 127 that were just
  // accepted.
  auto deep = au::read_journal(nested(fj::kMaxDepth - 2));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);

  std::string at_limit = R"({"settings":{}})";
  // Blanks after the document are allowed, so padding changes the size and nothing else. They
  // still count towards the limit, which applies to the bytes of the text.
  at_limit.resize(au::kMaxJournalBytes, ' ');
  EXPECT_TRUE(au::read_journal(at_limit).has_value());
  at_limit.push_back(' ');
  // One byte more, 16777217, and the same content is refused. The message states both the size and
  // the limit.
  auto over = au::read_journal(at_limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "document of 16777217 bytes is over the limit of 16777216 bytes");
}

// Damaged documents: truncated, bytes changed, values swapped for other kinds, members dropped
// or repeated. Each reads to a journal that writes and reads back to itself, or is refused with a
// message.
TEST(AutomationJournal, DamagedDocumentsReadWholeOrAreRefused) {
  // The second seed fills parts the example leaves empty, such as queued, cycles and row settings,
  // so damage can strike those readers too.
  au::Journal rich;
  {
    rich = example_journal();
    au::Leg leg{kKey, {-75, 0, 75}, {43537, "NFO", "NRML", 75, false, false}, 101.5};
    rich.queued = au::Plan{"straddleRules:s1",
                           {{1, "NFO", "NRML", 75, false, false}},
                           {{2, "NFO", "NRML", 75, true, true}},
                           {{kKey, {-75, 0, 75}}},
                           {{3, "NFO", "NRML", 75, true, true}},
                           {au::Effect::EntryMain{40, 60, {leg}}}};
    // Positional fields: main, hedges, stop, target, total, slice_quantity, force_exit,
    // entry_stopped. The two flags differ, so exchanging them would show.
    rich.cycles.active["straddleRules:s1"] = {{leg}, {leg}, 40, 60, 150, 75, false, true};
    rich.cycles.entries["straddleRules:s1"] = 2;
    rich.settings.rows.rowSls[kKey] = 120;
    rich.settings.rows.rowSlExitFractions[kKey] = 0.5;
    rich.settings.rows.rowTrailingConfigs[kKey] = {true, 110, std::nullopt, 95, "profit", "1:2"};
    rich.settings.global = nlohmann::json{{"accountSL", -2500}};
  }
  // Seeds come from the writer and are therefore valid before they are damaged, one small and one
  // rich.
  const std::vector<std::string> seeds = {au::journal_text(example_journal()),
                                          au::journal_text(rich)};
  // One value or more of every JSON kind, and some that fit the kind but not the range: -1 for
  // unsigned fields and 4294967296 for a token. The array of three integers is a valid lifecycle,
  // so some swaps give a different journal that must be accepted.
  const std::vector<nlohmann::ordered_json> swaps = {nullptr,
                                                     true,
                                                     0,
                                                     -1,
                                                     1.5,
                                                     4294967296ull,
                                                     "x",
                                                     nlohmann::ordered_json::array(),
                                                     nlohmann::ordered_json::object(),
                                                     nlohmann::ordered_json::array({1, 2, 3})};
  // The characters of JSON syntax, numbers and the words true, false and null, so that many edits
  // stay close to valid text. The last two bytes can't stand alone in UTF-8.
  const std::string alphabet = "{}[]:,\"\\0123456789.-+eEtrufalsn \x80\xff";
  // A fixed seed, and a generator whose output the C++ standard defines, so a failing text comes
  // up again on every run.
  std::mt19937 rng(52);
  int accepted = 0;
  int refused = 0;

  // An accepted text must give a journal that writes and reads back as itself. It is not compared
  // with the damaged input, which may have lost members that now carry their defaults. The ASSERT
  // inside returns from this lambda only, so the rounds go on after a failure.
  const auto check = [&](const std::string& text) {
    auto j = au::read_journal(text);
    if (j) {
      ++accepted;
      const std::string again = au::journal_text(*j);
      auto reread = au::read_journal(again);
      ASSERT_TRUE(reread.has_value()) << text << "\n" << reread.error().text();
      EXPECT_EQ(*reread, *j) << text;
    } else {
      ++refused;
      // A refusal has to say why; an empty message would leave the caller with nothing to report.
      EXPECT_FALSE(j.error().message.empty()) << text;
    }
  };

  for (const auto& seed : seeds) {
    // Every proper prefix, from the empty text up to one byte short. None of them has the closing
    // brace of the outer object, so all must be refused.
    for (std::size_t cut = 0; cut < seed.size(); ++cut) check(seed.substr(0, cut));
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      // One to three edits, so that some texts have a single small fault and others several at
      // once.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // The remainder needs a text that isn't empty, which the check at the end of each edit
        // guarantees for the next one.
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            // Removes one to four bytes; near the end, erase stops at the last byte by itself.
            text.erase(at, 1 + rng() % 4);
            break;
          default:
            text.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
        if (text.empty()) text = "{";
      }
      check(text);
    }
    // Member order has to be kept, because turning an object into an array below gives a usable
    // record only if its fields are in the writer's order.
    auto doc = fj::parse_ordered(seed);
    ASSERT_TRUE(doc.has_value());
    std::vector<nlohmann::ordered_json*> nodes;
    // A std::function, because the lambda calls itself. It stores a parent before its children, so
    // the whole document can be picked as well as a single number.
    const std::function<void(nlohmann::ordered_json&)> collect = [&](nlohmann::ordered_json& v) {
      nodes.push_back(&v);
      if (v.is_structured()) {
        for (auto& child : v) collect(child);
      }
    };
    for (int round = 0; round < 3000; ++round) {
      // Every round damages a fresh copy, so faults don't add up from one round to the next.
      nlohmann::ordered_json copy = *doc;
      // The stored pointers lead into the copy of the previous round, which is gone by now, so
      // they must be dropped before collecting again.
      nodes.clear();
      collect(copy);
      nlohmann::ordered_json& node = *nodes[rng() % nodes.size()];
      switch (rng() % 3) {
        case 0:
          // The new value may happen to suit the place, such as "x" for a text, in which case the
          // journal can still be read.
          node = swaps[rng() % swaps.size()];
          break;
        case 1:
          // Drop a member or an element.
          if (node.is_object() && !node.empty()) {
            auto it = node.begin();
            std::advance(it, rng() % node.size());
            node.erase(it.key());
          } else if (node.is_array() && !node.empty()) {
            node.erase(rng() % node.size());
          }
          break;
        default:
          // Turn a record into its array form, which may then be too short or too long.
          if (node.is_object()) {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            // Iterating over an object yields its values in member order, which is the array form
            // of a record. Maps such as sources are turned into arrays too, and those must be
            // refused.
            for (const auto& member : node) array.push_back(member);
            // Half the arrays lose their last field, which is allowed only where that field has a
            // default. Independently, a quarter gain a null at the end, so some have the right
            // length but null as the last value.
            if (rng() % 2 == 0 && !array.empty()) array.erase(array.size() - 1);
            if (rng() % 4 == 0) array.push_back(nullptr);
            node = std::move(array);
          }
      }
      std::string text = fj::write(copy);
      // Now and then repeat, with null, the first member of some object.
      if (rng() % 4 == 0) {
        // The search starts at a random place and may find no object that has a member. Both
        // positions are then npos and the text stays as it is.
        const auto brace = text.find("{\"", rng() % text.size());
        const auto key_end = brace == std::string::npos ? brace : text.find('"', brace + 2);
        if (key_end != std::string::npos) {
          // Copies the key with both quotes: {"ids":[]} becomes {"ids":null,"ids":[]}. The name is
          // taken up to the next quote, which suffices because no key in the seeds contains one. A
          // tree of values can't hold this repeat, so it is made in the text.
          text.insert(brace + 1, text.substr(brace + 1, key_end - brace) + ":null,");
        }
      }
      check(text);
    }
  }
  // Both outcomes were met many times.
  EXPECT_GT(accepted, 100);
  // Without these lower bounds the test would still pass if nearly every text went the same way,
  // and the other branch of the check would hardly be tried.
  EXPECT_GT(refused, 1000);
}

}  // namespace
