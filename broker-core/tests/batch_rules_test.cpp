// The batch rules every back end shares: the margin-attempt quantity, the order of sliced legs,
// the sides and their pause, the margin-rejection test of an order report.
#include "broker-core/src/orders/batch_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace broker_core::orders {
namespace {

using nlohmann::json;
// The ends of the quantity range, where rounding up to whole lots could overflow and a negative
// quantity is at its most extreme.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Attempts 0 to 3 ask for the whole, 3/4, 1/2 and 1/4 of the quantity, and later ones stay at 1/4.
// For 225 in lots of 75, attempt 1 wants 168.75, which is 2.25 lots, so three lots or 225; attempt
// 2 wants 112.5, which is 1.5 lots, so two lots or 150. A quantity of zero or less still yields
// one lot. The largest quantity is 7 past a whole number of 75s, so rounding up would need 68 more
// than the type can hold, and the result stays at the limit.
TEST(MarginAttemptQuantity, WholeLotsOfEachFractionExactAndSaturated) {
  struct Case {
    const char* name;
    std::int64_t quantity;
    std::int64_t lot;
    std::uint32_t attempt;
    std::int64_t want;
  };
  const Case cases[] = {
      // Zerodha's legs are whole lots: 3/4, 1/2 and 1/4 of the lots, rounded up.
      {"four lots, as asked", 300, 75, 0, 300},
      {"four lots, 3/4", 300, 75, 1, 225},
      {"four lots, 1/2", 300, 75, 2, 150},
      {"four lots, 1/4", 300, 75, 3, 75},
      {"three lots, 3/4 rounds up", 225, 75, 1, 225},
      {"three lots, 1/2 rounds up", 225, 75, 2, 150},
      {"one lot stays one lot", 75, 75, 3, 75},
      {"lot of 1, 1/4 of 10", 10, 1, 3, 3},
      {"a later attempt takes the quarter", 300, 75, 9, 75},
      // Kotak's slices: lot x ceil(slice x factor / lot), never below one lot.
      {"an odd slice, 3/4", 100, 75, 1, 75},
      {"an odd slice, 1/2 of 160", 160, 75, 2, 150},
      {"below one lot", 1, 75, 3, 75},
      {"nothing", 0, 75, 0, 75},
      {"negative", -300, 75, 1, 75},
      {"the smallest quantity", kMin, 75, 0, 75},
      {"a lot below 1 counts as 1", 10, 0, 2, 5},
      {"a negative lot counts as 1", 10, -5, 2, 5},
      // Exact where a double is not: 2^53 + 1 has no double of its own.
      {"beyond double precision", 9007199254740993, 1, 0, 9007199254740993},
      {"beyond double precision, 3/4", 9007199254740993 * 4, 1, 1, 27021597764222979},
      // Saturated: the rounded-up lots overshoot the largest quantity.
      {"saturates", kMax, 75, 0, kMax},
      {"a lot larger than the quantity", 5, kMax, 0, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(margin_attempt_quantity(c.quantity, c.lot, c.attempt), c.want) << c.name;
  }
}

// Each round takes the next slice of every leg that still has one, in leg order, so short and
// empty legs drop out without leaving a gap. The uneven case gives a0, b0, d0 in the first round,
// a1, d1 in the second and a2 in the third.
TEST(InterleaveByRound, SliceKOfEveryLegBeforeSliceKPlusOneOfAny) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"uneven legs",
       {{"a0", "a1", "a2"}, {"b0"}, {}, {"d0", "d1"}},
       {"a0", "b0", "d0", "a1", "d1", "a2"}},
      {"one leg", {{"a0", "a1"}}, {"a0", "a1"}},
      {"one slice each", {{"a0"}, {"b0"}, {"c0"}}, {"a0", "b0", "c0"}},
      {"nothing", {}, {}},
      {"empty legs only", {{}, {}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interleave_by_round(c.groups), c.want) << c.name;
    // interleaved_positions sees only the leg sizes and yields indexes into the legs laid end to
    // end. For the uneven legs the flat list is a0 a1 a2 b0 d0 d1 and the positions are 0, 3, 4,
    // 1, 5, 2; both functions must agree on the order.
    std::vector<std::size_t> sizes;
    std::vector<std::string> flat;
    for (const auto& g : c.groups) {
      sizes.push_back(g.size());
      flat.insert(flat.end(), g.begin(), g.end());
    }
    std::vector<std::string> by_position;
    // `at` throws on a position past the end, so a wrong index fails the test instead of reading
    // outside the list.
    for (std::size_t at : interleaved_positions(sizes)) by_position.push_back(flat.at(at));
    EXPECT_EQ(by_position, c.want) << c.name;
  }
}

// The split keeps the given order within each side: S1, B1, S2, B2 becomes B1, B2 and S1, S2. A
// pause belongs between two sides, so a batch with one side or none has no pause.
TEST(SplitBySide, BuysFirstThenSellsEachInOrderPausingOnlyWhenBothHaveSlices) {
  struct Case {
    const char* name;
    std::vector<std::string> sequence;  // "B..." buys, "S..." sells
    std::vector<std::string> buys;
    std::vector<std::string> sells;
    bool pause;
  };
  const Case cases[] = {
      {"both sides", {"S1", "B1", "S2", "B2"}, {"B1", "B2"}, {"S1", "S2"}, true},
      {"buys only", {"B1", "B2"}, {"B1", "B2"}, {}, false},
      {"sells only", {"S1"}, {}, {"S1"}, false},
      {"nothing", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto phases = split_by_side(c.sequence, [](const std::string& s) { return s[0] == 'B'; });
    EXPECT_EQ(phases.buys, c.buys) << c.name;
    EXPECT_EQ(phases.sells, c.sells) << c.name;
    EXPECT_EQ(phases.pause(), c.pause) << c.name;
  }
  EXPECT_EQ(kSidePause, std::chrono::milliseconds(150));
}

// Two wordings of the kind back ends hand in: a word that needs a second one, and a phrase; and
// single words, one of them as a word of its own.
constexpr std::string_view kPairWith[] = {"margin", "funds"};
// The first rule needs its word and one of the partners in the same text, so "Insufficient
// quantity" does not match it; the second matches by its phrase alone.
constexpr MarginMarkerRule kPairAndPhrase[] = {
    {.word = "insufficient", .with_any = kPairWith},
    {.word = "margin shortfall"},
};
// Without the whole-word flag "rms" would also be found inside "norms" and "terms", and ordinary
// messages would pass for margin rejections.
constexpr MarginMarkerRule kWordsAndRms[] = {
    {.word = "margin"},
    {.word = "insufficient"},
    {.word = "funds"},
    {.word = "risk"},
    {.word = "rms", .whole_word = true},
};

// Matching ignores case. For the whole-word rule a colon, a space or the end of the text closes a
// word, while a digit or a letter continues it: "RMS:Blocked" matches and "rms2" does not.
// "RMS:Margin Exceeds" separates the two rule sets, having neither "insufficient" nor the
// shortfall phrase that the first one looks for.
TEST(MarginMarkers, EachWordingHandedIn) {
  struct Case {
    std::string text;
    bool pair;
    bool words;
  };
  const Case cases[] = {
      {"Insufficient funds. Required margin is 95417.84 but available margin is 74251.80.", true,
       true},
      {"Margin shortfall of 100", true, true},
      {"Insufficient margin", true, true},
      {"INSUFFICIENT FUNDS", true, true},
      {"Margin exceeds", false, true},
      {"Insufficient quantity", false, true},
      {"RMS:Margin Exceeds", false, true},
      {"RMS:Blocked", false, true},
      {"rms", false, true},
      {"blocked by rms", false, true},
      {"Risk limit reached", false, true},
      {"as per exchange norms", false, false},
      {"accepted the terms", false, false},
      {"rms2", false, false},
      {"\xC3\xA9rms", false, false},      // a non-ASCII neighbour is a letter
      {"\xE2\x84\xAA rms", false, true},  // KELVIN SIGN lowers to k, a word before "rms"
      {"\xC4\xB0NSUFFICIENT quantity", false, false},  // a dotted I is no plain i
      {"Price out of band", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_margin_marker(c.text, kPairAndPhrase), c.pair) << c.text;
    EXPECT_EQ(has_margin_marker(c.text, kWordsAndRms), c.words) << c.text;
  }
  // No rules: no marker.
  EXPECT_FALSE(has_margin_marker("Insufficient funds", MarginMarkers()));
}

// A report passes only when it is an object with the exact status REJECTED, an integer fill of
// zero and a text reason that the rules match. A fill that is absent, text or a float does not
// prove that nothing was filled, so it is refused just as a fill of 150 is.
TEST(MarginRejectionReport, RejectedWithNothingFilledForAMarginReasonOnly) {
  // A null argument leaves its field out altogether, so those cases test a missing key, not a key
  // holding null.
  const auto report = [](json status, json filled, json message) {
    json o = {{"order_id", "1"}};
    if (!status.is_null()) o["status"] = std::move(status);
    if (!filled.is_null()) o["filled_quantity"] = std::move(filled);
    if (!message.is_null()) o["status_message"] = std::move(message);
    return o;
  };
  struct Case {
    const char* name;
    json order;
    bool pair;
    bool words;
  };
  const Case cases[] = {
      {"rejected for funds, nothing filled", report("REJECTED", 0, "Insufficient funds"), true,
       true},
      {"rejected by RMS, nothing filled", report("REJECTED", 0, "RMS:Margin Exceeds"), false, true},
      {"partly filled, the rest rejected", report("REJECTED", 150, "Insufficient funds"), false,
       false},
      {"the fill not reported", report("REJECTED", nullptr, "Insufficient funds"), false, false},
      {"the fill as text", report("REJECTED", "0", "Insufficient funds"), false, false},
      {"the fill as a float", report("REJECTED", 0.0, "Insufficient funds"), false, false},
      {"still open", report("OPEN", 0, "Insufficient funds"), false, false},
      {"cancelled", report("CANCELLED", 0, "Insufficient funds"), false, false},
      {"status in lower case", report("rejected", 0, "Insufficient funds"), false, false},
      {"another reason", report("REJECTED", 0, "Price out of band"), false, false},
      {"no reason", report("REJECTED", 0, nullptr), false, false},
      {"a reason that is not text", report("REJECTED", 0, 7), false, false},
      {"not an object", json::array({"REJECTED", 0, "Insufficient funds"}), false, false},
  };
  // Both rule sets judge each order, so a difference between the two results can come only from
  // the wording of the reason.
  for (const auto& c : cases) {
    EXPECT_EQ(is_margin_rejection_report(c.order, kPairAndPhrase), c.pair) << c.name;
    EXPECT_EQ(is_margin_rejection_report(c.order, kWordsAndRms), c.words) << c.name;
  }
}

// The comparison is exact: "complete" in lower case and an empty status are not final, and neither
// are the statuses of an order still under way.
TEST(FinalOrderStatus, CompleteRejectedCancelled) {
  for (std::string_view s : {"COMPLETE", "REJECTED", "CANCELLED"}) {
    EXPECT_TRUE(is_final_order_status(s)) << s;
  }
  for (std::string_view s : {"OPEN", "TRIGGER PENDING", "PUT ORDER REQ RECEIVED", "", "complete"}) {
    EXPECT_FALSE(is_final_order_status(s)) << s;
  }
}

}  // namespace
}  // namespace broker_core::orders
