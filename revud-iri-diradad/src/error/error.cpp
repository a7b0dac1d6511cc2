/*
 * Turns a KotakError into what its readers see: a display text, a diagnostic text, an HTTP status
 * and a local JSON reply. The reply builder combines the status and the display text, and adds a
 * retry header for rate limits. The code also maps a failed order mutation to the shared outcome
 * type and holds two text helpers, a header value check and a UTF-8 cut, which the REST code uses
 * as well.
 */
#include "revud-iri-diradad/src/error/error.h"

#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

#include <array>

namespace revud_iri_diradad::error {

namespace {

// Indexed by the kind's number; a kind beyond the table answers 500.
constexpr std::array<int, 10> kStatuses = {400, 429, 404, 400, 500, 401, 500, 500, 500, 404};

}  // namespace

std::string_view kotak_error_kind_name(KotakError::Kind kind) {
  switch (kind) {
    case KotakError::Kind::Input:
      return "Input";
    case KotakError::Kind::RateLimited:
      return "RateLimited";
    case KotakError::Kind::NoData:
      return "NoData";
    case KotakError::Kind::Rejected:
      return "Rejected";
    case KotakError::Kind::Config:
      return "Config";
    case KotakError::Kind::Auth:
      return "Auth";
    case KotakError::Kind::Kotak:
      return "Kotak";
    case KotakError::Kind::Feed:
      return "Feed";
    case KotakError::Kind::Storage:
      return "Storage";
    case KotakError::Kind::NotFound:
      return "NotFound";
    case KotakError::Kind::Payoff:
      return "Payoff";
    case KotakError::Kind::UnknownOutcome:
      return "UnknownOutcome";
  }
  // Reached only for a number outside the enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators points here when a kind is added.
  return "Unknown";
}

std::string kotak_error_display(const KotakError& error) {
  const std::string t(error.text());
  switch (error.kind()) {
    case KotakError::Kind::Input:
      return t;
    case KotakError::Kind::RateLimited:
      return "Kotak API rate limit reached. Wait before retrying.";
    case KotakError::Kind::NoData:
      return "No Kotak records found";
    case KotakError::Kind::Rejected:
      return t;
    case KotakError::Kind::Config:
      return "configuration error: " + t;
    case KotakError::Kind::Auth:
      return "authentication error: " + t;
    case KotakError::Kind::Kotak:
      return "kotak api error: " + t;
    case KotakError::Kind::Feed:
      return "feed error: " + t;
    case KotakError::Kind::Storage:
      return "storage error: " + t;
    case KotakError::Kind::NotFound:
      return "not found";
    case KotakError::Kind::Payoff:
      return "payoff error: " + t;
    case KotakError::Kind::UnknownOutcome:
      return "kotak api error: " + t + std::string(kOrderOutcomeUnknown);
  }
  return t;
}

std::string kotak_error_debug(const KotakError& error) {
  std::string out(kotak_error_kind_name(error.kind()));
  // Presence is tested, not emptiness: an Auth error with an empty text still gets its
  // parentheses.
  if (error.value()) out += "(" + foundation::json::quote(*error.value()) + ")";
  return out;
}

int kotak_error_status(const KotakError& error) {
  const auto i = static_cast<std::size_t>(error.kind());
  // Payoff is number 10 and UnknownOutcome 11, so both miss the ten entries and answer 500. A kind
  // inserted earlier in the enum shifts every later index.
  return i < kStatuses.size() ? kStatuses[i] : 500;
}

foundation::net::Response kotak_error_response(KotakError error) {
  nlohmann::json body = {{"success", false}, {"error", kotak_error_display(error)}};
  auto response = foundation::net::Response::json(kotak_error_status(error), body);
  // A value with a control byte such as a line feed (10) loses only the header; status and body
  // still go out.
  if (error.kind() == KotakError::Kind::RateLimited && error.value() &&
      kotak_header_value_valid(*error.value())) {
    response.headers.add("Retry-After", *error.value());
  }
  return response;
}

bool kotak_header_value_valid(std::string_view value) {
  // Read as unsigned: where char is signed, bytes 128 to 255 would be negative and fail the test
  // for c < 32.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

KotakMutationOutcome kotak_failed_mutation(KotakError error) {
  // Code that sends an order must choose this kind whenever the request may have gone out, since
  // any other kind is reported as refused.
  if (error.kind() == KotakError::Kind::UnknownOutcome) {
    return KotakMutationOutcome::unknown(std::move(error));
  }
  return KotakMutationOutcome::refused(std::move(error));
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_chars) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte counts as one character.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xe  ? 3
                      : (b >> 3) == 0x1e ? 4
                                         : 1;
    // A sequence cut short by the end of the text is taken as far as it goes, which keeps i within
    // the text.
    if (i + len > text.size()) len = text.size() - i;
    i += len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace revud_iri_diradad::error
