// foundation/bytes: bounds-checked reading of big- and little-endian values from byte buffers.
//
// Binary wire formats are decoded with these helpers, whichever byte order they use (market
// feeds come in both). Values are read with memcpy and a byte swap (never through a cast
// pointer, so alignment and aliasing do not matter), and signed and floating-point values are
// made from the unsigned bits with std::bit_cast. Every function is inline and compiles to the
// loads themselves plus, for the cursor, one length check.
//
// Thread safety: the free functions are pure. A Cursor is a small value (a span and an offset);
// one Cursor must not be used from two threads at once, but copies are independent.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace foundation::bytes {

namespace detail {

template <class T>
[[nodiscard]] inline T load_native(const std::byte* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store_native(std::byte* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

template <class T>
[[nodiscard]] constexpr T to_big(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big || sizeof(T) == 1) {
    return v;
  } else {
    return std::byteswap(v);
  }
}

template <class T>
[[nodiscard]] constexpr T to_little(T v) noexcept {
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    return v;
  } else {
    return std::byteswap(v);
  }
}

}  // namespace detail

// Loads read sizeof(result) bytes at `p` and stores write them; the caller guarantees that many
// bytes are there (use Cursor when the length is not already checked).
namespace big_endian {

[[nodiscard]] inline uint16_t load16(const std::byte* p) noexcept {
  return detail::to_big(detail::load_native<uint16_t>(p));
}
[[nodiscard]] inline uint32_t load32(const std::byte* p) noexcept {
  return detail::to_big(detail::load_native<uint32_t>(p));
}
[[nodiscard]] inline uint64_t load64(const std::byte* p) noexcept {
  return detail::to_big(detail::load_native<uint64_t>(p));
}
inline void store16(std::byte* p, uint16_t v) noexcept {
  detail::store_native(p, detail::to_big(v));
}
inline void store32(std::byte* p, uint32_t v) noexcept {
  detail::store_native(p, detail::to_big(v));
}
inline void store64(std::byte* p, uint64_t v) noexcept {
  detail::store_native(p, detail::to_big(v));
}

}  // namespace big_endian

namespace little_endian {

[[nodiscard]] inline uint16_t load16(const std::byte* p) noexcept {
  return detail::to_little(detail::load_native<uint16_t>(p));
}
[[nodiscard]] inline uint32_t load32(const std::byte* p) noexcept {
  return detail::to_little(detail::load_native<uint32_t>(p));
}
[[nodiscard]] inline uint64_t load64(const std::byte* p) noexcept {
  return detail::to_little(detail::load_native<uint64_t>(p));
}
inline void store16(std::byte* p, uint16_t v) noexcept {
  detail::store_native(p, detail::to_little(v));
}
inline void store32(std::byte* p, uint32_t v) noexcept {
  detail::store_native(p, detail::to_little(v));
}
inline void store64(std::byte* p, uint64_t v) noexcept {
  detail::store_native(p, detail::to_little(v));
}

}  // namespace little_endian

// A read position over a byte span. Every read checks the remaining length first: when too few
// bytes remain it yields nothing (std::nullopt or false) and the cursor does not move, so a
// decoder can report a short frame at the field where it ran out. Sub-spans returned by take()
// and rest() view the caller's buffer and live as long as it does.
class Cursor {
 public:
  constexpr Cursor() noexcept = default;
  constexpr explicit Cursor(std::span<const std::byte> data) noexcept : data_(data) {}

  // Bytes not yet read.
  [[nodiscard]] constexpr std::size_t remaining() const noexcept { return data_.size() - pos_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return remaining() == 0; }
  // Bytes read so far (the offset of the next read from the start of the span).
  [[nodiscard]] constexpr std::size_t position() const noexcept { return pos_; }
  // The unread bytes, without moving.
  [[nodiscard]] constexpr std::span<const std::byte> rest() const noexcept {
    return data_.subspan(pos_);
  }

  // Moves past `n` bytes; false (and no move) when fewer remain.
  [[nodiscard]] constexpr bool skip(std::size_t n) noexcept {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

  // The next `n` bytes as a sub-span, moving past them; nothing when fewer remain.
  [[nodiscard]] constexpr std::optional<std::span<const std::byte>> take(std::size_t n) noexcept {
    if (n > remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  [[nodiscard]] std::optional<uint8_t> read_u8() noexcept { return read<uint8_t, Order::kBig>(); }
  [[nodiscard]] std::optional<int8_t> read_i8() noexcept { return read<int8_t, Order::kBig>(); }

  [[nodiscard]] std::optional<uint16_t> read_be_u16() noexcept {
    return read<uint16_t, Order::kBig>();
  }
  [[nodiscard]] std::optional<uint32_t> read_be_u32() noexcept {
    return read<uint32_t, Order::kBig>();
  }
  [[nodiscard]] std::optional<uint64_t> read_be_u64() noexcept {
    return read<uint64_t, Order::kBig>();
  }
  [[nodiscard]] std::optional<int16_t> read_be_i16() noexcept {
    return read<int16_t, Order::kBig>();
  }
  [[nodiscard]] std::optional<int32_t> read_be_i32() noexcept {
    return read<int32_t, Order::kBig>();
  }
  [[nodiscard]] std::optional<int64_t> read_be_i64() noexcept {
    return read<int64_t, Order::kBig>();
  }
  [[nodiscard]] std::optional<float> read_be_f32() noexcept { return read<float, Order::kBig>(); }
  [[nodiscard]] std::optional<double> read_be_f64() noexcept { return read<double, Order::kBig>(); }

  [[nodiscard]] std::optional<uint16_t> read_le_u16() noexcept {
    return read<uint16_t, Order::kLittle>();
  }
  [[nodiscard]] std::optional<uint32_t> read_le_u32() noexcept {
    return read<uint32_t, Order::kLittle>();
  }
  [[nodiscard]] std::optional<uint64_t> read_le_u64() noexcept {
    return read<uint64_t, Order::kLittle>();
  }
  [[nodiscard]] std::optional<int16_t> read_le_i16() noexcept {
    return read<int16_t, Order::kLittle>();
  }
  [[nodiscard]] std::optional<int32_t> read_le_i32() noexcept {
    return read<int32_t, Order::kLittle>();
  }
  [[nodiscard]] std::optional<int64_t> read_le_i64() noexcept {
    return read<int64_t, Order::kLittle>();
  }
  [[nodiscard]] std::optional<float> read_le_f32() noexcept {
    return read<float, Order::kLittle>();
  }
  [[nodiscard]] std::optional<double> read_le_f64() noexcept {
    return read<double, Order::kLittle>();
  }

 private:
  enum class Order { kBig, kLittle };

  template <std::size_t N>
  using Bits = std::conditional_t<
      N == 1, uint8_t,
      std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>>;

  template <class T, Order O>
  [[nodiscard]] std::optional<T> read() noexcept {
    static_assert(std::is_arithmetic_v<T> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    using U = Bits<sizeof(T)>;
    if (remaining() < sizeof(T)) return std::nullopt;
    U bits = detail::load_native<U>(data_.data() + pos_);
    bits = O == Order::kBig ? detail::to_big(bits) : detail::to_little(bits);
    pos_ += sizeof(T);
    return std::bit_cast<T>(bits);
  }

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

// Views text or raw memory as bytes (for tests and callers holding std::string buffers).
[[nodiscard]] inline std::span<const std::byte> as_bytes(std::string_view s) noexcept {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

}  // namespace foundation::bytes
