// The Dhan REST sender against the fake Dhan on loopback, answering at once:
//   - BM_DhanSendRead/1 and /20: GET /fundlimit through dhan_send_request, one at a time and
//     twenty at once, beside BM_BareHttpRead/1 and /20, the same request sent straight on the
//     client's HttpClient: the difference is the sender's own cost (both session checks, the
//     bucket admission with no limit binding, the headers, the reply's reading and judgement).
//     The limits run on a manual monotonic clock moved one second between iterations, so no
//     bucket ever makes a request wait;
//   - BM_DhanMutationKeptAlive beside BM_DhanMutationFreshConnection: one cancellation sent once
//     by broker core's send-once helper on a kept-alive connection, and the same on a connection
//     of its own: the connect saved per order;
//   - BM_DhanScripMasterDownload: the scrip master at the full 100,000,000 bytes through the
//     client's download transport (the one the catalog refresh uses), from a loopback server that
//     writes the body from one 1 MiB piece, so that only the client's memory grows: the wall time
//     and the peak resident growth over the download (`peak_MiB`, from VmHWM after resetting it),
//     beside the body's own size (`body_MiB`): a body held twice would show twice that.
// Run it pinned: taskset -c 6,7 build/default/bench/bench_dhan_rest
#include "broker-core/src/orders/send.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/login.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/dhan/fake_dhan.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace client = dhan_backend::client;
using testing::fakes::FakeReply;

struct Rig {
  rt::Runtime runtime{2};
  testing::fakes::dhan::FakeDhan fake;
  std::shared_ptr<rt::ManualMonotonicClock> monotonic =
      std::make_shared<rt::ManualMonotonicClock>();
  rt::CancellationToken stop;
  std::shared_ptr<const client::DhanClient> rest;
  Rig() {
    fake.on_rest("GET", "/fundlimit", FakeReply::json(R"({"availabelBalance":1000.0})"));
    fake.on_rest("DELETE", "/orders/1",
                 FakeReply::json(R"({"orderId":"1","orderStatus":"CANCELLED"})"));
    auto a = fake.account();
    auto settings = dhan_backend::lib::dhan_config_from_credentials(
                        a.client_id, a.pin, a.totp_secret,
                        std::filesystem::temp_directory_path() / "bench-dhan-rest")
                        .value();
    settings.login_url = fake.login_url();
    settings.rest_base_url = fake.rest_base_url();
    settings.scrip_master_url = fake.scrip_master_url();
    client::DhanClientTimes times;
    times.monotonic = monotonic;
    rest = client::dhan_build_rest_client(std::move(settings), stop,
                                          broker_core::limiter::RateLimiter(stop, monotonic),
                                          std::move(times))
               .value();
    (void)runtime.block_on(client::dhan_login(rest)).value();
  }
  net::HttpRequest bare(std::string method, std::string path) const {
    net::HttpRequest r(std::move(method), rest->settings.rest_base_url + path);
    r.header("access-token", fake.access_token());
    r.header("client-id", rest->settings.client_id);
    return r;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

rt::Task<void> reads_through_sender(std::size_t n) {
  std::vector<rt::JoinHandle<std::expected<nlohmann::json, std::string>>> running;
  auto ex = co_await rt::asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    running.push_back(rt::spawn(ex, client::dhan_send_request(client::DhanRequest(
                                        rig().rest, client::DhanMethod::Get, "/fundlimit"))));
  }
  for (auto& r : running) {
    auto reply = co_await r.join();
    if (!reply || !*reply) throw std::runtime_error("read failed");
  }
}

rt::Task<void> bare_reads(std::size_t n) {
  std::vector<rt::JoinHandle<std::expected<net::HttpResponse, net::HttpError>>> running;
  auto ex = co_await rt::asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    running.push_back(rt::spawn(ex, rig().rest->http.send(rig().bare("GET", "/fundlimit"))));
  }
  for (auto& r : running) {
    auto reply = co_await r.join();
    if (!reply || !*reply) throw std::runtime_error("read failed");
  }
}

void BM_DhanSendRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    rig().monotonic->advance(std::chrono::seconds(1));
    state.ResumeTiming();
    rig().runtime.block_on(reads_through_sender(n));
  }
}
BENCHMARK(BM_DhanSendRead)->Arg(1)->Arg(20)->UseRealTime();

void BM_BareHttpRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) rig().runtime.block_on(bare_reads(n));
}
BENCHMARK(BM_BareHttpRead)->Arg(1)->Arg(20)->UseRealTime();

void BM_DhanMutationKeptAlive(benchmark::State& state) {
  for (auto _ : state) {
    auto sent = rig().runtime.block_on(broker_core::orders::send_mutation_once(
        rig().rest->http, rig().bare("DELETE", "/orders/1")));
    if (!sent) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_DhanMutationKeptAlive)->UseRealTime();

void BM_DhanMutationFreshConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto request = rig().bare("DELETE", "/orders/1");
    request.fresh_connection = true;
    auto sent = rig().runtime.block_on(rig().rest->http.send(std::move(request)));
    if (!sent) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_DhanMutationFreshConnection)->UseRealTime();

constexpr std::size_t kScripMasterBytes = 100'000'000;

// Answers every connection with 200 and kScripMasterBytes of CSV-like text, written from one
// 1 MiB piece, then closes it.
class BodyServer {
 public:
  BodyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 4);
    socklen_t n = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    thread_.detach();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api-data/api-scrip-master-detailed.csv";
  }

 private:
  void serve() {
    std::string piece;
    while (piece.size() < (std::size_t{1} << 20)) piece += "NSE,E,1333,INE040A01034,HDFCBANK\n";
    piece.resize(std::size_t{1} << 20);
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        head.append(buf, std::size_t(got));
      }
      const std::string status = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: " +
                                 std::to_string(kScripMasterBytes) +
                                 "\r\nConnection: close\r\n\r\n";
      bool ok = ::send(c, status.data(), status.size(), MSG_NOSIGNAL) > 0;
      for (std::size_t left = kScripMasterBytes; ok && left > 0;) {
        const auto n = std::min(left, piece.size());
        std::size_t done = 0;
        while (ok && done < n) {
          const auto w = ::send(c, piece.data() + done, n - done, MSG_NOSIGNAL);
          ok = w > 0;
          if (ok) done += std::size_t(w);
        }
        left -= n;
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
double status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  }
  return 0;
}

void BM_DhanScripMasterDownload(benchmark::State& state) {
  static BodyServer server;
  double peak = 0;
  double body = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM from here
    const double before = status_kib("VmRSS:");
    state.ResumeTiming();
    auto got =
        rig().runtime.block_on(rig().rest->catalog_http.send(net::HttpRequest::get(server.url())));
    state.PauseTiming();
    if (!got || got->body.size() != kScripMasterBytes) {
      state.SkipWithError("download failed");
      break;
    }
    peak = std::max(peak, (status_kib("VmHWM:") - before) / 1024);
    body = double(got->body.capacity()) / (1 << 20);
    got->body = std::string();
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
  state.counters["body_MiB"] = body;
}
BENCHMARK(BM_DhanScripMasterDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
