/*
 * Works out the reduced quantities of margin retries, the sending order of slices from several
 * legs, and whether a broker's text or order report is a refusal for margin. The report check runs
 * from is_margin_rejection_report into has_margin_marker, which lower-cases the text once and
 * tries the rules until one holds. The quantity and ordering functions stand apart from that path,
 * and nothing is kept between calls.
 */
#include "broker-core/src/orders/batch_rules.h"

#include "foundation/src/text/ascii.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace broker_core::orders {

namespace {

// Lower case as far as the markers can tell: ASCII, and the two letters outside ASCII whose
// lower case holds an ASCII marker letter (KELVIN SIGN -> "k", CAPITAL I WITH DOT ABOVE -> "i"
// followed by the combining dot).
std::string marker_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      // Skips two bytes and the loop's own step the third, so the whole UTF-8 sequence is
      // consumed. Near the end of the text substr returns a shorter piece, which cannot match.
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out.append("i\xCC\x87");
      i += 1;
    } else {
      out.push_back(foundation::text::lower_ascii(text[i]));
    }
  }
  return out;
}

bool word_edge(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80) return false;
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return !alnum;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Whether `word` stands in `lower` as a word of its own.
bool contains_word(std::string_view lower, std::string_view word) {
  // A hit inside a longer word does not end the search. In "unblocked, blocked" the hit at 2 fails
  // because of the n before it, and the one at 11 holds.
  for (auto at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    if ((at == 0 || word_edge(lower, at - 1)) && word_edge(lower, at + word.size())) return true;
  }
  return false;
}

bool rule_holds(std::string_view lower, const MarginMarkerRule& rule) {
  if (!(rule.whole_word ? contains_word(lower, rule.word) : contains(lower, rule.word))) {
    return false;
  }
  if (rule.with_any.empty()) return true;
  for (std::string_view other : rule.with_any) {
    if (contains(lower, other)) return true;
  }
  return false;
}

}  // namespace

std::int64_t margin_attempt_quantity(std::int64_t quantity, std::int64_t lot,
                                     std::uint32_t attempt) {
  static constexpr std::int64_t kQuarters[] = {4, 3, 2, 1};
  const __int128 l = std::max<std::int64_t>(lot, 1);
  // The products are taken in 128 bits because four times a large 64-bit quantity or lot would
  // overflow. Attempts past 3 use the last entry, one quarter.
  const __int128 scaled = static_cast<__int128>(quantity) * kQuarters[std::min(attempt, 3u)];
  const __int128 per = 4 * l;
  // Rounded up: C++ division truncates toward zero, which rounds a negative quotient up already.
  const __int128 lots = scaled > 0 ? (scaled + per - 1) / per : scaled / per;
  // A zero or negative quantity also ends up as one lot.
  const __int128 q = std::max(lots * l, l);
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::min(q, kMax));
}

std::vector<std::size_t> interleaved_positions(std::span<const std::size_t> group_sizes) {
  // One pass to count the items of each round, one to place them.
  std::vector<std::size_t> per_round;
  std::size_t total = 0;
  for (const std::size_t n : group_sizes) {
    if (n > per_round.size()) per_round.resize(n, 0);
    for (std::size_t k = 0; k < n; ++k) ++per_round[k];
    total += n;
  }
  // next[k] is the first free place of round k. Sizes {2, 1, 3} give per_round {3, 2, 1} and next
  // {0, 3, 5}, and the loop below then fills `order` with {0, 2, 3, 1, 4, 5}.
  std::vector<std::size_t> next(per_round.size(), 0);
  for (std::size_t k = 1; k < per_round.size(); ++k) next[k] = next[k - 1] + per_round[k - 1];
  std::vector<std::size_t> order(total);
  std::size_t at = 0;
  for (const std::size_t n : group_sizes) {
    for (std::size_t k = 0; k < n; ++k) order[next[k]++] = at++;
  }
  return order;
}

bool has_margin_marker(std::string_view text, MarginMarkers markers) {
  // Only the text is lower-cased, not the rules, so a marker word containing a capital letter
  // would not match.
  const std::string lower = marker_lower(text);
  for (const MarginMarkerRule& rule : markers) {
    if (rule_holds(lower, rule)) return true;
  }
  return false;
}

bool is_margin_rejection_report(const nlohmann::json& order, MarginMarkers markers) {
  if (!order.is_object()) return false;
  const auto status = order.find("status");
  // Each member's type is tested before it is read, since get_ref throws on a mismatch; a
  // malformed report gives false instead. A filled quantity of 0.0 or "0" is not an integer and
  // fails as well.
  if (status == order.end() || !status->is_string() ||
      status->get_ref<const std::string&>() != "REJECTED") {
    return false;
  }
  const auto filled = order.find("filled_quantity");
  if (filled == order.end() || !filled->is_number_integer() || filled->get<std::int64_t>() != 0) {
    return false;
  }
  const auto message = order.find("status_message");
  if (message == order.end() || !message->is_string()) return false;
  return has_margin_marker(message->get_ref<const std::string&>(), markers);
}

bool is_final_order_status(std::string_view status) {
  // The comparison is exact, so a status in other letter case or with other wording counts as not
  // final.
  return status == "COMPLETE" || status == "REJECTED" || status == "CANCELLED";
}

}  // namespace broker_core::orders
