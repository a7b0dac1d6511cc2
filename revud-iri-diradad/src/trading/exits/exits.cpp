/*
 * Closes positions with market orders and keeps the bookkeeping that limits how much may still be
 * exited. Room is the live position less the working orders in the book and less the placements
 * recorded in the registry. Settling drops a placement once the book shows its order, so the same
 * exit is not subtracted twice. kotak_exit_positions first refuses items it can judge locally,
 * then takes the registry mutex, reads one view, and sizes, places and records the items in turn.
 * Batches feed the same registry through kotak_record_exit_placements, so keys must be written
 * identically on both paths.
 */
#include "revud-iri-diradad/src/trading/exits/exits.h"

#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/batch/batch.h"
#include "revud-iri-diradad/src/trading/batch/execute.h"
#include "revud-iri-diradad/src/trading/batch/prepare.h"
#include "revud-iri-diradad/src/trading/orders/enums.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

namespace revud_iri_diradad::trading::exits {

namespace rt = foundation::runtime;
using nlohmann::json;
using orders::kotak_enum_text;

namespace {

// Serves both as the ceiling of saturating sums and as the answer for an open exit of unreadable
// size. Either way the room computed from it is zero.
constexpr std::uint64_t kMaxQuantity = std::numeric_limits<std::uint64_t>::max();

// Compares against the space left because a + b could wrap. A wrapped total would look small and
// open room that does not exist.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxQuantity - a ? kMaxQuantity : a + b;
}

bool text_equals(const json& order, std::string_view name, std::string_view expected) {
  auto it = order.find(name);
  return it != order.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A JSON integer that is not negative, as unsigned; none for any other value.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and those
  // above the signed maximum would be misread as negative. Floating-point numbers give none, even
  // 2.0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> decimal_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is rejected and not read as zero.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // next digit of 5 just reaches the maximum and is accepted, while 6 is refused.
    if (value > (kMaxQuantity - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

json item_failure(const routes::ExitPositionItem& item, std::string error) {
  return {
      {"success", false}, {"instrument_token", item.instrument_token}, {"error", std::move(error)}};
}

// Adding one before negating keeps the step in signed range: -5 becomes 4, then 5.
std::uint64_t magnitude(std::int64_t n) {
  // The most negative quantity has no signed opposite.
  return n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
}

// Zero would come out as a buy, so the caller must refuse flat items first, as
// kotak_exit_positions does.
orders::TransactionType closing_side(const routes::ExitPositionItem& item) {
  return item.net_quantity > 0 ? orders::TransactionType::Sell : orders::TransactionType::Buy;
}

// The key of the exit that closes `item` as the client sees it.
KotakExitLegKey square_off_key(const routes::ExitPositionItem& item) {
  // The side follows the quantity the client sent, not the live one. If the position has since
  // flipped, kotak_exit_room finds that this side no longer closes it and refuses. The four texts
  // must match those of kotak_exit_leg_key, or batch placements on the same position would not be
  // counted.
  return KotakExitLegKey{
      std::string(kotak_enum_text(item.exchange_segment)), item.instrument_token,
      std::string(kotak_enum_text(item.product_type)),
      closing_side(item) == orders::TransactionType::Sell ? std::string("S") : std::string("B")};
}

// The market order that closes `item`, with the registry's trading symbol; its quantity is set
// once the live room is known.
std::expected<orders::KotakPlacePayload, KotakError> square_off_payload(
    const routes::ExitPositionItem& item, const market::registry::InstrumentRegistry* registry) {
  batch::PreparedLeg leg;
  leg.instrument_token = item.instrument_token;
  leg.exchange_segment = item.exchange_segment;
  leg.product = item.product_type;
  leg.order_type = orders::OrderType::Market;
  leg.side = closing_side(item);
  leg.validity = "DAY";
  leg.price = 0.0;
  // A missing registry gives the same text as an instrument the registry does not contain.
  if (registry == nullptr) {
    return std::unexpected(KotakError::kotak(
        "instrument not found in registry: " + std::string(kotak_enum_text(item.exchange_segment)) +
        "/" + item.instrument_token));
  }
  return batch::kotak_place_payload_from_leg(leg, *registry);
}

// The first row of the key's segment, token (written in decimal) and product.
const market::routes::PositionRow* position_of(const std::vector<market::routes::PositionRow>& rows,
                                               const KotakExitLegKey& key) {
  // Tokens are compared as text, so a key token with a leading zero does not match the row's
  // number.
  for (const auto& row : rows) {
    if (row.exchange_segment == key.segment && row.product_type == key.product &&
        std::to_string(row.exchange_instrument_id) == key.instrument_token) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

KotakExitLegKey kotak_exit_leg_key(const routes::PlaceOrderRouteRequest& leg) {
  return KotakExitLegKey{
      std::string(kotak_enum_text(leg.exchange_segment)), leg.instrument_token,
      std::string(kotak_enum_text(leg.product_type)),
      leg.transaction_type == orders::TransactionType::Sell ? std::string("S") : std::string("B")};
}

bool kotak_order_matches_exit_key(const KotakExitLegKey& key, const json& order) {
  if (!order.is_object()) return false;
  if (!text_equals(order, "exSeg", key.segment) || !text_equals(order, "prod", key.product) ||
      !text_equals(order, "trnsTp", key.side)) {
    return false;
  }
  auto tok = order.find("tok");
  if (tok == order.end()) return false;
  if (tok->is_string()) return tok->get_ref<const std::string&>() == key.instrument_token;
  // A numeric token is compared through its decimal text, so 123 matches the key "123" but not
  // "0123".
  const auto number = non_negative_integer(*tok);
  return number && std::to_string(*number) == key.instrument_token;
}

std::optional<std::uint64_t> kotak_order_u64_field(const json& order, std::string_view name) {
  if (!order.is_object()) return std::nullopt;
  auto it = order.find(name);
  if (it == order.end()) return std::nullopt;
  if (it->is_string()) return decimal_digits(it->get_ref<const std::string&>());
  return non_negative_integer(*it);
}

std::uint64_t kotak_working_exit_quantity(std::span<const json> orders, const KotakExitLegKey& key,
                                          std::uint64_t start) {
  std::uint64_t total = start;
  for (const auto& order : orders) {
    // Terminal orders are skipped: what they filled is already part of the position, and the rest
    // can no longer fill.
    if (!kotak_order_matches_exit_key(key, order) || orders::kotak_order_is_terminal(order)) {
      continue;
    }
    const auto qty = kotak_order_u64_field(order, "qty");
    std::optional<std::uint64_t> unfilled;
    if (qty) {
      const auto filled = kotak_order_u64_field(order, "fldQty");
      // A qty of 100 with 40 filled leaves 60, and with 120 filled leaves 0 instead of wrapping.
      // If the filled count is unreadable, the full 100 is counted, which errs towards less room.
      unfilled = filled ? (*filled > *qty ? 0 : *qty - *filled) : *qty;
    } else {
      unfilled = kotak_order_u64_field(order, "unFldSz");
    }
    // An open exit whose size cannot be read could be any size: nothing is left to exit.
    if (!unfilled) return kMaxQuantity;
    total = saturating_add(total, *unfilled);
  }
  return total;
}

void kotak_prune_exit_registry(std::vector<KotakExitPlacement>& placements,
                               std::span<const json> orders) {
  // The views point into the strings held by orders, so the set must not outlive that span.
  std::unordered_set<std::string_view> listed;
  listed.reserve(orders.size());
  for (const auto& order : orders) {
    if (!order.is_object()) continue;
    auto number = order.find("nOrdNo");
    if (number != order.end() && number->is_string()) {
      listed.insert(number->get_ref<const std::string&>());
    }
  }
  std::erase_if(placements, [&](const KotakExitPlacement& p) {
    return p.order_id && listed.contains(std::string_view(*p.order_id));
  });
}

void kotak_settle_exit_registry(KotakExitRegistry& registry, std::span<const json> orders) {
  // Pruning drops placements whose number the book shows, but their numbers stay in order_ids.
  // That keeps the loop below from assigning those same orders to an unnumbered placement.
  kotak_prune_exit_registry(registry.placements, orders);
  for (const auto& order : orders) {
    if (!order.is_object()) continue;
    auto number = order.find("nOrdNo");
    if (number == order.end() || !number->is_string()) continue;
    const auto& text = number->get_ref<const std::string&>();
    // An order seen in an earlier read, or already tied to a recorded exit, cannot stand for an
    // unnumbered placement. Without this test an old order on the same key would cancel a
    // placement that is still unaccounted for.
    if (registry.listed.contains(text) || registry.order_ids.contains(text)) continue;
    // Placements are appended as they are recorded, so the first match is the oldest.
    auto unknown = std::find_if(registry.placements.begin(), registry.placements.end(),
                                [&](const KotakExitPlacement& p) {
                                  return !p.order_id && kotak_order_matches_exit_key(p.key, order);
                                });
    if (unknown == registry.placements.end()) continue;
    // The book now shows this exit itself: as working, or in the position once final.
    registry.order_ids.insert(text);
    // One order settles at most one placement. With two unnumbered exits on a key and one new
    // order, the second placement keeps reducing the room until another new number appears.
    registry.placements.erase(unknown);
  }
  // Runs after the matching, which needs to compare with earlier reads only. If these numbers were
  // added first, each order would look already listed and no unnumbered placement could settle.
  for (const auto& order : orders) {
    if (!order.is_object()) continue;
    auto number = order.find("nOrdNo");
    if (number != order.end() && number->is_string()) {
      registry.listed.insert(number->get<std::string>());
    }
  }
}

void kotak_clear_unknown_exits(KotakExitRegistry& registry, std::uint64_t sequence) {
  // With sequence 5, unnumbered placements 4 and 5 go while 6 stays, so exits recorded after the
  // caller took its count survive.
  std::erase_if(registry.placements,
                [&](const KotakExitPlacement& p) { return !p.order_id && p.sequence <= sequence; });
}

void kotak_record_exit_placement(KotakExitRegistry& registry, KotakExitLegKey key,
                                 std::optional<std::string> order_id, std::uint64_t quantity) {
  // Must come before the next statement, which moves order_id away.
  if (order_id) registry.order_ids.insert(*order_id);
  // The counter is raised before use, so recorded always equals the sequence of the newest
  // placement.
  registry.placements.push_back(
      KotakExitPlacement{std::move(key), std::move(order_id), quantity, ++registry.recorded});
}

std::uint64_t kotak_registered_exit_quantity(const std::vector<KotakExitPlacement>& placements,
                                             const KotakExitLegKey& key) {
  std::uint64_t total = 0;
  for (const auto& p : placements) {
    // Placements without an order number count in full, since their orders may be standing at the
    // broker.
    if (p.key == key) total = saturating_add(total, p.quantity);
  }
  return total;
}

void kotak_record_exit_placements(KotakExitRegistry& registry, const json& reply,
                                  std::span<const std::optional<KotakExitLegKey>> exit_keys) {
  if (!reply.is_object()) return;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return;
  auto results = data->find("results");
  if (results == data->end() || !results->is_array()) return;
  for (const auto& entry : *results) {
    if (!entry.is_object()) continue;
    // contains comes first because operator[] on a const object with a missing key is undefined
    // behaviour. Only the JSON boolean true counts as success.
    const bool succeeded = entry.contains("success") && entry["success"] == true;
    if (!succeeded && !text_equals(entry, "state", "unknown")) continue;
    auto index_member = entry.find("source_index");
    if (index_member == entry.end()) continue;
    const auto index = non_negative_integer(*index_member);
    // The bounds test must precede the lookup. An empty key marks a leg that is not an exit;
    // several results with one source_index are each recorded on the same key.
    if (!index || *index >= exit_keys.size() || !exit_keys[*index]) continue;
    auto quantity_member = entry.find("quantity");
    if (quantity_member == entry.end()) continue;
    const auto quantity = non_negative_integer(*quantity_member);
    if (!quantity) continue;
    std::optional<std::string> order_id;
    // Without a text order number the placement is recorded as unnumbered and waits for a book
    // read or a positions refresh to remove it.
    if (auto id = entry.find("order_id"); id != entry.end() && id->is_string()) {
      order_id = id->get<std::string>();
    }
    kotak_record_exit_placement(registry, *exit_keys[*index], std::move(order_id), *quantity);
  }
}

// The registry is held by reference across suspensions, so it must outlive the task and stay
// locked until the task finishes.
rt::Task<std::expected<KotakExitView, KotakError>> kotak_read_exit_view(
    lib::SharedKotakAppState state, KotakExitRegistry& registry,
    std::optional<std::vector<json>> book_read) {
  std::optional<std::vector<json>> listed = std::move(book_read);
  if (!listed) {
    auto book = co_await orders::kotak_fetch_order_book(state->rest);
    if (!book) co_return std::unexpected(std::move(book.error()));
    auto list = orders::kotak_order_book_list(*book);
    // An unreadable list is an error and not an empty book, which would hide working exits and
    // overstate the room.
    if (!list) {
      co_return std::unexpected(
          KotakError::kotak("Could not reconcile the Kotak order book before exiting"));
    }
    listed = std::move(*list);
  }
  // Positions are read after the book on purpose. An order filling between the two reads is then
  // counted as working and also missing from the position, which understates the room. In the
  // opposite order the fill would appear in neither, and the room would be too large.
  auto positions =
      co_await position_context::kotak_fetch_positions(state->trading->rest, state->market);
  // Returning before the settle step leaves the placements in place, so they go on reducing the
  // room.
  if (!positions) co_return std::unexpected(std::move(positions.error()));
  // The book now shows some placed exits itself: counting them twice would refuse a valid exit.
  kotak_settle_exit_registry(registry, *listed);
  co_return KotakExitView{std::move(*listed), std::move(*positions)};
}

std::expected<std::uint64_t, KotakError> kotak_exit_room(const KotakExitView& view,
                                                         const KotakExitRegistry& registry,
                                                         const KotakExitLegKey& key) {
  const auto* row = position_of(view.positions, key);
  if (row == nullptr) {
    return std::unexpected(KotakError::kotak(std::string(kExitPositionMismatch)));
  }
  // A flat row satisfies neither test and is refused like a side that would enlarge the position.
  const bool closes =
      (row->net_qty > 0 && key.side == "S") || (row->net_qty < 0 && key.side == "B");
  if (!closes) return std::unexpected(KotakError::kotak(std::string(kExitPositionMismatch)));
  const std::uint64_t held = magnitude(row->net_qty);
  const std::uint64_t open = kotak_working_exit_quantity(view.orders, key, 0);
  const std::uint64_t placed = kotak_registered_exit_quantity(registry.placements, key);
  // Each subtraction is guarded because unsigned values would wrap below zero. Holding 100 with 30
  // working and 20 recorded leaves 70, then 50; a saturated working total leaves 0.
  const std::uint64_t after_open = held > open ? held - open : 0;
  return after_open > placed ? after_open - placed : 0;
}

rt::Task<json> kotak_exit_positions(lib::SharedKotakAppState state,
                                    routes::ExitPositionRequest request) {
  if (request.positions.empty()) {
    co_return json{{"success", false}, {"error", "positions cannot be empty"}};
  }
  const auto registry = state->market->kotak_registry_snapshot();
  const std::size_t n = request.positions.size();
  // The refusals that need no look at Kotak come first; the rest wait for the live view.
  std::vector<std::optional<json>> refused(n);
  // For each index, the first loop fills exactly one of refused and payloads, and the placing loop
  // relies on that when it dereferences the payload.
  std::vector<std::optional<orders::KotakPlacePayload>> payloads(n);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& item = request.positions[i];
    if (item.net_quantity == 0) {
      refused[i] = item_failure(item, "net_quantity cannot be zero");
      continue;
    }
    auto payload = square_off_payload(item, registry.get());
    if (!payload) {
      refused[i] = item_failure(item, error::kotak_error_display(payload.error()));
      continue;
    }
    payloads[i] = std::move(*payload);
    any = true;
  }

  // Held to the end, as a batch holds it: every exit sees what the ones before it placed.
  auto& exits = state->trading->exit_registry;
  auto guard = co_await exits.mutex.lock();
  std::optional<KotakExitView> view;
  // The view stays empty only when all items were refused, and then the loop below never
  // dereferences it. A failed read can answer for the whole request because nothing has been sent
  // yet.
  if (any) {
    auto read = co_await kotak_read_exit_view(state, exits.value);
    if (!read) {
      co_return json{{"success", false}, {"error", error::kotak_error_display(read.error())}};
    }
    view = std::move(*read);
  }

  std::vector<json> results;
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& item = request.positions[i];
    if (refused[i]) {
      results.push_back(std::move(*refused[i]));
      continue;
    }
    auto key = square_off_key(item);
    // The view is not read again between items; earlier ones count through their recorded
    // placements. On a position of 100, two items of 60 are placed as 60 and then 40.
    auto room = kotak_exit_room(*view, exits.value, key);
    // Turned into an error so that no order of quantity zero is sent.
    if (room && *room == 0)
      room = std::unexpected(KotakError::kotak(std::string(kExitExceedsPosition)));
    if (!room) {
      results.push_back(item_failure(item, error::kotak_error_display(room.error())));
      continue;
    }
    const std::uint64_t quantity = std::min(magnitude(item.net_quantity), *room);
    auto payload = std::move(*payloads[i]);
    // Replaces the zero quantity that square_off_payload left in place.
    payload.qt = std::to_string(quantity);
    auto placed = co_await orders::kotak_place_order(state->order_submitter, std::move(payload));
    if (!placed) {
      // Only a failure that may have left an order standing uses up room. It is recorded without a
      // number, so later items and requests still allow for it.
      if (batch::kotak_order_may_stand(placed.error())) {
        kotak_record_exit_placement(exits.value, key, std::nullopt, quantity);
      }
      results.push_back(item_failure(item, error::kotak_error_display(placed.error())));
      continue;
    }
    // Read before the reply is moved into the entry below.
    auto number = batch::kotak_reply_order_id(*placed);
    json entry = {{"success", true},
                  {"instrument_token", item.instrument_token},
                  {"quantity", quantity},
                  {"data", std::move(*placed)}};
    if (!number) entry["state"] = "unknown";
    kotak_record_exit_placement(exits.value, std::move(key), std::move(number), quantity);
    results.push_back(std::move(entry));
  }
  // The last placement is recorded by now, and the rest works on local results only.
  guard.unlock();
  // Counted as a batch is: an exit answered without an order number is not one that succeeded.
  const auto outcome = batch::kotak_batch_outcome(results);
  // The counts had to be taken beforehand, because results is moved into the reply here.
  co_return json{{"success", true},
                 {"data",
                  {{"total", outcome.total},
                   {"succeeded", outcome.succeeded},
                   {"failed", outcome.failed},
                   {"results", std::move(results)}}}};
}

}  // namespace revud_iri_diradad::trading::exits
