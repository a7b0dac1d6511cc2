/*
 * Views the embedded bridge script as text without copying; empty when not found.
 */
#include "platform/shell/shell_assets.h"

namespace platform::shell {

std::string_view bridge_script() {
  const Asset* a = shell_files().find("/bridge.js");
  if (!a) return {};
  return {reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size()};
}

}  // namespace platform::shell
