/*
 * Turns an ApiError into the forms other code needs: a reply text, a diagnostic text, an HTTP
 * status, a complete JSON reply and an order outcome. The two renderings visit the variant, while
 * the status switches on its kind. api_error_response combines text and status, and
 * mutation_outcome hands its errors to failed_mutation, so the choice between unknown and refused
 * is made in one place.
 */
#include "zerodha-backend/src/error/error.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/logging/logging.h"

#include <nlohmann/json.hpp>

namespace zerodha_backend::error {

namespace {
// Merges several lambdas into one callable for std::visit. A variant alternative without a lambda
// is a compile error, so a new kind of ApiError must be given a text in both renderings.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::string_view kTarget = "zerodha_backend::error";
}  // namespace

std::string api_error_text(const ApiError& error) {
  // std::visit needs the same return type from every lambda, which is why the literals are wrapped
  // in std::string.
  return std::visit(
      Overload{
          [](const ApiError::Input& e) { return e.text; },
          [](const ApiError::Unauthorized&) { return std::string("Kite login required"); },
          [](const ApiError::Broker& e) { return e.message; },
          [](const ApiError::Network&) { return std::string("broker connection failed"); },
          [](const ApiError::UnknownOutcome&) {
            return std::string("Order outcome unknown; reconcile orders before retrying");
          },
          [](const ApiError::Storage& e) { return e.text; },
          [](const ApiError::Sync& e) { return e.text; },
      },
      error.value());
}

std::string api_error_debug(const ApiError& error) {
  using foundation::json::quote;
  return std::visit(
      Overload{
          [](const ApiError::Input& e) { return "Input(" + quote(e.text) + ")"; },
          [](const ApiError::Unauthorized&) { return std::string("Unauthorized"); },
          [](const ApiError::Broker& e) {
            return "Broker { status: " + std::to_string(e.status) +
                   ", error_type: " + quote(e.error_type) + ", message: " + quote(e.message) + " }";
          },
          [](const ApiError::Network& e) { return "Network(" + e.diagnostic + ")"; },
          [](const ApiError::UnknownOutcome&) { return std::string("UnknownOutcome"); },
          [](const ApiError::Storage& e) { return "Storage(" + quote(e.text) + ")"; },
          [](const ApiError::Sync& e) { return "Sync(" + quote(e.text) + ")"; },
      },
      error.value());
}

int api_error_status(const ApiError& error) {
  switch (error.kind()) {
    case ApiError::Kind::Input:
      return 400;
    case ApiError::Kind::Unauthorized:
      return 401;
    case ApiError::Kind::Broker: {
      const auto status = error.get_if<ApiError::Broker>()->status;
      // 403 passes through, while 0 or 1000 becomes 502.
      return status >= 100 && status <= 999 ? status : 502;
    }
    case ApiError::Kind::Sync:
      return 409;
    case ApiError::Kind::Network:
    case ApiError::Kind::UnknownOutcome:
    case ApiError::Kind::Storage:
      return 502;
  }
  // Reached only if kind() lies outside the enumeration. The switch has no default, so compilers
  // can warn when a new Kind is not handled.
  return 502;
}

foundation::net::Response api_error_response(ApiError error) {
  std::string text = api_error_text(error);
  foundation::log::warn(
      kTarget, "Local API operation failed",
      {foundation::log::text("operation", "api_error"), foundation::log::display("error", text)});
  // Stays null for kinds other than Broker and UnknownOutcome, so the key is present in every
  // reply.
  nlohmann::json error_type = nullptr;
  if (const auto* b = error.get_if<ApiError::Broker>()) {
    error_type = b->error_type;
  } else if (error.kind() == ApiError::Kind::UnknownOutcome) {
    error_type = "UnknownOutcome";
  }
  nlohmann::json body = nlohmann::json::object();
  body["success"] = false;
  // Moved only now, because the log event above reads text; error itself stays intact for the
  // status below.
  body["error"] = std::move(text);
  body["error_type"] = std::move(error_type);
  return foundation::net::Response::json(api_error_status(error), body);
}

MutationOutcome failed_mutation(ApiError error) {
  if (error.kind() == ApiError::Kind::UnknownOutcome)
    return MutationOutcome::unknown(std::move(error));
  return MutationOutcome::refused(std::move(error));
}

MutationOutcome mutation_outcome(const std::expected<std::string, ApiError>& result) {
  if (result) return MutationOutcome::acknowledged(*result);
  return failed_mutation(result.error());
}

}  // namespace zerodha_backend::error
