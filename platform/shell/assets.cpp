/*
 * Answers request paths from a table of embedded files and names their content types. lookup cuts
 * off the query or fragment, decodes percent escapes, and then asks find for an exact match,
 * falling back to the index page. A hit points into the table's own storage, so nothing is copied
 * and the table's data must outlive the hit.
 */
#include "platform/shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace platform::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2541" becomes "%41", not "A". A malformed or cut-off escape such as
// "%zz" or a final "%4" is kept as it stands, and "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".wasm", "application/wasm"},
  }};
  // Isolates the last path part first, so that a dot in a folder name, as in "/v1.2/readme", isn't
  // taken for an extension.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The last dot counts: "index.js.MAP" gives ".map" and so application/json. The table's keys
    // are lower case, hence the lowered copy.
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

// A linear, case-sensitive scan; with duplicate paths the first entry wins.
const Asset* AssetTable::find(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

AssetTable::Hit AssetTable::lookup(std::string_view path) const {
  // Must come before decoding, so that an escaped "%3F" stays part of the file name instead of
  // starting a query.
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  std::string decoded = percent_decode(path);
  if (decoded.empty() || decoded == "/") decoded = "/index.html";
  if (const Asset* a = find(decoded)) return {a, false};
  // `fallback` is set even when the table has no index page and the asset is null, so callers must
  // test the pointer separately. A direct request for "/" or "/index.html" that finds the page
  // returns above with the flag clear.
  return {find("/index.html"), true};
}

}  // namespace platform::shell
