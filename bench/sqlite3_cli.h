// The sqlite3 command-line tool as a benchmark's reference: one run, waited for.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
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

// sqlite3's own `.import` of `csv_file` (its first line the header) into table `table` of a new
// database `db`, once per iteration of `st`; the mean milliseconds of one import (0 when the
// tool could not run: the benchmark is then marked with the error).
inline double sqlite3_import_ms(benchmark::State& st, const std::string& db,
                                const std::string& csv_file, const std::string& table) {
  double total = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove(db);
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!sqlite3_run(db, ".import " + csv_file + " " + table, true)) {
      st.SkipWithError("sqlite3 .import failed (is the sqlite3 CLI installed?)");
      return 0;
    }
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / double(st.iterations());
}

}  // namespace bench_support
