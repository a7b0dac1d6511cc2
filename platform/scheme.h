// The window shell's custom URL scheme. The shell serves the front end under it, and the back
// ends' origin checks derive the desktop web view's origins from it, so it is named once here.
//
// Beside it, the origins of the pages this process serves beyond those fixed desktop ones (the
// browser shell's "http://127.0.0.1:<port>"): the application sets them once its shell is up and
// before a back end starts, and the local API's origin checks let them through.
//
// Thread safety: the served origins may be set and read from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kAppScheme = "halvex";

namespace detail {
struct ServedOrigins {
  std::mutex mu;
  std::vector<std::string> origins;
};
inline ServedOrigins& served_origins() {
  static ServedOrigins s;
  return s;
}
}  // namespace detail

inline void set_served_page_origins(std::vector<std::string> origins) {
  auto& s = detail::served_origins();
  std::lock_guard lk(s.mu);
  s.origins = std::move(origins);
}

[[nodiscard]] inline std::vector<std::string> served_page_origins() {
  auto& s = detail::served_origins();
  std::lock_guard lk(s.mu);
  return s.origins;
}

// `fixed` followed by the served origins it does not already hold.
[[nodiscard]] inline std::vector<std::string> with_served_page_origins(
    std::vector<std::string> fixed) {
  for (auto& origin : served_page_origins()) {
    bool known = false;
    for (const auto& f : fixed) known = known || f == origin;
    if (!known) fixed.push_back(std::move(origin));
  }
  return fixed;
}

}  // namespace platform
