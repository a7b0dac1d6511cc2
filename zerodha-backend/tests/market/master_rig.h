// A Zerodha state over a fake Kite and a real instruments.sqlite, for the master's tests.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/market/maintenance.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"
#include "zerodha-backend/tests/market/master_test_support.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zerodha_backend::master_testing {

namespace rt = foundation::runtime;
using kite_testing::KiteRig;

// 2026-12-16T03:00:00Z.
inline rt::SystemTime test_now() {
  // The literal is well formed, so the parse result is dereferenced without a check. The same
  // instant comes back as generated_at in the route tests.
  return *foundation::time::parse_rfc3339("2026-12-16T03:00:00Z");
}

// A copy of one market event's name and payload, so a test can keep it after the receiver has
// moved on.
struct Event {
  std::string name;
  nlohmann::json data;
};

// The constructor wires the state to the fake in place of its own session, client, clock and
// executor. Tests then act through serve() and generate() and read the outcome back from events,
// memory or SQLite.
struct MasterRig {
  MasterRig() {
    app::ZerodhaSettings settings;
    settings.data_dir = kite.dir.path() / "data";
    state = app::new_zerodha_state(settings, {}, {}, rt::CancellationToken{});
    // The session and the client share one store, so a login made through the rig is seen by both.
    state.kite_session = kite.store;
    state.kite_client = std::make_shared<const kite::KiteClient>(kite.make_client(kite.store));
    state.clock = clock;
    state.executor = kite.runtime.executor();
    auto store = market::open_instrument_store(state.instruments_path);
    // A constructor cannot use a fatal gtest assertion, so a failed open is recorded and
    // construction goes on.
    if (!store) ADD_FAILURE() << error::api_error_debug(store.error());
    // Subscribing here, before a test can act, lets drain() see the events of the first
    // generation.
    events = state.market_events.subscribe();
  }

  // Serves `text` as Kite's instrument list.
  void serve(std::string text) { kite.fake.set_instruments_csv(std::move(text)); }

  // Runs the generation directly, without the router, and returns its result or error once it has
  // ended.
  std::expected<nlohmann::json, error::ApiError> generate() {
    return kite.run(market::generate_instrument_master(state));
  }

  // Every market event published since the last call.
  std::vector<Event> drain() {
    // Takes what is already queued and does not wait, so a second call straight after the first
    // returns an empty list.
    std::vector<Event> out;
    for (;;) {
      auto e = events.try_recv();
      if (!e) break;
      out.push_back({(*e)->event, (*e)->data});
    }
    return out;
  }

  nlohmann::json progress() const {
    // The value is copied out while the lock is held, so a running generation can update it as
    // soon as this returns.
    std::lock_guard lk(state.master_progress->mu);
    return state.master_progress->value;
  }

  std::vector<app::MasterInstrument> in_memory() const {
    // A shared lock is enough here because the list is only copied.
    std::shared_lock lk(state.instruments->mu);
    return state.instruments->value;
  }

  std::vector<app::MasterInstrument> stored() const {
    // Opens the file by its path rather than using the in-memory list, so a test can compare what
    // was saved with what is served.
    auto rows = market::list_master_instruments(market::InstrumentStore(state.instruments_path));
    if (!rows) ADD_FAILURE() << error::api_error_debug(rows.error());
    // A failed read is already recorded as a test failure. The empty list just lets the test run
    // on.
    return rows ? *rows : std::vector<app::MasterInstrument>{};
  }

  std::optional<market::MasterGeneration> metadata() const {
    auto g = market::read_master_generation(market::InstrumentStore(state.instruments_path));
    if (!g) ADD_FAILURE() << error::api_error_debug(g.error());
    // An empty result without a recorded failure means that the read worked and no generation is
    // stored.
    return g ? *g : std::nullopt;
  }

  app::SubscriptionSet subscriptions() const {
    std::lock_guard lk(state.subscriptions->mu);
    return state.subscriptions->value;
  }

  // Declared first, so it is ready before the other members and destroyed after them. The state
  // uses its store and executor.
  KiteRig kite;
  // The state holds this same clock, so moving it here moves the time the state sees.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(test_now());
  app::ZerodhaState state;
  module_events::EventReceiver events;
};

}  // namespace zerodha_backend::master_testing
