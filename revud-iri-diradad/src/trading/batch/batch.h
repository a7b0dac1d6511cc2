// revud_iri_diradad::trading::batch: the margin retry of a Kotak batch leg and the helpers of the
// batch stage that it shares: the order number of a place reply and the margin test.
//
// `place_order_with_margin_retry` places a leg again at falling fractions of its quantity (1.0,
// 0.75, 0.5, 0.25 for attempts 0 to 3), rounded up to whole lots and never below one lot in
// exact integer arithmetic (broker-core's margin_attempt_quantity), one attempt after another,
// 100 ms after the previous answer. Only a broker refusal for margin (a `Rejected` error whose
// display text passes `kotak_is_margin_rejection`) leads to the next attempt: any other failure may
// have left an order standing at Kotak (a transport failure, a 5xx, an unreadable reply) or says
// nothing about margin, so it ends the retry with that error. The result names the attempt that was
// answered, so that a later margin rejection of that order on the order feed goes on from the next
// attempt of the same original leg instead of starting over (`MarginWatchEntry`,
// `kotak_margin_retry_start_attempt`).
//
// Events (target revud_iri_diradad::trading::batch): INFO "margin retry succeeded" (order_id,
// round, qty, instrument_token) and WARN "margin retry failed" (round, qty, error,
// instrument_token).
//
// Thread safety: plain values and free functions; `MarginWatchMap` is read and changed only with
// its mutex held, and never across a network request.
#pragma once

#include "broker-core/src/orders/batch_rules.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/orders/enums.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace revud_iri_diradad::trading::batch {

using orders::KotakOrderSubmitter;
using orders::KotakPlacePayload;

// The last attempt index; a start beyond it places nothing.
inline constexpr std::uint32_t kLastMarginAttempt = 3;
inline constexpr std::chrono::milliseconds kMarginRetryPause{100};

// One slice of a batch, the unit that is placed: the instrument's token, its place request (the
// retry reads its `qt` and `es` and sends the rest as it is), the leg it came from, its side and
// whether the leg closes a position (such slices are never retried).
struct KotakBatchLeg {
  std::string instrument_token;
  KotakPlacePayload order;
  std::size_t source_index = 0;
  orders::TransactionType side = orders::TransactionType::Buy;
  bool exit_position = false;
  friend bool operator==(const KotakBatchLeg&, const KotakBatchLeg&) = default;
};

// A watched order: the leg as it was first handed over (its original quantity) and the attempt
// that placed the order (0 for a batch slice).
struct MarginWatchEntry {
  KotakBatchLeg leg;
  std::uint32_t attempt = 0;
};

// Order number -> the watched order, shared by a batch, its order-feed watcher and its retries.
struct MarginWatchMap {
  foundation::runtime::AsyncMutex mutex;
  std::map<std::string, MarginWatchEntry> entries;
};
using SharedMarginWatchMap = std::shared_ptr<MarginWatchMap>;

// Where the retry of a watched order refused for margin starts: the attempt after the one that
// placed it (attempt 3 gives 4, which places nothing).
[[nodiscard]] std::uint32_t kotak_margin_retry_start_attempt(const MarginWatchEntry& entry);

// The order number of a place reply: `data`.`nOrdNo`, `data`.`order_id`, `nOrdNo`, `order_id`,
// the first key present deciding. Only a non-empty JSON string is an order number; an empty
// text, another type or a reply that is not an object gives none.
[[nodiscard]] std::optional<std::string> kotak_reply_order_id(const nlohmann::json& reply);

// A place answer as the shared outcome: a reply is acknowledged with kotak_reply_order_id's
// number (none when it names none), an error as kotak_failed_mutation maps it.
[[nodiscard]] error::KotakMutationOutcome kotak_mutation_outcome(
    std::expected<nlohmann::json, KotakError> answer);

// Kotak's wording of a refusal for margin: "margin", "insufficient", "funds" or "risk", or "rms"
// as a word of its own (so "RMS:Blocked" is one, and "terms" and "norms" are none).
inline constexpr broker_core::orders::MarginMarkerRule kKotakMarginMarkers[] = {
    {.word = "margin"},
    {.word = "insufficient"},
    {.word = "funds"},
    {.word = "risk"},
    {.word = "rms", .whole_word = true},
};

// Whether a refusal reads as one for margin: the reason and the status joined by one blank (an
// absent text is empty) carry one of Kotak's margin markers (broker-core's has_margin_marker):
// "margin", "insufficient", "funds" or "risk", or "rms" as a word of its own.
[[nodiscard]] bool kotak_is_margin_rejection(std::optional<std::string_view> reason,
                                             std::optional<std::string_view> status);

// Whether a failed place request may still have left an order standing at Kotak (its outcome is
// unknown): an unknown-outcome failure (written bytes then a lost connection, a 5xx, an
// unreadable reply).
[[nodiscard]] bool kotak_order_may_stand(const KotakError& error);

// Whether a failed place request was the broker's refusal for margin: a `Rejected` error whose
// display text passes kotak_is_margin_rejection. Any other kind may have left an order standing.
[[nodiscard]] bool kotak_is_margin_refusal(const KotakError& error);

struct KotakRetryPlacement {
  std::optional<std::string> order_id;  // none when the accepted reply carries none
  std::uint32_t attempt = 0;            // the attempt that was answered
};

// The retry of one leg from `start_attempt` (see the top). The lot size is the registry entry's
// of (es, token) when it is 2 or more, else 1 (also without a registry). Errors: Kotak "invalid
// quantity in retry request" (before any request, no event); Kotak "margin retry exhausted"
// after the last attempt, or at once for a start beyond it (no request, no event); otherwise
// the first error that is not a margin refusal, unchanged.
[[nodiscard]] foundation::runtime::Task<std::expected<KotakRetryPlacement, KotakError>>
place_order_with_margin_retry(KotakBatchLeg leg,
                              std::shared_ptr<const market::registry::InstrumentRegistry> registry,
                              KotakOrderSubmitter submitter, std::uint32_t start_attempt);

}  // namespace revud_iri_diradad::trading::batch
