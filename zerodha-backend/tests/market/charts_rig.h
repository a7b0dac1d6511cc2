// Helpers for the chart tests: a chart store in a temporary folder on a manual wall clock, and a
// Zerodha state over a fake Kite with a real master and chart store.
#pragma once

#include "foundation/src/json/json.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/market/chart_routes.h"
#include "zerodha-backend/src/market/charts.h"
#include "zerodha-backend/src/market/history.h"
#include "zerodha-backend/tests/market/master_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zerodha_backend::charts_testing {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;

inline rt::SystemTime at(std::string_view rfc3339) {
  auto t = ftime::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return *t;
}
inline std::int64_t ms(std::string_view rfc3339) {
  return ftime::unix_millis(at(rfc3339));
}

inline market::ChartRecord atm_record(std::string key, std::int64_t ts, nlohmann::json payload) {
  return market::ChartRecord{std::move(key), std::move(payload), market::kChartKindAtm, ts};
}

struct StoreRig {
  StoreRig() {
    auto opened = market::open_chart_store(path(), clock);
    if (!opened) ADD_FAILURE() << error::api_error_debug(opened.error());
    store = std::move(*opened);
  }
  [[nodiscard]] std::filesystem::path path() const { return dir.path() / "data" / "charts.sqlite"; }

  void write(std::vector<market::ChartRecord> records) {
    auto r = market::write_chart_batch(store, std::move(records));
    ASSERT_TRUE(r.has_value()) << error::api_error_debug(r.error());
  }
  std::vector<nlohmann::json> read(std::string_view key, std::string_view day) {
    auto r = market::read_chart_records(store, market::kChartKindAtm, key, day);
    EXPECT_TRUE(r.has_value()) << error::api_error_debug(r.error());
    return r ? *r : std::vector<nlohmann::json>{};
  }
  // A scalar from a query of our own on the file.
  std::int64_t scalar(std::string_view sql) {
    auto c = foundation::sqlite::Connection::open(path().string());
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return *st->column<std::int64_t>(0);
  }

  zerodha_backend::testing::TempDir dir;
  std::shared_ptr<rt::ManualClock> clock =
      std::make_shared<rt::ManualClock>(at("2026-12-16T03:00:00Z"));
  market::ChartStore store;
};

// The master's rows of these tests: the six index rows, an NSE index without underlying, and a
// NIFTY option.
inline std::vector<master_testing::CsvRow> chart_master() {
  using master_testing::index_row;
  std::vector<master_testing::CsvRow> rows = {
      index_row(256265, "NIFTY 50"),          index_row(260105, "NIFTY BANK"),
      index_row(257801, "NIFTY FIN SERVICE"), index_row(288009, "NIFTY MID SELECT"),
      index_row(265, "SENSEX", "BSE"),        index_row(274441, "BANKEX", "BSE"),
      index_row(1001, "NIFTY 50 EQUAL")};
  rows.push_back(master_testing::option_row(12000002, "NIFTY", "2026-12-31", 24000, "CE"));
  return rows;
}

// A back-end state over the fake Kite with the chart master stored, the chart store opened and
// manual wall and monotonic clocks.
struct RouteRig {
  RouteRig() {
    master.serve(master_testing::csv_text(chart_master()));
    master.kite.log_in();
    auto generated = master.generate();
    if (!generated) ADD_FAILURE() << error::api_error_debug(generated.error());
    auto opened =
        market::open_chart_store(master.state.settings.data_dir / "charts.sqlite", master.clock);
    if (!opened) ADD_FAILURE() << error::api_error_debug(opened.error());
    store = *opened;
    master.state.chart_store = std::make_shared<const market::ChartStore>(store);
    master.state.history = std::make_shared<market::HistoryState>(monotonic);
  }

  app::ZerodhaState& state() { return master.state; }
  foundation::net::Response get(std::string target) {
    auto h = lib::build_zerodha_router(master.state).handler();
    return master.kite.run(h(zerodha_backend::testing::local_request("GET", std::move(target))));
  }
  static nlohmann::json body(const foundation::net::Response& r) {
    return nlohmann::json::parse(r.body);
  }
  ::testing::fakes::kite::FakeKite& fake() { return master.kite.fake; }

  master_testing::MasterRig master;
  std::shared_ptr<rt::ManualMonotonicClock> monotonic =
      std::make_shared<rt::ManualMonotonicClock>();
  market::ChartStore store;
};

}  // namespace zerodha_backend::charts_testing
