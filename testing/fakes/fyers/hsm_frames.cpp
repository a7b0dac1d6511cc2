/*
 * Writes the market socket's frames as plain byte strings. The record builders make the "S" and
 * "U" records, `data_frame` puts the message number and the record count before them, and
 * `raw_frame` puts the length and type byte before any body. No count or content is checked, so a
 * caller can make a frame whose header and body disagree.
 */
#include "testing/fakes/fyers/hsm_frames.h"

#include <limits>

namespace testing::fakes::fyers::hsm {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_values(std::string& out, const RawValues& values) {
  // The count is a single byte, so a list of more than 255 values gets only the low 8 bits of its
  // size.
  out.push_back(static_cast<char>(values.size()));
  for (const auto& v : values) {
    put32(out, static_cast<std::uint32_t>(v.value_or(std::numeric_limits<std::int32_t>::min())));
  }
}

void put_topic_id(std::string& out, std::uint16_t id) {
  // Low byte first, the reverse of `put16`: id 0x0102 goes out as 02 01.
  out.push_back(static_cast<char>(id & 0xFF));
  out.push_back(static_cast<char>(id >> 8));
}

}  // namespace

std::string raw_frame(std::uint8_t type, std::string_view body) {
  std::string out;
  // The length counts the type byte and the body but not its own two bytes: a 10-byte body gives
  // 11 in a frame of 13.
  put16(out, static_cast<std::uint16_t>(body.size() + 1));
  out.push_back(static_cast<char>(type));
  out += body;
  return out;
}

std::string control_frame(std::uint8_t type,
                          const std::vector<std::pair<std::uint8_t, std::string>>& fields) {
  std::string body;
  body.push_back(static_cast<char>(fields.size()));
  for (const auto& [id, value] : fields) {
    body.push_back(static_cast<char>(id));
    put16(body, static_cast<std::uint16_t>(value.size()));
    body += value;
  }
  return raw_frame(type, body);
}

std::string login_answer(std::string_view answer, std::optional<std::uint32_t> ack_interval) {
  std::vector<std::pair<std::uint8_t, std::string>> fields = {{1, std::string(answer)}};
  if (ack_interval) {
    std::string v;
    put32(v, *ack_interval);
    fields.emplace_back(2, v);
  }
  return control_frame(1, fields);
}

std::string snapshot_record(std::uint16_t topic_id, std::string_view name, const RawValues& values,
                            std::uint16_t multiplier, std::uint8_t precision,
                            std::string_view texts) {
  std::string out = "S";
  put_topic_id(out, topic_id);
  out.push_back(static_cast<char>(name.size()));
  out += name;
  put_values(out, values);
  // The explicit length matters: taken as a C string, the literal would end at its first zero and
  // add nothing.
  out += std::string_view("\x00\x00", 2);
  put16(out, multiplier);
  out.push_back(static_cast<char>(precision));
  out += texts;
  return out;
}

std::string delta_record(std::uint16_t topic_id, const RawValues& values) {
  std::string out = "U";
  put_topic_id(out, topic_id);
  put_values(out, values);
  return out;
}

std::string data_frame(std::uint32_t message, std::uint16_t record_count,
                       std::string_view records) {
  std::string body;
  put32(body, message);
  put16(body, record_count);
  body += records;
  return raw_frame(6, body);
}

std::string data_frame(std::uint32_t message, const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  return data_frame(message, static_cast<std::uint16_t>(records.size()), all);
}

}  // namespace testing::fakes::fyers::hsm
