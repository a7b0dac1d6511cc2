/*
 * Checks the fixed-width loads and stores and the Cursor reader against two plain shift loops that
 * share no code with them. Random buffers come from generators with constant seeds, so a failing
 * round comes back on the next run. Hand-written byte patterns then pin down the byte order and
 * the signed and floating-point readings. The last cursor tests cover the edges: reads that just
 * fit, reads one byte too long, empty views, and slices that must point into the caller's memory.
 */
#include "foundation/src/bytes/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace foundation::bytes {
namespace {

// Spends one 64-bit draw per byte and keeps its low eight bits. The generator is taken by
// reference, so a later call continues the same sequence instead of repeating it.
std::vector<std::byte> random_buffer(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xff);
  return out;
}

// Byte-at-a-time reference: the obvious shift loop, independent of memcpy/byteswap.
uint64_t oracle_be(const std::byte* p, int n) {
  uint64_t v = 0;
  // The first byte ends up most significant: bytes 01 02 give v = 0x01, then 0x0102.
  for (int i = 0; i < n; ++i) v = (v << 8) | std::to_integer<uint64_t>(p[i]);
  return v;
}
uint64_t oracle_le(const std::byte* p, int n) {
  uint64_t v = 0;
  // Walks from the last byte down, so the first ends up least significant: bytes 01 02 give 0x02,
  // then 0x0201. The index must be signed, or `i >= 0` would never become false.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::to_integer<uint64_t>(p[i]);
  return v;
}

TEST(EndianTest, LoadsMatchOracleOnRandomBytes) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    auto buf = random_buffer(rng, 8);
    const std::byte* p = buf.data();
    ASSERT_EQ(big_endian::load16(p), oracle_be(p, 2));
    ASSERT_EQ(big_endian::load32(p), oracle_be(p, 4));
    ASSERT_EQ(big_endian::load64(p), oracle_be(p, 8));
    ASSERT_EQ(little_endian::load16(p), oracle_le(p, 2));
    ASSERT_EQ(little_endian::load32(p), oracle_le(p, 4));
    ASSERT_EQ(little_endian::load64(p), oracle_le(p, 8));
  }
}

TEST(EndianTest, StoresRoundTripAndLayBytesInOrder) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 500; ++round) {
    uint64_t v = rng();
    std::array<std::byte, 8> b{};
    // The array is compared with the oracle before it is loaded back, because a store and a load
    // that are wrong in the same way would still round-trip.
    big_endian::store64(b.data(), v);
    EXPECT_EQ(oracle_be(b.data(), 8), v);
    EXPECT_EQ(big_endian::load64(b.data()), v);
    little_endian::store64(b.data(), v);
    EXPECT_EQ(oracle_le(b.data(), 8), v);
    // The narrower stores reuse the array, so the bytes past their width still hold an earlier
    // value. Each check therefore reads only the width just written.
    big_endian::store32(b.data(), static_cast<uint32_t>(v));
    EXPECT_EQ(oracle_be(b.data(), 4), static_cast<uint32_t>(v));
    little_endian::store32(b.data(), static_cast<uint32_t>(v));
    EXPECT_EQ(oracle_le(b.data(), 4), static_cast<uint32_t>(v));
    big_endian::store16(b.data(), static_cast<uint16_t>(v));
    EXPECT_EQ(oracle_be(b.data(), 2), static_cast<uint16_t>(v));
    little_endian::store16(b.data(), static_cast<uint16_t>(v));
    EXPECT_EQ(oracle_le(b.data(), 2), static_cast<uint16_t>(v));
  }
  // A fixed pattern, so a store that swapped twice (a no-op) would show.
  std::array<std::byte, 4> b{};
  // All four bytes differ, so the two ends show the order: 01 first and 04 last here, the reverse
  // for little endian.
  big_endian::store32(b.data(), 0x01020304u);
  EXPECT_EQ(b[0], std::byte{0x01});
  EXPECT_EQ(b[3], std::byte{0x04});
  little_endian::store32(b.data(), 0x01020304u);
  EXPECT_EQ(b[0], std::byte{0x04});
  EXPECT_EQ(b[3], std::byte{0x01});
}

// Reads a random stream of mixed fields at odd offsets and checks each against the oracle.
TEST(CursorTest, MixedReadsAtUnalignedOffsetsMatchOracle) {
  std::mt19937_64 rng(99);
  auto buf = random_buffer(rng, 4096 + 1);
  Cursor c{std::span<const std::byte>(buf).subspan(1)};  // start unaligned
  std::size_t off = 1;
  // Eight bytes is the widest read below, so every optional in the loop holds a value when it is
  // dereferenced. Up to seven bytes stay unread at the end.
  while (c.remaining() >= 8) {
    const std::byte* p = buf.data() + off;
    switch (rng() % 12) {
      case 0:
        ASSERT_EQ(*c.read_be_u16(), oracle_be(p, 2));
        off += 2;
        break;
      case 1:
        ASSERT_EQ(*c.read_be_u32(), oracle_be(p, 4));
        off += 4;
        break;
      case 2:
        ASSERT_EQ(*c.read_be_u64(), oracle_be(p, 8));
        off += 8;
        break;
      case 3:
        ASSERT_EQ(*c.read_le_u16(), oracle_le(p, 2));
        off += 2;
        break;
      case 4:
        ASSERT_EQ(*c.read_le_u32(), oracle_le(p, 4));
        off += 4;
        break;
      case 5:
        ASSERT_EQ(*c.read_le_u64(), oracle_le(p, 8));
        off += 8;
        break;
      case 6:
        // The oracle's 64-bit result is cut to the field's width before it becomes signed, which
        // puts the sign bit in place: ff ff ff fe becomes 0xfffffffe, then -2.
        ASSERT_EQ(*c.read_be_i32(), static_cast<int32_t>(static_cast<uint32_t>(oracle_be(p, 4))));
        off += 4;
        break;
      case 7:
        ASSERT_EQ(*c.read_le_i16(), static_cast<int16_t>(static_cast<uint16_t>(oracle_le(p, 2))));
        off += 2;
        break;
      case 8: {
        float f = *c.read_le_f32();
        // Floats are compared by their bits, because random bytes can form a NaN, which is unequal
        // even to itself.
        ASSERT_EQ(std::bit_cast<uint32_t>(f), oracle_le(p, 4));
        off += 4;
        break;
      }
      case 9: {
        double d = *c.read_be_f64();
        ASSERT_EQ(std::bit_cast<uint64_t>(d), oracle_be(p, 8));
        off += 8;
        break;
      }
      case 10:
        ASSERT_EQ(*c.read_u8(), oracle_be(p, 1));
        off += 1;
        break;
      // Reached only by a draw of 11.
      default:
        ASSERT_EQ(*c.read_le_i64(), static_cast<int64_t>(oracle_le(p, 8)));
        off += 8;
        break;
    }
    // `off` counts from the start of `buf` and position() from its second byte, hence the
    // difference of one.
    ASSERT_EQ(c.position() + 1, off);
    ASSERT_EQ(c.remaining(), buf.size() - off);
  }
}

TEST(CursorTest, KnownValuesOfEachKind) {
  const std::array<unsigned char, 8> raw{0xff, 0xff, 0xff, 0xfe, 0x3f, 0x80, 0x00, 0x00};
  auto bytes = std::as_bytes(std::span(raw));
  Cursor c(bytes);
  // The first four bytes are 0xfffffffe, the two's complement of 2; the next four are 0x3f800000,
  // the IEEE 754 single for 1.
  EXPECT_EQ(c.read_be_i32(), -2);
  EXPECT_EQ(c.read_be_f32(), 1.0f);
  EXPECT_TRUE(c.empty());

  Cursor le(bytes);
  // The same bytes reversed give 0xfeffffff, which is -16777217.
  EXPECT_EQ(le.read_le_i32(), static_cast<int32_t>(0xfeffffffu));
  EXPECT_EQ(le.read_le_f32(), std::bit_cast<float>(0x0000803fu));
  EXPECT_EQ(Cursor(bytes).read_i8(), -1);

  // 1.5 as a little-endian double.
  const std::array<unsigned char, 8> d{0, 0, 0, 0, 0, 0, 0xf8, 0x3f};
  // Read from the last byte down, the array is 0x3ff8000000000000.
  EXPECT_EQ(Cursor(std::as_bytes(std::span(d))).read_le_f64(), 1.5);
}

// Every read, skip and take on a buffer one byte too short yields nothing and leaves the
// cursor where it was.
TEST(CursorTest, ReadPastEndFailsWithoutMoving) {
  struct Case {
    const char* name;
    std::size_t need;
    std::function<bool(Cursor&)> op;  // true when the operation succeeded
  };
  const std::vector<Case> cases = {
      {"u8", 1, [](Cursor& c) { return c.read_u8().has_value(); }},
      {"be_u16", 2, [](Cursor& c) { return c.read_be_u16().has_value(); }},
      {"le_i16", 2, [](Cursor& c) { return c.read_le_i16().has_value(); }},
      {"be_u32", 4, [](Cursor& c) { return c.read_be_u32().has_value(); }},
      {"le_i32", 4, [](Cursor& c) { return c.read_le_i32().has_value(); }},
      {"le_f32", 4, [](Cursor& c) { return c.read_le_f32().has_value(); }},
      {"be_u64", 8, [](Cursor& c) { return c.read_be_u64().has_value(); }},
      {"le_f64", 8, [](Cursor& c) { return c.read_le_f64().has_value(); }},
      {"skip5", 5, [](Cursor& c) { return c.skip(5); }},
      {"take3", 3, [](Cursor& c) { return c.take(3).has_value(); }},
  };
  std::vector<std::byte> buf(16, std::byte{0x5a});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The prefix of 3 proves that the check is made against what remains, not the whole size: a
    // two-byte read on the short buffer finds 4 bytes in all but only 1 after the skip.
    for (std::size_t prefix : {std::size_t{0}, std::size_t{3}}) {
      // Exactly enough: succeeds and consumes `need`.
      Cursor ok{std::span<const std::byte>(buf).first(prefix + tc.need)};
      ASSERT_TRUE(ok.skip(prefix));
      EXPECT_TRUE(tc.op(ok));
      EXPECT_EQ(ok.position(), prefix + tc.need);
      EXPECT_TRUE(ok.empty());

      // One byte short: fails, position and remaining unchanged.
      Cursor shortc{std::span<const std::byte>(buf).first(prefix + tc.need - 1)};
      // With `need` 1 and prefix 0 this view is empty, and skipping zero bytes must still succeed.
      ASSERT_TRUE(shortc.skip(prefix));
      EXPECT_FALSE(tc.op(shortc));
      EXPECT_EQ(shortc.position(), prefix);
      EXPECT_EQ(shortc.remaining(), tc.need - 1);
    }
  }
}

TEST(CursorTest, TakeAndRestViewTheCallersBuffer) {
  std::string text = "abcdefgh";
  Cursor c(as_bytes(text));
  auto head = c.take(3);
  ASSERT_TRUE(head.has_value());
  // Equal addresses show that take() copies nothing, so `text` has to outlive the slices.
  EXPECT_EQ(head->data(), reinterpret_cast<const std::byte*>(text.data()));
  EXPECT_EQ(head->size(), 3u);
  EXPECT_EQ(c.rest().size(), 5u);
  EXPECT_EQ(c.rest().data(), reinterpret_cast<const std::byte*>(text.data() + 3));
  // A take of zero consumes nothing, which leaves five bytes for the skip that follows to land
  // exactly on the end.
  EXPECT_TRUE(c.take(0).has_value());
  EXPECT_TRUE(c.skip(5));
  EXPECT_FALSE(c.skip(1));
  EXPECT_TRUE(c.rest().empty());
  EXPECT_FALSE(Cursor().read_u8().has_value());
}

}  // namespace
}  // namespace foundation::bytes
