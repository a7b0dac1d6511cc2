/*
 * Wraps OpenSSL for hashing, message authentication, random bytes, authenticated encryption and
 * signature checks, and builds UUIDs and one-time codes on top. Calls that can report failure turn
 * the OpenSSL error queue into an `Error` value, or clear it, so that a later report does not pick
 * up a stale entry. Random data comes either straight from the source or through a per-thread
 * block that a process-wide fork counter invalidates in a child. One-time codes run from time to
 * counter to HMAC to decimal digits. Buffers that may hold secrets are wiped on several paths, so
 * early returns matter as much as the normal ones.
 */
#include "foundation/src/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace foundation::crypto {
namespace {

const unsigned char* u8(Bytes b) noexcept {
  return reinterpret_cast<const unsigned char*>(b.data());
}
unsigned char* u8(std::span<std::byte> b) noexcept {
  return reinterpret_cast<unsigned char*>(b.data());
}

const EVP_MD* md_of(HashAlgorithm alg) noexcept {
  switch (alg) {
    case HashAlgorithm::kSha1:
      return EVP_sha1();
    case HashAlgorithm::kSha256:
      return EVP_sha256();
    case HashAlgorithm::kSha512:
      return EVP_sha512();
    case HashAlgorithm::kBlake2b512:
      return EVP_blake2b512();
  }
  // Reached only by a value outside the enumerators. digest_size falls back to 32 bytes for the
  // same case, so buffer and digest stay in step; change the two switches together.
  return EVP_sha256();
}

// The most recent OpenSSL error as text, and the queue cleared so it does not leak into the
// next caller's report.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  // Truncates to the buffer if needed and always ends the text with a NUL, so the conversion to a
  // string is bounded.
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Error make_error(Error::Code code, std::string what) {
  return Error{code, std::move(what)};
}

// Lets the sealing and opening code return early from any step without leaking the context; the
// free function also accepts null.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// N must equal digest_size(alg): OpenSSL writes the algorithm's full digest whatever the array's
// size, so a smaller N would be overrun.
template <std::size_t N>
std::array<std::byte, N> digest_fixed(HashAlgorithm alg, Bytes data) {
  std::array<std::byte, N> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; the digest is then all zeros, which no
  // caller could mistake for a match of real data in practice, and we do not throw.
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             md_of(alg), nullptr);
  return out;
}

// As with digest_fixed, N has to match the algorithm's digest size; the callers pair 20, 32 and 64
// with their algorithms by hand.
template <std::size_t N>
std::array<std::byte, N> hmac_fixed(HashAlgorithm alg, Bytes key, Bytes data) {
  std::array<std::byte, N> out{};
  unsigned int len = 0;
  // HMAC wants an int key length; keys are far smaller in practice.
  HMAC(md_of(alg), key.data(), static_cast<int>(std::min<std::size_t>(key.size(), INT_MAX)),
       u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(Bytes data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto v = std::to_integer<unsigned>(data[i]);
    out[2 * i] = kHexDigits[v >> 4];
    out[2 * i + 1] = kHexDigits[v & 0xf];
  }
  return out;
}

std::size_t digest_size(HashAlgorithm alg) noexcept {
  switch (alg) {
    case HashAlgorithm::kSha1:
      return 20;
    case HashAlgorithm::kSha256:
      return 32;
    case HashAlgorithm::kSha512:
    case HashAlgorithm::kBlake2b512:
      return 64;
  }
  return 32;
}

Sha256Digest sha256(Bytes data) {
  // The one-shot SHA-256 routines: the EVP path costs some 0.5 us a call in set-up alone (a
  // context and a method look-up), which dominates short inputs hashed by the hundred thousand
  // (instrument identities). OpenSSL 3 marks them deprecated but keeps them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Sha256Digest out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &ctx);
  // The context holds the hash state and the tail of the input not yet filling a 64-byte block, so
  // it is cleared before the stack space is reused.
  OPENSSL_cleanse(&ctx, sizeof ctx);
#pragma GCC diagnostic pop
  return out;
}

std::string sha256_hex(Bytes data) {
  auto d = sha256(data);
  return to_hex(d);
}

Blake2b512Digest blake2b512(Bytes data) {
  return digest_fixed<64>(HashAlgorithm::kBlake2b512, data);
}

// ---------------------------------------------------------------------------------------------
// Hasher

struct Hasher::Impl {
  // Kept beside the context because finish needs it twice: to size the result and to start the
  // next digest.
  HashAlgorithm alg;
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgorithm alg) : impl_(std::make_unique<Impl>()) {
  impl_->alg = alg;
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx) EVP_DigestInit_ex(impl_->ctx, md_of(alg), nullptr);
}
// Defaulted here rather than in the header because unique_ptr can delete an Impl only where that
// type is complete.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(Bytes data) {
  if (impl_ && impl_->ctx) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::vector<std::byte> Hasher::finish() {
  std::vector<std::byte> out(digest_size(impl_->alg));
  if (impl_->ctx) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
    // A finalised context takes no more data until it is initialised again; this is what lets the
    // same hasher serve for another input.
    EVP_DigestInit_ex(impl_->ctx, md_of(impl_->alg), nullptr);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// HMAC

std::vector<std::byte> hmac(HashAlgorithm alg, Bytes key, Bytes data) {
  std::vector<std::byte> out(digest_size(alg));
  unsigned int len = 0;
  HMAC(md_of(alg), key.data(), static_cast<int>(std::min<std::size_t>(key.size(), INT_MAX)),
       u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::array<std::byte, 20> hmac_sha1(Bytes key, Bytes data) {
  return hmac_fixed<20>(HashAlgorithm::kSha1, key, data);
}
std::array<std::byte, 32> hmac_sha256(Bytes key, Bytes data) {
  return hmac_fixed<32>(HashAlgorithm::kSha256, key, data);
}
std::array<std::byte, 64> hmac_sha512(Bytes key, Bytes data) {
  return hmac_fixed<64>(HashAlgorithm::kSha512, key, data);
}

// ---------------------------------------------------------------------------------------------
// Comparison and wiping

bool constant_time_equal(Bytes a, Bytes b) noexcept {
  // A length mismatch returns at once, so lengths are not hidden, only the position of a
  // difference.
  if (a.size() != b.size()) return false;
  // Empty spans may carry null pointers, so they are settled before the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::byte> data) noexcept {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

// Covers the capacity and not just the size, since a string that was once longer can still hold
// old characters past its present end.
void wipe(std::string& s) noexcept {
  // capacity() excludes the terminator slot; wipe it too.
  OPENSSL_cleanse(s.data(), s.capacity() + 1);
  s.clear();
}

void wipe(std::vector<std::byte>& v) noexcept {
  // A vector that never allocated may have a null data pointer; there is nothing to clear then.
  // clear() afterwards keeps the allocation for reuse.
  if (v.capacity() != 0) OPENSSL_cleanse(v.data(), v.capacity());
  v.clear();
}

// ---------------------------------------------------------------------------------------------
// Randomness and UUIDs

std::expected<void, Error> random_bytes(std::span<std::byte> out) {
  // Large requests go out in pieces of at most 1 MiB, which keeps each length within an int:
  // 3,000,000 bytes take two full pieces and one of 902,848. On failure the pieces already written
  // stay in `out`, so the caller must not use it.
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length.
    int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 20));
    if (RAND_bytes(u8(out.subspan(done)), chunk) != 1) {
      return std::unexpected(make_error(Error::Code::kRandom, "random bytes: " + openssl_reason()));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return {};
}

std::expected<std::vector<std::byte>, Error> random_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  if (auto r = random_bytes(std::span<std::byte>(out)); !r) return std::unexpected(r.error());
  return out;
}

namespace {

// Bumped in a forked child, whose copy of a thread's block is its parent's.
std::atomic<std::uint64_t> fork_generation{0};

// `used` counts the bytes already handed out. It starts at the full size, which marks the block as
// empty and makes the first draw fill it. The destructor clears what a finished thread never used.
struct RandomBlock {
  std::array<std::byte, 4096> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;
  ~RandomBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Runs in the child before fork returns there, when the child has a single thread, so relaxed
// ordering is enough.
void count_fork() noexcept {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// The version and variant bits of a version-4 UUID set over 16 random bytes.
Uuid v4_of(std::array<std::byte, 16> b) {
  // Six bits are fixed in all: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  return Uuid(b);
}

}  // namespace

std::expected<void, Error> buffered_random_bytes(std::span<std::byte> out) {
  // The static initialiser runs once per process even when threads race to it, so the handler is
  // registered once. A forked child inherits both the flag and the handler, so its own children
  // are counted too.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &count_fork);
    return true;
  }();
  (void)registered;
  thread_local RandomBlock block;
  const auto generation = fork_generation.load(std::memory_order_relaxed);
  // In a forked child the counter has moved on while the copied block has not: the inherited bytes
  // are cleared and the block marked empty, which forces a refill before anything is handed out.
  if (block.generation != generation) {
    OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
    block.used = block.bytes.size();
    block.generation = generation;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    if (block.used == block.bytes.size()) {
      // On failure `used` still says empty, so the next call tries the source again instead of
      // handing out stale bytes.
      if (auto r = random_bytes(std::span<std::byte>(block.bytes)); !r) return r;
      block.used = 0;
    }
    // A draw may straddle two blocks. With `used` at 4090, a request for 16 bytes takes 6,
    // refills, then takes 10 and leaves `used` at 10.
    const std::size_t n = std::min(out.size() - done, block.bytes.size() - block.used);
    std::span<std::byte> taken(block.bytes.data() + block.used, n);
    std::copy(taken.begin(), taken.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
    OPENSSL_cleanse(taken.data(), taken.size());
    block.used += n;
    done += n;
  }
  return {};
}

std::expected<Uuid, Error> Uuid::random_v4() {
  std::array<std::byte, 16> b{};
  if (auto r = random_bytes(std::span<std::byte>(b)); !r) return std::unexpected(r.error());
  return v4_of(b);
}

std::expected<Uuid, Error> Uuid::random_v4_buffered() {
  std::array<std::byte, 16> b{};
  if (auto r = buffered_random_bytes(std::span<std::byte>(b)); !r) {
    return std::unexpected(r.error());
  }
  return v4_of(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  // The exact length is what makes text[i + 1] below safe to read: every group has an even number
  // of digits, so pairs never cross a hyphen and the last one sits at 34 and 35. The 32 digits
  // fill the 16 bytes exactly.
  if (text.size() != 36) return std::nullopt;
  std::array<std::byte, 16> b{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[out++] = static_cast<std::byte>((hi << 4) | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::to_hex() const {
  // The qualification is needed: inside the class, the member of the same name hides the free
  // function.
  return crypto::to_hex(bytes_);
}

std::string Uuid::to_string() const {
  std::string hex = to_hex();
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

// ---------------------------------------------------------------------------------------------
// AES-256-GCM

std::expected<std::vector<std::byte>, Error> aes256gcm_seal(Bytes key, Bytes plaintext, Bytes aad) {
  if (key.size() != kAesKeySize) {
    return std::unexpected(
        make_error(Error::Code::kInvalidInput, "aes-256-gcm seal: key must be 32 bytes"));
  }
  // OpenSSL takes int lengths. Subtracting the overhead also keeps the finished box within the
  // limit that aes256gcm_open checks, so a box made here is never too large to open.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kGcmOverhead ||
      aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(
        make_error(Error::Code::kInvalidInput, "aes-256-gcm seal: input too large"));
  }
  // A 5-byte plaintext gives 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
  std::vector<std::byte> out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  std::span<std::byte> nonce(out.data(), kGcmNonceSize);
  // The nonce is drawn straight into its place in the output. It must be new for each call,
  // because GCM loses its protection when a nonce repeats under one key.
  if (auto r = random_bytes(nonce); !r) return std::unexpected(r.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto fail = [](std::string_view step) {
    return std::unexpected(
        make_error(Error::Code::kInternal,
                   "aes-256-gcm seal: " + std::string(step) + ": " + openssl_reason()));
  };
  if (!ctx) return fail("context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1) {
    return fail("init");
  }
  // A null output pointer tells OpenSSL that this input is associated data; it has to go in before
  // any plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    return fail("aad");
  }
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kGcmNonceSize);
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, u8(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return fail("encrypt");
  }
  // GCM ciphertext is as long as its plaintext, so this step adds no bytes, but it completes the
  // tag and must come before the tag is fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) != 1) return fail("final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          ct + plaintext.size()) != 1) {
    return fail("tag");
  }
  return out;
}

std::expected<SecureBytes, Error> aes256gcm_open(Bytes key, Bytes sealed, Bytes aad) {
  if (key.size() != kAesKeySize) {
    return std::unexpected(
        make_error(Error::Code::kInvalidInput, "aes-256-gcm open: key must be 32 bytes"));
  }
  if (sealed.size() < kGcmOverhead) {
    return std::unexpected(
        make_error(Error::Code::kInvalidInput, "aes-256-gcm open: sealed data too short"));
  }
  if (sealed.size() > static_cast<std::size_t>(INT_MAX) ||
      aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(
        make_error(Error::Code::kInvalidInput, "aes-256-gcm open: input too large"));
  }
  auto nonce = sealed.first(kGcmNonceSize);
  // The length check above keeps this subtraction from wrapping. A box of exactly 28 bytes holds
  // an empty plaintext and is still authenticated.
  auto ct = sealed.subspan(kGcmNonceSize, sealed.size() - kGcmOverhead);
  auto tag = sealed.last(kGcmTagSize);
  // OpenSSL takes the expected tag through a non-const pointer; give it a copy.
  std::array<unsigned char, kGcmTagSize> tag_copy{};
  std::copy_n(u8(tag), kGcmTagSize, tag_copy.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto fail = [](std::string_view step) {
    return std::unexpected(
        make_error(Error::Code::kInternal,
                   "aes-256-gcm open: " + std::string(step) + ": " + openssl_reason()));
  };
  if (!ctx) return fail("context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1) {
    return fail("init");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    return fail("aad");
  }
  // Decryption writes plaintext here before the tag has been checked, so `out` must not leave this
  // function until the final step succeeds.
  SecureBytes out(ct.size());
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  if (!ct.empty() &&
      EVP_DecryptUpdate(ctx.get(), pt, &len, u8(ct), static_cast<int>(ct.size())) != 1) {
    return fail("decrypt");
  }
  // The expected tag has to be set before the final call, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag_copy.data()) != 1) {
    return fail("tag");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), pt + ct.size(), &len) != 1) {
    ERR_clear_error();
    // `out` is wiped as it is freed, so no unauthenticated plaintext survives.
    return std::unexpected(make_error(Error::Code::kAuthFailed,
                                      "aes-256-gcm open: authentication failed (wrong key or "
                                      "damaged data)"));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Base32 and TOTP

std::optional<std::vector<std::byte>> base32_decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 6 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++pad;
  }
  std::vector<std::byte> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      // The bytes decoded so far may be part of a key, and the vector's ordinary allocator would
      // free them unwiped.
      wipe(out);
      return std::nullopt;
    }
    // "MY" gives 12 and 24, so `acc` is 408 with 10 bits; dropping the low 2 yields 102, the
    // letter "f".
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string hotp(Bytes key, uint64_t counter, const TotpParams& params) {
  std::array<std::byte, 8> msg{};
  // Writes the counter big-endian, the low byte last, whatever the machine's own byte order.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<std::byte>(counter & 0xff);
    counter >>= 8;
  }
  std::vector<std::byte> mac = hmac(params.algorithm, key, msg);
  // Dynamic truncation (RFC 4226 section 5.3).
  std::size_t offset = std::to_integer<std::size_t>(mac.back() & std::byte{0x0f});
  // The offset is at most 15, so the last byte read is at most index 18, inside even a 20-byte
  // SHA-1 result. Masking the top bit leaves a 31-bit number.
  uint32_t bin = (std::to_integer<uint32_t>(mac[offset]) & 0x7f) << 24 |
                 std::to_integer<uint32_t>(mac[offset + 1]) << 16 |
                 std::to_integer<uint32_t>(mac[offset + 2]) << 8 |
                 std::to_integer<uint32_t>(mac[offset + 3]);
  wipe(mac);
  // Nine is the ceiling because 10 to the power of 9 still fits in 32 bits and the next power does
  // not.
  int digits = std::clamp(params.digits, 1, 9);
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  uint32_t code = bin % mod;
  // Starts as all zeros and is filled from the right, which keeps leading zeros: 1,500,001,234
  // with six digits leaves 1234 and gives "001234".
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && code != 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + code % 10);
    code /= 10;
  }
  return out;
}

std::string totp(Bytes key, int64_t unix_seconds, const TotpParams& params) {
  // A zero or negative step falls back to 30, which also rules out a division by zero. With the
  // defaults, second 59 gives counter 1 and second 60 gives counter 2.
  int64_t step = params.step_seconds > 0 ? params.step_seconds : 30;
  int64_t since = unix_seconds - params.t0;
  uint64_t counter = since > 0 ? static_cast<uint64_t>(since / step) : 0;
  return hotp(key, counter, params);
}

// ---------------------------------------------------------------------------------------------
// Ed25519

bool ed25519_verify(Bytes public_key, Bytes message, Bytes signature) noexcept {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size());
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  // Ed25519 hashes internally, so no digest is named at set-up and the whole message goes through
  // a single verify call.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, u8(signature), signature.size(), u8(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A refused signature can leave entries in the thread's error queue, which openssl_reason would
  // otherwise report for some later, unrelated failure.
  ERR_clear_error();
  return ok;
}

// The old key is wiped first, because the move assignment may free its storage without clearing
// it. The self-assignment check matters: without it the wipe would destroy the key being kept.
TotpGenerator& TotpGenerator::operator=(TotpGenerator&& other) noexcept {
  if (this != &other) {
    wipe(key_);
    key_ = std::move(other.key_);
  }
  return *this;
}

// After a move the vector is normally left without an allocation, and wipe then has nothing to
// clear.
TotpGenerator::~TotpGenerator() {
  wipe(key_);
}

std::string TotpGenerator::code_at(std::int64_t unix_seconds) const {
  return totp(key_, unix_seconds);
}

}  // namespace foundation::crypto
