/*
 * Seals and opens byte blobs under a per-user AES key held in a small file. protect reads the key,
 * creating it if missing and reading it back, then writes a header of tag and key fingerprint
 * followed by the cipher output. unprotect checks the size and tag, then the fingerprint, then
 * lets the cipher authenticate, so that each kind of failure gets its own error code. No key is
 * cached between calls: the key file is read again every time, and the free functions also resolve
 * its folder anew.
 */
#include "platform/protect.h"

#include "foundation/src/fs/fs.h"
#include "platform/paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace platform {
namespace {

namespace crypto = foundation::crypto;
namespace ffs = foundation::fs;

constexpr std::array<std::byte, 4> kBlobMagic{std::byte{'H'}, std::byte{'Z'}, std::byte{'P'},
                                              std::byte{'1'}};
constexpr std::array<std::byte, 4> kKeyMagic{std::byte{'H'}, std::byte{'Z'}, std::byte{'K'},
                                             std::byte{'1'}};
constexpr std::size_t kFingerprintSize = 8;
// 4 tag bytes and 8 fingerprint bytes make 12. Changing either size changes the stored format and
// makes existing blobs unreadable.
constexpr std::size_t kHeaderSize = kBlobMagic.size() + kFingerprintSize;
constexpr std::size_t kKeyFileSize = kKeyMagic.size() + crypto::kAesKeySize;

ProtectError error(ProtectError::Code code, std::string message) {
  return ProtectError{code, std::move(message)};
}

using Fingerprint = std::array<std::byte, kFingerprintSize>;

// The result must stay the same for a given key: changing the label or the size would make
// existing blobs look as if sealed under a foreign key.
Fingerprint fingerprint_of(const crypto::SecureBytes& key) {
  // A keyed digest: it tells keys apart without saying anything about them.
  auto mac = crypto::hmac_sha256(key, crypto::as_bytes("halvex user-data key fingerprint"));
  Fingerprint fp{};
  std::copy_n(mac.begin(), fp.size(), fp.begin());
  return fp;
}

// The key in `path`; nullopt when the file does not exist.
std::expected<std::optional<crypto::SecureBytes>, ProtectError> read_key(
    const std::filesystem::path& path) {
  // The limit is 37, one above the valid size of 36, so a result of 37 bytes fails the exact size
  // test below.
  auto text = ffs::read_file(path, kKeyFileSize + 1);
  if (!text) {
    if (text.error().code == ffs::Error::Code::kNotFound) return std::nullopt;
    return std::unexpected(
        error(ProtectError::Code::kKeyUnavailable, "read key: " + text.error().message));
  }
  // `bytes` is a view of `text`, so the key has to be copied out before `text` is wiped. The wipe
  // happens for malformed contents too.
  const auto bytes = crypto::as_bytes(*text);
  const bool well_formed =
      bytes.size() == kKeyFileSize && std::equal(kKeyMagic.begin(), kKeyMagic.end(), bytes.begin());
  std::optional<crypto::SecureBytes> key;
  if (well_formed) key.emplace(bytes.begin() + kKeyMagic.size(), bytes.end());
  crypto::wipe(*text);
  if (!well_formed) {
    return std::unexpected(
        error(ProtectError::Code::kKeyUnavailable, "read key: " + path.string() + ": malformed"));
  }
  return key;
}

// Writes a new key next to `path` and links it into place unless another writer got there
// first; either way the key on disk afterwards is the one to use.
std::expected<void, ProtectError> create_key(const std::filesystem::path& path) {
  auto& fs = ffs::real_file_system();
  if (auto made = create_private_folders(path.parent_path()); !made) {
    return std::unexpected(
        error(ProtectError::Code::kKeyUnavailable, "create key: " + made.error()));
  }
  crypto::SecureBytes contents(kKeyFileSize);
  std::copy(kKeyMagic.begin(), kKeyMagic.end(), contents.begin());
  // Fills bytes 4 to 35 in place, behind the tag, so the key needs no second buffer.
  if (auto r = crypto::random_bytes(std::span(contents).subspan(kKeyMagic.size())); !r) {
    return std::unexpected(error(ProtectError::Code::kCrypto, "create key: " + r.error().message));
  }
  // Six random bytes give 12 hex digits, which keep the side files of concurrent writers apart.
  auto suffix = crypto::random_bytes(6);
  if (!suffix) {
    return std::unexpected(
        error(ProtectError::Code::kCrypto, "create key: " + suffix.error().message));
  }
  // The side file stays in the key's own folder because a hard link can't cross file systems.
  auto side = path;
  side += ".new-" + crypto::to_hex(*suffix);
  // The message is built before this runs, so the removal can't disturb the errno that a caller
  // put into the text.
  auto fail = [&](std::string message) {
    (void)fs.remove(side);
    return std::unexpected(error(ProtectError::Code::kKeyUnavailable, std::move(message)));
  };
  auto file = fs.open_for_write(side, ffs::FileSystem::CreateMode::kExclusive, 0600);
  if (!file) return fail("create key: " + file.error().message);
  if (auto r = (*file)->append(contents); !r) return fail("create key: " + r.error().message);
  // Contents are synced before the final name exists, so that a crash can't leave a partly written
  // key under that name.
  if (auto r = (*file)->sync(); !r) return fail("create key: " + r.error().message);
  if (auto r = (*file)->close(); !r) return fail("create key: " + r.error().message);
  // link() refuses to replace an existing name, so a key made meanwhile by another process is
  // never overwritten (rename would, orphaning whatever was sealed under it).
  if (::link(side.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return fail("create key: link " + path.string() + ": " + std::strerror(errno));
  }
  (void)fs.remove(side);
  (void)fs.sync_dir(path.parent_path());
  // Success covers the lost race as well, where the key generated here was discarded. That is why
  // this returns no key and the caller must read the file.
  return {};
}

std::vector<std::byte> header_with(const Fingerprint& fp) {
  std::vector<std::byte> header(kBlobMagic.begin(), kBlobMagic.end());
  header.insert(header.end(), fp.begin(), fp.end());
  return header;
}

// The header has a fixed 12 bytes, so the joined bytes can't be split in two ways. Including it
// means that an altered tag or fingerprint also fails authentication.
std::vector<std::byte> aad_of(std::span<const std::byte> header, ProtectBytes associated_data) {
  std::vector<std::byte> aad(header.begin(), header.end());
  aad.insert(aad.end(), associated_data.begin(), associated_data.end());
  return aad;
}

}  // namespace

std::expected<std::vector<std::byte>, ProtectError> UserKeyProtector::protect(
    ProtectBytes plaintext, ProtectBytes associated_data) const {
  // A malformed or unreadable key file ends here as an error and is not replaced, since a new key
  // couldn't open the blobs sealed under the old one.
  auto key = read_key(key_file_);
  if (!key) return std::unexpected(key.error());
  if (!*key) {
    if (auto made = create_key(key_file_); !made) return std::unexpected(made.error());
    // Reads back what is on disk instead of assuming our key won; another process may have linked
    // its own first.
    key = read_key(key_file_);
    if (!key) return std::unexpected(key.error());
    if (!*key) {
      return std::unexpected(error(ProtectError::Code::kKeyUnavailable,
                                   "create key: " + key_file_.string() + ": vanished"));
    }
  }
  auto blob = header_with(fingerprint_of(**key));
  // At this point `blob` holds just the header, which is what unprotect will rebuild as
  // authenticated data. The cipher output must be appended afterwards, not before.
  auto sealed = crypto::aes256gcm_seal(**key, plaintext, aad_of(blob, associated_data));
  if (!sealed) {
    return std::unexpected(
        error(ProtectError::Code::kCrypto, "protect: " + sealed.error().message));
  }
  // Under the layout in protect.h, 5 bytes of plaintext give 12 + 12 + 5 + 16 = 45 bytes.
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

std::expected<crypto::SecureBytes, ProtectError> UserKeyProtector::unprotect(
    ProtectBytes blob, ProtectBytes associated_data) const {
  // The size test comes first because the tag comparison, first() and subspan() below all rely on
  // having that many bytes. An empty plaintext gives a blob of exactly the minimum size, which
  // passes.
  if (blob.size() < kHeaderSize + crypto::kGcmOverhead ||
      !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin())) {
    return std::unexpected(
        error(ProtectError::Code::kDamaged, "unprotect: not a protected blob or truncated"));
  }
  auto key = read_key(key_file_);
  if (!key) return std::unexpected(key.error());
  const auto header = blob.first(kHeaderSize);
  // The missing-key test must stay on the left, since the right side dereferences the key. A
  // mismatch is reported before the cipher runs, so it isn't mistaken for damage.
  if (!*key || !std::equal(header.begin() + kBlobMagic.size(), header.end(),
                           fingerprint_of(**key).begin())) {
    return std::unexpected(
        error(ProtectError::Code::kForeignKey, "unprotect: sealed under another user's key"));
  }
  auto opened =
      crypto::aes256gcm_open(**key, blob.subspan(kHeaderSize), aad_of(header, associated_data));
  if (!opened) {
    // The fingerprint has matched by now, so a refusal points to changed bytes or to different
    // associated data; the two can't be told apart here.
    if (opened.error().code == crypto::Error::Code::kAuthFailed ||
        opened.error().code == crypto::Error::Code::kInvalidInput) {
      return std::unexpected(
          error(ProtectError::Code::kDamaged, "unprotect: the blob failed authentication"));
    }
    return std::unexpected(
        error(ProtectError::Code::kCrypto, "unprotect: " + opened.error().message));
  }
  return std::move(*opened);
}

// Resolves the path without creating anything. The environment is read on every call, so a changed
// XDG_DATA_HOME leads to another key file.
std::expected<UserKeyProtector, ProtectError> user_key_protector() {
  auto folder = data_folder(DataFolder::kLocal);
  if (!folder) {
    return std::unexpected(error(ProtectError::Code::kKeyUnavailable, folder.error()));
  }
  return UserKeyProtector(*folder / kUserKeyFileName);
}

std::expected<std::vector<std::byte>, ProtectError> protect_for_user(ProtectBytes plaintext,
                                                                     ProtectBytes associated_data) {
  auto p = user_key_protector();
  if (!p) return std::unexpected(p.error());
  return p->protect(plaintext, associated_data);
}

std::expected<crypto::SecureBytes, ProtectError> unprotect_for_user(ProtectBytes blob,
                                                                    ProtectBytes associated_data) {
  auto p = user_key_protector();
  if (!p) return std::unexpected(p.error());
  return p->unprotect(blob, associated_data);
}

}  // namespace platform
