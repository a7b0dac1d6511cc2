/*
 * Settles orders already sent. Pending orders missing from the order book are looked up in their
 * own history, and once all are terminal the submission is matched with fresh positions and
 * written to the journal. The steps hand their results on through the `Pass`: the lookup completes
 * `orders`, the completion check then sets `completed` and `positions`, and the tracking step
 * reads all three, so they must run in that order. The first two may wait on the local API and so
 * hold no lock meanwhile; the last takes no lock itself although it changes the shared state.
 */
#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "app/src/automation/commands.h"
#include "app/src/automation/local_api.h"
#include "app/src/automation/order_reports.h"
#include "app/src/automation/runtime_loop.h"
#include "app/src/automation/runtime_pass.h"
#include "app/src/automation/store.h"
#include "app/src/automation/tracking.h"
#include "foundation/src/json/members.h"

namespace app::automation {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

bool book_has_id(const json& book, const std::string& id) {
  return std::any_of(book.begin(), book.end(),
                     [&](const json& record) { return order_record_id(record) == id; });
}

// Only ids of this form go into a request path: anything else could name another route.
bool requestable_order_id(std::string_view id) {
  // The emptiness test is needed because `all_of` is true for an empty range. "24-a1" passes,
  // "24/a1" does not.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The records of a history reply: its `data` when an array, else `data.data` when an array.
const json* history_records(const json& reply) {
  const json* data = foundation::json::find_member(reply, "data");
  if (!data) return nullptr;
  if (data->is_array()) return data;
  if (data->is_object()) {
    const json* inner = foundation::json::find_member(*data, "data");
    if (inner && inner->is_array()) return inner;
  }
  return nullptr;
}

// The newest terminal record of `id` in a history (searched from its last element).
std::optional<json> newest_terminal_record(const json& records, const std::string& id) {
  // A later record that is not terminal is passed over, so an earlier terminal one still counts.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (is_terminal_order_status(*it) && order_record_id(*it) == id) return *it;
  }
  return std::nullopt;
}

// The span points into `book`: appending to the book afterwards may leave it dangling. A `book`
// that is not an array throws.
std::span<const json> records_of(const json& book) {
  return book.get_ref<const json::array_t&>();
}

bool is_entry_stage(const Effect& effect) {
  return std::holds_alternative<Effect::EntryMain>(effect.value) ||
         std::holds_alternative<Effect::EntryHedges>(effect.value);
}

}  // namespace

rt::Task<void> look_up_missing_orders(LoopState& loop, Pass& pass) {
  if (!pass.pending || !pass.orders) co_return;
  const Pending& pending = pass.pending->pending;
  // An outcome already unknown waits for the user's review; nothing here can change that.
  if (pending.unknown) co_return;
  // Forgets ids of earlier submissions, so the attempt counts kept here belong to the current one.
  std::erase_if(loop.history_cache, [&](const auto& entry) {
    return std::find(pending.ids.begin(), pending.ids.end(), entry.first) == pending.ids.end();
  });
  for (const std::string& id : pending.ids) {
    if (book_has_id(*pass.orders, id)) continue;
    OrderHistoryEntry& entry = loop.history_cache[id];  // stays valid: no other entry is added
    const rt::TimePoint now = loop.clock->now();
    // The first lookup runs at once. The elapsed time is cut to whole seconds before the
    // comparison, so a retry never comes early.
    if (!entry.requested ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *entry.requested) >= kHistoryRetry) {
      // Stamped before the wait, so the retry interval runs from the start of the request.
      entry.requested = now;
      std::optional<json> found;
      if (requestable_order_id(id)) {
        const std::string path = std::string(kOrderBookPath) + "/" + id + "/history";
        auto reply = co_await local_api_get_json(loop.api, path);
        if (reply) {
          if (const json* records = history_records(*reply)) {
            found = newest_terminal_record(*records, id);
          }
        }
      }
      // A failed request, an id unfit for a path and a history without a terminal record all end
      // here alike: no record, one attempt used.
      entry.record = std::move(found);
      if (entry.attempts < 255) ++entry.attempts;
    }
    if (entry.record) {
      // Added to the pass's own book, so the later steps find the order as if the broker's list
      // had held it.
      pass.orders->push_back(*entry.record);
    } else if (entry.attempts >= kHistoryAttempts) {
      // Taken only now, after the request has finished, so the lock is never held across a
      // `co_await`.
      std::lock_guard lk(loop.automation->mu);
      AutomationState& state = loop.automation->state;
      disarm(state, kUnknownOutcomeReason, false);
      (void)persist_unknown_outcome(state);
    }
  }
}

// False means only that the positions could not be fetched. True also covers having nothing to
// settle; `pass.completed` tells the two apart.
rt::Task<bool> check_completion(LoopState& loop, Pass& pass) {
  if (!pass.pending || !pass.orders || pass.pending->pending.unknown) co_return true;
  const Pending& pending = pass.pending->pending;
  // A submission without ids has nothing to wait for and goes straight on to be settled.
  if (!pending.ids.empty() && !all_pending_orders_terminal(pending, records_of(*pass.orders)))
    co_return true;
  pass.completed = pass.pending;
  // Fetched after the orders were seen terminal: positions read earlier could lack the last fills.
  auto fresh = co_await fetch_synced_positions(loop.api, pass.account, true);
  if (!fresh) co_return false;
  pass.positions = std::move(*fresh);
  co_return true;
}

void track_completed(const LoopState& loop, const Pass& pass, AutomationState& state,
                     const PriceState& prices) {
  const Submission& done = *pass.completed;
  const std::optional<Submission>& pending = state.journal.pending;
  // The journal moved on while the pass waited (cleared, replaced, marked unknown).
  if (!pending || pending->pending.unknown || pending->pending.ids != done.pending.ids) return;
  const std::span<const json> book = records_of(*pass.orders);

  // Tracking works on a copy, so an error or a failed write does not leave the live journal half
  // changed.
  Journal copy = state.journal;
  auto tracked = track_submissions(copy, done, book, pass.positions, prices, *loop.clock);
  if (!tracked) {
    // The start of the error text decides: "Waiting" keeps the submission pending and the engine
    // armed, while any other error disarms.
    if (tracked.error().starts_with("Waiting")) {
      state.reason = tracked.error();
      return;
    }
    disarm(state, tracked.error());
    (void)persist_unknown_outcome(state);
    // Set last, so the tracking error is the reason shown whatever the two calls above wrote.
    state.reason = tracked.error();
    return;
  }
  if (auto written = persist_tracked_journal(state, copy); !written) {
    set_not_ready(state, written.error());
    return;
  }
  // The note on why nothing was sent is used up here, and counts only if it has this plan's key
  // and no order id was obtained.
  std::optional<UnsentSubmission> unsent = std::exchange(state.unsent, std::nullopt);
  if (unsent && (unsent->key != done.plan.key || !done.pending.ids.empty())) unsent.reset();

  const auto fills = parse_order_report(done, book);
  const bool filled = std::any_of(fills.begin(), fills.end(),
                                  [](const FillSummary& f) { return f.filled_quantity != 0; });
  // An entry stage may end without a fill and stay armed, provided its cycle is still active in
  // the journal after tracking.
  const bool entry_stage =
      is_entry_stage(done.plan.effect) && state.journal.cycles.active.contains(done.plan.key);
  if (!filled && !entry_stage) {
    if (unsent && unsent->why == NotSent::UnbuildableOrder) {
      disarm(state, kUnbuildableNotice);
    } else if (unsent && unsent->why == NotSent::TooManyOrders) {
      disarm(state, kTooManyOrdersNotice);
    } else {
      disarm(state, kNoFillNotice);
    }
    return;
  }
  // The journal is already up to date here; without a session there is just no armed memory to
  // adjust.
  if (!state.session) return;
  match_pending_orders_to_positions(*state.session, done.plan, pass.positions);
  if (*tracked) remember_short_fo_positions(*state.session, done.plan.key, pass.positions);
}

}  // namespace app::automation
