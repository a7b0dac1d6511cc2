// foundation/crypto: hashes, HMAC, randomness, UUIDs, AES-256-GCM, TOTP, Ed25519 verification
// and buffer wiping, over OpenSSL 3.
//
// Everything here is a plain computation on caller buffers; nothing is logged and no secret is
// kept. Failures that OpenSSL can report (the random source, cipher set-up, a refused
// ciphertext) come back as `Error` values; the pure hash and HMAC functions cannot fail on
// valid input and return their digest directly.
//
// Thread safety: every function may be called from any thread at once. A `Hasher` is used by
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::crypto {

using Bytes = std::span<const std::byte>;

// A failure of the crypto layer; `message` reads "what: detail".
struct Error {
  enum class Code {
    kRandom,        // the system random source failed
    kInvalidInput,  // a key or nonce of the wrong size, a malformed text
    kAuthFailed,    // an AES-GCM open whose tag does not match (wrong key, damaged data)
    kInternal,      // OpenSSL refused an operation it should not
  };
  Code code = Code::kInternal;
  std::string message;
};

// Views text as bytes, for the functions below.
[[nodiscard]] inline Bytes as_bytes(std::string_view s) noexcept {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// Lower-case hexadecimal form of `data` (two digits per byte).
[[nodiscard]] std::string to_hex(Bytes data);

// ---------------------------------------------------------------------------------------------
// Hashes

enum class HashAlgorithm { kSha1, kSha256, kSha512, kBlake2b512 };

// Digest size in bytes: 20, 32, 64, 64.
[[nodiscard]] std::size_t digest_size(HashAlgorithm alg) noexcept;

using Sha256Digest = std::array<std::byte, 32>;
using Blake2b512Digest = std::array<std::byte, 64>;

[[nodiscard]] Sha256Digest sha256(Bytes data);
[[nodiscard]] inline Sha256Digest sha256(std::string_view data) {
  return sha256(as_bytes(data));
}
// SHA-256 as 64 lower-case hexadecimal digits (checksums, file names, fingerprints).
[[nodiscard]] std::string sha256_hex(Bytes data);
[[nodiscard]] inline std::string sha256_hex(std::string_view data) {
  return sha256_hex(as_bytes(data));
}
[[nodiscard]] Blake2b512Digest blake2b512(Bytes data);

// Incremental hashing, for inputs read in pieces (a large download, a signed package).
class Hasher {
 public:
  explicit Hasher(HashAlgorithm alg);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(Bytes data);
  void update(std::string_view data) { update(as_bytes(data)); }
  // The digest of everything given so far (digest_size(alg) bytes). The hasher then starts
  // afresh.
  [[nodiscard]] std::vector<std::byte> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// HMAC (RFC 2104) with SHA-1, SHA-256 or SHA-512; the result has digest_size(alg) bytes.

[[nodiscard]] std::vector<std::byte> hmac(HashAlgorithm alg, Bytes key, Bytes data);
[[nodiscard]] std::array<std::byte, 20> hmac_sha1(Bytes key, Bytes data);
[[nodiscard]] std::array<std::byte, 32> hmac_sha256(Bytes key, Bytes data);
[[nodiscard]] std::array<std::byte, 64> hmac_sha512(Bytes key, Bytes data);

// ---------------------------------------------------------------------------------------------
// Comparison and wiping

// True when `a` and `b` hold the same bytes. The time taken depends on the lengths only, not
// on where the contents differ (tokens, tags, codes).
[[nodiscard]] bool constant_time_equal(Bytes a, Bytes b) noexcept;
[[nodiscard]] inline bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

// Overwrites the bytes with zeros in a way the compiler does not remove.
void wipe(std::span<std::byte> data) noexcept;
// Wipes the whole allocation of `s` (up to its capacity) and clears it.
void wipe(std::string& s) noexcept;
void wipe(std::vector<std::byte>& v) noexcept;

// An allocator that wipes memory before handing it back, so a container of secrets leaves no
// copy behind when it grows or dies. Use through `SecureBytes`.
template <class T, class Base = std::allocator<T>>
struct WipingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  WipingAllocator() noexcept = default;
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>&) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) { return Base{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(p), n * sizeof(T)));
    Base{}.deallocate(p, n);
  }
  template <class U, class B>
  bool operator==(const WipingAllocator<U, B>&) const noexcept {
    return true;
  }
};

// Bytes that are wiped when freed (decrypted profiles, keys, credential records).
using SecureBytes = std::vector<std::byte, WipingAllocator<std::byte>>;

// ---------------------------------------------------------------------------------------------
// Randomness (the operating system's cryptographic source through OpenSSL)

// Fills `out`; kRandom when the source fails.
[[nodiscard]] std::expected<void, Error> random_bytes(std::span<std::byte> out);
[[nodiscard]] std::expected<std::vector<std::byte>, Error> random_bytes(std::size_t n);
// Fills `out` as random_bytes does, for many small draws (ids): each thread asks the source for
// 4 KiB at a time and hands the block out in order, each byte once, wiping what it handed out.
// A forked child never reuses its parent's block. kRandom when the source fails.
[[nodiscard]] std::expected<void, Error> buffered_random_bytes(std::span<std::byte> out);

// A 128-bit UUID.
class Uuid {
 public:
  constexpr Uuid() noexcept = default;
  constexpr explicit Uuid(const std::array<std::byte, 16>& bytes) noexcept : bytes_(bytes) {}

  // A random version-4 UUID (RFC 9562: 122 random bits, version nibble 4, variant bits 10).
  [[nodiscard]] static std::expected<Uuid, Error> random_v4();
  // The same, its random bits from buffered_random_bytes: for ids drawn often.
  [[nodiscard]] static std::expected<Uuid, Error> random_v4_buffered();
  // Reads the hyphenated form (8-4-4-4-12 hexadecimal digits, either case); nothing when the
  // text is not exactly that. The version and variant are not checked (see version()).
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text) noexcept;

  [[nodiscard]] const std::array<std::byte, 16>& bytes() const noexcept { return bytes_; }
  // The version nibble (4 for random UUIDs).
  [[nodiscard]] int version() const noexcept { return std::to_integer<int>(bytes_[6] >> 4); }
  // True for the RFC 4122/9562 variant (top bits 10 of byte 8).
  [[nodiscard]] bool is_rfc_variant() const noexcept {
    return (std::to_integer<int>(bytes_[8]) & 0xc0) == 0x80;
  }
  // Hyphenated lower-case form, 36 characters.
  [[nodiscard]] std::string to_string() const;
  // The 32 lower-case hexadecimal digits without hyphens.
  [[nodiscard]] std::string to_hex() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::byte, 16> bytes_{};
};

// ---------------------------------------------------------------------------------------------
// AES-256-GCM

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// Bytes a sealed box adds to its plaintext.
inline constexpr std::size_t kGcmOverhead = kGcmNonceSize + kGcmTagSize;

// Encrypts `plaintext` under a 32-byte key with a fresh random 96-bit nonce and authenticates
// it together with `aad` (associated data, not encrypted). Yields nonce || ciphertext || tag.
// Errors: kInvalidInput for a key that is not 32 bytes, kRandom, kInternal.
[[nodiscard]] std::expected<std::vector<std::byte>, Error> aes256gcm_seal(Bytes key,
                                                                          Bytes plaintext,
                                                                          Bytes aad = {});
// Reverses aes256gcm_seal. The plaintext is returned in wiped-on-free memory. Errors:
// kInvalidInput for a wrong key size or a box shorter than kGcmOverhead; kAuthFailed when the
// key, the associated data or any byte of the box differ from the sealing (no plaintext is
// released then).
[[nodiscard]] std::expected<SecureBytes, Error> aes256gcm_open(Bytes key, Bytes sealed,
                                                               Bytes aad = {});

// ---------------------------------------------------------------------------------------------
// Base32 and TOTP

// Decodes RFC 4648 Base32 in the upper-case alphabet A-Z, 2-7. Up to six trailing '=' are
// dropped first; any other character (lower case, spaces, hyphens, 0, 1, 8, 9, an inner '=')
// makes the text invalid and yields nothing. Bits left over after the last whole byte are
// ignored.
[[nodiscard]] std::optional<std::vector<std::byte>> base32_decode(std::string_view text);

struct TotpParams {
  HashAlgorithm algorithm = HashAlgorithm::kSha1;  // kSha1, kSha256 or kSha512
  int digits = 6;                                  // 1 to 9
  int64_t step_seconds = 30;
  int64_t t0 = 0;  // Unix time at which counting starts
};

// RFC 4226 HOTP: the code for `counter`, zero-padded to params.digits.
[[nodiscard]] std::string hotp(Bytes key, uint64_t counter, const TotpParams& params = {});
// RFC 6238 TOTP: the code for the step that holds `unix_seconds`, zero-padded to
// params.digits. Times before t0 use counter 0 rather than wrapping.
[[nodiscard]] std::string totp(Bytes key, int64_t unix_seconds, const TotpParams& params = {});

// An RFC 6238 code generator over one key: HMAC-SHA-1, 6 digits, 30-second steps from the Unix
// epoch. It takes the key as it is (callers check its length and their own key texts); the key
// is wiped when the generator goes. Move-only, so no copy of the key is left behind.
class TotpGenerator {
 public:
  explicit TotpGenerator(std::vector<std::byte> key) : key_(std::move(key)) {}
  TotpGenerator(TotpGenerator&&) = default;
  TotpGenerator& operator=(TotpGenerator&& other) noexcept;
  TotpGenerator(const TotpGenerator&) = delete;
  TotpGenerator& operator=(const TotpGenerator&) = delete;
  ~TotpGenerator();
  // The code for the step that holds `unix_seconds`.
  [[nodiscard]] std::string code_at(std::int64_t unix_seconds) const;
  // The key's length in bytes.
  [[nodiscard]] std::size_t key_size() const noexcept { return key_.size(); }

 private:
  std::vector<std::byte> key_;
};

// ---------------------------------------------------------------------------------------------
// Ed25519 (RFC 8032) signature verification, for signed update packages.

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True when `signature` is a valid Ed25519 signature of `message` under `public_key`. A key or
// signature of the wrong size, or a key that is not a curve point, yields false.
[[nodiscard]] bool ed25519_verify(Bytes public_key, Bytes message, Bytes signature) noexcept;

}  // namespace foundation::crypto
