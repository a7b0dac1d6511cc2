// dhan_backend::lib state: the one shared record of a running Dhan back end.
//
// `DhanState` is built once per start and never replaced; the router, the snapshot provider and
// every task share it as `std::shared_ptr<const DhanState>`. What changes in it changes only
// under its own lock:
// - the installed catalog (`DhanInstalledCatalog`), replaced whole: the catalog lock and then the
//   index lock each guard a pointer to it. A reader copies the pointer under the locks and reads
//   the records, the token index, their `MasterInstrument` rows and the `MarketIndex` over those
//   rows without any lock; the four live and die together;
// - `catalog_progress`, the subscriptions, the pins, `last_error`: each its own short mutex;
// - the quote cache: the market lock;
// - the trading book (`DhanTradingBook`): the trading lock, held for in-memory work only;
// - `catalog_refresh_lock`, `order_mutation_lock`, `journal_write_lock` and `reconcile_lock`:
//   asynchronous locks, which their holders keep across awaits;
// - the two feed flags: atomics, read without a lock;
// - the chart history cache: its own asynchronous lock, held across the broker calls.
// - `feed_change_mutex`: held across every change of the feed's instrument set (the swap of the
//   subscriptions or of an owner's pins, the 5,000 check and the restore on its failure; the test
//   and set of the default chain), so that a restore never lands over a change that has already
//   answered, and the default chain never replaces a list made in between. Never held across an
//   await.
// Lock order: the feed-change mutex first; catalog before index; no other lock is taken while one
// of the others is held.
//
// Thread safety: every member may be used from any task under the rules above.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/market/index.h"
#include "broker-core/src/market/instrument.h"
#include "broker-core/src/market/quotes.h"
#include "broker-core/src/orders/journal.h"
#include "broker-core/src/orders/order_cache.h"
#include "broker-core/src/orders/report_memo.h"
#include "broker-core/src/orders/send.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/history/history.h"
#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/sync.h"
#include "foundation/src/runtime/task_group.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dhan_backend::lib {

// One installed catalog: the records in catalog order, their token index, the Kite-style row of
// every record (same order), the market index over those rows and the option expiries of every
// underlying. Immutable once built; never
// moved (the index refers to `rows`).
struct DhanInstalledCatalog {
  explicit DhanInstalledCatalog(std::vector<catalog::Instrument> records);
  DhanInstalledCatalog(const DhanInstalledCatalog&) = delete;
  DhanInstalledCatalog& operator=(const DhanInstalledCatalog&) = delete;

  std::vector<catalog::Instrument> instruments;
  catalog::TokenIndex index;
  std::vector<broker_core::market::MasterInstrument> rows;
  broker_core::market::MarketIndex market;
  // Underlying -> the ascending, distinct expiries of its CE and PE records (any date).
  std::map<std::string, std::vector<std::string>, std::less<>> option_expiries;
};

using SharedCatalog = std::shared_ptr<const DhanInstalledCatalog>;

// A JSON value shared by the book and the readers that copied it out; never changed once made
// (a change makes a new value), so a reader holds it without the trading lock.
using SharedJson = broker_core::orders::SharedJson;

// The trading section, behind the trading lock; empty at start. Its orders and its position rows
// are shared immutable values, so that a reader (the stream snapshot) takes them out in a short
// section whatever their size.
struct DhanTradingBook {
  // Position rows of the last committed reconciliation (a JSON array), in the broker's order;
  // replaced whole by each commit.
  SharedJson positions = std::make_shared<const nlohmann::json>(nlohmann::json::array());
  // Indian date (YYYY-MM-DD) of the last reconciliation; empty until the first.
  std::string trading_day;
  // Order id -> common order record, in byte order of the id.
  broker_core::orders::OrderCache orders;
  std::uint64_t positions_revision = 0;
  // Rises whenever executed fills change and whenever a commit changes the positions.
  std::uint64_t book_epoch = 0;
  // The session generation of the last committed reconciliation.
  std::uint64_t reconciled_generation = 0;
  broker_core::orders::PendingIntentJournal pending_intents;
  bool synced = false;
};

// "market" stream (0) and "trading" stream (1) of dhan_publish_event.
inline constexpr std::uint8_t kMarketChannel = 0;
inline constexpr std::uint8_t kTradingChannel = 1;

// The reader's memos of the rows of GET /orders, /positions and /trades (see
// foundation::json::ReportRowMemo).
struct DhanReportRows {
  foundation::json::ReportRowMemo orders;
  foundation::json::ReportRowMemo positions;
  foundation::json::ReportRowMemo trades;
};

struct DhanState {
  DhanState(std::shared_ptr<const client::DhanClient> rest,
            std::shared_ptr<const foundation::runtime::Clock> wall_clock);
  DhanState(const DhanState&) = delete;
  DhanState& operator=(const DhanState&) = delete;

  std::shared_ptr<const client::DhanClient> client;
  std::shared_ptr<const foundation::runtime::Clock> clock;
  [[nodiscard]] const DhanSettings& settings() const { return client->settings; }

  // The module channels (index 0 market, 1 trading) every task and route publishes on.
  broker_core::events::EventSender market_events;
  broker_core::events::EventSender trading_events;
  // Every task that may outlive its caller is a task of this group.
  foundation::runtime::TaskGroup tasks;
  foundation::runtime::CancellationToken token;
  // Order mutations in flight run as tasks of the group, with the stop's grace.
  broker_core::orders::MutationTasks mutations;
  std::shared_ptr<const broker_core::charts::ChartRecorder> chart_recorder;

  mutable std::mutex catalog_mutex;
  mutable SharedCatalog catalog;
  mutable std::mutex index_mutex;
  mutable SharedCatalog catalog_index;
  // Held while the catalog is replaced.
  mutable foundation::runtime::AsyncMutex catalog_refresh_lock;

  mutable std::mutex progress_mutex;
  mutable nlohmann::json catalog_progress;

  mutable std::mutex market_mutex;
  mutable broker_core::market::QuoteCache quotes;

  // Taken before the catalog, subscriptions and pins locks; see the top.
  mutable std::mutex feed_change_mutex;
  mutable std::mutex subscriptions_mutex;
  // Chain subscriptions ({"underlying", "expiry", ...}).
  mutable std::vector<nlohmann::json> subscriptions;
  mutable std::mutex pins_mutex;
  mutable std::map<std::string, std::set<std::uint32_t>, std::less<>> pins;
  // Wakes the market feed to recompute and resend its subscriptions.
  mutable foundation::runtime::Notify feed_resubscribe_signal;

  mutable std::mutex error_mutex;
  mutable std::string last_error;

  mutable std::atomic<bool> market_feed_connected{false};
  mutable std::atomic<bool> order_feed_connected{false};

  mutable std::mutex trading_mutex;
  mutable DhanTradingBook book;

  mutable foundation::runtime::AsyncMutex order_mutation_lock;
  mutable foundation::runtime::AsyncMutex journal_write_lock;
  mutable foundation::runtime::AsyncMutex reconcile_lock;
  // The reconciliation's memo of the last order report (its rows, cut down to what the
  // normaliser reads, are its reads), so that an unchanged row is neither normalised nor merged
  // again. Under `reconcile_lock`.
  mutable broker_core::orders::OrderReportMemo order_report_memo;
  // What the reader read of the last reports' rows, handed back by the reconciliation once done
  // with them, so that a row whose text is unchanged is not read again. Under `reconcile_lock`.
  mutable DhanReportRows report_rows;
  // The inputs of the last fill check that passed: the reader's ids of the position and trade
  // rows (foundation::json::ReportRowMemo::row_ids), the cached records and the account. Under
  // `reconcile_lock`.
  struct FillCheckMemo {
    std::vector<std::uint64_t> positions;
    std::vector<std::uint64_t> trades;
    std::vector<SharedJson> orders;
    std::string client_id;
    bool passed = false;
  };
  mutable FillCheckMemo fill_check_memo;
  // The "orders_snapshot" events are reused records: only the orders that changed since one was
  // last sent are copied into it. The writer under `reconcile_lock`.
  mutable broker_core::events::EventRecycler orders_snapshot_events{2};
  mutable broker_core::orders::OrderRecordsWriter orders_snapshot_writer;
  // The "order" events a reconciliation repeats for orders whose rows did not change: reused
  // records, each holding one update, which is copied again only when it is another. The writer
  // under `reconcile_lock`.
  mutable broker_core::events::EventRecycler order_repeat_events;
  mutable broker_core::orders::SharedValueWriter order_repeat_writer;

  // The chart history answers of the last 60 s, behind their own asynchronous lock.
  mutable history::DhanHistoryCache history;
};

using SharedDhanState = std::shared_ptr<const DhanState>;

// {"message": "", "percent": 0, "running": false, "stage": "idle"}.
[[nodiscard]] nlohmann::json dhan_initial_catalog_progress();

// The installed catalog, copied under the catalog lock (never null: an empty catalog before the
// first install). An install sets both pointers under both locks, so either lock alone yields the
// catalog whole; a reader of the records and the index together takes both.
[[nodiscard]] SharedCatalog dhan_catalog_snapshot(const DhanState& state);
// The number of records, under the catalog lock.
[[nodiscard]] std::size_t dhan_catalog_size(const DhanState& state);
// Replaces the installed catalog under both locks.
void dhan_install_catalog(const DhanState& state, SharedCatalog installed);

// A copy of the record with `token`: the indexed position when the record there carries it, else
// the first record with it from the front. Takes the catalog lock, then the index lock. Error:
// "Dhan instrument is absent from the current catalog".
[[nodiscard]] std::expected<catalog::Instrument, std::string> dhan_catalog_instrument(
    const DhanState& state, std::uint32_t token);

// The ascending, distinct expiries (YYYY-MM-DD) of `underlying`'s CE and PE records that are on or
// after today's Indian date (the state's clock); empty when there are none.
[[nodiscard]] std::vector<std::string> dhan_option_expiries(const DhanState& state,
                                                            std::string_view underlying);

// True when `profile` is an object whose "dataPlan" is a text equal to "active", ignoring ASCII
// case.
[[nodiscard]] bool dhan_data_plan_active(const nlohmann::json& profile);

// Publishes (`name`, `data`) in the event envelope on the market stream (channel 0) or the trading
// stream (any other channel); a send with no listener is dropped.
void dhan_publish_event(const DhanState& state, std::uint8_t channel, std::string_view name,
                        nlohmann::json data);

// The correlation ids of the pending-intent journal, ascending, read under the trading lock.
[[nodiscard]] std::vector<std::string> dhan_pending_unknown_ids(const DhanState& state);

// A copy of `last_error`, under its lock ("" when nothing failed).
[[nodiscard]] std::string dhan_last_error(const DhanState& state);

}  // namespace dhan_backend::lib
