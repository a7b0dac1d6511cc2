/*
 * Each successful replacement runs in a forked child, because a process that execs cannot come
 * back to check anything. The new image writes to a file in a temporary folder, and the parent
 * waits for the child before it reads that file. The failing case calls exec_in_place in the test
 * process itself, since a failed exec returns to its caller.
 */
#include "platform/shell/relaunch.h"

#include "platform/tests/temp_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform::shell {
namespace {

using platform::testing::TempDir;

TEST(Relaunch, NewImageGetsTheArgumentsAndEnvironmentButNoDescriptors) {
  TempDir tmp;
  const auto out = tmp.path() / "out";
  // A descriptor opened without close-on-exec, as a library might leave one.
  const int leaked = ::open((tmp.path() / "held").c_str(), O_CREAT | O_RDWR, 0600);
  // Rules out a failed open (-1) and the standard streams 0 to 2, so the script tests an extra
  // descriptor.
  ASSERT_GE(leaked, 3);
  const std::string script = "printf '%s|%s|' \"$1\" \"$HZ_RELAUNCH_TEST\" > " + out.string() +
                             "; if [ -e /proc/self/fd/" + std::to_string(leaked) +
                             " ]; then echo leaked >> " + out.string() + "; else echo clean >> " +
                             out.string() + "; fi";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The word after the script becomes $0, so "--browser" is $1. Control comes back only if the
    // exec failed, and exit code 99 then fails the parent's status check.
    auto err = exec_in_place("/bin/sh", {"sh", "-c", script, "sh", "--browser"},
                             {{"HZ_RELAUNCH_TEST", "port:token"}});
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(leaked);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "--browser|port:token|clean\n");
}

TEST(Relaunch, FailureIsReportedAndTheEnvironmentRestored) {
  auto err = exec_in_place("/nonexistent/program", {"x"}, {{"HZ_RELAUNCH_TEST_2", "1"}});
  EXPECT_EQ(err, "exec: /nonexistent/program: No such file or directory");
  EXPECT_EQ(std::getenv("HZ_RELAUNCH_TEST_2"), nullptr);
}

TEST(Relaunch, AnInstalledProgramStartsInPlaceOfTheRunningOne) {
  TempDir tmp;
  const auto out = tmp.path() / "out";
  const auto program = tmp.path() / "installed";
  {
    // The temporary stream closes at the end of this statement; Linux can refuse to execute a file
    // still open for writing.
    std::ofstream(program) << "#!/bin/sh\nprintf 'new image %s' \"$1\" > " << out.string() << "\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    set_relaunch_program(program.string());
    auto err = relaunch_self({"halvex-zurove", "--browser"});
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "new image --browser");
}

}  // namespace
}  // namespace platform::shell
