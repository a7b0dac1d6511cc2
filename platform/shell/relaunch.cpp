/*
 * Replaces the running process image, keeping its process id. relaunch_self() takes the path
 * stored by set_relaunch_program() and hands it to exec_in_place(), which prepares environment,
 * arguments and descriptors before execv. Success never returns, so a returned string always
 * describes a failure.
 */
#include "platform/shell/relaunch.h"

#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform::shell {
namespace {

void mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the open descriptors instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // The entries `.` and `..` convert to 0 and drop out with the standard streams.
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

std::string exec_in_place(const std::string& program, const std::vector<std::string>& argv,
                          const EnvChanges& env) {
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers borrow from `argv`, which must stay unchanged until execv.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  mark_descriptors_close_on_exec();
  ::execv(program.c_str(), args.data());
  // Saved first, because unsetenv may overwrite errno.
  const int err = errno;
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  return "exec: " + program + ": " + std::strerror(err);
}

namespace {
std::mutex relaunch_mu;
std::string& relaunch_program() {
  static std::string program;
  return program;
}
}  // namespace

void set_relaunch_program(std::string program) {
  std::lock_guard lk(relaunch_mu);
  relaunch_program() = std::move(program);
}

std::string relaunch_self(const std::vector<std::string>& argv, const EnvChanges& env) {
  std::string program;
  {
    // Copied under the lock, so the mutex is free again before the exec.
    std::lock_guard lk(relaunch_mu);
    program = relaunch_program();
  }
  // With no stored path, `/proc/self/exe` names the running executable.
  return exec_in_place(program.empty() ? std::string("/proc/self/exe") : program, argv, env);
}

}  // namespace platform::shell
