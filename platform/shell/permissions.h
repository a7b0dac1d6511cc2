// platform/shell permissions: which of the window shell's own commands a window may invoke.
//
// The shell's commands are named `plugin:<module>|<command>` (`plugin:event|emit_to`). The shell
// groups them into modules (`core:event`, `core:window`, ..., `updater`); each module has a
// `default` permission set and an `allow-<command>` and `deny-<command>` set per command. A
// capability grants permission sets (by identifier: `core:event:default`,
// `core:window:allow-set-focus`, or `core:default`, the union of every core module's default
// set) to the windows whose label matches one of its patterns (`*` matches any run of
// characters, every other character itself).
//
// A command is allowed for a window when some capability that applies to the window grants a
// set allowing it and no applicable grant denies it. Anything else is refused before it runs;
// the program's own commands are outside this policy.
//
// Thread safety: a PermissionPolicy is immutable once built and may be read from any thread.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// One module of the shell's command catalogue.
struct CommandModule {
  std::string name;                      // "core:event"
  std::string prefix;                    // "plugin:event|"
  std::vector<std::string> commands;     // every command the module knows ("emit_to", ...)
  std::vector<std::string> default_set;  // the commands of its `default` set
};

// The window shell's own command catalogue.
[[nodiscard]] const std::vector<CommandModule>& shell_command_modules();

// `*` matches any run of characters (also none); every other character matches itself.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label) noexcept;

struct Capability {
  std::string identifier;                // for messages
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> permissions;  // permission-set identifiers
};

class PermissionPolicy {
 public:
  PermissionPolicy() = default;
  // Resolves the capabilities' permission sets against the catalogue. Errors: an identifier that
  // names no permission set ("unknown permission `x` in capability `y`").
  [[nodiscard]] static std::expected<PermissionPolicy, std::string> build(
      std::vector<Capability> capabilities);

  // True when `command` (the full `plugin:...|...` name) is allowed for the window `label`.
  [[nodiscard]] bool allows(std::string_view command, std::string_view label) const;

  // The refusal text for a command that is not allowed.
  [[nodiscard]] static std::string refusal(std::string_view command, std::string_view label);

  // Every command some capability allows (the union over all windows), sorted.
  [[nodiscard]] std::vector<std::string> granted_commands() const;

 private:
  struct Grant {
    std::vector<std::string> windows;
    std::set<std::string, std::less<>> allow;
    std::set<std::string, std::less<>> deny;
  };
  std::vector<Grant> grants_;
};

}  // namespace platform::shell
