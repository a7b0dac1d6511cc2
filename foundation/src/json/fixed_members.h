#pragma once

// An object written often whose members are always the same names (an order body, a slice's
// result entry). The names are laid out once in a shape; each object copies that tree whole,
// which places no member by search and rebalances nothing, and then sets every value in the
// members' byte order.

#include <nlohmann/json.hpp>

#include <cassert>
#include <initializer_list>
#include <string_view>
#include <utility>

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

  bool done() const { return at_ == end_; }

 private:
  nlohmann::json::object_t::iterator at_;
  nlohmann::json::object_t::iterator end_;
};

}  // namespace foundation::json
