// fyers_backend::market kite: the Fyers data in the vocabulary of broker core's shared market
// code, which speaks in Kite terms.
//
// - `fyers_tick_json`: broker core's tick record, 21 keys in the tick's declared order, absent
//   values as null, `buy` and `sell` empty arrays without depth.
// - `fyers_kite_instrument`: a catalog record as broker core's `MasterInstrument`: `option` as
//   the instrument type when set, else `kind`; segment "IDX_I" as "INDICES"; last price 0; a
//   `lot` outside 0 to 4,294,967,295 (only a hand-edited catalog holds one) saturates instead of
//   wrapping, so a negative lot becomes 0, which the order validator refuses.
//
// Thread safety: pure.
#pragma once

#include "broker-core/src/market/instrument.h"
#include "broker-core/src/market/tick.h"
#include "fyers-backend/src/market/instrument.h"

#include <nlohmann/json.hpp>

namespace fyers_backend::market {

[[nodiscard]] nlohmann::ordered_json fyers_tick_json(const broker_core::market::Tick& tick);

[[nodiscard]] broker_core::market::MasterInstrument fyers_kite_instrument(
    const Instrument& instrument);

}  // namespace fyers_backend::market
