// A Dhan back end started for real in a scratch folder for the benches, signed in with a placed
// session; every Dhan endpoint a loopback listener that never answers, so the connect task's login
// waits there and nothing reaches Dhan's hosts.
#pragma once

#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/lib/start.h"
#include "foundation/src/net/server.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace bench_support {

inline foundation::runtime::Task<void> place_dhan_session(
    std::shared_ptr<const dhan_backend::client::DhanClient> client) {
  auto guard = co_await client->session->lock.write();
  client->session->value.emplace("access-token", 1, nlohmann::json{{"dataPlan", "Active"}},
                                 client->clock->now() + std::chrono::hours(24));
}

// The records of a generated scrip master of `rows` rows, each contract once: the generator
// repeats each contract under new security ids, while a real chain lists each strike and side
// once, so only the first of each is kept.
inline std::vector<dhan_backend::catalog::Instrument> generated_chain_catalog(std::size_t rows) {
  auto parsed = dhan_backend::catalog::dhan_parse_catalog_csv(
                    testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = rows}))
                    .value();
  std::set<std::tuple<std::string, std::string, double, std::string>> seen;
  std::vector<dhan_backend::catalog::Instrument> records;
  for (auto& in : parsed) {
    if (in.strike && in.expiry &&
        !seen.emplace(in.underlying, *in.expiry, *in.strike, in.option).second) {
      continue;
    }
    records.push_back(std::move(in));
  }
  return records;
}

// One running back end, signed in, with its data folder under `dir`.
struct Backend {
  explicit Backend(const std::filesystem::path& dir) {
    auto settings = dhan_backend::lib::dhan_config_from_credentials(
                        "1000000001", "123456", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", dir / "dhan")
                        .value();
    const std::string local = "http://127.0.0.1:" + std::to_string(silent.port());
    settings.login_url = local + "/app/generateAccessToken";
    settings.rest_base_url = local + "/v2";
    settings.scrip_master_url = local + "/api-data/api-scrip-master-detailed.csv";
    settings.market_feed_url = "ws://127.0.0.1:" + std::to_string(silent.port());
    settings.order_update_url = settings.market_feed_url;
    foundation::runtime::CancellationToken front;
    started = std::move(*runtime.block_on(dhan_backend::lib::start_dhan_backend(
        std::move(settings), broker_core::limiter::RateLimiter(front), nullptr)));
    runtime.block_on(place_dhan_session(started.state->client));
  }

  foundation::runtime::Runtime runtime{1};
  foundation::net::Listener silent =
      foundation::net::Listener::bind(runtime.executor(), "127.0.0.1", 0).value();
  dhan_backend::lib::DhanBrokerRuntime started;
};

inline std::unique_ptr<Backend>& backend_slot() {
  static std::unique_ptr<Backend> slot;
  return slot;
}

// The bench's one back end, started on first use with its data under `dir`; ended by
// `end_backend` before the bench removes `dir`.
inline Backend& signed_in_backend(const std::filesystem::path& dir) {
  auto& slot = backend_slot();
  if (!slot) slot = std::make_unique<Backend>(dir);
  return *slot;
}
inline void end_backend() {
  backend_slot().reset();
}

// A bench binary's main: runs the benchmarks, ends the back end and removes `dir`.
inline int run_benchmarks(int argc, char** argv, const std::filesystem::path& dir) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  end_backend();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace bench_support
