// revud_iri_diradad::trading::batch cancel first: the Kotak side of broker-core's cancel-first
// sweep (broker-core/src/orders/cancel_first.h), for a batch that asks to cancel every working
// order before its exits.
//
// Every open order of Kotak's book is cancelled (kotak_cancel_each_open_order); each cancelled
// order must then be final (complete, rejected or cancelled) in an "order" report of the module
// channel `trading_events` (Kotak's order feed) or in a read of the order book, which is read
// again every `poll` while the sweep waits, for at most 5 s. The book as Kotak shows it once the
// sweep is confirmed is the one the exit checks count working orders in.
//
// Thread safety: each call works on its own values; the shared state is only read.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <vector>

namespace revud_iri_diradad::trading::batch {

// How often the order book is read while the cancellations are not yet final.
inline constexpr std::chrono::milliseconds kCancelBookPoll{500};

struct KotakCancelSweep {
  // Every cancellation was taken and is final. Otherwise (a cancellation refused or of unknown
  // outcome, one not final in time, the back end stopping) nothing may be placed.
  bool confirmed = false;
  // When confirmed: the order book read after the sweep (its order objects).
  std::vector<nlohmann::json> book;
};

// The sweep (see the top). Errors: those of reading the order book, unchanged.
[[nodiscard]] foundation::runtime::Task<std::expected<KotakCancelSweep, KotakError>>
kotak_cancel_working_orders_first(lib::SharedKotakAppState state,
                                  foundation::runtime::Duration poll = kCancelBookPoll);

}  // namespace revud_iri_diradad::trading::batch
