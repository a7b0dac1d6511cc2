/*
 * Adds cross-origin fields to replies and answers preflights, and separately judges whether a
 * request's Origin and Host are local. cors joins the option lists once into a shared read-only
 * record; cors_layer then either builds the preflight reply itself or awaits the next handler, and
 * both paths pass through add_common. The local checks use none of that state and read only the
 * request's headers.
 */
#include "foundation/src/net/cors.h"

#include "foundation/src/net/url.h"

#include <algorithm>

namespace foundation::net {

namespace {

// Header text as the local-origin rule reads it: tab and the visible ASCII bytes only.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    // Tests the output, not the index, so leading empty items leave no separator: {"", "a"} gives
    // "a", while {"a", "", "b"} joined by "," gives "a,,b".
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

struct Prepared {
  CorsOptions o;
  std::string methods, headers, expose, vary;
};

void add_common(const Prepared& p, std::optional<std::string_view> origin, Response& res) {
  if (origin) {
    if (std::find(p.o.allowed_origins.begin(), p.o.allowed_origins.end(), *origin) !=
        p.o.allowed_origins.end()) {
      res.headers.set("Access-Control-Allow-Origin", std::string(*origin));
      if (p.o.allow_credentials) res.headers.set("Access-Control-Allow-Credentials", "true");
    }
  }
  // Appended whether or not the origin is listed, and beside any Vary the handler wrote, since add
  // never replaces.
  if (!p.vary.empty()) res.headers.add("Vary", p.vary);
}

Task<Response> cors_layer(std::shared_ptr<const Prepared> p, Request req, Handler next) {
  const bool preflight =
      req.method == "OPTIONS" && (p->o.preflight == CorsOptions::Preflight::AnyOptions ||
                                  req.headers.contains("Access-Control-Request-Method"));
  if (preflight) {
    auto res = Response::empty(200);
    add_common(*p, req.headers.get("Origin"), res);
    res.headers.add("Access-Control-Allow-Methods", p->methods);
    res.headers.add("Access-Control-Allow-Headers", p->headers);
    if (p->o.max_age_seconds) {
      res.headers.add("Access-Control-Max-Age", std::to_string(*p->o.max_age_seconds));
    }
    co_return res;
  }
  std::optional<std::string> origin;
  // Copied before the move below: get returns a view into req's headers, which next takes over.
  if (auto o = req.headers.get("Origin")) origin.emplace(*o);
  auto res = co_await next(std::move(req));
  add_common(*p, origin, res);
  if (!p->expose.empty()) res.headers.set("Access-Control-Expose-Headers", p->expose);
  co_return res;
}

}  // namespace

Middleware cors(CorsOptions options) {
  auto p = std::make_shared<Prepared>();
  p->methods = join(options.allowed_methods, ",");
  p->headers = join(options.allowed_headers, ",");
  p->expose = join(options.expose_headers, ",");
  p->vary = join(options.vary, ", ");
  // Comes after the joins, which read the lists this move takes away.
  p->o = std::move(options);
  return [p = std::shared_ptr<const Prepared>(p)](Request req, Handler next) {
    return cors_layer(p, std::move(req), std::move(next));
  };
}

bool has_readable_origin(const Request& request) {
  const auto origin = request.headers.get("origin");
  return origin && is_header_text(*origin);
}

bool local_origin_allowed(const Request& request, const std::vector<std::string>& allowed) {
  if (has_readable_origin(request)) {
    const auto origin = *request.headers.get("origin");
    // A readable origin settles the answer without a look at Sec-Fetch-Site; the literal "null" is
    // readable too, so it passes only if listed.
    return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
  }
  const auto site = request.headers.get("sec-fetch-site");
  return !(site && *site == "cross-site");
}

bool local_host_allowed(const Request& request) {
  const auto host = request.headers.get("host");
  if (!host) return true;
  if (!is_header_text(*host)) return false;
  // The scheme lets the bare Host value be parsed as a URL, so that the host part alone is
  // compared.
  const auto url = parse_url("http://" + std::string(*host));
  if (!url || url->host.empty()) return false;
  return url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
}

}  // namespace foundation::net
