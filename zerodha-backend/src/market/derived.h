// zerodha_backend::market derived: the back end's names for broker core's option pricing over
// the master and the live quotes (broker-core/src/market/derived.h).
#pragma once

#include "broker-core/src/market/derived.h"
#include "zerodha-backend/src/market/index.h"
#include "zerodha-backend/src/market/quotes.h"

namespace zerodha_backend::market {

using broker_core::market::fresh_positive_ltp;
using broker_core::market::kSecondsPerYear;
using broker_core::market::nearest_chain_strike;
using broker_core::market::option_leg_greeks;
using broker_core::market::pricing_context_of_group;
using broker_core::market::PricingContext;
using broker_core::market::synthetic_forward_from_chain;
using broker_core::market::synthetic_forward_of_group;
using broker_core::market::underlying_pricing_context;
using broker_core::payoff::Greeks;

}  // namespace zerodha_backend::market
