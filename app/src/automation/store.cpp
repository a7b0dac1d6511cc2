/*
 * Loads the journal of one broker account from disk and saves each later change to it. Loading
 * takes the lock itself; the persist functions do not, so their caller must hold it. A change is
 * applied to a copy, the copy is written to the document, and only after a successful write does
 * it become the journal in memory and `revision` move on. A failed write therefore leaves the old
 * journal in force, and without a loaded account nothing is saved.
 */
#include "app/src/automation/store.h"

#include <mutex>
#include <utility>

#include "foundation/src/crypto/crypto.h"
#include "platform/paths.h"

namespace app::automation {

namespace ffs = foundation::fs;

std::filesystem::path automation_document_path(const std::filesystem::path& base, BrokerKind broker,
                                               std::string_view account) {
  // The hash gives a file name of fixed length, whatever characters the account holds, and the
  // broker folder keeps equal account names of two brokers apart.
  return base / "automation" / std::string(quennovar_backend::adapters::broker_key(broker)) /
         (foundation::crypto::sha256_hex(account) + ".json");
}

StoreResult load_automation_store(Automation& automation, BrokerKind broker,
                                  std::string_view account, const std::filesystem::path& base) {
  std::lock_guard lk(automation.mu);
  AutomationState& s = automation.state;
  // Loading the same account again returns before the disarm below, so repeated calls keep the
  // armed session and the journal.
  if (s.account && s.broker == broker && *s.account == account) return {};

  // The old account is dropped before the read, so a failed load leaves no account and every
  // persist call is refused until a load succeeds.
  disarm(s, kOtherDocument, false);
  s.ready = false;
  s.account.reset();
  s.document_path.clear();

  auto path = automation_document_path(base, broker, account);
  // Stays default when the document does not exist yet, which counts as a successful load.
  Journal journal;
  auto bytes = ffs::read_file(path, kMaxJournalBytes);
  if (bytes) {
    auto read = read_journal(*bytes);
    if (!read) return std::unexpected(std::string(kUnreadableDocument));
    journal = std::move(*read);
  } else if (bytes.error().code == ffs::Error::Code::kTooLarge) {
    return std::unexpected(std::string(kUnreadableDocument));
  } else if (bytes.error().code != ffs::Error::Code::kNotFound) {
    return std::unexpected(std::string(kUnableToOpenJournal));
  }

  s.account.emplace(account);
  s.broker = broker;
  s.document_path = std::move(path);
  s.journal = std::move(journal);
  ++s.revision;
  return {};
}

std::string serialize_journal(const Journal& journal) {
  return journal_text(journal);
}

namespace {

// Writes `copy` (see the top) and on success swaps it with the journal in memory: `copy` then
// holds the journal it replaced.
StoreResult write_and_keep(AutomationState& state, Journal& copy, ffs::FileSystem& fs) {
  const std::string bytes = serialize_journal(copy);

  const auto folder = state.document_path.parent_path();
  if (folder.empty()) return std::unexpected(std::string(kInvalidRuleDirectory));
  if (!platform::create_private_folders(folder)) {
    return std::unexpected(std::string(kUnableToSaveJournal));
  }
  const ffs::ReplaceOptions options{
      .side = ffs::SideName::unique(".tmp"), .create_parents = false, .permissions = 0600};
  // Every failure counts, the folder sync included: a submission is recorded here before its
  // orders go out, and a rename that a power cut can undo would lose it.
  if (auto done = ffs::replace_file(state.document_path, bytes, options, fs); !done) {
    return std::unexpected(std::string(kUnableToSaveJournal));
  }
  // The swap comes after the write so that memory never runs ahead of the disk, and it leaves the
  // old journal in `copy` for `persist_settings`.
  std::swap(state.journal, copy);
  ++state.revision;
  return {};
}

// A copy of every member of `journal` but its settings, which stay default; `journal` is left as
// it was. The settings step aside rather than each other member being named, so that a member
// added later is copied too.
Journal copy_without_settings(Journal& journal) {
  Settings settings = std::move(journal.settings);
  // The settings go back also when the copy throws (out of memory): the journal stays whole.
  struct PutBack {
    Journal& journal;
    Settings& settings;
    ~PutBack() { journal.settings = std::move(settings); }
  } put_back{journal, settings};
  // The copy is built before `put_back` is destroyed, so it is taken while the settings are away.
  return Journal(journal);
}

}  // namespace

StoreResult persist_journal(AutomationState& state, const std::function<void(Journal&)>& change,
                            ffs::FileSystem& fs) {
  if (!state.account) return std::unexpected(std::string(kAccountSynchronizing));
  Journal copy = state.journal;
  change(copy);
  return write_and_keep(state, copy, fs);
}

std::expected<Settings, std::string> persist_settings(AutomationState& state, Settings next,
                                                      const std::function<void(Journal&)>& change,
                                                      ffs::FileSystem& fs) {
  if (!state.account) return std::unexpected(std::string(kAccountSynchronizing));
  Journal copy = copy_without_settings(state.journal);
  copy.settings = std::move(next);
  change(copy);
  if (auto written = write_and_keep(state, copy, fs); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // After the swap `copy` is the replaced journal, so these are the previous settings, not `next`.
  return std::move(copy.settings);
}

void replace_saved_snapshot(Journal& copy, const Submission& results) {
  if (!copy.pending) return;
  Submission& pending = *copy.pending;
  // Results for another plan leave the pending submission alone, though
  // `persist_submission_results` still writes the journal and moves `revision` on.
  if (pending.plan.key != results.plan.key || pending.plan.orders != results.plan.orders) return;
  pending.pending = results.pending;
  pending.sources = results.sources;
}

StoreResult persist_new_submission(AutomationState& state, const Plan& plan, ffs::FileSystem& fs) {
  return persist_journal(
      state,
      [&](Journal& j) {
        // The continuation goes in the same write that records the submission, so a restart cannot
        // find the plan both queued and pending.
        j.queued.reset();
        Submission submission;
        submission.plan = plan;
        j.pending = std::move(submission);
      },
      fs);
}

StoreResult persist_submission_results(AutomationState& state, const Submission& results,
                                       ffs::FileSystem& fs) {
  return persist_journal(
      state, [&](Journal& j) { replace_saved_snapshot(j, results); }, fs);
}

StoreResult persist_unknown_outcome(AutomationState& state, ffs::FileSystem& fs) {
  return persist_journal(
      state,
      [](Journal& j) {
        if (j.pending) j.pending->pending.unknown = true;
      },
      fs);
}

StoreResult persist_tracked_journal(AutomationState& state, const Journal& journal,
                                    ffs::FileSystem& fs) {
  // Replaces the whole journal, settings included, so `journal` must start from the current one or
  // newer changes are lost.
  return persist_journal(
      state, [&](Journal& j) { j = journal; }, fs);
}

StoreResult persist_straddle_entry_stop(AutomationState& state, const std::optional<Plan>& plan,
                                        std::string_view rule_key, ffs::FileSystem& fs) {
  return persist_journal(
      state,
      [&](Journal& j) {
        j.queued = plan;
        const auto it = j.cycles.active.find(std::string(rule_key));
        if (it == j.cycles.active.end()) return;
        Cycle& cycle = it->second;
        cycle.entry_stopped = true;
        // With `main` empty, two hedges give true and none gives false; with `main` filled the
        // flag keeps its value.
        if (cycle.main.empty()) cycle.force_exit = !cycle.hedges.empty();
      },
      fs);
}

StoreResult persist_refused_submission(AutomationState& state, const Plan& plan, bool requeue,
                                       ffs::FileSystem& fs) {
  return persist_journal(
      state,
      [&](Journal& j) {
        // The plan must still be the pending one, by key and orders, or a later submission would
        // be cleared in its place.
        if (!j.pending || j.pending->plan.key != plan.key ||
            j.pending->plan.orders != plan.orders) {
          return;
        }
        j.pending.reset();
        // Without `requeue` the queue is left as it is, not emptied.
        if (requeue) j.queued = plan;
      },
      fs);
}

StoreResult persist_cleared_submission(AutomationState& state, ffs::FileSystem& fs) {
  return persist_journal(
      state, [](Journal& j) { j.pending.reset(); }, fs);
}

}  // namespace app::automation
