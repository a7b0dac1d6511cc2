// A Kotak back end started for real in a temporary data folder, with an injected clock, the
// fake Kotak for its endpoints and a capture of the log events.
#pragma once

#include "revud-iri-diradad/src/lib/start.h"
#include "revud-iri-diradad/src/market/registry.h"

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_order_feed.h"
#include "testing/fakes/kotak/fake_sfeed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace kotak_test {

namespace fs = std::filesystem;
namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using namespace revud_iri_diradad::lib;
using revud_iri_diradad::KotakConfig;
using revud_iri_diradad::KotakSession;
using testing::fakes::kotak::FakeKotak;
using testing::fakes::kotak::FakeSfeed;
using namespace std::chrono_literals;

using StartResult = std::expected<KotakBrokerRuntime, KotakStartError>;

inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Waits until `count()` reaches `n`, letting a second of `clock` pass whenever a task sleeps on
// it (an order waiting for the limiter's window): only what the test itself holds back, such as
// answers behind a gate, keeps a request from going out.
inline bool reached_on_clock(rt::ManualMonotonicClock& clock, std::size_t n,
                             const std::function<std::size_t()>& count) {
  return eventually(
      [&] {
        if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
        return count() >= n;
      },
      5000ms);
}

// Lets a second of `clock` pass and yields `count()` a moment later: what arrived once the
// limiter's window no longer holds anything back.
inline std::size_t count_after_the_window(rt::ManualMonotonicClock& clock,
                                          const std::function<std::size_t()>& count) {
  clock.advance(std::chrono::seconds(1));
  std::this_thread::sleep_for(200ms);
  return count();
}

inline rt::SystemTime at(std::string_view text) {
  return *foundation::time::parse_rfc3339(text);
}

// Holds the fake's answers to one path while closed: its responder calls `pass()`, which waits
// until the gate is open (the fake's own thread waits, the back end sees a slow Kotak).
struct FakeGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Waits while closed; `then` runs under the gate's lock once it is open.
  template <class F>
  auto pass(F then) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    return then();
  }
};

class KotakBackendTest : public ::testing::Test {
 protected:
  KotakBackendTest()
      : dir_(fs::temp_directory_path() /
             ("kotak-backend-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        clock_(std::make_shared<rt::ManualClock>(at("2026-03-05T04:00:00+00:00"))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logs_ = std::make_shared<flog::CaptureSink>();
    flog::logger().install(logs_, flog::Filter(flog::Level::Debug));
  }
  ~KotakBackendTest() override {
    for (auto& r : running_) stop(std::move(r));
    flog::logger().reset();
    fs::remove_all(dir_);
  }

  // The back end's own sign-in fails against this fake (its codes are checked at the real time,
  // the back end makes them at the test's clock), so the sessions the tests store stay theirs.
  KotakConfig config() {
    auto c = revud_iri_diradad::desktop_kotak_config(
        kotak_.account().consumer_key, kotak_.account().mobile_number, kotak_.account().ucc,
        kotak_.account().totp_secret, kotak_.account().mpin, dir_, 54321);
    c.login_base_url = kotak_.base_url();
    c.base_url_override = kotak_.base_url();
    return c;
  }

  StartResult start(KotakConfig c, SignInReporter reporter = nullptr) {
    KotakStartOptions options;
    options.clock = clock_;
    options.sockets.ping_period = 200ms;
    return rt_.block_on(kotak_start_backend(std::move(c), limiter_, std::move(reporter), options));
  }
  // Starts and keeps the runtime for the test's end.
  KotakBrokerRuntime& started(KotakConfig c, SignInReporter reporter = nullptr) {
    auto r = start(std::move(c), std::move(reporter));
    if (!r) ADD_FAILURE() << r.error().message;
    running_.push_back(std::move(*r));
    return running_.back();
  }
  void stop(KotakBrokerRuntime r) {
    (void)rt_.block_on(broker_core::runtime::stop_backend(std::move(r)));
  }

  std::vector<flog::CaptureSink::Event> logged(std::string_view message) const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : logs_->events())
      if (e.message == message) out.push_back(e);
    return out;
  }

  // A signed-in trading session against the fake Kotak's REST surface.
  void store_trade_session(KotakBrokerRuntime& r) {
    KotakSession s;
    s.token = "trade-token-1";
    s.sid = "trade-sid-1";
    s.neo_fin_key = "neotradeapi";
    s.base_url = kotak_.base_url();
    rt_.block_on(r.state->session->store(s));
  }

  // Renames a table of the back end's `ticks.db` (a write to the old name then fails).
  void rename_table(KotakBrokerRuntime& r, std::string_view from, std::string_view to) {
    auto sql = "ALTER TABLE " + std::string(from) + " RENAME TO " + std::string(to);
    auto fn = [sql](foundation::sqlite::Connection& db)
        -> std::expected<void, revud_iri_diradad::KotakError> {
      if (auto done = db.exec(sql); !done)
        return std::unexpected(revud_iri_diradad::KotakError::storage(done.error().message));
      return {};
    };
    ASSERT_TRUE(
        rt_.block_on(revud_iri_diradad::market::storage::kotak_store_call(r.state->storage, fn)));
  }

  net::Response call(KotakBrokerRuntime& r, net::Request request) {
    return rt_.block_on(r.router(std::move(request)));
  }

  // Points the shared session at `feed` and connects the market feed client.
  void connect_market_feed(KotakBrokerRuntime& r, FakeSfeed& feed) {
    KotakSession s;
    s.sid = "sid-1";
    s.ucc = "YX1AB";
    s.sfeed_url = feed.url();
    rt_.block_on(r.state->session->store(s));
    auto connected =
        rt_.block_on([&]() -> rt::Task<revud_iri_diradad::market::feed::client::FeedResult> {
          auto guard = co_await r.state->market_feed->mutex.lock();
          co_return co_await revud_iri_diradad::market::feed::client::kotak_sfeed_connect(
              r.state->market_feed->value);
        }());
    ASSERT_TRUE(connected);
  }

  // Points the shared session at `feed` (which accepts "tok-1"/"sid-1") and connects the order
  // feed client.
  void connect_order_feed(KotakBrokerRuntime& r, testing::fakes::kotak::FakeOrderFeed& feed) {
    KotakSession s = rt_.block_on(r.state->session->snapshot());
    s.token = "tok-1";
    s.sid = "sid-1";
    s.order_feed_url = feed.url();
    rt_.block_on(r.state->session->store(s));
    using Connected = std::expected<void, revud_iri_diradad::KotakError>;
    auto connected = rt_.block_on([&]() -> rt::Task<Connected> {
      auto guard = co_await r.state->order_feed->mutex.lock();
      co_return co_await revud_iri_diradad::trading::feed::client::kotak_order_feed_connect(
          r.state->order_feed->value);
    }());
    ASSERT_TRUE(connected);
  }

  rt::Runtime rt_{3};
  fs::path dir_;
  std::shared_ptr<rt::ManualClock> clock_;
  std::shared_ptr<flog::CaptureSink> logs_;
  FakeKotak kotak_;
  rt::CancellationToken front_token_;
  broker_core::limiter::RateLimiter limiter_{front_token_};
  std::vector<KotakBrokerRuntime> running_;
};

// The rig for requests into the router of one back end, started on first use.
class KotakRoutesTest : public KotakBackendTest {
 protected:
  KotakBrokerRuntime& backend() {
    if (!backend_) backend_ = &started(config());
    return *backend_;
  }
  net::Response get(std::string target) {
    return call(backend(), net::Request("GET", std::move(target)));
  }
  net::Response post(std::string target) {
    return call(backend(), net::Request("POST", std::move(target)));
  }
  void install(std::vector<revud_iri_diradad::market::registry::KotakInstrument> rows) {
    backend().state->market->kotak_install_registry(
        revud_iri_diradad::market::registry::kotak_build_registry(std::move(rows)));
  }
  // A session whose market-data requests go to the fake Kotak.
  void sign_in(std::string token, std::string ucc) {
    KotakSession s;
    s.token = std::move(token);
    s.ucc = std::move(ucc);
    s.consumer_key = kotak_.account().consumer_key;
    s.base_url = kotak_.base_url();
    rt_.block_on(backend().state->session->store(s));
  }
  KotakBrokerRuntime* backend_ = nullptr;
};

}  // namespace kotak_test
