// broker_core::orders order cache: a back end's orders of the trading day as shared immutable
// records, and the one merge that lays an order report over a cached record.
//
// A cached record is never changed once made: a report that changes it makes a new record, and
// the cache swaps the pointer. So a reader (a snapshot, a reconciliation's check) takes the
// records out under the book's lock by copying pointers, and holds them without the lock.
//
// Thread safety: the records are immutable; the cache itself is guarded by its owner's lock.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace broker_core::orders {

// A JSON value shared by its holders and never changed once made (a change makes a new value).
using SharedJson = std::shared_ptr<const nlohmann::json>;

// Order id -> the order's record, in byte order of the id.
using OrderCache = std::map<std::string, SharedJson, std::less<>>;

// `update` laid over `cached` key by key: the update's members win and the cached members it
// lacks stay. When every member of the update is already in the record with the same value, of
// the same JSON kind all the way down, `cached` itself comes back, so a report that repeats the
// record allocates nothing. A null `cached` gives a copy of `update`; when either is not an
// object, `cached` is kept.
[[nodiscard]] SharedJson merge_order_record(const SharedJson& cached, const nlohmann::json& update);

// Writes the cache's records over the "orders_snapshot" data of reused events (events/event.h's
// EventRecycler): `data` becomes the JSON array of the records in id order, equal to an array of
// copies of them, and an element that already holds its record's value, of the same kinds, is
// left in place, so only the records that changed since that event was last sent are copied.
// It remembers the data it wrote last and the records it wrote there (holding them, so neither
// address is reused while remembered): written over that same data again, an element whose
// record is the one it was written from is known equal without comparing.
//
// Thread safety: one writer is used under its owner's lock, like the cache.
class OrderRecordsWriter {
 public:
  void write(nlohmann::json& data, const OrderCache& orders);

 private:
  const nlohmann::json* last_ = nullptr;
  std::vector<SharedJson> written_;
};

// Writes one shared immutable value over the data of reused events (events/event.h's
// EventRecycler) that carry it whole (an "order" event repeated with the very update a memo
// kept): `data` becomes a copy of `value`, and data this writer last wrote from that same value
// is left as it stands. It remembers, by the data's address, the value it wrote there last
// (holding it, so that no value's address is reused while remembered); a record the recycler made
// anew where an old one stood holds null, which is never taken for a value written. So every data
// handed to it must be a record of recyclers that only it writes.
//
// Thread safety: one writer is used by one publisher at a time (under its owner's lock).
class SharedValueWriter {
 public:
  void write(nlohmann::json& data, const SharedJson& value);

 private:
  // Past this many addresses (records the recycler let go of) it forgets them all.
  static constexpr std::size_t kForgetAt = 8192;
  std::unordered_map<const nlohmann::json*, SharedJson> written_;
};

}  // namespace broker_core::orders
