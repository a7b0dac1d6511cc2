// The automation runtime loop's test fixture: the loop against the fake local API over real
// sockets, its passes stepped on the manual monotonic clock (each step moves the clock to the
// next tick and waits for the pass to end).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/automation/runtime_loop.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "app/tests/polling.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "platform/tests/temp_env.h"
#include "testing/fakes/local-api/fake_local_api.h"

namespace app::automation::loop_testing {

namespace rt = foundation::runtime;
namespace fakes = ::testing::fakes;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kAccount = "FA1234";

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using app::testing::wait_until;

inline std::string line(const fakes::FakeLocalApi::RecordedRequest& r) {
  return r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
}

using Lines = std::vector<std::string>;

class RuntimeLoop : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  RuntimeOptions options() {
    RuntimeOptions o;
    o.clock = clock_;
    o.limits.request = 5s;
    o.limits.read = 24h;  // the manual clock jumps minutes; the stream stays
    o.limits.pause = 1s;
    o.pass_ended = [this](const std::shared_ptr<PriceState>& prices) {
      const std::size_t seen = api_.requests().size();
      std::lock_guard lk(mu_);
      prices_ = prices;
      marks_.push_back(seen);
      cv_.notify_all();
    };
    return o;
  }

  void start(RuntimeOptions o) {
    loop_ = rt::spawn(runtime_.executor(),
                      run_automation_runtime(api_.token(), tmp_.path(), automation_, api_.port(),
                                             static_cast<std::uint8_t>(api_.broker()),
                                             std::move(o)));
  }
  void start() { start(options()); }

  void stop() {
    if (!loop_) return;
    loop_->abort();
    (void)runtime_.block_on(loop_->join());
    loop_.reset();
  }

  std::size_t passes() {
    std::lock_guard lk(mu_);
    return marks_.size();
  }
  bool wait_passes(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return marks_.size() >= n; });
  }
  // Moves the clock on by `d` (the next tick by default) and waits for the pass it starts.
  void step(rt::Duration d = kPassPeriod) {
    const std::size_t n = passes();
    clock_->advance(d);
    ASSERT_TRUE(wait_passes(n + 1)) << "no pass after the tick";
  }
  // Steps until `done` holds after a pass (the first pass included); false after `limit` passes.
  template <class F>
  bool step_until(F done, int limit = 100) {
    if (!wait_passes(1)) return false;
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      // A stream on its way up (its handshake runs on real time) gets a moment before the tick.
      (void)wait_until([&] { return stream_connected(); }, 100ms);
      step();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }
  bool step_until_ready() {
    return step_until([&] { return ready(); });
  }

  // The requests of pass `k` (1 for the first), or of the last pass.
  Lines pass_requests(std::size_t k) {
    std::size_t from = 0;
    std::size_t to = 0;
    {
      std::lock_guard lk(mu_);
      if (k == 0 || k > marks_.size()) return {};
      from = k >= 2 ? marks_[k - 2] : 0;
      to = marks_[k - 1];
    }
    const auto all = api_.requests();
    Lines out;
    for (std::size_t i = from; i < to && i < all.size(); ++i) out.push_back(line(all[i]));
    return out;
  }
  Lines last_pass() { return pass_requests(passes()); }
  std::vector<json> pins_bodies() {
    std::vector<json> out;
    for (const auto& r : api_.requests()) {
      if (r.method == "POST" && r.path == kPinsPath) out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::size_t count(std::string_view request_line) {
    std::size_t n = 0;
    for (const auto& r : api_.requests()) n += line(r) == request_line ? 1 : 0;
    return n;
  }

  // Starts the next pass with its local positions request held at the front door (answered
  // with `rows` once the gate opens); returns once that request waits there.
  std::shared_ptr<fakes::FakeGate> hold_next_pass(json rows) {
    auto gate = std::make_shared<fakes::FakeGate>();
    fakes::FakeReply held = fakes::FakeReply::json(
        json{{"success", true}, {"synced", true}, {"positions", std::move(rows)}}.dump());
    held.gate = gate;
    api_.fail_next("GET", "/api/trading/positions/local", held);
    const auto requests = api_.requests().size();
    clock_->advance(kPassPeriod);
    EXPECT_TRUE(wait_until([&] { return api_.requests().size() >= requests + 3; }));
    return gate;
  }

  bool ready() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.ready;
  }
  std::string reason() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.reason;
  }
  bool armed() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.session.has_value();
  }
  void arm_with_a_confirmation() {
    std::lock_guard lk(automation_->mu);
    automation_->state.session.emplace();
    automation_->state.session->confirmations["row:x:SL"] = TriggerConfirmation{100.0, {}, 2};
  }
  std::size_t confirmations() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.session ? automation_->state.session->confirmations.size() : 0;
  }
  std::shared_ptr<PriceState> prices() {
    std::lock_guard lk(mu_);
    return prices_;
  }
  bool stream_connected() {
    auto p = prices();
    if (!p) return false;
    std::lock_guard lk(p->mu);
    return p->connected;
  }
  ChainMap price_chains() {
    auto p = prices();
    std::lock_guard lk(p->mu);
    return p->chains;
  }

  std::filesystem::path document() const {
    return automation_document_path(tmp_.path(), BrokerKind::Zerodha, kAccount);
  }
  void write_document(const Journal& journal) {
    std::filesystem::create_directories(document().parent_path());
    std::ofstream(document(), std::ios::binary) << serialize_journal(journal);
  }
  json row(std::uint32_t token, std::int64_t net, std::string underlying = "NIFTY",
           std::string expiry = "2026-03-26") {
    fakes::FakePosition p;
    p.account_id = std::string(kAccount);
    p.token = token;
    p.symbol = "NIFTY26MAR22000CE" + std::to_string(token);
    p.net_qty = net;
    p.underlying = std::move(underlying);
    p.expiry = std::move(expiry);
    return api_.row(p);
  }

  rt::Runtime runtime_{2};
  fakes::FakeLocalApi api_{fakes::LocalApiBroker::Zerodha};
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  std::shared_ptr<Automation> automation_ = new_automation_state();
  platform::testing::TempDir tmp_;
  std::optional<rt::JoinHandle<void>> loop_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> marks_;  // requests recorded when each pass ended
  std::shared_ptr<PriceState> prices_;
};

}  // namespace app::automation::loop_testing
