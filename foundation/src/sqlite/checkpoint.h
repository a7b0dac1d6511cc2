// foundation/sqlite checkpoint: a WAL database's log copied back into its file by a thread of its
// own, so that the connection that writes never runs a checkpoint inside its commit. A checkpoint
// syncs the file to the disk; on a busy disk that takes longer than a hot writer can wait.
//
// The checkpointer has its own connection to the file. The writer's commits tell it how long the
// log is (a WAL hook on the writer's connection, in place of its automatic checkpoints). Once a
// commit leaves `copy_frames` frames past what the last checkpoint copied, the checkpointer runs a
// passive checkpoint: it copies what it can beside the writer and never makes it wait.
//
// Bounded log: a log is started over only by a commit that begins when every frame has been
// copied, which a writer that never pauses never gives. Shortly before it holds `restart_frames`
// (a quarter of `copy_frames` before), the checkpointer copies once more beside the writer, so
// that the copy the writer then waits for has little left. Once the log holds `restart_frames`
// frames, the writer's next transaction waits (at most `writer_wait`) while the checkpointer
// ends the copy it may be running and copies the rest, and that transaction starts the log over
// (unless a reader still reads old frames). One try per `restart_frames` of growth. A wait that
// runs out lets the writer go on (the log grows) without waiting again for that try, however long
// its copy takes, and the next try's wait is twice as long (up to `writer_wait_limit`), back to
// `writer_wait` after a try the writer waited out. So the writer waits at most the limit once per
// try, and on a disk that cannot copy and sync the log within it the log grows until the disk
// catches up.
//
// Thread safety: `start`, `stop` and the destructor are called by the writer's thread, or while
// nobody uses the writer's connection (they set its hook). A `Writing` is made by the writer's
// thread around each transaction. The counts may be read from any thread.
#pragma once

#include "foundation/src/sqlite/sqlite.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace foundation::sqlite {

struct CheckpointOptions {
  // Frames (pages) a commit leaves past the last copy before the checkpointer copies again.
  std::int64_t copy_frames = 4096;
  // Frames past which the writer waits for the log to be copied whole so that it starts over.
  std::int64_t restart_frames = 16384;
  // The longest the writer waits for that, and what that wait may double to after waits that
  // ran out.
  std::chrono::milliseconds writer_wait{100};
  std::chrono::milliseconds writer_wait_limit{300};
};

class WalCheckpointer {
 public:
  // Opens the checkpointer's own connection to `path` (already in WAL mode), hooks it to
  // `writer`'s commits and starts its thread. Errors: the open's. BLOCKING.
  [[nodiscard]] static Result<std::unique_ptr<WalCheckpointer>> start(
      Connection& writer, const std::string& path, const CheckpointOptions& options = {});
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  // As stop().
  ~WalCheckpointer();

  // Ends the thread after the checkpoint it is running, and gives the writer's connection back
  // its automatic checkpoints (SQLite's default interval). Idempotent. BLOCKING.
  void stop();

  // Made by the writer's thread before each transaction begins and dropped after it ends (see
  // the top); with no checkpointer it does nothing. It must not outlive the checkpointer.
  class Writing {
   public:
    explicit Writing(WalCheckpointer* checkpointer);
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing();

   private:
    WalCheckpointer* checkpointer_;
  };

  // Checkpoints run, and how often the log started over, so far.
  [[nodiscard]] std::uint64_t checkpoints() const;
  [[nodiscard]] std::uint64_t restarts() const;

 private:
  struct Impl;
  explicit WalCheckpointer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace foundation::sqlite
