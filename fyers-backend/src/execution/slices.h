// fyers_backend::execution slices: what an order batch admits and how a checked leg is cut into
// the slices Fyers receives, before anything of the batch is cancelled or sent.
//
// A leg's slice limit is its `freeze_limits` entry for the instrument's underlying (else its
// whole quantity), lowered to the instrument's own freeze quantity when that is smaller, in whole
// lots; the cutting is broker core's (`broker-core/src/orders/slicing.h`). A batch holds at most
// 1000 slices in all.
//
// Thread safety: pure.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "fyers-backend/src/execution/intent.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::execution {

inline constexpr std::size_t kMaxBatchOrders = 1000;
inline constexpr std::size_t kMaxBatchSlices = 1000;
inline constexpr std::string_view kOnlyOwnAccount =
    "Only the authenticated Fyers client account is supported";
inline constexpr std::string_view kBatchSize = "An order batch must contain 1\u20131000 orders";
inline constexpr std::string_view kInstrumentInactive =
    "Fyers instrument is not active for trading";
inline constexpr std::string_view kIndexNotTradable = "An index cannot be traded directly";
inline constexpr std::string_view kFreezeBelowLot = "Freeze limit must allow at least one lot";
inline constexpr std::string_view kTooManySlices = "Order batch exceeds 1,000 slices";
inline constexpr std::string_view kUnreadableLeg = "Invalid canonical Fyers order";
inline constexpr std::string_view kStaleProtectionQuote =
    "A fresh Fyers quote is required for market protection";
inline constexpr std::string_view kQuoteMissing = "Fyers quote missing";
inline constexpr std::string_view kCancelFirstNotBoolean =
    "`cancel_all_orders_first` must be true or false";

// One order that will be sent: the checked leg with the slice's quantity (its disclosed quantity
// capped to it), the leg's 0-based place in `orders`, the slice's 0-based place in its leg, and
// the catalog record of its instrument (shared by the leg's slices; one of the catalog snapshot's
// own records keeps its snapshot alive, so nothing is copied).
struct OrderSlice {
  ValidatedOrder leg;
  std::uint64_t source_index = 0;
  std::uint64_t slice_index = 0;
  std::shared_ptr<const market::Instrument> instrument;
};

// The legs of a batch body: `client_id` absent or null, else kOnlyOwnAccount (before any leg is
// looked at); `orders` an array of 1 to 1000, else kBatchSize (also for a body that is not an
// object).
[[nodiscard]] std::expected<const nlohmann::json*, std::string> fyers_batch_orders(
    const nlohmann::json& body);

// Whether `instrument` can be traded: kInstrumentInactive, kIndexNotTradable (segment "IDX_I").
[[nodiscard]] std::expected<void, std::string> fyers_check_tradable(
    const market::Instrument& instrument);

// Appends the slices of `leg` (see the top) to `slices`, or nothing: kFreezeBelowLot, or
// kTooManySlices when the batch would hold more than 1000.
[[nodiscard]] std::expected<void, std::string> fyers_slice_leg(
    ValidatedOrder leg, std::shared_ptr<const market::Instrument> instrument,
    std::uint64_t source_index, std::vector<OrderSlice>& slices);

// A protected MARKET (SL-M) leg priced at preparation from last price `last`: a LIMIT (SL) leg at
// the band's edge L x (1 +- p/100) rounded inward to `tick` as the dispatch hook rounds it. The
// percentage stays on the leg (the hook prices it again at dispatch). Any other leg, and a
// percentage that is absent or not above 0, is left as it is.
void fyers_price_protected_leg(ValidatedOrder& leg, double last, double tick);

// One leg of a batch body, the `source_index`-th, prepared into `slices`: read, its catalog
// record, tradable, broker core's validator against its Kite-style record, priced when protected
// (a fresh quote under the quote lock), sliced. The first failure's text, nothing appended.
[[nodiscard]] std::expected<void, std::string> fyers_prepare_leg(const state::FyersState& state,
                                                                 const nlohmann::json& body,
                                                                 std::uint64_t source_index,
                                                                 std::vector<OrderSlice>& slices);

// A batch admitted and cut into slices, ready to be sent: the slices in preparation order (legs
// in array order, each leg's slices in order), whether to cancel every open order first, the
// session generation the gate passed, and `execution_lock`, held until this is dropped.
struct FyersPreparedBatch {
  std::vector<OrderSlice> slices;
  bool cancel_all_orders_first = false;
  std::uint64_t session_generation = 0;
  foundation::runtime::AsyncMutex::Guard execution;
};

// The admission and preparation of a batch body: `execution_lock` (waited for without limit),
// the trading gate, the body (fyers_batch_orders), `cancel_all_orders_first` absent or a boolean
// (else kCancelFirstNotBoolean), then every leg in order (fyers_prepare_leg). The first failure's
// text ends it with nothing sent and the lock released.
[[nodiscard]] foundation::runtime::Task<std::expected<FyersPreparedBatch, std::string>>
fyers_prepare_order_batch(std::shared_ptr<state::FyersState> state, nlohmann::json body);

}  // namespace fyers_backend::execution
