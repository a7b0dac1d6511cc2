/*
 * Turns binary market feed messages into typed records and holds the small text and JSON helpers
 * that go with them. A message is a run of length-prefixed little-endian frames; the frame loop
 * reads the shared header, resolves the segment text and price divisor, then picks a decoder by
 * message code or, failing that, by level byte. Decoders append to the caller's vector, and a
 * frame too short for its layout adds nothing. Nothing is kept between calls: the divisors come in
 * as an argument, so they must be known before prices can be scaled correctly.
 */
#include "revud-iri-diradad/src/market/feed/protocol.h"

#include "broker-core/src/contracts/names.h"
#include "foundation/src/bytes/bytes.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

namespace revud_iri_diradad::market::feed::protocol {

namespace {

using foundation::bytes::Cursor;

// Header layout: length at 0 (two bytes), code at 2 (two bytes), segment id at 4, level at 5.
// Bytes 6 to 8 are not read, and the body decoders start at offset 9.
constexpr std::size_t kHeaderBytes = 9;
// The sizes from here to the status one are minimum frame lengths, header included. A longer frame
// is accepted; for a quote the bytes past 144 are the depth entries.
constexpr std::size_t kQuoteBytes = 144;
constexpr std::size_t kBriefBytes = 54;
constexpr std::size_t kIndexBytes = 87;
constexpr std::size_t kIndicativeBytes = 33;
constexpr std::size_t kStatusBytes = 16;
constexpr std::size_t kDepthEntryBytes = 16;

constexpr std::uint16_t kIndicativeCloseCode = 104;
constexpr std::uint16_t kStatusCode = 105;
constexpr std::uint16_t kMarketOpenCode = 6511;
constexpr std::uint16_t kMarketClosedCode = 6521;
constexpr std::uint16_t kIndexCode = 7207;

// The position is the segment id, so the order is part of the wire format: "nse_fo" is id 2. Both
// the id-to-name and the name-to-id lookups depend on it.
constexpr std::array<std::string_view, 11> kSegmentNames = {"none",    "nse_cm", "nse_fo", "cde_fo",
                                                            "nse_com", "bse_cm", "bse_fo", "bse_cd",
                                                            "bse_co",  "mcx_fo", "ncd_co"};

// Indexed by status code minus one, so code 1 gives "Market open" and code 12 the last text.
// Inserting an entry in the middle would shift the meaning of every later code.
constexpr std::array<std::string_view, 12> kStatusTexts = {
    "Market open",
    "Market closed",
    "Pre-open session ending",
    "Pre-open ended, normal market open",
    "Auction status changed",
    "Closing session started",
    "Closing session ended",
    "Continuous trading closed, closing auction starting soon",
    "Closing auction price band set",
    "Closing auction (CAS) started",
    "Market orders restricted",
    "Closing auction (CAS) ended"};

// A cursor placed at `offset` of a frame whose length was checked to cover what is read; the
// reads still check, and a short read yields 0 rather than reading past the frame.
Cursor at(std::span<const std::byte> frame, std::size_t offset) {
  Cursor c(frame);
  (void)c.skip(offset);
  return c;
}

// The two overloads let the signedness of the read choose the conversion: a signed raw change of
// -250 with divisor 100 gives -2.5, where an unsigned read of the same bytes would give a huge
// positive number.
double scaled(std::uint32_t raw, double divisor) {
  return static_cast<double>(raw) / divisor;
}
double scaled(std::int32_t raw, double divisor) {
  return static_cast<double>(raw) / divisor;
}

// The token's decimal text, written into the record's own (short, inline) string.
void set_token_text(std::string& out, std::uint32_t token) {
  // Ten digits hold the largest 32-bit value, 4294967295, exactly. No terminator is written, so
  // the text's length comes from the end pointer.
  char digits[10];
  const auto done = std::to_chars(digits, digits + sizeof digits, token);
  out.assign(digits, done.ptr);
}

// The segment's text: a fixed name, or the byte as a signed decimal written into `scratch`.
std::string_view segment_text(std::uint8_t id, std::array<char, 4>& scratch) {
  // The view returned points either at static text or into `scratch`, so the caller must keep
  // `scratch` alive as long as the view. Id 11 gives "11" and id 255 gives "-1"; the longest case,
  // "-128", fills the four characters.
  if (id < kSegmentNames.size()) return kSegmentNames[id];
  const auto done = std::to_chars(scratch.data(), scratch.data() + scratch.size(),
                                  static_cast<int>(static_cast<std::int8_t>(id)));
  return {scratch.data(), static_cast<std::size_t>(done.ptr - scratch.data())};
}

// Each decoder below appends its record to `out` when the frame holds one; the record is built
// in place, so a quote's depth lands in its inline lists without a copy or an allocation.

void kotak_decode_sfeed_quote(std::span<const std::byte> frame, std::string_view segment,
                              double divisor, std::uint8_t level, std::vector<SFeedMessage>& out) {
  // The length is checked before the record is appended, so a short frame leaves no half-filled
  // record. The subtraction that sizes the depth list also relies on it, since it is unsigned and
  // would wrap.
  if (frame.size() < kQuoteBytes) return;
  // The reference stays valid only until `out` grows again, so nothing else may be appended while
  // the record is being filled.
  Quote& q = std::get<Quote>(out.emplace_back(std::in_place_type<Quote>));
  q.exchange_segment.assign(segment);
  q.level = level;
  // The reads below are sequential, so each skip keeps the later fields aligned; adding or
  // resizing a read moves everything after it. The numbers beside the skips are the offsets of the
  // unused fields.
  Cursor c = at(frame, 9);
  set_token_text(q.token, c.read_le_u32().value_or(0));
  (void)c.skip(16);  // 13, 21: not used
  q.volume = c.read_le_i64().value_or(0);
  q.last_trade_time = c.read_le_i64().value_or(0);
  (void)c.skip(8);  // 45
  q.open = scaled(c.read_le_u32().value_or(0), divisor);
  q.close = scaled(c.read_le_u32().value_or(0), divisor);
  q.high = scaled(c.read_le_u32().value_or(0), divisor);
  q.low = scaled(c.read_le_u32().value_or(0), divisor);
  q.ltp = scaled(c.read_le_u32().value_or(0), divisor);
  (void)c.skip(8);  // 73
  q.average_trade_price = scaled(c.read_le_u32().value_or(0), divisor);
  (void)c.skip(4);  // 85
  // Held in 64 bits so that adding two 32-bit counts from the wire cannot wrap.
  std::uint64_t bid_count = c.read_le_u32().value_or(0);
  std::uint64_t ask_count = c.read_le_u32().value_or(0);
  (void)c.skip(2);  // 97
  // The percentage has a fixed scale of 100, whatever the segment's price divisor: raw 125 is
  // 1.25.
  q.change_percent = scaled(c.read_le_i32().value_or(0), 100.0);
  q.open_interest = c.read_le_u32().value_or(0);
  (void)c.skip(8);  // 107
  q.change = scaled(c.read_le_i32().value_or(0), divisor);
  // At level 4 the counts in the frame are ignored and one bid and one ask are taken, so a
  // 176-byte frame fills both sides.
  if (level == 4) bid_count = ask_count = 1;

  // Only entries wholly inside the frame are read: the frame bounds the lists, not the counts.
  const std::size_t room = (frame.size() - kQuoteBytes) / kDepthEntryBytes;
  const std::uint64_t wanted = bid_count + ask_count;
  const std::size_t entries = wanted < room ? static_cast<std::size_t>(wanted) : room;
  // Bids come first in the frame and have first claim on the room. A 224-byte frame has room for 5
  // entries; with counts of 5 and 5 it gives 5 bids and no asks, while counts of 3 and 2 give 3
  // bids and 2 asks.
  const std::size_t bids = bid_count < entries ? static_cast<std::size_t>(bid_count) : entries;
  q.bids.reserve(bids);
  q.asks.reserve(entries - bids);
  Cursor d = at(frame, kQuoteBytes);
  for (std::size_t i = 0; i < entries; ++i) {
    SFeedDepthLevel e;
    e.quantity = d.read_le_i64().value_or(0);
    // An entry's price is read as signed, unlike the quote's own prices. Quantity, price and
    // orders take 8, 4 and 4 bytes, which is the 16-byte entry size.
    e.price = scaled(d.read_le_i32().value_or(0), divisor);
    e.orders = d.read_le_u32().value_or(0);
    (i < bids ? q.bids : q.asks).push_back(e);
  }
}

void kotak_decode_sfeed_brief(std::span<const std::byte> frame, std::string_view segment,
                              double divisor, std::vector<SFeedMessage>& out) {
  // The whole 54-byte layout is required, although the fields used end at offset 25.
  if (frame.size() < kBriefBytes) return;
  Brief& b = std::get<Brief>(out.emplace_back(std::in_place_type<Brief>));
  b.exchange_segment.assign(segment);
  Cursor c = at(frame, 9);
  set_token_text(b.token, c.read_le_u32().value_or(0));
  b.last_trade_time = c.read_le_i64().value_or(0);
  b.ltp = scaled(c.read_le_u32().value_or(0), divisor);
}

void kotak_decode_sfeed_index(std::span<const std::byte> frame, std::string_view segment,
                              double divisor, std::vector<SFeedMessage>& out) {
  if (frame.size() < kIndexBytes) return;
  Index& x = std::get<Index>(out.emplace_back(std::in_place_type<Index>));
  x.exchange_segment.assign(segment);
  Cursor c = at(frame, 9);
  set_token_text(x.token, c.read_le_u32().value_or(0));
  // Index values are signed, and the raw integers are kept until the change is worked out from
  // them, because the frame's own fields read here supply only the percentage.
  const std::int32_t open = c.read_le_i32().value_or(0);
  const std::int32_t close = c.read_le_i32().value_or(0);
  const std::int32_t high = c.read_le_i32().value_or(0);
  const std::int32_t low = c.read_le_i32().value_or(0);
  const std::int32_t ltp = c.read_le_i32().value_or(0);
  x.timestamp = c.read_le_i64().value_or(0);
  (void)c.skip(8);  // 41, 45
  x.change_percent = scaled(c.read_le_i32().value_or(0), 100.0);
  x.open = scaled(open, divisor);
  x.close = scaled(close, divisor);
  x.high = scaled(high, divisor);
  x.low = scaled(low, divisor);
  x.ltp = scaled(ltp, divisor);
  // In 64 bits: the difference of two 32-bit raw values may not fit in 32.
  x.change = static_cast<double>(static_cast<std::int64_t>(ltp) - close) / divisor;
  // The name field is 21 bytes at offset 66, ending exactly at the 87-byte minimum, so `subspan`
  // stays inside the frame.
  x.name = kotak_fixed_text(frame.subspan(66, 21));
}

void kotak_decode_sfeed_status(std::span<const std::byte> frame, std::string_view segment,
                               std::vector<SFeedMessage>& out) {
  if (frame.size() < kStatusBytes) return;
  Status& s = std::get<Status>(out.emplace_back(std::in_place_type<Status>));
  s.exchange_segment.assign(segment);
  Cursor c = at(frame, 9);
  s.status_code = c.read_le_u16().value_or(0);
  // Code 0 must be excluded before the subtraction below, which would otherwise index outside the
  // table. Codes outside 1 to 12 take the text carried in the frame's bytes 11 to 15.
  if (s.status_code >= 1 && s.status_code <= kStatusTexts.size()) {
    s.status_text.assign(kStatusTexts[s.status_code - 1]);
  } else {
    s.status_text = kotak_fixed_text(frame.subspan(11, 5));
  }
}

void kotak_decode_sfeed_indicative_close(std::span<const std::byte> frame, std::string_view segment,
                                         double divisor, std::vector<SFeedMessage>& out) {
  if (frame.size() < kIndicativeBytes) return;
  Cursor c = at(frame, 9);
  const std::uint32_t token = c.read_le_u32().value_or(0);
  const std::uint32_t raw = c.read_le_u32().value_or(0);
  const std::int64_t first = c.read_le_i64().value_or(0);
  const std::int64_t second = c.read_le_i64().value_or(0);
  // Fields are read before a record is appended so that a frame whose price and both extras are
  // zero can be dropped. One non-zero value among the three is enough to keep it.
  if (raw == 0 && first == 0 && second == 0) return;
  IndicativeClose& ic =
      std::get<IndicativeClose>(out.emplace_back(std::in_place_type<IndicativeClose>));
  ic.exchange_segment.assign(segment);
  set_token_text(ic.token, token);
  ic.price = scaled(raw, divisor);
  ic.first_extra = first;
  ic.second_extra = second;
}

// Builds a status from the header alone, so a bare 9-byte frame suffices. The caller passes the
// code and text together, matching what a status frame carrying that code would give.
void market_status(std::string_view segment, std::uint16_t code, std::string_view text,
                   std::vector<SFeedMessage>& out) {
  Status& s = std::get<Status>(out.emplace_back(std::in_place_type<Status>));
  s.exchange_segment.assign(segment);
  s.status_code = code;
  s.status_text.assign(text);
}

// --- UTF-8 with replacement, Unicode white space

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar at `p`; `len` is how many bytes it (or the invalid sequence) took.
char32_t next_scalar(const unsigned char* p, std::size_t n, std::size_t& len) {
  // Needs at least one byte at `p`. `len` starts at 1, so the caller's loop advances even on an
  // invalid byte.
  const unsigned char b = p[0];
  len = 1;
  if (b < 0x80) return b;
  std::size_t need;
  char32_t cp;
  // `lo` and `hi` bound the second byte only. The narrowed ranges after E0 and F0 refuse overlong
  // forms, after ED the surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  // A maximal valid prefix of a sequence counts as one replacement, as a lossy decoder does.
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return kReplacement;
    const unsigned char c = p[i];
    // The offending byte is not counted in `len`, so it is decoded again as a new start: E2 82 41
    // gives one replacement for the first two bytes, then "A".
    if (c < lo || c > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 2, 130, 8364, which is U+20AC.
    cp = (cp << 6) | (c & 0x3F);
    len = i + 1;
  }
  return cp;
}

// Expects a scalar value as `next_scalar` returns it. The replacement U+FFFD becomes EF BF BD, so
// one invalid input byte can grow to three in the output.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string kotak_segment_name(std::uint8_t id) {
  // The scratch buffer outlives the view here because the result is copied into an owning string
  // before returning.
  std::array<char, 4> scratch;
  return std::string(segment_text(id, scratch));
}

// Exact, case-sensitive match against the fixed names; "nse_fo" gives 2. The numeric texts made
// for unnamed ids, such as "11", are not turned back into ids.
std::optional<std::uint8_t> kotak_segment_id(std::string_view name) {
  for (std::size_t i = 0; i < kSegmentNames.size(); ++i) {
    if (kSegmentNames[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// Takes the bytes before the first zero, or the whole span if there is none, replaces invalid
// UTF-8 and trims white space at both ends. A field holding "  NIFTY 50 " gives "NIFTY 50": the
// inner space stays because a later non-space moves `keep` past it.
std::string kotak_fixed_text(std::span<const std::byte> bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] != std::byte{0}) ++n;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(n);
  std::size_t keep = 0;  // length of `out` up to its last non-space scalar
  bool started = false;
  for (std::size_t i = 0; i < n;) {
    std::size_t len = 1;
    const char32_t c = next_scalar(p + i, n - i, len);
    i += len;
    const bool space = broker_core::contracts::is_white_space(c);
    if (!started && space) continue;
    started = true;
    append_utf8(out, c);
    if (!space) keep = out.size();
  }
  // Cuts off trailing white space already appended; text that is empty or all white space ends as
  // an empty string.
  out.resize(keep);
  return out;
}

// Appends to `out` without clearing it, so a caller reusing the vector must empty it itself.
void kotak_decode_sfeed_frames_into(std::span<const std::byte> bytes, const PriceDivisors& divisors,
                                    std::vector<SFeedMessage>& out) {
  std::size_t pos = 0;
  // `pos` never passes the end, because a frame is accepted only if it fits in what remains; the
  // unsigned subtraction therefore cannot wrap.
  while (bytes.size() - pos >= 2) {
    Cursor header(bytes.subspan(pos));
    const std::size_t length = header.read_le_u16().value_or(0);
    // The length counts the header too. A smaller value, zero included, leaves no way to find the
    // next frame, so decoding stops; it also keeps the loop from standing still.
    if (length < kHeaderBytes) break;
    // A cut-off last frame ends the loop but keeps earlier records: in a 100-byte message, a
    // 54-byte frame followed by one claiming 60 leaves 46 bytes, so only the first is decoded.
    if (length > bytes.size() - pos) break;
    const auto frame = bytes.subspan(pos, length);
    const std::uint16_t code = header.read_le_u16().value_or(0);
    const std::uint8_t segment_id = header.read_u8().value_or(0);
    const std::uint8_t level = header.read_u8().value_or(0);
    pos += length;

    // Declared per frame because `segment` may point into it while the decoders run.
    std::array<char, 4> scratch;
    const std::string_view segment = segment_text(segment_id, scratch);
    const auto divisor_entry = divisors.find(segment_id);
    // A segment without an entry in the map uses 100, so raw 12345 becomes 123.45.
    const double divisor =
        divisor_entry == divisors.end() ? 100.0 : static_cast<double>(divisor_entry->second);

    // The code takes precedence over the level: a frame with code 105 is a status even if its
    // level byte is 1.
    switch (code) {
      case kIndicativeCloseCode:
        kotak_decode_sfeed_indicative_close(frame, segment, divisor, out);
        break;
      case kStatusCode:
        kotak_decode_sfeed_status(frame, segment, out);
        break;
      case kMarketOpenCode:
        market_status(segment, 1, kStatusTexts[0], out);
        break;
      case kMarketClosedCode:
        market_status(segment, 2, kStatusTexts[1], out);
        break;
      case kIndexCode:
        kotak_decode_sfeed_index(frame, segment, divisor, out);
        break;
      default:
        // For other codes the level picks the layout. An unlisted level adds no record, and
        // decoding goes on with the next frame.
        if (level == 1) {
          kotak_decode_sfeed_brief(frame, segment, divisor, out);
        } else if (level == 4 || level == 8 || level == 16) {
          kotak_decode_sfeed_quote(frame, segment, divisor, level, out);
        }
        break;
    }
  }
}

std::vector<SFeedMessage> kotak_decode_sfeed_frames(std::span<const std::byte> bytes,
                                                    const PriceDivisors& divisors) {
  std::vector<SFeedMessage> out;
  kotak_decode_sfeed_frames_into(bytes, divisors, out);
  return out;
}

nlohmann::json kotak_candle_to_json(const KotakCandle& candle) {
  auto number = [](double v) -> nlohmann::json {
    // JSON has no NaN or infinity, so such values are stored as null and the key stays present.
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  nlohmann::json out = nlohmann::json::object();
  out["timestamp"] = candle.timestamp;
  out["open"] = number(candle.open);
  out["high"] = number(candle.high);
  out["low"] = number(candle.low);
  out["close"] = number(candle.close);
  out["volume"] = number(candle.volume);
  return out;
}

}  // namespace revud_iri_diradad::market::feed::protocol
