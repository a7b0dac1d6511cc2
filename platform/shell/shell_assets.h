// platform/shell's own embedded files.
#pragma once

#include "platform/shell/assets.h"

#include <string_view>

namespace platform::shell {

// The generated table of the shell's own files (bridge.js).
[[nodiscard]] const AssetTable& shell_files();

// The bridge script (bridge.js) as text.
[[nodiscard]] std::string_view bridge_script();

}  // namespace platform::shell
