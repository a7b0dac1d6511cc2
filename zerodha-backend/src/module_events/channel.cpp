/*
 * Creates the module's two event channels through the same broker-core factory, so both are set up
 * alike.
 */
#include "zerodha-backend/src/module_events/channel.h"

namespace zerodha_backend::module_events {

EventSender new_event_channel() {
  return broker_core::events::new_module_channel();
}

EventSender new_trading_stream_channel() {
  return broker_core::events::new_module_channel();
}

}  // namespace zerodha_backend::module_events
