/*
 * Reads single records of the broker's order book and folds them into fills per planned order. The
 * record readers turn either key style into an id, a terminal flag, a quantity and a price, giving
 * an empty or zero result for values they cannot use. parse_order_report and
 * all_pending_orders_terminal build on them, matching records by id and counting a record only
 * once its status is terminal.
 */
#include "app/src/automation/order_reports.h"

#include "broker-core/src/contracts/orders.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace app::automation {

namespace {

using foundation::json::find_member;

// Entries must be upper case, since the status is upper-cased before the comparison.
constexpr std::string_view kTerminal[] = {"FILLED",   "EXPIRED",   "COMPLETE", "CANCELED",
                                          "REJECTED", "COMPLETED", "CANCELLED"};

// Member `first`, or member `second` when `first` is missing.
const nlohmann::json* first_present(const nlohmann::json& record, std::string_view first,
                                    std::string_view second) {
  const auto* v = find_member(record, first);
  return v ? v : find_member(record, second);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "+75" and "75" give 75, "-5" and "-0" give 0; anything else (empty, a fraction, other
// characters, beyond the signed 64-bit range) gives 0.
std::int64_t quantity_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The sign matters only here: text with a minus has passed the same digit checks and then counts
  // as 0. from_chars reports an error for values beyond 64 bits.
  if (ec != std::errc{} || end != s.data() + s.size() || negative) return 0;
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::int64_t>(n);
}

// Meant for operands of 0 or more, as parse_order_report passes, so an overflow can only be upward
// and the maximum is the right limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

// Ids come out as text, so a record with the number 123 matches a stored id "123".
std::optional<std::string> order_record_id(const nlohmann::json& record) {
  return broker_core::contracts::order_id_text(first_present(record, "order_id", "nOrdNo"));
}

bool is_terminal_order_status(const nlohmann::json& record) {
  const auto* status = find_member(record, "status");
  // Differs from first_present: a "status" that is present but not a string also gives way to
  // "ordSt".
  if (!status || !status->is_string()) status = find_member(record, "ordSt");
  if (!status || !status->is_string()) return false;
  std::string_view text = status->get_ref<const std::string&>();
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  const std::string upper = foundation::text::upper_ascii(text);
  for (std::string_view terminal : kTerminal) {
    if (upper == terminal) return true;
  }
  return false;
}

std::int64_t order_filled_quantity(const nlohmann::json& record) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto* v = first_present(record, "filled_quantity", "fldQty");
  std::int64_t n = 0;
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // A value above the signed maximum counts as 0 instead of turning negative in the cast.
    n = u > kMax ? 0 : static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<std::int64_t>();
  } else if (v->is_string()) {
    n = quantity_text(v->get_ref<const std::string&>());
  }
  // Also covers types that no branch took, such as the float 75.0, for which n is still 0.
  return n < 1 ? 0 : n;
}

std::optional<double> order_average_price(const nlohmann::json& record) {
  const auto* v = first_present(record, "average_price", "avgPrc");
  std::optional<double> price;
  if (v && v->is_number()) {
    price = v->get<double>();
  } else if (v && v->is_string()) {
    price = broker_core::contracts::parse_float_text(v->get_ref<const std::string&>());
  }
  if (!price || !std::isfinite(*price) || *price <= 0.0) return std::nullopt;
  return price;
}

// Several broker ids may point to one planned order, and their fills add up. Fills of 75 at 100
// and 25 at 104 give a quantity of 100 and a value of 10100.
std::vector<FillSummary> parse_order_report(const Submission& submission,
                                            std::span<const nlohmann::json> book) {
  std::vector<FillSummary> out(submission.plan.orders.size());
  for (const auto& [id, index] : submission.sources) {
    if (index >= out.size()) continue;
    for (const auto& record : book) {
      // A record without an id compares unequal to every id. A record that is not terminal is
      // passed over and the search goes on, so a later terminal one with the same id is still
      // found.
      if (order_record_id(record) != id || !is_terminal_order_status(record)) continue;
      const std::int64_t filled = order_filled_quantity(record);
      FillSummary& summary = out[index];
      summary.filled_quantity = saturating_add(summary.filled_quantity, filled);
      // A fill without a usable price raises the quantity but adds no value, so value divided by
      // quantity is the average price only when each fill had one.
      summary.filled_value +=
          static_cast<double>(filled) * order_average_price(record).value_or(0.0);
      // Leaves only the scan of the book, so repeated records of one id are counted once.
      break;
    }
  }
  return out;
}

bool all_pending_orders_terminal(const Pending& pending, std::span<const nlohmann::json> book) {
  // Without the test for empty ids the loop would check nothing and the result would be true.
  if (pending.unknown || pending.ids.empty() || book.empty()) return false;
  for (const auto& id : pending.ids) {
    bool found = false;
    for (const auto& record : book) {
      if (order_record_id(record) == id && is_terminal_order_status(record)) {
        found = true;
        break;
      }
    }
    // One id without a terminal record settles the answer, so the remaining ids are not searched.
    if (!found) return false;
  }
  return true;
}

}  // namespace app::automation
