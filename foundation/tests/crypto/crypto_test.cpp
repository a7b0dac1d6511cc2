/*
 * Checks the crypto library mostly against published vectors: digests, HMAC, one-time codes,
 * Ed25519, Base32 and Base64. Where output is random, as with seals, UUIDs and raw bytes, it
 * checks properties instead: sizes, format bits, round trips and no repeats. Each decoder and
 * verifier is also given damaged input and must refuse it. The wiping tests look at memory after
 * it is cleared, one of them through an allocator that records blocks as they are freed. One test
 * forks, to compare the buffered random bytes of a parent and its child.
 */
#include "foundation/src/crypto/crypto.h"

#include "foundation/src/crypto/base64.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include <set>
#include <string>
#include <vector>

namespace foundation::crypto {
namespace {

// Reads two digits per byte, so "72" gives one byte and an empty text gives none. A last unpaired
// digit is ignored, and std::stoi throws on a pair in which it finds no number.
std::vector<std::byte> from_hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::byte> repeat(unsigned char b, std::size_t n) {
  return std::vector<std::byte>(n, static_cast<std::byte>(b));
}

TEST(HashTest, KnownDigests) {
  // The empty message is valid input with a digest of its own.
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(blake2b512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d"
            "5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(HashTest, IncrementalEqualsOneShot) {
  std::string text(10000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Hasher h(HashAlgorithm::kSha256);
  // 777 does not divide 10,000, so there are twelve full pieces and a last one of 676 bytes, which
  // substr() cuts to fit. Nor is 777 a multiple of SHA-256's 64-byte block, so the hasher has to
  // carry partial blocks between updates.
  for (std::size_t i = 0; i < text.size(); i += 777) {
    h.update(std::string_view(text).substr(i, 777));
  }
  auto one = sha256(std::string_view(text));
  // finish() returns a vector for either algorithm, so the one-shot digest is copied into one to
  // be compared.
  EXPECT_EQ(h.finish(), std::vector<std::byte>(one.begin(), one.end()));
  // finish() restarts: a second digest covers only what came after.
  h.update(std::string_view("abc"));
  EXPECT_EQ(to_hex(h.finish()), sha256_hex(std::string_view("abc")));

  Hasher b(HashAlgorithm::kBlake2b512);
  b.update(std::string_view("a"));
  b.update(std::string_view("bc"));
  auto d = blake2b512(as_bytes("abc"));
  EXPECT_EQ(b.finish(), std::vector<std::byte>(d.begin(), d.end()));
}

// RFC 4231 test cases 1-4, 6 and 7 (5 is a truncated output), RFC 2202 for SHA-1.
TEST(HmacTest, Rfc4231Vectors) {
  struct Case {
    std::vector<std::byte> key;
    std::string data;
    const char* sha256;
    const char* sha512;
  };
  std::vector<std::byte> key4;
  // Bytes 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<std::byte>(i));
  // The 131-byte keys are longer than the block of both hashes (64 bytes for SHA-256, 128 for
  // SHA-512), so each HMAC has to hash the key first. The shorter keys are padded instead.
  const std::vector<Case> cases = {
      {repeat(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
       "ea3f4e4be9d914eeb61f1702e696c203a126854"},
      {from_hex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
       "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {repeat(0xaa, 20), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47"
       "e67c807b946a337bee8942674278859e13292fb"},
      {key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc"
       "5788063a5f19741120c4f2de2adebeb10a298dd"},
      {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
       "d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c"
       "3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(to_hex(hmac_sha256(c.key, as_bytes(c.data))), c.sha256);
    EXPECT_EQ(to_hex(hmac_sha512(c.key, as_bytes(c.data))), c.sha512);
    // The form that takes the algorithm as an argument must agree with the named function.
    EXPECT_EQ(to_hex(hmac(HashAlgorithm::kSha256, c.key, as_bytes(c.data))), c.sha256);
  }
  EXPECT_EQ(to_hex(hmac_sha1(repeat(0x0b, 20), as_bytes("Hi There"))),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(to_hex(hmac_sha1(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

// RFC 6238 appendix B: every listed time for all three hashes, eight digits.
TEST(TotpTest, Rfc6238Vectors) {
  // The RFC uses a seed as long as each hash's output: 20, 32 and 64 bytes of the same repeating
  // digits. One seed for all three would not give the listed codes.
  const std::string seed20 = "12345678901234567890";
  const std::string seed32 = "12345678901234567890123456789012";
  const std::string seed64 = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    // The last time, 20,000,000,000, does not fit in 32 bits.
    int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(totp(as_bytes(seed20), c.time, {.algorithm = HashAlgorithm::kSha1, .digits = 8}),
              c.sha1);
    EXPECT_EQ(totp(as_bytes(seed32), c.time, {.algorithm = HashAlgorithm::kSha256, .digits = 8}),
              c.sha256);
    EXPECT_EQ(totp(as_bytes(seed64), c.time, {.algorithm = HashAlgorithm::kSha512, .digits = 8}),
              c.sha512);
  }
}

TEST(TotpTest, SixDigitCodesFromBase32KeyKeepLeadingZerosAndChangeEveryStep) {
  // The RFC's SHA-1 seed as an authenticator app would show it.
  auto key = base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(key.has_value());
  // Six digits are the last six of the eight-digit RFC codes.
  EXPECT_EQ(totp(*key, 59), "287082");
  // The eight-digit code is 07081804. Its last six digits start with a zero, which survives
  // because the code is text and not a number.
  EXPECT_EQ(totp(*key, 1111111109), "081804");
  // The same 30-second step gives the same code; the next step another.
  EXPECT_EQ(totp(*key, 1111111080), totp(*key, 1111111109));
  EXPECT_NE(totp(*key, 1111111110), totp(*key, 1111111109));
  EXPECT_EQ(hotp(*key, 0), "755224");  // RFC 4226 appendix D
  EXPECT_EQ(hotp(*key, 9), "520489");
}

TEST(Base32Test, DecodesAndRefusesOutsideAlphabet) {
  struct Case {
    const char* text;
    // No value means that the text must be refused, while an empty string means that it decodes to
    // no bytes.
    std::optional<std::string> decoded;
  };
  // "MY" carries 01100 11000: the first eight bits are 0x66, "f", and two zero bits are left over.
  // Padding may be left out, as the two spellings of "foobar" show.
  const Case cases[] = {
      {"", std::string()},
      {"MY======", std::string("f")},
      {"MZXW6YTBOI======", std::string("foobar")},
      {"MZXW6YTBOI", std::string("foobar")},
      {"JBSWY3DPEHPK3PXP", std::string("Hello!\xde\xad\xbe\xef")},
      {"jbswy3dpehpk3pxp", std::nullopt},  // lower case
      {"JBSW Y3DP", std::nullopt},         // space
      {"JBSW-Y3DP", std::nullopt},         // hyphen
      {"JBSWY3DP0", std::nullopt},         // digit outside 2-7
      {"JBSWY3DP8", std::nullopt},         //
      {"MY=A", std::nullopt},              // inner '='
      {"MY=======", std::nullopt},         // seven '=' : one is not trailing padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base32_decode(c.text);
    // Once this holds, a decoded result implies an expected one, so `*c.decoded` below is valid.
    ASSERT_EQ(got.has_value(), c.decoded.has_value());
    if (got) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), *c.decoded);
    }
  }
}

// The unequal pairs differ in the last byte, in length and in the first byte, so a comparison that
// looked at only one end or ignored the length would fail.
TEST(CompareTest, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal(std::string_view("token"), std::string_view("token")));
  EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("tokeN")));
  EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("token2")));
  EXPECT_FALSE(constant_time_equal(std::string_view("Xoken"), std::string_view("token")));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
}

TEST(WipeTest, ClearsContentsAndCapacity) {
  std::vector<std::byte> v(64, std::byte{0x41});
  // The pointer is saved before the wipe and read after it, so the test relies on wipe() emptying
  // the vector without giving up its block.
  std::byte* p = v.data();
  wipe(v);
  EXPECT_TRUE(v.empty());
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(p[i], std::byte{0});

  // A hundred characters are too many for the small buffer inside the string object in the common
  // standard libraries, so this exercises a heap block.
  std::string s(100, 'S');
  const char* sp = s.data();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(sp[i], '\0');

  // An array cannot shrink, so only its contents can show the wipe.
  std::array<std::byte, 8> a;
  a.fill(std::byte{0x7f});
  wipe(a);
  for (auto b : a) EXPECT_EQ(b, std::byte{0});
}

// Records what a block holds when it is handed back, so the test reads memory still owned.
std::vector<std::vector<std::byte>> g_freed_blocks;
// Stands beneath WipingAllocator as the allocator that really frees. It gets memory from
// std::allocator and holds no state of its own; what it sees goes to the global list, where it can
// be read after the container is gone.
template <class T>
struct RecordingAllocator {
  using value_type = T;
  RecordingAllocator() = default;
  // Lets a container convert the allocator when it rebinds it to another element type.
  template <class U>
  RecordingAllocator(const RecordingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    auto* b = reinterpret_cast<std::byte*>(p);
    // The copy must come before the block is released. `n` is the count that was allocated, so the
    // whole capacity is recorded and not just the elements in use.
    g_freed_blocks.emplace_back(b, b + n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
};

TEST(WipeTest, WipingAllocatorZeroesMemoryBeforeFreeingIt) {
  // The list is global, so blocks left by earlier use would upset the counts below.
  g_freed_blocks.clear();
  {
    std::vector<std::byte, WipingAllocator<std::byte, RecordingAllocator<std::byte>>> secret(
        16, std::byte{0x11});
    // The growth must give a block of exactly 1000 bytes for the last check to hold. The common
    // libraries take the larger of double the old capacity (32) and the size asked for (1000).
    secret.resize(1000, std::byte{0x22});  // grows: the first block is freed here
    ASSERT_EQ(g_freed_blocks.size(), 1u);
  }
  // Leaving the inner scope destroyed the vector and freed its second block.
  ASSERT_EQ(g_freed_blocks.size(), 2u);
  // A vector built from a size alone is all zero bytes, so this checks both the length and the
  // clearing.
  EXPECT_EQ(g_freed_blocks[0], std::vector<std::byte>(16));
  EXPECT_EQ(g_freed_blocks[1], std::vector<std::byte>(1000));
}

TEST(RandomTest, FillsAndDiffers) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Two honest 32-byte draws are equal, or one is all zero, with a chance of about 1 in 2^256, so
  // neither check fails by luck.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::vector<std::byte>(32));
  EXPECT_TRUE(random_bytes(0).has_value());
}

TEST(UuidTest, RandomV4FormatAndBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = Uuid::random_v4();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->version(), 4);
    EXPECT_TRUE(u->is_rfc_variant());
    std::string s = u->to_string();
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t j = 0; j < s.size(); ++j) {
      // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at these indexes.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(s[j], '-');
      } else {
        ASSERT_TRUE((s[j] >= '0' && s[j] <= '9') || (s[j] >= 'a' && s[j] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4');
    // This digit opens the fourth group. The RFC variant fixes its top two bits at 10, which
    // leaves 1000 to 1011, or 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    std::string hex = u->to_hex();
    ASSERT_EQ(hex.size(), 32u);
    // Index 14 of the hyphenated text becomes 12 here, since two hyphens come before it.
    EXPECT_EQ(hex[12], '4');  // the version digit; callers cut ids from this form
    std::string dehyphen = s;
    std::erase(dehyphen, '-');
    EXPECT_EQ(hex, dehyphen);
    // Parsing must give back an equal value; an empty result compares unequal and fails too.
    EXPECT_EQ(Uuid::parse(s), *u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Draws of several sizes across more than one 4 KiB block: every draw differs from every other
// and none is left zero.
TEST(RandomTest, BufferedDrawsNeverRepeatAcrossBlocks) {
  std::set<std::vector<std::byte>> seen;
  std::size_t draws = 0;
  for (const std::size_t size : {std::size_t{9}, std::size_t{16}, std::size_t{4000}}) {
    // `draws` runs on across the sizes and ends at 2,100. Together they take 2,817,500 bytes,
    // about 688 blocks of 4 KiB. Even the 9-byte draws have 72 random bits, so a chance repeat
    // among 700 of them is negligible.
    for (int i = 0; i < 700; ++i, ++draws) {
      std::vector<std::byte> out(size);
      ASSERT_TRUE(buffered_random_bytes(out).has_value());
      ASSERT_NE(out, std::vector<std::byte>(size));
      seen.insert(std::move(out));
    }
  }
  // The set drops duplicates, so a single repeated draw would make it smaller than the count.
  EXPECT_EQ(seen.size(), draws);
  std::vector<std::byte> none;
  EXPECT_TRUE(buffered_random_bytes(none).has_value());
}

// A forked child draws fresh bytes, not the rest of its parent's block.
TEST(RandomTest, BufferedDrawsOfAForkedChildAreNotItsParents) {
  std::array<std::byte, 16> first{};
  // Drawing before the fork means that the child starts with a copy of a generator already in use.
  // Without it there might be no buffered block to inherit, and the test would prove nothing.
  ASSERT_TRUE(buffered_random_bytes(first).has_value());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child avoids the ASSERT macros, because they would return from the test body and let a
  // second process carry on with the test run. It reports through its exit status instead, which
  // is 0 only when both the draw and the full write succeeded.
  if (child == 0) {
    std::array<std::byte, 32> drawn{};
    const bool ok = buffered_random_bytes(drawn).has_value();
    const bool written =
        ok && write(fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    // _exit() skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could otherwise print output twice.
    _exit(written ? 0 : 1);
  }
  // The parent must close its own write end, or read() would wait forever if the child ended
  // without writing.
  close(fds[1]);
  std::array<std::byte, 32> theirs{};
  std::size_t got = 0;
  // read() may return fewer bytes than asked for. The loop stops at end of file (0) or an error
  // (-1), and the size check below catches a short result.
  while (got < theirs.size()) {
    const auto n = read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  // Waiting also reaps the child, so no zombie is left behind for the rest of the run.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.size());
  std::array<std::byte, 32> ours{};
  // This is the parent's next draw after the fork. Had the child gone on with its copy of the
  // block, both would hold the same 32 bytes, which is why the two arrays have equal length.
  ASSERT_TRUE(buffered_random_bytes(ours).has_value());
  EXPECT_NE(ours, theirs);
}

TEST(UuidTest, BufferedRandomV4IsAVersion4UuidEachTime) {
  std::set<std::string> seen;
  // 600 ids use 9,600 random bytes, more than two 4 KiB blocks.
  for (int i = 0; i < 600; ++i) {
    auto u = Uuid::random_v4_buffered();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->version(), 4);
    EXPECT_TRUE(u->is_rfc_variant());
    seen.insert(u->to_hex());
  }
  EXPECT_EQ(seen.size(), 600u);
}

TEST(UuidTest, ParseAcceptsOnlyTheHyphenatedForm) {
  // Capital digits are accepted, but the text written back is lower case.
  auto u = Uuid::parse("123E4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->to_string(), "123e4567-e89b-42d3-a456-426614174000");
  // In order: empty, no hyphens, one digit short, one too many, an underscore for the last hyphen,
  // a letter that is not a hex digit, and braces. The braced text has the right length and
  // hyphens, so only the check of each digit can refuse it.
  for (const char* bad :
       {"", "123e4567e89b42d3a456426614174000", "123e4567-e89b-42d3-a456-42661417400",
        "123e4567-e89b-42d3-a456-4266141740000", "123e4567-e89b-42d3-a456_426614174000",
        "g23e4567-e89b-42d3-a456-426614174000", "{23e4567-e89b-42d3-a456-42661417400}"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

TEST(AesGcmTest, RoundTripWithAndWithoutAad) {
  auto key = random_bytes(kAesKeySize).value();
  // The empty text matters: its box is nothing but overhead, and it must still open, to an empty
  // result.
  for (std::string text : {std::string(), std::string("x"), std::string(5000, 'p')}) {
    auto sealed = aes256gcm_seal(key, as_bytes(text), as_bytes("profile:v1"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), text.size() + kGcmOverhead);
    auto opened = aes256gcm_open(key, *sealed, as_bytes("profile:v1"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), text);
  }
  // Two seals of the same text differ (fresh nonce).
  auto a = aes256gcm_seal(key, as_bytes("same")).value();
  // If nonces were reused, equal texts under one key would give equal boxes.
  auto b = aes256gcm_seal(key, as_bytes("same")).value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(aes256gcm_open(key, a).has_value());
}

TEST(AesGcmTest, RefusesTamperWrongKeyWrongAadAndBadSizes) {
  auto key = random_bytes(kAesKeySize).value();
  const std::string text = "api_secret=very-secret";
  auto sealed = aes256gcm_seal(key, as_bytes(text), as_bytes("aad")).value();

  // Every single-bit flip anywhere in the box (nonce, ciphertext, tag) is refused.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto damaged = sealed;
    damaged[i] ^= std::byte{0x01};
    auto r = aes256gcm_open(key, damaged, as_bytes("aad"));
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().code, Error::Code::kAuthFailed);
  }
  auto other = random_bytes(kAesKeySize).value();
  EXPECT_EQ(aes256gcm_open(other, sealed, as_bytes("aad")).error().code, Error::Code::kAuthFailed);
  EXPECT_EQ(aes256gcm_open(key, sealed, as_bytes("aae")).error().code, Error::Code::kAuthFailed);
  // Leaving out the additional data is as wrong as changing it.
  EXPECT_EQ(aes256gcm_open(key, sealed).error().code, Error::Code::kAuthFailed);
  // One byte short is still longer than the overhead, so the box passes as a possible one and
  // fails only on its tag. The next check goes below the overhead, where no box can exist, and
  // that is invalid input instead.
  auto truncated = std::vector<std::byte>(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(aes256gcm_open(key, truncated, as_bytes("aad")).error().code, Error::Code::kAuthFailed);
  EXPECT_EQ(
      aes256gcm_open(key, std::span(sealed).first(kGcmOverhead - 1), as_bytes("aad")).error().code,
      Error::Code::kInvalidInput);
  // 16 bytes would be a proper AES-128 key, yet it is refused: these functions take only
  // kAesKeySize.
  EXPECT_EQ(aes256gcm_seal(std::span(key).first(16), as_bytes(text)).error().code,
            Error::Code::kInvalidInput);
  EXPECT_EQ(aes256gcm_open(std::span(key).first(31), sealed).error().code,
            Error::Code::kInvalidInput);
  // And the intact box still opens.
  EXPECT_TRUE(aes256gcm_open(key, sealed, as_bytes("aad")).has_value());
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519Test, Rfc8032VectorsAndRefusals) {
  struct Case {
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pk);
    auto pk = from_hex(c.pk);
    auto msg = from_hex(c.msg);
    auto sig = from_hex(c.sig);
    EXPECT_TRUE(ed25519_verify(pk, msg, sig));
    auto bad_sig = sig;
    // Byte 10 lies in the first half of the 64-byte signature, which encodes the point R.
    bad_sig[10] ^= std::byte{0x80};
    EXPECT_FALSE(ed25519_verify(pk, msg, bad_sig));
    auto bad_msg = msg;
    // A byte is appended rather than flipped because the first case has an empty message with
    // nothing to flip.
    bad_msg.push_back(std::byte{0});
    EXPECT_FALSE(ed25519_verify(pk, bad_msg, sig));
    auto bad_pk = pk;
    // The changed key may be another point or no valid point at all; either way the answer must be
    // false.
    bad_pk[0] ^= std::byte{0x01};
    EXPECT_FALSE(ed25519_verify(bad_pk, msg, sig));
    // Keys and signatures one byte short must give false, not a read past the end of the view.
    EXPECT_FALSE(ed25519_verify(std::span(pk).first(31), msg, sig));
    EXPECT_FALSE(ed25519_verify(pk, msg, std::span(sig).first(63)));
  }
}

}  // namespace
}  // namespace foundation::crypto

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  struct Case {
    const char* data;
    const char* standard;
    const char* url;  // unpadded
  };
  // The last row is built to hit the two characters in which the alphabets differ: fb ff bf splits
  // into the six-bit values 62, 63, 62, 63, written +/+/ or -_-_.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                        {"\xfb\xff\xbf", "+/+/", "-_-_"}};
  for (const auto& c : cases) {
    using namespace foundation::crypto;
    EXPECT_EQ(base64_encode(c.data), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.data);
    EXPECT_EQ(base64url_encode(c.data), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.data);
    // The URL form encoded with `true` must decode to the same data as the unpadded form.
    EXPECT_EQ(base64url_decode(base64url_encode(c.data, true)), c.data);
  }
}

TEST(Base64, RoundTripsAndRefusals) {
  using namespace foundation::crypto;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths run 0, 7, 14 and so on to 252. Since 7 leaves 1 when divided by 3, they pass
  // through all three remainders and so through every amount of padding.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const auto data = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
  }
  // The standard decoder insists on exact padding, so even "Zg" is refused. The others have too
  // little or too much padding, data after the padding, a line break, or a character of the URL
  // alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zg=a"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  // "Zh" carries the same first eight bits as "Zg", but its four leftover bits are 0001 instead of
  // zero; refusing it keeps one spelling per value. "Z" has only six bits, less than a byte.
  // Padding is optional here but must be complete when present, so "Zg=" and "Zm9==" fail.
  for (const char* bad : {"Zh", "Z", "Zm+v", "Zm/v", "Zg=", "Zm9=="}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(base64url_decode("e30"), "{}");
  EXPECT_EQ(base64url_decode("e30="), "{}");
}
