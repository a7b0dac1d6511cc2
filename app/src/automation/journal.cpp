#include "app/src/automation/journal.h"

#include "foundation/src/json/json.h"

#include <optional>
#include <utility>

namespace app::automation {

namespace {

namespace fj = foundation::json;
using ordered = nlohmann::ordered_json;

ordered quantities_value(const Quantities& q) {
  return ordered::array({q[0], q[1], q[2]});
}

ordered order_value(const Order& o) {
  ordered out = ordered::object();
  out["token"] = o.token;
  out["exchange"] = o.exchange;
  out["product"] = o.product;
  out["quantity"] = o.quantity;
  out["buy"] = o.buy;
  out["exit"] = o.exit;
  return out;
}

template <class T, class Fn>
ordered list_value(const std::vector<T>& list, Fn value_of) {
  ordered out = ordered::array();
  for (const auto& item : list) out.push_back(value_of(item));
  return out;
}

template <class T, class Fn>
ordered map_value(const std::map<std::string, T>& map, Fn value_of) {
  ordered out = ordered::object();
  for (const auto& [key, value] : map) out[key] = value_of(value);
  return out;
}

ordered leg_value(const Leg& leg) {
  ordered out = ordered::object();
  out["position_key"] = leg.position_key;
  out["lifecycle"] = quantities_value(leg.lifecycle);
  out["order"] = order_value(leg.order);
  out["average"] = leg.average;
  return out;
}

ordered effect_value(const Effect& effect) {
  struct Visit {
    ordered operator()(const Effect::Standard&) const { return "Standard"; }
    ordered operator()(const Effect::EntryHedges& e) const {
      ordered fields = ordered::object();
      fields["stop"] = e.stop;
      fields["target"] = e.target;
      ordered out = ordered::object();
      out["EntryHedges"] = std::move(fields);
      return out;
    }
    ordered operator()(const Effect::EntryMain& e) const {
      ordered fields = ordered::object();
      fields["stop"] = e.stop;
      fields["target"] = e.target;
      fields["hedges"] = list_value(e.hedges, leg_value);
      ordered out = ordered::object();
      out["EntryMain"] = std::move(fields);
      return out;
    }
    ordered operator()(const Effect::ExitMain&) const { return "ExitMain"; }
    ordered operator()(const Effect::ExitHedges&) const { return "ExitHedges"; }
    ordered operator()(const Effect::TrimHedges&) const { return "TrimHedges"; }
  };
  return std::visit(Visit{}, effect.value);
}

ordered plan_value(const Plan& plan) {
  ordered out = ordered::object();
  out["key"] = plan.key;
  out["orders"] = list_value(plan.orders, order_value);
  out["next"] = list_value(plan.next, order_value);
  out["expected"] = map_value(plan.expected, quantities_value);
  out["require_flat"] = list_value(plan.require_flat, order_value);
  out["effect"] = effect_value(plan.effect);
  return out;
}

ordered count_value(std::uint64_t n) {
  return ordered(n);
}

ordered submission_value(const Submission& s) {
  ordered pending = ordered::object();
  pending["ids"] = s.pending.ids;
  pending["unknown"] = s.pending.unknown;
  ordered out = ordered::object();
  out["entry_stopped"] = s.entry_stopped;
  out["pending"] = std::move(pending);
  out["plan"] = plan_value(s.plan);
  out["sources"] = map_value(s.sources, count_value);
  return out;
}

ordered cycle_value(const Cycle& c) {
  ordered out = ordered::object();
  out["main"] = list_value(c.main, leg_value);
  out["hedges"] = list_value(c.hedges, leg_value);
  out["stop"] = c.stop;
  out["target"] = c.target;
  out["total"] = c.total;
  out["slice_quantity"] = c.slice_quantity;
  out["force_exit"] = c.force_exit;
  out["entry_stopped"] = c.entry_stopped;
  return out;
}

ordered journal_value(const Journal& j) {
  ordered cycles = ordered::object();
  cycles["active"] = map_value(j.cycles.active, cycle_value);
  cycles["entries"] = map_value(j.cycles.entries, count_value);
  ordered out = ordered::object();
  out["settings"] = settings_value(j.settings);
  out["pending"] = j.pending ? submission_value(*j.pending) : ordered(nullptr);
  out["queued"] = j.queued ? plan_value(*j.queued) : ordered(nullptr);
  out["cycles"] = std::move(cycles);
  return out;
}

}  // namespace

std::string journal_text(const Journal& journal) {
  return fj::write(journal_value(journal));
}

std::expected<Journal, fj::DecodeError> read_journal(std::string_view text) {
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

std::expected<Order, DecodeError> Decoder<Order>::decode(const Value& v) {
  Order o;
  auto done =
      v.record({.name = "struct Order"}, required("token", o.token),
               required("exchange", o.exchange), required("product", o.product),
               required("quantity", o.quantity), required("buy", o.buy), required("exit", o.exit));
  if (!done) return std::unexpected(std::move(done.error()));
  return o;
}

std::expected<Leg, DecodeError> Decoder<Leg>::decode(const Value& v) {
  Leg leg;
  auto done = v.record({.name = "struct Leg"}, required("position_key", leg.position_key),
                       required("lifecycle", leg.lifecycle, &decode_quantities),
                       required("order", leg.order), required("average", leg.average));
  if (!done) return std::unexpected(std::move(done.error()));
  return leg;
}

std::expected<Effect, DecodeError> Decoder<Effect>::decode(const Value& v) {
  static constexpr std::string_view kNames[] = {"Standard", "EntryHedges", "EntryMain",
                                                "ExitMain", "ExitHedges",  "TrimHedges"};
  const auto index_of = [](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == name) return i;
    }
    return std::nullopt;
  };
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
    if (*i == 1 || *i == 2) return std::unexpected(v.invalid_type("struct variant"));
    return unit(*i);
  }
  if (v.kind() != Value::Kind::Object) return std::unexpected(v.invalid_type("enum Effect"));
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
  if (!fields.is_null()) return std::unexpected(fields.invalid_type("unit variant"));
  return unit(*i);
}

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

std::expected<Pending, DecodeError> Decoder<Pending>::decode(const Value& v) {
  Pending p;
  auto done =
      v.record({.name = "struct Pending"}, required("ids", p.ids), required("unknown", p.unknown));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

std::expected<Submission, DecodeError> Decoder<Submission>::decode(const Value& v) {
  Submission s;
  auto done = v.record({.name = "struct Submission"}, defaulted("entry_stopped", s.entry_stopped),
                       required("pending", s.pending), required("plan", s.plan),
                       defaulted("sources", s.sources, &decode_map_keep_last<std::uint64_t>));
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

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
  auto done = v.record({.name = "struct Journal"}, required("settings", j.settings), pending,
                       optional("queued", j.queued), defaulted("cycles", j.cycles));
  if (!done) return std::unexpected(std::move(done.error()));
  return j;
}

}  // namespace foundation::json
