// fyers_backend::wire hsm: the codec of Fyers' binary market socket (HSM).
//
// One HSM frame travels in one WebSocket binary message. Every multi-byte integer is big-endian
// except the 2-byte topic id of a market record, which is read little-endian and used only as an
// opaque key. The grammar, once for the writer and the reader:
//
//   request   = length:u16 type:u8 field_count:u8 { field_id:u8 value_length:u16 value }
//               (length = frame size - 2; the mode and subscription frames overwrite it)
//   heartbeat = 00 01 0B
//   answer    = length:u16 type:u8 ...       (length = frame size - 2, size 3 to 1,000,000)
//     control (types 1, 4, 5, 7, 8, 12, 51) = field_count:u8 { field_id:u8 length:u16 value }
//     data (type 6) = message_number:u32 record_count:u16 (<= 10,000) { record }
//     heartbeat answer (type 11) = anything, unread
//   record    = "S" topic_id:u16le name:text value_count:u8 (<= 64) { value:i32 }
//               skipped:2 multiplier:u16 (!= 0) precision:u8 (<= 8) text text text
//             | "U" topic_id:u16le value_count:u8 { value:i32 }
//   text      = length:u8 UTF-8 bytes
//
// A value 0x80000000 means "no value" in a snapshot and "unchanged" in a delta. A snapshot
// replaces its topic's state; a delta updates it in place and may not carry more values than the
// snapshot did. Prices are raw / (10^precision x multiplier).
//
// The decoder checks every length, count and offset against the frame: a short, cut, over-long
// or garbled frame gives one of the texts below and nothing is read past the buffer. Per record
// it does constant work: topic states sit in a table indexed by the topic id, each topic's
// instrument token is resolved once when its snapshot arrives (and again for every topic when
// it is handed another subscription map), and ticks go into the caller's reused list.
//
// Thread safety: everything here is pure but `HsmDecoder`, which one connection's task owns and
// changes in place; an `HsmSubscriptions` is immutable and may be shared.
#pragma once

#include "broker-core/src/market/tick.h"
#include "foundation/src/crypto/wiped_string.h"
#include "fyers-backend/src/market/instrument.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::wire {

// The broker's protocol constants, the same for every client.
inline constexpr std::string_view kHsmHeartbeat{"\x00\x01\x0B", 3};
inline constexpr char kHsmLoginSource = 0x50;                        // login field 2, "P"
inline constexpr char kHsmLoginVersion = 0x01;                       // login field 3
inline constexpr std::string_view kHsmLoginAppTag = "GwpuwuAnpkmc";  // login field 4
inline constexpr std::string_view kHsmModeValue{"\x00\x00\x00\x00\x00\x00\x08\x00", 8};
inline constexpr char kHsmModeFull = 0x46;          // mode field 2, "F"
inline constexpr char kHsmSubscribeChannel = 0x0B;  // subscription field 2

// Request types the back end sends.
inline constexpr std::uint8_t kHsmLogin = 1;
inline constexpr std::uint8_t kHsmAck = 3;
inline constexpr std::uint8_t kHsmSubscribe = 4;
inline constexpr std::uint8_t kHsmUnsubscribe = 5;
inline constexpr std::uint8_t kHsmMode = 12;

// Limits of an answer frame.
inline constexpr std::size_t kHsmMaxFrame = 1'000'000;
inline constexpr std::size_t kHsmMaxRecords = 10'000;
inline constexpr std::size_t kHsmMaxValues = 64;
inline constexpr std::uint8_t kHsmMaxPrecision = 8;

// One request field: its id and its value bytes (viewed, not owned).
struct HsmField {
  std::uint8_t id = 0;
  std::string_view value;
};

// A request frame: length, type, field count, fields. Errors: "Too many HSM fields" (more than
// 255), "HSM field too long" (a value of 65,536 bytes or more), "HSM frame too long" (size - 2
// above 65,535).
[[nodiscard]] std::expected<std::string, std::string> encode_hsm_request(
    std::uint8_t type, std::span<const HsmField> fields);

// The login frame (type 1) with the session's market-data key as field 1 and the fixed fields 2
// to 4. The frame holds the key, so it wipes itself when released. Errors: the encoder's.
[[nodiscard]] std::expected<foundation::crypto::WipedString, std::string> hsm_login_request(
    std::string_view market_data_key);

// The mode frame (type 12, full mode), both length bytes zero.
[[nodiscard]] std::string hsm_mode_request();

// Subscribe (kind 0, type 4) or unsubscribe (kind 1, type 5) `topics`: field 1 the topic list
// (count:u16 then per topic length:u8 and bytes), field 2 the channel byte; the length field
// carries topic-list length + 30 + `token_length` (the access token's byte length). Errors: "Too
// many HSM topics" (65,536 or more), "HSM topic too long" (256 bytes or more), the encoder's,
// "HSM subscription too large" (a length of 65,536 or more).
enum class HsmSubscriptionKind : std::uint8_t { Subscribe = 0, Unsubscribe = 1 };
[[nodiscard]] std::expected<std::string, std::string> hsm_subscription_request(
    std::span<const std::string> topics, HsmSubscriptionKind kind, std::size_t token_length);

// The acknowledgement of data frame `message_number` (type 3, the number as 4 bytes).
[[nodiscard]] std::string hsm_ack_request(std::uint32_t message_number);

// The segment name of a `fy_token` prefix ("1011" -> "nse_fo"); nothing for another prefix.
[[nodiscard]] std::optional<std::string_view> hsm_segment_name(std::string_view prefix);
// The built-in display name of an index underlying ("BANKNIFTY" -> "Nifty Bank").
[[nodiscard]] std::optional<std::string_view> hsm_index_display_name(std::string_view underlying);
// Every prefix with its segment name, and every underlying with its index name, in table order.
[[nodiscard]] std::span<const std::pair<std::string_view, std::string_view>> hsm_segment_table();
[[nodiscard]] std::span<const std::pair<std::string_view, std::string_view>> hsm_index_table();

// The sf| or if| topic of `instrument`. An index (segment "IDX_I") is "if|" + segment + "|" +
// the mapping's name for its symbol, else the built-in name for its underlying; anything else
// "sf|" + segment + "|" + `fy_token` from its eleventh character on. Errors: "Fyers token prefix
// missing" (fy_token under 4 characters), "Unknown Fyers feed segment", "Index feed mapping
// unavailable", "Invalid Fyers feed token" (a non-index fy_token under 11 characters).
using HsmIndexNames = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] std::expected<std::string, std::string> fyers_feed_topic(
    const market::Instrument& instrument, const HsmIndexNames* index_names);
// The dp| (depth) topic beside an sf| topic: the same text with "dp|" in place of "sf|";
// nothing for any other topic (an index has no depth topic).
[[nodiscard]] std::optional<std::string> fyers_depth_topic(std::string_view topic);

// The topics the socket streams: topic name -> instrument token. Immutable; every map built
// gets a new generation, by which a decoder notices it was handed another map.
class HsmSubscriptions {
 public:
  using Map = std::map<std::string, std::uint32_t, std::less<>>;
  HsmSubscriptions();
  explicit HsmSubscriptions(Map topics);

  [[nodiscard]] const Map& topics() const noexcept { return topics_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::optional<std::uint32_t> token(std::string_view topic) const;

 private:
  Map topics_;
  std::uint64_t generation_ = 0;
};

// What a topic's records are.
enum class HsmTopicKind : std::uint8_t { Stock, Index, Depth };  // sf|, if|, dp|

// A topic's latest snapshot with the deltas applied since.
struct HsmTopicState {
  std::string name;
  HsmTopicKind kind = HsmTopicKind::Stock;
  std::uint8_t count = 0;     // values the snapshot carried
  std::uint64_t present = 0;  // bit i: value i is present
  std::array<std::int32_t, kHsmMaxValues> values{};
  std::uint16_t multiplier = 1;        // never 0
  std::uint8_t precision = 0;          // 0 to 8
  std::optional<std::uint32_t> token;  // from the subscription map, when subscribed

  [[nodiscard]] std::optional<std::int32_t> value(std::size_t i) const noexcept {
    if (i >= count || ((present >> i) & 1U) == 0) return std::nullopt;
    return values[i];
  }
};

// One connection's decoding state; start a new one at every connect.
class HsmDecoder {
 public:
  HsmDecoder();
  ~HsmDecoder();
  HsmDecoder(HsmDecoder&&) noexcept;
  HsmDecoder& operator=(HsmDecoder&&) noexcept;

  // Data frames per acknowledgement (0: none), as the login answer set it.
  [[nodiscard]] std::uint32_t ack_interval() const noexcept { return ack_interval_; }
  [[nodiscard]] std::uint32_t frames_since_ack() const noexcept { return frames_since_ack_; }
  // The state of topic `id`; nullptr before its first snapshot. Valid until the next decode.
  [[nodiscard]] const HsmTopicState* topic(std::uint16_t id) const noexcept;
  [[nodiscard]] std::size_t topic_count() const noexcept { return states_.size(); }

 private:
  friend struct HsmDecoding;
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFU;

  std::unique_ptr<std::uint32_t[]> slot_of_;  // topic id -> index into states_, 65,536 entries
  std::vector<HsmTopicState> states_;
  std::uint64_t generation_ = 0;  // of the subscription map the tokens were resolved against
  std::uint32_t ack_interval_ = 0;
  std::uint32_t frames_since_ack_ = 0;
};

// What one frame gave.
struct HsmFrameOutcome {
  std::vector<broker_core::market::Tick> ticks;  // one per subscribed market record, in order
  std::optional<std::uint32_t> ack_due;          // the message number to acknowledge now
  bool login_accepted = false;                   // an accepted type-1 answer
  bool subscribed = false;                       // an accepted type-4 answer
  bool subscription_acknowledged = false;        // an accepted type-4 or type-5 answer
  bool mode_acknowledged = false;                // an accepted type-12 answer
};

// Decodes one frame into `out`, which is reset first (its tick list keeps its capacity, so a
// caller that reuses `out` allocates nothing per frame once it has grown). Errors: "Invalid Fyers
// HSM frame size", "Fyers HSM frame length mismatch", "Unknown Fyers HSM response", "Truncated
// Fyers HSM frame", "Fyers socket authentication, mode or subscription rejected" (types 1, 4, 5,
// 12 without the answer "K"), "Fyers socket subscription/plan limit rejected. Reduce subscriptions
// or check your Fyers plan." (type 51), "Invalid Fyers HSM record count", "Trailing bytes in Fyers
// HSM frame", "Unsupported Fyers market update mode", "Invalid HSM topic encoding", "Unknown
// Fyers HSM topic", "Invalid HSM field count", "Invalid Fyers price scale", "Fyers delta arrived
// before topic snapshot", "Fyers delta field count exceeds snapshot". On an error `out` is reset;
// records before the failing one stay applied to the decoder, the acknowledgement counter does
// not move, and a login answer's interval, read before its answer is judged, stays set.
[[nodiscard]] std::expected<void, std::string> decode_hsm_frame_into(
    HsmDecoder& decoder, std::span<const std::byte> frame, const HsmSubscriptions& subscribed,
    HsmFrameOutcome& out);

// The same into a new outcome.
[[nodiscard]] std::expected<HsmFrameOutcome, std::string> decode_hsm_frame(
    HsmDecoder& decoder, std::span<const std::byte> frame, const HsmSubscriptions& subscribed);

}  // namespace fyers_backend::wire
