// updates updater: the application updater. It asks the update service for a release manifest,
// downloads the release's package with progress callbacks and checks the package's minisign
// signature against the configured public key.
//
// The manifest is JSON: {"version", "notes"?, "pub_date"? (RFC 3339), "platforms": {"<target>-
// <arch>": {"url", "signature"}}}, `signature` being the signature file, base64-encoded. HTTP
// 204 means there is no update. The endpoint's placeholders {{target}}, {{arch}} and
// {{current_version}} are filled in before the request.
//
// The package is fetched in pieces with HTTP range requests (the HTTP client hands over whole
// replies), each piece one chunk for the progress callback; a server that ignores the range
// sends the whole package in one reply, which is then one chunk. Every request has the
// configured timeout.
//
// Thread safety: an Updater is immutable after build(); its calls may run concurrently.
#pragma once

#include "app/src/updates/minisign.h"
#include "app/src/updates/version.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/runtime.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::updates {

// Whether a release's version is acceptable, given the installed one.
using VersionRule = std::function<bool(const Version& installed, const Version& release)>;

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // tried in order; placeholders as above
  std::string current_version;
  std::string target;        // "linux"
  std::string arch;          // "x86_64"
  VersionRule version_rule;  // empty: a release is accepted when it is newer
  foundation::runtime::Duration timeout = std::chrono::seconds(30);
  std::string public_key;  // base64 of the minisign public-key file
  bool require_signed_version = true;
  std::size_t chunk_bytes = std::size_t{4} << 20;
  std::size_t max_package_bytes = std::size_t{1} << 30;
  std::string extra_ca_file;  // tests
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the manifest writes it
  std::string target;                   // the manifest's platform key that matched
  std::string url;
  std::string signature;  // base64 of the signature file
};

// Per chunk: its length and the package's total length when known.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Errors: "Invalid update version: ..." for a current version that does not parse; an
  // endpoint list that is empty; an HTTP client that cannot be made.
  [[nodiscard]] static std::expected<Updater, std::string> build(UpdaterOptions options);

  // The acceptable release, or none. Errors: the manifest request's failure ("Could not reach
  // the update service: ...", "Update manifest request failed with status: <status>"), "Could
  // not read the update manifest: ...", "The update manifest has no package for <key>.".
  [[nodiscard]] foundation::runtime::Task<std::expected<std::optional<Release>, std::string>>
  check() const;

  // The package's bytes. The arguments must outlive the call. `on_chunk` runs once per received
  // non-empty chunk, `on_finish` once when the package is complete. Errors: "Download request
  // failed with status: <status>", "Download failed: ...", "The update package is larger than ...
  // bytes.".
  [[nodiscard]] foundation::runtime::Task<std::expected<std::string, std::string>> download(
      const Release& release, const ChunkCallback& on_chunk,
      const std::function<void()>& on_finish) const;

  // Checks `package` against the release's signature (and the signed version). Errors: those
  // of minisign.h, and the signed-version refusals.
  [[nodiscard]] std::expected<void, std::string> verify(const Release& release,
                                                        std::string_view package) const;

 private:
  struct State;
  std::shared_ptr<const State> s_;
};

// The publication date in the form "2025-01-15 9:30:00.0 +00:00:00"; nothing when the text is
// not an RFC 3339 date-time.
[[nodiscard]] std::optional<std::string> display_date(std::string_view rfc3339);

}  // namespace app::updates
