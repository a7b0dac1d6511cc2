// foundation/runtime waits: the cost of a timed receive beside an untimed one and beside the
// receive raced against a timer that it replaces.
//
// Stream: one producer task sends N values into a bounded mpsc channel, the consumer takes them
// with recv(), recv_until(deadline) or race(sleep_until(deadline), recv()) (messages/s).
// Ping-pong: every receive has to wait (and so set its timer), one round trip per iteration.
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

enum class Way { Recv, RecvUntil, Race };

rt::Task<std::optional<int>> take(rt::mpsc::Receiver<int>& rx, Way way, rt::TimePoint deadline) {
  switch (way) {
    case Way::Recv:
      co_return co_await rx.recv();
    case Way::RecvUntil: {
      auto r = co_await rx.recv_until(deadline);
      if (!r) co_return std::nullopt;
      co_return *r;
    }
    case Way::Race: {
      auto r = co_await rt::race(rt::sleep_until(deadline), rx.recv());
      if (r.index() == 0) co_return std::nullopt;
      co_return std::get<1>(r);
    }
  }
  co_return std::nullopt;
}

void stream(benchmark::State& state, Way way) {
  rt::Runtime runtime(2);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = rt::mpsc::channel<int>(1024);
    auto producer = rt::spawn(runtime.executor(), [tx = tx, n]() -> rt::Task<void> {
      for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
    });
    tx = rt::mpsc::Sender<int>();
    const long got = runtime.block_on([&]() -> rt::Task<long> {
      long count = 0;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (count < n) {
        auto v = co_await take(rx, way, deadline);
        if (!v) break;
        ++count;
      }
      co_return count;
    }());
    (void)runtime.block_on(producer.join());
    if (got != n) state.SkipWithError("messages lost");
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}

void ping_pong(benchmark::State& state, Way way) {
  rt::Runtime runtime(2);
  auto [ping_tx, ping_rx] = rt::mpsc::channel<int>(1);
  auto [pong_tx, pong_rx] = rt::mpsc::channel<int>(1);
  // The echo side always waits untimed; the side measured waits the way under test.
  auto echo = rt::spawn(runtime.executor(), [rx = std::move(ping_rx), tx = pong_tx]() mutable
                                                -> rt::Task<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) co_return;
      (void)co_await tx.send(*v);
    }
  });
  pong_tx = rt::mpsc::Sender<int>();
  const std::int64_t rounds = state.range(0);
  for (auto _ : state) {
    runtime.block_on([&]() -> rt::Task<void> {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      for (std::int64_t i = 0; i < rounds; ++i) {
        (void)co_await ping_tx.send(static_cast<int>(i));
        (void)co_await take(pong_rx, way, deadline);
      }
    }());
  }
  state.counters["round trips/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * rounds, benchmark::Counter::kIsRate);
  ping_tx = rt::mpsc::Sender<int>();
  (void)runtime.block_on(echo.join());
}

// One timer operation as a timed wait spends it: a timer set far ahead, then cancelled and its
// aborted completion awaited.
void timer_set_and_cancel(benchmark::State& state) {
  rt::Runtime runtime(2);
  const std::int64_t rounds = state.range(0);
  for (auto _ : state) {
    runtime.block_on([&]() -> rt::Task<void> {
      auto ex = co_await rt::asio::this_coro::executor;
      for (std::int64_t i = 0; i < rounds; ++i) {
        rt::asio::steady_timer timer(ex, std::chrono::steady_clock::now() + 60s);
        timer.async_wait([](boost::system::error_code) {});
        timer.cancel();
        co_await rt::asio::post(ex, rt::asio::use_awaitable);
      }
    }());
  }
  state.counters["timer ops/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * rounds, benchmark::Counter::kIsRate);
}

BENCHMARK(timer_set_and_cancel)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream, recv, Way::Recv)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream, recv_until, Way::RecvUntil)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream, race_sleep_recv, Way::Race)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ping_pong, recv, Way::Recv)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ping_pong, recv_until, Way::RecvUntil)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ping_pong, race_sleep_recv, Way::Race)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
