// revud_iri_diradad::error: the one error value of the Kotak back end and its HTTP replies.
//
// `KotakError` is one of twelve kinds, each carrying at most one text. The kind fixes the HTTP
// status of a local route's reply and the prefix of the display text the user reads; nothing
// else about an error reaches a caller of the local API. Every fallible operation of the Kotak
// back end yields its result or a KotakError; nothing is thrown.
//
// Thread safety: KotakError is plain owned data; the functions are pure.
#pragma once

#include "broker-core/src/orders/outcome.h"
#include "foundation/src/net/http.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace revud_iri_diradad::error {

// The refusal of an order asked for while the back end stops (nothing was sent).
inline constexpr std::string_view kStoppingOrderRefusal =
    "The active broker is stopping. The queued order was not sent.";

class KotakError {
 public:
  // The kinds in their fixed order (the order fixes the status table's index).
  enum class Kind {
    Input,
    RateLimited,
    NoData,
    Rejected,
    Config,
    Auth,
    Kotak,
    Feed,
    Storage,
    NotFound,
    Payoff,
    UnknownOutcome
  };

  // A local request that cannot be carried out as given.
  [[nodiscard]] static KotakError input(std::string text) { return {Kind::Input, std::move(text)}; }
  // Kotak's HTTP 429 or envelope code 429, with the retry-after text Kotak sent, if any.
  [[nodiscard]] static KotakError rate_limited(std::optional<std::string> retry_after = {}) {
    return {Kind::RateLimited, std::move(retry_after)};
  }
  // Kotak said it has no records.
  [[nodiscard]] static KotakError no_data() { return {Kind::NoData, std::nullopt}; }
  // Kotak refused the request, with its message.
  [[nodiscard]] static KotakError rejected(std::string text) {
    return {Kind::Rejected, std::move(text)};
  }
  [[nodiscard]] static KotakError config(std::string text) {
    return {Kind::Config, std::move(text)};
  }
  // A login failure, HTTP 401 or an invalid session.
  [[nodiscard]] static KotakError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  // Transport failures, non-success statuses and unreadable replies.
  [[nodiscard]] static KotakError kotak(std::string text) { return {Kind::Kotak, std::move(text)}; }
  [[nodiscard]] static KotakError feed(std::string text) { return {Kind::Feed, std::move(text)}; }
  [[nodiscard]] static KotakError storage(std::string text) {
    return {Kind::Storage, std::move(text)};
  }
  [[nodiscard]] static KotakError not_found() { return {Kind::NotFound, std::nullopt}; }
  [[nodiscard]] static KotakError payoff(std::string text) {
    return {Kind::Payoff, std::move(text)};
  }
  // An order mutation went out and no definite answer came back: Kotak may have acted on it.
  // The text is the cause (a transport failure, a 5xx status, an unreadable reply).
  [[nodiscard]] static KotakError unknown_outcome(std::string cause) {
    return {Kind::UnknownOutcome, std::move(cause)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text: RateLimited's retry-after value when Kotak sent one; nothing for NoData
  // and NotFound.
  [[nodiscard]] const std::optional<std::string>& value() const { return value_; }
  // The carried text, or "" when there is none.
  [[nodiscard]] std::string_view text() const { return value_ ? *value_ : std::string_view(); }

  friend bool operator==(const KotakError&, const KotakError&) = default;

 private:
  KotakError(Kind kind, std::optional<std::string> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::optional<std::string> value_;
};

// The kind's name as declared ("RateLimited").
[[nodiscard]] std::string_view kotak_error_kind_name(KotakError::Kind kind);

// What the display text of an UnknownOutcome adds after its cause.
inline constexpr std::string_view kOrderOutcomeUnknown =
    ". Kotak order outcome unknown after a network or reply failure; reconcile before retrying.";

// The text the user reads: the text itself for Input and Rejected; "Kotak API rate limit
// reached. Wait before retrying." (the retry-after text is not shown); "No Kotak records found";
// "configuration error: ", "authentication error: ", "kotak api error: ", "feed error: ",
// "storage error: " or "payoff error: " followed by the text; "not found"; for UnknownOutcome
// "kotak api error: " followed by the cause and kOrderOutcomeUnknown.
[[nodiscard]] std::string kotak_error_display(const KotakError& error);

// The diagnostic form: the kind's name followed by its value quoted in parentheses when it
// carries one (`Auth("x")`, `RateLimited("30")`, `RateLimited`, `NoData`).
[[nodiscard]] std::string kotak_error_debug(const KotakError& error);

// 400 Input and Rejected, 429 RateLimited, 404 NoData and NotFound, 401 Auth, 500 for the rest
// (UnknownOutcome among them).
[[nodiscard]] int kotak_error_status(const KotakError& error);

// The reply of a failed local route: the status above and the JSON body
// {"error": display text, "success": false}. A RateLimited error carrying a valid header value
// (tab or bytes 32..255 other than 127; empty counts) also sends `Retry-After` with it unchanged.
[[nodiscard]] foundation::net::Response kotak_error_response(KotakError error);

// True when every byte is a tab or lies in 32..255 other than 127: a header value that may be
// sent as it is (the empty text included).
[[nodiscard]] bool kotak_header_value_valid(std::string_view value);
// What an error says of a refused header value; the value itself is never quoted.
inline constexpr std::string_view kBadHeaderValue = "failed to parse header value";

// `text` cut to its first `max_chars` Unicode scalar values (never inside a UTF-8 sequence).
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace revud_iri_diradad::error

namespace revud_iri_diradad {
using error::KotakError;
using error::kStoppingOrderRefusal;
}  // namespace revud_iri_diradad

namespace revud_iri_diradad::error {

using KotakMutationOutcome = broker_core::orders::MutationOutcome<KotakError>;

// A failed order mutation (place, modify, cancel) as the shared outcome: UnknownOutcome is
// unknown, its cause kept; every other error is refused (nothing was placed or changed).
[[nodiscard]] KotakMutationOutcome kotak_failed_mutation(KotakError error);

}  // namespace revud_iri_diradad::error
