// foundation/net HTTP client over libcurl: any method, headers, form and JSON bodies, a total
// deadline, TLS checked against the system trust store, HTTP/2 where the server offers it,
// compressed replies, proxies from the environment unless turned off, and connection reuse.
//
// Each client owns one libcurl multi handle driven by one thread of its own. Transfers are
// non-blocking inside that thread, so any number of calls can be in flight without holding
// threads of the blocking pool (which SQLite and file work need), connections and TLS sessions
// are reused across calls, and HTTP/2 streams to one host share a connection. A call is an
// awaitable: the caller's task is suspended, never a runtime thread. Cancelling the await (task
// abort, a lost race) or firing the call's cancellation token aborts the transfer at once, also
// in the middle of a body. Either way the call still yields a result: Cancelled, or the
// response when the transfer had already ended, which is never reported as cancelled. So a race
// or timeout over a call yields the call's own result (see the rule at the top of
// foundation/src/runtime/runtime.h): an order's reply is never lost to a timer.
//
// A call marked `fresh_connection` still runs on the shared driver thread, only on a connection
// that is neither taken from the pool nor put back into it. A call marked `send_at_most_once`
// takes a pooled connection like any other, but is never written to the server twice.
//
// The deadline (`timeout`) covers the whole exchange: connecting, sending and reading the entire
// body; a server that sends its body slowly fails with Timeout.
//
// Thread safety: an HttpClient is a handle; copies share one connection pool and driver thread,
// and every member may be used from any thread. The thread stops when the last copy is gone;
// transfers still running then fail with Cancelled.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/url.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace foundation::net {

struct HttpError {
  enum class Kind {
    InvalidRequest,  // a URL or header that cannot be sent as it is; nothing was sent
    Timeout,         // the deadline passed (connect, send or body)
    Cancelled,       // the caller cancelled, or the client was shut down
    Connect,         // name resolution, proxy or TCP connection failed
    Tls,             // TLS handshake, certificate or host-name check failed
    TooLarge,        // the reply's body was longer than `max_response_bytes`
    Other,           // the connection broke, the reply was malformed, ...
  };
  Kind kind = Kind::Other;
  std::string message;
  // True only when the client knows that not one byte of the request was written: the call
  // failed before its transfer began, or before the connection (TLS and a proxy's tunnel
  // included) carried any of it. False when some may have been written, or it cannot tell.
  bool not_sent = false;
  // The reply's status when its status line had arrived before the failure (a body cut off or
  // too slow to arrive whole); 0 when none had.
  int status = 0;
};

// Has constructors rather than being an aggregate: GCC 12 copies an aggregate temporary inside a
// co_await expression bit by bit, breaking its strings.
struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}

  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides the client's deadline for this call.
  std::optional<runtime::Duration> timeout;
  // Aborts the call when it fires.
  std::optional<runtime::CancellationToken> cancel;
  // A connection of its own, opened for this call and closed after it. On a reused connection
  // that turns out to be closed, libcurl sends the request again by itself; a request that
  // must never reach the server twice (an order) sets this, or `send_at_most_once`.
  bool fresh_connection = false;
  // Reaches the server at most once, on a pooled connection all the same: when libcurl would
  // send it again after its connection died (its stale-connection retry), the call fails with
  // Other instead, unless not one byte of it had been written (then the resend is its first
  // send). Counted conservatively: through a proxy, a tunnel opened for the resend also counts
  // as written. Such a call never follows a redirect (the 3xx is its response).
  bool send_at_most_once = false;

  [[nodiscard]] static HttpRequest get(std::string url);
  [[nodiscard]] static HttpRequest post(std::string url);
  // Sets the body to the pairs form-encoded in order, with the form content type.
  HttpRequest& form(const QueryPairs& pairs);
  // Sets the body to JSON text with `Content-Type: application/json`.
  HttpRequest& json_text(std::string json);
  HttpRequest& json(const nlohmann::json& value);
  HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
  int status = 0;
  Headers headers;   // of the final response (after redirects)
  std::string body;  // decoded when the server compressed it
  std::string url;   // the effective URL (after redirects)
};

struct HttpClientOptions {
  runtime::Duration timeout = std::chrono::seconds(30);  // total, body included
  std::optional<runtime::Duration> connect_timeout;      // libcurl's default when absent
  // Use the proxy settings of the environment (http_proxy, https_proxy, no_proxy ...). A
  // client that carries local credentials turns this off.
  bool use_environment_proxy = true;
  std::string proxy;  // an explicit proxy URL; overrides the environment
  bool follow_redirects = false;
  long max_redirects = 10;
  bool accept_compressed = true;  // Accept-Encoding for every encoding libcurl can decode
  bool http2 = true;              // HTTP/2 over TLS when the server offers it
  std::string extra_ca_file;      // PEM certificates trusted besides the system store (tests)
  std::string user_agent;         // none when empty
  // Largest response body accepted; a larger one fails the call (TooLarge). 0: no limit.
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Connections kept open for reuse, idle or busy; the oldest idle one is closed beyond it.
  // 0: libcurl's own bound, four times the calls running when a connection comes back, which
  // can close the connections of a burst as its calls end.
  std::size_t max_cached_connections = 0;
};

class HttpClient {
 public:
  // Builds a client. Fails (Other) when libcurl cannot be initialised or `extra_ca_file`
  // cannot be read.
  [[nodiscard]] static std::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  // Sends `request` and yields the response (any status), or the error. Errors: see HttpError.
  [[nodiscard]] Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace foundation::net
