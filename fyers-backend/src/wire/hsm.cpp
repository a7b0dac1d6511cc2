// The HSM writer, topic names and the frame decoder.
#include "fyers-backend/src/wire/hsm.h"

#include "foundation/src/bytes/bytes.h"
#include "foundation/src/text/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace fyers_backend::wire {

namespace {

using broker_core::market::DepthLevel;
using broker_core::market::Tick;
using broker_core::market::TickMode;
using foundation::bytes::Cursor;

// Marks a field that carries no value. A snapshot leaves such a field's `present` bit clear, and a
// delta keeps the value the field had before.
constexpr std::int32_t kNoValue = std::numeric_limits<std::int32_t>::min();
// One entry for each possible 16-bit topic id, so a lookup by id needs no range check.
constexpr std::size_t kTopicCount = 65'536;

// Keyed by the first four characters of an instrument's `fy_token`; the names become the middle
// part of a topic.
constexpr std::pair<std::string_view, std::string_view> kSegments[] = {
    {"1010", "nse_cm"}, {"1011", "nse_fo"}, {"1120", "mcx_fo"}, {"1210", "bse_cm"},
    {"1012", "cde_fo"}, {"1211", "bse_fo"}, {"1212", "bcs_fo"}, {"1020", "nse_com"},
};

constexpr std::pair<std::string_view, std::string_view> kIndexNames[] = {
    {"NIFTY", "Nifty 50"},
    {"BANKNIFTY", "Nifty Bank"},
    {"FINNIFTY", "Nifty Fin Service"},
    {"MIDCPNIFTY", "NIFTY MID SELECT"},
    {"INDIAVIX", "India VIX"},
    {"NIFTYNEXT50", "Nifty Next 50"},
    {"SENSEX", "SENSEX"},
    {"BANKEX", "BANKEX"},
};

// Indexed directly by a topic's precision, so kHsmMaxPrecision, which the snapshot step enforces,
// must not exceed the last index, 8.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

std::byte* bytes_of(std::string& s) {
  return reinterpret_cast<std::byte*>(s.data());
}

// Writes the frame into `out` (empty), sized once so that no stray copy of a value is left in
// a freed buffer (the login frame holds a key).
std::expected<void, std::string> encode_into(std::uint8_t type, std::span<const HsmField> fields,
                                             std::string& out) {
  if (fields.size() > 255) return std::unexpected("Too many HSM fields");
  // Four bytes come before the fields: two of length, one of type and one of field count. Each
  // field then adds one byte of id and two of length to its value, so a single 4-byte value makes
  // a frame of 11 bytes.
  std::size_t size = 4;
  for (const HsmField& f : fields) {
    if (f.value.size() >= 65'536) return std::unexpected("HSM field too long");
    size += 3 + f.value.size();
  }
  // The length field does not count its own two bytes: the 11-byte frame states 9.
  if (size - 2 > 65'535) return std::unexpected("HSM frame too long");
  out.resize(size);
  std::byte* p = bytes_of(out);
  foundation::bytes::big_endian::store16(p, static_cast<std::uint16_t>(size - 2));
  p[2] = static_cast<std::byte>(type);
  p[3] = static_cast<std::byte>(fields.size());
  std::size_t at = 4;
  for (const HsmField& f : fields) {
    p[at] = static_cast<std::byte>(f.id);
    foundation::bytes::big_endian::store16(p + at + 1, static_cast<std::uint16_t>(f.value.size()));
    if (!f.value.empty()) std::memcpy(p + at + 3, f.value.data(), f.value.size());
    at += 3 + f.value.size();
  }
  return {};
}

// The view points at the caller's own char, so the argument must outlive the encoding; a temporary
// would leave it dangling.
std::string_view one_byte(const char& c) {
  return {&c, 1};
}

// Shared by the whole process and raised before it is read, so the first set gets 1 and no two
// constructions get the same number.
std::atomic<std::uint64_t> g_generations{0};

}  // namespace

std::expected<std::string, std::string> encode_hsm_request(std::uint8_t type,
                                                           std::span<const HsmField> fields) {
  std::string out;
  if (auto r = encode_into(type, fields, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<foundation::crypto::WipedString, std::string> hsm_login_request(
    std::string_view market_data_key) {
  const HsmField fields[] = {{1, market_data_key},
                             {2, one_byte(kHsmLoginSource)},
                             {3, one_byte(kHsmLoginVersion)},
                             {4, kHsmLoginAppTag}};
  // The frame is built in the wiping string itself. Going through encode_hsm_request would leave
  // the key in an ordinary string that is not wiped.
  foundation::crypto::WipedString out;
  if (auto r = encode_into(kHsmLogin, fields, out); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

std::string hsm_mode_request() {
  const HsmField fields[] = {{1, kHsmModeValue}, {2, one_byte(kHsmModeFull)}};
  // The result is taken without a test, which relies on kHsmModeValue staying within the encoder's
  // length limits.
  std::string out = *encode_hsm_request(kHsmMode, fields);
  // This request carries zero in its length field, so the length the encoder has just stored is
  // overwritten.
  out[0] = '\0';
  out[1] = '\0';
  return out;
}

std::expected<std::string, std::string> hsm_subscription_request(
    std::span<const std::string> topics, HsmSubscriptionKind kind, std::size_t token_length) {
  if (topics.size() >= 65'536) return std::unexpected("Too many HSM topics");
  // Starts at 2 for the topic count; each topic adds one length byte and its text. The topic
  // limits above and below follow from these widths.
  std::size_t list_size = 2;
  for (const std::string& t : topics) {
    if (t.size() >= 256) return std::unexpected("HSM topic too long");
    list_size += 1 + t.size();
  }
  std::string list;
  list.reserve(list_size);
  // High byte first: 300 topics are written as 1 and then 44.
  list.push_back(static_cast<char>(topics.size() >> 8));
  list.push_back(static_cast<char>(topics.size() & 0xFF));
  for (const std::string& t : topics) {
    list.push_back(static_cast<char>(t.size()));
    list += t;
  }
  const HsmField fields[] = {{1, list}, {2, one_byte(kHsmSubscribeChannel)}};
  auto frame = encode_hsm_request(
      kind == HsmSubscriptionKind::Subscribe ? kHsmSubscribe : kHsmUnsubscribe, fields);
  if (!frame) return frame;
  // `token_length` is tested on its own first, so that a huge value cannot wrap the sum and slip
  // under the limit.
  if (token_length >= 65'536 || list.size() + 30 + token_length >= 65'536) {
    return std::unexpected("HSM subscription too large");
  }
  // Replaces the encoder's length with one that also counts `token_length`, though the token is
  // not in the frame. For a list of 20 bytes and a token length of 100, the encoder stored 29 and
  // this stores 150.
  foundation::bytes::big_endian::store16(
      bytes_of(*frame), static_cast<std::uint16_t>(list.size() + 30 + token_length));
  return frame;
}

std::string hsm_ack_request(std::uint32_t message_number) {
  std::string number(4, '\0');
  foundation::bytes::big_endian::store32(bytes_of(number), message_number);
  const HsmField fields[] = {{1, number}};
  // One 4-byte field is far below each of the encoder's limits, so the result always holds a
  // frame.
  return *encode_hsm_request(kHsmAck, fields);
}

std::span<const std::pair<std::string_view, std::string_view>> hsm_segment_table() {
  return kSegments;
}
std::span<const std::pair<std::string_view, std::string_view>> hsm_index_table() {
  return kIndexNames;
}

std::optional<std::string_view> hsm_segment_name(std::string_view prefix) {
  for (const auto& [key, name] : kSegments) {
    if (key == prefix) return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> hsm_index_display_name(std::string_view underlying) {
  for (const auto& [key, name] : kIndexNames) {
    if (key == underlying) return name;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> fyers_feed_topic(const market::Instrument& instrument,
                                                         const HsmIndexNames* index_names) {
  const std::string_view fy = instrument.fy_token;
  if (fy.size() < 4) return std::unexpected("Fyers token prefix missing");
  const auto segment = hsm_segment_name(fy.substr(0, 4));
  if (!segment) return std::unexpected("Unknown Fyers feed segment");
  // Indexes are named in the feed by a display name, other instruments by the tail of their token.
  // With prefix 1010 and underlying NIFTY, and no entry in `index_names`, the topic is
  // "if|nse_cm|Nifty 50".
  if (instrument.segment == "IDX_I") {
    std::optional<std::string_view> name;
    // The caller's names are searched by symbol and take precedence; the fixed table, searched by
    // underlying, is only the fallback.
    if (index_names != nullptr) {
      if (auto it = index_names->find(instrument.symbol); it != index_names->end()) {
        name = it->second;
      }
    }
    if (!name) name = hsm_index_display_name(instrument.underlying);
    if (!name) return std::unexpected("Index feed mapping unavailable");
    return std::string("if|").append(*segment).append("|").append(*name);
  }
  // At least one character must follow the first ten, or the topic would end in an empty token.
  if (fy.size() < 11) return std::unexpected("Invalid Fyers feed token");
  // The token "10100000001234" gives "sf|nse_cm|1234": the first four characters choose the
  // segment and everything after the tenth is kept.
  return std::string("sf|").append(*segment).append("|").append(fy.substr(10));
}

// Only the prefix changes, so "sf|nse_cm|1234" becomes "dp|nse_cm|1234". An index topic has no
// depth counterpart and yields nothing.
std::optional<std::string> fyers_depth_topic(std::string_view topic) {
  if (!topic.starts_with("sf|")) return std::nullopt;
  return std::string("dp|").append(topic.substr(3));
}

// Each newly built set takes a fresh generation, which is how a decoder notices that its stored
// tokens belong to an earlier set.
HsmSubscriptions::HsmSubscriptions() : generation_(++g_generations) {}
HsmSubscriptions::HsmSubscriptions(Map topics)
    : topics_(std::move(topics)), generation_(++g_generations) {}

std::optional<std::uint32_t> HsmSubscriptions::token(std::string_view topic) const {
  if (auto it = topics_.find(topic); it != topics_.end()) return it->second;
  return std::nullopt;
}

HsmDecoder::HsmDecoder() = default;
HsmDecoder::~HsmDecoder() = default;
HsmDecoder::HsmDecoder(HsmDecoder&&) noexcept = default;
HsmDecoder& HsmDecoder::operator=(HsmDecoder&&) noexcept = default;

// Null until a snapshot has introduced the id. The pointer leads into the decoder's own table,
// which later frames change.
const HsmTopicState* HsmDecoder::topic(std::uint16_t id) const noexcept {
  if (!slot_of_ || slot_of_[id] == kNoSlot) return nullptr;
  return &states_[slot_of_[id]];
}

namespace {

// The decoding steps pass this small code upwards, and decode_hsm_frame_into turns it into text
// once, at the end.
enum class Fault : std::uint8_t {
  Size,
  Length,
  Unknown,
  Truncated,
  Rejected,
  PlanLimit,
  RecordCount,
  Trailing,
  Mode,
  Encoding,
  Topic,
  FieldCount,
  Scale,
  DeltaFirst,
  DeltaCount,
};

std::string_view fault_text(Fault f) {
  switch (f) {
    case Fault::Size:
      return "Invalid Fyers HSM frame size";
    case Fault::Length:
      return "Fyers HSM frame length mismatch";
    case Fault::Unknown:
      return "Unknown Fyers HSM response";
    case Fault::Truncated:
      return "Truncated Fyers HSM frame";
    case Fault::Rejected:
      return "Fyers socket authentication, mode or subscription rejected";
    case Fault::PlanLimit:
      return "Fyers socket subscription/plan limit rejected. Reduce subscriptions or check your "
             "Fyers plan.";
    case Fault::RecordCount:
      return "Invalid Fyers HSM record count";
    case Fault::Trailing:
      return "Trailing bytes in Fyers HSM frame";
    case Fault::Mode:
      return "Unsupported Fyers market update mode";
    case Fault::Encoding:
      return "Invalid HSM topic encoding";
    case Fault::Topic:
      return "Unknown Fyers HSM topic";
    case Fault::FieldCount:
      return "Invalid HSM field count";
    case Fault::Scale:
      return "Invalid Fyers price scale";
    case Fault::DeltaFirst:
      return "Fyers delta arrived before topic snapshot";
    case Fault::DeltaCount:
      return "Fyers delta field count exceeds snapshot";
  }
  return "Unknown Fyers HSM response";
}

std::string_view as_text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A 1-byte length and that many bytes of UTF-8.
std::expected<std::string_view, Fault> read_text(Cursor& c) {
  const auto n = c.read_u8();
  if (!n) return std::unexpected(Fault::Truncated);
  const auto bytes = c.take(*n);
  if (!bytes) return std::unexpected(Fault::Truncated);
  const std::string_view text = as_text(*bytes);
  if (!foundation::text::is_valid_utf8(text)) return std::unexpected(Fault::Encoding);
  return text;
}

std::optional<HsmTopicKind> topic_kind(std::string_view name) {
  if (name.size() < 3) return std::nullopt;
  const std::string_view prefix = name.substr(0, 3);
  if (prefix == "sf|") return HsmTopicKind::Stock;
  if (prefix == "if|") return HsmTopicKind::Index;
  if (prefix == "dp|") return HsmTopicKind::Depth;
  return std::nullopt;
}

void reset(HsmFrameOutcome& out) {
  out.ticks.clear();
  out.ack_due.reset();
  out.login_accepted = false;
  out.subscribed = false;
  out.subscription_acknowledged = false;
  out.mode_acknowledged = false;
}

// A missing or negative count becomes 0 and a large one stops at the type's maximum: 70,000 gives
// 65,535 rather than wrapping to 4,464.
std::uint16_t clamp_orders(std::optional<std::int32_t> raw) {
  if (!raw || *raw < 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::int32_t>(*raw, 65'535));
}

// Fills `t` (a new tick) from a topic's current state; `carries_last_price` says whether this
// record set it. Filled in place: a tick is a few hundred bytes, and a copy per record is a fair
// share of the decoder's time.
void fill_tick(Tick& t, const HsmTopicState& s, bool carries_last_price) {
  // With precision 2 and multiplier 1 a raw 2,450,075 becomes 24,500.75. The divisor cannot be
  // zero, since a snapshot with multiplier 0 is refused.
  const double scale = kPow10[s.precision] * static_cast<double>(s.multiplier);
  const auto price = [&](std::size_t i) -> std::optional<double> {
    const auto v = s.value(i);
    if (!v) return std::nullopt;
    return static_cast<double>(*v) / scale;
  };
  const auto count = [&](std::size_t i) -> std::optional<std::uint32_t> {
    const auto v = s.value(i);
    // A negative raw number is treated as absent, because the cast to unsigned would turn -1 into
    // 4,294,967,295.
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };
  // Requires a topic with a token; `emit` makes that test before it calls.
  t.instrument_token = *s.token;
  t.tradable = s.kind != HsmTopicKind::Index;
  t.mode = s.kind == HsmTopicKind::Depth ? TickMode::Depth : TickMode::Full;
  // Field 0 of a depth topic is a bid price, so it must not be reported as the last price.
  // Elsewhere the flag is raised only when field 0 has a value, which is why the result is taken
  // without a test.
  if (carries_last_price && s.kind != HsmTopicKind::Depth) t.last_price = *price(0);
  switch (s.kind) {
    case HsmTopicKind::Stock: {
      t.volume = count(1);
      t.last_trade_time = count(2);
      t.exchange_timestamp = count(3);
      t.last_quantity = count(8);
      t.total_buy = count(9);
      t.total_sell = count(10);
      t.average_price = price(11);
      t.oi = count(12);
      t.low = price(13);
      t.high = price(14);
      t.open = price(19);
      t.close = price(20);
      const auto bid_price = price(6);
      const auto bid_quantity = count(4);
      // A level needs both its price and its quantity. The order count is given as 0, as no field
      // of a stock topic is read for it.
      if (bid_price && bid_quantity) (void)t.buy.push_back({*bid_quantity, *bid_price, 0});
      const auto ask_price = price(7);
      const auto ask_quantity = count(5);
      if (ask_price && ask_quantity) (void)t.sell.push_back({*ask_quantity, *ask_price, 0});
      break;
    }
    case HsmTopicKind::Index:
      // The same positions mean other things here than in a stock topic: field 1 is the close, not
      // the volume.
      t.close = price(1);
      t.exchange_timestamp = count(2);
      t.high = price(3);
      t.low = price(4);
      t.open = price(5);
      break;
    case HsmTopicKind::Depth:
      // The fields lie in runs of five: bid prices from 0, ask prices from 5, bid quantities from
      // 10, ask quantities from 15, bid orders from 20 and ask orders from 25. For j = 2 the bid
      // reads fields 2, 12 and 22 and the ask 7, 17 and 27.
      for (std::size_t j = 0; j < 5; ++j) {
        const auto bid_price = price(j);
        const auto bid_quantity = count(10 + j);
        // An incomplete level is left out, so the levels after it move up and a tick's position in
        // the list need not equal j.
        if (bid_price && bid_quantity) {
          (void)t.buy.push_back({*bid_quantity, *bid_price, clamp_orders(s.value(20 + j))});
        }
        const auto ask_price = price(5 + j);
        const auto ask_quantity = count(15 + j);
        if (ask_price && ask_quantity) {
          (void)t.sell.push_back({*ask_quantity, *ask_price, clamp_orders(s.value(25 + j))});
        }
      }
      break;
  }
}

}  // namespace

// The decoder's steps, with access to its table.
struct HsmDecoding {
  HsmDecoder& d;
  const HsmSubscriptions& subscribed;
  HsmFrameOutcome& out;

  std::expected<void, Fault> frame(std::span<const std::byte> bytes) {
    // Three bytes are the least that hold the length and the type, both of which are read next
    // without further tests.
    if (bytes.size() < 3 || bytes.size() > kHsmMaxFrame) return std::unexpected(Fault::Size);
    if (std::size_t{foundation::bytes::big_endian::load16(bytes.data())} + 2 != bytes.size()) {
      return std::unexpected(Fault::Length);
    }
    const auto type = static_cast<std::uint8_t>(bytes[2]);
    switch (type) {
      case 1:
      case 4:
      case 5:
      case 7:
      case 8:
      case 12:
      case 51:
        return control(type, bytes);
      case 6:
        return data(bytes);
      // Accepted without being read; the outcome stays as `reset` left it.
      case 11:
        return {};
      default:
        return std::unexpected(Fault::Unknown);
    }
  }

  // Reads an answer made of a field count and then id, length and value for each field. All fields
  // are walked first, so a truncated answer is reported as such before its verdict is judged.
  std::expected<void, Fault> control(std::uint8_t type, std::span<const std::byte> bytes) {
    Cursor c(bytes);
    (void)c.skip(3);
    const auto n = c.read_u8();
    if (!n) return std::unexpected(Fault::Truncated);
    std::optional<std::span<const std::byte>> answer;
    for (unsigned k = 0; k < *n; ++k) {
      const auto id = c.read_u8();
      const auto length = c.read_be_u16();
      if (!id || !length) return std::unexpected(Fault::Truncated);
      const auto value = c.take(*length);
      if (!value) return std::unexpected(Fault::Truncated);
      // If the id occurs more than once, the last value counts.
      if (*id == 1) answer = *value;
      // Field 2 of the login answer sets how many data frames pass between acknowledgements. A
      // value of another size is ignored and leaves the interval as it was.
      if (type == kHsmLogin && *id == 2 && value->size() == 4) {
        d.ack_interval_ = foundation::bytes::big_endian::load32(value->data());
      }
    }
    switch (type) {
      case 1:
      case 4:
      case 5:
      case 12:
        // These types must carry exactly "K" in field 1; a missing field counts as a refusal.
        // Types 7 and 8 fall to the default and need no such answer.
        if (!answer || as_text(*answer) != "K") return std::unexpected(Fault::Rejected);
        break;
      case 51:
        return std::unexpected(Fault::PlanLimit);
      default:
        break;
    }
    out.login_accepted = type == 1;
    out.subscribed = type == 4;
    // Types 4 and 5 are both acknowledgements of a subscription request, but only type 4 also sets
    // `subscribed`.
    out.subscription_acknowledged = type == 4 || type == 5;
    out.mode_acknowledged = type == 12;
    return {};
  }

  std::expected<void, Fault> data(std::span<const std::byte> bytes) {
    Cursor c(bytes);
    (void)c.skip(3);
    const auto message = c.read_be_u32();
    const auto records = c.read_be_u16();
    if (!message || !records) return std::unexpected(Fault::Truncated);
    if (*records > kHsmMaxRecords) return std::unexpected(Fault::RecordCount);
    // Tokens are looked up again only when the subscription set has changed since the last lookup,
    // which spares each delta a search by name.
    if (d.generation_ != subscribed.generation()) resolve_tokens();
    for (unsigned k = 0; k < *records; ++k) {
      if (auto r = record(c); !r) return r;
    }
    // Bytes left after the stated number of records mean that the count and the contents disagree,
    // so the whole frame is refused.
    if (!c.empty()) return std::unexpected(Fault::Trailing);
    if (d.ack_interval_ != 0) {
      // With an interval of 3, the third good frame asks for an acknowledgement of its own message
      // number and the count starts again. An interval of 0 turns acknowledgements off.
      if (++d.frames_since_ack_ >= d.ack_interval_) {
        out.ack_due = *message;
        d.frames_since_ack_ = 0;
      }
    }
    return {};
  }

  void resolve_tokens() {
    // A topic missing from the new set loses its token but keeps its state: its records are still
    // applied, yet give no tick until a later set names it again.
    for (HsmTopicState& s : d.states_) s.token = subscribed.token(s.name);
    d.generation_ = subscribed.generation();
  }

  std::expected<void, Fault> record(Cursor& c) {
    const auto kind = c.read_u8();
    // The topic id is little-endian, unlike the other multi-byte numbers of a frame.
    const auto id = c.read_le_u16();
    if (!kind || !id) return std::unexpected(Fault::Truncated);
    if (*kind == 'S') return snapshot(c, *id);
    if (*kind == 'U') return delta(c, *id);
    return std::unexpected(Fault::Mode);
  }

  // Parses the whole record before it touches the table, so a malformed snapshot neither creates a
  // slot nor changes an existing topic.
  std::expected<void, Fault> snapshot(Cursor& c, std::uint16_t id) {
    const auto name = read_text(c);
    if (!name) return std::unexpected(name.error());
    const auto kind = topic_kind(*name);
    if (!kind) return std::unexpected(Fault::Topic);
    const auto count = c.read_u8();
    if (!count) return std::unexpected(Fault::Truncated);
    // Bounds the writes into the fixed `values` array and the shifts into the 64-bit `present`
    // mask below.
    if (*count > kHsmMaxValues) return std::unexpected(Fault::FieldCount);
    const auto values = c.take(std::size_t{*count} * 4);
    if (!values || !c.skip(2)) return std::unexpected(Fault::Truncated);
    const auto multiplier = c.read_be_u16();
    const auto precision = c.read_u8();
    if (!multiplier || !precision) return std::unexpected(Fault::Truncated);
    if (*multiplier == 0 || *precision > kHsmMaxPrecision) return std::unexpected(Fault::Scale);
    // The three texts that end the record are not kept, but they must be read so that the cursor
    // stands at the next record.
    for (int k = 0; k < 3; ++k) {
      if (auto text = read_text(c); !text) return std::unexpected(text.error());
    }

    HsmTopicState& s = slot(id);
    s.name.assign(*name);
    s.kind = *kind;
    s.count = *count;
    // A snapshot replaces the topic completely; without this, fields known from an earlier one
    // would still count as present.
    s.present = 0;
    for (std::size_t i = 0; i < *count; ++i) {
      const auto v =
          static_cast<std::int32_t>(foundation::bytes::big_endian::load32(values->data() + 4 * i));
      s.values[i] = v;
      if (v != kNoValue) s.present |= std::uint64_t{1} << i;
    }
    s.multiplier = *multiplier;
    s.precision = *precision;
    // Looked up here as well, because a new topic, or an id now carrying another name, was not
    // covered by the last `resolve_tokens`.
    s.token = subscribed.token(s.name);
    emit(s, s.value(0).has_value());
    return {};
  }

  std::expected<void, Fault> delta(Cursor& c, std::uint16_t id) {
    HsmTopicState* s =
        d.slot_of_ && d.slot_of_[id] != HsmDecoder::kNoSlot ? &d.states_[d.slot_of_[id]] : nullptr;
    // A delta carries neither name nor scale, so it means nothing without the snapshot that
    // supplied them.
    if (s == nullptr) return std::unexpected(Fault::DeltaFirst);
    const auto count = c.read_u8();
    if (!count) return std::unexpected(Fault::Truncated);
    // Fewer values than the snapshot had are allowed; the fields past the end keep what they held.
    if (*count > s->count) return std::unexpected(Fault::DeltaCount);
    // Taken whole before any value is applied: a cut record changes nothing.
    const auto values = c.take(std::size_t{*count} * 4);
    if (!values) return std::unexpected(Fault::Truncated);
    bool carries_last_price = false;
    for (std::size_t i = 0; i < *count; ++i) {
      const auto v =
          static_cast<std::int32_t>(foundation::bytes::big_endian::load32(values->data() + 4 * i));
      if (v == kNoValue) continue;
      s->values[i] = v;
      s->present |= std::uint64_t{1} << i;
      // Lets a consumer tell a new price from an unchanged one: a delta that brings only a volume
      // gives a tick with the volume but without a last price.
      if (i == 0) carries_last_price = true;
    }
    emit(*s, carries_last_price);
    return {};
  }

  HsmTopicState& slot(std::uint16_t id) {
    // The table is made at the first snapshot. It takes 65,536 entries of 4 bytes, 262,144 bytes
    // in all, which a decoder without topics never allocates.
    if (!d.slot_of_) {
      d.slot_of_ = std::make_unique<std::uint32_t[]>(kTopicCount);
      // The new array is zeroed, and 0 is a valid slot number, so each entry must first be marked
      // as unused.
      std::fill_n(d.slot_of_.get(), kTopicCount, HsmDecoder::kNoSlot);
    }
    std::uint32_t& at = d.slot_of_[id];
    // An id takes the next free slot once and keeps it; later snapshots of that id overwrite the
    // same state.
    if (at == HsmDecoder::kNoSlot) {
      at = static_cast<std::uint32_t>(d.states_.size());
      d.states_.emplace_back();
    }
    return d.states_[at];
  }

  void emit(const HsmTopicState& s, bool carries_last_price) {
    // The tick is built inside the outcome's own list, and records of topics without a token add
    // nothing.
    if (s.token) fill_tick(out.ticks.emplace_back(), s, carries_last_price);
  }
};

std::expected<void, std::string> decode_hsm_frame_into(HsmDecoder& decoder,
                                                       std::span<const std::byte> frame,
                                                       const HsmSubscriptions& subscribed,
                                                       HsmFrameOutcome& out) {
  reset(out);
  HsmDecoding run{decoder, subscribed, out};
  if (auto r = run.frame(frame); !r) {
    // Drops the ticks of records that came before the bad one, so a failed frame yields an empty
    // outcome. Only the outcome is taken back: topic states those records changed keep their new
    // values.
    reset(out);
    return std::expected<void, std::string>(std::unexpect, fault_text(r.error()));
  }
  return {};
}

std::expected<HsmFrameOutcome, std::string> decode_hsm_frame(HsmDecoder& decoder,
                                                             std::span<const std::byte> frame,
                                                             const HsmSubscriptions& subscribed) {
  // Starts from a new outcome on each call; a caller that decodes many frames can reuse one
  // through decode_hsm_frame_into.
  HsmFrameOutcome out;
  if (auto r = decode_hsm_frame_into(decoder, frame, subscribed, out); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

}  // namespace fyers_backend::wire
