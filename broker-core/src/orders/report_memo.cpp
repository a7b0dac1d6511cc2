/*
 * Recognises order rows that repeat the last report, by exact comparison of JSON values and kept
 * copies of what was read. For a report, begin checks that the context still holds and start opens
 * a numbered run. Each row is then looked up with repeat and stamped with that run by seen or
 * keep, and finish drops entries bearing another number. The cache check and the position row
 * comparison stand apart and touch none of the memo's state.
 */
#include "broker-core/src/orders/report_memo.h"

#include "foundation/src/json/members.h"

#include <bit>
#include <cstddef>
#include <utility>

namespace broker_core::orders {

using nlohmann::json;

bool identical_json(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::number_integer:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case json::value_t::number_float:
      // Comparing bits lets a NaN match the same NaN, which == would never do, so a row holding
      // one can still repeat.
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case json::value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      if (x.size() != y.size()) return false;
      // Equal sizes, checked above, let one end test bound both iterators.
      for (auto i = x.begin(), k = y.begin(); i != x.end(); ++i, ++k) {
        if (i->first != k->first || !identical_json(i->second, k->second)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical_json(x[i], y[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool ReportReadsCopy::same(ReportReads reads) const {
  if (!kept_ || reads.size() != values_.size()) return false;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const bool has = reads[i] != nullptr;
    // Presence is compared apart from the value, as an absent member and a JSON null are both held
    // as null. The shift stays below 64 because kept_ is set only for that many reads.
    if (has != (((present_ >> i) & 1u) != 0)) return false;
    if (has && !identical_json(*reads[i], values_[i])) return false;
  }
  return true;
}

void ReportReadsCopy::assign(ReportReads reads) {
  values_.resize(reads.size());
  present_ = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (reads[i] != nullptr) {
      values_[i] = *reads[i];
      // Reads of a value, nothing and a value give bits 101, so present_ is 5. A shift by 64 or
      // more would be undefined, hence the guard.
      if (i < 64) present_ |= std::uint64_t{1} << i;
    } else {
      values_[i] = nullptr;
    }
  }
  kept_ = reads.size() <= 64;
}

void ReportReadsCopy::assign(json value) {
  values_.resize(1);
  values_[0] = std::move(value);
  present_ = 1;
  kept_ = true;
}

void OrderReportMemo::begin(const std::shared_ptr<const void>& lookup, std::string_view account) {
  // The weak pointer yields null once the old lookup is gone, so a new lookup at the same address
  // does not pass for it.
  if (lookup_.lock() == lookup && account_ == account) return;
  entries_.clear();
  lookup_ = lookup;
  account_ = std::string(account);
}

OrderReportMemo::Entry* OrderReportMemo::repeat(std::string_view id, ReportReads reads,
                                                std::uint64_t row) {
  const auto kept = entries_.find(id);
  if (kept == entries_.end() || kept->second.record == nullptr) return nullptr;
  Entry& entry = kept->second;
  // A row value the reader kept unchanged since it matched (ids are never given twice).
  if (row != 0 && entry.row == row) return &entry;
  if (!entry.reads.same(reads)) return nullptr;
  // Remembers the id that has just matched by value, so the next report can skip the comparison. A
  // row of 0 clears the older id.
  entry.row = row;
  return &entry;
}

void OrderReportMemo::start() {
  // A new number makes every kept entry stale until this report stamps it.
  ++run_;
}

void OrderReportMemo::seen(Entry& entry) {
  entry.run = run_;  // entries stay in place until finish
}

void OrderReportMemo::keep(std::string id, ReportReads reads, SharedJson record,
                           SharedJson update) {
  Entry& entry = entries_[std::move(id)];
  // The reads are pointers into the caller's row, so their values are copied to outlast it.
  entry.reads.assign(reads);
  entry.record = std::move(record);
  // Without a record repeat never returns the entry, so holding the update would only cost memory.
  entry.update = entry.record != nullptr ? std::move(update) : nullptr;
  entry.run = run_;
  // No row id comes with this overload, and one left from an earlier row would let repeat skip
  // comparing the new reads.
  entry.row = 0;
}

void OrderReportMemo::keep(std::string id, json row, SharedJson record, SharedJson update,
                           std::uint64_t row_id) {
  Entry& entry = entries_[std::move(id)];
  entry.reads.assign(std::move(row));
  entry.row = row_id;
  entry.record = std::move(record);
  entry.update = entry.record != nullptr ? std::move(update) : nullptr;
  entry.run = run_;
}

void OrderReportMemo::finish() {
  std::erase_if(entries_, [run = run_](const auto& kept) { return kept.second.run != run; });
}

void OrderReportMemo::clear() {
  entries_.clear();
}

bool cache_holds(const OrderCache& orders, std::string_view id, const SharedJson& record) {
  const auto stored = orders.find(id);
  // Compares pointers, not contents: a merge that changes nothing hands back the same record,
  // while a change makes a new one.
  return stored != orders.end() && stored->second == record;
}

bool rows_alike(std::span<const json> a, std::span<const json> b,
                std::span<const std::string_view> keys) {
  if (a.size() != b.size()) return false;
  // Sized once to the key list and reused for each pair of rows, one slot per key.
  std::vector<const json*> x(keys.size());
  std::vector<const json*> y(keys.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    foundation::json::find_members(a[i], keys, x);
    foundation::json::find_members(b[i], keys, y);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const bool alike =
          x[k] == nullptr ? y[k] == nullptr : y[k] != nullptr && identical_json(*x[k], *y[k]);
      if (!alike) return false;
    }
  }
  return true;
}

}  // namespace broker_core::orders
