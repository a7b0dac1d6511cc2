/*
 * Drives two long-running coroutines that keep market data in step with the Fyers session. One
 * polls the session and, on each change of generation, loads the catalog, fetches the selected
 * chains and then raises `feed_generation`; the other waits on that signal, a periodic tick or the
 * stop token and fetches the same chains again. Both share the chain selection held in the state,
 * copied under its lock before the first request.
 */
#include "fyers-backend/src/feeds/market_prep.h"

#include "foundation/src/runtime/select.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/market/catalog_load.h"
#include "fyers-backend/src/market/chain_fetch.h"
#include "fyers-backend/src/state/publish.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace fyers_backend::feeds {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

const rt::MonotonicClock& clock_of(const state::FyersState& state) {
  return *state.client->limits->clock;
}

// Every selected chain fetched in order; each failure reported, the next one still fetched.
rt::Task<void> fetch_selected_chains(std::shared_ptr<state::FyersState> state) {
  std::vector<json> selected;
  {
    // The lock covers only the copy and is released before the first `co_await`. A selection
    // changed while the requests run is therefore picked up by the next round, not this one.
    std::lock_guard lock(state->chain_subscriptions_mu);
    selected = state->chain_subscriptions;
  }
  for (auto& subscription : selected) {
    auto fetching = market::fyers_fetch_option_chain(state, std::move(subscription));
    auto fetched = co_await std::move(fetching);
    if (!fetched) state::fyers_report_error(*state, std::move(fetched.error()));
  }
}

// A failed catalog load is reported but does not cut the sequence short: the chains are still
// fetched and the signal still raised. The signal comes last so that whoever it wakes finds the
// new catalog and chains already tried.
rt::Task<void> prepare_sign_in(std::shared_ptr<state::FyersState> state) {
  auto loading = market::fyers_load_catalog(state);
  auto loaded = co_await std::move(loading);
  if (!loaded) state::fyers_report_error(*state, std::move(loaded.error()));
  co_await fetch_selected_chains(state);
  state->feed_generation.notify_all();
}

// The two mutexes are taken one after the other, never nested, and both are free again when the
// event is published.
void disarm_after_lost_session(state::FyersState& state) {
  state.market_feed_live.store(false);
  state.order_feed_live.store(false);
  {
    std::lock_guard lock(state.trading_mu);
    state.trading.synced = false;
  }
  {
    std::lock_guard lock(state.quotes_mu);
    state.quotes.forget_receive_times();
  }
  state::fyers_publish_event(
      state, state::FyersStream::Trading, "sync_status",
      json{{"error", kFyersSessionExpiredText}, {"synced", false}, {"synchronizing", false}});
}

}  // namespace

rt::Task<void> fyers_prepare_market(std::shared_ptr<state::FyersState> state,
                                    FyersSignInReport report) {
  // Zero stands for "no sign-in prepared", which is what keeps a missing session silent until one
  // has been seen.
  std::uint64_t known_generation = 0;
  for (;;) {
    if (state->client->stop.is_cancelled()) co_return;
    auto reading = client::fyers_current_session(state);
    auto session = co_await std::move(reading);
    if (session && session->session_generation != known_generation) {
      // Recorded before the work, so a preparation that fails in part is not repeated each second;
      // only another generation, or a loss followed by a new sign-in, runs it again.
      known_generation = session->session_generation;
      if (report) report(true);
      co_await prepare_sign_in(state);
    } else if (!session && known_generation != 0) {
      known_generation = 0;
      if (report) report(false);
      disarm_after_lost_session(*state);
    }
    auto sleeping =
        client::fyers_sleep_or_stop(state, clock_of(*state).now() + kFyersPreparePeriod);
    if (!co_await std::move(sleeping)) co_return;
  }
}

rt::Task<void> fyers_refresh_option_chain(std::shared_ptr<state::FyersState> state) {
  const auto& stop = state->client->stop;
  rt::Interval ticks(kFyersChainRefreshPeriod, state->client->limits->clock);
  std::uint64_t seen = state->feed_generation.epoch();
  struct Stopped {};
  struct Due {};
  using Woken = std::variant<Stopped, Due>;
  for (;;) {
    if (stop.is_cancelled()) co_return;
    auto stopped = [&stop](rt::Selection<Woken>& s) -> rt::Task<void> {
      co_await stop.cancelled();
      s.finish(Woken(Stopped{}));
    };
    auto tick = [&ticks](rt::Selection<Woken>& s) -> rt::Task<void> {
      co_await ticks.tick();
      s.finish(Woken(Due{}));
    };
    // `seen` is captured by value for this wait. A wait that returns false leaves the selection to
    // the other two branches.
    auto changed = [&state, seen](rt::Selection<Woken>& s) -> rt::Task<void> {
      if (co_await state->feed_generation.wait(seen)) s.finish(Woken(Due{}));
    };
    const Woken woken =
        co_await rt::select_first<Woken>(std::move(stopped), std::move(tick), std::move(changed));
    if (std::holds_alternative<Stopped>(woken)) co_return;
    // Read again before fetching: a signal raised during the fetch then differs from `seen` and
    // wakes the next wait at once.
    seen = state->feed_generation.epoch();
    auto reading = client::fyers_current_session(state);
    if (!co_await std::move(reading)) continue;
    co_await fetch_selected_chains(state);
  }
}

rt::Task<bool> fyers_pause_or_stop(std::shared_ptr<state::FyersState> state) {
  auto sleeping = client::fyers_sleep_or_stop(state, clock_of(*state).now() + kFyersReconnectPause);
  // The sleep yields true when it ran its full length, so the result is inverted to make true mean
  // stop.
  co_return !co_await std::move(sleeping);
}

}  // namespace fyers_backend::feeds
