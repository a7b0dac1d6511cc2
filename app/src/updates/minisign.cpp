/*
 * Parses minisign keys and signature files into fixed-size arrays and checks a package against
 * them. Parsing checks lengths and markers before copying bytes, so verify receives complete
 * fields. verify proves first the package, then the trusted comment. A caller should read
 * signed_version only after verify has succeeded, because parsing alone proves nothing about the
 * comment.
 */
#include "app/src/updates/minisign.h"

#include "foundation/src/crypto/crypto.h"

#include <algorithm>
#include <cstring>

namespace app::updates {
namespace crypto = foundation::crypto;

namespace {

// Splits at "\n" and drops one "\r" before it, so both line endings work. "a\n" gives one line,
// not a second empty one. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
void copy_to(std::array<std::byte, N>& out, std::string_view from) {
  // Reads exactly N bytes without a check, so callers must have tested the length first.
  std::memcpy(out.data(), from.data(), N);
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing space belongs to the prefix and so stays out of the comment text that the global
// signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("Invalid update public key: " + std::string(why));
  };
  if (base64_text.empty()) return fail("no key is configured");
  auto decoded = base64_decode(base64_text);
  if (!decoded) return fail("not base64 text");
  std::string raw;
  // 42 bytes are the 2 of "Ed", 8 of key id and 32 of key. A bare key line reaches this after one
  // decoding; a key file decodes to text whose key line needs a second one.
  if (decoded->size() == 42 && decoded->starts_with("Ed")) {
    raw = std::move(*decoded);  // the key line alone
  } else {
    // A key file: the last non-empty line is the key.
    const auto lines = lines_of(*decoded);
    // Searching from the end skips trailing blank lines. If the last line with text is the
    // comment, the key line is absent.
    auto it = std::find_if(lines.rbegin(), lines.rend(), [](auto l) { return !l.empty(); });
    if (it == lines.rend() || it->starts_with(kUntrusted)) return fail("no key line");
    auto key = base64_decode(*it);
    if (!key) return fail("the key line is not base64 text");
    raw = std::move(*key);
  }
  if (raw.size() != 42) return fail("the key has the wrong length");
  if (!raw.starts_with("Ed")) return fail("the key is not an Ed25519 key");
  PublicKey key;
  copy_to(key.key_id, std::string_view(raw).substr(2, 8));
  copy_to(key.key, std::string_view(raw).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("Invalid update signature: " + std::string(why));
  };
  auto lines = lines_of(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return fail("a signature file has four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not a comment");
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return fail("the signature line is malformed");
  Signature s;
  if (sig->starts_with("ED")) {
    s.prehashed = true;
  } else if (!sig->starts_with("Ed")) {
    return fail("unknown signature algorithm");
  }
  copy_to(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(s.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
  // Kept byte for byte, because verify signs off on exactly this text; trimming it would break the
  // global signature.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature is malformed");
  copy_to(s.global_signature, *global);
  return s;
}

// Returns the first matching field: "timestamp:1\tversion:1.2.3" gives "1.2.3". The name must
// start the field, and an empty value gives empty text, not nothing.
std::optional<std::string> signed_version(const Signature& signature) {
  std::string_view rest = signature.trusted_comment;
  constexpr std::string_view kField = "version:";
  while (true) {
    const auto tab = rest.find('\t');
    const auto field = rest.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
  // The id only picks out a mismatched key early, for a clearer message. The proof comes from the
  // two signature checks below.
  if (key.key_id != signature.key_id) {
    return std::unexpected(std::string("The update signature was made with another key."));
  }
  // The prehashed form signs the file's BLAKE2b-512 digest, the legacy form the file itself.
  crypto::Blake2b512Digest digest{};
  crypto::Bytes message = crypto::as_bytes(data);
  // `digest` is declared outside this branch so that `message` can still refer to it at the check
  // below.
  if (signature.prehashed) {
    digest = crypto::blake2b512(message);
    message = digest;
  }
  if (!crypto::ed25519_verify(key.key, message, signature.signature)) {
    return std::unexpected(
        std::string("The update signature does not match the downloaded package."));
  }
  // Joining the 64 signature bytes and the comment ties the comment to this package's signature,
  // so a comment from another release does not pass.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  global += signature.trusted_comment;
  if (!crypto::ed25519_verify(key.key, crypto::as_bytes(global), signature.global_signature)) {
    return std::unexpected(
        std::string("The update signature's trusted comment is not signed by the update key."));
  }
  return {};
}

}  // namespace app::updates
