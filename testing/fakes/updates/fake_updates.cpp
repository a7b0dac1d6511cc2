/*
 * Runs an update service for tests: it builds tar packages, signs them with the external minisign
 * program, which must be on the PATH, and serves a version list, an update manifest and the
 * package bytes over HTTP. create() makes a temporary folder with a fresh key pair and installs
 * the routes; publish() then signs a release, stores it and adds a route for its package. The
 * handlers read the releases and options under mu_, which publish() and the setters also take.
 * Faults enter either at signing or at serving, so the stored package itself stays whole.
 */
#include "testing/fakes/updates/fake_updates.h"

#include "foundation/src/net/url.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace testing::fakes::updates {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so a short payload keeps no tail of a longer one written before.
void write_all(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs minisign with `args` (no shell), its input from /dev/null.
std::expected<void, std::string> minisign(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "minisign";
  argv.push_back(program.data());
  // execvp() wants writable char pointers, so they point into this copy. It must not change once
  // the pointers are taken, and it lives until the child has been waited for.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    // Standard error is left alone, so minisign's own messages still reach the test output. If the
    // program cannot be started the child exits with 127, which the parent reports as a failure.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp("minisign", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("minisign failed (status " + std::to_string(WEXITSTATUS(status)) + ")");
  }
  return {};
}

// major.minor.patch compared as numbers (the fake's releases are plain versions).
std::tuple<int, int, int> numbers(const std::string& v) {
  // Parts that are missing stay 0, so "1.2" reads as 1.2.0. As numbers 1.10.0 is above 1.9.0,
  // which a comparison of the strings would get backwards.
  int a = 0, b = 0, c = 0;
  std::sscanf(v.c_str(), "%d.%d.%d", &a, &b, &c);
  return {a, b, c};
}

// Writes width - 1 zero-padded octal digits and a closing NUL: 0644 in a field of 8 becomes
// "0000644".
void octal_field(char* field, std::size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

// Builds the 512-byte ustar header that precedes an entry's data. Owner, group and time are
// constants, so the same files give the same package bytes.
std::string tar_header(const std::string& name, std::size_t size, bool directory, bool exec) {
  char h[512] = {};
  // At most 99 bytes are copied into the 100-byte name field, which leaves its closing NUL in
  // place.
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 99));
  octal_field(h + 100, 8, directory || exec ? 0755 : 0644);
  octal_field(h + 108, 8, 0);
  octal_field(h + 116, 8, 0);
  octal_field(h + 124, 12, size);
  octal_field(h + 136, 12, 1700000000);
  h[156] = directory ? '5' : '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is defined as the byte sum of the header with its own field read as eight spaces,
  // so the spaces go in before summing. The field then holds six octal digits, a NUL and a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, sizeof h);
}

}  // namespace

std::string make_package(const std::vector<PackageFile>& files) {
  std::string out;
  std::vector<std::string> folders;
  for (const auto& f : files) {
    fs::path p(f.name);
    std::vector<std::string> parents;
    // Walks up from the file and inserts at the front, so that outer folders come first: "a/b/c"
    // gives "a", then "a/b". The loop ends when parent_path() is empty, as it becomes for a
    // relative name.
    for (auto dir = p.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      parents.insert(parents.begin(), dir.string());
    }
    for (const auto& d : parents) {
      // A folder shared by several files gets one entry, ahead of the first file inside it.
      if (std::find(folders.begin(), folders.end(), d) != folders.end()) continue;
      folders.push_back(d);
      out += tar_header(d + "/", 0, true, false);
    }
    out += tar_header(f.name, f.contents.size(), false, f.executable);
    out += f.contents;
    // Tar data fills whole 512-byte blocks: 700 bytes get 324 of padding. The outer remainder
    // turns 512 into 0 when the size already fits.
    out.append((512 - f.contents.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

std::expected<std::unique_ptr<FakeUpdateService>, std::string> FakeUpdateService::create(
    std::string installed_version, std::string target, std::string arch) {
  std::string templ = (fs::temp_directory_path() / "fake-updates-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  const fs::path dir(templ);
  // -W makes a key without a password, so that signing can run later with no terminal to ask on.
  auto made =
      minisign({"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<FakeUpdateService> s(new FakeUpdateService(templ, std::move(installed_version),
                                                             std::move(target), std::move(arch)));
  // The whole public key file is encoded, its comment line included, not just the key line.
  s->public_key_ = base64_encode(read_all(dir / "key.pub"));
  // The handlers capture `this`, so the object must stay at one address; it is handed out through
  // a unique_ptr.
  s->install_routes();
  return s;
}

FakeUpdateService::FakeUpdateService(std::string dir, std::string installed, std::string target,
                                     std::string arch)
    : dir_(std::move(dir)),
      installed_(std::move(installed)),
      target_(std::move(target)),
      arch_(std::move(arch)) {}

FakeUpdateService::~FakeUpdateService() {
  // The error code overload keeps a failed removal from throwing out of the destructor. Packages
  // are served from memory, so the handlers do not need the folder.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::expected<std::string, std::string> FakeUpdateService::sign(const std::string& data,
                                                                const std::string& trusted_comment,
                                                                bool legacy) {
  const fs::path dir(dir_);
  // The file names are fixed, so each signing overwrites the files of the one before.
  const auto file = dir / "payload";
  const auto sig = dir / "payload.minisig";
  write_all(file, data);
  std::vector<std::string> args{"-S",         "-s",          (dir / "key.sec").string(),
                                "-m",         file.string(), "-x",
                                sig.string(), "-t",          trusted_comment};
  if (legacy) args.push_back("-l");
  auto signed_ok = minisign(args);
  if (!signed_ok) return std::unexpected(signed_ok.error());
  return read_all(sig);
}

std::expected<void, std::string> FakeUpdateService::publish(FakeRelease release) {
  // The signature covers the package as given. A truncate_by is applied when the package is
  // served, so a client then receives fewer bytes than were signed.
  std::string signed_bytes = release.package;
  if (release.fault == SignatureFault::kOtherBytes) signed_bytes += "tampered";
  std::string comment = "timestamp:1736933400\tfile:halvex-zurove-" + release.version + ".tar";
  // With kOtherVersion the comment names 9.9.9 and with kNone the real version; with other faults,
  // kOtherBytes among them, it carries no version field.
  if (release.fault == SignatureFault::kOtherVersion) comment += "\tversion:9.9.9";
  if (release.fault == SignatureFault::kNone) comment += "\tversion:" + release.version;
  auto sig = sign(signed_bytes, comment, release.legacy_signature);
  if (!sig) return std::unexpected(sig.error());
  // Taken after signing, so requests are not held up while minisign runs. `r` refers into
  // releases_ and is used under this lock.
  std::lock_guard lk(mu_);
  releases_.push_back(Published{std::move(release), base64_encode(*sig)});
  const auto& r = releases_.back().release;
  server_.on("GET", "/packages/" + r.version + "/halvex-zurove-" + r.version + ".tar",
             [this](const foundation::net::Request& q) { return package(q); });
  return {};
}

void FakeUpdateService::set_serve_options(ServeOptions options) {
  std::lock_guard lk(mu_);
  serve_ = options;
}

void FakeUpdateService::set_versions_reply(FakeReply reply) {
  std::lock_guard lk(mu_);
  versions_reply_ = std::move(reply);
}

std::size_t FakeUpdateService::package_requests() const {
  std::lock_guard lk(mu_);
  return package_requests_;
}

void FakeUpdateService::install_routes() {
  server_.on("GET", "/api/versions", [this](const foundation::net::Request&) {
    std::lock_guard lk(mu_);
    // A reply set by the test replaces the list entirely, whatever has been published.
    if (versions_reply_) return *versions_reply_;
    json list = json::array();
    std::optional<std::string> latest;
    for (const auto& p : releases_) {
      const auto& r = p.release;
      const std::string file = "halvex-zurove-" + r.version + ".tar";
      list.push_back({{"version", r.version},
                      {"channel", r.channel},
                      {"enabled", r.enabled},
                      {"notes", r.notes ? json(*r.notes) : json(nullptr)},
                      {"pubDate", r.pub_date ? json(*r.pub_date) : json(nullptr)},
                      {"platform", target_ + "-" + arch_},
                      {"filename", file},
                      {"url", server_.base_url() + "/packages/" + r.version + "/" + file},
                      {"size", r.package.size()},
                      {"sha256", nullptr}});
      // The newest stable release by number, whatever its place in the list. `enabled` is reported
      // but plays no part here or in the manifest.
      if (r.channel == "stable" && (!latest || numbers(r.version) > numbers(*latest))) {
        latest = r.version;
      }
    }
    json reply{{"currentVersion", "0.0.0-service"},
               {"latestStable", latest ? json(*latest) : json(nullptr)},
               {"versions", list}};
    return FakeReply::json(reply.dump());
  });
  // The path holds the target, arch and installed version given to create(), so this route does
  // not match a client that reports other values.
  server_.on("GET", "/api/update/" + target_ + "/" + arch_ + "/" + installed_,
             [this](const foundation::net::Request& q) { return manifest(q); });
}

// With 1.2.0 installed and 1.1.0, 1.3.0 and a beta 1.4.0 published, a plain request offers 1.3.0,
// while ?version=1.4.0 gives the beta and ?version=1.1.0 an older release. A version that matches
// nothing falls back to the newest stable one, without the check that it is newer than the
// installed one.
FakeReply FakeUpdateService::manifest(const foundation::net::Request& request) const {
  std::optional<std::string> wanted;
  if (auto query = request.query()) {
    for (auto& [k, v] : foundation::net::parse_query(*query)) {
      if (k == "version") wanted = v;
    }
  }
  // Held until the reply is built, because `chosen` points into releases_.
  std::lock_guard lk(mu_);
  const Published* chosen = nullptr;
  for (const auto& p : releases_) {
    if (wanted && p.release.version == *wanted) chosen = &p;
  }
  if (chosen == nullptr) {
    // The newest stable release; betas are offered only when asked for by version.
    for (const auto& p : releases_) {
      if (p.release.channel != "stable") continue;
      if (chosen == nullptr || numbers(p.release.version) > numbers(chosen->release.version)) {
        chosen = &p;
      }
    }
    // Without a chosen version only a newer release is an update.
    if (chosen != nullptr && !wanted && numbers(chosen->release.version) <= numbers(installed_)) {
      chosen = nullptr;
    }
  }
  if (chosen == nullptr) return FakeReply::status_only(204);
  const auto& r = chosen->release;
  const std::string file = "halvex-zurove-" + r.version + ".tar";
  json m{{"version", r.version},
         {"platforms",
          {{target_ + "-" + arch_,
            {{"url", server_.base_url() + "/packages/" + r.version + "/" + file},
             {"signature", chosen->signature_b64}}}}}};
  if (r.notes) m["notes"] = *r.notes;
  if (r.pub_date) m["pub_date"] = *r.pub_date;
  return FakeReply::json(m.dump());
}

FakeReply FakeUpdateService::package(const foundation::net::Request& request) {
  std::lock_guard lk(mu_);
  // Counted before the checks below, so requests answered with an error status are included.
  ++package_requests_;
  const std::string path(request.path());
  const Published* found = nullptr;
  for (const auto& p : releases_) {
    if (path == "/packages/" + p.release.version + "/halvex-zurove-" + p.release.version + ".tar") {
      // The loop runs on after a match, so of two releases with the same version the one published
      // later is served.
      found = &p;
    }
  }
  if (found == nullptr) return FakeReply::status_only(404);
  if (serve_.package_status) return FakeReply::status_only(*serve_.package_status);
  std::string bytes = found->release.package;
  // min() keeps the unsigned subtraction from wrapping: a cut longer than the package leaves an
  // empty body.
  bytes.resize(bytes.size() - std::min(bytes.size(), found->release.truncate_by));
  FakeReply reply;
  reply.delay = serve_.piece_delay;
  reply.headers.set("Content-Type", "application/octet-stream");
  const auto range = request.headers.get("range");
  // With ranges switched off the header is ignored and the whole body is sent, as HTTP allows a
  // server to do.
  if (!serve_.ranges || !range || !range->starts_with("bytes=")) {
    reply.body = std::move(bytes);
    return reply;
  }
  const auto spec = range->substr(6);
  const auto dash = spec.find('-');
  const std::uint64_t first = std::stoull(std::string(spec.substr(0, dash)));
  std::uint64_t last = std::stoull(std::string(spec.substr(dash + 1)));
  // This also catches an empty body, for which bytes.size() - 1 below would wrap around.
  if (first >= bytes.size()) {
    reply.status = 416;
    reply.headers.set("Content-Range", "bytes */" + std::to_string(bytes.size()));
    return reply;
  }
  // Both ends of a byte range are inclusive: for 1000 bytes, "bytes=900-1999" is cut to 900-999
  // and sends 100 bytes.
  last = std::min<std::uint64_t>(last, bytes.size() - 1);
  reply.status = 206;
  // The total is the length after truncation; "*" is HTTP's way of saying that it is not known.
  reply.headers.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                         "/" +
                                         (serve_.total_known ? std::to_string(bytes.size()) : "*"));
  reply.body = bytes.substr(first, last - first + 1);
  return reply;
}

}  // namespace testing::fakes::updates
