// foundation/net throughput on loopback: requests per second of a trivial JSON route over
// keep-alive connections (our own load generator on plain Asio sockets), and WebSocket frames
// per second from one publisher to 1 and to 8 clients.
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using namespace std::chrono_literals;

struct Server {
  explicit Server(net::Handler h) : runtime(2) {
    auto l = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    port = l->port();
    task = rt::spawn(runtime.executor(), net::serve(*l, std::move(h), {}, stop));
  }
  ~Server() {
    stop.cancel();
    (void)runtime.block_on(task.join());
  }
  rt::Runtime runtime;
  rt::CancellationToken stop;
  rt::JoinHandle<void> task;
  std::uint16_t port = 0;
};

// --- HTTP: one blocking keep-alive client per thread, so the figure is the server's.

class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  // One GET; false on any failure.
  bool get() {
    static constexpr std::string_view kRequest = "GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(kRequest), ec);
    if (ec) return false;
    auto head_end = asio::read_until(socket_, asio::dynamic_buffer(buf_), "\r\n\r\n", ec);
    if (ec) return false;
    std::string_view head(buf_.data(), head_end);
    auto at = head.find("Content-Length: ");
    std::size_t length = 0;
    if (at != std::string_view::npos) {
      auto digits = head.substr(at + 16);
      std::from_chars(digits.data(), digits.data() + digits.size(), length);
    }
    const std::size_t total = head_end + length;
    if (buf_.size() < total) {
      asio::read(socket_, asio::dynamic_buffer(buf_), asio::transfer_exactly(total - buf_.size()),
                 ec);
      if (ec) return false;
    }
    buf_.erase(0, total);
    return true;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buf_;
};

void BM_HttpJsonKeepAlive(benchmark::State& state) {
  static std::unique_ptr<Server> server;
  static std::mutex mu;
  {
    std::lock_guard lk(mu);
    if (state.thread_index() == 0 && !server) {
      net::Router r;
      r.get("/json", [](net::Request) -> net::Task<net::Response> {
        co_return net::Response::json(200, nlohmann::json{{"success", true}, {"data", {1, 2, 3}}});
      });
      server = std::make_unique<Server>(r.handler());
    }
  }
  while (!server) std::this_thread::yield();
  KeepAliveClient client(server->port);
  std::int64_t done = 0;
  for (auto _ : state) {
    if (!client.get()) {
      state.SkipWithError("request failed");
      break;
    }
    ++done;
  }
  state.SetItemsProcessed(done);
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HttpJsonKeepAlive)->Threads(1)->Threads(4)->UseRealTime();

// --- WebSocket fan-out: one publisher, N clients each receiving every frame.

void BM_WebSocketFanout(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kBatch = 2000;
  std::mutex mu;
  std::vector<net::WebSocket> sessions;
  net::WsOptions opts;
  opts.max_queued_messages = 1 << 16;
  net::Router r;
  r.get("/ws", net::websocket_route(
                   [&](net::Request, net::WebSocket ws) -> net::Task<void> {
                     {
                       std::lock_guard lk(mu);
                       sessions.push_back(ws);
                     }
                     for (;;) {
                       auto m = co_await ws.receive();
                       if (!m) co_return;
                     }
                   },
                   opts));
  Server server(r.handler());
  rt::Runtime client_rt(2);
  std::atomic<std::int64_t> received{0};
  std::vector<net::WebSocket> conns;
  std::vector<rt::JoinHandle<void>> readers;
  for (int i = 0; i < clients; ++i) {
    auto ws = client_rt.block_on(
        net::connect_websocket("ws://127.0.0.1:" + std::to_string(server.port) + "/ws"));
    if (!ws) {
      state.SkipWithError("connect failed");
      return;
    }
    conns.push_back(*ws);
    readers.push_back(rt::spawn(client_rt.executor(), [&received, ws = *ws]() -> net::Task<void> {
      for (;;) {
        auto m = co_await ws.receive();
        if (!m) co_return;
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }));
  }
  while (true) {
    std::lock_guard lk(mu);
    if (static_cast<int>(sessions.size()) == clients) break;
  }
  // A tick envelope of a typical size, serialized once and shared by every session.
  const std::string frame =
      R"({"event":"market_data","data":{"instrument_token":256265,"last_price":24567.85,)"
      R"("volume":123456789,"oi":0,"change":0.42},"ts":"2024-05-02T09:15:00.123+00:00"})";
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      for (auto& s : sessions) {
        if (!s.try_send(net::Message::text(frame))) state.SkipWithError("session cut off");
      }
    }
    target += static_cast<std::int64_t>(kBatch) * clients;
    while (received.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(target);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(target), benchmark::Counter::kIsRate);
  for (auto& c : conns) c.abort();
  for (auto& h : readers) (void)client_rt.block_on(h.join());
  // Sessions must not outlive the runtime they run on.
  std::lock_guard lk(mu);
  sessions.clear();
}
BENCHMARK(BM_WebSocketFanout)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Slow handlers: N concurrent requests whose handlers each hold a thread for 300 ms (work
// that occupies its thread: CPU, a blocking call), with serve run inside a task on a listener
// bound on that task's executor, as the back end runs it. Side by side they take 300 ms in all;
// one at a time N * 300 ms. The runtime has enough threads for every handler at once.

void BM_SlowHandlersFromATask(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rt::Runtime runtime(static_cast<unsigned>(n) + 2);
  rt::CancellationToken stop;
  net::Handler slow = [](net::Request) -> rt::Task<net::Response> {
    std::this_thread::sleep_for(300ms);
    co_return net::Response::text(200, "slow");
  };
  std::promise<std::uint16_t> bound;
  auto server = rt::spawn(runtime.executor(), [&bound, stop, slow]() -> rt::Task<void> {
    const rt::Executor ex = co_await rt::asio::this_coro::executor;
    auto l = net::Listener::bind(ex, "127.0.0.1", 0);
    bound.set_value(l ? l->port() : 0);
    if (l) co_await net::serve(*l, slow, net::ServerOptions(), stop);
  });
  const std::uint16_t port = bound.get_future().get();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([port, &failed] {
        try {
          KeepAliveClient c(port);
          if (!c.get()) ++failed;
        } catch (...) {
          ++failed;
        }
      });
    }
    for (auto& c : clients) c.join();
    if (failed) state.SkipWithError("a request failed");
  }
  stop.cancel();
  (void)runtime.block_on(server.join());
}
BENCHMARK(BM_SlowHandlersFromATask)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
