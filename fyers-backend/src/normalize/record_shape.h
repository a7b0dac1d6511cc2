// fyers_backend::normalize record shape: writing a converter's record, whose member names come
// from one fixed list, without building its object member by member.
//
// A JSON object is a balanced tree: members added one at a time cost a comparison and a
// rebalance each. The records of one report mostly have the same members, so a record is
// instead copied from a record of nulls under those names (a copy takes the tree as it stands)
// and its values are moved into their places in one walk (foundation/json's fixed members). The
// result is the object that adding the members one by one gives. The few shapes a thread meets are
// kept by that thread.
//
// Thread safety: callable from any thread; the kept shapes are the calling thread's own.
#pragma once

#include "foundation/src/json/fixed_members.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fyers_backend::normalize {

namespace detail {

struct KeptShape {
  const void* keys = nullptr;
  std::uint64_t present = 0;
  nlohmann::json shape;
};

// The nulls record of the names of `keys` whose bit is set in `present`, kept for the thread.
template <std::size_t N>
const nlohmann::json& record_shape(const std::array<std::string_view, N>& keys,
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
  entry.shape = foundation::json::fixed_members_shape(names);
  return entry.shape;
}

}  // namespace detail

// The object of members keys[i] = values[i] for every i whose bit is set in `present` (`keys` in
// strictly ascending byte order, as a converter writes its record); the values are moved from.
// `keys` must have static storage: its address names the shape.
template <std::size_t N>
[[nodiscard]] nlohmann::json fyers_write_record(const std::array<std::string_view, N>& keys,
                                                std::uint64_t present,
                                                std::array<nlohmann::json, N>& values) {
  static_assert(N <= 64);
  nlohmann::json out = detail::record_shape(keys, present);
  foundation::json::FixedMembers members(out);
  for (std::size_t i = 0; i < N; ++i) {
    if ((present >> i) & 1u) members.put(keys[i], std::move(values[i]));
  }
  return out;
}

}  // namespace fyers_backend::normalize
