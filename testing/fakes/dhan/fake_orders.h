// The fake Dhan's order engine over its account (fake_account.h): what a peer does with the
// orders it is sent.
//
//   - POST /v2/orders makes a working order of the body (segment, security, product, side, type,
//     quantity, price) tagged with its `correlationId` and answers {"orderId", "orderStatus":
//     "TRANSIT"}; every placement is recorded in arrival order, with its body;
//   - DELETE /v2/orders/{id} acknowledges a cancellation of a working order at once
//     ({"orderId", "orderStatus": "CANCELLED"}); the order ends after `cancel_delay`, or never;
//     an ended or unknown order answers Dhan's error;
//   - PUT /v2/orders/{id} applies a modification of a working order (type, price, the quantity
//     still to fill) and sends its alert; an ended or unknown order answers Dhan's error;
//   - GET /v2/orders/external/{correlation id}: the order tagged so, or 404 "DH-906";
//   - GET /v2/fundlimit: the account's funds in Dhan's spelling ("availabelBalance");
//   - POST /v2/margincalculator: fixed margins of the body's order.
// Fills come on command (`fill`) or on their own after `fill_delay` when set (a stop-loss order
// never fills on its own: the fake's market reaches no trigger), and reach the order book, the
// trades, the positions and the order feed's alert. `refuse_for_margin` fills part of an order
// and then rejects the rest for margin, each step reported on the order feed.
//
// Faults, one per call, taken in order for the next placements (`fault_next_place`), the next
// cancellations (`refuse_next_cancel`) and the next external lookups (`lookup_next`); and one
// standing fault: every external lookup fails while `set_lookup_fails(true)` holds.
//
// Thread safety: every member may be called from any thread; timed fills and cancellations run
// on the engine's own thread, stopped and joined when the engine is destroyed.
#pragma once

#include "testing/fakes/dhan/fake_account.h"
#include "testing/fakes/dhan/fake_order_feed.h"
#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing::fakes::dhan {

enum class FakePlaceFault {
  DropAfterPlaced,      // the order is made, the connection closed without an answer
  DropBeforePlaced,     // the connection closed, nothing made
  ServerErrorJson,      // 500 with Dhan's error body, nothing made
  ServerErrorHtml,      // 502 with an HTML page, nothing made
  NoOrderId,            // made; answered {"orderStatus": "TRANSIT"}
  NumericOrderId,       // made; its id answered as a JSON number
  Rejected,             // made and at once REJECTED ("Insufficient funds")
  MarginAfterPartFill,  // made, half of it filled, then REJECTED for margin
  Refused,              // 400 with Dhan's error body (a definite refusal), nothing made
  SessionExpired,       // 401 "DH-901": the token is no longer valid, nothing made
};

enum class FakeLookup {
  Find,     // the order tagged so, or 404 (the default)
  Nothing,  // 404 whatever the book holds
  Fail,     // the connection closed without an answer
};

// One cancellation the engine acknowledged: when it was asked for, and when the order ended by
// it (none while the exchange has not confirmed it).
struct FakeCancellation {
  std::string order_id;
  std::chrono::steady_clock::time_point asked;
  std::optional<std::chrono::steady_clock::time_point> effective;
};

struct FakeFunds {
  double available = 98440.0;
  double sod_limit = 113642.0;
  double collateral = 0.0;
  double utilized = 15202.0;
};

class FakeDhanOrderEngine {
 public:
  // Installs the routes on `server` (which must outlive the engine's use); `client_id` reads the
  // account's id at each call.
  FakeDhanOrderEngine(FakeServer& server, FakeDhanBook& book, FakeDhanOrderFeed& feed,
                      std::function<std::string()> client_id);
  ~FakeDhanOrderEngine();
  FakeDhanOrderEngine(const FakeDhanOrderEngine&) = delete;
  FakeDhanOrderEngine& operator=(const FakeDhanOrderEngine&) = delete;

  // Each order made fills in whole this long after its placement (none: only on command).
  void set_fill_delay(std::optional<std::chrono::milliseconds> delay);
  // A cancelled order ends this long after the acknowledgement (none: never; 0: at once).
  void set_cancel_delay(std::optional<std::chrono::milliseconds> delay);
  void fault_next_place(FakePlaceFault fault);
  void refuse_next_cancel();
  void lookup_next(FakeLookup mode);
  void set_funds(FakeFunds funds);
  // The next fund report names another client account.
  void report_other_client(bool other);

  // While set, every external lookup closes its connection unanswered, whatever is queued.
  void set_lookup_fails(bool fails);
  [[nodiscard]] bool lookup_fails() const;
  // The placement faults not yet taken, in the order they will be.
  [[nodiscard]] std::vector<FakePlaceFault> queued_place_faults() const;

  // Fills (part of) an order and sends its alert; false as FakeDhanBook::fill.
  bool fill(std::string_view order_id, std::optional<std::int64_t> quantity = std::nullopt);
  // Fills `filled` of a working order (none when 0), then rejects the rest for margin in Dhan's
  // words, sending an alert after each; false when the order is unknown or has ended.
  bool refuse_for_margin(std::string_view order_id, std::int64_t filled);

  // Every placement body in arrival order (faulted ones included).
  [[nodiscard]] std::vector<nlohmann::json> placements() const;
  // How many placements carried `correlation_id`.
  [[nodiscard]] std::size_t placements_of(std::string_view correlation_id) const;
  // When each order ended, on the engine's clock (steady), for orders ended by a cancellation.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> cancelled_at(
      std::string_view order_id) const;
  // Arrival times of the placements, in order.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> placement_times() const;
  // Every acknowledged cancellation, in the order asked.
  [[nodiscard]] std::vector<FakeCancellation> cancellations() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::thread worker_;
};

}  // namespace testing::fakes::dhan
