// A program run by a benchmark beside itself (Node for the JavaScript comparisons), its standard
// output read whole and its end waited for.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

struct Child {
  std::string out;
  int status = -1;
};

// Runs args[0] (looked up on PATH) with no shell; nothing when it could not be started.
inline std::optional<Child> run_child(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  Child child;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child.out.append(buf, n);
  close(fds[0]);
  waitpid(pid, &child.status, 0);
  return child;
}

// True when the child ran and exited 0.
inline bool exited_cleanly(const std::optional<Child>& child) {
  return child && WIFEXITED(child->status) && WEXITSTATUS(child->status) == 0;
}

}  // namespace bench_support
