// fyers_backend::state publish: putting an event on one of the back end's two internal streams,
// and reporting an error to the user.
//
// The streams are broker core's module channels; the relays carry them to the front door. A send
// with no receiver is dropped without a report and leaves nothing for later receivers.
//
// Thread safety: callable from any task; no lock is held while an event is sent.
#pragma once

#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace fyers_backend::state {

// Publishes {`name`, `data`, now by the state's clock} on the chosen stream.
void fyers_publish_event(const FyersState& state, FyersStream stream, std::string_view name,
                         nlohmann::json data);

// Replaces `last_error` with `message`, then publishes "notification"
// {"message": message, "type": "error"} on the market stream (also for the empty text).
void fyers_report_error(FyersState& state, std::string message);

// The last reported error text; empty before the first.
[[nodiscard]] std::string fyers_last_error(const FyersState& state);

}  // namespace fyers_backend::state
