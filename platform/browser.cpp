/*
 * Checks that a text is a plain web address, then spawns the opener with it as the only argument.
 * A failed spawn comes back as a BrowserError; a successful one hands the child's pid to a
 * detached thread that waits for its exit.
 */
#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Only s is lowered, so prefix has to be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_web_address(std::string_view url) noexcept {
  std::size_t scheme = 0;
  if (starts_with_ci(url, "https://")) {
    scheme = 8;
  } else if (starts_with_ci(url, "http://")) {
    scheme = 7;
  } else {
    return false;
  }
  if (url.size() == scheme) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::expected<void, BrowserError> open_in_browser(std::string_view url, const std::string& opener) {
  if (!is_web_address(url)) {
    return std::unexpected(
        BrowserError{BrowserError::Code::kNotWebAddress, "open browser: not a web address"});
  }
  std::string program = opener;
  // argv needs writable text ending in NUL, which a string_view does not promise.
  std::string address(url);
  char* argv[] = {program.data(), address.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal's Ctrl+C meant for us does not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  // posix_spawnp returns its error number, so the message is built from rc and not from errno.
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(BrowserError{BrowserError::Code::kSpawn,
                                        "open browser: " + opener + ": " + std::strerror(rc)});
  }
  // pid is captured by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform
