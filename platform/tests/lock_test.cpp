#include "platform/lock.h"

#include "platform/tests/temp_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A child process that takes the lock, reports that it holds it, then keeps it for `hold` (or
// until killed) and exits.
class Holder {
 public:
  Holder(const std::filesystem::path& folder, std::chrono::milliseconds hold) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto lock = LockFile::acquire(folder, "running.lock", {0ms, 10ms});
      char ok = lock ? '1' : '0';
      (void)!::write(fds[1], &ok, 1);
      std::this_thread::sleep_for(hold);
      ::_exit(0);
    }
    ::close(fds[1]);
    char ok = 0;
    EXPECT_EQ(::read(fds[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1') << "the holder could not take the lock";
    ::close(fds[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  void wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

TEST(LockFile, FreeLockIsTakenAtOnceAndTheFileStays) {
  TempDir tmp;
  const auto folder = tmp.path() / "app";
  {
    auto lock = LockFile::acquire(folder, "running.lock");
    ASSERT_TRUE(lock.has_value()) << lock.error().detail;
    EXPECT_EQ(lock->attempts(), 1);
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "running.lock"));
  // The file left behind does not block the next holder.
  auto again = LockFile::acquire(folder, "running.lock", {0ms, 10ms});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->attempts(), 1);
}

TEST(LockFile, HolderThatStaysMakesTheSecondGiveUpAtTheDeadline) {
  TempDir tmp;
  Holder holder(tmp.path(), 10s);
  const auto start = std::chrono::steady_clock::now();
  auto lock = LockFile::acquire(tmp.path(), "running.lock", {300ms, 50ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code, LockError::Code::kHeld);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2500ms);
}

TEST(LockFile, SecondTakesTheLockOnceTheHolderExits) {
  TempDir tmp;
  Holder holder(tmp.path(), 250ms);
  auto lock = LockFile::acquire(tmp.path(), "running.lock", {3000ms, 50ms});
  ASSERT_TRUE(lock.has_value()) << lock.error().detail;
  EXPECT_GT(lock->attempts(), 1);  // it had to wait for the holder
}

TEST(LockFile, CrashedHolderLeavesNoLock) {
  TempDir tmp;
  Holder holder(tmp.path(), 10s);
  holder.kill_now();
  auto lock = LockFile::acquire(tmp.path(), "running.lock", {0ms, 10ms});
  ASSERT_TRUE(lock.has_value()) << lock.error().detail;
  EXPECT_EQ(lock->attempts(), 1);
}

TEST(LockFile, ReportsWhichStepFailed) {
  TempDir tmp;
  {
    std::FILE* f = std::fopen((tmp.path() / "plain-file").c_str(), "w");
    std::fclose(f);
  }
  auto no_folder = LockFile::acquire(tmp.path() / "plain-file" / "sub", "running.lock");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().code, LockError::Code::kCreateFolder);

  std::filesystem::create_directory(tmp.path() / "running.lock");  // a folder where the file goes
  auto no_file = LockFile::acquire(tmp.path(), "running.lock");
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().code, LockError::Code::kOpen);
}

TEST(InstanceLock, SecondAcquisitionInOneProcessFailsAtOnce) {
  TempDir tmp;
  // In a child, so the process-wide slot of this test binary stays empty.
  EXPECT_EXIT(
      {
        if (!acquire_instance_lock(tmp.path())) ::_exit(1);
        const auto start = std::chrono::steady_clock::now();
        auto second = acquire_instance_lock(tmp.path());
        const bool quick = std::chrono::steady_clock::now() - start < 500ms;
        ::_exit(!second && second.error().code == LockError::Code::kFailed && quick ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InstanceLock, DescriptorIsNotInheritedByAnExecutedImage) {
  TempDir tmp;
  auto lock = LockFile::acquire(tmp.path(), "running.lock");
  ASSERT_TRUE(lock.has_value());
  // A child that execs a shell holding the inherited descriptors: if the lock descriptor were
  // inherited the lock would outlive our release below.
  // The pipe's write end closes when the child has executed the new image (or ended): only then
  // is the fork's copy of the descriptor gone, whatever the load on the machine.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte = 0;
  while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  *lock = LockFile();  // release ours
  auto next = LockFile::acquire(tmp.path(), "running.lock", {0ms, 10ms});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(next.has_value()) << "the executed child kept the lock";
}

}  // namespace
}  // namespace platform
