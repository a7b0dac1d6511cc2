// A chart store filled to its row limit before a recorder benchmark, so that every batch the
// recorder writes prunes by size as a long-running terminal's does.
//
// Thread safety: call before the store's recorder starts.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench_support {

// The store's 1,000,000 rows in `data_dir`'s charts.sqlite, the newest just before now, so the
// age prune keeps them all and every batch prunes by size.
inline void fill_chart_store(const std::filesystem::path& data_dir) {
  const auto file = data_dir / std::string(broker_core::charts::kChartStoreFile);
  if (!broker_core::charts::open_chart_store(file)) std::abort();
  namespace sql = foundation::sqlite;
  auto c = sql::Connection::open(file.string());
  const std::int64_t now =
      foundation::time::unix_millis(foundation::runtime::system_clock()->now());
  const std::int64_t rows = broker_core::charts::kChartRowLimit;
  auto done = sql::with_transaction(*c, [&](sql::Connection& conn) -> sql::Result<> {
    auto st = conn.prepare("INSERT INTO chart_records VALUES('tick',?,?,?,?)");
    if (!st) return std::unexpected(st.error());
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::int64_t ts = now - rows + i;
      const std::string payload = R"({"average_traded_price":null,"oi":null,"price":101.5,)"
                                  R"("qty":75,"timestamp":)" +
                                  std::to_string(ts) + R"(,"total_traded_quantity":1000})";
      if (auto b = st->bind_all("1:NFO:FILL", *broker_core::charts::chart_day_of(ts), ts, payload);
          !b) {
        return b;
      }
      if (auto r = st->run(); !r) return r;
    }
    return {};
  });
  if (!done) std::abort();
}

}  // namespace bench_support
