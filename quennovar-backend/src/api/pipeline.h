// quennovar_backend::api pipeline: the middleware every admitted request of the local API passes
// on its way to a route (`forward_to_active_broker`).
//
// It makes the four back ends look alike to their clients. In order: while the back end stops
// every request is answered 503; /api/session is sent to the back end's own status route (and
// Kotak's /api/market/master/progress to its status route); order bodies (POST
// /api/trading/orders, /api/trading/margin, .../modify) are read (at most 2 MiB), parsed, checked
// for a `client_id`, normalised (orders.h) and re-serialised; then the request goes on. Replies
// of the /ws/ paths come back untouched. Every other reply arrives whole from the back end's
// router; one over 32 MiB is refused unread. A 2xx JSON reply that a shaping rule names
// (shaping.h `needs_shaping`) is parsed, shaped and re-serialised, keeping the members in the
// order the back end wrote them (on the blocking pool when it is over 64 KiB); every other reply
// passes byte for byte, unparsed.
//
// Refusals are {"success": false, "error": text}: 503 "The active broker is stopping.", 400 "The
// order request is too large.", 400 "Invalid order JSON.", 400 "Orders use the authenticated
// client account.", 400 with the normalisation's text, 502 "The broker response could not be
// read.", 502 "Invalid broker response." (a reply to shape that is not JSON).
//
// Thread safety: stateless between requests; the handler may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "quennovar-backend/src/api/front_router.h"

#include <cstddef>
#include <string_view>

namespace quennovar_backend::api {

inline constexpr std::size_t kMaxOrderBodyBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxReplyBodyBytes = 32 * 1024 * 1024;
// Replies to shape up to this size are shaped in the request's own task.
inline constexpr std::size_t kInlineShapingBytes = 64 * 1024;

inline constexpr std::string_view kStoppingText = "The active broker is stopping.";
inline constexpr std::string_view kOrderTooLargeText = "The order request is too large.";
inline constexpr std::string_view kInvalidOrderJsonText = "Invalid order JSON.";
inline constexpr std::string_view kClientIdText = "Orders use the authenticated client account.";
inline constexpr std::string_view kUnreadableReplyText = "The broker response could not be read.";
inline constexpr std::string_view kInvalidReplyText = "Invalid broker response.";

// The back end's own status route that /api/session is sent to.
[[nodiscard]] std::string_view session_status_route(adapters::BrokerKind kind) noexcept;

// True for the requests whose bodies the pipeline reads: POST to exactly /api/trading/orders or
// /api/trading/margin, or to a path ending with /modify.
[[nodiscard]] bool is_order_request(std::string_view method, std::string_view path) noexcept;

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> forward_to_active_broker(
    FrontApiState state, foundation::net::Request request, foundation::net::Handler next);

}  // namespace quennovar_backend::api
