/*
 * Carries one modification or cancellation through journal, request and verdict.
 * `fyers_send_order_mutation` checks the id and the body, marks a fresh correlation id as in
 * flight, saves the intent, sends the request and judges the answer. A settled outcome then takes
 * the entry out and saves again, while an unknown one leaves it behind. The helpers lock
 * `trading_mu` for one map or set operation at a time, so no lock is held at a suspension point.
 */
#include "fyers-backend/src/execution/mutation.h"

#include "foundation/src/crypto/crypto.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/execution/journal.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

namespace fyers_backend::execution {

namespace {

namespace rt = foundation::runtime;
using nlohmann::json;
using Outcome = broker_core::orders::MutationOutcome<std::string>;

constexpr std::size_t kMaxOrderIdLength = 64;

// The client's answer read as this mutation's outcome: a positive reply counts only when its
// `id` is this order's.
Outcome judge(const std::expected<json, std::string>& answer, const std::string& order_id) {
  auto outcome = client::fyers_mutation_outcome(answer);
  // An acknowledgement naming another order becomes unknown, not refused, because Fyers may have
  // changed something. Refused and unknown answers pass through as they are.
  if (outcome.is_acknowledged() && outcome.order_id() != std::optional(order_id)) {
    return Outcome::unknown(std::string(kMutationAckMismatch));
  }
  return outcome;
}

// Whether `body` is the shape of a `method` change of `order_id` (see the header).
bool body_fits(std::string_view method, const json& body, const std::string& order_id) {
  if (!body.is_object()) return false;
  const auto id = body.find("id");
  // The type test must come before `get_ref`, which throws when the value is not a string.
  if (id == body.end() || !id->is_string() || id->get_ref<const std::string&>() != order_id) {
    return false;
  }
  // `id` was matched above, so a size of one means there is nothing else in the body.
  if (method == "DELETE") return body.size() == 1;
  static constexpr std::string_view kPayload[] = {"disclosedQty", "id",   "limitPrice", "qty",
                                                  "stopPrice",    "type", "validity"};
  // Only the names are checked: values are not looked at and no member but `id` is required, so
  // {"id": "A1"} passes as a modification of A1.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (std::find(std::begin(kPayload), std::end(kPayload), it.key()) == std::end(kPayload)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool fyers_valid_order_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxOrderIdLength) return false;
  for (const char c : id) {
    // Compared by range, so no locale takes part and the bytes of non-ASCII UTF-8 characters fail.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

FyersInFlightMark::FyersInFlightMark(std::shared_ptr<state::FyersState> state, std::string id)
    : state_(std::move(state)), id_(std::move(id)) {
  std::lock_guard lock(state_->trading_mu);
  state_->trading.in_flight.insert(id_);
}

FyersInFlightMark::~FyersInFlightMark() {
  std::lock_guard lock(state_->trading_mu);
  state_->trading.in_flight.erase(id_);
}

void fyers_put_pending_intent(state::FyersState& state, const std::string& id, json entry) {
  std::lock_guard lock(state.trading_mu);
  state.trading.pending_intents.insert_or_assign(id, std::move(entry));
}

void fyers_remove_pending_intent(state::FyersState& state, const std::string& id) {
  std::lock_guard lock(state.trading_mu);
  state.trading.pending_intents.erase(id);
}

std::optional<std::string> fyers_mutation_correlation_id(std::string_view method,
                                                         std::string_view order_id) {
  auto uuid = foundation::crypto::Uuid::random_v4();
  if (!uuid) return std::nullopt;
  // Both prefixes have seven characters, so a valid order id gives at most 7 + 64 + 1 + 32 = 104.
  std::string id = method == "DELETE" ? "cancel-" : "modify-";
  id += order_id;
  id += '-';
  id += uuid->to_hex();
  return id;
}

rt::Task<Outcome> fyers_send_order_mutation(std::shared_ptr<state::FyersState> state,
                                            std::string method, std::string order_id, json body,
                                            std::optional<std::uint64_t> expected_fill_generation,
                                            foundation::fs::FileSystem& fs) {
  if (!fyers_valid_order_id(order_id)) co_return Outcome::refused(std::string(kInvalidOrderId));
  if (!body_fits(method, body, order_id)) {
    co_return Outcome::refused(
        std::string(method == "DELETE" ? kInvalidCancellation : kInvalidModification));
  }
  // 1-2.
  auto correlation = fyers_mutation_correlation_id(method, order_id);
  if (!correlation) co_return Outcome::refused(std::string(kFyersNoCorrelationId));
  const std::string id = std::move(*correlation);
  // Marked before the entry goes in, so the trading book does not show this entry unmarked while
  // the call runs. The mark ends with the coroutine frame, and an entry left behind then counts
  // for the hold.
  FyersInFlightMark marked(state, id);
  // 3-4. On disk before anything leaves.
  fyers_put_pending_intent(*state, id,
                           json{{"id", order_id}, {"operation", method}, {"request", body}});
  {
    auto save = fyers_save_pending_intents(state, fs);
    auto saved = co_await std::move(save);
    if (!saved) {
      // Nothing was sent, so the entry must not stay in memory, where it would hold further orders
      // for a change that never left.
      fyers_remove_pending_intent(*state, id);
      co_return Outcome::refused(std::move(saved.error()));
    }
  }
  // 5-6. A cancellation is not held to the fills; a modification to those it was planned on.
  const bool is_delete = method == "DELETE";
  // `body` can be moved only now, because the journal entry above took its copy first.
  auto send = client::fyers_send_request(is_delete ? std::nullopt : expected_fill_generation,
                                         method, state, "/orders/sync", std::move(body), true);
  auto answer = co_await std::move(send);
  auto outcome = judge(answer, order_id);
  // 7. The entry stays for the user's review.
  if (outcome.is_unknown()) co_return outcome;
  // 8. Settled: off the journal, on disk before the result is told.
  fyers_remove_pending_intent(*state, id);
  auto save = fyers_save_pending_intents(state, fs);
  auto saved = co_await std::move(save);
  if (!saved) {
    // The file still holds the whole entry; memory keeps what identifies it.
    fyers_put_pending_intent(*state, id, json{{"id", order_id}, {"operation", method}});
    // Applies to a refusal too: the caller is told unknown because the journal still lists the
    // intent.
    co_return Outcome::unknown(std::move(saved.error()));
  }
  co_return outcome;
}

}  // namespace fyers_backend::execution
