// foundation/fs testing aid: a FileSystem that fails one chosen step, for fault-injection tests.
//
// Every call through it counts as one step: open_for_write, each append, sync and close of the
// files it opened, rename, remove, sync_dir, create_directories. Telling it to fail step n
// makes exactly that call fail with EIO (the others pass through to the wrapped file system),
// so a test can walk n = 0, 1, 2, ... until an operation succeeds and check after each failure
// what is left on disk.
//
// Thread safety: may be used from any thread; the step counter is shared by all calls.
#pragma once

#include "foundation/src/fs/fs.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::fs {

class FaultInjectionFileSystem final : public FileSystem {
 public:
  explicit FaultInjectionFileSystem(FileSystem& base = real_file_system()) : base_(base) {}

  // Fails the step with this index (0-based, counted from construction or the last reset());
  // nothing disables injection.
  void fail_step(std::optional<int> n);
  // Starts counting from zero again and forgets the log; keeps the chosen failing step.
  void reset();
  // Steps taken so far.
  [[nodiscard]] int steps() const;
  // The name of every step so far ("open", "append", "sync", "close", "rename", "remove",
  // "sync_dir", "create_directories"), and whether the injected failure hit it.
  struct Step {
    std::string name;
    std::string subject;  // the path (rename: "from -> to"); empty for a file's own steps
    bool failed = false;
  };
  [[nodiscard]] std::vector<Step> log() const;
  // Runs `hook` with each step's name just before the step, outside the injector's own lock, on
  // the thread taking the step: a test holds a write in the middle by blocking in it. None by
  // default; set it before the steps it is to see.
  void on_step(std::function<void(std::string_view name)> hook);

  Result<std::unique_ptr<WritableFile>> open_for_write(const std::filesystem::path& path,
                                                       CreateMode mode,
                                                       unsigned permissions) override;
  Result<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<> remove(const std::filesystem::path& path) override;
  Result<> sync_dir(const std::filesystem::path& dir) override;
  Result<> create_directories(const std::filesystem::path& dir) override;

  // Counts one step; an error when it is the one to fail. Used by the wrapped files too.
  [[nodiscard]] std::optional<Error> step(const char* name, Error::Code code,
                                          std::string subject = {});

 private:
  FileSystem& base_;
  mutable std::mutex mu_;
  std::optional<int> fail_at_;
  std::function<void(std::string_view)> hook_;
  int count_ = 0;
  std::vector<Step> log_;
};

// Runs `write` with step 0, 1, 2, ... of `faults` failing in turn (the count reset before each
// run) until a run succeeds or `limit` runs have failed; `write` answers whether it succeeded.
// After each failed run, `after_failure` gets the name of the step that failed.
struct FailedSteps {
  std::vector<std::string> names;  // the step each failed run failed at, in order
  bool succeeded = false;          // the last run succeeded
};
FailedSteps fail_each_step(FaultInjectionFileSystem& faults, const std::function<bool()>& write,
                           const std::function<void(const std::string& step)>& after_failure,
                           int limit = 50);

}  // namespace foundation::fs
