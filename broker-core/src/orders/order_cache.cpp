#include "broker-core/src/orders/order_cache.h"

#include <cstddef>

namespace broker_core::orders {

namespace {

using nlohmann::json;

// Equal and of the same kind at every level: 1 and 1.0 are equal JSON numbers, but a record that
// holds one where a report says the other must take the report's.
bool same_value(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Whether laying `update` over `record` changes it. Both keep their members in key order, so one
// walk pairs them without a lookup per key.
bool changes(const json& record, const json& update) {
  auto slot = record.begin();
  for (auto it = update.begin(); it != update.end(); ++it) {
    while (slot != record.end() && slot.key() < it.key()) ++slot;
    if (slot == record.end() || slot.key() != it.key() || !same_value(*slot, *it)) return true;
    ++slot;
  }
  return false;
}

}  // namespace

SharedJson merge_order_record(const SharedJson& cached, const json& update) {
  if (cached == nullptr) return std::make_shared<const json>(update);
  if (!cached->is_object() || !update.is_object() || !changes(*cached, update)) return cached;
  auto merged = std::make_shared<json>(*cached);
  auto slot = merged->begin();
  for (auto it = update.begin(); it != update.end(); ++it) {
    while (slot != merged->end() && slot.key() < it.key()) ++slot;
    if (slot != merged->end() && slot.key() == it.key()) {
      if (!same_value(*slot, *it)) *slot = *it;
      ++slot;
    } else {
      (*merged)[it.key()] = *it;
    }
  }
  return merged;
}

void OrderRecordsWriter::write(json& data, const OrderCache& orders) {
  static const json kNoRecord;
  // The same data as last time, untouched since (a sent record is read only, and a new record
  // starts as null): its elements still hold what `written_` names.
  const bool known = &data == last_ && data.is_array() && data.size() == written_.size();
  if (!data.is_array()) data = json::array();
  auto& out = data.get_ref<json::array_t&>();
  if (out.size() > orders.size()) out.resize(orders.size());
  out.reserve(orders.size());
  std::vector<SharedJson> written;
  written.reserve(orders.size());
  std::size_t i = 0;
  for (const auto& [id, order] : orders) {
    const json& value = order != nullptr ? *order : kNoRecord;
    if (i == out.size()) {
      out.push_back(value);
    } else if (!(known && written_[i] == order) && !same_value(out[i], value)) {
      out[i] = value;
    }
    written.push_back(order);
    ++i;
  }
  last_ = &data;
  written_ = std::move(written);
}

void SharedValueWriter::write(json& data, const SharedJson& value) {
  static const json kNoValue;
  auto& written = written_[&data];
  // Written here from this value, and a sent record is read only: it still holds that copy.
  if (!data.is_null() && written == value) return;
  if (written_.size() > kForgetAt) {
    written_.clear();
    written_[&data] = value;
  } else {
    written = value;
  }
  data = value != nullptr ? *value : kNoValue;
}

}  // namespace broker_core::orders
