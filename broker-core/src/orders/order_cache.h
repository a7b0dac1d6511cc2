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
[[nodiscard]] SharedJson merge_order_record(const SharedJson& cached,
                                            const nlohmann::json& update);

}  // namespace broker_core::orders
