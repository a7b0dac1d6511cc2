// updates minisign: verification of minisign signatures (Ed25519) of update packages.
//
// A public key is given as the base64 text of a minisign public-key file (an untrusted comment
// line and the key line), or as the key line alone. The key line is base64 of "Ed", an 8-byte
// key id and the 32-byte Ed25519 key.
//
// A signature file has four lines: an untrusted comment, base64 of the algorithm ("Ed": the
// signature covers the file itself; "ED": it covers the file's BLAKE2b-512 digest), the key id
// and the 64-byte signature, then "trusted comment: <text>", then base64 of the 64-byte global
// signature over the signature bytes followed by the trusted comment's text. Both signatures
// must verify. Update manifests carry the signature file base64-encoded as a whole.
//
// The trusted comment is a list of tab-separated `name:value` fields (minisign writes
// `timestamp:` and `file:`; release signing adds `version:`).
//
// Thread safety: pure functions.
#pragma once

#include "foundation/src/crypto/base64.h"

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::updates {

// Strict standard base64 (with padding); nothing for any other text. Line breaks are not
// allowed.
using foundation::crypto::base64_decode;

struct PublicKey {
  std::array<std::byte, 8> key_id{};
  std::array<std::byte, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::byte, 8> key_id{};
  std::array<std::byte, 64> signature{};
  std::string trusted_comment;
  std::array<std::byte, 64> global_signature{};
};

// Errors: "Invalid update public key: <reason>".
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
// The text of a signature file. Errors: "Invalid update signature: <reason>".
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// The value of the trusted comment's `version:` field, if any.
[[nodiscard]] std::optional<std::string> signed_version(const Signature& signature);

// Checks `data` against `signature` under `key`. Errors: "The update signature was made with
// another key.", "The update signature does not match the downloaded package.", "The update
// signature's trusted comment is not signed by the update key.".
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key,
                                                      const Signature& signature,
                                                      std::string_view data);

}  // namespace app::updates
