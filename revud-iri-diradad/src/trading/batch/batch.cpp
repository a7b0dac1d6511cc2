/*
 * Interprets the answers to place requests and decides from them whether a leg may be sent again
 * at a smaller size. A further attempt needs evidence that no order stands, so the error's kind
 * and its wording must both point to a margin refusal. The retry loop awaits each answer before
 * the next request and reads order numbers with the same function as the general outcome mapping.
 */
#include "revud-iri-diradad/src/trading/batch/batch.h"

#include "broker-core/src/orders/batch_rules.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace revud_iri_diradad::trading::batch {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fjson = foundation::json;
using market::broadcast::kotak_token_integer;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad::trading::batch";

}  // namespace

std::uint32_t kotak_margin_retry_start_attempt(const MarginWatchEntry& entry) {
  return entry.attempt + 1;
}

std::optional<std::string> kotak_reply_order_id(const json& reply) {
  const json* data = fjson::find_member(reply, "data");
  // `data` is searched before the reply itself; a null entry stands for a `data` that is absent or
  // not an object.
  const json* holders[] = {data != nullptr && data->is_object() ? data : nullptr, &reply};
  for (const json* holder : holders) {
    if (holder == nullptr) continue;
    for (std::string_view key : {"nOrdNo", "order_id"}) {
      // The first member present decides, whatever it holds.
      if (fjson::find_member(*holder, key) == nullptr) continue;
      // An unusable value ends the search instead of falling through: an empty `data.nOrdNo`
      // beside a top-level `order_id` of "7" gives none, not "7".
      if (const std::string* id = fjson::non_empty_string_member(*holder, key)) return *id;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

error::KotakMutationOutcome kotak_mutation_outcome(std::expected<json, KotakError> answer) {
  if (answer) return error::KotakMutationOutcome::acknowledged(kotak_reply_order_id(*answer));
  return error::kotak_failed_mutation(std::move(answer.error()));
}

bool kotak_is_margin_rejection(std::optional<std::string_view> reason,
                               std::optional<std::string_view> status) {
  std::string joined(reason.value_or(""));
  // The blank keeps the two texts apart, so that a status of "RMS" after a reason ending in a
  // letter still counts as a word of its own.
  joined.push_back(' ');
  joined.append(status.value_or(""));
  return broker_core::orders::has_margin_marker(joined, kKotakMarginMarkers);
}

bool kotak_order_may_stand(const KotakError& error) {
  return error.kind() == KotakError::Kind::UnknownOutcome;
}

bool kotak_is_margin_refusal(const KotakError& error) {
  // The kind is tested as well as the text, so the word "margin" in some other failure's message
  // does not permit another attempt.
  return error.kind() == KotakError::Kind::Rejected &&
         kotak_is_margin_rejection(error::kotak_error_display(error), std::nullopt);
}

rt::Task<std::expected<KotakRetryPlacement, KotakError>> place_order_with_margin_retry(
    KotakBatchLeg leg, std::shared_ptr<const market::registry::InstrumentRegistry> registry,
    KotakOrderSubmitter submitter, std::uint32_t start_attempt) {
  const auto quantity = kotak_token_integer(leg.order.qt);
  if (!quantity) {
    co_return std::unexpected(KotakError::kotak("invalid quantity in retry request"));
  }
  std::int64_t lot = 1;
  if (registry) {
    const auto* row =
        market::registry::kotak_registry_by_token(*registry, leg.order.es, leg.instrument_token);
    // No registry, no row, no lot size or a lot below 2 all leave 1, so the quantity rule never
    // gets a lot of zero or less.
    if (row != nullptr && row->lot_size && *row->lot_size >= 2) lot = *row->lot_size;
  }
  for (std::uint32_t attempt = start_attempt; attempt <= kLastMarginAttempt; ++attempt) {
    // The pause lies only between attempts of this call: a retry that starts at attempt 2 sends
    // its first request at once.
    if (attempt > start_attempt) co_await rt::sleep(kMarginRetryPause);
    // The fraction applies to the original quantity, not to the previous attempt's. For 50 with a
    // lot of 25 the attempts give 50, 50 (37.5 rounded up), 25 and 25, so neighbouring attempts
    // can send the same size.
    const std::int64_t qty = broker_core::orders::margin_attempt_quantity(*quantity, lot, attempt);
    if (qty <= 0) continue;
    // A fresh copy for each attempt, because the request takes the order by move and the leg must
    // keep its original quantity.
    KotakPlacePayload order = leg.order;
    order.qt = std::to_string(qty);
    auto placed = co_await orders::kotak_place_order(submitter, std::move(order));
    // An accepted reply ends the retry even when it names no order, since placing again could
    // leave two orders standing.
    if (placed) {
      auto order_id = kotak_reply_order_id(*placed);
      flog::info(
          kTarget, "margin retry succeeded",
          {flog::text("operation", "margin_retry"),
           flog::display("order_id", order_id.value_or("none")), flog::number("round", attempt),
           flog::number("qty", qty), flog::text("instrument_token", leg.instrument_token)});
      co_return KotakRetryPlacement{std::move(order_id), attempt};
    }
    const std::string text = error::kotak_error_display(placed.error());
    flog::warn(kTarget, "margin retry failed",
               {flog::text("operation", "margin_retry"), flog::number("round", attempt),
                flog::number("qty", qty), flog::display("error", text),
                flog::text("instrument_token", leg.instrument_token)});
    // Only the broker's own refusal says that no order stands: anything else ends here.
    if (!kotak_is_margin_refusal(placed.error())) {
      co_return std::unexpected(std::move(placed.error()));
    }
  }
  co_return std::unexpected(KotakError::kotak("margin retry exhausted"));
}

}  // namespace revud_iri_diradad::trading::batch
