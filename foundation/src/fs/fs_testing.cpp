/*
 * Wraps a file system so that one chosen call fails with EIO while the others go through to the
 * wrapped one. Each call first passes step(), which counts and logs it and answers with an error
 * if its index is the chosen one; apart from close, a failed call never reaches the wrapped file
 * system. Opened files are wrapped too and report to the same counter, so the injector must
 * outlive them. fail_each_step reruns a write with a later step failing each time.
 */
#include "foundation/src/fs/fs_testing.h"

#include <cerrno>
#include <utility>

namespace foundation::fs {
namespace {

class FaultyFile final : public WritableFile {
 public:
  FaultyFile(FaultInjectionFileSystem& owner, std::unique_ptr<WritableFile> base)
      : owner_(owner), base_(std::move(base)) {}

  Result<> append(std::span<const std::byte> data) override {
    if (auto e = owner_.step("append", Error::Code::kWrite)) return std::unexpected(*e);
    return base_->append(data);
  }
  Result<> sync() override {
    if (auto e = owner_.step("sync", Error::Code::kSync)) return std::unexpected(*e);
    return base_->sync();
  }
  Result<> close() override {
    if (auto e = owner_.step("close", Error::Code::kClose)) {
      // Like a real failed close, the descriptor is gone all the same.
      (void)base_->close();
      return std::unexpected(*e);
    }
    return base_->close();
  }

 private:
  FaultInjectionFileSystem& owner_;
  std::unique_ptr<WritableFile> base_;
};

}  // namespace

void FaultInjectionFileSystem::fail_step(std::optional<int> n) {
  std::lock_guard lock(mu_);
  fail_at_ = n;
}

void FaultInjectionFileSystem::reset() {
  std::lock_guard lock(mu_);
  count_ = 0;
  log_.clear();
}

int FaultInjectionFileSystem::steps() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::vector<FaultInjectionFileSystem::Step> FaultInjectionFileSystem::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FaultInjectionFileSystem::on_step(std::function<void(std::string_view name)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::optional<Error> FaultInjectionFileSystem::step(const char* name, Error::Code code,
                                                    std::string subject) {
  // The hook is copied under the lock and called without it, because it may block or call steps()
  // or log(), which take the same non-recursive mutex.
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(name);
  // The index is taken only after the hook returns, so a step held in its hook can get a later
  // number than one another thread began after it.
  std::lock_guard lock(mu_);
  // After fail_step(2) the third call since reset() fails; the count then moves past 2, so later
  // calls such as a cleanup remove() pass.
  bool fail = fail_at_ && *fail_at_ == count_;
  ++count_;
  if (!fail) {
    log_.push_back(Step{name, std::move(subject), false});
    return std::nullopt;
  }
  // Built before the log entry below moves `subject` away.
  std::string msg = std::string(name) + ": " + (subject.empty() ? "file" : subject) +
                    ": Input/output error (injected)";
  log_.push_back(Step{name, std::move(subject), true});
  return Error{code, EIO, std::move(msg)};
}

Result<std::unique_ptr<WritableFile>> FaultInjectionFileSystem::open_for_write(
    const std::filesystem::path& path, CreateMode mode, unsigned permissions) {
  if (auto e = step("open", Error::Code::kOpen, path.native())) return std::unexpected(*e);
  auto f = base_.open_for_write(path, mode, permissions);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::make_unique<FaultyFile>(*this, std::move(*f));
}

Result<> FaultInjectionFileSystem::rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (auto e = step("rename", Error::Code::kRename, from.native() + " -> " + to.native()))
    return std::unexpected(*e);
  return base_.rename(from, to);
}

Result<> FaultInjectionFileSystem::remove(const std::filesystem::path& path) {
  if (auto e = step("remove", Error::Code::kRemove, path.native())) return std::unexpected(*e);
  return base_.remove(path);
}

Result<> FaultInjectionFileSystem::sync_dir(const std::filesystem::path& dir) {
  if (auto e = step("sync_dir", Error::Code::kSyncDir, dir.native())) return std::unexpected(*e);
  return base_.sync_dir(dir);
}

Result<> FaultInjectionFileSystem::create_directories(const std::filesystem::path& dir) {
  if (auto e = step("create_directories", Error::Code::kCreateDir, dir.native()))
    return std::unexpected(*e);
  return base_.create_directories(dir);
}

FailedSteps fail_each_step(FaultInjectionFileSystem& faults, const std::function<bool()>& write,
                           const std::function<void(const std::string& step)>& after_failure,
                           int limit) {
  FailedSteps out;
  for (int n = 0; n < limit; ++n) {
    faults.fail_step(n);
    // Clears the count and log but keeps the failing step. A write of six steps that reports each
    // failure fails for n = 0 to 5 and succeeds at n = 6, an index no step reaches.
    faults.reset();
    if (write()) {
      out.succeeded = true;
      break;
    }
    std::string name;
    // Steps taken after the failure, such as a cleanup, are logged too, so the name comes from the
    // entry marked failed and not from the last one.
    for (const auto& step : faults.log()) {
      if (step.failed) name = step.name;
    }
    after_failure(name);
    out.names.push_back(std::move(name));
  }
  return out;
}

}  // namespace foundation::fs
