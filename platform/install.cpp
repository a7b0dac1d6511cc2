/*
 * Turns a tar archive held in memory into an installed program folder. The archive is parsed and
 * its entries are checked before anything is written. Program files then go into a hidden staging
 * folder beside the target, are synced, and change places with the target, after which the old
 * folder is deleted. The files under share come last and go into the user's data folder, so a
 * failure there leaves the new program installed.
 */
#include "platform/install.h"

#include "foundation/src/fs/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

// data is a view into the archive's bytes, so an entry must not outlive the package it was read
// from. It stays empty for folders.
struct Entry {
  std::string name;
  bool directory = false;
  bool executable = false;
  std::string_view data;
};

std::unexpected<std::string> archive_error(std::string_view why) {
  return std::unexpected("The update package is not a valid archive: " + std::string(why));
}
std::unexpected<std::string> install_error(std::string_view why) {
  return std::unexpected("Could not install the update: " + std::string(why));
}

// Reads a number field of a tar header. Padding is dropped, a blank field counts as 0, and any
// other character or an overflow gives nullopt. "0000644" with its closing NUL gives 420.
std::optional<std::uint64_t> octal(std::string_view field) {
  while (!field.empty() && (field.front() == ' ')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == '\0' || field.back() == ' ')) field.remove_suffix(1);
  if (field.empty()) return 0;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v, 8);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

std::string_view cstr(std::string_view field) {
  const auto nul = field.find('\0');
  // A name that fills its field has no NUL; find then returns npos and substr keeps the whole
  // field.
  return field.substr(0, nul);
}

// A relative name made of plain parts; the trailing '/' of a folder dropped.
std::optional<std::string> clean_name(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Tested after the trimming, so "./" and "/", which have become empty, are refused together with
  // absolute names.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string_view rest = name;
  while (true) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    // An empty part comes from a doubled slash. "a/../b" is refused, not resolved, so a name
    // joined to a folder stays below it.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return name;
}

// Each header block is followed by its data, padded to whole blocks. Reading ends at the first
// block of zeros; an archive without one is an error, which catches a package cut off between two
// files.
std::expected<std::vector<Entry>, std::string> read_tar(std::string_view tar) {
  constexpr std::size_t kBlock = 512;
  std::vector<Entry> out;
  std::size_t pos = 0;
  while (true) {
    // Rounding up to whole blocks at the bottom of the loop can leave pos past the end. This test
    // catches that before substr, which would throw.
    if (pos + kBlock > tar.size()) return archive_error("it ends inside a header");
    const auto header = tar.substr(pos, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end marker
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The checksum field itself, bytes 148 to 155, counts as spaces in the sum.
      sum += (i >= 148 && i < 156) ? unsigned(' ') : static_cast<unsigned char>(header[i]);
    }
    const auto stored = octal(header.substr(148, 8));
    if (!stored || *stored != sum) return archive_error("a header checksum does not match");
    const auto size = octal(header.substr(124, 12));
    const auto mode = octal(header.substr(100, 8));
    if (!size || !mode) return archive_error("a header field is not a number");
    std::string name(cstr(header.substr(0, 100)));
    // A long ustar name is stored in two fields: prefix "a/b" and name "c" make "a/b/c".
    if (header.substr(257, 5) == "ustar") {
      const auto prefix = cstr(header.substr(345, 155));
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    const char type = header[156];
    pos += kBlock;
    // pos is at most tar.size() here, so the subtraction cannot wrap, while pos + *size could
    // overflow.
    if (*size > tar.size() - pos) return archive_error("it ends inside a file");
    if (type == '5' && (name == "." || name == "./")) continue;  // the archive's own root
    auto clean = clean_name(name);
    if (!clean) return std::unexpected("The update package holds an unexpected entry: " + name);
    Entry e;
    e.name = std::move(*clean);
    if (type == '5') {
      e.directory = true;
    } else if (type == '0' || type == '\0') {
      e.data = tar.substr(pos, *size);
      e.executable = (*mode & 0100) != 0;
    } else {
      // Links and devices end here, so only plain files and folders are unpacked.
      return std::unexpected("The update package holds an unexpected entry: " + e.name);
    }
    // Rounds up to whole blocks: 0 stays 0, 1 becomes 512 and 513 becomes 1024.
    pos += (*size + kBlock - 1) / kBlock * kBlock;
    out.push_back(std::move(e));
  }
  return out;
}

bool is_share(std::string_view name) {
  return name == "share" || name.starts_with("share/");
}

bool is_icon_size(const std::string& size) {
  const auto x = size.find('x');
  // Both sides of the x must be the same digits: "48x48" passes, "48x32" and "x" do not.
  return x != std::string::npos && x > 0 && size.substr(0, x) == size.substr(x + 1) &&
         size.find_first_not_of("0123456789x") == std::string::npos;
}

// share/applications/<x>.desktop, share/icons/hicolor/<N>x<N>/apps/<x>.png and their folders.
bool allowed_share(const Entry& e) {
  const fs::path p(e.name);
  const std::vector<std::string> parts(p.begin(), p.end());
  // n counts share itself, so share/applications/a.desktop has 3 parts and
  // share/icons/hicolor/48x48/apps/a.png has 6.
  const auto n = parts.size();
  if (n >= 2 && parts[1] == "applications") {
    return e.directory ? n == 2 : n == 3 && p.extension() == ".desktop";
  }
  if (n >= 2 && parts[1] == "icons") {
    if (n >= 3 && parts[2] != "hicolor") return false;
    if (n >= 4 && !is_icon_size(parts[3])) return false;
    if (n >= 5 && parts[4] != "apps") return false;
    return e.directory ? n <= 5 : n == 6 && p.extension() == ".png";
  }
  return e.directory && n == 1;
}

std::string errno_text(int err) {
  return std::system_category().message(err);
}

std::expected<void, std::string> sync_path(const fs::path& p, bool directory) {
  const int fd = ::open(p.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(p.string() + ": " + errno_text(errno));
  const int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(p.string() + ": " + errno_text(err));
  return {};
}

// Writes one file of the package into the staging folder, synced.
std::expected<void, std::string> write_staged(const fs::path& path, const Entry& e) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  // O_EXCL makes a second entry with the same name fail, so a duplicate stops the installation
  // instead of overwriting the first.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, e.executable ? 0755 : 0644);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  std::string_view rest = e.data;
  // write may take fewer bytes than it was given, so the loop continues with the remainder.
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + errno_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(path.string() + ": " + errno_text(err));
  return {};
}

// The desktop entry with Exec and TryExec pointing at the installed program.
std::string desktop_entry(std::string_view text, const fs::path& program) {
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // The whole line is replaced, so arguments that followed the command in the package's entry
    // are dropped.
    if (line.starts_with("Exec=")) {
      out += "Exec=" + quoted;
    } else if (line.starts_with("TryExec=")) {
      out += "TryExec=" + program.string();
    } else {
      out += line;
    }
    out += '\n';
    // Without a final newline the last line ends the loop here; with one, text becomes empty and
    // the loop condition ends it. Either way no blank line is added.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Exchanges two folders atomically; falls back to two renames where the exchange is missing.
std::expected<void, std::string> swap_folders(const fs::path& staged, const fs::path& target) {
  if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(),
                RENAME_EXCHANGE) == 0) {
    return {};
  }
  // These three codes are taken to mean that the exchange is not supported. Any other failure
  // returns with both folders where they were.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return std::unexpected("exchange " + staged.string() + " <-> " + target.string() + ": " +
                           errno_text(errno));
  }
  const fs::path aside = staged.string() + ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return std::unexpected("rename " + target.string() + ": " + errno_text(errno));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), target.c_str());  // put the old program back
    return std::unexpected("rename " + staged.string() + ": " + errno_text(err));
  }
  // Gives the old folder the staging name, as the exchange would have done, so the caller can
  // delete staged in both cases.
  if (::rename(aside.c_str(), staged.c_str()) != 0) {
    // The new program is in place; only the old folder's removal below misses it.
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> running_program_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("Could not find the running program: " + ec.message());
  return exe.parent_path();
}

std::expected<fs::path, std::string> user_data_home() {
  // A relative or empty XDG_DATA_HOME is ignored in favour of HOME, whereas a relative or missing
  // HOME is an error.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("Could not find the home folder."));
  }
  return fs::path(home) / ".local" / "share";
}

std::expected<fs::path, std::string> install_package(std::string_view package,
                                                     const InstallPaths& paths) {
  auto entries = read_tar(package);
  if (!entries) return std::unexpected(std::move(entries.error()));
  bool has_program = false;
  for (const auto& e : *entries) {
    if (is_share(e.name) && !allowed_share(e)) {
      return std::unexpected("The update package holds an unexpected entry: " + e.name);
    }
    // Names are compared whole, so the program must lie at the top level of the package.
    if (e.name == kProgramName && !e.directory) has_program = true;
  }
  if (!has_program) return std::unexpected(std::string("The update package has no program."));

  const fs::path target = paths.program_dir.lexically_normal();
  const fs::path parent = target.parent_path();
  // A rename cannot cross file systems, so staging happens in the target's parent. For /opt/app
  // the pattern is /opt/.app.update-XXXXXX, and mkdtemp writes the final name into templ.
  std::string templ = (parent / ("." + target.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return install_error(templ + ": " + errno_text(errno));
  // mkdtemp creates the folder for its owner alone. It is about to become the program folder,
  // hence the wider mode set below.
  const fs::path staged(templ);
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(staged, ec);
  };
  ::chmod(staged.c_str(), 0755);
  for (const auto& e : *entries) {
    if (is_share(e.name)) continue;
    const auto path = staged / e.name;
    if (e.directory) {
      std::error_code ec;
      fs::create_directories(path, ec);
      if (ec) {
        discard();
        return install_error(path.string() + ": " + ec.message());
      }
      continue;
    }
    if (auto w = write_staged(path, e); !w) {
      discard();
      return install_error(w.error());
    }
  }
  // write_staged has synced the files; the folders need their own sync so that the names in them
  // are on disk before the swap. Failures in this walk are passed over, but one on the staging
  // folder itself stops the installation.
  std::error_code walk_ec;
  for (auto it = fs::recursive_directory_iterator(staged, walk_ec);
       !walk_ec && it != fs::recursive_directory_iterator(); it.increment(walk_ec)) {
    if (it->is_directory()) (void)sync_path(it->path(), true);
  }
  if (auto s = sync_path(staged, true); !s) {
    discard();
    return install_error(s.error());
  }
  std::error_code ec;
  // The exchange needs both names to exist, so a first installation gets an empty target. If
  // creating it fails, the swap reports the error.
  if (!fs::is_directory(target, ec)) fs::create_directories(target, ec);
  if (auto swapped = swap_folders(staged, target); !swapped) {
    discard();
    return install_error(swapped.error());
  }
  (void)sync_path(parent, true);
  discard();  // the old program's folder now

  const fs::path program = target / kProgramName;
  for (const auto& e : *entries) {
    if (!is_share(e.name) || e.directory) continue;
    // Drops the leading share: share/applications/a.desktop goes to applications/a.desktop under
    // data_home.
    const auto dest = paths.data_home / fs::path(e.name).lexically_relative("share");
    const bool entry = fs::path(e.name).extension() == ".desktop";
    const std::string contents = entry ? desktop_entry(e.data, program) : std::string(e.data);
    foundation::fs::ReplaceOptions options;
    options.create_parents = true;
    options.permissions = 0644;
    // Stops at the first failure; the program and the share files already written stay in place.
    if (auto r = foundation::fs::replace_file(dest, contents, options); !r) {
      return std::unexpected("The update was installed, but its desktop entry was not: " +
                             r.error().message);
    }
  }
  return program;
}

}  // namespace platform
