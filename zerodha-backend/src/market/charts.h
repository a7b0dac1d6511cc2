// zerodha_backend::market::charts: the back end's names for broker core's chart store and
// recorder (broker-core/src/charts/charts.h). The back end opens its store with its own log
// target; the store's errors become its own ApiError where it calls them (error/error.h).
#pragma once

#include "broker-core/src/charts/charts.h"
#include "zerodha-backend/src/error/error.h"

#include <string_view>

namespace zerodha_backend::market {

using error::ApiError;

using broker_core::charts::chart_day_of;
using broker_core::charts::chart_record_key;
using broker_core::charts::ChartBatchWriter;
using broker_core::charts::ChartError;
using broker_core::charts::ChartLosses;
using broker_core::charts::ChartRecord;
using broker_core::charts::ChartRecorder;
using broker_core::charts::ChartStore;
using broker_core::charts::flush_chart_recorder;
using broker_core::charts::kChartBatchLimit;
using broker_core::charts::kChartDaysKept;
using broker_core::charts::kChartKindAtm;
using broker_core::charts::kChartKindTick;
using broker_core::charts::kChartQueueCapacity;
using broker_core::charts::kChartReadLimit;
using broker_core::charts::kChartRowLimit;
using broker_core::charts::kChartStoreFile;
using broker_core::charts::open_chart_store;
using broker_core::charts::read_chart_records;
using broker_core::charts::record_chart_event;
using broker_core::charts::run_chart_recorder;
using broker_core::charts::spawn_chart_recorder;
using broker_core::charts::wait_for_stop_signal;
using broker_core::charts::write_chart_batch;

// The log target of the back end's chart store and recorder.
inline constexpr std::string_view kZerodhaChartLogTarget = "zerodha_backend::market::charts";

}  // namespace zerodha_backend::market
