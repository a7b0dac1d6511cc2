// platform install: puts a verified update package in place of the installed program.
//
// A package is an uncompressed tar archive (ustar) of regular files and folders:
//   halvex-zurove                               the program (required)
//   <other files at any depth, not under share/> installed beside it (the window-shell module)
//   share/applications/<name>.desktop           the desktop entry
//   share/icons/hicolor/<N>x<N>/apps/<name>.png the icons
// Names are relative, without "." or ".." parts; links, devices and any other entry kind are
// refused, as are files under share/ outside the two places above.
//
// The program folder is replaced as a whole: the package's program files are written into a new
// sibling folder, synced, and the two folders are exchanged in one atomic rename (two renames
// on file systems without the exchange), so the installed program is either the old one or the
// new one, never a mix. The old folder is removed afterwards. The desktop entry and the icons
// then go to the user's data folder (`$XDG_DATA_HOME`, default ~/.local/share), each replaced
// atomically; the entry's Exec and TryExec lines are rewritten to the installed program.
//
// The caller verifies the package's signature before calling this; nothing here runs any of it.
//
// Thread safety: one installation at a time per program folder (the caller's install lock).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

struct InstallPaths {
  std::filesystem::path program_dir;  // the folder holding the installed program
  std::filesystem::path data_home;    // where share/ goes (applications/, icons/)
};

// The installed program's folder: the folder of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_program_dir();
// $XDG_DATA_HOME, else ~/.local/share.
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_data_home();

inline constexpr std::string_view kProgramName = "halvex-zurove";

// Installs `package`. Yields the path of the installed program. Errors (the installed program is
// unchanged unless the text says otherwise): "The update package is not a valid archive: ...",
// "The update package holds an unexpected entry: <name>", "The update package has no program.",
// "Could not install the update: <reason>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> install_package(
    std::string_view package, const InstallPaths& paths);

}  // namespace platform
