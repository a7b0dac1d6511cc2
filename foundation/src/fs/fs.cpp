/*
 * Reads, writes and replaces whole files, handing failures back as Error values with a message
 * and, for failed system calls, the errno. Replacing fills a side file first and renames it over
 * the target only when its data is synced and closed, so a failure before the rename leaves the
 * target as it was. The writing functions reach the disk through the FileSystem they are given,
 * and real_file_system() supplies the POSIX one. read_file calls POSIX directly.
 */
#include "foundation/src/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

namespace foundation::fs {
namespace {

namespace stdfs = std::filesystem;

// The error number comes in as an argument because errno may change between the failed call and
// the building of the message, for instance through a close().
Error sys_error(Error::Code code, std::string_view what, std::string_view subject, int err) {
  std::string msg;
  msg.reserve(what.size() + subject.size() + 40);
  msg.append(what).append(": ").append(subject).append(": ").append(std::strerror(err));
  return Error{code, err, std::move(msg)};
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    // Covers files dropped without close(), as on an early return. An error from this close has
    // nowhere to go, so callers that need the result must call close() themselves.
    if (fd_ >= 0) ::close(fd_);
  }

  Result<> append(std::span<const std::byte> data) override {
    const auto* p = reinterpret_cast<const char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
      // write() may take fewer bytes than asked, so the loop moves on by n and offers the rest
      // again. A signal that arrives before anything is written gives EINTR, and the same bytes
      // are retried.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sys_error(Error::Code::kWrite, "write", path_, errno));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<> sync() override {
    if (::fsync(fd_) != 0) {
      return std::unexpected(sys_error(Error::Code::kSync, "fsync", path_, errno));
    }
    return {};
  }

  Result<> close() override {
    // fd_ becomes -1 before the call, so a second close() and the destructor both find nothing
    // left to close.
    int fd = std::exchange(fd_, -1);
    // The descriptor is released even when close reports an error; never retry (it may already
    // belong to another open).
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      return std::unexpected(sys_error(Error::Code::kClose, "close", path_, errno));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> open_for_write(const stdfs::path& path, CreateMode mode,
                                                       unsigned permissions) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // O_EXCL makes the open fail with EEXIST when the name is taken, which open_side_file relies
    // on to try another name. O_TRUNC reuses an existing file and empties it.
    flags |= mode == CreateMode::kExclusive ? O_EXCL : O_TRUNC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(sys_error(Error::Code::kOpen, "open", path.native(), errno));
    // An existing file keeps its own mode through O_TRUNC: a stale side file left 0644 would
    // hand that mode to the target at the rename. Take away every bit the caller did not ask for.
    struct stat st {};
    int err = 0;
    // An existing 0644 file opened with permissions 0600 has the extra bits 0044 and is changed to
    // 0600. Bits are only removed: a 0600 file opened with 0640 stays 0600.
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if ((st.st_mode & 07777 & ~permissions) != 0 &&
               ::fchmod(fd, st.st_mode & 07777 & permissions) != 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return std::unexpected(sys_error(Error::Code::kOpen, "chmod", path.native(), err));
    }
    return std::make_unique<PosixWritableFile>(fd, path.native());
  }

  Result<> rename(const stdfs::path& from, const stdfs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(
          sys_error(Error::Code::kRename, "rename", from.native() + " -> " + to.native(), errno));
    }
    return {};
  }

  Result<> remove(const stdfs::path& path) override {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(sys_error(Error::Code::kRemove, "remove", path.native(), errno));
    }
    return {};
  }

  Result<> sync_dir(const stdfs::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(sys_error(Error::Code::kSyncDir, "open folder", dir.native(), errno));
    }
    int rc = ::fsync(fd);
    // Saved at once, because the close that follows may overwrite errno before the message is
    // built.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      return std::unexpected(sys_error(Error::Code::kSyncDir, "fsync folder", dir.native(), err));
    }
    return {};
  }

  Result<> create_directories(const stdfs::path& dir) override {
    std::error_code ec;
    // The error_code overload reports failures through ec instead of throwing. A folder that
    // already exists is not an error.
    stdfs::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(
          sys_error(Error::Code::kCreateDir, "create folder", dir.native(), ec.value()));
    }
    return {};
  }
};

stdfs::path folder_of(const stdfs::path& target) {
  stdfs::path dir = target.parent_path();
  // A bare name such as "a.txt" has an empty parent path, which cannot be opened as a folder, so
  // the current folder stands in for it.
  return dir.empty() ? stdfs::path(".") : dir;
}

std::string random_name_tail() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Names only need to be unlikely to collide; the exclusive create guarantees uniqueness.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive. The array holds 62 characters and a terminating NUL, so sizeof is
  // 63 and the last usable index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string out(6, ' ');
  for (auto& c : out) c = kChars[pick(rng)];
  return out;
}

// The open side file together with its path, which replace_file needs for the rename or the
// removal.
struct SideFile {
  stdfs::path path;
  std::unique_ptr<WritableFile> file;
};

Result<SideFile> open_side_file(const stdfs::path& target, const ReplaceOptions& options,
                                FileSystem& fs) {
  const SideName& side = options.side;
  switch (side.kind()) {
    case SideName::Kind::kAppend:
    case SideName::Kind::kReplaceExtension: {
      stdfs::path p = target;
      // With the text ".tmp", "a/b.json" becomes "a/b.json.tmp" when appending and "a/b.tmp" when
      // replacing the extension. A target without an extension gets the text appended in both
      // cases.
      if (side.kind() == SideName::Kind::kAppend || !target.has_extension()) {
        p += side.text();
      } else {
        p.replace_extension(side.text());
      }
      auto f = fs.open_for_write(p, FileSystem::CreateMode::kTruncate, options.permissions);
      if (!f) return std::unexpected(std::move(f.error()));
      return SideFile{std::move(p), std::move(*f)};
    }
    case SideName::Kind::kUnique: {
      // The side file sits in the target's own folder because rename() cannot move a file to
      // another file system.
      stdfs::path dir = folder_of(target);
      Error last;
      for (int attempt = 0; attempt < 100; ++attempt) {
        stdfs::path p = dir / (side.text() + random_name_tail());
        auto f = fs.open_for_write(p, FileSystem::CreateMode::kExclusive, options.permissions);
        if (f) return SideFile{std::move(p), std::move(*f)};
        // Only a taken name is worth another try; other errors would come back with any name. This
        // needs the FileSystem to report EEXIST in sys_errno. After 100 taken names the last such
        // error is returned.
        if (f.error().sys_errno != EEXIST) return std::unexpected(std::move(f.error()));
        last = std::move(f.error());
      }
      return std::unexpected(std::move(last));
    }
  }
  return std::unexpected(Error{Error::Code::kOpen, 0, "open: unknown side name"});
}

}  // namespace

FileSystem& real_file_system() {
  // One shared instance, created on the first call. It has no fields, so callers share no state
  // through it.
  static PosixFileSystem fs;
  return fs;
}

Result<> replace_file(const stdfs::path& target, std::span<const std::byte> contents,
                      const ReplaceOptions& options, FileSystem& fs) {
  const stdfs::path dir = folder_of(target);
  if (options.create_parents) {
    if (auto r = fs.create_directories(dir); !r) return r;
  }
  auto side = open_side_file(target, options, fs);
  if (!side) return std::unexpected(std::move(side.error()));

  auto written = [&]() -> Result<> {
    // The sync must come before the rename. Otherwise a crash could leave the target's name on a
    // file whose data never reached the disk.
    if (auto r = side->file->append(contents); !r) return r;
    if (auto r = side->file->sync(); !r) return r;
    auto r = side->file->close();
    // The object is dropped before the rename; the result of close() is already held in r.
    side->file.reset();
    if (!r) return r;
    return fs.rename(side->path, target);
  }();
  if (!written) {
    side->file.reset();  // closes it, if still open, before the removal
    // Best effort: the step that failed is the error to report.
    (void)fs.remove(side->path);
    return written;
  }
  // Syncing the folder makes the rename itself survive a crash. If this step fails the error is
  // returned although the target already has the new contents.
  return fs.sync_dir(dir);
}

Result<> replace_file(const stdfs::path& target, std::string_view contents,
                      const ReplaceOptions& options, FileSystem& fs) {
  return replace_file(
      target, std::as_bytes(std::span<const char>(contents.data(), contents.size())), options, fs);
}

Result<> write_file(const stdfs::path& path, std::string_view contents, unsigned permissions,
                    FileSystem& fs) {
  // This writes to the path itself, without a side file, so the old contents are gone as soon as
  // the open succeeds.
  auto f = fs.open_for_write(path, FileSystem::CreateMode::kTruncate, permissions);
  if (!f) return std::unexpected(std::move(f.error()));
  if (auto r = (*f)->append(std::as_bytes(std::span<const char>(contents.data(), contents.size())));
      !r) {
    return r;
  }
  // On an early return the file's destructor closes the descriptor. On success the explicit
  // close() lets its error reach the caller.
  if (auto r = (*f)->sync(); !r) return r;
  return (*f)->close();
}

Result<std::string> read_file(const stdfs::path& path, std::size_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A missing file gets its own code, so callers can tell it from one that exists but cannot be
    // read.
    return std::unexpected(sys_error(err == ENOENT ? Error::Code::kNotFound : Error::Code::kRead,
                                     "open", path.native(), err));
  }
  // Closes the descriptor on every way out of the function, including the error returns inside the
  // loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string out;
  struct stat st {};
  // A known size allows refusing early and reserving once. Pipes and files that report size 0 skip
  // this and rely on the limit in the loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto size = static_cast<std::size_t>(st.st_size);
    if (size > max_bytes) {
      return std::unexpected(Error{
          Error::Code::kTooLarge, 0,
          "read: " + path.native() + ": larger than " + std::to_string(max_bytes) + " bytes"});
    }
    out.reserve(size);
  }
  // Read to the end rather than trusting the size: the file may grow, or be a pipe.
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(Error::Code::kRead, "read", path.native(), errno));
    }
    if (n == 0) break;
    // out.size() never exceeds max_bytes, so the subtraction cannot wrap, while adding n to the
    // size could. With a limit of 10 and 8 bytes held, a read of 3 is refused and a read of 2 fits
    // exactly.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return std::unexpected(Error{
          Error::Code::kTooLarge, 0,
          "read: " + path.native() + ": larger than " + std::to_string(max_bytes) + " bytes"});
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace foundation::fs
