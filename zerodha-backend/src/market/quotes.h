// zerodha_backend::market::quotes: the back end's names for broker core's quote cache
// (broker-core/src/market/quotes.h).
#pragma once

#include "broker-core/src/market/quotes.h"
#include "zerodha-backend/src/market/protocol.h"

namespace zerodha_backend::market {

using broker_core::market::ChainMap;
using broker_core::market::kQuoteFreshFor;
using broker_core::market::QuoteCache;
using broker_core::market::SyntheticMemoEntry;
using broker_core::market::SyntheticPair;
using broker_core::market::TextHash;
using broker_core::market::TextMap;
using SystemTime = foundation::runtime::SystemTime;

}  // namespace zerodha_backend::market
