// app broker credentials: the broker an account belongs to, its credential set, the JSON form
// of that set and the one validation every set passes before it is saved or used.
//
// `Credentials` holds one broker's fields as texts in the broker's declared order:
//   zerodha: api_key, api_secret
//   kotak:   consumer_key, mobile_number, ucc, totp_secret, mpin
//   dhan:    client_id, pin, totp_secret
//   fyers:   app_id, app_secret, client_id, redirect_uri
// Every field's whole allocation is overwritten with zeros when the value is released or
// overwritten, on every path.
//
// JSON form: an object tagged by `broker` (the broker key), then the broker's fields. Reading is
// strict: every field required, no other key, every value a string; contents are not checked
// (validation does that). Errors read like the JSON reader's ("missing field `ucc`",
// "unknown field `pin`, expected one of ...", "unknown variant `x`, expected one of `fyers`,
// `dhan`, `zerodha`, `kotak`", "invalid type: integer `5`, expected a string").
//
// Thread safety: values are plain data; the functions are pure.
#pragma once

#include "dhan-backend/src/lib/settings.h"
#include "quennovar-backend/src/adapters/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

using Broker = quennovar_backend::adapters::BrokerKind;

// Every broker, in index order.
inline constexpr std::array<Broker, 4> kBrokers{Broker::Zerodha, Broker::Kotak, Broker::Dhan,
                                                Broker::Fyers};

// "zerodha", "kotak", "dhan", "fyers".
using quennovar_backend::adapters::broker_key;
// Exactly one of the four keys (case-sensitive); nothing otherwise.
[[nodiscard]] std::optional<Broker> broker_from_key(std::string_view key) noexcept;

struct CredentialField {
  std::string_view name;
  bool secret;  // never handed back to the page once saved
};

// The broker's fields in their declared order.
[[nodiscard]] std::span<const CredentialField> credential_fields(Broker broker) noexcept;

class Credentials {
 public:
  // Every field empty.
  explicit Credentials(Broker broker);
  Credentials(const Credentials& other);
  Credentials& operator=(const Credentials& other);
  Credentials(Credentials&& other) noexcept;
  Credentials& operator=(Credentials&& other) noexcept;
  ~Credentials();

  [[nodiscard]] Broker broker() const noexcept { return broker_; }
  // The field's text; empty for a name the broker does not have.
  [[nodiscard]] std::string_view get(std::string_view name) const noexcept;
  // Sets a field; false (nothing changed) for a name the broker does not have.
  bool set(std::string_view name, std::string_view value);
  // The texts in declared order.
  [[nodiscard]] std::span<const std::string> values() const noexcept { return values_; }

  // Every empty field takes the value of the same field of `saved` (same broker only).
  void fill_blanks_from(const Credentials& saved);

  // The compact JSON form appended to `out` (tag first, then the fields in order). `out` should
  // have room reserved (json_size_bound) so that no copy is left behind by a reallocation.
  void append_json(std::string& out) const;
  [[nodiscard]] std::size_t json_size_bound() const noexcept;

 private:
  void wipe() noexcept;
  Broker broker_;
  std::vector<std::string> values_;
};

// Reads the JSON form (see the top). Works on both object kinds the program holds.
[[nodiscard]] std::expected<Credentials, std::string> read_credentials(const nlohmann::json& v);
[[nodiscard]] std::expected<Credentials, std::string> read_credentials(
    const nlohmann::ordered_json& v);

// The first broken rule's sentence for the user, or success.
[[nodiscard]] std::expected<void, std::string> validate_credentials(const Credentials& c);

// The per-broker checks the validation uses (the broker back ends apply the same rules; the
// Fyers one is the back end's own, fyers_backend::lib::fyers_validate_credentials).
[[nodiscard]] bool kotak_check_totp_secret(std::string_view secret);
// The Dhan back end's own checks and texts.
using dhan_backend::lib::dhan_validate_credentials;

// True when the text holds a character with the Unicode White_Space property (text read as
// UTF-8; a byte that does not decode counts as no blank).
[[nodiscard]] bool contains_white_space(std::string_view text) noexcept;

}  // namespace app
