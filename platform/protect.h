// platform/protect: data protection for the current user (our stand-in for the system's
// per-user data-protection service).
//
// A blob is sealed with AES-256-GCM under a random 32-byte key of the user, kept in the file
// `user-data.key` (mode 0600) in the local application-data folder and created on first use. No
// key is built into the program. A blob carries a format tag and a short fingerprint of its key,
// so that a blob sealed under another key is told apart from a damaged one; the tag, the
// fingerprint and the caller's associated data are all authenticated. Opening never releases
// plaintext unless every byte checks out.
//
// Blob layout: "HZP1" | key fingerprint (8 bytes) | nonce (12) | ciphertext | tag (16).
// Key file layout: "HZK1" | key (32 bytes).
//
// Thread safety: every function may be called from any thread. Creating the key is safe against
// other threads and other processes doing the same (the first key written wins, the others read
// it back). All of this is blocking file work.
#pragma once

#include "foundation/src/crypto/crypto.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct ProtectError {
  enum class Code {
    kKeyUnavailable,  // the key file could not be found, created or read, or is malformed
    kForeignKey,      // the blob was sealed under another key (another user or installation)
    kDamaged,         // the blob is truncated, of another format, or fails authentication
    kCrypto,          // the random source or the cipher failed
  };
  Code code = Code::kDamaged;
  std::string message;  // "what: detail"
};

using ProtectBytes = std::span<const std::byte>;

// Protection under the key stored in `key_file` (created on first use when `create` is true).
class UserKeyProtector {
 public:
  explicit UserKeyProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // Seals `plaintext` with `associated_data` (not stored in the blob; the same bytes must be
  // given to unprotect). Creates the key file (and its folder, 0700) when it does not exist.
  // Errors: kKeyUnavailable, kCrypto.
  [[nodiscard]] std::expected<std::vector<std::byte>, ProtectError> protect(
      ProtectBytes plaintext, ProtectBytes associated_data = {}) const;

  // Opens a blob of protect(). The plaintext is in wiped-on-free memory. A missing key file is
  // kForeignKey for any well-formed blob (nothing was ever sealed under this installation's key)
  // and is not created. Errors: kKeyUnavailable (key file unreadable or malformed), kForeignKey,
  // kDamaged (also for another associated data), kCrypto.
  [[nodiscard]] std::expected<foundation::crypto::SecureBytes, ProtectError> unprotect(
      ProtectBytes blob, ProtectBytes associated_data = {}) const;

  [[nodiscard]] const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

// The name of the key file inside the local application-data folder.
inline constexpr const char* kUserKeyFileName = "user-data.key";

// The current user's protector: `user-data.key` in the local application-data folder (paths.h,
// kAppIdentifier). Errors of resolving the folder are kKeyUnavailable.
[[nodiscard]] std::expected<UserKeyProtector, ProtectError> user_key_protector();

// protect / unprotect with the current user's protector.
[[nodiscard]] std::expected<std::vector<std::byte>, ProtectError> protect_for_user(
    ProtectBytes plaintext, ProtectBytes associated_data = {});
[[nodiscard]] std::expected<foundation::crypto::SecureBytes, ProtectError> unprotect_for_user(
    ProtectBytes blob, ProtectBytes associated_data = {});

}  // namespace platform
