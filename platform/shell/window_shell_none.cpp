// Builds without GTK and WebKitGTK have no window shell: the program uses the browser shell.
#include "platform/shell/shell.h"

namespace platform::shell {

bool window_shell_available() {
  return false;
}

std::unique_ptr<Shell> make_window_shell(ShellConfig, foundation::runtime::Runtime&) {
  return nullptr;
}

}  // namespace platform::shell
