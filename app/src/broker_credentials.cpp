/*
 * Holds one broker's account fields as texts, moves them to and from a strict JSON form and checks
 * them against that broker's rules. A table per broker fixes the field names and their order, and
 * a field's position there is its position in `values_`; lookups, JSON writing and blank filling
 * all rest on that match. Reading JSON checks shape only, so a set that has just been read must
 * still pass validation before use.
 */
#include "app/src/broker_credentials.h"

#include "broker-core/src/contracts/names.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"
#include "fyers-backend/src/lib/settings.h"
#include "revud-iri-diradad/src/auth/client.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace app {
namespace {

// The JSON reader matches these names exactly and requires each one. Renaming or adding a field
// makes profiles saved earlier fail to read; reordering does not, because the JSON goes by name.
constexpr CredentialField kZerodhaFields[] = {{"api_key", false}, {"api_secret", true}};
constexpr CredentialField kKotakFields[] = {{"consumer_key", true},
                                            {"mobile_number", false},
                                            {"ucc", false},
                                            {"totp_secret", true},
                                            {"mpin", true}};
constexpr CredentialField kDhanFields[] = {
    {"client_id", false}, {"pin", true}, {"totp_secret", true}};
constexpr CredentialField kFyersFields[] = {
    {"app_id", false}, {"app_secret", true}, {"client_id", false}, {"redirect_uri", false}};

// The order in which the reader names the accepted tags.
constexpr std::string_view kTagOrder = "`fyers`, `dhan`, `zerodha`, `kotak`";

constexpr std::size_t kMaxKeyBytes = 4096;

// True for empty text as well, so callers check the length first.
bool all_ascii_digits(std::string_view s) noexcept {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool plain_token(std::string_view s) noexcept {
  return !s.empty() && s.size() <= kMaxKeyBytes && !contains_white_space(s);
}

// Words a value for the reader's error texts: booleans, numbers and strings with their content,
// containers by kind only. The number 5 gives integer `5`, the array [5] just sequence.
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + foundation::json::write(v) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + foundation::json::plain_decimal(v.template get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + foundation::json::quote(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

// Shared by both object kinds, whose iteration orders differ: `json` walks sorted keys,
// `ordered_json` insertion order, so with several bad fields the one reported can differ. The
// texts are copied; a caller that must leave no secrets behind has to wipe the source document
// itself.
template <class J>
std::expected<Credentials, std::string> read_impl(const J& v) {
  if (!v.is_object()) {
    return std::unexpected("invalid type: " + describe(v) +
                           ", expected internally tagged enum Credentials");
  }
  auto tag = v.find("broker");
  if (tag == v.end()) return std::unexpected(std::string("missing field `broker`"));
  if (!tag->is_string()) {
    return std::unexpected("invalid type: " + describe(*tag) + ", expected variant identifier");
  }
  const auto& key = tag->template get_ref<const std::string&>();
  const auto broker = broker_from_key(key);
  if (!broker) {
    return std::unexpected("unknown variant " + std::string("`") + key + "`, expected one of " +
                           std::string(kTagOrder));
  }
  const auto fields = credential_fields(*broker);
  Credentials out(*broker);
  std::vector<bool> seen(fields.size(), false);
  // Unknown names and wrong types are reported before missing fields.
  // {"broker":"zerodha","api_key":"k","pin":"1"} fails on the unknown field `pin`, although
  // `api_secret` is absent too.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& name = it.key();
    if (name == "broker") continue;
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) index = i;
    }
    if (index == fields.size()) {
      std::string expected;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        expected += (i ? ", `" : "`") + std::string(fields[i].name) + "`";
      }
      return std::unexpected("unknown field `" + name + "`, expected one of " + expected);
    }
    if (!it->is_string()) {
      return std::unexpected("invalid type: " + describe(*it) + ", expected a string");
    }
    out.set(name, it->template get_ref<const std::string&>());
    seen[index] = true;
  }
  // Walks the table, not the object, so the first absent field in declared order is named. A
  // present but empty text counts as seen.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
  }
  return out;
}

// Appends `text` as a JSON string literal without building a temporary copy.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::optional<Broker> broker_from_key(std::string_view key) noexcept {
  for (auto b : kBrokers) {
    if (broker_key(b) == key) return b;
  }
  return std::nullopt;
}

// The spans point at static tables, so they stay valid for the whole run.
std::span<const CredentialField> credential_fields(Broker broker) noexcept {
  switch (broker) {
    case Broker::Zerodha:
      return kZerodhaFields;
    case Broker::Kotak:
      return kKotakFields;
    case Broker::Dhan:
      return kDhanFields;
    case Broker::Fyers:
      return kFyersFields;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Credentials

Credentials::Credentials(Broker broker)
    : broker_(broker), values_(credential_fields(broker).size()) {}

// Reserving first keeps the vector from growing, which would move the texts and could leave short
// ones, stored inside the string objects, in a freed block.
Credentials::Credentials(const Credentials& other) : broker_(other.broker_) {
  values_.reserve(other.values_.size());
  for (const auto& v : other.values_) values_.emplace_back(v);
}

// Without the self check the wipe would destroy the very texts about to be copied. It comes before
// `clear`, which does not zero what it frees.
Credentials& Credentials::operator=(const Credentials& other) {
  if (this == &other) return *this;
  wipe();
  broker_ = other.broker_;
  values_.clear();
  values_.reserve(other.values_.size());
  for (const auto& v : other.values_) values_.emplace_back(v);
  return *this;
}

// Leaves the source with its broker but no values: its `get` then yields empty text and its `set`
// returns false.
Credentials::Credentials(Credentials&& other) noexcept
    : broker_(other.broker_), values_(std::move(other.values_)) {
  other.values_.clear();
}

Credentials& Credentials::operator=(Credentials&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  broker_ = other.broker_;
  values_ = std::move(other.values_);
  other.values_.clear();
  return *this;
}

Credentials::~Credentials() {
  wipe();
}

void Credentials::wipe() noexcept {
  for (auto& v : values_) foundation::crypto::wipe(v);
}

// The view points into this object and ends with the next change to the field or the set. The
// second loop bound covers a moved-from set, whose table still has entries but whose values are
// gone.
std::string_view Credentials::get(std::string_view name) const noexcept {
  const auto fields = credential_fields(broker_);
  for (std::size_t i = 0; i < fields.size() && i < values_.size(); ++i) {
    if (fields[i].name == name) return values_[i];
  }
  return {};
}

bool Credentials::set(std::string_view name, std::string_view value) {
  const auto fields = credential_fields(broker_);
  for (std::size_t i = 0; i < fields.size() && i < values_.size(); ++i) {
    if (fields[i].name != name) continue;
    // Wipe the old text before the new one may take a fresh allocation.
    foundation::crypto::wipe(values_[i]);
    std::string fresh(value);
    values_[i].swap(fresh);
    return true;
  }
  return false;
}

// Works by index, which holds only because equal brokers share one table. Saved {k1, s1} and new
// {k2, empty} give {k2, s1}. Blank means keep, so a saved value cannot be emptied this way.
void Credentials::fill_blanks_from(const Credentials& saved) {
  if (saved.broker_ != broker_) return;
  for (std::size_t i = 0; i < values_.size() && i < saved.values_.size(); ++i) {
    if (values_[i].empty()) values_[i].assign(saved.values_[i]);
  }
}

std::size_t Credentials::json_size_bound() const noexcept {
  std::size_t n = 32;
  for (const auto& f : credential_fields(broker_)) n += f.name.size() + 8;
  for (const auto& v : values_) n += 6 * v.size();
  return n;
}

void Credentials::append_json(std::string& out) const {
  out += "{\"broker\":";
  append_quoted(out, broker_key(broker_));
  const auto fields = credential_fields(broker_);
  for (std::size_t i = 0; i < fields.size() && i < values_.size(); ++i) {
    out.push_back(',');
    append_quoted(out, fields[i].name);
    out.push_back(':');
    append_quoted(out, values_[i]);
  }
  out.push_back('}');
}

std::expected<Credentials, std::string> read_credentials(const nlohmann::json& v) {
  return read_impl(v);
}

std::expected<Credentials, std::string> read_credentials(const nlohmann::ordered_json& v) {
  return read_impl(v);
}

// ---------------------------------------------------------------------------------------------
// Validation

bool contains_white_space(std::string_view text) noexcept {
  return broker_core::contracts::contains_white_space(text);
}

bool kotak_check_totp_secret(std::string_view secret) {
  return revud_iri_diradad::auth::kotak_check_totp_secret(secret).has_value();
}

// Stops at the first broken rule, so the order of the checks decides which sentence the user sees.
std::expected<void, std::string> validate_credentials(const Credentials& c) {
  switch (c.broker()) {
    case Broker::Zerodha:
      if (!plain_token(c.get("api_key")) || !plain_token(c.get("api_secret"))) {
        return std::unexpected(std::string("Enter a valid Kite API key and secret."));
      }
      return {};
    case Broker::Kotak: {
      if (!plain_token(c.get("consumer_key")) || !plain_token(c.get("ucc"))) {
        return std::unexpected(std::string("Enter your Kotak API access token and client code."));
      }
      const auto mobile = c.get("mobile_number");
      // The length includes the plus sign, so 8 to 15 digits pass; +12345678 is as short as it
      // gets. The size test must precede `mobile[0]`, since the text may be empty.
      if (mobile.size() < 9 || mobile.size() > 16 || mobile[0] != '+' ||
          !all_ascii_digits(mobile.substr(1))) {
        return std::unexpected(
            std::string("Enter your registered mobile number with country code, starting with +."));
      }
      const auto mpin = c.get("mpin");
      if (mpin.size() != 6 || !all_ascii_digits(mpin)) {
        return std::unexpected(std::string("Enter your six-digit Kotak MPIN."));
      }
      const auto totp = c.get("totp_secret");
      // The length is tested first, so the Base32 check gets at most 128 bytes from here.
      if (totp.size() > 128 || !kotak_check_totp_secret(totp)) {
        return std::unexpected(
            std::string("Enter a valid Kotak authenticator setup key in Base32."));
      }
      return {};
    }
    case Broker::Dhan:
      return dhan_validate_credentials(c.get("client_id"), c.get("pin"), c.get("totp_secret"));
    case Broker::Fyers:
      return fyers_backend::lib::fyers_validate_credentials(
          c.get("app_id"), c.get("app_secret"), c.get("client_id"), c.get("redirect_uri"));
  }
  // Every case above returns; this answers a value that matches none of them.
  return std::unexpected(std::string("Enter a valid Kite API key and secret."));
}

}  // namespace app
