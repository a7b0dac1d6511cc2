// fyers_backend::routes positions refresh: POST /api/trading/positions/refresh, the one way the
// unknown-order hold is lifted.
//
// Under `execution_lock` (so no order mutation runs meanwhile and the journal cannot change), it
// reads the ids the user reviewed from the body's `reviewed_correlations`, reconciles the book
// with Fyers, and only when every journal id of unknown outcome was reviewed empties the whole
// journal and writes it to disk; the reply is the positions reply. A failure leaves the journal
// as it was, except a failed file write, after which the journal stays empty in memory and the
// file as it was.
//
// Thread safety: callable from any task; waits for `execution_lock` without a time limit.
#pragma once

#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::routes {

inline constexpr std::string_view kFyersInvalidReviewedIds =
    "Invalid reviewed Fyers correlation IDs";

// The texts of `reviewed` in order (empty texts allowed). Error: "Invalid reviewed Fyers
// correlation ID" at an element that is not a text, or when `reviewed` is no array.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> fyers_reviewed_correlations(
    const nlohmann::json& reviewed);

// The route over the request's body (JSON null when it was empty). Errors: kFyersInvalidReviewedIds
// when `reviewed_correlations` is present and no array; fyers_reviewed_correlations's; the
// reconciliation's; "The Fyers uncertain order hold changed. Refresh and review the new orders
// before clearing it."; the journal save's.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_positions_refresh(std::shared_ptr<state::FyersState> state, nlohmann::json body,
                        foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace fyers_backend::routes
