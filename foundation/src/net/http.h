// foundation/net: the small HTTP types every component sees.
//
// `Request` and `Response` are plain values (a request owns its body as a string); a `Handler`
// is a coroutine from request to response and a `Middleware` wraps the next handler. The HTTP
// server (server.h), the router (router.h), the CORS layer (cors.h), the extractors (extract.h)
// and the HTTP client (http_client.h) all speak these types, so no component outside
// foundation/net includes Beast.
//
// Thread safety: these are values; a single object must not be changed from two threads at once.
#pragma once

#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation::net {

using runtime::Task;

// True when `name` is an HTTP token (RFC 9110 tchar) and `value` has no CR, LF or NUL and no
// other control byte than tab: what may be put on the wire without changing the message.
[[nodiscard]] bool valid_header_name(std::string_view name) noexcept;
[[nodiscard]] bool valid_header_value(std::string_view value) noexcept;

// Header fields in the order they were added; names compare case-insensitively and keep the
// spelling they were added with. A name may occur several times.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`, or nullopt. The view lives as long as the field is not changed.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

  // Appends a field.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field (appended when there was none).
  void set(std::string name, std::string value);
  // Removes every field of that name; yields how many were removed.
  std::size_t remove(std::string_view name);

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

namespace detail {
struct UpgradeOffer;   // present on requests that are valid WebSocket upgrades (server side)
struct UpgradeAction;  // present on responses that accept such an upgrade (websocket.h)
}  // namespace detail

// One HTTP request as the server received it (or as a handler rewrote it).
class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target);

  // The method as written in the request line ("GET", "POST", ...; case kept).
  std::string method;
  Headers headers;
  std::string body;
  // The client's address as "ip:port" (IPv6 in brackets); empty when not from a socket.
  std::string peer;
  // HTTP version times ten (11 for HTTP/1.1).
  unsigned version = 11;

  // The route pattern that matched, as registered (`/api/orders/:id/cancel`); set by the
  // router before the route's layers run, nullopt when no route matched.
  std::optional<std::string> matched_route;
  // Path parameters of the matched route in pattern order, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // The value of path parameter `name`, or nullopt.
  [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;

  // The request-target as received ("/a/b?x=1").
  [[nodiscard]] const std::string& target() const { return target_; }
  // The target before '?': "/" when empty.
  [[nodiscard]] std::string_view path() const;
  // The text after the first '?', or nullopt when the target has no '?' at all.
  [[nodiscard]] std::optional<std::string_view> query() const;
  // Replaces the target (path and query are re-derived from it).
  void set_target(std::string target);

  // True when the server found this request to be a valid WebSocket upgrade, so a handler may
  // accept it (websocket.h `accept_websocket`).
  [[nodiscard]] bool is_websocket_upgrade() const { return upgrade_offer_ != nullptr; }

  // For the server: the upgrade details of this request.
  std::shared_ptr<detail::UpgradeOffer> upgrade_offer_;

 private:
  std::string target_ = "/";
  std::size_t query_pos_ = std::string::npos;  // index of '?', npos when none
};

// One HTTP response. The server sets Content-Length itself (a handler's Content-Length or
// Transfer-Encoding fields are dropped) and adds no other fields. Not an aggregate: GCC 12
// destroys an aggregate temporary twice when it is written inside a co_await expression.
struct Response {
  Response() = default;
  explicit Response(int s, Headers h = {}, std::string b = {},
                    std::shared_ptr<detail::UpgradeAction> u = nullptr)
      : status(s), headers(std::move(h)), body(std::move(b)), upgrade(std::move(u)) {}

  int status = 200;
  Headers headers;
  std::string body;

  // For the server: set when this response accepts a WebSocket upgrade (status 101).
  std::shared_ptr<detail::UpgradeAction> upgrade;

  // `status` with an empty body and no fields.
  [[nodiscard]] static Response empty(int status);
  // A plain-text body, `Content-Type: text/plain; charset=utf-8`.
  [[nodiscard]] static Response text(int status, std::string body);
  // A body that is already JSON text, `Content-Type: application/json`.
  [[nodiscard]] static Response json_text(int status, std::string json);
  // A JSON body written by foundation/json's writer (objects in ascending member order,
  // ordered_json in insertion order), `Content-Type: application/json`.
  [[nodiscard]] static Response json(int status, const nlohmann::json& value);
  [[nodiscard]] static Response json(int status, const nlohmann::ordered_json& value);
};

// The standard reason phrase of `status` ("Not Found"), or "" for an unknown code.
[[nodiscard]] std::string_view reason_phrase(int status) noexcept;

// A request handler. It must not throw; if it does, the server answers 500 and keeps running.
using Handler = std::function<Task<Response>(Request)>;
// A layer: receives the request and the next handler, and decides whether and how to call it.
using Middleware = std::function<Task<Response>(Request, Handler)>;

// `next` wrapped in `layer`.
[[nodiscard]] Handler wrap(Middleware layer, Handler next);

}  // namespace foundation::net
