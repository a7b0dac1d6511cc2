// The Dhan catalog and subscription routes over a back end started for real in a scratch folder,
// with the catalog of a generated 250,000-row scrip master installed (each contract once):
//   - BM_DhanContractsRoute: GET /api/market/option-chain/contracts of NIFTY's nearest expiry
//     (its rows from the installed catalog's market index);
//   - BM_DhanExpiriesRoute: GET /api/market/master/expiries?underlying=NIFTY;
//   - BM_DhanSubscriptionChange: POST /api/market/subscriptions of four chains bounded to 100
//     strikes each (NIFTY and BANKNIFTY, two expiries each), with its 5,000 check, beside
//     BM_DhanFeedSetCheck, the check alone: what the feed-change mutex is held for besides the
//     swap.
// Each call goes through the Dhan router on the runtime's thread.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_dhan_routes
#include "bench/dhan_signed_in.h"
#include "bench/scratch_dir.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/market/events.h"
#include "foundation/src/net/router.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace lib = dhan_backend::lib;
using bench_support::Backend;
using nlohmann::json;

constexpr std::size_t kRows = 250'000;

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = bench_support::make_scratch_dir("bench-dhan-routes");
  return dir;
}

Backend& backend() {
  return bench_support::signed_in_backend(scratch_dir());
}

// The back end with the generated catalog installed, once.
const lib::DhanState& installed() {
  static const lib::DhanState& state = [] -> const lib::DhanState& {
    const lib::DhanState& s = *backend().started.state;
    lib::dhan_install_catalog(s, std::make_shared<const lib::DhanInstalledCatalog>(
                                     bench_support::generated_chain_catalog(kRows)));
    return s;
  }();
  return state;
}

rt::Task<foundation::net::Response> call(foundation::net::Handler handler, std::string method,
                                         std::string target, std::string body) {
  foundation::net::Request request(std::move(method), std::move(target));
  request.body = std::move(body);
  co_return co_await handler(std::move(request));
}

void run(benchmark::State& st, const std::string& method, const std::string& target,
         const std::string& body = {}) {
  (void)installed();
  auto& b = backend();
  for (auto _ : st) {
    auto reply = b.runtime.block_on(call(b.started.router, method, target, body));
    if (reply.status != 200) {
      st.SkipWithError(("the route answered " + reply.body).c_str());
      return;
    }
  }
}

std::string nearest(std::string_view underlying) {
  return lib::dhan_option_expiries(installed(), underlying).front();
}

void BM_DhanContractsRoute(benchmark::State& st) {
  run(st, "GET", "/api/market/option-chain/contracts?underlying=NIFTY&expiry=" + nearest("NIFTY"));
}
BENCHMARK(BM_DhanContractsRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DhanExpiriesRoute(benchmark::State& st) {
  run(st, "GET", "/api/market/master/expiries?underlying=NIFTY");
}
BENCHMARK(BM_DhanExpiriesRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

// NIFTY from 22,000 and BANKNIFTY from 48,000, 100 strikes each, at the two nearest expiries.
json four_chains() {
  json list = json::array();
  const struct {
    const char* underlying;
    double low;
    double step;
  } chains[] = {{"NIFTY", 22000, 50}, {"BANKNIFTY", 48000, 100}};
  for (const auto& c : chains) {
    const auto expiries = lib::dhan_option_expiries(installed(), c.underlying);
    for (std::size_t i = 0; i < 2 && i < expiries.size(); ++i) {
      list.push_back({{"expiry", expiries[i]},
                      {"strike_max", c.low + c.step * 99},
                      {"strike_min", c.low},
                      {"underlying", c.underlying}});
    }
  }
  return json{{"subscriptions", std::move(list)}};
}

void BM_DhanSubscriptionChange(benchmark::State& st) {
  const json body = four_chains();
  run(st, "POST", "/api/market/subscriptions", body.dump());
  auto tokens = dhan_backend::market::dhan_collect_feed_tokens(installed());
  st.counters["chains"] = double(body["subscriptions"].size());
  st.counters["feed_tokens"] = tokens ? double(tokens->size()) : -1.0;
  st.counters["catalog"] = double(lib::dhan_catalog_size(installed()));
}
BENCHMARK(BM_DhanSubscriptionChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DhanFeedSetCheck(benchmark::State& st) {
  (void)installed();
  for (auto _ : st) {
    auto tokens = dhan_backend::market::dhan_collect_feed_tokens(installed());
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_DhanFeedSetCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, scratch_dir());
}
