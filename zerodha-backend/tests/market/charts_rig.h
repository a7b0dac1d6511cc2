// Helpers for the chart tests: a chart store in a temporary folder on a manual wall clock, and a
// Zerodha state over a fake Kite with a real master and chart store.
#pragma once

#include "broker-core/tests/charts_rig.h"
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

using broker_core::charts_testing::at;
using broker_core::charts_testing::atm_record;
using broker_core::charts_testing::ms;
using broker_core::charts_testing::StoreRig;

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
