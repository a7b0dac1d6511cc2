// platform/shell assets: the table of front-end files compiled into the program.
//
// A table is generated at build time by `hz_embed_assets` (platform/shell/embed.cmake) from a
// folder of built front-end files: each file's bytes are assembled into the program as they are
// (no compression), keyed by its absolute path ("/assets/index.js"). Lookup answers every path
// that is no file of the table with `/index.html`, because the front end's routes
// (`/chart-window?...`, `/app`) are not files and must start the same page.
//
// Thread safety: tables are immutable and live for the whole process.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform::shell {

struct Asset {
  std::string_view path;  // absolute, "/index.html"
  std::span<const std::byte> bytes;
  std::string_view sha256;  // of the bytes, 64 hex digits (an entity tag)
};

// The content type of a file by the extension of `path` ("text/html; charset=utf-8",
// "font/woff2", ...); "application/octet-stream" for an unknown extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path) noexcept;

class AssetTable {
 public:
  constexpr AssetTable() = default;
  explicit constexpr AssetTable(std::span<const Asset> files) : files_(files) {}

  struct Hit {
    const Asset* asset = nullptr;  // nullptr only when the table has no /index.html either
    bool fallback = false;         // true when the path was no file and index.html answers
    [[nodiscard]] std::string_view content_type() const {
      return asset ? content_type_for(asset->path) : std::string_view("text/plain");
    }
  };

  // The file at `path` (the path of a request: a query or fragment is cut off, percent escapes
  // are decoded, "/" means /index.html), else /index.html with `fallback` set.
  [[nodiscard]] Hit lookup(std::string_view path) const;
  // The file at exactly `path`, or nullptr.
  [[nodiscard]] const Asset* find(std::string_view path) const;

  [[nodiscard]] std::span<const Asset> files() const { return files_; }

 private:
  std::span<const Asset> files_;
};

}  // namespace platform::shell
