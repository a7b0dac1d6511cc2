// fyers_backend::client: the one way the Fyers back end calls Fyers' REST API, and the one place
// that decides whether it still holds a usable sign-in.
//
// `fyers_send_request` checks the path, takes the session, waits in its bucket (an order mutation
// then for broker core's order slot), checks again what may have changed meanwhile (the session,
// the stop, the positions an order was planned against), prices a protected order from a fresh
// quote, signs the request, sends it and reads Fyers' envelope. Every failure is one sentence the
// callers show as it stands; a sentence that ends in "order was not sent" means nothing left.
//
// Order mutations (a place, a modify, a cancel) are never written twice: they go out through
// broker core's `send_mutation_once` on the client's kept-alive connections, inside a task of
// the back end's `MutationTasks`, which holds the session's read side until the answer is in and
// judged, so a caller that goes away drops only its wait. A mutation that provably never left is
// refused; any other failure to get an answer, a 5xx and a 2xx without Fyers' "ok" leave its
// outcome unknown, in a text that asks the user to reconcile before retrying. Once the back end
// stops, a mutation on the wire still waits the stop grace for its answer; a read is cancelled.
// Reads go through the client's ordinary send.
//
// The log names a request by its method, its path and its outcome text only: never a query, a
// header or a body, and a transport failure by its fixed sentence, never the library's words.
//
// Thread safety: any number of requests may run at once on any threads; they queue only in their
// bucket, for the order slot and behind a writer on the session slot.
#pragma once

#include "broker-core/src/orders/outcome.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fyers_backend::client {

inline constexpr std::string_view kFyersSessionUnavailable =
    "Fyers session expired or unavailable. Sign in through Fyers again.";
// A mutation queued while the feeds are down or the book is being reconciled.
inline constexpr std::string_view kFyersNotReady =
    "Fyers feeds or positions are not ready; order was not sent";
// A mutation planned on positions that fills have moved since.
inline constexpr std::string_view kFyersPositionsChanged =
    "Fyers positions changed while queued; order was not sent";
// An order mutation that the back end's stop kept from going out.
inline constexpr std::string_view kFyersBrokerStopping =
    "The active broker is stopping. The queued order was not sent.";

// A copy of the session when one is held and its expiry lies more than 5 s after the state's
// clock's now. Error: kFyersSessionUnavailable.
[[nodiscard]] foundation::runtime::Task<std::expected<state::FyersSession, std::string>>
fyers_current_session(std::shared_ptr<state::FyersState> state);

// `text` with every occurrence of the app secret replaced by "[redacted]".
[[nodiscard]] std::string fyers_redact_app_secret(const state::FyersState& state, std::string text);

// Sends one request to `path` below the data base (the five data paths, exactly) or the REST
// base, and yields Fyers' whole reply body or the failure's sentence (see the top). `body` goes as
// query parameters of a GET (a flat object of texts and numbers) and as JSON otherwise.
// `expected_positions_version` is the fill generation a mutation other than a DELETE was planned
// against; without it the probe's reading at the start counts. With `row_members` (names with
// static storage) a read's reply is read by foundation::json::parse_rows: accepted and refused
// as the whole reader does, but its rows (the elements of its array members) keep only those
// members, for a caller that reads no other.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_send_request(std::optional<std::uint64_t> expected_positions_version, std::string method,
                   std::shared_ptr<state::FyersState> state, std::string path,
                   std::optional<nlohmann::json> body, bool is_order_mutation,
                   std::span<const std::string_view> row_members = {});

// How a mutation's result reads for broker core: acknowledged with the reply's `id` (none when
// empty); unknown for a text that holds "unknown" or "interrupted" (the order may be live);
// refused for every other text (nothing was placed or changed).
[[nodiscard]] broker_core::orders::MutationOutcome<std::string> fyers_mutation_outcome(
    const std::expected<nlohmann::json, std::string>& result);

// Sleeps until `deadline` on the limits' clock: false when the back end's token fired first.
[[nodiscard]] foundation::runtime::Task<bool> fyers_sleep_or_stop(
    std::shared_ptr<state::FyersState> state, foundation::runtime::TimePoint deadline);

}  // namespace fyers_backend::client
