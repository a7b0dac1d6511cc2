// broker_core::orders outcome: what became of one order mutation (a place, a modify or a
// cancel) sent to a broker, in the terms every back end answers with.
//
//   - acknowledged: the broker took the request; it may name the order (its order id), or not
//     (some brokers answer a place without a number). An acknowledgement is not a fill.
//   - refused: nothing was placed or changed: the request never left this process, or the broker
//     refused it definitely. It carries the back end's own error.
//   - unknown: the request may have reached the broker and it may have acted on it; nothing
//     definite came back. It carries the back end's error that says why (the cause).
//
// Each back end maps its own error type onto this value and back (`Error` is that type); the
// front door's states are `mutation_state_text`.
//
// Thread safety: plain values; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace broker_core::orders {

enum class MutationState { Acknowledged, Refused, Unknown };

// "acknowledged", "rejected" or "unknown": the state a batch reply and the front door show.
[[nodiscard]] std::string_view mutation_state_text(MutationState state);

template <class Error>
class MutationOutcome {
 public:
  struct Acknowledged {
    std::optional<std::string> order_id;
    friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
  };
  struct Refused {
    Error error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Unknown {
    Error cause;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  [[nodiscard]] static MutationOutcome acknowledged(std::optional<std::string> order_id) {
    return MutationOutcome(Acknowledged{std::move(order_id)});
  }
  [[nodiscard]] static MutationOutcome refused(Error error) {
    return MutationOutcome(Refused{std::move(error)});
  }
  [[nodiscard]] static MutationOutcome unknown(Error cause) {
    return MutationOutcome(Unknown{std::move(cause)});
  }

  [[nodiscard]] MutationState state() const { return static_cast<MutationState>(v_.index()); }
  [[nodiscard]] bool is_acknowledged() const { return state() == MutationState::Acknowledged; }
  [[nodiscard]] bool is_refused() const { return state() == MutationState::Refused; }
  [[nodiscard]] bool is_unknown() const { return state() == MutationState::Unknown; }

  // The acknowledged order id; none when the broker named none or the mutation failed.
  [[nodiscard]] const std::optional<std::string>& order_id() const {
    static const std::optional<std::string> kNone;
    const auto* a = std::get_if<Acknowledged>(&v_);
    return a != nullptr ? a->order_id : kNone;
  }
  // The refusal's error or the unknown outcome's cause; nullptr for an acknowledgement.
  [[nodiscard]] const Error* error() const {
    if (const auto* r = std::get_if<Refused>(&v_)) return &r->error;
    if (const auto* u = std::get_if<Unknown>(&v_)) return &u->cause;
    return nullptr;
  }

  [[nodiscard]] const std::variant<Acknowledged, Refused, Unknown>& value() const { return v_; }

  friend bool operator==(const MutationOutcome&, const MutationOutcome&) = default;

 private:
  template <class V>
  explicit MutationOutcome(V v) : v_(std::move(v)) {}
  std::variant<Acknowledged, Refused, Unknown> v_;
};

}  // namespace broker_core::orders
