// broker_core::orders report memo: what a reconciliation tells unchanged in the reports it reads
// again and again (every few seconds the same order book and positions, mostly).
//
// - The memo of the order report merged last time: per order, what the back end's converter read
//   of its row, the record the cache held after that row's update and the update itself. A row
//   that reads the same again, while the cache still holds that record, converts to that update
//   again and merging it changes nothing (it is in the record already, it brings no fill and is
//   not stale), so its update comes down to its "order" event with the update kept here: neither
//   converted nor merged again.
// - Whether two lists of position rows are alike row by row over the members a back end's
//   projection of them reads, which then needs no text written to be known the same.
//
// A converter's "reads" are one pointer per member of its list (nullptr where the row has none);
// a back end whose rows hold only what its converter reads may hand the whole row as one read.
//
// Thread safety: a memo is guarded by its owner (one reconciliation at a time); the functions are
// pure.
#pragma once

#include "broker-core/src/orders/order_cache.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace broker_core::orders {

// Whether two values are one value as written and as held: the same kind at every level, the
// same texts and integers, floats bit for bit (0.0 is not -0.0), objects with the same members
// in the same order.
[[nodiscard]] bool identical_json(const nlohmann::json& a, const nlohmann::json& b);

// The members a converter read of one row, by their places in its list.
using ReportReads = std::span<const nlohmann::json* const>;

// A kept copy of up to 64 reads (more are never the same). Later reads are the `same` when they
// are as many, each member present in both or in neither and identical_json to the kept one where
// present.
class ReportReadsCopy {
 public:
  // False until assigned.
  [[nodiscard]] bool same(ReportReads reads) const;
  void assign(ReportReads reads);
  // One read, `value` itself (moved in, not copied).
  void assign(nlohmann::json value);

 private:
  std::vector<nlohmann::json> values_;
  std::uint64_t present_ = 0;
  bool kept_ = false;
};

// Per order id (the converted record's id), what the last report's row of it left. The ids and
// records kept are a function of the reads and of the converter's context: the lookup it reads
// and the account, so a change of either empties the memo.
class OrderReportMemo {
 public:
  struct Entry {
    ReportReadsCopy reads;
    SharedJson record;  // the cached record the update left; null: nothing to repeat
    SharedJson update;  // the converted row, the data of its "order" event
    std::uint64_t run = 0;
    // The reader's id of a row value (foundation json's ReportRowMemo::row_ids) known to read
    // as `reads`; 0: none.
    std::uint64_t row = 0;
  };

  // Empties the memo unless `lookup` (held weakly: another one at the same address is another)
  // and `account` are those of the last report. A converter that reads no lookup passes null.
  void begin(const std::shared_ptr<const void>& lookup, std::string_view account);

  // The entry of order `id` that reads as `reads` and has a record to repeat; nullptr otherwise.
  // Valid until the next keep, finish or clear. `row`, when not 0, is the reader's id of the row
  // `reads` point into: a row of the id the entry last matched reads as it did, and is not
  // compared again.
  [[nodiscard]] Entry* repeat(std::string_view id, ReportReads reads, std::uint64_t row = 0);

  // The updates of a report, in order: start, then for each row either `seen` (a repeat whose
  // record the cache still holds) or `keep` (the update the row went through: `record` is the
  // cached record it left when the update is in it as it stands, else null), then finish, which
  // lets go of the orders the report lacked.
  void start();
  void seen(Entry& entry);
  void keep(std::string id, ReportReads reads, SharedJson record, SharedJson update);
  // The same for a row that is its own one read, moved in; `row_id` is the reader's id of it, or
  // 0.
  void keep(std::string id, nlohmann::json row, SharedJson record, SharedJson update,
            std::uint64_t row_id = 0);
  void finish();

  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::weak_ptr<const void> lookup_;
  std::string account_;
  std::uint64_t run_ = 0;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// Whether the cache holds `record` itself under `id` (the caller holds the cache's lock).
[[nodiscard]] bool cache_holds(const OrderCache& orders, std::string_view id,
                               const SharedJson& record);

// Whether two lists of rows are alike one by one: as long, and each of `keys` (ascending)
// absent from both rows of a place or identical_json in both. Alike lists give one projection of
// those members, whatever text it writes of them; lists that are not alike may still give one.
[[nodiscard]] bool rows_alike(std::span<const nlohmann::json> a, std::span<const nlohmann::json> b,
                              std::span<const std::string_view> keys);

// The members of a common position row that a back end's projection of its rows reads (what
// tells a change of the positions), ascending.
inline constexpr std::array<std::string_view, 7> kPositionProjectionMembers = {
    "buy_qty",      "entry_price", "exchange_instrument_id", "exchange_segment", "net_qty",
    "product_type", "sell_qty"};

}  // namespace broker_core::orders
