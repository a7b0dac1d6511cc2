/*
 * Runs a helper program as a child process with pipes on its standard input and output. start
 * spawns it and gathers whole output lines until enough have come, the time runs out or the output
 * ends. The object then owns the process and the parent's two pipe ends; a move hands them on, and
 * the destructor closes the input, waits for the exit and kills a child that lingers.
 */
#include "testing/contract/fake_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace contract {

std::expected<FakeProgram, std::string> FakeProgram::start(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           std::size_t lines,
                                                           std::chrono::milliseconds limit) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return std::unexpected(path + ": no pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps these while the original pipe ends
  // close at exec. Otherwise it would hold its own input's write end and never see end of file.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  FakeProgram p;
  const int rc = ::posix_spawn(&p.pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before rc is checked, so that p's destructor closes both on every error return.
  p.stdin_ = in[1];
  p.stdout_ = out[0];
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps the destructor from waiting on or
    // killing it.
    p.pid_ = -1;
    return std::unexpected(path + ": could not be started");
  }
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (p.printed_.size() < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(path + ": printed no address in time");
    pollfd fd{p.stdout_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const auto n = ::read(p.stdout_, buffer, sizeof buffer);
    if (n <= 0) return std::unexpected(path + ": ended before printing its addresses");
    text.append(buffer, static_cast<std::size_t>(n));
    // A read may end mid-line: "ab\ncd" stores "ab" and keeps "cd" for the next read. One read can
    // also bring more lines than asked for, and they are stored too.
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n')) {
      p.printed_.push_back(text.substr(0, at));
      text.erase(0, at + 1);
    }
  }
  return p;
}

FakeProgram::FakeProgram(FakeProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      printed_(std::move(other.printed_)) {}

FakeProgram::~FakeProgram() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    int status = 0;
    // waitpid gives 0 while the child runs; 300 passes of 10 ms make the 3 s.
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 299) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  if (stdout_ >= 0) ::close(stdout_);
}

}  // namespace contract
