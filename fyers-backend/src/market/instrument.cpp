/*
 * Turns catalog records into JSON text or values and back. Reading goes from catalog text to a
 * parsed array, then one element at a time through `Reading`, which checks each value's type and
 * range before storing it. The object and positional forms share that path, tied together by the
 * index into `kKeys`. The first bad record ends the whole read with its message, so a caller gets
 * a full catalog or an error.
 */
#include "fyers-backend/src/market/instrument.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/text_writer.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace fyers_backend::market {

namespace {

using Ordered = nlohmann::ordered_json;

// The order is part of the format: a key's index selects its case in `Reading::member` and its
// place in the positional form. Moving or adding a key means changing that switch and both
// writers, which spell the names out themselves.
constexpr std::array<std::string_view, 16> kKeys = {
    "token",  "security", "segment", "exchange", "symbol",   "underlying", "kind",       "expiry",
    "strike", "option",   "lot",     "tick",     "fy_token", "freeze",     "multiplier", "active"};

std::unexpected<std::string> fail(std::string_view what) {
  return std::unexpected("Invalid Fyers catalog record: " + std::string(what));
}

// Each member's reading; `v` is never null here unless the member allows it.
struct Reading {
  // Filled member by member, so it is half-built after a failure; the callers then return `error`
  // and drop it.
  Instrument out;
  std::string error;

  bool u32(const Ordered& v, std::uint32_t& to, std::string_view key) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      to = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return true;
    }
    return bad(key, "an unsigned 32-bit integer");
  }
  bool i64(const Ordered& v, std::int64_t& to, std::string_view key) {
    // Unsigned values come first because nlohmann's `is_number_integer` is true for them too, and
    // reading 9223372036854775808 straight into a signed integer would give a negative number.
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return bad(key, "a signed 64-bit integer");
      }
      to = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return true;
    }
    if (v.is_number_integer()) {
      to = v.get<std::int64_t>();
      return true;
    }
    return bad(key, "a signed 64-bit integer");
  }
  bool f64(const Ordered& v, double& to, std::string_view key) {
    // `is_number` accepts integers as well, so a strike written as 100 reads as 100.0.
    if (!v.is_number()) return bad(key, "a number");
    to = v.get<double>();
    return true;
  }
  bool text(const Ordered& v, std::string& to, std::string_view key) {
    if (!v.is_string()) return bad(key, "a string");
    to = v.get<std::string>();
    return true;
  }
  bool bad(std::string_view key, std::string_view kind) {
    error = "`" + std::string(key) + "` must be " + std::string(kind);
    return false;
  }

  // Member `index` of kKeys from `v`; `v` null means missing or null.
  bool member(std::size_t index, const Ordered* v) {
    // Works in two stages: the first switch settles the members that may be absent, and whatever
    // falls through is required.
    const std::string_view key = kKeys[index];
    const bool present = v != nullptr && !v->is_null();
    switch (index) {
      case 7:
        if (!present) return true;
        // The optional is engaged first so that the reader can write into it in place; when the
        // read fails, the whole record is discarded with it.
        out.expiry.emplace();
        return text(*v, *out.expiry, key);
      case 8:
        if (!present) return true;
        out.strike.emplace();
        return f64(*v, *out.strike, key);
      case 13:
        if (!present) return true;
        out.freeze.emplace();
        return i64(*v, *out.freeze, key);
      case 14:
        // Only a missing member keeps the default of 1.0. An explicit null goes on to `f64` and is
        // an error, unlike null for `expiry`, `strike` or `freeze`; `active` follows the same
        // rule.
        if (v == nullptr) return true;
        return f64(*v, out.multiplier, key);
      case 15:
        if (v == nullptr) return true;
        if (!v->is_boolean()) return bad(key, "true or false");
        out.active = v->get<bool>();
        return true;
      default:
        break;
    }
    // A required member that is present but null passes this test and fails in its typed reader,
    // so the message names the expected type instead of calling it missing.
    if (v == nullptr) {
      error = "missing `" + std::string(key) + "`";
      return false;
    }
    switch (index) {
      case 0:
        return u32(*v, out.token, key);
      case 1:
        return u32(*v, out.security, key);
      case 2:
        return text(*v, out.segment, key);
      case 3:
        return text(*v, out.exchange, key);
      case 4:
        return text(*v, out.symbol, key);
      case 5:
        return text(*v, out.underlying, key);
      case 6:
        return text(*v, out.kind, key);
      case 9:
        return text(*v, out.option, key);
      case 10:
        return i64(*v, out.lot, key);
      case 11:
        return f64(*v, out.tick, key);
      case 12:
        return text(*v, out.fy_token, key);
      default:
        return false;
    }
  }
};

}  // namespace

Ordered fyers_instrument_json(const Instrument& r) {
  // An ordered object keeps insertion order, so the sequence of these assignments is the order of
  // the members in the output.
  Ordered o = Ordered::object();
  o["token"] = r.token;
  o["security"] = r.security;
  o["segment"] = r.segment;
  o["exchange"] = r.exchange;
  o["symbol"] = r.symbol;
  o["underlying"] = r.underlying;
  o["kind"] = r.kind;
  o["expiry"] = r.expiry ? Ordered(*r.expiry) : Ordered(nullptr);
  // JSON has no infinity or NaN, so a non-finite strike becomes null just as an absent one does.
  o["strike"] = r.strike && std::isfinite(*r.strike) ? Ordered(*r.strike) : Ordered(nullptr);
  o["option"] = r.option;
  o["lot"] = r.lot;
  o["tick"] = std::isfinite(r.tick) ? Ordered(r.tick) : Ordered(nullptr);
  o["fy_token"] = r.fy_token;
  o["freeze"] = r.freeze ? Ordered(*r.freeze) : Ordered(nullptr);
  o["multiplier"] = std::isfinite(r.multiplier) ? Ordered(r.multiplier) : Ordered(nullptr);
  o["active"] = r.active;
  return o;
}

std::string fyers_catalog_json(std::span<const Instrument> records) {
  // Streamed member by member with the writer's own rules: a whole catalog is 150,000 records,
  // and building each record's JSON value first costs more than writing it.
  std::string out;
  // An estimate of 320 bytes a record plus the two brackets, to spare regrowth; longer records
  // still fit, as the string grows.
  out.reserve(records.size() * 320 + 2);
  foundation::json::TextWriter w(out);
  w.begin_array();
  for (const Instrument& r : records) {
    w.begin_object();
    w.key("token").integer(r.token);
    w.key("security").integer(r.security);
    w.key("segment").string(r.segment);
    w.key("exchange").string(r.exchange);
    w.key("symbol").string(r.symbol);
    w.key("underlying").string(r.underlying);
    w.key("kind").string(r.kind);
    // Each key must be followed by exactly one value, so both branches write one.
    w.key("expiry");
    if (r.expiry) {
      w.string(*r.expiry);
    } else {
      w.null();
    }
    w.key("strike").number(r.strike);
    w.key("option").string(r.option);
    w.key("lot").integer(r.lot);
    w.key("tick").number(r.tick);
    w.key("fy_token").string(r.fy_token);
    w.key("freeze");
    if (r.freeze) {
      w.integer(*r.freeze);
    } else {
      w.null();
    }
    w.key("multiplier").number(r.multiplier);
    w.key("active").boolean(r.active);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::expected<Instrument, std::string> fyers_read_instrument(const Ordered& value) {
  Reading r;
  if (value.is_array()) {
    if (value.size() != kKeys.size()) return fail("a positional record has 16 values");
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!r.member(i, &value[i])) return fail(r.error);
    }
    // The explicit move matters: `r.out` is a member, not a local variable, so a plain return
    // would copy its strings.
    return std::move(r.out);
  }
  if (!value.is_object()) return fail("not an object");
  // Starts as all null, which `member` takes as missing. The pointers refer into `value`, so
  // nothing is copied before the checks.
  std::array<const Ordered*, 16> found{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (it.key() != kKeys[i]) continue;
      // A reader that kept repeated members hands them on; a record never has one.
      if (found[i] != nullptr) return fail("repeated `" + it.key() + "`");
      found[i] = &it.value();
    }
  }
  // Runs in `kKeys` order rather than input order, so with several faults the one reported is the
  // earliest in that list.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!r.member(i, found[i])) return fail(r.error);
  }
  return std::move(r.out);
}

std::expected<std::vector<Instrument>, std::string> fyers_read_catalog(std::string_view text) {
  auto doc =
      foundation::json::parse_ordered(text, {.repeated = foundation::json::RepeatedMembers::Keep});
  if (!doc) return std::unexpected("Invalid Fyers catalog: " + doc.error().message);
  if (!doc->is_array()) return std::unexpected(std::string("Invalid Fyers catalog: not an array"));
  std::vector<Instrument> out;
  out.reserve(doc->size());
  for (const auto& element : *doc) {
    auto record = fyers_read_instrument(element);
    // The record reader's message already has its own prefix and passes through unchanged.
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

nlohmann::json fyers_spot_instrument_json(std::span<const Instrument> records) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : records) {
    if (r.segment != "IDX_I") continue;
    // A list made up of string-led pairs becomes a JSON object in nlohmann, not an array of
    // arrays.
    rows.push_back({{"instrumentId", r.token},
                    {"optionType", "SPOT"},
                    {"strike", "SPOT"},
                    {"underlying", r.underlying}});
  }
  return rows;
}

}  // namespace fyers_backend::market
