// A fake update service for tests: the version list, release manifests and signed packages, on
// an ephemeral loopback port (testing::fakes::FakeServer underneath).
//
// Packages are signed at run time with the real `minisign` tool and a key pair it makes for
// this fake (no password), so the program's verifier is checked against the reference signer.
// A release can be published with a fault: a signature of other bytes, a signature naming
// another version or none, a package cut short; the service can send its pieces slowly, ignore
// range requests, or keep the package's total size to itself.
//
// Routes:
//   GET /api/versions                                the list (releases in publication order)
//   GET /api/update/<target>/<arch>/<installed>      the newest stable release above <installed>,
//                                                    or 204; with ?version=v that release (or
//                                                    the newest stable one, when v is not offered)
//   GET /packages/<version>/<file>                   the package; Range requests answered 206
//
// Thread safety: configure before the program under test asks; readers of the recorded
// requests may run at any time.
#pragma once

#include "foundation/src/crypto/base64.h"
#include "testing/fakes/fake_server.h"

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing::fakes::updates {

// One file of a package: a tar member.
struct PackageFile {
  std::string name;
  std::string contents;
  bool executable = false;
};
// An uncompressed ustar archive of the files (folders are implied).
[[nodiscard]] std::string make_package(const std::vector<PackageFile>& files);

enum class SignatureFault {
  kNone,
  kOtherBytes,    // signed something else
  kOtherVersion,  // the trusted comment names another version
  kNoVersion,     // the trusted comment names no version
};

struct FakeRelease {
  std::string version;
  std::string channel = "stable";
  bool enabled = true;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  std::string package;                  // the bytes
  bool legacy_signature = false;        // minisign -l (signs the bytes, not their digest)
  SignatureFault fault = SignatureFault::kNone;
  std::size_t truncate_by = 0;  // serve the package this many bytes short
};

struct ServeOptions {
  std::chrono::milliseconds piece_delay{0};  // before each reply of a package
  bool ranges = true;                        // answer Range with 206
  bool total_known = true;                   // Content-Range names the total (else "*")
  std::optional<int> package_status;         // answer every package request with this status
};

class FakeUpdateService {
 public:
  // Makes the key pair; fails when minisign cannot be run.
  [[nodiscard]] static std::expected<std::unique_ptr<FakeUpdateService>, std::string> create(
      std::string installed_version = "0.1.2", std::string target = "linux",
      std::string arch = "x86_64");
  ~FakeUpdateService();

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  // The public key as the program's setting holds it: base64 of the public-key file.
  [[nodiscard]] const std::string& public_key() const { return public_key_; }

  // Signs and publishes. Errors: minisign's.
  [[nodiscard]] std::expected<void, std::string> publish(FakeRelease release);
  void set_serve_options(ServeOptions options);
  // Replaces the version list with a reply of its own (malformed lists, failures).
  void set_versions_reply(FakeReply reply);

  // Signs `data` as a release would be (tests of the verifier itself): the signature file text.
  [[nodiscard]] std::expected<std::string, std::string> sign(const std::string& data,
                                                             const std::string& trusted_comment,
                                                             bool legacy);

  [[nodiscard]] FakeServer& server() { return server_; }
  [[nodiscard]] std::size_t package_requests() const;

 private:
  FakeUpdateService(std::string dir, std::string installed, std::string target, std::string arch);
  void install_routes();
  FakeReply manifest(const foundation::net::Request& request) const;
  FakeReply package(const foundation::net::Request& request);

  struct Published {
    FakeRelease release;
    std::string signature_b64;
  };

  std::string dir_;
  std::string installed_;
  std::string target_;
  std::string arch_;
  std::string public_key_;
  FakeServer server_;
  mutable std::mutex mu_;
  std::vector<Published> releases_;
  ServeOptions serve_;
  std::optional<FakeReply> versions_reply_;
  std::size_t package_requests_ = 0;
};

// Standard base64 with padding.
using foundation::crypto::base64_encode;

}  // namespace testing::fakes::updates
