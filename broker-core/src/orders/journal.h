// The pending-intent journal: every order that has been, or is about to be, sent to the broker
// and whose outcome is not settled, keyed by its correlation id, with the exact request body that
// went out. It lives in the back end's trading book and in the file `pending-intents.json` of the
// account's data folder, so that an unsettled order survives a restart and keeps the trading gate
// closed until a reconciliation or the user's review settles it.
//
// The file is one compact JSON object: member names are the correlation ids, member values the
// request bodies, members of every object in ascending byte order of their names; an empty
// journal is `{}`. While a save runs the bytes go to `pending-intents.pending` beside it, which is
// never read.
//
// Broker-neutral: each back end passes its own account folder and its display name, which the
// texts carry ("Dhan pending intent journal cannot be read").
//
// A save reaches the disk before it returns: the side file is synced, renamed over the journal
// and the folder synced, so after a power cut the file holds the old journal or the new one,
// never an empty or stale mix. Two saves of one folder must not overlap (the side name is
// fixed); each back end serialises them with its journal lock.
#pragma once

#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace broker_core::orders {

// Correlation id -> request body, ordered by the bytes of the id (std::string compares as
// unsigned bytes).
using PendingIntentJournal = std::map<std::string, nlohmann::json, std::less<>>;

inline constexpr std::string_view kPendingIntentsFileName = "pending-intents.json";

// `pending-intents.json` in the account's data folder.
[[nodiscard]] std::filesystem::path pending_intents_path(
    const std::filesystem::path& account_folder);

// "<broker> pending intent journal cannot be read": the file exists and could not be read.
[[nodiscard]] std::string journal_cannot_be_read_text(std::string_view broker);
// "<broker> pending intent journal is unreadable. Review your <broker> order book before
// restoring this file.": the bytes are not one JSON object.
[[nodiscard]] std::string journal_unreadable_text(std::string_view broker);

// Reads the journal at start. A missing file is the empty journal; any other read failure, and
// bytes that are not one JSON object (an array, broken JSON, invalid UTF-8, a repeated member),
// fail with the texts above, and the back end does not start. Every member becomes an entry, its
// value taken as it is. Blocking file work: call it where blocking is allowed (the start does,
// before it serves requests).
[[nodiscard]] std::expected<PendingIntentJournal, std::string> load_pending_intents(
    const std::filesystem::path& account_folder, std::string_view broker);

// An entry's body may also be held as its text, written once by the writer's rules (a
// foundation/json embedded record, embed_record_text): it is saved as those bytes, so a back end
// that sends the same text journals exactly what it sent without writing the body twice.

// The journal as the file holds it: compact, members in ascending byte order.
[[nodiscard]] std::string serialize_pending_intents(const PendingIntentJournal& journal);

// "Unable to serialize <broker> pending intents": the journal does not read back as itself (a
// text that is not UTF-8, a number that is not finite), so the file would not say what was sent.
[[nodiscard]] std::string journal_serialize_failed_text(std::string_view broker);
// "Unable to save <broker> pending intents": the side file could not be created, written, synced
// or closed; the journal file is unchanged.
[[nodiscard]] std::string journal_save_failed_text(std::string_view broker);
// "Unable to commit <broker> pending intents": the rename or the folder sync failed; the journal
// file holds the old journal (rename) or the new one without the assurance that it survives a
// power cut (folder sync).
[[nodiscard]] std::string journal_commit_failed_text(std::string_view broker);

// The journal's bytes as serialize_pending_intents writes them, or journal_serialize_failed_text
// when they would not read back as the journal (a text that is not UTF-8, a number that is not
// finite, nesting the reader refuses). In memory only: a back end runs it under its trading lock.
[[nodiscard]] std::expected<std::string, std::string> serialize_pending_intents_checked(
    const PendingIntentJournal& journal, std::string_view broker);

// Writes `journal` to `pending-intents.json` in the account's folder through `fs`'s atomic
// replacement (side file `pending-intents.pending`), failing with one of the three texts above;
// the operating system's reason is not part of the text. Never changes `journal`. Blocking file
// work: run it on the blocking pool.
[[nodiscard]] std::expected<void, std::string> save_pending_intents(
    const std::filesystem::path& account_folder, std::string_view broker,
    const PendingIntentJournal& journal,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace broker_core::orders

namespace broker_core::orders {

// The journal as it stands now, serialised by the caller under its trading lock with
// serialize_pending_intents_checked.
using PendingIntentsSnapshot = std::function<std::expected<std::string, std::string>()>;

// One save of a running back end: waits for `write_lock` (the back end's journal write lock),
// then takes `snapshot()` and, unless it failed (its text is the result), writes the bytes as
// save_pending_intents does, on the blocking pool; yields that function's texts. The snapshot is
// taken only once the lock is held, so saves reach the disk in the order they took the lock and
// the file never goes back to an older journal. The lock
// stays held until the file work has ended, also when the awaiting task is cancelled meanwhile
// (the work runs on to its end on the pool), so two saves of one folder never overlap. `fs` must
// outlive the file work.
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>>
save_pending_intents_locked(std::filesystem::path account_folder, std::string broker,
                            PendingIntentsSnapshot snapshot,
                            foundation::runtime::AsyncMutex& write_lock,
                            foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

// "Invalid reviewed <broker> correlation ID".
[[nodiscard]] std::string invalid_reviewed_id_text(std::string_view broker);

// The correlation ids the user reviewed before clearing the uncertain-order hold (the
// `reviewed_correlations` array of the request), as texts in array order; an empty array gives an
// empty list. Error: invalid_reviewed_id_text when an element is not a JSON string, or when
// `reviewed` is not an array.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> reviewed_correlation_ids(
    const nlohmann::json& reviewed, std::string_view broker);

// "The <broker> uncertain order hold changed. Refresh and review the new orders before clearing
// it.": the hold holds an id the user has not reviewed.
[[nodiscard]] std::string hold_changed_text(std::string_view broker);

// Whether the user's review covers the hold: every id of `held` (the journal's ids of unknown
// outcome) is among `reviewed`; reviewed ids beyond the hold are ignored, and an empty hold is
// covered by any review, none included.
[[nodiscard]] bool review_covers_hold(std::span<const std::string> held,
                                      std::span<const std::string> reviewed);

}  // namespace broker_core::orders
