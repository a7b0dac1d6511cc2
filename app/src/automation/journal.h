// app::automation journal: the automation document of one broker account (its rule settings,
// the one submission in flight, the continuation queued behind it and the straddle cycles), and
// the engine's working records of plans and orders.
//
// The text is one compact JSON value; every record is an object whose keys stand in declared
// order (the order of the fields below). Reading follows the rules of settings.h: unknown keys
// are skipped whatever their value; a field given twice is refused; a missing field takes its
// default where it has one and is refused otherwise; a record may also be an array of its field
// values in declared order, which may end early only where every remaining field has a default
// (in that form `Journal::pending` is required, though it may be null) and may not be longer;
// integers accept only JSON integers within their range (u32, i64, u64), floats any JSON number,
// and text is never read as a number; a map is an object whose later entry wins when a key
// repeats; the three-number arrays hold exactly three integers. The text must be one value with
// nothing but blanks after it, at most kMaxJournalBytes long and nested less than
// foundation::json::kMaxDepth deep. Reading is all or nothing: the first fault refuses the whole
// document, its message naming the record being read ("struct Journal", "struct Submission",
// "struct Plan", "struct Order", "struct Pending", "struct Cycles", "struct Cycle", "struct Leg",
// and those of settings.h).
//
// Writers store finite floats only (the writer writes a non-finite float as null, which the
// reader refuses).
//
// Thread safety: plain values with copy semantics and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/automation/settings.h"
#include "foundation/src/json/decode.h"

namespace app::automation {

// The largest document text read: far above any user's rules, small enough to read whole.
inline constexpr std::size_t kMaxJournalBytes = 16 * 1024 * 1024;

// One planned order. Two orders are equal when all six fields are.
struct Order {
  std::uint32_t token = 0;  // instrument token
  std::string exchange;     // as the broker position reports it (NFO, nse_fo)
  std::string product;      // MIS, CNC, NRML
  std::int64_t quantity = 0;
  bool buy = false;
  bool exit = false;  // closes an existing position
  friend bool operator==(const Order&, const Order&) = default;
};

// Net, bought and sold quantity of a broker position, in that order.
using Quantities = std::array<std::int64_t, 3>;

// A position a straddle cycle owns.
struct Leg {
  std::string position_key;
  Quantities lifecycle{};  // the position when the leg was last reconciled with it
  Order order;             // quantity: the total owned through this leg
  double average = 0.0;    // quantity-weighted average fill price
  friend bool operator==(const Leg&, const Leg&) = default;
};

// What a straddle cycle does when a plan's orders finish. Written as the variant's name, or for
// the two variants with fields as {"EntryHedges": {...}} and {"EntryMain": {...}}.
struct Effect {
  struct Standard {
    friend bool operator==(const Standard&, const Standard&) = default;
  };
  struct EntryHedges {
    double stop = 0.0;
    double target = 0.0;
    friend bool operator==(const EntryHedges&, const EntryHedges&) = default;
  };
  struct EntryMain {
    double stop = 0.0;
    double target = 0.0;
    std::vector<Leg> hedges;  // hedge legs already owned for this cycle
    friend bool operator==(const EntryMain&, const EntryMain&) = default;
  };
  struct ExitMain {
    friend bool operator==(const ExitMain&, const ExitMain&) = default;
  };
  struct ExitHedges {
    friend bool operator==(const ExitHedges&, const ExitHedges&) = default;
  };
  struct TrimHedges {
    friend bool operator==(const TrimHedges&, const TrimHedges&) = default;
  };
  std::variant<Standard, EntryHedges, EntryMain, ExitMain, ExitHedges, TrimHedges> value;
  friend bool operator==(const Effect&, const Effect&) = default;
};

// What one rule decided to do.
struct Plan {
  std::string key;  // trigger key of the rule that made the plan
  std::vector<Order> orders;
  std::vector<Order> next;                     // the second step; empty for a one-step plan
  std::map<std::string, Quantities> expected;  // by position key, when the plan was made
  std::vector<Order> require_flat;             // instruments that must hold no position
  Effect effect;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// The broker side of a submission. A new submission starts with no ids and `unknown` true.
struct Pending {
  std::vector<std::string> ids;  // accepted broker order ids, in batch-result order
  bool unknown = true;           // the broker side may hold orders not known here
  friend bool operator==(const Pending&, const Pending&) = default;
};

// One plan on its way to the broker.
struct Submission {
  bool entry_stopped = false;
  Pending pending;
  Plan plan;
  // Broker order id to the index, within plan.orders, of the planned order it came from.
  std::map<std::string, std::uint64_t> sources;
  friend bool operator==(const Submission&, const Submission&) = default;
};

// One straddle cycle.
struct Cycle {
  std::vector<Leg> main;
  std::vector<Leg> hedges;
  double stop = 0.0;    // premium points; 0 or less: none
  double target = 0.0;  // premium points; 0 or less: none
  std::int64_t total = 0;
  std::int64_t slice_quantity = 0;
  bool force_exit = false;
  bool entry_stopped = false;
  friend bool operator==(const Cycle&, const Cycle&) = default;
};

struct Cycles {
  std::map<std::string, Cycle> active;           // by "straddleRules:<uniqueId>"
  std::map<std::string, std::uint64_t> entries;  // cycle count, same keys
  friend bool operator==(const Cycles&, const Cycles&) = default;
};

// The whole document. A default-constructed Journal is the empty journal.
struct Journal {
  Settings settings;
  std::optional<Submission> pending;  // never more than one in flight
  std::optional<Plan> queued;         // the continuation
  Cycles cycles;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// The compact text of `journal`, keys in declared order, map entries in ascending key order.
[[nodiscard]] std::string journal_text(const Journal& journal);

// Reads a document text. Errors: the first fault (see the top); a text longer than
// kMaxJournalBytes is refused before it is parsed.
[[nodiscard]] std::expected<Journal, foundation::json::DecodeError> read_journal(
    std::string_view text);

}  // namespace app::automation

#define HZ_AUTOMATION_DECODER(T)                                 \
  template <>                                                    \
  struct foundation::json::Decoder<T> {                          \
    static std::expected<T, DecodeError> decode(const Value& v); \
  }

HZ_AUTOMATION_DECODER(app::automation::Order);
HZ_AUTOMATION_DECODER(app::automation::Leg);
HZ_AUTOMATION_DECODER(app::automation::Effect);
HZ_AUTOMATION_DECODER(app::automation::Plan);
HZ_AUTOMATION_DECODER(app::automation::Pending);
HZ_AUTOMATION_DECODER(app::automation::Submission);
HZ_AUTOMATION_DECODER(app::automation::Cycle);
HZ_AUTOMATION_DECODER(app::automation::Cycles);
HZ_AUTOMATION_DECODER(app::automation::Journal);

#undef HZ_AUTOMATION_DECODER
