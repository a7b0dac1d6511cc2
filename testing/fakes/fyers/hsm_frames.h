// testing::fakes::fyers HSM frames: the fake market socket's frame writer.
//
// Builds the binary frames Fyers' HSM market socket sends, byte by byte (big-endian; the topic
// id of a market record little-endian): control answers with their fields, data frames of
// snapshot and delta records. Values are the raw wire integers; std::nullopt is written as
// 0x80000000 ("no value" in a snapshot, "unchanged" in a delta). The length field is frame size
// minus 2 (its low 16 bits). Tests concatenate records, cut frames short or garble them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing::fakes::fyers::hsm {

using RawValues = std::vector<std::optional<std::int32_t>>;

// An answer of `type` with its fields (id, value) in order.
[[nodiscard]] std::string control_frame(
    std::uint8_t type, const std::vector<std::pair<std::uint8_t, std::string>>& fields);
// The login answer: field 1 `answer`, then field 2 the acknowledgement interval when given.
[[nodiscard]] std::string login_answer(std::string_view answer,
                                       std::optional<std::uint32_t> ack_interval);

// One snapshot record ("S"): topic name, values, 2 spare bytes, scale and three texts.
[[nodiscard]] std::string snapshot_record(std::uint16_t topic_id, std::string_view name,
                                          const RawValues& values, std::uint16_t multiplier = 100,
                                          std::uint8_t precision = 0,
                                          std::string_view texts = std::string_view("\0\0\0", 3));
// One delta record ("U").
[[nodiscard]] std::string delta_record(std::uint16_t topic_id, const RawValues& values);

// A data frame (type 6) of message number `message` with `record_count` in its header and
// `records` (already concatenated) as its body.
[[nodiscard]] std::string data_frame(std::uint32_t message, std::uint16_t record_count,
                                     std::string_view records);
// The same with the records listed and counted.
[[nodiscard]] std::string data_frame(std::uint32_t message,
                                     const std::vector<std::string>& records);

// A frame with the given type byte and body, its length field set.
[[nodiscard]] std::string raw_frame(std::uint8_t type, std::string_view body);

}  // namespace testing::fakes::fyers::hsm
