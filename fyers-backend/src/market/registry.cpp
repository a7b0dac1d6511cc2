#include "fyers-backend/src/market/registry.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/csv/csv.h"
#include "foundation/src/json/json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

namespace fyers_backend::market {

namespace {

std::string identity_key(const Instrument& r) {
  std::string key;
  key.reserve(r.fy_token.size() + 1 + r.symbol.size());
  key += r.fy_token;
  key += ':';
  key += r.symbol;
  return key;
}

}  // namespace

std::uint32_t fyers_identity_token(std::string_view fy_token, std::string_view symbol) {
  std::string text;
  text.reserve(7 + fy_token.size() + symbol.size());
  text += "fyers:";
  text += fy_token;
  text += ':';
  text += symbol;
  const auto digest = foundation::crypto::sha256(std::string_view(text));
  const std::uint32_t n = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                          (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
  return n == 0 ? 1 : n;
}

std::expected<void, std::string> fyers_assign_instrument_tokens(std::span<Instrument> records,
                                                                FyersIdentityRegistry& registry) {
  std::unordered_set<std::uint32_t> used;
  used.reserve(registry.size() + records.size());
  for (const auto& [key, token] : registry) {
    if (token == 0 || !used.insert(token).second) {
      return std::unexpected(std::string("Fyers instrument identity registry is corrupt"));
    }
  }
  for (auto& record : records) {
    std::string key = identity_key(record);
    auto found = registry.lower_bound(key);
    if (found != registry.end() && found->first == key) {
      record.token = found->second;
      continue;
    }
    std::uint32_t token = fyers_identity_token(record.fy_token, record.symbol);
    while (used.contains(token)) {
      token = token == std::numeric_limits<std::uint32_t>::max() ? 1 : token + 1;
    }
    used.insert(token);
    registry.emplace_hint(found, std::move(key), token);
    record.token = token;
  }
  return {};
}

std::expected<FyersIdentityRegistry, std::string> fyers_read_identity_map(std::string_view bytes) {
  auto doc =
      foundation::json::parse_ordered(bytes, {.repeated = foundation::json::RepeatedMembers::Keep});
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected(std::string("not an object"));
  FyersIdentityRegistry registry;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const auto& v = it.value();
    if (!v.is_number_unsigned() ||
        v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("value of `" + it.key() + "` is not a token");
    }
    registry.insert_or_assign(it.key(), static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  return registry;
}

std::string fyers_write_identity_map(const FyersIdentityRegistry& registry) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, token] : registry) object.emplace(key, token);
  return foundation::json::write(object);
}

std::expected<void, std::string> fyers_refresh_identity_registry(
    const std::filesystem::path& account_dir, std::span<Instrument> records,
    foundation::fs::FileSystem& fs) {
  namespace ffs = foundation::fs;
  const auto path = account_dir / kIdentityRegistryFile;
  FyersIdentityRegistry registry;
  auto bytes = ffs::read_file(path);
  if (bytes) {
    auto read = fyers_read_identity_map(*bytes);
    if (!read) return std::unexpected(std::string("Fyers instrument registry unreadable"));
    registry = std::move(*read);
  } else if (bytes.error().code != ffs::Error::Code::kNotFound) {
    return std::unexpected(std::string("Fyers instrument registry unavailable"));
  }
  if (auto assigned = fyers_assign_instrument_tokens(records, registry); !assigned) {
    return assigned;
  }
  // The writer would replace ill-formed UTF-8 in a key and so change the key; refuse instead.
  for (const auto& [key, token] : registry) {
    if (!foundation::csv::is_valid_utf8(key)) {
      return std::unexpected(std::string("Fyers identity registry serialization failed"));
    }
  }
  const std::string text = fyers_write_identity_map(registry);
  auto written = ffs::replace_file(
      path, text, {.side = ffs::SideName::replace_extension(".pending"), .create_parents = true},
      fs);
  if (!written) {
    const auto code = written.error().code;
    if (code == ffs::Error::Code::kRename || code == ffs::Error::Code::kSyncDir) {
      return std::unexpected(std::string("Fyers identity registry commit failed"));
    }
    return std::unexpected(std::string("Fyers identity registry write failed"));
  }
  return {};
}

}  // namespace fyers_backend::market
