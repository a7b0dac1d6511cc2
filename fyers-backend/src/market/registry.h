// fyers_backend::market registry: the instrument identity registry, which keeps every Fyers
// instrument's 32-bit token the same across catalog loads and restarts.
//
// A token is the first four bytes (big-endian) of SHA-256("fyers:" + fy_token + ":" + symbol),
// 1 when those are zero; a new key whose token is taken probes upwards (4,294,967,295 wraps to
// 1). Every key once given a token keeps it while the file `instrument-identities.json` in the
// account folder exists: entries are only ever added.
//
// File: one compact JSON object, identity key ("<fy_token>:<symbol>") -> token, members in
// ascending byte order of the keys; replaced through `instrument-identities.pending`.
//
// Thread safety: pure functions, except `fyers_refresh_identity_registry`, which does blocking
// file work; the catalog loader holds its load lock around it, so two never overlap.
#pragma once

#include "foundation/src/fs/fs.h"
#include "fyers-backend/src/market/instrument.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace fyers_backend::market {

// Identity key -> token, in byte order of the keys.
using FyersIdentityRegistry = std::map<std::string, std::uint32_t>;

inline constexpr std::string_view kIdentityRegistryFile = "instrument-identities.json";

// The hash token of an instrument; never 0.
[[nodiscard]] std::uint32_t fyers_identity_token(std::string_view fy_token,
                                                 std::string_view symbol);

// Gives every record its token, in the order given (the loader's catalog order decides which of
// two colliding new keys keeps its hash token), and adds the new keys to `registry`. Error: "Fyers
// instrument identity registry is corrupt" when the registry holds a token 0 or a token twice;
// then neither the records nor the registry change.
[[nodiscard]] std::expected<void, std::string> fyers_assign_instrument_tokens(
    std::span<Instrument> records, FyersIdentityRegistry& registry);

// The registry of the file's bytes: a JSON object of string keys and integer values from 0 to
// 4,294,967,295 (a repeated key keeps its last value). Error: the reason, for any other text.
[[nodiscard]] std::expected<FyersIdentityRegistry, std::string> fyers_read_identity_map(
    std::string_view bytes);

// The file's text: compact, keys in byte order.
[[nodiscard]] std::string fyers_write_identity_map(const FyersIdentityRegistry& registry);

// The token step of a catalog load: reads `account_dir`/instrument-identities.json (a missing
// file is an empty registry), assigns the tokens of `records`, and writes the registry back
// through the side file. Errors: "Fyers instrument registry unavailable" (the file cannot be
// read), "Fyers instrument registry unreadable" (its bytes are no registry), the assignment's
// text, "Fyers identity registry serialization failed", "Fyers identity registry write failed"
// (the side file could not be written; the file is unchanged), "Fyers identity registry commit
// failed" (the rename, or the folder sync after it, failed). On every error the file holds
// either its old contents or the new ones, whole; the caller installs no catalog.
[[nodiscard]] std::expected<void, std::string> fyers_refresh_identity_registry(
    const std::filesystem::path& account_dir, std::span<Instrument> records,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace fyers_backend::market
