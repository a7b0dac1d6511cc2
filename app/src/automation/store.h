// app::automation store: the automation document of one broker account, loaded into the shared
// state once per account and rewritten whole after every change of its journal.
//
// The document is <base>/automation/<broker key>/<SHA-256 of the account id>.json (the id's
// bytes as the local API reports them, 64 lower-case hex digits), one compact `Journal`.
//
// Every write works on a copy of the journal: the copy is written to a new ".tmp…" file in the
// document's folder, synced, renamed over the document and the folder synced; only then does
// the copy become the journal in memory and `revision` move on. Any failure of those steps,
// the folder sync included (the rename may then not survive a power cut), answers "Unable to
// save the automation journal" and leaves the journal in memory and `revision` as they were, so
// that nothing is sent on the strength of a record that may not last.
//
// Thread safety: everything runs under the automation state's lock, file work included, so two
// writes never interleave and whoever holds the lock sees the journal that is on disk. The
// load takes the lock itself; the writers expect their caller to hold it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/automation/journal.h"
#include "app/src/automation/state.h"
#include "foundation/src/fs/fs.h"

namespace app::automation {

inline constexpr std::string_view kUnableToOpenJournal = "Unable to open the order journal";
inline constexpr std::string_view kUnreadableDocument =
    "Saved rules or order journal could not be read";
inline constexpr std::string_view kAccountSynchronizing = "The client account is synchronizing";
inline constexpr std::string_view kInvalidRuleDirectory = "Invalid rule directory";
inline constexpr std::string_view kUnableToSaveJournal = "Unable to save the automation journal";

using StoreResult = std::expected<void, std::string>;

// Where the document of `account` under `broker` lives below `base`.
[[nodiscard]] std::filesystem::path automation_document_path(const std::filesystem::path& base,
                                                             BrokerKind broker,
                                                             std::string_view account);

// Loads the document of (broker, account) unless it is the one loaded. Another document first
// disarms, clears `ready` and forgets the loaded one; a missing file is the empty journal
// (nothing is written); then the new one is put in place and `revision` moves on. Errors:
// kUnableToOpenJournal (unreadable file, a folder at its path), kUnreadableDocument (not a
// journal, or too large), with no account loaded afterwards. Takes the lock.
[[nodiscard]] StoreResult load_automation_store(Automation& automation, BrokerKind broker,
                                                std::string_view account,
                                                const std::filesystem::path& base);

// The compact document text.
[[nodiscard]] std::string serialize_journal(const Journal& journal);

// The write step every writer ends with: `change` made on a copy, the copy written (see the top)
// and then kept. Errors: kAccountSynchronizing (no account loaded), kInvalidRuleDirectory (the
// document path has no folder), kUnableToSaveJournal; nothing changes then.
[[nodiscard]] StoreResult persist_journal(
    AutomationState& state, const std::function<void(Journal&)>& change,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

// The write step of new settings: as persist_journal, but the journal is copied without its
// settings (a save replaces them whole, and they are most of the journal) and `next` takes their
// place in the copy; `change` is made on the copy while `state.journal` still holds the old
// settings. Answers the settings replaced, moved out of the journal they belonged to. Errors as
// persist_journal; nothing changes then.
[[nodiscard]] std::expected<Settings, std::string> persist_settings(
    AutomationState& state, Settings next, const std::function<void(Journal&)>& change,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

// Merges what order submission returned into the pending submission of `copy`: its broker ids,
// `unknown` flag and sources, when its plan has the same key and the same orders in the same
// order; otherwise `results` is dropped.
void replace_saved_snapshot(Journal& copy, const Submission& results);

// The journal writers (caller holds the lock).
// queued := none; pending := a new submission of `plan` (no ids, unknown, no sources).
[[nodiscard]] StoreResult persist_new_submission(
    AutomationState& state, const Plan& plan,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
// replace_saved_snapshot with `results`.
[[nodiscard]] StoreResult persist_submission_results(
    AutomationState& state, const Submission& results,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
// The pending submission, if any, marked unknown.
[[nodiscard]] StoreResult persist_unknown_outcome(
    AutomationState& state, foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
// The journal replaced whole by `journal`.
[[nodiscard]] StoreResult persist_tracked_journal(
    AutomationState& state, const Journal& journal,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
// queued := `plan`; the active cycle under `rule_key`, if any, entry-stopped, and with no main
// legs forced to exit exactly when it holds hedge legs.
[[nodiscard]] StoreResult persist_straddle_entry_stop(
    AutomationState& state, const std::optional<Plan>& plan, std::string_view rule_key,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
// The pending submission of `plan`, refused whole before anything was sent, taken back: pending
// := none, and queued := `plan` again when it was the queued continuation (`requeue`). Nothing
// changes when the pending submission is not that plan's.
[[nodiscard]] StoreResult persist_refused_submission(
    AutomationState& state, const Plan& plan, bool requeue,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
// pending := none.
[[nodiscard]] StoreResult persist_cleared_submission(
    AutomationState& state, foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace app::automation
