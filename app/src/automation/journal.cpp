/*
 * Turns a Journal into its JSON text and back. On the way out, journal_text passes one TextWriter
 * down through the write_* helpers, each appending its own record. On the way in, read_journal
 * checks the size and starts Decoder<Journal>, whose fields call the decoders of the nested
 * records; the first error is handed up unchanged through every level. Writers and decoders must
 * agree on key names and on field order: the names because a required key that isn't found refuses
 * the document, the order because a record may also be read as an array by position.
 */
#include "app/src/automation/journal.h"

#include "foundation/src/json/json.h"

#include <optional>
#include <utility>

namespace app::automation {

namespace {

namespace fj = foundation::json;

// Written without keys, so the order net, bought, sold is all that tells the numbers apart.
void write_quantities(fj::TextWriter& w, const Quantities& q) {
  w.begin_array().integer(q[0]).integer(q[1]).integer(q[2]).end_array();
}

// Decoder<Order> requires all six keys, so leaving one out here would make any journal that holds
// an order unreadable.
void write_order(fj::TextWriter& w, const Order& o) {
  w.begin_object();
  w.key("token").integer(o.token);
  w.key("exchange").string(o.exchange);
  w.key("product").string(o.product);
  w.key("quantity").integer(o.quantity);
  w.key("buy").boolean(o.buy);
  w.key("exit").boolean(o.exit);
  w.end_object();
}

// Gives counts the same shape as the other write_* helpers, so that write_object can take it as
// the value writer of a map.
void write_count(fj::TextWriter& w, std::uint64_t n) {
  w.integer(n);
}

void write_leg(fj::TextWriter& w, const Leg& leg) {
  w.begin_object().key("position_key").string(leg.position_key).key("lifecycle");
  write_quantities(w, leg.lifecycle);
  w.key("order");
  write_order(w, leg.order);
  w.key("average").number(leg.average).end_object();
}

// Picks the form by the variant held: a bare name for those without fields, a one-key object for
// the two with fields. The visitor needs an overload for each alternative, so a new variant does
// not compile until it is given one here. Its name must then also be added to `kNames` in
// Decoder<Effect>.
void write_effect(fj::TextWriter& w, const Effect& effect) {
  struct Visit {
    fj::TextWriter& w;
    void operator()(const Effect::Standard&) const { w.string("Standard"); }
    void operator()(const Effect::EntryHedges& e) const {
      w.begin_object().key("EntryHedges").begin_object();
      w.key("stop").number(e.stop).key("target").number(e.target);
      w.end_object().end_object();
    }
    void operator()(const Effect::EntryMain& e) const {
      w.begin_object().key("EntryMain").begin_object();
      w.key("stop").number(e.stop).key("target").number(e.target).key("hedges");
      fj::write_array(w, e.hedges, write_leg);
      w.end_object().end_object();
    }
    void operator()(const Effect::ExitMain&) const { w.string("ExitMain"); }
    void operator()(const Effect::ExitHedges&) const { w.string("ExitHedges"); }
    void operator()(const Effect::TrimHedges&) const { w.string("TrimHedges"); }
  };
  std::visit(Visit{w}, effect.value);
}

// Used both for the plan inside a submission and for the queued one. The map `expected` comes out
// in ascending key order, so equal plans give equal text.
void write_plan(fj::TextWriter& w, const Plan& plan) {
  w.begin_object().key("key").string(plan.key).key("orders");
  fj::write_array(w, plan.orders, write_order);
  w.key("next");
  fj::write_array(w, plan.next, write_order);
  w.key("expected");
  fj::write_object(w, plan.expected, write_quantities);
  w.key("require_flat");
  fj::write_array(w, plan.require_flat, write_order);
  w.key("effect");
  write_effect(w, plan.effect);
  w.end_object();
}

// `pending` is written in place rather than by a helper; its keys `ids` and `unknown` must stay in
// step with Decoder<Pending>.
void write_submission(fj::TextWriter& w, const Submission& s) {
  w.begin_object().key("entry_stopped").boolean(s.entry_stopped);
  w.key("pending").begin_object().key("ids").begin_array();
  for (const auto& id : s.pending.ids) w.string(id);
  w.end_array().key("unknown").boolean(s.pending.unknown).end_object();
  w.key("plan");
  write_plan(w, s.plan);
  w.key("sources");
  fj::write_object(w, s.sources, write_count);
  w.end_object();
}

// Every field is written even when it holds its default, so the text doesn't depend on the
// defaults the decoder would fill in.
void write_cycle(fj::TextWriter& w, const Cycle& c) {
  w.begin_object().key("main");
  fj::write_array(w, c.main, write_leg);
  w.key("hedges");
  fj::write_array(w, c.hedges, write_leg);
  w.key("stop").number(c.stop);
  w.key("target").number(c.target);
  w.key("total").integer(c.total);
  w.key("slice_quantity").integer(c.slice_quantity);
  w.key("force_exit").boolean(c.force_exit);
  w.key("entry_stopped").boolean(c.entry_stopped);
  w.end_object();
}

}  // namespace

std::string journal_text(const Journal& j) {
  std::string text;
  fj::TextWriter w(text);
  w.begin_object().key("settings");
  write_settings(w, j.settings);
  w.key("pending");
  // An absent submission is written as null rather than left out, which keeps the set of top-level
  // keys the same for every journal.
  if (j.pending) {
    write_submission(w, *j.pending);
  } else {
    w.null();
  }
  w.key("queued");
  if (j.queued) {
    write_plan(w, *j.queued);
  } else {
    w.null();
  }
  w.key("cycles").begin_object().key("active");
  fj::write_object(w, j.cycles.active, write_cycle);
  w.key("entries");
  fj::write_object(w, j.cycles.entries, write_count);
  w.end_object().end_object();
  return text;
}

std::expected<Journal, fj::DecodeError> read_journal(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse. A text of exactly 16 * 1024 *
  // 1024 = 16777216 bytes still passes.
  if (text.size() > kMaxJournalBytes) {
    fj::DecodeError e;
    e.message = "document of " + std::to_string(text.size()) + " bytes is over the limit of " +
                std::to_string(kMaxJournalBytes) + " bytes";
    return std::unexpected(std::move(e));
  }
  return fj::decode<Journal>(text, kDocumentParsing);
}

}  // namespace app::automation

namespace foundation::json {

using app::automation::Cycle;
using app::automation::Cycles;
using app::automation::Effect;
using app::automation::Journal;
using app::automation::Leg;
using app::automation::Order;
using app::automation::Pending;
using app::automation::Plan;
using app::automation::Quantities;
using app::automation::Submission;

namespace {

// Exactly three integers: [net, bought, sold].
std::expected<Quantities, DecodeError> decode_quantities(const Value& v) {
  constexpr std::string_view kExpected = "an array of three i64";
  if (v.kind() != Value::Kind::Array) return std::unexpected(v.invalid_type(kExpected));
  // The length is settled before any element is read, so the loop below can index 0 to 2. Both
  // [1,2] and [1,2,3,4] are refused rather than padded or cut.
  if (v.size() != 3) {
    return std::unexpected(v.custom("invalid length " + std::to_string(v.size()) + ", expected " +
                                    std::string(kExpected)));
  }
  Quantities q{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = v.element(i).as<std::int64_t>();
    if (!n) return std::unexpected(std::move(n.error()));
    q[i] = *n;
  }
  return q;
}

}  // namespace

// The record call fills `o` through references. When a field fails, the partly filled order is
// dropped and only the error is returned. All six fields are required, so the defaults in the
// struct never stand in for a missing key.
std::expected<Order, DecodeError> Decoder<Order>::decode(const Value& v) {
  Order o;
  auto done =
      v.record({.name = "struct Order"}, required("token", o.token),
               required("exchange", o.exchange), required("product", o.product),
               required("quantity", o.quantity), required("buy", o.buy), required("exit", o.exit));
  if (!done) return std::unexpected(std::move(done.error()));
  return o;
}

// `lifecycle` names its decoder explicitly, so the exact length of three is enforced. `order` goes
// through Decoder<Order>, whose error becomes this one's.
std::expected<Leg, DecodeError> Decoder<Leg>::decode(const Value& v) {
  Leg leg;
  auto done = v.record({.name = "struct Leg"}, required("position_key", leg.position_key),
                       required("lifecycle", leg.lifecycle, &decode_quantities),
                       required("order", leg.order), required("average", leg.average));
  if (!done) return std::unexpected(std::move(done.error()));
  return leg;
}

// Accepts a bare name or an object with a single key. "ExitMain" is found at index 3 and goes
// through `unit`; {"EntryHedges":{"stop":12.5,"target":30}} is found at index 1 and has its fields
// read as a record.
std::expected<Effect, DecodeError> Decoder<Effect>::decode(const Value& v) {
  // The positions matter: 1 and 2 are tested by number below, and `unit` maps 3 to 5. Reordering
  // the names without changing those numbers would decode a name into the wrong variant.
  static constexpr std::string_view kNames[] = {"Standard", "EntryHedges", "EntryMain",
                                                "ExitMain", "ExitHedges",  "TrimHedges"};
  const auto index_of = [](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == name) return i;
    }
    return std::nullopt;
  };
  // The default case stands for index 0 only, since both callers deal with 1 and 2 before they get
  // here.
  const auto unit = [](std::size_t i) -> Effect {
    switch (i) {
      case 3:
        return {Effect::ExitMain{}};
      case 4:
        return {Effect::ExitHedges{}};
      case 5:
        return {Effect::TrimHedges{}};
      default:
        return {Effect::Standard{}};
    }
  };
  if (v.kind() == Value::Kind::String) {
    const auto i = index_of(v.string());
    if (!i) return std::unexpected(v.unknown_variant(v.string(), kNames));
    // These two variants carry stop and target values, which a bare name can't supply.
    if (*i == 1 || *i == 2) return std::unexpected(v.invalid_type("struct variant"));
    return unit(*i);
  }
  if (v.kind() != Value::Kind::Object) return std::unexpected(v.invalid_type("enum Effect"));
  // Also turns away the empty object, so key(0) and member(0) below exist.
  if (v.size() != 1) return std::unexpected(v.invalid_value("map with a single key"));
  const auto i = index_of(v.key(0));
  if (!i) return std::unexpected(v.unknown_variant(v.key(0), kNames));
  const Value fields = v.member(0);
  if (*i == 1) {
    Effect::EntryHedges e;
    auto done = fields.record({.name = "struct variant EntryHedges"}, required("stop", e.stop),
                              required("target", e.target));
    if (!done) return std::unexpected(std::move(done.error()));
    return Effect{e};
  }
  if (*i == 2) {
    Effect::EntryMain e;
    auto done = fields.record({.name = "struct variant EntryMain"}, required("stop", e.stop),
                              required("target", e.target), required("hedges", e.hedges));
    if (!done) return std::unexpected(std::move(done.error()));
    return Effect{std::move(e)};
  }
  // A variant without fields may be written as an object only with a null value: {"ExitMain":null}
  // is read, {"ExitMain":{}} is refused.
  if (!fields.is_null()) return std::unexpected(fields.invalid_type("unit variant"));
  return unit(*i);
}

// Without `require_flat` the list is empty, and without `effect` the plan is Standard, the
// variant's first alternative. The other four fields must be present, though `next` may be an
// empty array.
std::expected<Plan, DecodeError> Decoder<Plan>::decode(const Value& v) {
  Plan p;
  auto done = v.record(
      {.name = "struct Plan"}, required("key", p.key), required("orders", p.orders),
      required("next", p.next),
      required("expected", p.expected, &decode_map_keep_last<Quantities, &decode_quantities>),
      defaulted("require_flat", p.require_flat), defaulted("effect", p.effect));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// A missing `unknown` is refused; it doesn't quietly become the struct's default of true.
std::expected<Pending, DecodeError> Decoder<Pending>::decode(const Value& v) {
  Pending p;
  auto done =
      v.record({.name = "struct Pending"}, required("ids", p.ids), required("unknown", p.unknown));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// `entry_stopped` may be missing from an object, but in the array form it still takes the first
// place because `pending` and `plan` after it are required. `sources` is last and may be left off
// there.
std::expected<Submission, DecodeError> Decoder<Submission>::decode(const Value& v) {
  Submission s;
  auto done = v.record({.name = "struct Submission"}, defaulted("entry_stopped", s.entry_stopped),
                       required("pending", s.pending), required("plan", s.plan),
                       defaulted("sources", s.sources, &decode_map_keep_last<std::uint64_t>));
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

// The legs and both premium limits are required, while the last four fields have defaults.
// {"main":[],"hedges":[],"stop":0,"target":0} thus gives a cycle with total 0, slice quantity 0
// and both flags false.
std::expected<Cycle, DecodeError> Decoder<Cycle>::decode(const Value& v) {
  Cycle c;
  auto done =
      v.record({.name = "struct Cycle"}, required("main", c.main), required("hedges", c.hedges),
               required("stop", c.stop), required("target", c.target), defaulted("total", c.total),
               defaulted("slice_quantity", c.slice_quantity), defaulted("force_exit", c.force_exit),
               defaulted("entry_stopped", c.entry_stopped));
  if (!done) return std::unexpected(std::move(done.error()));
  return c;
}

// A journal may leave `cycles` out altogether, but once the object is there both maps are
// required: {} is refused, while {"active":{},"entries":{}} is read.
std::expected<Cycles, DecodeError> Decoder<Cycles>::decode(const Value& v) {
  Cycles c;
  auto done = v.record({.name = "struct Cycles"},
                       required("active", c.active, &decode_map_keep_last<Cycle>),
                       required("entries", c.entries, &decode_map_keep_last<std::uint64_t>));
  if (!done) return std::unexpected(std::move(done.error()));
  return c;
}

std::expected<Journal, DecodeError> Decoder<Journal>::decode(const Value& v) {
  Journal j;
  // In the array form `pending` has a place of its own that must be filled (null for none).
  const FieldSpec pending = v.kind() == Value::Kind::Array ? required("pending", j.pending)
                                                           : optional("pending", j.pending);
  // In the object form `settings` alone is enough. In the array form [settings] is refused for
  // want of `pending`, while [settings,null] is read with nothing queued and no cycles.
  auto done = v.record({.name = "struct Journal"}, required("settings", j.settings), pending,
                       optional("queued", j.queued), defaulted("cycles", j.cycles));
  if (!done) return std::unexpected(std::move(done.error()));
  return j;
}

}  // namespace foundation::json
