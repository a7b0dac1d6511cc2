// A Dhan back end started for real in a temporary data folder, with a manual wall clock.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/lib/start.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/server.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/dhan/fake_dhan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dhan_backend::tests {

namespace fs = std::filesystem;
namespace rt = foundation::runtime;
using namespace std::chrono_literals;

inline constexpr std::string_view kClientId = "1000000001";
inline constexpr std::string_view kSetupKey = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

using StartResult = std::expected<lib::DhanBrokerRuntime, std::string>;

// An instant written as RFC 3339 UTC ("2027-01-20T04:00:00Z").
inline rt::SystemTime at(std::string_view utc) {
  return foundation::time::parse_rfc3339(utc).value();
}

class DhanRig : public ::testing::Test {
 public:
  DhanRig()
      : root_(fs::temp_directory_path() /
              ("dhan-rig-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~DhanRig() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Every endpoint a loopback listener that never answers: the connect task's first login waits
  // until the stop, so it changes nothing a test looks at, and no test reaches Dhan's hosts.
  lib::DhanSettings settings() const {
    auto s =
        lib::dhan_config_from_credentials(kClientId, "123456", kSetupKey, root_ / "dhan").value();
    const std::string local = "http://127.0.0.1:" + std::to_string(silent_.port());
    s.login_url = local + "/app/generateAccessToken";
    s.rest_base_url = local + "/v2";
    s.scrip_master_url = local + "/api-data/api-scrip-master-detailed.csv";
    s.order_update_url = "ws://127.0.0.1:" + std::to_string(silent_.port()) + "/order-feed";
    s.market_feed_url = "ws://127.0.0.1:" + std::to_string(silent_.port());
    return s;
  }
  fs::path account_dir() const { return root_ / "dhan" / "accounts" / std::string(kClientId); }

  void write_file(const fs::path& path, std::string_view bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void write_catalog(const std::vector<catalog::Instrument>& records) const {
    write_file(catalog::dhan_catalog_path(account_dir()),
               catalog::dhan_serialize_instruments(records));
  }

  lib::DhanStartOptions options() const {
    lib::DhanStartOptions o;
    o.clock = clock_;
    return o;
  }
  StartResult start(lib::DhanStartOptions o) {
    return runtime_.block_on(lib::start_dhan_backend(
        settings(), broker_core::limiter::RateLimiter(front_token_), nullptr, std::move(o)));
  }
  StartResult start() { return start(options()); }

  broker_core::runtime::StopReport stop(lib::DhanBrokerRuntime runtime) {
    return runtime_.block_on(broker_core::runtime::stop_backend(std::move(runtime)));
  }

  fs::path root_;
  std::shared_ptr<rt::ManualClock> clock_ =
      std::make_shared<rt::ManualClock>(at("2027-01-20T04:00:00Z"));
  rt::CancellationToken front_token_;
  rt::Runtime runtime_{3};
  foundation::net::Listener silent_ =
      foundation::net::Listener::bind(runtime_.executor(), "127.0.0.1", 0).value();
};

// True once `f` holds, polled on real time; false after `limit`.
inline bool eventually(const std::function<bool()>& f,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Moves `clock` by `step` until `f` holds, giving each move `settle` to take effect; false after
// `moves` moves. A task that reads the clock when its sleep begins sleeps through a move made
// before that, and the other tasks sleeping on the same clock (feeds, limiter) leave no count of
// sleepers to wait for, so the move is made again.
inline bool advance_until(rt::ManualMonotonicClock& clock, std::chrono::milliseconds step,
                          const std::function<bool()>& f, int moves,
                          std::chrono::milliseconds settle) {
  for (int i = 0; i < moves; ++i) {
    clock.advance(step);
    if (eventually(f, settle)) return true;
  }
  return false;
}

// Installs `records` as the state's catalog, as a refresh would.
inline void install_catalog(const lib::DhanState& state, std::vector<catalog::Instrument> records) {
  lib::dhan_install_catalog(state,
                            std::make_shared<const lib::DhanInstalledCatalog>(std::move(records)));
}

// One request through the started back end's router: its status and its JSON body (the test
// fails when the body is not JSON or not labelled so).
struct RouteReply {
  int status = 0;
  nlohmann::json body;
};
inline RouteReply route_call(rt::Runtime& runtime, const lib::DhanBrokerRuntime& backend,
                             std::string method, std::string target, std::string body = {}) {
  foundation::net::Request request(std::move(method), std::move(target));
  request.body = std::move(body);
  auto response = runtime.block_on(backend.router(std::move(request)));
  auto parsed = foundation::json::parse(response.body);
  EXPECT_TRUE(parsed) << response.body;
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  return RouteReply{response.status, parsed ? *parsed : nlohmann::json()};
}

// A back end over the fake Dhan (its default account, the rig's wall clock for the TOTP check and
// the token expiry) with a manual monotonic clock: the connect task runs its first pass and then
// waits for the test to move the clock 30 s.
class DhanFakeRig : public DhanRig {
 public:
  lib::DhanSettings fake_settings(std::string_view pin = "123456") const {
    auto s = lib::dhan_config_from_credentials(fake_.account().client_id, pin,
                                               fake_.account().totp_secret, root_ / "dhan")
                 .value();
    s.login_url = fake_.login_url();
    s.rest_base_url = fake_.rest_base_url();
    s.scrip_master_url = fake_.scrip_master_url();
    const std::string silent = "ws://127.0.0.1:" + std::to_string(silent_.port());
    s.order_update_url = feeds_at_fake_ ? fake_.order_feed_url() : silent;
    s.market_feed_url = feeds_at_fake_ ? fake_.market_feed_url() : silent;
    return s;
  }
  lib::DhanStartOptions fake_options() const {
    auto o = options();
    o.monotonic_clock = monotonic_;
    return o;
  }
  StartResult start_over_fake(std::string_view pin = "123456") {
    auto settings = fake_settings(pin);
    auto options = fake_options();
    if (adjust_start_) adjust_start_(settings, options);
    return runtime_.block_on(lib::start_dhan_backend(
        std::move(settings), broker_core::limiter::RateLimiter(front_token_, monotonic_),
        [this](bool ok) {
          std::lock_guard lock(mu_);
          sign_ins_.push_back(ok);
        },
        std::move(options)));
  }
  std::vector<bool> sign_ins() const {
    std::lock_guard lock(mu_);
    return sign_ins_;
  }

  std::shared_ptr<rt::ManualMonotonicClock> monotonic_ =
      std::make_shared<rt::ManualMonotonicClock>();
  // False: both feeds are pointed at a listener that never answers the upgrade.
  bool feeds_at_fake_ = true;
  // Changes a test makes to what `start_over_fake` starts with.
  std::function<void(lib::DhanSettings&, lib::DhanStartOptions&)> adjust_start_;
  testing::fakes::dhan::FakeDhan fake_{[this] {
    testing::fakes::dhan::FakeDhanOptions o;
    o.clock = clock_;
    return o;
  }()};
  mutable std::mutex mu_;
  std::vector<bool> sign_ins_;
};

}  // namespace dhan_backend::tests
