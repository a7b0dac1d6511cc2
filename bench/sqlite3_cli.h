// The sqlite3 command-line tool as a benchmark's reference: one run, waited for.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

// sqlite3 [-csv] <db> <command>; true when it ran and exited 0.
inline bool sqlite3_run(const std::string& db, const std::string& command, bool csv) {
  std::vector<const char*> argv = {"sqlite3"};
  if (csv) argv.push_back("-csv");
  argv.push_back(db.c_str());
  argv.push_back(command.c_str());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, const_cast<char* const*>(argv.data()),
                   environ) != 0) {
    return false;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench_support
