// A Fyers back-end state built over the fake Fyers, with manual clocks (wall and monotonic), a
// temporary account folder and a task group of its own; a stored session and an installed
// catalog on request. Later tests grow it with the start, the routes and the feeds.
#pragma once

#include "fyers-backend/src/lib/settings.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/state/state.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fyers_test {

namespace rt = foundation::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fyers_backend::market::Instrument;
using fyers_backend::state::FyersClient;
using fyers_backend::state::FyersSession;
using fyers_backend::state::FyersState;
using testing::fakes::fyers::FakeFyers;
using testing_support::eventually;

inline constexpr std::string_view kTestAccessToken = "test-access-token";

// A cached order record as the book holds it.
inline broker_core::orders::SharedJson shared(nlohmann::json record) {
  return std::make_shared<const nlohmann::json>(std::move(record));
}

// The order cache of an object of id -> record.
inline broker_core::orders::OrderCache cache_of(const nlohmann::json& orders) {
  broker_core::orders::OrderCache out;
  for (const auto& [id, record] : orders.items()) out.emplace(id, shared(record));
  return out;
}

inline rt::SystemTime at(std::string_view text) {
  return *foundation::time::parse_rfc3339(text);
}

// An option record of the catalog: `token`, underlying, expiry and strike as given.
inline Instrument option_record(std::uint32_t token, std::string underlying, std::string expiry,
                                double strike, std::string option = "CE") {
  Instrument r;
  r.token = token;
  r.security = token;
  r.segment = "NSE_FO";
  r.exchange = "NFO";
  r.symbol = "NSE:" + underlying + std::to_string(token) + option;
  r.underlying = std::move(underlying);
  r.kind = "OPT";
  r.expiry = std::move(expiry);
  r.strike = strike;
  r.option = std::move(option);
  r.lot = 75;
  r.tick = 0.05;
  r.fy_token = "1011" + std::to_string(token);
  return r;
}

class FyersRig : public ::testing::Test {
 protected:
  FyersRig()
      : wall_(std::make_shared<rt::ManualClock>(at("2026-03-05T04:00:00+00:00"))),
        steady_(std::make_shared<rt::ManualMonotonicClock>()),
        limiter_(front_door_, steady_) {
    fs::create_directories(account_dir());
    auto client = fyers_backend::state::build_fyers_client(settings(), limiter_, stop_, steady_);
    if (!client) {
      ADD_FAILURE() << client.error();
      return;
    }
    auto store = broker_core::charts::open_chart_store(dir_.path() / "charts.sqlite", wall_);
    if (!store) {
      ADD_FAILURE() << store.error().text();
      return;
    }
    state_ = fyers_backend::state::new_fyers_state(fyers_backend::state::FyersStateParts(
        std::move(*client), std::move(*store), broker_core::events::new_module_channel(),
        broker_core::events::new_module_channel(),
        broker_core::orders::MutationTasks(tasks_, stop_, 1s), wall_));
  }
  // The back end's tasks (reconciliations among them) are aborted and let end before the runtime
  // goes: one still holding a channel at exit is a leak.
  ~FyersRig() override {
    stop_.cancel();
    tasks_.abort_all();
    (void)testing_support::eventually([this] { return tasks_.size() == 0; },
                                      std::chrono::milliseconds(5000));
  }

  [[nodiscard]] fs::path account_dir() const {
    return dir_.path() / "accounts" / fake_.account().client_id;
  }

  // The settings of a run against the fake.
  fyers_backend::lib::FyersSettings settings() const {
    fyers_backend::lib::FyersSettings s;
    s.app_id = fake_.account().app_id;
    s.app_secret = "test-app-secret";
    s.client_id = fake_.account().client_id;
    s.redirect_uri = "http://127.0.0.1:3000/api/auth/fyers/callback";
    s.account_dir = account_dir();
    s.rest_base_url = fake_.api_url();
    s.data_base_url = fake_.data_url();
    s.symbol_details_base_url = fake_.base_url() + "/sym_details";
    s.market_socket_url = fake_.ws_url("/hsm/v1-5/prod");
    s.order_socket_url = fake_.ws_url("/trade/v3");
    // Short enough for the tests of a stalled Fyers.
    s.timeouts = fyers_backend::lib::FyersTimeouts{2s, 2s};
    return s;
  }

  FyersState& state() { return *state_; }
  FyersClient& client() { return *state_->client; }

  // A session the fake accepts, valid for eight hours of the wall clock; yields its generation.
  std::uint64_t store_session(std::string token = std::string(kTestAccessToken)) {
    fake_.accept_access_token(token);
    const auto generation = fyers_backend::state::fyers_next_session_generation();
    rt_.block_on(fyers_backend::state::fyers_store_session(
        state_->client, FyersSession(std::move(token), "test-hsm-key",
                                     nlohmann::json{{"fy_id", fake_.account().client_id}},
                                     generation, wall_->now() + 8h)));
    return generation;
  }

  void install_catalog(std::vector<Instrument> records) {
    fyers_backend::state::fyers_install_catalog(
        *state_, fyers_backend::state::fyers_build_catalog(std::move(records)));
    state_->catalog_ready.store(true);
  }

  // The pending-intent journal in memory, as one JSON object.
  nlohmann::json journal_json() {
    std::lock_guard lock(state_->trading_mu);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, entry] : state_->trading.pending_intents) out[id] = entry;
    return out;
  }

  testing_support::TempDir dir_;
  FakeFyers fake_;
  rt::Runtime rt_{2};
  std::shared_ptr<rt::ManualClock> wall_;
  std::shared_ptr<rt::ManualMonotonicClock> steady_;
  rt::CancellationToken front_door_;
  rt::CancellationToken stop_;
  broker_core::limiter::RateLimiter limiter_;
  rt::TaskGroup tasks_;
  std::shared_ptr<FyersState> state_;
};

}  // namespace fyers_test
