// The Fyers market socket under a steady tick load, against the fake HSM socket over loopback:
//   - BM_FyersFeedToHubDelay: a started market socket signed in to the fake, 2,500 pinned
//     options (5,000 topics: each option's sf| and dp|), the chart recorder writing to a folder
//     beside the build folder (this machine's disk). After a first snapshot of every topic, the
//     fake sends frames of 50 deltas, 100 frames a second (5,000 ticks a second), for 5 seconds.
//     Measured: the delay from each frame sent by the fake to the market_data envelope of each
//     of its ticks on the internal market stream. Goals: p99 under 1 ms, median under 200 us,
//     every tick received, no chart record lost. `first_tick_median_us` is the delay of each
//     frame's first tick alone: the way in, without the wait behind the frame's earlier ticks.
//   - BM_FyersFeedLoopbackFloor and BM_FyersFeedFakeFloor: the same pacing and frame size read
//     by a blocked thread that decodes nothing, from a plain loopback socket and from the fake
//     HSM socket: the least any client on this machine could take for the way in.
// Pin it to the quiet cores for the figures: taskset -c 6,7 build/default/bench/bench_fyers_feed
#include "bench/fyers_option_catalog.h"
#include "bench/fyers_state.h"
#include "bench/loopback.h"
#include "bench/percentiles.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/charts/charts.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/feeds/market_socket.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/src/state/state.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_hsm.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace st = fyers_backend::state;
namespace fake = testing::fakes::fyers;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOptions = 2500;
constexpr std::size_t kPerFrame = 50;
constexpr int kFramesPerSecond = 100;
constexpr int kSeconds = 5;

// The `q` quantile of `v`, sorted in place.
double quantile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return bench_support::sorted_percentile(v, q);
}

void BM_FyersFeedToHubDelay(benchmark::State& bench) {
  const auto folder = bench_support::make_scratch_dir("bench-fyers-feed");
  for (auto _ : bench) {
    fake::FakeFyers fyers;
    fake::FakeHsm hsm(fyers);
    rt::Runtime runtime(4);
    fyers_backend::lib::FyersSettings settings = bench_support::fyers_bench_settings(folder);
    settings.app_id = fyers.account().app_id;
    settings.client_id = fyers.account().client_id;
    settings.rest_base_url = fyers.api_url();
    settings.symbol_details_base_url = fyers.base_url() + "/sym_details";
    settings.market_socket_url = hsm.url();
    bench_support::FyersBenchState rig(folder, settings);
    const auto& state = rig.state;
    state->chart_recorder =
        broker_core::charts::spawn_chart_recorder(state->chart_store, rig.stop, runtime.executor());
    auto records = bench_support::fyers_option_catalog(kOptions);
    std::vector<std::string> stock_topics;
    for (auto& r : records) {
      r.fy_token = "1011000000" + std::to_string(r.token);
      stock_topics.push_back("sf|nse_fo|" + std::to_string(r.token));
    }
    st::fyers_install_catalog(*state, st::fyers_build_catalog(std::move(records)));
    state->catalog_ready.store(true);
    {
      std::lock_guard lock(state->pins_mu);
      for (std::uint32_t t = 1; t <= kOptions; ++t) state->pins["bench"].insert(t);
    }
    const std::string token = "bench-access-token";
    fyers.accept_access_token(token);
    fyers.accept_hsm_key("bench-hsm-key");
    runtime.block_on(st::fyers_store_session(
        state->client, st::FyersSession(token, "bench-hsm-key", json{{"fy_id", settings.client_id}},
                                        st::fyers_next_session_generation(),
                                        rig.wall->now() + std::chrono::hours(8))));
    auto internal = state->market_events.subscribe();
    auto running =
        rt::spawn(runtime.executor(), fyers_backend::feeds::fyers_run_market_socket(state));

    // The reader: when each token's latest market_data arrived, and "Connected".
    std::mutex mu;
    std::vector<Clock::time_point> sent_at(kOptions + 1);
    std::vector<double> delays;
    std::vector<double> first_delays;  // each frame's first tick: the transport without the frame
    std::atomic<std::size_t> received{0};
    std::atomic<std::size_t> lagged{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        auto e = internal.try_recv();
        if (!e) {
          if (e.error().kind == rt::broadcast::RecvError::Kind::Empty) {
            std::this_thread::yield();
          } else {
            lagged.fetch_add(1);
          }
          continue;
        }
        const auto now = Clock::now();
        const auto& event = **e;
        if (event.event == "connection_status" && event.data.value("connected", false)) {
          connected.store(true);
        } else if (event.event == "market_data") {
          received.fetch_add(1);
          if (!measuring.load()) continue;
          const auto t = event.data.value("instrument_id", 0U);
          std::lock_guard lock(mu);
          if (t == 0 || t > kOptions) continue;
          delays.push_back(std::chrono::duration<double, std::micro>(now - sent_at[t]).count());
          if ((t - 1) % kPerFrame == 0) first_delays.push_back(delays.back());
        }
      }
    });
    const auto wait_until = [](auto done_when, std::chrono::seconds limit) {
      const auto deadline = Clock::now() + limit;
      while (!done_when() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done_when();
    };
    if (!wait_until([&] { return connected.load(); }, std::chrono::seconds(10))) {
      bench.SkipWithError(
          ("the market socket did not connect: " + st::fyers_last_error(*state)).c_str());
      done.store(true);
      reader.join();
      break;
    }
    // Every topic's snapshot first, so that the measured frames are deltas.
    (void)hsm.push_prices(100);
    (void)wait_until([&] { return received.load() >= kOptions; }, std::chrono::seconds(10));
    // Every measured frame is built before the clock starts: building one takes this thread
    // about as long as the back end takes to handle one, and on a machine of two cores it would
    // otherwise run between a send and its ticks.
    struct Frame {
      std::string bytes;
      std::vector<std::uint32_t> tokens;
    };
    std::vector<Frame> frames(kFramesPerSecond * kSeconds);
    std::size_t next = 0;
    for (auto& f : frames) {
      std::vector<std::string> topics;
      for (std::size_t i = 0; i < kPerFrame; ++i, next = (next + 1) % kOptions) {
        topics.push_back(stock_topics[next]);
        f.tokens.push_back(static_cast<std::uint32_t>(next + 1));
      }
      f.bytes = hsm.prices_frame_of(topics);
    }
    measuring.store(true);
    std::size_t sent = 0;
    auto due = Clock::now();
    for (const auto& f : frames) {
      std::this_thread::sleep_until(due);
      {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        for (const auto t : f.tokens) sent_at[t] = now;
      }
      if (hsm.push_binary(f.bytes) == 1) sent += f.tokens.size();
      due += std::chrono::microseconds(1'000'000 / kFramesPerSecond);
    }
    (void)wait_until(
        [&] {
          std::lock_guard lock(mu);
          return delays.size() >= sent;
        },
        std::chrono::seconds(10));
    done.store(true);
    reader.join();
    (void)runtime.block_on(broker_core::charts::flush_chart_recorder(state->chart_recorder));
    bench.counters["sent"] = static_cast<double>(sent);
    bench.counters["received"] = static_cast<double>(delays.size());
    bench.counters["delay_median_us"] = quantile(delays, 0.5);
    bench.counters["delay_p99_us"] = quantile(delays, 0.99);
    bench.counters["first_tick_median_us"] = quantile(first_delays, 0.5);
    bench.counters["chart_lost"] =
        static_cast<double>(state->chart_recorder->losses->dropped.load());
    if (lagged.load() > 0) bench.SetLabel("reader lagged " + std::to_string(lagged.load()));
    if (!st::fyers_last_error(*state).empty()) bench.SetLabel(st::fyers_last_error(*state));
    rig.stop.cancel();
    (void)runtime.block_on(rt::timeout(std::chrono::seconds(5), running.join()));
    rig.tasks.abort_all();
    while (!state->chart_recorder->stopped.borrow()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FyersFeedToHubDelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floors under BM_FyersFeedToHubDelay's way in, at its pacing and frame size: the time from
// a send until a thread blocked in poll() has read the whole frame, with nothing decoded.
//   - BM_FyersFeedLoopbackFloor: written to a plain loopback TCP socket (any program on this
//     machine); the 1,000 us pacing for comparison.
//   - BM_FyersFeedFakeFloor: sent by the fake HSM socket (as the delay bench sends) to a client
//     that only reads the bytes.
constexpr std::size_t kFramePayload = 4409;             // the size of a frame of 50 deltas
constexpr std::size_t kFrameBytes = kFramePayload + 4;  // with its WebSocket header
constexpr int kFloorFrames = 500;

int loopback_listener(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Sends kFloorFrames frames `gap` apart with `send` while a thread reads `in`; the delays.
template <class Send>
std::vector<double> frame_arrivals(int in, std::chrono::microseconds gap, Send send) {
  std::atomic<std::int64_t> sent_ns{0};
  std::vector<double> delays;
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    std::size_t pending = 0;
    while (delays.size() < static_cast<std::size_t>(kFloorFrames)) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      const auto n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (pending += static_cast<std::size_t>(n); pending >= kFrameBytes; pending -= kFrameBytes) {
        const auto at = Clock::now().time_since_epoch() - Clock::duration(sent_ns.load());
        delays.push_back(std::chrono::duration<double, std::micro>(at).count());
      }
    }
  });
  auto due = Clock::now();
  for (int i = 0; i < kFloorFrames; ++i) {
    due += gap;
    std::this_thread::sleep_until(due);
    sent_ns.store(Clock::now().time_since_epoch().count());
    if (!send()) break;
  }
  reader.join();
  return delays;
}

void report_floor(benchmark::State& bench, std::vector<double> delays) {
  bench.counters["frames"] = static_cast<double>(delays.size());
  bench.counters["delay_median_us"] = quantile(delays, 0.5);
  bench.counters["delay_p99_us"] = quantile(delays, 0.99);
}

void BM_FyersFeedLoopbackFloor(benchmark::State& bench) {
  const auto gap = std::chrono::microseconds(bench.range(0));
  for (auto _ : bench) {
    sockaddr_in addr{};
    const int listener = loopback_listener(addr);
    const int in = listener < 0 ? -1 : bench_support::connect_loopback(ntohs(addr.sin_port));
    const int out = in < 0 ? -1 : ::accept(listener, nullptr, nullptr);
    if (out < 0) {
      bench.SkipWithError("no loopback connection");
      break;
    }
    const int one = 1;
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string frame(kFrameBytes, 'x');
    report_floor(bench, frame_arrivals(in, gap, [&] {
                   return ::write(out, frame.data(), frame.size()) ==
                          static_cast<ssize_t>(frame.size());
                 }));
    ::close(out);
    ::close(in);
    ::close(listener);
  }
}
BENCHMARK(BM_FyersFeedLoopbackFloor)
    ->Arg(10'000)
    ->Arg(1'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FyersFeedFakeFloor(benchmark::State& bench) {
  for (auto _ : bench) {
    fake::FakeFyers fyers;
    fake::FakeHsm hsm(fyers);
    const int in = bench_support::connect_loopback(fyers.server().port());
    const std::string upgrade =
        "GET /hsm/v1-5/prod HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string answer;
    if (in >= 0 &&
        ::write(in, upgrade.data(), upgrade.size()) == static_cast<ssize_t>(upgrade.size())) {
      char c = 0;
      while (answer.find("\r\n\r\n") == std::string::npos && ::read(in, &c, 1) == 1) answer += c;
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0 ||
        !hsm.wait_for_sessions(1, std::chrono::milliseconds(5000))) {
      bench.SkipWithError("the fake did not take the upgrade");
      if (in >= 0) ::close(in);
      break;
    }
    const std::string payload(kFramePayload, 'x');
    report_floor(bench, frame_arrivals(in, std::chrono::microseconds(10'000),
                                       [&] { return hsm.push_binary(payload) == 1; }));
    ::close(in);
  }
}
BENCHMARK(BM_FyersFeedFakeFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
