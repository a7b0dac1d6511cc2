// platform/shell window module: the window shell (GTK + WebKitGTK) is linked as a module of its
// own and loaded at run time, only when a window is to be opened, so that the browser mode and
// --help never load the window toolkit.
//
// The module exports one C function, `hz_window_shell_entry`, that returns the table below. It
// is built with the program from the same sources; the program's own symbols (the bridge, the
// runtime, ...) are exported by the executable and used by the module, so there is one copy of
// each in the process. `abi` and `version` reject a module of another build.
#pragma once

#include "platform/shell/shell.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform::shell {

// Raised whenever the table or a type it passes changes shape.
inline constexpr std::uint32_t kWindowModuleAbi = 1;

struct WindowModuleEntry {
  std::uint32_t abi;
  const char* version;  // the project version the module was built as
  // True when a display can be opened (initialises the toolkit).
  bool (*available)();
  // A new window shell; the caller owns it.
  Shell* (*make)(ShellConfig* config, foundation::runtime::Runtime* runtime);
};

// The module's file name, and where the program looks for it: next to its executable.
[[nodiscard]] std::filesystem::path window_module_path();

// Loads the module at `path` (once per path; it is never unloaded). Errors are the text shown to
// the user.
[[nodiscard]] std::expected<const WindowModuleEntry*, std::string> load_window_module(
    const std::filesystem::path& path);

}  // namespace platform::shell

extern "C" {
using hz_window_shell_entry_fn = const platform::shell::WindowModuleEntry* (*)();
}
