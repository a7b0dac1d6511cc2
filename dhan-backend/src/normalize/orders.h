// dhan_backend::normalize orders: every Dhan order, from the REST API (camelCase keys) or the
// order-update socket (PascalCase keys and short codes), into the common order record, and the
// small readers of Dhan values the position normaliser and the rest of the back end share.
//
// The record holds only the keys it defines; an input key that is absent leaves its output key
// absent (no defaults). Where both spellings are present the REST one wins; a REST key holding
// null writes nothing, without looking at the other spelling.
//
// Thread safety: every function is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace dhan_backend::normalize {

// A string as it is; a number in its decimal form (2.0 gives "2.0"); anything else "".
[[nodiscard]] std::string dhan_json_text(const nlohmann::json& value);

// A whole quantity (foundation's json_whole_number). Error: "Invalid whole quantity in Dhan
// response".
[[nodiscard]] std::expected<std::int64_t, std::string> dhan_whole_quantity(
    const nlohmann::json& value);

// The common status of a Dhan status, upper-cased with the full Unicode mapping first:
// TRADED, FILLED, COMPLETE -> COMPLETE; CANCELED, CANCELLED -> CANCELLED; PENDING, CONFIRMED,
// PART_TRADED, PARTIALLY TRADED -> OPEN; TRANSIT -> VALIDATION PENDING; anything else the
// upper-cased text (REJECTED, EXPIRED, "").
[[nodiscard]] std::string dhan_order_status(std::string_view text);

// INTRADAY, I -> MIS; MARGIN, M -> NRML; C -> CNC; anything else unchanged (exact match).
[[nodiscard]] std::string dhan_product_code(std::string_view text);

// The common order record (a JSON object) of one Dhan order of the account `client_id`.
// Errors, in the order the checks run: "Dhan order ID missing" (not an object, empty, no order
// id); "Dhan order belongs to a different client account"; "Invalid whole quantity in Dhan
// response"; "Invalid Dhan security ID"; "Unsupported Dhan exchange segment"; "Unsupported Dhan
// segment".
// Every member of an order row the normaliser reads, REST and order-feed names alike: a row cut
// down to these normalises as the whole row does.
[[nodiscard]] std::span<const std::string_view> dhan_order_row_members();

[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_normalize_order(
    const nlohmann::json& order, std::string_view client_id);

// The same for `order` and `fallback` read as one object: a member of `order` before the one of
// that name in `fallback` (`order` not an object or empty, and `fallback` empty: "Dhan order ID
// missing"). `fallback` is given as its members (name and value) in ascending byte order of the
// names, as a request body's members are before its object is built: the record that object
// would give, without building it or copying one into the other.
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_normalize_order_over_members(
    const nlohmann::json& order,
    std::span<const std::pair<std::string_view, nlohmann::json>> fallback,
    std::string_view client_id);

}  // namespace dhan_backend::normalize
