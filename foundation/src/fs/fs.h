// foundation/fs: atomic file replacement, whole-file reads, and the file-system seam.
//
// replace_file writes new contents next to the target under a side name, syncs them, renames
// the side file over the target and syncs the folder, so after a crash or power cut the target
// holds either its old contents or the new ones, never a mix, and never an empty file. The side
// file is removed when any step before the rename fails.
//
// Every write goes through a `FileSystem`, the seam that fault-injection tests replace (see
// fs_testing.h) to fail step n of a write. `real_file_system()` is the POSIX one.
//
// All of this is blocking file work: async code runs it through runtime::spawn_blocking.
//
// Errors are values: `Error` carries what failed (`code`), the errno when there was one, and a
// message "what: subject: reason", for example "rename: /d/a.pending -> /d/a.json: No space
// left on device".
//
// Thread safety: the functions may be called from any thread. Two replace_file calls on the
// same target must not overlap when the side name is fixed (append or replace_extension); the
// caller serialises them (unique side names do not collide).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace foundation::fs {

struct Error {
  enum class Code {
    kNotFound,   // read_file: no such file
    kTooLarge,   // read_file: larger than the caller's limit
    kRead,       // read_file: open or read failed otherwise
    kCreateDir,  // creating the parent folders failed
    kOpen,       // creating the side (or target) file failed
    kWrite,
    kSync,
    kClose,
    kRename,   // moving the side file over the target failed (the target is unchanged)
    kSyncDir,  // syncing the folder after the rename failed (the target already holds the new
               // contents, but their survival of a power cut is not assured)
    kRemove,
  };
  Code code = Code::kWrite;
  int sys_errno = 0;  // 0 when the failure was not a system call's
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------------
// The seam

// A file open for writing. Destroying it closes it (errors ignored); call close() to see them.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the end of the file (short writes are continued, not reported).
  [[nodiscard]] virtual Result<> append(std::span<const std::byte> data) = 0;
  // Flushes the file's data and metadata to the disk (fsync).
  [[nodiscard]] virtual Result<> sync() = 0;
  [[nodiscard]] virtual Result<> close() = 0;
};

class FileSystem {
 public:
  enum class CreateMode {
    kTruncate,   // create the file or empty an existing one
    kExclusive,  // create the file; kOpen with sys_errno EEXIST when it exists
  };
  virtual ~FileSystem() = default;
  // The file ends up with no mode bits beyond `permissions` (an existing file's extra bits are
  // taken away; a new one also loses those of the umask).
  [[nodiscard]] virtual Result<std::unique_ptr<WritableFile>> open_for_write(
      const std::filesystem::path& path, CreateMode mode, unsigned permissions) = 0;
  // Replaces `to` with `from` in one step (POSIX rename).
  [[nodiscard]] virtual Result<> rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) = 0;
  // Removes a file; removing a file that does not exist succeeds.
  [[nodiscard]] virtual Result<> remove(const std::filesystem::path& path) = 0;
  // Syncs a folder, making renames and creations inside it durable.
  [[nodiscard]] virtual Result<> sync_dir(const std::filesystem::path& dir) = 0;
  // Creates a folder and its missing parents; an existing folder succeeds.
  [[nodiscard]] virtual Result<> create_directories(const std::filesystem::path& dir) = 0;
};

// The process's POSIX file system. Lives for the whole process.
[[nodiscard]] FileSystem& real_file_system();

// ---------------------------------------------------------------------------------------------
// Atomic replacement

// How the side file next to the target is named.
class SideName {
 public:
  // Target name + suffix: "a.json" -> "a.json.tmp".
  [[nodiscard]] static SideName append(std::string suffix) {
    return SideName(Kind::kAppend, std::move(suffix));
  }
  // Target name with its extension replaced: "pending-intents.json" + ".pending" ->
  // "pending-intents.pending". A target without an extension gets the suffix appended.
  [[nodiscard]] static SideName replace_extension(std::string extension) {
    return SideName(Kind::kReplaceExtension, std::move(extension));
  }
  // A new file named prefix + six random letters and digits (".tmpA1b2C3"), created
  // exclusively so it never reuses an existing name; concurrent writers do not collide.
  [[nodiscard]] static SideName unique(std::string prefix) {
    return SideName(Kind::kUnique, std::move(prefix));
  }

  enum class Kind { kAppend, kReplaceExtension, kUnique };
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  SideName(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct ReplaceOptions {
  SideName side = SideName::append(".tmp");
  // Create the target's folder and its parents first.
  bool create_parents = false;
  // Mode of the new file (before the umask). Private to the user by default: app data holds
  // credentials and journals.
  unsigned permissions = 0600;
};

// Replaces the file at `target` with `contents`: create parents (when asked), open the side
// file, write, sync, close, rename over the target, sync the folder. A failure before the
// rename leaves the target untouched and removes the side file; its code says which step
// failed (kCreateDir, kOpen, kWrite, kSync, kClose, kRename). kSyncDir means the rename took
// place but the folder could not be synced.
[[nodiscard]] Result<> replace_file(const std::filesystem::path& target,
                                    std::span<const std::byte> contents,
                                    const ReplaceOptions& options = {},
                                    FileSystem& fs = real_file_system());
[[nodiscard]] Result<> replace_file(const std::filesystem::path& target, std::string_view contents,
                                    const ReplaceOptions& options = {},
                                    FileSystem& fs = real_file_system());

// Writes `contents` straight over `path` (create or truncate, write, sync, close), for caches
// where a torn file is acceptable. Errors: kOpen, kWrite, kSync, kClose.
[[nodiscard]] Result<> write_file(const std::filesystem::path& path, std::string_view contents,
                                  unsigned permissions = 0600, FileSystem& fs = real_file_system());

// ---------------------------------------------------------------------------------------------
// Reading

// The whole file as bytes in a string. Errors: kNotFound when the file does not exist, kTooLarge
// when it holds more than `max_bytes` (nothing is returned then), kRead for any other failure
// (also when `path` is a folder).
[[nodiscard]] Result<std::string> read_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace foundation::fs
