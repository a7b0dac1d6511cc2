#pragma once

// An object written often whose members are always the same names (an order body, a slice's
// result entry). The names are laid out once in a shape; each object copies that tree whole,
// which places no member by search and rebalances nothing, and then sets every value in the
// members' byte order.

#include <nlohmann/json.hpp>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation::json {

// `names` in byte order; every value null until set.
template <class Names>
nlohmann::json fixed_members_shape(const Names& names) {
  nlohmann::json shape = nlohmann::json::object();
  auto& members = shape.get_ref<nlohmann::json::object_t&>();
  for (std::string_view name : names) members.emplace_hint(members.end(), name, nullptr);
  return shape;
}
inline nlohmann::json fixed_members_shape(std::initializer_list<std::string_view> names) {
  return fixed_members_shape<std::initializer_list<std::string_view>>(names);
}

// Sets the members of a copy of a shape one after another, in the shape's order.
class FixedMembers {
 public:
  explicit FixedMembers(nlohmann::json& object)
      : at_(object.get_ref<nlohmann::json::object_t&>().begin()),
        end_(object.get_ref<nlohmann::json::object_t&>().end()) {}

  template <class Value>
  void put([[maybe_unused]] std::string_view name, Value&& value) {
    assert(at_ != end_ && at_->first == name);
    at_->second = std::forward<Value>(value);
    ++at_;
  }

  // The value of the next member, to be written over in place (a text or an embedded record
  // keeps its storage).
  nlohmann::json& next([[maybe_unused]] std::string_view name) {
    assert(at_ != end_ && at_->first == name);
    return (at_++)->second;
  }

  bool done() const { return at_ == end_; }

 private:
  nlohmann::json::object_t::iterator at_;
  nlohmann::json::object_t::iterator end_;
};

namespace detail {

struct KeptShape {
  const void* keys = nullptr;
  std::uint64_t present = 0;
  nlohmann::json shape;
};

// The nulls object of the names of `keys` whose bit is set in `present`, kept for the thread
// (the few shapes one thread meets).
template <std::size_t N>
const nlohmann::json& kept_shape(const std::array<std::string_view, N>& keys,
                                 std::uint64_t present) {
  thread_local std::array<KeptShape, 8> kept;
  thread_local std::size_t next = 0;
  for (const auto& entry : kept) {
    if (entry.keys == keys.data() && entry.present == present) return entry.shape;
  }
  KeptShape& entry = kept[next];
  next = (next + 1) % kept.size();
  entry.keys = keys.data();
  entry.present = present;
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < N; ++i) {
    if ((present >> i) & 1u) names.push_back(keys[i]);
  }
  entry.shape = fixed_members_shape(names);
  return entry.shape;
}

}  // namespace detail

// A record whose members come from one fixed list but not all of them every time (a converter's
// record): the object of members keys[i] = values[i] for every i whose bit is set in `present`,
// copied from the thread's kept shape of those names and filled in one walk. `keys` is in
// strictly ascending byte order and has static storage (its address names the shape); the
// values are moved from.
template <std::size_t N>
[[nodiscard]] nlohmann::json write_record_slots(const std::array<std::string_view, N>& keys,
                                                std::uint64_t present,
                                                std::array<nlohmann::json, N>& values) {
  static_assert(N <= 64);
  nlohmann::json out = detail::kept_shape(keys, present);
  FixedMembers members(out);
  for (std::size_t i = 0; i < N; ++i) {
    if ((present >> i) & 1u) members.put(keys[i], std::move(values[i]));
  }
  return out;
}

}  // namespace foundation::json
