/*
 * Resolves capability lists into sets of full command names, one allow set and one deny set per
 * capability, and answers window queries from them. build() checks the identifiers against the
 * static catalogue once, so allows() needs only label matching and set lookups. An identifier the
 * catalogue lacks fails the build, so a misspelt denial cannot go unnoticed.
 */
#include "platform/shell/permissions.h"

#include <algorithm>

namespace platform::shell {
namespace {

// Catalogue commands use underscores and permission identifiers use dashes, so `set_focus` is
// granted by `allow-set-focus`.
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

}  // namespace

const std::vector<CommandModule>& shell_command_modules() {
  // The commands this shell has. Window changes beyond focusing (show, hide, close, resize) and
  // the updater's commands exist only to be refused: pages reach updates and window state
  // through the program's own commands.
  static const std::vector<CommandModule> modules = {
      {"core:app",
       "plugin:app|",
       {"version", "name", "identifier"},
       {"version", "name", "identifier"}},
      {"core:event",
       "plugin:event|",
       {"listen", "unlisten", "emit", "emit_to"},
       {"listen", "unlisten", "emit", "emit_to"}},
      {"core:webview", "plugin:webview|", {"create_webview_window"}, {"create_webview_window"}},
      {"core:window",
       "plugin:window|",
       {"set_focus", "show", "hide", "close", "set_size"},
       {"set_focus"}},
      {"updater", "plugin:updater|", {"check", "download", "install", "download_and_install"}, {}},
  };
  return modules;
}

bool label_matches(std::string_view pattern, std::string_view label) noexcept {
  // Iterative glob with backtracking to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // Tested before the literal comparison, so a `*` in the pattern stays a wildcard even where
    // the label itself holds a `*`.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Let the last star swallow one more character and retry what follows it. With `a*c` and
      // `abcc`, the star first takes nothing, then `b`, then `bc`, after which the final `c`
      // matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // An empty pattern therefore matches only an empty label.
  return p == pattern.size();
}

std::expected<PermissionPolicy, std::string> PermissionPolicy::build(
    std::vector<Capability> capabilities) {
  PermissionPolicy policy;
  const auto& modules = shell_command_modules();
  for (auto& cap : capabilities) {
    Grant grant;
    grant.windows = std::move(cap.windows);
    for (const auto& id : cap.permissions) {
      bool known = false;
      if (id == "core:default") {
        known = true;
        for (const auto& m : modules) {
          if (!m.name.starts_with("core:")) continue;
          for (const auto& c : m.default_set) grant.allow.insert(m.prefix + c);
        }
      }
      for (const auto& m : modules) {
        if (known) break;
        // The colon forces a whole module name to match; `core:window:allow-set-focus` then leaves
        // `allow-set-focus` to compare.
        if (!id.starts_with(m.name + ":")) continue;
        const std::string_view rest = std::string_view(id).substr(m.name.size() + 1);
        // `updater:default` is a known identifier too, but its default set is empty, so it grants
        // nothing.
        if (rest == "default") {
          for (const auto& c : m.default_set) grant.allow.insert(m.prefix + c);
          known = true;
          break;
        }
        for (const auto& c : m.commands) {
          if (rest == "allow-" + dashed(c)) {
            grant.allow.insert(m.prefix + c);
            known = true;
          } else if (rest == "deny-" + dashed(c)) {
            grant.deny.insert(m.prefix + c);
            known = true;
          }
        }
        if (known) break;
      }
      if (!known) {
        // One bad identifier discards the whole policy, including grants already resolved.
        return std::unexpected("unknown permission `" + id + "` in capability `" + cap.identifier +
                               "`");
      }
    }
    policy.grants_.push_back(std::move(grant));
  }
  return policy;
}

bool PermissionPolicy::allows(std::string_view command, std::string_view label) const {
  bool allowed = false;
  for (const auto& g : grants_) {
    const bool applies = std::any_of(g.windows.begin(), g.windows.end(),
                                     [&](const auto& w) { return label_matches(w, label); });
    if (!applies) continue;
    // A denial in one applicable grant beats an allow in another, whatever their order, which is
    // why an allow only sets the flag and the loop goes on.
    if (g.deny.contains(command)) return false;
    if (g.allow.contains(command)) allowed = true;
  }
  return allowed;
}

std::string PermissionPolicy::refusal(std::string_view command, std::string_view label) {
  return std::string(command) + " not allowed for the window `" + std::string(label) + "`";
}

std::vector<std::string> PermissionPolicy::granted_commands() const {
  std::set<std::string> all;
  for (const auto& g : grants_) {
    for (const auto& c : g.allow) {
      // Denials are subtracted within their own grant only, so a command listed here may still be
      // refused where another grant denies it.
      if (!g.deny.contains(c)) all.insert(c);
    }
  }
  return {all.begin(), all.end()};
}

}  // namespace platform::shell
