#include "foundation/src/net/cors.h"

#include <algorithm>

namespace foundation::net {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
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
  p->o = std::move(options);
  return [p = std::shared_ptr<const Prepared>(p)](Request req, Handler next) {
    return cors_layer(p, std::move(req), std::move(next));
  };
}

}  // namespace foundation::net
