// Shared by the chart store and recorder tests: record times, ATM records, a store over a real
// charts.sqlite in a fresh folder, captured logs.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::charts_testing {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;

using ::testing_support::eventually;
using ::testing_support::TempDir;

// Every log line while the value lives.
class CaptureLogs {
 public:
  CaptureLogs() : sink_(std::make_shared<foundation::log::CaptureSink>()) {
    foundation::log::logger().install(sink_,
                                      foundation::log::Filter(foundation::log::Level::Trace));
  }
  ~CaptureLogs() { foundation::log::logger().reset(); }
  // Not copyable because the destructor resets the one logger: a copy going out of scope would end
  // the capture for the value still in use.
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  // The events with this message.
  [[nodiscard]] std::vector<foundation::log::CaptureSink::Event> with_message(
      std::string_view message) const {
    std::vector<foundation::log::CaptureSink::Event> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<foundation::log::CaptureSink> sink_;
};

inline rt::SystemTime at(std::string_view rfc3339) {
  auto t = ftime::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return *t;
}
inline std::int64_t ms(std::string_view rfc3339) {
  return ftime::unix_millis(at(rfc3339));
}

// The record's fields are ordered key, payload, kind, ts, unlike the parameters here, so the
// initializer has to reorder them. The kind is fixed to ATM, which is also the kind StoreRig::read
// asks for.
inline charts::ChartRecord atm_record(std::string key, std::int64_t ts, nlohmann::json payload) {
  return charts::ChartRecord{std::move(key), std::move(payload), charts::kChartKindAtm, ts};
}

struct StoreRig {
  StoreRig() {
    // Nothing in the rig creates the data folder, so opening the store has to create it along with
    // the file.
    auto opened = charts::open_chart_store(path(), clock);
    if (!opened) ADD_FAILURE() << opened.error().text();
    store = std::move(*opened);
  }
  [[nodiscard]] std::filesystem::path path() const { return dir.path() / "data" / "charts.sqlite"; }

  // ASSERT leaves just this helper, so after a refused batch the calling test is marked failed but
  // runs on.
  void write(std::vector<charts::ChartRecord> records) {
    auto r = charts::write_chart_batch(store, std::move(records));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // ASSERT cannot be used in a function that returns a value. A failed read is therefore recorded
  // as a failure and then looks like an empty day to the caller.
  std::vector<nlohmann::json> read(std::string_view key, std::string_view day) {
    auto r = charts::read_chart_records(store, charts::kChartKindAtm, key, day);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::vector<nlohmann::json>{};
  }
  // A scalar from a query of our own on the file.
  std::int64_t scalar(std::string_view sql) {
    // A second connection sees committed rows only, so the number is what a batch really left in
    // the file.
    auto c = foundation::sqlite::Connection::open(path().string());
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    // The step must succeed and also yield a row, so the query has to return at least one, as
    // COUNT and MIN without grouping do.
    EXPECT_TRUE(row && *row);
    return *st->column<std::int64_t>(0);
  }

  // Order matters: the folder and the clock must exist before the constructor body opens the
  // store, and destruction in reverse drops the store before the folder.
  TempDir dir;
  std::shared_ptr<rt::ManualClock> clock =
      std::make_shared<rt::ManualClock>(at("2026-12-16T03:00:00Z"));
  charts::ChartStore store;
};

}  // namespace broker_core::charts_testing
