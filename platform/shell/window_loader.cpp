// The window shell as the program sees it: its module is loaded on first use, and only when a
// display is present (see window_module.h).
#include "platform/shell/window_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform::shell {
namespace {

bool display_present() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
}

struct Loaded {
  const WindowModuleEntry* entry = nullptr;
  std::optional<std::string> error;
};

// Once per process, on first use.
const Loaded& window_module() {
  static const Loaded loaded = [] {
    Loaded l;
#ifdef HZ_HAVE_WINDOW_SHELL
    if (!display_present()) return l;
    if (auto entry = load_window_module(window_module_path())) {
      l.entry = *entry;
    } else {
      l.error = entry.error();
    }
#endif
    return l;
  }();
  return loaded;
}

}  // namespace

std::filesystem::path window_module_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : exe.parent_path()) / HZ_WINDOW_MODULE_FILE;
}

std::expected<const WindowModuleEntry*, std::string> load_window_module(
    const std::filesystem::path& path) {
  const auto fail = [](std::string_view why) {
    return std::unexpected("Unable to load the window shell: " + std::string(why));
  };
  // Bound now, so that a module that does not fit this program fails here and not mid-run.
  // Never closed: the toolkit it brings cannot be unloaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : path.string());
  }
  auto entry_fn =
      reinterpret_cast<hz_window_shell_entry_fn>(::dlsym(handle, "hz_window_shell_entry"));
  if (entry_fn == nullptr) return fail(path.string() + ": not a window shell module");
  const WindowModuleEntry* entry = entry_fn();
  if (entry == nullptr || entry->abi != kWindowModuleAbi || entry->version == nullptr ||
      std::string_view(entry->version) != HZ_VERSION) {
    return fail(path.string() + ": built for another version of the program");
  }
  return entry;
}

bool window_shell_available() {
  const auto& m = window_module();
  return m.entry != nullptr && m.entry->available();
}

std::optional<std::string> window_shell_error() {
  return window_module().error;
}

std::unique_ptr<Shell> make_window_shell(ShellConfig config,
                                         foundation::runtime::Runtime& runtime) {
  const auto& m = window_module();
  if (m.entry == nullptr) return nullptr;
  return std::unique_ptr<Shell>(m.entry->make(&config, &runtime));
}

}  // namespace platform::shell
