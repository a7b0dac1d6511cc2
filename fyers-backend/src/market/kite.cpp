/*
 * Maps Fyers ticks and catalog records onto broker core's market types, by handing the tick on and
 * copying the record field by field.
 */
#include "fyers-backend/src/market/kite.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace fyers_backend::market {

nlohmann::ordered_json fyers_tick_json(const broker_core::market::Tick& tick) {
  return broker_core::market::tick_json(tick);
}

broker_core::market::MasterInstrument fyers_kite_instrument(const Instrument& instrument) {
  broker_core::market::MasterInstrument m;
  m.instrument_token = instrument.token;
  m.exchange_token = instrument.security;
  m.tradingsymbol = instrument.symbol;
  m.name = instrument.underlying;
  // A catalog record carries no price.
  m.last_price = 0.0;
  m.expiry = instrument.expiry;
  m.strike = instrument.strike;
  m.tick_size = instrument.tick;
  // Clamping happens in 64 bits, before the narrowing cast, which would otherwise turn 4294967296
  // into 0.
  m.lot_size = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(instrument.lot, 0, std::numeric_limits<std::uint32_t>::max()));
  m.instrument_type = instrument.option.empty() ? instrument.kind : instrument.option;
  m.segment = instrument.segment == "IDX_I" ? "INDICES" : instrument.segment;
  m.exchange = instrument.exchange;
  return m;
}

}  // namespace fyers_backend::market
