// zerodha_backend::trading::execution services: the batch module's operations as the trading
// routes reach them (trading/order_services.h). The back end's start installs this set in its
// state before it builds the router.
#pragma once

#include "zerodha-backend/src/trading/order_services.h"

#include <memory>

namespace zerodha_backend::trading::execution {

[[nodiscard]] std::shared_ptr<const OrderServices> order_services();

}  // namespace zerodha_backend::trading::execution
