// broker_core::orders protection: the limit price a protected market order is sent at.
//
// A MARKET (SL-M) order with market protection goes out as a LIMIT (SL) order at the edge of the
// band around the last price, rounded inward to the instrument's tick: up for a buy, down for a
// sell. Binary floating point lands a quotient that should be whole (12.1 / 0.05) just beside
// it, which would push the price a whole tick out; so a quotient within a little slack of a whole
// number counts as that number, and the product is written with the tick's decimals (102.35,
// never 102.35000000000001). Which last price, band and texts apply are each back end's.
//
// Thread safety: pure.
#pragma once

namespace broker_core::orders {

// The band's edge `raw` rounded to `tick`: up for a buy, down for a sell (see the top). NaN when
// the tick is no positive finite number.
[[nodiscard]] double protected_limit_price(double raw, double tick, bool buy);

}  // namespace broker_core::orders
