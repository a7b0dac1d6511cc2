/*
 * Builds a table of route patterns and turns it into one handler that picks the best match for a
 * request. Registration parses a pattern into segments, finds or creates the entry for its shape,
 * and puts handlers on that entry; mistakes go to an error list instead of stopping the build.
 * Merging and nesting move entries from one table to another through the same lookup. Dispatch
 * scores the entries against the split path, then chooses by method within the winner. Order
 * matters for layers, which wrap only what is already in the table.
 */
#include "foundation/src/net/router.h"

#include "foundation/src/net/url.h"

#include <algorithm>

namespace foundation::net {

namespace {

struct Segment {
  enum class Kind { Literal, Param, Wildcard };
  Kind kind;
  std::string text;  // the literal, or the parameter name
};

struct Entry {
  std::string pattern;
  std::vector<Segment> segs;
  std::vector<std::pair<std::string, Handler>> methods;
  Handler any;
  Handler not_allowed;
  // Shared with the closure in `not_allowed`, so a method added after a layer has wrapped that
  // closure still shows up in the answer.
  std::shared_ptr<std::string> allow;  // the Allow value of the 405 answer
  bool fallback_entry = false;         // a nested router's fallback: no matched route
};

// Path split after its leading '/': "/" gives one empty segment, "/a/" gives "a" and "".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // An empty path gives the same single empty segment as "/", so the result has at least one
  // element.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::expected<std::vector<Segment>, std::string> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    return std::unexpected("route pattern must start with '/': " + std::string(pattern));
  }
  std::vector<Segment> segs;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    if (!p.empty() && (p.front() == ':' || p.front() == '*')) {
      const bool wild = p.front() == '*';
      std::string name(p.substr(1));
      if (name.empty()) return std::unexpected("unnamed parameter in route: " + std::string(pattern));
      if (wild && i + 1 != parts.size()) {
        return std::unexpected("wildcard must be the last segment: " + std::string(pattern));
      }
      // Only bound names have to differ; "/id/:id" is accepted because its first segment is a
      // literal.
      for (const auto& s : segs) {
        if (s.kind != Segment::Kind::Literal && s.text == name) {
          return std::unexpected("duplicate parameter in route: " + std::string(pattern));
        }
      }
      segs.push_back({wild ? Segment::Kind::Wildcard : Segment::Kind::Param, std::move(name)});
    } else {
      segs.push_back({Segment::Kind::Literal, std::string(p)});
    }
  }
  return segs;
}

// Parameter names are ignored: "/u/:id" and "/u/:name" have one shape, would match the same paths
// with the same score, and so cannot both be in the table.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == Segment::Kind::Literal && a[i].text != b[i].text) return false;
  }
  return true;
}

Task<Response> not_found(Request) { co_return Response::empty(404); }

Task<Response> method_not_allowed(std::shared_ptr<std::string> allow, Request) {
  auto r = Response::empty(405);
  if (!allow->empty()) r.headers.add("Allow", *allow);
  co_return r;
}

// Score of a match: one rank per pattern segment (2 literal, 1 parameter, 0 wildcard).
using Score = std::vector<int>;

// Returns nothing when the path does not match. `params` may already hold some bindings by then,
// so pass it only for an entry known to match. `parts` must be views into `path`, since the
// wildcard computes its offset from their addresses.
std::optional<Score> match(const Entry& e, std::string_view path,
                           const std::vector<std::string_view>& parts,
                           std::vector<std::pair<std::string, std::string>>* params) {
  Score score;
  for (std::size_t i = 0; i < e.segs.size(); ++i) {
    const auto& s = e.segs[i];
    if (s.kind == Segment::Kind::Wildcard) {
      if (i >= parts.size()) return std::nullopt;
      // The rest of the path from this segment on, as received.
      auto offset = static_cast<std::size_t>(parts[i].data() - path.data());
      auto rest = path.substr(offset);
      if (rest.empty()) return std::nullopt;
      if (params) params->emplace_back(s.text, percent_decode(rest));
      score.push_back(0);
      return score;
    }
    if (i >= parts.size()) return std::nullopt;
    if (s.kind == Segment::Kind::Literal) {
      if (parts[i] != s.text) return std::nullopt;
      score.push_back(2);
    } else {
      if (parts[i].empty()) return std::nullopt;
      // Decoding comes after splitting, so an encoded slash stays inside its parameter.
      if (params) params->emplace_back(s.text, percent_decode(parts[i]));
      score.push_back(1);
    }
  }
  // Path segments are left over: "/a" does not match "/a/", which splits into "a" and "".
  if (e.segs.size() != parts.size()) return std::nullopt;
  return score;
}

}  // namespace

struct Router::Table {
  std::vector<Entry> entries;
  Handler fallback = not_found;
  bool custom_fallback = false;
  std::vector<std::string> errors;

  // The entry of `pattern`, created when new (`*created` tells which). A nested router's
  // fallback entry gives way to a real route of the same shape.
  Entry* entry_for(std::string_view pattern, bool fallback_entry, bool* created = nullptr) {
    if (created) *created = false;
    auto segs = parse_pattern(pattern);
    if (!segs) {
      errors.push_back(segs.error());
      return nullptr;
    }
    // The table holds at most one entry per shape, so the first hit decides.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!same_shape(it->segs, *segs)) continue;
      if (it->fallback_entry && !fallback_entry) {
        entries.erase(it);
        break;
      }
      if (it->pattern == pattern) return &*it;
      // An existing route of this shape keeps its place, and this is not reported as an error.
      if (fallback_entry) return nullptr;
      errors.push_back("conflicting routes: " + it->pattern + " and " + std::string(pattern));
      return nullptr;
    }
    Entry e;
    e.pattern = std::string(pattern);
    e.segs = std::move(*segs);
    e.allow = std::make_shared<std::string>();
    e.not_allowed = [allow = e.allow](Request r) { return method_not_allowed(allow, std::move(r)); };
    e.fallback_entry = fallback_entry;
    entries.push_back(std::move(e));
    if (created) *created = true;
    // Valid only until the next change to `entries`, which may move its elements.
    return &entries.back();
  }

  void add_method(Entry& e, std::string method, Handler h) {
    for (const auto& [m, _] : e.methods) {
      if (m == method) {
        errors.push_back("method registered twice: " + method + " " + e.pattern);
        return;
      }
    }
    e.methods.emplace_back(method, std::move(h));
    // Rebuilt in registration order, for example "GET,POST", and written through the shared
    // pointer so that the 405 closure sees it.
    std::string allow;
    for (const auto& [m, _] : e.methods) {
      if (!allow.empty()) allow += ',';
      allow += m;
    }
    *e.allow = allow;
  }

  void add_any(Entry& e, Handler h) {
    if (e.any) {
      errors.push_back("route registered twice for every method: " + e.pattern);
      return;
    }
    e.any = std::move(h);
  }

  // Adds an entry taken from another router.
  void absorb(Entry src, std::string pattern) {
    bool created = false;
    // The fallback mark travels along, so a fallback nested several levels deep still gives way to
    // a real route.
    Entry* e = entry_for(pattern, src.fallback_entry, &created);
    if (!e) return;
    if (created) {
      // Keep the other router's (layered) 405 answer.
      e->not_allowed = std::move(src.not_allowed);
      e->allow = std::move(src.allow);
      e->methods = std::move(src.methods);
      e->any = std::move(src.any);
      return;
    }
    for (auto& [m, h] : src.methods) add_method(*e, m, std::move(h));
    if (src.any) add_any(*e, std::move(src.any));
  }
};

Router::Router() : t_(std::make_shared<Table>()) {}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  if (Entry* e = t_->entry_for(pattern, false)) t_->add_method(*e, std::string(method), std::move(handler));
  return *this;
}

Router& Router::any(std::string_view pattern, Handler handler) {
  if (Entry* e = t_->entry_for(pattern, false)) t_->add_any(*e, std::move(handler));
  return *this;
}

Router& Router::fallback(Handler handler) {
  t_->fallback = std::move(handler);
  t_->custom_fallback = true;
  return *this;
}

Router& Router::layer(Middleware m) {
  for (auto& e : t_->entries) {
    for (auto& [_, h] : e.methods) h = wrap(m, std::move(h));
    if (e.any) e.any = wrap(m, std::move(e.any));
    e.not_allowed = wrap(m, std::move(e.not_allowed));
  }
  // `custom_fallback` stays as it was: a layered default 404 still counts as the default when
  // routers are merged.
  t_->fallback = wrap(m, std::move(t_->fallback));
  return *this;
}

Router& Router::merge(Router other) {
  // Copies of a Router share one Table, so the moves below also empty any other copy of `other`.
  auto& o = *other.t_;
  for (auto& err : o.errors) t_->errors.push_back(std::move(err));
  for (auto& e : o.entries) {
    // Copied first, because the call below moves `e` as well.
    auto pattern = e.pattern;
    t_->absorb(std::move(e), std::move(pattern));
  }
  if (o.custom_fallback) {
    if (t_->custom_fallback) {
      t_->errors.push_back("both merged routers have a fallback");
    } else {
      t_->fallback = std::move(o.fallback);
      t_->custom_fallback = true;
    }
  }
  return *this;
}

Router& Router::nest(std::string_view prefix, Router other) {
  if (prefix.empty() || prefix.front() != '/' || prefix.back() == '/') {
    t_->errors.push_back("nest prefix must start with '/' and not end with it: " +
                         std::string(prefix));
    return *this;
  }
  auto& o = *other.t_;
  for (auto& err : o.errors) t_->errors.push_back(std::move(err));
  for (auto& e : o.entries) {
    std::string pattern(prefix);
    if (e.pattern != "/") pattern += e.pattern;
    t_->absorb(std::move(e), std::move(pattern));
  }
  if (o.custom_fallback) {
    for (std::string pattern : {std::string(prefix), std::string(prefix) + "/*rest"}) {
      bool created = false;
      if (Entry* e = t_->entry_for(pattern, true, &created); e && created) e->any = o.fallback;
    }
  }
  return *this;
}

const std::vector<std::string>& Router::errors() const { return t_->errors; }

Handler Router::handler() const {
  // Copies the table, so entries added to the router later are not dispatched by this handler.
  auto table = std::make_shared<const Table>(*t_);
  return [table](Request req) -> Task<Response> {
    const std::string path(req.path());
    const auto parts = split_path(path);
    const Entry* best = nullptr;
    Score best_score;
    for (const auto& e : table->entries) {
      auto s = match(e, path, parts, nullptr);
      if (s && (!best || *s > best_score)) {
        best = &e;
        best_score = std::move(*s);
      }
    }
    if (!best) return table->fallback(std::move(req));
    req.params.clear();
    // The second pass binds parameters for the winner alone, so losing entries cost no decoding.
    match(*best, path, parts, &req.params);
    if (best->fallback_entry) {
      // Drops the "rest" binding, which belongs to the nesting and not to a route.
      req.params.clear();
      return best->any(std::move(req));
    }
    req.matched_route = best->pattern;
    for (const auto& [m, h] : best->methods) {
      if (m == req.method) return h(std::move(req));
    }
    // Tried before `any`, so a GET handler wins over a catch-all; it still sees the method as
    // "HEAD".
    if (req.method == "HEAD") {
      for (const auto& [m, h] : best->methods) {
        if (m == "GET") return h(std::move(req));
      }
    }
    if (best->any) return best->any(std::move(req));
    return best->not_allowed(std::move(req));
  };
}

}  // namespace foundation::net
