/*
 * Carries a new master from download to service, and decides after a login whether one is due. A
 * run takes the permit, pins the session generation, downloads the CSV, then stages, commits and
 * swaps it on a blocking worker, and last publishes the outcome. The generation number taken at
 * the start travels with the run and is checked again at the swap, so a session change in between
 * ends the run. Errors travel back as values to one place, which writes the failed progress record
 * and the event.
 */
#include "zerodha-backend/src/market/maintenance.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/log/log.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/market/index.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <malloc.h>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zerodha_backend::market {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace ftime = foundation::time;
using module_events::publish_event;

namespace {

using GenerationResult = std::expected<nlohmann::json, ApiError>;

// Builds the one record shape that the progress route hands out as it stands. A record with
// running false ends a run: complete at 100 percent or error at 0.
nlohmann::json progress(bool running, std::string_view stage, int percent, std::string message) {
  return {{"message", std::move(message)},
          {"percent", percent},
          {"running", running},
          {"stage", std::string(stage)}};
}

// Replaces the whole record under its mutex, so a reader that copies it under the same mutex never
// gets parts of two steps.
void set_progress(const app::ZerodhaState& state, nlohmann::json value) {
  std::lock_guard lk(state.master_progress->mu);
  state.master_progress->value = std::move(value);
}

flog::Field generation_operation() {
  return flog::text("operation", "master_generation");
}
flog::Field maintenance_operation() {
  return flog::text("operation", "master_maintenance");
}

// The generation's own steps after the permit and the session checks.
rt::Task<GenerationResult> run_generation(app::ZerodhaState state, std::uint64_t generation,
                                          rt::watch::Receiver<std::uint64_t> watch) {
  flog::info(kMaintenanceTarget, "Instrument master generation started", {generation_operation()});
  set_progress(state, downloading_master_progress());

  // An early return from here on leaves the progress record at its last step;
  // generate_instrument_master turns the error into the failed record and the event.
  auto downloaded = co_await kite::download_instrument_csv_until_cancelled(*state.kite_client,
                                                                           state.token, watch);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));

  set_progress(state, saving_master_progress());
  // The job runs on another thread and so owns its copy of the state and the CSV text. It is
  // mutable so that the text can be moved on into the activation, which frees it early.
  auto job = [state, csv = std::move(*downloaded),
              generation]() mutable -> std::expected<ActivationResult, ApiError> {
    // An exception becomes a Storage error here, so the caller gets a value either way and its
    // failure steps still run.
    try {
      return parse_and_activate_master(state, std::move(csv), generation);
    } catch (...) {
      return std::unexpected(ApiError::storage("Master save failed"));
    }
  };
  auto activated = co_await rt::spawn_blocking(std::move(job));
  if (!activated) co_return std::unexpected(std::move(activated.error()));

  bool selection_in_place = false;
  {
    // Read after the activation, which has emptied the list if anything was dropped: a selection
    // found then is the seeded default, or one made since. The lock ends with this block, before
    // the events are published.
    std::lock_guard lk(state.subscriptions->mu);
    selection_in_place = !state.subscriptions->value.selections.empty();
  }
  // The list is empty unless the old selections failed to resolve. Each dropped chain gets its own
  // pair of events, so two chains give two empty snapshots and two notifications.
  for (const auto& dropped : activated->dropped) {
    publish_event(state.market_events, "option_chain_snapshot",
                  {{"atm_strike", nullptr},
                   {"expiry", dropped.expiry},
                   {"index", dropped.underlying},
                   {"rows", nlohmann::json::array()}});
    publish_event(
        state.market_events, "notification",
        {{"message", selection_in_place ? "The previous expiry is absent from the new master. A "
                                          "current NIFTY expiry has been selected automatically."
                                        : "The previous expiry is absent from the new master. No "
                                          "current NIFTY expiry is available."}});
  }
  // Raised on every successful run, even with nothing dropped, because the tokens were computed
  // anew against the new rows. Returning true reports the value as modified.
  state.subscription_signal.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });

  const std::uint64_t count = activated->row_count;
  // The hold time is kept in nanoseconds, so 2,500,000 is logged as 2500 microseconds.
  flog::info(kMaintenanceTarget, "Instrument master saved and activated",
             {generation_operation(), flog::number("instruments", count),
              flog::number("lock_hold_us", activated->lock_hold.count() / 1000)});
  // The final record is set before the event goes out, so a client that asks for the progress on
  // receiving the event does not find the saving step.
  set_progress(state, complete_master_progress());
  publish_event(state.market_events, "master_generation", {{"count", count}, {"success", true}});
  co_return nlohmann::json{{"count", count}, {"message", kMasterSaved}, {"success", true}};
}

}  // namespace

nlohmann::json downloading_master_progress() {
  return progress(true, "downloading", 10, "Downloading Kite instrument CSV");
}
nlohmann::json saving_master_progress() {
  return progress(true, "saving", 60, "Validating and saving all instruments");
}
nlohmann::json complete_master_progress() {
  return progress(false, "complete", 100, std::string(kMasterSaved));
}
nlohmann::json failed_master_progress(std::string message) {
  return progress(false, "error", 0, std::move(message));
}

// desired_subscription_tokens works on the set itself, and its result serves here only to report
// an error. With no default selection the list is empty and the set is still computed.
std::expected<app::SubscriptionSet, ApiError> initial_master_subscriptions(
    const std::vector<MasterInstrument>& rows) {
  app::SubscriptionSet set;
  std::vector<SubscriptionSelection> selections;
  // Takes the system clock because no state is passed in; the activation asks the state for the
  // time instead.
  if (auto d = default_nifty_selection(rows, rt::system_clock()->now())) selections.push_back(*d);
  auto computed = desired_subscription_tokens(set, std::move(selections), rows);
  if (!computed) return std::unexpected(std::move(computed.error()));
  return set;
}

std::expected<std::vector<MasterInstrument>, ApiError> load_saved_master(
    const std::filesystem::path& path) {
  auto store = open_instrument_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  auto rows = list_master_instruments(*store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Applies the same test that fills the kept rows in parse_and_activate_master, so a restart
  // loads the same choice of rows that a generation puts into service.
  std::erase_if(*rows, [](const MasterInstrument& r) { return !underlying_of_instrument(r); });
  return rows;
}

// Takes the text by value so that it can free it halfway through. A return before the commit
// leaves the staged rows uncommitted and the running state as it was.
std::expected<ActivationResult, ApiError> parse_and_activate_master(
    const app::ZerodhaState& state, std::string csv, std::uint64_t session_generation) {
  // Slow work first, with no in-memory lock held: parse, validate, fingerprint, and write every
  // row inside a transaction that stays open until the swap. The rows are streamed from the
  // document into the store; the document is then released, and the kept rows and the token
  // map are read back from the staged rows, so that the document and the new master are never
  // held at once.
  if (state.instruments_path.empty()) {
    auto rows = parse_master_csv(csv);  // the document's own errors come first
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::unexpected(ApiError::storage("Instrument store unavailable"));
  }
  std::size_t kept_rows = 0;
  auto staged = StagedMaster::stage_csv(InstrumentStore(state.instruments_path), csv,
                                        [&](const MasterInstrument& r) {
                                          // Uses the same test that fills the kept rows below, so
                                          // the reservation fits and the vector does not regrow.
                                          if (underlying_of_instrument(r)) ++kept_rows;
                                        });
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The fingerprint, the line count and the size must all be taken before the text is released
  // below.
  std::string sha256 = foundation::crypto::sha256_hex(csv);
  // Every row is one line at least, and its texts are bytes of the document: both bound the
  // cache, which is then filled without regrowing.
  const std::size_t lines = std::size_t(std::count(csv.begin(), csv.end(), '\n')) + 1;
  // The line count adds one for a last line without a newline: a header and two rows joined by two
  // newlines count as three lines.
  const std::size_t text_bytes = csv.size();
  // Swapping with a temporary frees the buffer at once, whereas clear() would normally keep its
  // capacity.
  std::string().swap(csv);
  // A document this large sits in the heap (the allocator's threshold for mapping a block
  // rises with each large block freed): its pages go back before the master is built.
  ::malloc_trim(0);

  std::vector<MasterInstrument> kept;
  kept.reserve(kept_rows);
  broker_core::market::InstrumentCache by_token;
  by_token.reserve(lines, text_bytes);
  std::uint64_t row_count = 0;
  // One pass fills both containers. The kept list takes only rows with a canonical underlying,
  // while the token map takes every row, a later one replacing an earlier one with the same token.
  // The row count is therefore that of the stored rows, not the size of either container.
  auto read = staged->read_rows([&](const MasterInstrument& r) {
    ++row_count;
    if (underlying_of_instrument(r)) kept.push_back(r);
    by_token.insert_or_assign(r.instrument_token, r);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!state.kite_session) return std::unexpected(ApiError::unauthorized());

  // The swap: session lock (checked), instrument list, subscription state, market-data state,
  // instrument cache, in the state's lock order.
  auto swap = [&]() -> std::expected<ActivationResult, ApiError> {
    // Started before the two locks below are taken, so the reported time includes the wait for
    // them.
    const auto started = std::chrono::steady_clock::now();
    // The last look at the stop token: past this point the swap runs on to its end or to an error.
    if (state.token.is_cancelled()) return std::unexpected(ApiError::unauthorized());
    std::unique_lock master(state.instruments->mu);
    std::lock_guard subscriptions(state.subscriptions->mu);

    ActivationResult result;
    // Selections are changed on this copy only. The live set is replaced after the commit, so an
    // error in between leaves it untouched.
    app::SubscriptionSet working = state.subscriptions->value;
    auto resolved = desired_subscription_tokens(working, working.selections, kept);
    if (!resolved) {
      // The whole list is dropped together, not one selection at a time, and it is recorded before
      // the next call empties it.
      result.dropped = working.selections;
      auto without = desired_subscription_tokens(working, {}, kept);
      if (!without) return std::unexpected(std::move(without.error()));
    }
    const SystemTime now = app::now_of(state);
    // Covers both a list just dropped and one that was empty before the run. When there is no
    // default either, the new master goes into service without a selection.
    if (working.selections.empty()) {
      if (auto d = default_nifty_selection(kept, now)) {
        auto seeded = desired_subscription_tokens(working, {*d}, kept);
        if (!seeded) return std::unexpected(std::move(seeded.error()));
      }
    }
    MasterGeneration generation{ftime::format_rfc3339(now, ftime::Offset::Utc), sha256, row_count};
    // The last step that returns an error, placed after everything that must be worked out and
    // before anything is installed. Moving an installation step above it could leave memory on the
    // new master and the database on the old one.
    auto committed = staged->commit(generation);
    if (!committed) return std::unexpected(std::move(committed.error()));

    if (state.market_data) {
      std::lock_guard quotes(state.market_data->mu);
      // Quotes gathered under the previous master must not be served beside the new rows.
      state.market_data->quotes.clear();
    }
    {
      std::unique_lock cache(state.instrument_cache->mu);
      // A swap takes constant time however large the map is, and it leaves the old contents in the
      // local variable, to be freed once the locks are gone.
      state.instrument_cache->value.swap(by_token);
    }
    // The revision is raised below while the write lock is still held, so a reader that takes the
    // lock afterwards meets the new rows and the new revision together, and index_for rebuilds.
    state.instruments->value.swap(kept);
    // The tick path's lookup tables follow the new rows.
    if (state.chain) state.chain->master_revision.fetch_add(1, std::memory_order_acq_rel);
    state.subscriptions->value = std::move(working);
    result.row_count = row_count;
    result.lock_hold = std::chrono::steady_clock::now() - started;
    return result;
  };
  // Runs the swap under the session lock if the generation still holds: a download begun under
  // generation 7 is not installed once a new login has made it 8.
  auto outcome = state.kite_session->check_session_generation(session_generation, swap);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The previous master's rows are freed here, outside every lock, and the allocator gives the
  // pages of both masters' working sets back: they were taken on a blocking worker, whose own
  // heap would otherwise keep them for the life of the process.
  kept = {};
  by_token = {};
  ::malloc_trim(0);
  return std::move(*outcome);
}

rt::Task<GenerationResult> generate_instrument_master(app::ZerodhaState state) {
  // Fails at once when another run holds the permit. The permit lives in this coroutine's frame,
  // so it covers the download and the activation and is given back on each way out.
  auto permit = state.master_generation_lock.try_lock();
  if (!permit) co_return std::unexpected(ApiError::sync(std::string(kGenerationRunning)));
  if (!state.kite_session || !state.kite_client) {
    co_return std::unexpected(ApiError::unauthorized());
  }
  auto first = state.kite_session->session_access_token();
  if (!first) co_return std::unexpected(ApiError::unauthorized());
  auto watch = state.kite_session->subscribe_session_watch();
  // Read again after subscribing, because a change between the first read and the subscription
  // could go unseen by the watch. If the first read gave generation 4 and this one gives 5, the
  // run stops here.
  auto second = state.kite_session->session_access_token();
  if (!second || second->generation != first->generation) {
    co_return std::unexpected(ApiError::unauthorized());
  }

  auto result = co_await run_generation(state, first->generation, std::move(watch));
  // Only a run that got past the checks above reports failure here. A refused second trigger
  // returns earlier, so it cannot overwrite the progress of the run that holds the permit.
  if (!result) {
    const std::string text = error::api_error_text(result.error());
    flog::warn(kMaintenanceTarget, "Instrument master generation failed; previous master retained",
               {generation_operation(), flog::display("error", text)});
    set_progress(state, failed_master_progress(text));
    publish_event(state.market_events, "master_generation", {{"success", false}});
  }
  co_return result;
}

rt::JoinHandle<GenerationResult> spawn_master_generation(const app::ZerodhaState& state,
                                                         rt::Executor ex) {
  auto task =
      state.tasks.spawn(base_executor(ex), "master generation", generate_instrument_master(state));
  // None: the back end is stopping; the empty handle's join fails.
  return task ? std::move(*task) : rt::JoinHandle<GenerationResult>();
}

bool master_needs_refresh(const std::optional<MasterGeneration>& generation, SystemTime now) {
  if (!generation) return true;
  auto at = ftime::parse_rfc3339(generation->generated_at);
  if (!at) return true;
  // The answer would be the same without this branch, since a negative age is below the limit; it
  // is there for the warning.
  if (*at > now) {
    flog::warn(kMaintenanceTarget, "Master generation timestamp is in the future",
               {maintenance_operation()});
    return false;
  }
  // The bound is inclusive: 259200 seconds is 3 x 86400, so a master of exactly 72 hours is
  // refreshed and one a second younger is kept.
  return now - *at >= kMasterMaxAge;
}

rt::Task<void> run_master_auto_refresh(app::ZerodhaState state) {
  using ReadResult = std::expected<std::optional<MasterGeneration>, ApiError>;
  auto path = state.instruments_path;
  // Opening and reading the store blocks, so it is done on a worker; the job needs only the path,
  // not the whole state.
  auto job = [path]() -> ReadResult {
    if (path.empty()) return std::unexpected(ApiError::storage("Instrument store unavailable"));
    try {
      return read_master_generation(InstrumentStore(path));
    } catch (...) {
      return std::unexpected(ApiError::storage("Master status failed"));
    }
  };
  ReadResult read = co_await rt::spawn_blocking(std::move(job));
  // A failed read is not taken for a missing master: it starts no download and asks for a retry.
  // Only a read that succeeds and finds no generation, or one that is due, leads to a run.
  if (!read) {
    flog::warn(kMaintenanceTarget, "Unable to read master generation metadata",
               {maintenance_operation()});
    set_progress(state,
                 failed_master_progress("Unable to check the saved master; retry generation."));
    publish_event(state.market_events, "master_generation", {{"success", false}});
    co_return;
  }
  const SystemTime now = app::now_of(state);
  if (!master_needs_refresh(*read, now)) {
    flog::info(kMaintenanceTarget, "Saved master is younger than three days; retained",
               {maintenance_operation()});
    co_return;
  }
  auto generated = co_await generate_instrument_master(state);
  if (generated) co_return;
  const std::string text = error::api_error_text(generated.error());
  // Recognised by comparing with the very error that generate_instrument_master builds, so both
  // places must go on using the same kind and text.
  if (generated.error() == ApiError::sync(std::string(kGenerationRunning))) {
    // The running generation is refreshing the master; this is not a failure.
    flog::info(kMaintenanceTarget,
               "Instrument master generation already running; automatic refresh left to it",
               {maintenance_operation()});
    co_return;
  }
  flog::warn(kMaintenanceTarget, "Automatic master refresh failed",
             {maintenance_operation(), flog::display("error", text)});
  publish_event(
      state.market_events, "notification",
      {{"message", "Automatic master refresh failed: " + text + ". Previous master retained."},
       {"type", "error"}});
}

void spawn_master_auto_refresh(const app::ZerodhaState& state, rt::Executor ex) {
  (void)state.tasks.spawn(base_executor(ex), "master refresh", run_master_auto_refresh(state));
}

// Peels off strands one at a time. A strand directly over the io_context yields that executor; one
// over a type-erased executor may hide a further strand, hence the recursion. An executor of
// another kind is returned as it is.
rt::Executor base_executor(const rt::Executor& ex) {
  using IoExecutor = rt::asio::io_context::executor_type;
  if (const auto* s = ex.target<rt::asio::strand<IoExecutor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<rt::asio::strand<rt::Executor>>()) {
    return base_executor(s->get_inner_executor());
  }
  return ex;
}

}  // namespace zerodha_backend::market
