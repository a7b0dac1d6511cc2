#include "dhan-backend/src/execution/dispatch.h"

#include "broker-core/src/orders/outcome.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/execution/order_request.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/normalize/positions.h"
#include "dhan-backend/src/state/journal.h"
#include "dhan-backend/src/state/orders.h"
#include "dhan-backend/src/state/reconcile.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace dhan_backend::execution {

namespace rt = foundation::runtime;
namespace bo = broker_core::orders;
using nlohmann::json;

namespace {

constexpr std::size_t kCorrelationLength = 30;

// Whether a send's text says the order may have reached Dhan.
bool outcome_open(std::string_view text) {
  return text.find("unknown") != std::string_view::npos ||
         text.find("interrupted") != std::string_view::npos ||
         text.find("reconcile mutations") != std::string_view::npos;
}

bo::MutationState state_of(std::string_view text) {
  return text.find("unknown") != std::string_view::npos ? bo::MutationState::Unknown
                                                        : bo::MutationState::Refused;
}

SliceResult failed(const DhanOrderSlice& slice, std::string text, bo::MutationState state) {
  return bo::failed_record(slice.source_index, slice.slice_index, slice.order.quantity,
                           std::move(text), state);
}

DhanSliceDispatch fail(const DhanOrderSlice& slice, std::string text) {
  const auto state = state_of(text);
  return DhanSliceDispatch{DhanDispatchOutcome::Failed, failed(slice, std::move(text), state), {}};
}

// The entry stays: the order may be live at Dhan.
DhanSliceDispatch fail_kept(const DhanOrderSlice& slice, std::string text) {
  return DhanSliceDispatch{
      DhanDispatchOutcome::Failed, failed(slice, std::move(text), bo::MutationState::Unknown), {}};
}

std::string unknown_text(std::string_view correlation) {
  return "Dhan order outcome unknown (" + std::string(correlation) +
         "). Reconcile the order book before retrying.";
}

std::int64_t net_quantity(const json& row) {
  auto it = row.find("net_qty");
  if (it == row.end()) return 0;
  const double v = foundation::json::json_finite_number(*it);
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

bool matches_token(const json& row, std::uint32_t token) {
  auto it = row.find("exchange_instrument_id");
  if (it == row.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == token;
  if (it->is_number_integer()) return it->get<std::int64_t>() == static_cast<std::int64_t>(token);
  return false;
}

void remove_entry(const lib::DhanState& state, const std::string& correlation) {
  std::lock_guard lock(state.trading_mutex);
  state.book.pending_intents.erase(correlation);
}

}  // namespace

std::optional<std::string> dhan_correlation_id() {
  // One id per slice: the random bits come from the thread's block, not a draw each.
  auto uuid = foundation::crypto::Uuid::random_v4_buffered();
  if (!uuid) return std::nullopt;
  std::string id = "kq" + uuid->to_hex();
  id.resize(kCorrelationLength);
  return id;
}

std::optional<std::string> dhan_check_exit_quantity(const lib::DhanState& state,
                                                    const DhanOrderSlice& slice,
                                                    std::optional<std::string_view> excluded) {
  if (!slice.order.exit_position) return std::nullopt;
  std::lock_guard lock(state.trading_mutex);
  const json* found = nullptr;
  if (state.book.positions && state.book.positions->is_array()) {
    for (const auto& row : *state.book.positions) {
      if (!row.is_object() || !matches_token(row, slice.order.instrument_token)) continue;
      auto product = row.find("product_type");
      if (product == row.end() || !product->is_string() ||
          product->get_ref<const std::string&>() != slice.order.product) {
        continue;
      }
      found = &row;
      break;
    }
  }
  if (found == nullptr) return std::string(kPositionGoneText);
  const std::int64_t net = net_quantity(*found);
  const auto& side = slice.order.transaction_type;
  if (net == 0 || (net < 0 && side != "BUY") || (net > 0 && side != "SELL")) {
    return std::string(kExitSideText);
  }
  const std::uint64_t open =
      net < 0 ? static_cast<std::uint64_t>(-(net + 1)) + 1 : static_cast<std::uint64_t>(net);
  const auto reserved = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, state::dhan_reserved_open_quantity(state.book.orders, excluded, slice.order)));
  const std::uint64_t free = open > reserved ? open - reserved : 0;
  if (free < static_cast<std::uint64_t>(std::max<std::int64_t>(0, slice.order.quantity))) {
    return std::string(kExitQuantityText);
  }
  return std::nullopt;
}

std::expected<json, std::string> dhan_acknowledged_order(json ack, const std::string& order_id,
                                                         const DhanOrderRequestMembers& sent,
                                                         const DhanOrderSlice& slice,
                                                         std::string_view client_id) {
  ack["orderId"] = order_id;
  if (!ack.contains("orderStatus")) ack["orderStatus"] = "TRANSIT";
  ack["tradingSymbol"] = slice.instrument.symbol;
  ack["filledQty"] = 0;
  // Dhan's acknowledgement names only the order and its status. The order as sent stands in for
  // what it leaves out, so that the cached order counts toward the quantity its side reserves
  // (a second exit of the same position is refused while this one works); it is read beneath
  // the acknowledgement rather than copied into it.
  auto normalized = normalize::dhan_normalize_order_over_members(ack, sent, client_id);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  json record = std::move(*normalized);
  record["instrument"] = normalize::instrument_descriptor_json(
      normalize::dhan_instrument_descriptor(slice.instrument));
  record["exit_position"] = slice.order.exit_position;
  return record;
}

rt::Task<DhanSliceDispatch> dhan_dispatch_slice(lib::SharedDhanState state, DhanOrderSlice slice,
                                                std::uint64_t session_generation,
                                                foundation::fs::FileSystem& fs) {
  auto session = co_await client::dhan_current_session_generation(state->client);
  if (!session) {
    co_return DhanSliceDispatch{
        DhanDispatchOutcome::SessionError,
        failed(slice, std::move(session.error()), bo::MutationState::Refused),
        {}};
  }
  if (*session != session_generation) {
    co_return fail(slice, std::string(kSessionChangedBeforeDispatchText));
  }
  bool synced = false;
  {
    std::lock_guard lock(state->trading_mutex);
    synced = state->book.synced;
  }
  if (!synced) {
    auto reconciled = co_await state::dhan_reconcile_snapshot(state);
    if (!reconciled) co_return fail(slice, std::move(reconciled.error()));
  }
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(state->trading_mutex);
    epoch = state->book.book_epoch;
  }
  if (auto refused = dhan_check_exit_quantity(*state, slice)) {
    co_return fail(slice, std::move(*refused));
  }
  auto correlation = dhan_correlation_id();
  if (!correlation) co_return fail(slice, "Dhan correlation ID could not be made");
  const DhanOrderRequestMembers sent = dhan_order_request_members(
      slice.order, slice.instrument, state->settings().client_id, *correlation);
  // The journal keeps the body as the text that is sent, written once. A body of a text that is
  // not UTF-8 is journalled as built, which the save then refuses as for any body.
  std::optional<std::string> body_text = dhan_order_request_text(sent);
  const json entry = body_text
                         ? foundation::json::embed_record_text(*body_text)
                         : dhan_build_order_request(slice.order, slice.instrument,
                                                    state->settings().client_id, *correlation);
  {
    std::lock_guard lock(state->trading_mutex);
    state->book.pending_intents[*correlation] = entry;
  }
  auto first_save = state::dhan_save_pending_intents(state, fs);
  auto saved = co_await std::move(first_save);
  if (!saved) {
    remove_entry(*state, *correlation);
    co_return fail(slice, std::move(saved.error()));
  }

  client::DhanRequest placement(epoch, client::DhanMethod::Post, state->client, "/orders",
                                std::nullopt, std::nullopt, true);
  if (body_text) {
    placement.body_text = std::move(body_text);
  } else {
    placement.body = entry;
  }
  auto post = client::dhan_send_request(std::move(placement));
  auto answer = co_await std::move(post);
  json ack;
  if (answer) {
    ack = std::move(*answer);
  } else if (outcome_open(answer.error())) {
    auto lookup = client::dhan_send_request(client::DhanRequest(
        state->client, client::DhanMethod::Get, "/orders/external/" + *correlation));
    auto found = co_await std::move(lookup);
    // Dhan answers the lookup with the order, or a list holding it.
    const json* order = nullptr;
    if (found && found->is_object()) order = &*found;
    if (found && found->is_array() && found->size() == 1 && (*found)[0].is_object()) {
      order = &(*found)[0];
    }
    if (order == nullptr || !order->contains("orderId") || !(*order)["orderId"].is_string() ||
        (*order)["orderId"].get_ref<const std::string&>().empty()) {
      co_return fail_kept(slice, unknown_text(*correlation));
    }
    ack = *order;
  } else {
    remove_entry(*state, *correlation);
    auto second_save = state::dhan_save_pending_intents(state, fs);
    auto resaved = co_await std::move(second_save);
    if (!resaved) co_return fail(slice, std::move(resaved.error()));
    co_return fail(slice, std::move(answer.error()));
  }

  const std::string order_id =
      ack.is_object() && ack.contains("orderId") ? normalize::dhan_json_text(ack["orderId"]) : "";
  if (order_id.empty()) {
    co_return fail_kept(slice, "Dhan order outcome unknown (" + *correlation +
                                   "): broker acknowledgement omitted the order ID");
  }
  auto normalized =
      dhan_acknowledged_order(std::move(ack), order_id, sent, slice, state->settings().client_id);
  if (!normalized) co_return fail_kept(slice, std::move(normalized.error()));
  json record = std::move(*normalized);
  const bool rejected = record.value("status", std::string()) == "REJECTED";
  std::string reason;
  if (auto it = record.find("status_message"); it != record.end() && it->is_string()) {
    reason = it->get<std::string>();
  }
  state::dhan_apply_order_update(*state, std::move(record));

  remove_entry(*state, *correlation);
  std::optional<std::string> warning;
  auto settle = state::dhan_save_pending_intents(state, fs);
  auto settled = co_await std::move(settle);
  if (!settled) {
    {
      std::lock_guard lock(state->trading_mutex);
      state->book.pending_intents[*correlation] = entry;
    }
    warning = std::string(kJournalNotUpdatedWarning);
  }
  if (rejected) {
    std::string text = reason.empty() ? "Dhan rejected order " + order_id + "."
                                      : "Dhan rejected order " + order_id + ": " + reason;
    // A refusal whose entry could not be settled still reads as uncertain.
    co_return DhanSliceDispatch{
        DhanDispatchOutcome::Failed,
        failed(slice, std::move(text),
               warning ? bo::MutationState::Unknown : bo::MutationState::Refused),
        {}};
  }
  SliceResult result = bo::accepted_record(slice.source_index, slice.slice_index,
                                           slice.order.quantity, slice.order.quantity, 0, order_id);
  result.warning = warning;
  co_return DhanSliceDispatch{
      warning ? DhanDispatchOutcome::AcceptedWithWarning : DhanDispatchOutcome::Accepted,
      std::move(result), order_id};
}

}  // namespace dhan_backend::execution
