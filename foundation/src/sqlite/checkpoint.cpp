#include "foundation/src/sqlite/checkpoint.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace foundation::sqlite {

struct WalCheckpointer::Impl {
  Impl(CheckpointOptions o, Connection c, sqlite3* w)
      : options(o),
        own(std::move(c)),
        writer(w),
        restart_at(o.restart_frames),
        wait(o.writer_wait) {}

  CheckpointOptions options;
  Connection own;
  sqlite3* writer;

  std::mutex mu;
  std::condition_variable cv;
  // The log's length after the writer's last commit, and at the last checkpoint (of this log: 0
  // once it started over). A checkpoint a reader held back is not tried again before the log
  // grows.
  std::int64_t log_frames = 0;
  std::int64_t tried = 0;
  // Counts the log's starts over; a checkpoint that saw one meanwhile copied an older log.
  std::uint64_t restarts = 0;
  std::uint64_t checkpoints = 0;
  // The log length at which the checkpointer next copies it whole while the writer waits, and
  // which try that is (counted each time it moves).
  std::int64_t restart_at;
  std::uint64_t round = 0;
  // The try whose wait the writer ran out of: it does not wait for that try again, however long
  // its copy takes (it goes on writing while the copy runs, and the log grows).
  std::uint64_t gave_up_round = std::numeric_limits<std::uint64_t>::max();
  bool writer_in = false;
  // A whole copy is running or about to: the writer's next transaction waits for it, at most
  // `wait` (the option, doubled up to its limit after each copy the writer did not wait out).
  bool pausing = false;
  bool wait_ran_out = false;
  std::chrono::milliseconds wait;
  bool stopping = false;
  std::thread thread;

  static int on_commit(void* arg, sqlite3* /*db*/, const char* /*name*/, int frames) {
    auto* self = static_cast<Impl*>(arg);
    {
      std::lock_guard lk(self->mu);
      if (frames < self->log_frames) {
        // This commit started the log over.
        ++self->restarts;
        self->tried = 0;
        self->restart_at = self->options.restart_frames;
        ++self->round;
      }
      self->log_frames = frames;
    }
    self->cv.notify_all();
    return SQLITE_OK;
  }

  bool whole_due() const { return log_frames >= restart_at; }
  // Shortly before a whole copy, one more beside the writer, so that the copy the writer waits
  // for has little left to do.
  std::int64_t top_up_at() const { return restart_at - options.copy_frames / 4; }
  bool due() const {
    return whole_due() || log_frames - tried >= options.copy_frames ||
           (log_frames >= top_up_at() && tried < top_up_at());
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [this] { return stopping || due(); });
      if (stopping) break;
      const bool whole = whole_due();
      if (whole) {
        // Between two of the writer's transactions; the next one waits for this copy.
        pausing = true;
        wait_ran_out = false;
        cv.wait(lk, [this] { return stopping || !writer_in; });
        if (stopping) break;
      }
      const std::uint64_t seen = restarts;
      const std::int64_t asked = log_frames;
      lk.unlock();
      // Whatever it answers (done, held back by a reader, busy with another checkpoint), the
      // next one waits for more of the log.
      (void)sqlite3_wal_checkpoint_v2(own.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
      lk.lock();
      ++checkpoints;
      if (restarts == seen) tried = asked;
      if (whole) {
        // One try per `restart_frames` of growth, whether or not the log starts over.
        restart_at = log_frames + options.restart_frames;
        ++round;
        wait = wait_ran_out
                   ? std::min(wait * 2, std::max(options.writer_wait, options.writer_wait_limit))
                   : options.writer_wait;
        pausing = false;
      }
      cv.notify_all();
    }
    pausing = false;
    cv.notify_all();
  }
};

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(Connection& writer,
                                                                const std::string& path,
                                                                const CheckpointOptions& options) {
  OpenOptions open;
  open.wal = false;  // the writer's file is in WAL mode already
  auto own = Connection::open(path, open);
  if (!own) return std::unexpected(std::move(own.error()));
  // A checkpoint syncs the log before copying and the file after, as the writer's would.
  if (auto r = own->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  auto impl = std::make_unique<Impl>(options, std::move(*own), writer.handle());
  // The hook replaces the writer's automatic checkpoints.
  sqlite3_wal_hook(impl->writer, &Impl::on_commit, impl.get());
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(impl)));
}

WalCheckpointer::WalCheckpointer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WalCheckpointer::~WalCheckpointer() {
  stop();
}

void WalCheckpointer::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  sqlite3_wal_autocheckpoint(impl_->writer, 1000);
}

WalCheckpointer::Writing::Writing(WalCheckpointer* checkpointer) : checkpointer_(checkpointer) {
  if (!checkpointer_) return;
  Impl& s = *checkpointer_->impl_;
  std::unique_lock lk(s.mu);
  // A whole copy due (its checkpointer may still be finishing a copy of its own) or running.
  const auto copied = [&s] { return s.stopping || !(s.pausing || s.whole_due()); };
  if (!copied() && s.gave_up_round != s.round && !s.cv.wait_for(lk, s.wait, copied)) {
    s.wait_ran_out = true;
    s.gave_up_round = s.round;
  }
  s.writer_in = true;
}

WalCheckpointer::Writing::~Writing() {
  if (!checkpointer_) return;
  Impl& s = *checkpointer_->impl_;
  {
    std::lock_guard lk(s.mu);
    s.writer_in = false;
  }
  s.cv.notify_all();
}

std::uint64_t WalCheckpointer::checkpoints() const {
  std::lock_guard lk(impl_->mu);
  return impl_->checkpoints;
}

std::uint64_t WalCheckpointer::restarts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->restarts;
}

}  // namespace foundation::sqlite
