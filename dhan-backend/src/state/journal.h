// dhan_backend::state journal: the Dhan back end's calls of broker core's pending-intent journal
// (file form, save and texts in broker-core/src/orders/journal.h), in the account's data folder
// and with the name "Dhan" in every text.
//
// Thread safety: dhan_save_pending_intents takes the journal write lock and then, briefly, the
// trading lock (the Dhan lock order); the reader is pure.
#pragma once

#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

namespace dhan_backend::state {

// Writes the whole journal, as it stands once the journal write lock is held, to
// `pending-intents.json` in the account's data folder. Errors: "Unable to serialize Dhan pending
// intents", "Unable to save Dhan pending intents", "Unable to commit Dhan pending intents"; the
// old file is then unchanged (or, on the last, already the new one) and the journal in memory
// is not rolled back. `fs` is the seam of the tests.
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> dhan_save_pending_intents(
    lib::SharedDhanState state,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

// The `reviewed_correlations` array of the hold-clearing request as texts in array order. Error:
// "Invalid reviewed Dhan correlation ID" for an element that is not a text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> dhan_reviewed_correlation_ids(
    const nlohmann::json& reviewed);

}  // namespace dhan_backend::state
