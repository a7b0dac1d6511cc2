// dhan_backend::client orders: reading one Dhan order and asking Dhan to cancel it.
//
// `dhan_fetch_order` reads GET "/orders/<id>", normalises it for the signed-in account, merges it
// into the trading book's order cache (which publishes it) and answers the record as the cache
// holds it after the merge. `dhan_cancel_order` fetches first, refuses an order that has already
// ended without sending anything, then sends DELETE "/orders/<id>" as an order mutation (the
// order queue, never the order gate: a cancellation goes out while trading is held) and answers
// a fixed acknowledgement; Dhan's own reply is judged by the sender and dropped. Neither waits
// for the cancellation to take effect: the order feed and the reconciliation report it.
//
// An order id is 1 to 64 ASCII letters, digits, "-" or "_", checked before any request so that
// nothing else reaches the request path.
//
// Thread safety: any number may run at once; the trading lock is held only for the look-up after
// the merge.
#pragma once

#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace dhan_backend::client {

inline constexpr std::string_view kInvalidOrderIdText = "Invalid Dhan order ID";
inline constexpr std::string_view kOrderUnavailableText = "Dhan order is unavailable";
inline constexpr std::string_view kOrderTerminalText = "Dhan order is already terminal";
inline constexpr std::string_view kCancelAcceptedText = "Cancellation request accepted";

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
[[nodiscard]] bool dhan_valid_order_id(std::string_view id);

// {"appOrderID": id, "message": text, "order_id": id, "success": true}: how a cancellation or a
// modification Dhan took is answered.
[[nodiscard]] nlohmann::json dhan_order_accepted_reply(const std::string& order_id,
                                                       std::string_view text);

// The cached record of `order_id` after the merge of Dhan's answer. Errors: kInvalidOrderIdText
// (nothing sent), the sender's texts, the normaliser's, kOrderUnavailableText.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_fetch_order(lib::SharedDhanState state, std::string order_id);

// {"appOrderID", "message": kCancelAcceptedText, "order_id", "success": true}. Errors: those of
// the fetch, kOrderTerminalText (no DELETE sent), the sender's texts for the DELETE (its
// unknown-outcome texts: the order may or may not have been cancelled).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_cancel_order(lib::SharedDhanState state, std::string order_id);

}  // namespace dhan_backend::client
