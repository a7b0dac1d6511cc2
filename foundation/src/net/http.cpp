/*
 * Stores header fields, splits a request target into path and query, builds simple responses and
 * wraps handlers in layers. Headers is a flat vector searched from the front, so order and
 * repeated names survive until set or remove changes them. Request keeps its target together with
 * the index of the '?', and path and query cut views from the two on demand. Header, parameter,
 * path and query lookups return views into the owning object, so they must not outlive it or a
 * change to the text they show.
 */
#include "foundation/src/net/http.h"

#include "foundation/src/text/ascii.h"

#include <algorithm>

namespace foundation::net {

namespace {
bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    // The unsigned type lets bytes from 0x80 up pass; as signed chars they would be negative and
    // fail the first test.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// --- Headers

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (text::iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Holds name by reference, so name may be moved from only after the last search that uses this.
  auto same = [&](const Field& f) { return text::iequals(f.first, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  // Erases only behind first, so that iterator stays valid and the field keeps its place: setting
  // a to 9 on A:1, B:2, a:3 gives a:9, B:2.
  fields_.erase(std::remove_if(first + 1, fields_.end(), same), fields_.end());
  first->first = std::move(name);
  first->second = std::move(value);
}

std::size_t Headers::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return text::iequals(f.first, name); });
}

// --- Request

Request::Request(std::string m, std::string target) : method(std::move(m)) {
  set_target(std::move(target));
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    // An exact comparison, unlike header names: parameter "id" is not found as "ID".
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target_;
  // Without a '?' the position is npos and substr takes the whole target. "?x=1" leaves an empty
  // path, which reads as "/" below.
  std::string_view p = t.substr(0, query_pos_);
  if (p.empty()) return "/";
  return p;
}

std::optional<std::string_view> Request::query() const {
  // Only a missing '?' gives nullopt; "/a?" yields an empty query.
  if (query_pos_ == std::string::npos) return std::nullopt;
  return std::string_view(target_).substr(query_pos_ + 1);
}

void Request::set_target(std::string target) {
  target_ = std::move(target);
  // Must follow every change of target_, because path and query cut at this index as it stands.
  query_pos_ = target_.find('?');
}

// --- Response

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json_text(int status, std::string json) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

std::string_view reason_phrase(int status) noexcept {
  // Each result is a string literal, so the returned view stays valid for the whole run.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Handler wrap(Middleware layer, Handler next) {
  return [layer = std::move(layer), next = std::move(next)](Request req) {
    // next is copied on each call, not moved, because the returned handler may run many times. The
    // outer layer is entered first: wrap(a, wrap(b, h)) calls a, which decides whether b and then
    // h run.
    return layer(std::move(req), next);
  };
}

}  // namespace foundation::net
