// The window shell's custom URL scheme. The shell serves the front end under it, and the back
// ends' origin checks derive the desktop web view's origins from it, so it is named once here.
#pragma once

#include <string_view>

namespace platform {
inline constexpr std::string_view kAppScheme = "halvex";
}  // namespace platform
