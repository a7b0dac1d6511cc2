// fyers_backend::execution journal: putting the trading book's pending-intent journal on disk
// before an order mutation leaves, and after its outcome is known.
//
// A save is broker core's locked save: it waits for `journal_lock` and only then serialises the
// journal under the `trading` lock, so of two saves that overlap the later state reaches the disk
// last; the file work runs on the blocking pool with no short lock held, and the lock stays held
// until it ends even if the caller is cancelled. Lock order: `journal_lock`, then `trading`.
//
// Thread safety: callable from any task.
#pragma once

#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <expected>
#include <memory>
#include <string>

namespace fyers_backend::execution {

// Writes the journal as it stands when the save begins to `pending-intents.json` in the
// account's folder (broker core's save, through `fs`). Never changes the in-memory journal: the
// caller decides what its own entry becomes when the save fails. Errors: "Unable to serialize
// Fyers pending intents", "Unable to save Fyers pending intents", "Unable to commit Fyers
// pending intents".
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>>
fyers_save_pending_intents(std::shared_ptr<state::FyersState> state,
                           foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace fyers_backend::execution
