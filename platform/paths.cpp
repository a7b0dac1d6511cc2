/*
 * Works out per-user base folders from the environment, falling back to the password database, and
 * creates folder chains closed to other users. data_folder only computes a path;
 * ensure_data_folder passes that result to create_private_folders, which makes the missing levels.
 * Failures come back as text and are handed up unchanged.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

namespace stdfs = std::filesystem;

std::expected<stdfs::path, std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return stdfs::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so `found` has to be tested too. The
  // strings of `pw` live in `buf`, and the returned path copies the folder name out before `buf`
  // goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return stdfs::path(found->pw_dir);
  }
  return std::unexpected(std::string("home folder: neither $HOME nor the user database names one"));
}

// The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
// Refusing separators and dot names keeps the joined path directly below the base folder.
bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::expected<stdfs::path, std::string> data_folder(DataFolder which, std::string_view identifier) {
  if (!plain_component(identifier)) {
    return std::unexpected("application identifier: not a plain folder name: " +
                           std::string(identifier));
  }
  const char* var = which == DataFolder::kLocal ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME";
  stdfs::path base;
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') {
    base = v;
  } else {
    auto home = home_folder();
    if (!home) return std::unexpected(home.error());
    base = which == DataFolder::kLocal ? *home / ".local" / "share" : *home / ".config";
  }
  return base / stdfs::path(std::string(identifier));
}

std::expected<void, std::string> create_private_folders(const stdfs::path& folder) {
  // Walk down from the root so each missing level gets 0700 (create_directories would use the
  // umask's 0755).
  stdfs::path current;
  // Normalizing first resolves "a/x/../b" to "a/b", so no stray "x" is created. An empty path
  // gives no parts and succeeds.
  for (const auto& part : folder.lexically_normal()) {
    current /= part;
    // A trailing slash yields an empty last part, which names no new level.
    if (part == current.root_path() || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int err = errno;
    // Trying mkdir before looking tolerates another process creating the same level meanwhile.
    // Whatever the mkdir error was, an existing folder is accepted, and so is a symbolic link to
    // one, since stat follows links.
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a folder has the name, so the text says "not a
    // directory" rather than "file exists". Levels made before the failure stay.
    return std::unexpected("create folder: " + current.string() + ": " +
                           std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

std::expected<stdfs::path, std::string> ensure_data_folder(DataFolder which,
                                                           std::string_view identifier) {
  auto folder = data_folder(which, identifier);
  if (!folder) return folder;
  if (auto made = create_private_folders(*folder); !made) return std::unexpected(made.error());
  return folder;
}

}  // namespace platform
