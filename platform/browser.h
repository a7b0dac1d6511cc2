// platform/browser: opening a web address in the user's default browser.
//
// The opener (xdg-open by default) is started with posix_spawnp from an argument vector, never
// through a shell, with standard input from /dev/null; it is not waited for (a reaper thread
// collects its exit so no zombie is left). Only absolute http:// and https:// addresses without
// blanks or control characters are passed on: the caller checks which sites it may open, this
// layer only makes sure the text is an address and nothing else.
//
// Thread safety: may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct BrowserError {
  enum class Code {
    kNotWebAddress,  // not an absolute http(s) address, or it holds blanks or control bytes
    kSpawn,          // the opener could not be started
  };
  Code code = Code::kSpawn;
  std::string message;  // "what: detail"
};

// True when `url` starts with http:// or https:// (any letter case), has something after the
// scheme, and holds no byte at or below 0x20 and no 0x7f.
[[nodiscard]] bool is_web_address(std::string_view url) noexcept;

// Starts `opener url` and returns once it is running. `opener` is looked up in $PATH when it has
// no slash. Errors: kNotWebAddress (nothing is started), kSpawn.
[[nodiscard]] std::expected<void, BrowserError> open_in_browser(
    std::string_view url, const std::string& opener = "xdg-open");

}  // namespace platform
