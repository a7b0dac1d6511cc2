// fyers_backend::execution mutation: one change to an order that already lives at Fyers (a
// modification, PATCH, or a cancellation, DELETE, of "/orders/sync"), with the same safety net as
// a placement.
//
// The intent is journalled, on disk, before the request leaves; the request goes out once through
// the REST client (broker core's send-once path); an acknowledgement counts only when it names the
// same order. Whenever the outcome cannot be known the journal entry stays behind, so the trading
// gate holds further orders until the user has reviewed it; a known outcome removes the entry and
// rewrites the file before the result is returned. Nothing here resends.
//
// While the call runs its correlation id is in the trading book's `in_flight`, which the
// unknown-order hold leaves out; it is taken out however the call ends, also when the caller
// drops it half-way (the entry then stays, as an unknown outcome would).
//
// Thread safety: callable from any task; callers serialise mutations with `execution_lock`. The
// `trading` lock is held only for short steps, never across the request or a journal write.
#pragma once

#include "broker-core/src/orders/outcome.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fyers_backend::execution {

inline constexpr std::string_view kInvalidOrderId = "Invalid Fyers order ID";
inline constexpr std::string_view kInvalidModification = "Invalid order modification";
inline constexpr std::string_view kInvalidCancellation = "Invalid Fyers order cancellation";
inline constexpr std::string_view kMutationAckMismatch =
    "Fyers order outcome unknown: mutation acknowledgement omitted the matching order ID";
// No randomness for a correlation id: nothing was journalled or sent.
inline constexpr std::string_view kFyersNoCorrelationId =
    "Unable to make a Fyers correlation ID; order was not sent";

// True for an order id Fyers can have given: 1 to 64 characters, each an ASCII letter, a digit,
// "-" or "_" (so it is safe in a correlation id, a path and the log).
[[nodiscard]] bool fyers_valid_order_id(std::string_view id);

// "cancel" for DELETE, "modify" for any other method, "-", the order id, "-" and the 32
// lower-case hex digits of a fresh random version-4 UUID; none when no randomness is available.
[[nodiscard]] std::optional<std::string> fyers_mutation_correlation_id(std::string_view method,
                                                                       std::string_view order_id);

// Keeps the correlation id `id` in the trading book's `in_flight` while it lives (the hold leaves
// those out): put in when made, taken out however the holder ends.
class FyersInFlightMark {
 public:
  FyersInFlightMark(std::shared_ptr<state::FyersState> state, std::string id);
  ~FyersInFlightMark();
  FyersInFlightMark(const FyersInFlightMark&) = delete;
  FyersInFlightMark& operator=(const FyersInFlightMark&) = delete;

 private:
  std::shared_ptr<state::FyersState> state_;
  std::string id_;
};

// The journal entry `id` put in (or replaced) and taken out, under the `trading` lock. The file
// is the caller's to save.
void fyers_put_pending_intent(state::FyersState& state, const std::string& id,
                              nlohmann::json entry);
void fyers_remove_pending_intent(state::FyersState& state, const std::string& id);

// Sends `body` as `method` ("PATCH" or "DELETE") of `order_id` to "/orders/sync" (see the top).
// `expected_fill_generation` is the fill generation a modification was planned against (none for
// a cancellation). The outcome, on broker core's terms:
//   - acknowledged with `order_id`: Fyers took the change and the entry is gone from the file;
//   - refused (the text): nothing changed at Fyers, or the first journal save failed and nothing
//     was sent; the entry is gone;
//   - unknown (the text): the change may have reached Fyers, or a known outcome could not be
//     written to the file; the entry stays and the hold lists it.
// A bad order id is refused with kInvalidOrderId before anything is journalled, and so is a body
// of the wrong shape, since the journal entry and the acknowledgement check go by `order_id`
// while Fyers acts on the body: a cancellation's body must be exactly {"id": order_id}
// (kInvalidCancellation), a modification's an object whose `id` is the text order_id and whose
// other members are among the payload's `qty`, `type`, `limitPrice`, `stopPrice`, `disclosedQty`
// and `validity` (kInvalidModification).
[[nodiscard]] foundation::runtime::Task<broker_core::orders::MutationOutcome<std::string>>
fyers_send_order_mutation(std::shared_ptr<state::FyersState> state, std::string method,
                          std::string order_id, nlohmann::json body,
                          std::optional<std::uint64_t> expected_fill_generation,
                          foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace fyers_backend::execution
