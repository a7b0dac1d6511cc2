#include "fyers-backend/src/market/registry.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/csv/csv.h"
#include "foundation/src/json/json.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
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

// The tokens in use: an open-addressing set (0, never a token, marks a free slot), since a load
// asks it once or more for each of some 150,000 keys.
class TokenSet {
 public:
  explicit TokenSet(std::size_t expected) {
    std::size_t size = 64;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, 0);
  }
  [[nodiscard]] bool contains(std::uint32_t token) const {
    for (std::size_t i = slot(token);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == token) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // False when `token` was in the set already.
  bool insert(std::uint32_t token) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = slot(token);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == token) return false;
      if (slots_[i] == 0) {
        slots_[i] = token;
        ++count_;
        return true;
      }
    }
  }

 private:
  [[nodiscard]] std::size_t slot(std::uint32_t token) const {
    return (std::size_t(token) * 0x9E3779B97F4A7C15ull >> 20) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    count_ = 0;
    for (std::uint32_t t : old) {
      if (t != 0) insert(t);
    }
  }
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace

std::uint32_t fyers_identity_token(std::string_view fy_token, std::string_view symbol) {
  constexpr std::string_view kPrefix = "fyers:";
  std::string text;
  text.reserve(kPrefix.size() + fy_token.size() + 1 + symbol.size());
  text.append(kPrefix).append(fy_token).append(1, ':').append(symbol);
  const auto digest = foundation::crypto::sha256(std::string_view(text));
  const std::uint32_t n = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                          (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
  return n == 0 ? 1 : n;
}

std::expected<void, std::string> fyers_assign_instrument_tokens(std::span<Instrument> records,
                                                                FyersIdentityRegistry& registry) {
  TokenSet used(registry.size() + records.size());
  for (const auto& [key, token] : registry) {
    if (token == 0 || !used.insert(token)) {
      return std::unexpected(std::string("Fyers instrument identity registry is corrupt"));
    }
  }
  // The keys in key order (equal keys in catalog order), so that the registry is walked once
  // beside them rather than searched once per record: a catalog has some 150,000.
  const std::size_t n = records.size();
  std::vector<std::string> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = identity_key(records[i]);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  // first[i]: the first record in catalog order with record i's key.
  std::vector<std::uint32_t> first(n);
  std::vector<std::uint32_t> tokens(n, 0);
  auto known = registry.begin();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = order[k];
    if (k > 0 && keys[order[k - 1]] == keys[i]) {
      first[i] = first[order[k - 1]];
      continue;
    }
    first[i] = i;
    while (known != registry.end() && known->first < keys[i]) ++known;
    if (known != registry.end() && known->first == keys[i]) tokens[i] = known->second;
  }
  // New keys take their tokens in catalog order: which of two colliding keys keeps its hash
  // token is the catalog's order, whatever the keys' order.
  std::vector<bool> added(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] != i) continue;
    if (tokens[i] != 0) continue;
    std::uint32_t token = fyers_identity_token(records[i].fy_token, records[i].symbol);
    while (used.contains(token)) {
      token = token == std::numeric_limits<std::uint32_t>::max() ? 1 : token + 1;
    }
    used.insert(token);
    tokens[i] = token;
    added[i] = true;
  }
  // Into the registry in key order, each just before the next larger key: constant time each.
  auto next = registry.begin();
  for (const std::uint32_t i : order) {
    if (!added[i]) continue;
    while (next != registry.end() && next->first < keys[i]) ++next;
    registry.emplace_hint(next, std::move(keys[i]), tokens[i]);
  }
  for (std::size_t i = 0; i < n; ++i) records[i].token = tokens[first[i]];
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
  // The map is already in the writer's member order; each key is quoted by the writer's own
  // string rule, without first copying 150,000 keys into a second map.
  std::string out;
  std::size_t size = 2;
  for (const auto& [key, token] : registry) size += key.size() + 14;
  out.reserve(size);
  out.push_back('{');
  for (const auto& [key, token] : registry) {
    if (out.size() > 1) out.push_back(',');
    out += foundation::json::quote(key);
    out.push_back(':');
    out += std::to_string(token);
  }
  out.push_back('}');
  return out;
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
