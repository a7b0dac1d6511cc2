// dhan_backend::client sender: every Dhan REST call after login goes through
// `dhan_send_request`.
//
// In order, the first failure ending the request with its one sentence of text:
// 1. the path: non-empty, beginning with "/", no ".." and no "?" (parameters travel in the
//    body), else "Invalid Dhan request path", before any session check;
// 2. the current session, as the accessor checks it (only its generation is kept);
// 3. for a placement or modification, the order gate's entry check;
// 4. admission: the order queue for a mutation, the path's rate-limit buckets for a read;
// 5. under the session slot's read lock, held until the reply is judged: the same session still
//    there more than 5 s before its expiry ("Dhan session changed while request was queued"),
//    the back end not stopping ("Dhan request cancelled before dispatch"), and for a placement
//    or modification the gate's dispatch check;
// 6. the call: `rest_base_url` + path with `access-token` and `client-id`, the body as JSON.
//    A read races the back end's token. A mutation is sent once, on a kept-alive connection, by
//    broker core's send-once helper, as a task of the back end's mutation group that reads and
//    judges the reply and logs the outcome whatever happens to the caller; once the back end
//    stops it waits at most the stop grace for its answer;
// 7. the reply judged body first (empty is {}, not JSON is "Invalid Dhan JSON response;
//    reconcile mutations before retrying"), then a mutation's 5xx, then success (2xx without
//    `errorCode`), then Dhan's error: 401 or "DH-901" drops the session the request used (only
//    if the slot still holds it) and raises `session_changed`; "DH-902"; any other is
//    "Dhan API rejected request (<status>): <message>", the message redacted.
// A mutation that wrote nothing fails with kMutationNotSentText, which has none of the
// unknown-outcome words ("unknown", "interrupted", "reconcile mutations"): nothing was placed.
// No URL or header is ever logged; transport failures read only as the fixed texts.
//
// Thread safety: any number of requests may run at once on any threads.
#pragma once

#include "dhan-backend/src/client/client.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dhan_backend::client {

inline constexpr std::string_view kInvalidPathText = "Invalid Dhan request path";
inline constexpr std::string_view kSessionChangedText =
    "Dhan session changed while request was queued";
inline constexpr std::string_view kCancelledBeforeDispatchText =
    "Dhan request cancelled before dispatch";
inline constexpr std::string_view kShutdownUnknownText =
    "Dhan order outcome unknown during shutdown; reconcile before retrying.";
inline constexpr std::string_view kNetworkUnknownText =
    "Dhan order outcome unknown after network failure; reconcile before retrying.";
inline constexpr std::string_view kMutationNotSentText =
    "Dhan network request failed; order was not sent";
inline constexpr std::string_view kReadCancelledText = "Dhan request cancelled";
inline constexpr std::string_view kReadNetworkText = "Dhan network request failed";
inline constexpr std::string_view kInterruptedText =
    "Dhan response interrupted; order outcome may be unknown";
inline constexpr std::string_view kInvalidJsonText =
    "Invalid Dhan JSON response; reconcile mutations before retrying";
inline constexpr std::string_view kServerFailureUnknownText =
    "Dhan order outcome unknown after broker server failure; reconcile before retrying.";
inline constexpr std::string_view kAuthExpiredText =
    "Dhan authentication expired. Reconnect using saved credentials.";
inline constexpr std::string_view kAccessUnavailableText =
    "Dhan API access unavailable. Check data subscription and account access.";

enum class DhanMethod { Get, Post, Put, Delete };

// One call. Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct DhanRequest {
  DhanRequest(std::shared_ptr<const DhanClient> c, DhanMethod m, std::string p)
      : method(m), client(std::move(c)), path(std::move(p)) {}
  DhanRequest(std::optional<std::uint64_t> gate, DhanMethod m, std::shared_ptr<const DhanClient> c,
              std::string p, std::optional<nlohmann::json> b, std::optional<std::string> key,
              bool is_mutation)
      : expected_gate(gate),
        method(m),
        client(std::move(c)),
        path(std::move(p)),
        body(std::move(b)),
        modification_key(std::move(key)),
        mutation(is_mutation) {}

  // The gate epoch the caller decided on; read only for mutations.
  std::optional<std::uint64_t> expected_gate;
  DhanMethod method = DhanMethod::Get;
  std::shared_ptr<const DhanClient> client;
  std::string path;  // below the REST base, beginning with "/"
  std::optional<nlohmann::json> body;
  // The body already written as JSON text, sent instead of `body` as it stands.
  std::optional<std::string> body_text;
  // The order id whose modifications are counted (order modifications only).
  std::optional<std::string> modification_key;
  bool mutation = false;
  // For a report whose rows are read only in part: the members of its rows to keep (the reply is
  // read with foundation::json::parse_rows, which accepts and refuses what the whole reader
  // does); empty keeps every member. The names must outlive the request.
  std::span<const std::string_view> row_members;
  // With row_members, the memo of the report's last rows the reply is read with (see
  // foundation::json::ReportRowMemo), or null; it must outlive the request.
  foundation::json::ReportRowMemo* row_memo = nullptr;
};

// The reply's JSON value, or one text (see the top).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_send_request(DhanRequest request);
// The same operation under the name other modules use.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_send_request_task(DhanRequest request);

// `text` with every occurrence of the PIN, then of the setup key, replaced by "[redacted]"
// (an empty value skipped).
[[nodiscard]] std::string dhan_redact_credentials(const DhanClient& client, std::string text);

}  // namespace dhan_backend::client
