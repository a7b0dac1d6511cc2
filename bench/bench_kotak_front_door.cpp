// A Kotak back end behind the front door, signed in to the fake Kotak on this machine (its
// `ticks.db` on this machine's disk): quote frames sent by the fake SFeed for 10 s at 1,000 and at
// 2,000 a second, and the delay from each send to its `market_data` envelope on the front door's
// /ws/market, median and p99, with how many arrived and how many a second came through.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_kotak_front_door
#include "bench/kotak_quote_delay.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/adapters/kotak.h"
#include "quennovar-backend/src/api/local_server.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_scrip_master.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace fs = std::filesystem;
namespace fk = testing::fakes::kotak;
using namespace std::chrono_literals;

const std::string kToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

void BM_FeedToFrontDoorDelay(benchmark::State& st) {
  const int per_second = static_cast<int>(st.range(0));
  const int messages = per_second * 10;
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / per_second);
  for (auto _ : st) {
    std::string tmpl = (fs::temp_directory_path() / "bench-kotak-front-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path dir(tmpl);
    rt::Runtime runtime{3};
    fk::FakeKotak kotak;
    kotak.use_published_samples();
    fk::FakeScripMaster files(kotak);
    files.serve_csv("/p/nse_cm.csv", fk::fixture("scrip_master_nse_cm_head.csv"));
    files.list_files({"/p/nse_cm.csv"});

    auto listener = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    if (!listener) std::abort();
    const auto port = listener->port();
    const auto& a = kotak.account();
    auto config = revud_iri_diradad::desktop_kotak_config(a.consumer_key, a.mobile_number, a.ucc,
                                                          a.totp_secret, a.mpin, dir, port);
    config.login_base_url = kotak.base_url();
    config.base_url_override = kotak.base_url();
    rt::CancellationToken cancel;
    auto run =
        rt::spawn(runtime.executor(),
                  quennovar_backend::api::run_local_server(
                      *listener, kToken,
                      quennovar_backend::adapters::make_kotak_adapter(config, nullptr), cancel));
    if (!kotak.sfeed().wait_for_authenticated(1, 20s)) {
      st.SkipWithError("the market feed never signed in");
      return;
    }
    auto ws = runtime.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) +
                                                      "/ws/market?session=" + kToken));
    if (!ws) {
      st.SkipWithError("no market stream");
      return;
    }

    std::vector<std::chrono::steady_clock::time_point> sent(messages);
    std::vector<double> delays;
    delays.reserve(messages);
    std::chrono::steady_clock::time_point last_seen;
    std::thread reader([&] {
      while (static_cast<int>(delays.size()) < messages) {
        auto frame = runtime.block_on(ws->receive_until(std::chrono::steady_clock::now() + 15s));
        if (!frame) break;
        if (frame->kind != net::FrameKind::Text) continue;
        const auto now = std::chrono::steady_clock::now();
        auto env = foundation::json::parse(frame->data);
        if (!env || (*env)["event"] != "market_data") continue;
        const int seq =
            kotak_bench::quote_sequence((*env)["data"]["price"].get<double>(), sent.size());
        if (seq < 0) continue;
        delays.push_back(std::chrono::duration<double, std::micro>(now - sent[seq]).count());
        last_seen = now;
      }
    });
    const auto begun = std::chrono::steady_clock::now();
    kotak_bench::send_sequenced_quotes(kotak.sfeed(), sent, begun, gap);
    reader.join();
    kotak_bench::report_delays(st, delays, begun, last_seen);
    cancel.cancel();
    (void)runtime.block_on(rt::timeout(20s, run.join()));
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_FeedToFrontDoorDelay)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
