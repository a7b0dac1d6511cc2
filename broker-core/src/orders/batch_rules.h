// broker_core::orders batch rules: the rules by which every back end's order batch sends its
// slices and answers a refusal for margin.
//
//   - `margin_attempt_quantity`: the reduced quantity of a margin retry, in whole lots;
//   - `interleaved_positions` / `interleave_by_round`: slice k of every leg before slice k + 1
//     of any;
//   - `split_by_side`: every BUY slice before every SELL slice, with `kSidePause` between the
//     two only when both have slices;
//   - `is_margin_rejection_report`: whether an order report says the broker rejected the order
//     for margin with nothing of it filled (the only case a retry may place it again).
//
// Thread safety: pure functions over the caller's values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace broker_core::orders {

// The pause between a batch's BUY slices and its SELL slices, when it has both.
inline constexpr std::chrono::milliseconds kSidePause{150};
// Attempts 0 (the slice as asked) to 3 (a quarter of it).
inline constexpr std::uint32_t kLastMarginAttempt = 3;

// The quantity of margin attempt 0, 1, 2, 3: 4/4, 3/4, 2/4 and 1/4 of `quantity`, rounded up to
// whole lots and never below one lot: lot x ceil(quantity x n / (4 x lot)), at least `lot`,
// exact in integer arithmetic and saturated at the largest 64-bit quantity. A later attempt
// takes the quarter; a lot below 1 counts as 1. For a quantity of whole lots (Zerodha's legs)
// that is 3/4, 1/2 and 1/4 of the lots rounded up; for any quantity (Kotak's slices) it is lot x
// ceil(slice x factor / lot), never below one lot.
[[nodiscard]] std::int64_t margin_attempt_quantity(std::int64_t quantity, std::int64_t lot,
                                                   std::uint32_t attempt);

// Where each item of groups laid out one after another goes when they are taken round by round:
// round k takes the k-th item of every group that has one, groups in order. `order[i]` is the
// index (in the laid-out list) of the item sent i-th.
[[nodiscard]] std::vector<std::size_t> interleaved_positions(
    std::span<const std::size_t> group_sizes);

// The groups' items round by round (see above).
template <class T>
[[nodiscard]] std::vector<T> interleave_by_round(std::vector<std::vector<T>> groups) {
  std::vector<std::size_t> sizes;
  sizes.reserve(groups.size());
  std::vector<T> flat;
  for (auto& group : groups) {
    sizes.push_back(group.size());
    for (auto& item : group) flat.push_back(std::move(item));
  }
  std::vector<T> out;
  out.reserve(flat.size());
  for (const std::size_t at : interleaved_positions(sizes)) out.push_back(std::move(flat[at]));
  return out;
}

// Whether the batch pauses kSidePause between its sides: only when both have slices.
[[nodiscard]] constexpr bool pause_between_sides(std::size_t buys, std::size_t sells) {
  return buys > 0 && sells > 0;
}

template <class T>
struct SidePhases {
  std::vector<T> buys;   // sent first, in the order given
  std::vector<T> sells;  // then these, in the order given
  [[nodiscard]] bool pause() const { return pause_between_sides(buys.size(), sells.size()); }
};

// The slices split by side, each side keeping the order of `sequence`.
template <class T, class IsBuy>
[[nodiscard]] SidePhases<T> split_by_side(std::vector<T> sequence, IsBuy is_buy) {
  SidePhases<T> phases;
  for (auto& item : sequence) {
    (is_buy(std::as_const(item)) ? phases.buys : phases.sells).push_back(std::move(item));
  }
  return phases;
}

// One way a broker words a refusal for margin: `word` appears in the lower-cased text (as a word
// of its own when `whole_word`: at an end of the text or next to an ASCII character that is
// neither letter nor digit, as in "RMS:Blocked"; a non-ASCII neighbour counts as a letter), and,
// when `with_any` is not empty, one of those words appears too. Each back end writes its own.
struct MarginMarkerRule {
  std::string_view word;
  std::span<const std::string_view> with_any = {};
  bool whole_word = false;
};

// A broker's wording of a refusal for margin: a text carries a marker when any rule holds.
using MarginMarkers = std::span<const MarginMarkerRule>;

// Whether `text`, lower-cased (ASCII, plus the two letters outside ASCII whose lower case holds
// an ASCII marker letter: KELVIN SIGN and CAPITAL I WITH DOT ABOVE), carries a margin marker.
[[nodiscard]] bool has_margin_marker(std::string_view text, MarginMarkers markers);

// An order report in the common order record (`status`, `filled_quantity`, `status_message`)
// is a margin rejection when its status is exactly "REJECTED", its filled quantity is an integer
// 0 (a report that does not say how much filled is none) and its status message is a text that
// carries a margin marker. A rejection of an order that partly filled never is one: placing it
// again would buy or sell more than was asked.
[[nodiscard]] bool is_margin_rejection_report(const nlohmann::json& order, MarginMarkers markers);

// Whether a report's status is final: "COMPLETE", "REJECTED" or "CANCELLED".
[[nodiscard]] bool is_final_order_status(std::string_view status);

}  // namespace broker_core::orders
