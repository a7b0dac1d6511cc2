// zerodha_backend::error: the one error value of the Zerodha back end and its HTTP replies.
//
// `ApiError` is a tagged union of seven variants (Input, Unauthorized, Broker, Network,
// UnknownOutcome, Storage, Sync). Every fallible operation of the back end yields its result or
// an ApiError; nothing is thrown. The Dhan and Fyers back ends use the same value and texts with
// their own reply shape, so only `api_error_response` is specific to the Zerodha routes.
//
// Thread safety: ApiError is plain owned data, safe to move between tasks. The functions are
// pure except `api_error_response`, which also writes one log event.
#pragma once

#include "broker-core/src/charts/error.h"
#include "broker-core/src/orders/outcome.h"
#include "broker-core/src/orders/validation.h"
#include "foundation/src/net/http.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zerodha_backend::error {

class ApiError {
 public:
  // Invalid data: mostly the caller's request, also a Kite reply without the expected shape.
  struct Input {
    std::string text;
    friend bool operator==(const Input&, const Input&) = default;
  };
  // No valid Kite session.
  struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
  };
  // Kite answered with an error: its HTTP status, its error class and its message.
  struct Broker {
    std::uint16_t status = 0;
    std::string error_type;
    std::string message;
    friend bool operator==(const Broker&, const Broker&) = default;
  };
  // The request to Kite could not be completed. The client's own text is kept for diagnostics
  // and never reaches a caller of the local API.
  struct Network {
    std::string diagnostic;
    friend bool operator==(const Network&, const Network&) = default;
  };
  // An order mutation was sent, but whether Kite executed it is not known.
  struct UnknownOutcome {
    friend bool operator==(const UnknownOutcome&, const UnknownOutcome&) = default;
  };
  // A local database, file or background-task failure.
  struct Storage {
    std::string text;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  // The live stream or the local order and position state is out of step.
  struct Sync {
    std::string text;
    friend bool operator==(const Sync&, const Sync&) = default;
  };

  // The variants in their fixed order (the index of `Value`).
  enum class Kind { Input, Unauthorized, Broker, Network, UnknownOutcome, Storage, Sync };
  using Value = std::variant<Input, Unauthorized, Broker, Network, UnknownOutcome, Storage, Sync>;

  // Implicit from any variant payload (`return ApiError::Sync{"..."};` reads naturally).
  template <class V>
  requires std::is_constructible_v<Value, V&&> ApiError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // The chart store's errors map onto Input and Storage with the same text, so the back end's
  // replies read as when the store was its own.
  ApiError(const broker_core::charts::ChartError& e)  // NOLINT(google-explicit-constructor)
      : v_(e.kind() == broker_core::charts::ChartError::Kind::Input ? Value(Input{e.text()})
                                                                    : Value(Storage{e.text()})) {}

  // Broker core's order refusal is Input with its text.
  ApiError(const broker_core::orders::OrderRefusal& r)  // NOLINT(google-explicit-constructor)
      : v_(Input{r.text}) {}

  [[nodiscard]] static ApiError input(std::string text) { return Input{std::move(text)}; }
  [[nodiscard]] static ApiError unauthorized() { return Unauthorized{}; }
  [[nodiscard]] static ApiError broker(std::uint16_t status, std::string error_type,
                                       std::string message) {
    return Broker{status, std::move(error_type), std::move(message)};
  }
  [[nodiscard]] static ApiError network(std::string diagnostic) {
    return Network{std::move(diagnostic)};
  }
  [[nodiscard]] static ApiError unknown_outcome() { return UnknownOutcome{}; }
  [[nodiscard]] static ApiError storage(std::string text) { return Storage{std::move(text)}; }
  [[nodiscard]] static ApiError sync(std::string text) { return Sync{std::move(text)}; }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Value& value() const { return v_; }
  // The payload of one variant, or nullptr when this is another one.
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Value v_;
};

// The user-facing text: the carried text for Input, Storage and Sync; "Kite login required";
// the Broker message; "broker connection failed"; "Order outcome unknown; reconcile orders
// before retrying".
[[nodiscard]] std::string api_error_text(const ApiError& error);

// The diagnostic rendering: the variant name and its payload, e.g.
// `Broker { status: 403, error_type: "TokenException", message: "..." }`, `Input("...")`,
// `Unauthorized`. For logs and test failures, never for replies.
[[nodiscard]] std::string api_error_debug(const ApiError& error);

// The HTTP status of a reply carrying `error`: 400, 401, the Broker status when it lies in
// 100..999 (else 502), 502, 502, 502, 409.
[[nodiscard]] int api_error_status(const ApiError& error);

// The reply of a failed route: the status above and the JSON body
// {"error": text, "error_type": Broker error_type | "UnknownOutcome" | null, "success": false}.
// Logs WARN "Local API operation failed" (target zerodha_backend::error, operation "api_error",
// error = the text) first. Cannot fail.
[[nodiscard]] foundation::net::Response api_error_response(ApiError error);

using MutationOutcome = broker_core::orders::MutationOutcome<ApiError>;

// A failed order mutation as the shared outcome: UnknownOutcome is unknown, every other error
// refused (nothing was placed or changed).
[[nodiscard]] MutationOutcome failed_mutation(ApiError error);
// The result of an order mutation (the acknowledged order id, or the error) as the shared
// outcome; an error as failed_mutation maps it.
[[nodiscard]] MutationOutcome mutation_outcome(const std::expected<std::string, ApiError>& result);

}  // namespace zerodha_backend::error
