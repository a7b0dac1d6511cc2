// What the local front door costs, on loopback:
//
//  - requests per second of a trivial back-end route (GET /health answering {"success":true})
//    served bare, and the same route behind the front door (session gate, CORS, request
//    pipeline with its reply parsing and shaping, front router), with the same server options,
//    clients and connections; the summary prints the ratio;
//  - the relay's fan-out of market events published at 5,000 per second to 8 WebSocket
//    clients, with the median, p99 and largest delay from publish to receipt.
//
// The request load comes from blocking client threads, one keep-alive connection each, so that
// the client side is as cheap as it can be and the servers are what is measured.
//
// Extra flags (before the benchmark library's own): --fanout_seconds=N (default 3).
#include "bench/loopback.h"
#include "broker-core/src/events/envelope.h"
#include "desktop-gateway/src/session_gate.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/api/front_router.h"
#include "quennovar-backend/src/api/local_server.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace api = quennovar_backend::api;
namespace adapters = quennovar_backend::adapters;
using namespace std::chrono_literals;

// The gate state, the x-halvex-session header and the session parameter of the WebSocket address
// all take this one value, so a change here keeps servers and clients in step.
const std::string kToken = "5e55105e55105e55105e55105e55105e55105e55105e55105e55105e55105e55";

// 8 connections of 4,000 requests make 32,000 requests per load, and 64,000 per iteration of
// BM_TrivialRoute, which loads both servers.
constexpr int kConnections = 8;
constexpr int kRequestsPerConnection = 4000;
constexpr int kFanoutClients = 8;
constexpr int kFanoutRate = 5000;  // events per second
int g_fanout_seconds = 3;

net::Handler trivial_broker_router() {
  net::Router router;
  router.get("/health", [](net::Request) -> rt::Task<net::Response> {
    co_return net::Response::json(200, nlohmann::json{{"success", true}});
  });
  return router.handler();
}

// The two servers of the request benchmark and the relay server, on one runtime.
struct Servers {
  // Declared first and so destroyed last, after the senders and task handles below it.
  rt::Runtime runtime{4};
  rt::CancellationToken stop;
  rt::CancellationToken backend;  // the front door's back-end token; never cancelled here
  std::uint16_t direct_port = 0;
  std::uint16_t front_port = 0;
  std::uint16_t relay_port = 0;
  adapters::EventSender market;
  adapters::EventSender trading;
  std::vector<rt::JoinHandle<void>> tasks;

  Servers() {
    // Port 0 lets the system pick a free port; the number it chose is read back with port() and
    // kept for the clients.
    auto direct = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    auto front = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    auto relay = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    if (!direct || !front || !relay) std::abort();
    direct_port = direct->port();
    front_port = front->port();
    relay_port = relay->port();
    // Just the sender is kept. At the default 3 seconds a run publishes 15,000 events, fewer than
    // the 32,768 slots; from 7 seconds (35,000 events) a run no longer fits whole.
    market = rt::broadcast::channel<adapters::Envelope>(32768).first;
    trading = rt::broadcast::channel<adapters::Envelope>(4096).first;

    desktop_gateway::SessionGateState gate{kToken, false};
    api::FrontApiState state{backend, adapters::BrokerKind::Zerodha};
    api::FrontSocketState sockets{market, trading,
                                  [](std::uint8_t) -> rt::Task<std::vector<nlohmann::json>> {
                                    // The outer lambda is a plain function that returns the inner
                                    // coroutine's task. The inner closure is gone once this
                                    // statement ends, so it must capture nothing that the
                                    // coroutine would read later.
                                    return []() -> rt::Task<std::vector<nlohmann::json>> {
                                      co_return std::vector<nlohmann::json>{};
                                    }();
                                  },
                                  backend, api::RelayOptions{}};
    // Puts the session gate around a front router that passes requests on to `broker`. It captures
    // the constructor's locals by reference, so it may be called only while the constructor runs.
    auto gated = [&](net::Handler broker) {
      return net::wrap(
          desktop_gateway::session_gate(gate),
          api::build_front_router(adapters::BrokerKind::Zerodha, std::move(broker), sockets));
    };
    tasks.push_back(
        rt::spawn(runtime.executor(), net::serve(*direct, trivial_broker_router(), {}, stop)));
    tasks.push_back(
        rt::spawn(runtime.executor(), net::serve(*front, gated(trivial_broker_router()),
                                                 api::front_server_options(gate, state), stop)));
    // The same handler stack as the front server, on a port of its own: request_load uses
    // front_port and the WebSocket clients use relay_port. Its `sockets` were built from `market`,
    // the sender BM_RelayFanout publishes on.
    tasks.push_back(
        rt::spawn(runtime.executor(), net::serve(*relay, gated(trivial_broker_router()),
                                                 api::front_server_options(gate, state), stop)));
  }
  ~Servers() {
    // Cancel comes before the joins, because the serve tasks are told to end through this token
    // and a join without it would wait on servers still running.
    stop.cancel();
    for (auto& t : tasks) (void)runtime.block_on(t.join());
  }
};

std::unique_ptr<Servers> g_servers;  // shared by the benchmarks, stopped at the end of main

Servers& servers() {
  // Built on first use, without a lock: the benchmarks run one after another on the main thread,
  // and main drops the object after the last one.
  if (!g_servers) g_servers = std::make_unique<Servers>();
  return *g_servers;
}

// --- blocking HTTP/1.1 keep-alive client

// Sends `request` and reads one response (status 200 and its Content-Length body). False on
// any failure.
bool round_trip(int fd, const std::string& request, std::string& buffer) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE that would end the process.
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  char chunk[4096];
  std::size_t head_end = std::string::npos;
  std::size_t total = 0;
  for (;;) {
    // The buffer is searched before each recv, as bytes may be left from the previous call. While
    // head_end is npos the header is incomplete and `total` has no meaning yet.
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (buffer.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        auto at = buffer.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) return false;
        std::size_t length = 0;
        // The 16 skips the text "Content-Length: ", and parsing stops at the carriage return. With
        // the header ending at offset 100 and a length of 16, total is 100 + 4 + 16 = 120 bytes.
        std::from_chars(buffer.data() + at + 16, buffer.data() + head_end, length);
        total = head_end + 4 + length;
      }
    }
    if (head_end != std::string::npos && buffer.size() >= total) {
      // Removes just this reply; anything received beyond it stays for the next call on the same
      // connection.
      buffer.erase(0, total);
      return true;
    }
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Requests per second of `kConnections` clients each sending `kRequestsPerConnection` requests
// in turn; 0 when a request failed.
double request_load(std::uint16_t port) {
  // The bare server gets the session header too, so both servers receive the same request apart
  // from the port number.
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nx-halvex-session: " + kToken + "\r\n\r\n";
  std::atomic<bool> failed{false};
  std::vector<int> fds;
  // Connections are opened before the clock starts, so connecting is not part of the rate.
  for (int i = 0; i < kConnections; ++i) fds.push_back(bench_support::connect_loopback(port));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    // `fd` is copied because the loop variable changes with each pass; `request` and `failed` can
    // be references because the threads are joined before this function returns. One failure stops
    // the other clients at their next loop check.
    threads.emplace_back([fd, &request, &failed] {
      std::string buffer;
      for (int i = 0; i < kRequestsPerConnection && !failed; ++i) {
        if (fd < 0 || !round_trip(fd, request, buffer)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // After a failure fewer requests were sent than the formula below assumes, so no rate is
  // computed. Otherwise 32,000 requests in 2 seconds give 16,000 per second.
  if (failed) return 0.0;
  return kConnections * kRequestsPerConnection / seconds;
}

// Entry i here and entry i of g_front_rates come from the same iteration; main relies on that when
// it divides them.
std::vector<double> g_direct_rates;
std::vector<double> g_front_rates;

// Each iteration loads the bare route and then the same route behind the front door, so that
// both see the same conditions on a shared machine.
void BM_TrivialRoute(benchmark::State& state) {
  // Fetched before the loop so that starting the servers is not timed.
  auto& s = servers();
  for (auto _ : state) {
    const double direct = request_load(s.direct_port);
    const double front = request_load(s.front_port);
    if (direct == 0 || front == 0) {
      state.SkipWithError("a request failed");
      return;
    }
    g_direct_rates.push_back(direct);
    g_front_rates.push_back(front);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kConnections * kRequestsPerConnection);
}
// Real time is used because the work happens on other threads, which the benchmark thread's CPU
// time would miss. Seven iterations give the median a true middle value.
BENCHMARK(BM_TrivialRoute)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- relay fan-out

struct Receipt {
  std::int64_t received_ns;
  std::string text;
};

// Publisher and readers live in one process and read the same steady clock, so their times can be
// subtracted directly.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct FanoutResult {
  double median_us = 0, p99_us = 0, max_us = 0;
  std::size_t delivered = 0, expected = 0;
};
// `expected` stays 0 when the fan-out did not run to its end, and main then prints no line for it.
FanoutResult g_fanout;

// Each reader fills its own vector and needs no lock; `live` is shared, hence atomic. If ticks are
// lost, `wanted` is never reached and the loop goes on until receive fails.
rt::Task<void> collect(net::WebSocket ws, std::vector<Receipt>& out, std::size_t wanted,
                       std::atomic<int>& live) {
  bool counted = false;
  std::size_t ticks = 0;
  while (ticks < wanted) {
    auto frame = co_await ws.receive();
    if (!frame) break;
    if (frame->kind != net::FrameKind::Text) continue;
    // The time is taken before any look at the text, and parsing waits until the run is over, so
    // neither adds to the measured delay.
    const auto at = now_ns();
    if (!counted) {  // the first heartbeat: the session is live
      counted = true;
      ++live;
      continue;
    }
    if (frame->data.find("\"tick\"") == std::string::npos) continue;
    out.push_back(Receipt{at, std::move(frame->data)});
    ++ticks;
  }
}

void BM_RelayFanout(benchmark::State& state) {
  auto& s = servers();
  const std::size_t events = static_cast<std::size_t>(kFanoutRate) * g_fanout_seconds;
  for (auto _ : state) {
    rt::Runtime clients(4);
    // Sized in full at once, because the readers hold references to the elements and growth would
    // move them.
    std::vector<std::vector<Receipt>> receipts(kFanoutClients);
    std::atomic<int> live{0};
    std::vector<rt::JoinHandle<void>> readers;
    for (int i = 0; i < kFanoutClients; ++i) {
      auto ws = clients.block_on(net::connect_websocket(
          "ws://127.0.0.1:" + std::to_string(s.relay_port) + "/ws/market?session=" + kToken));
      if (!ws) {
        state.SkipWithError("connect failed");
        return;
      }
      readers.push_back(rt::spawn(clients.executor(), collect(*ws, receipts[i], events, live)));
    }
    while (live < kFanoutClients) std::this_thread::sleep_for(1ms);

    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kFanoutRate);
    for (std::size_t i = 0; i < events; ++i) {
      // Each deadline counts from `start`, so a late event does not shift the later ones: event 10
      // is due at 2 ms, and after a stall the overdue events go out without a pause.
      std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(i));
      // `sent_ns` is read before the envelope is built, so the delay includes building it as well
      // as sending it.
      nlohmann::json data = {{"instrument_token", 256265 + (i % 50)},
                             {"last_price", 22000.05 + static_cast<double>(i % 100)},
                             {"volume", 1'000'000 + i},
                             {"seq", i},
                             {"sent_ns", now_ns()}};
      auto envelope = std::make_shared<const nlohmann::json>(
          broker_core::events::event_envelope("tick", std::move(data)));
      (void)s.market.send(std::move(envelope));
    }
    // The limit keeps a client that missed ticks from holding the run forever; its missing ticks
    // show as `delivered` below `expected`.
    for (auto& r : readers) (void)clients.block_on(rt::timeout(5s, r.join()));

    std::vector<double> delays;
    FanoutResult result;
    result.expected = events * kFanoutClients;
    for (const auto& list : receipts) {
      for (const auto& r : list) {
        auto v = foundation::json::parse(r.text);
        if (!v) continue;
        const auto sent = (*v)["data"]["sent_ns"].get<std::int64_t>();
        delays.push_back(static_cast<double>(r.received_ns - sent) / 1000.0);
      }
    }
    result.delivered = delays.size();
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
      result.median_us = delays[delays.size() / 2];
      // With 120,000 delays from the default run, this picks index 118,800 of the sorted list.
      result.p99_us = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
      result.max_us = delays.back();
    }
    g_fanout = result;
    state.counters["median_us"] = result.median_us;
    state.counters["p99_us"] = result.p99_us;
    state.counters["max_us"] = result.max_us;
    state.counters["delivered"] = static_cast<double>(result.delivered);
    state.counters["expected"] = static_cast<double>(result.expected);
  }
}
BENCHMARK(BM_RelayFanout)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes a copy, since sorting the caller's list would break the pairing of the two rate lists. An
// even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--fanout_seconds=", 17) == 0) {
      // atoi gives 0 for text that is not a number, and max raises that to 1, so at least one
      // second of events is published.
      g_fanout_seconds = std::max(1, std::atoi(argv[i] + 17));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double direct = median(g_direct_rates);
  const double front = median(g_front_rates);
  if (direct > 0 && front > 0) {
    // The ratio is taken per iteration and then the median, so that a slow spell on the machine
    // affects both halves of a pair. Rates of 20,000 bare and 15,000 behind the door give 0.75, a
    // cost of 25 %.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < g_direct_rates.size(); ++i) {
      ratios.push_back(g_front_rates[i] / g_direct_rates[i]);
    }
    const double ratio = median(ratios);
    std::printf(
        "\ntrivial route, %d connections, median of %zu alternating runs: bare %.0f req/s, "
        "through the front door %.0f req/s; median ratio %.3f (the front door costs "
        "%.1f %%)\n",
        kConnections, ratios.size(), direct, front, ratio, 100.0 * (1.0 - ratio));
  }
  if (g_fanout.expected > 0) {
    std::printf(
        "relay fan-out, %d events/s to %d clients: delivered %zu of %zu, median %.0f us, "
        "p99 %.0f us, max %.0f us\n",
        kFanoutRate, kFanoutClients, g_fanout.delivered, g_fanout.expected, g_fanout.median_us,
        g_fanout.p99_us, g_fanout.max_us);
  }
  // Runs ~Servers here, inside main, rather than during the destruction of globals.
  g_servers.reset();
  return 0;
}
