// quennovar_backend::api shaping: successful JSON replies of the back ends rewritten into the
// one form the web front end and the automation engine read.
//
// The back ends answer in shapes of their own (Kite's margin document for the balance, Kotak
// order reports with short keys, health flags under different names, ...). `shape_response`
// rewrites a fixed set of replies in place; everything no rule names passes unchanged. Paths
// are compared whole and byte for byte: the path as the client sent it, before any rewrite.
// Members the rules add to an existing object are appended after its own members; objects the
// rules build have their members in the order listed below.
//
// Thread safety: pure functions.
#pragma once

#include "quennovar-backend/src/adapters/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace quennovar_backend::api {

// Rewrites `body`, a 2xx JSON reply of the `kind` back end to `method` `path`, in place:
//   - the session route (`is_session`): success true, broker key, Kotak credentials_configured;
//   - /api/capabilities: {order_execution, automation, charts, updates_enabled};
//   - POST /api/trading/orders: result states "acknowledged" become "accepted";
//   - Kotak GET /api/trading/orders: `orders` from the Kotak reports;
//   - /api/trading/health: `connected` and `snapshot_mode`;
//   - /api/trading/account: {success, account_type, user_id, account};
//   - Zerodha /api/trading/balance: Kite's equity margins in the Kotak limits vocabulary;
//   - the three positions paths: rows normalised into both `positions` and `data`;
//   - Kotak /api/market/master/progress: {running, stage, percent, message} from the status;
//   - Kotak .../history: `data` reports converted (nulls kept).
// Cannot fail. A Kotak order book with a report lacking an order number, and a Zerodha balance
// without numeric equity net and debits, replace the body by {"success": false, "error": ...}.
void shape_response(adapters::BrokerKind kind, std::string_view path, std::string_view method,
                    bool is_session, nlohmann::ordered_json& body);

// True when `shape_response` has a rule for this reply (of any body), so that a reply without one
// can pass unread.
[[nodiscard]] bool needs_shaping(adapters::BrokerKind kind, std::string_view path,
                                 std::string_view method, bool is_session);

// A JSON number as the shortest decimal text that reads back to the same double, never with an
// exponent and without a fraction when whole (250000, 1234.5); "" for anything else.
[[nodiscard]] std::string number_as_text(const nlohmann::ordered_json& value);

}  // namespace quennovar_backend::api
