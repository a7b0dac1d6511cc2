// The back-end contract suite's view of one back end: a rig starts it for real through its
// adapter (the start object the desktop shell uses) against its fake broker program, signs it in
// as a user would, and offers the fake's fault switches. The scenarios (contract_test.cpp) are
// written once against this interface and run for every rig; each new back end adds a rig.
//
// Thread safety: a rig is used by one test thread; its stream reader collects from the
// runtime's threads.
#pragma once

#include "broker-core/src/events/hub.h"
#include "foundation/src/runtime/runtime.h"
#include "quennovar-backend/src/adapters/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace contract {

enum class Stream { Market, Trading };

// The house's rules, one letter each.
enum class Scenario {
  FeedDroppedAndBack,       // (a)
  TickBurst,                // (b)
  StopWithinDeadline,       // (c)
  OrderOutcomeUnknown,      // (d)
  DoubleSquareOff,          // (e)
  PartFillThenMarginRetry,  // (f)
  CancelFirstExit,          // (g)
  EventsMatchSchemas,       // (h)
};

// Every envelope of both streams as a client of the front door gets it (the stream's snapshot on
// subscribing, then the live events), in arrival order per stream.
class StreamReader {
 public:
  struct Event {
    Stream stream;
    nlohmann::json envelope;
    std::chrono::steady_clock::time_point at;
  };
  StreamReader(foundation::runtime::Runtime& rt,
               quennovar_backend::adapters::BrokerRuntime& backend);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Everything read so far.
  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] std::size_t size() const;
  // Waits until an event from index `from` on satisfies `wanted`; yields its index.
  std::optional<std::size_t> wait_for(std::size_t from,
                                      const std::function<bool(const Event&)>& wanted,
                                      std::chrono::milliseconds limit);
  // Events the receivers lost by falling behind (the broadcast channel's lag).
  [[nodiscard]] std::uint64_t lagged() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
  foundation::runtime::Runtime& rt_;
  std::vector<foundation::runtime::JoinHandle<void>> readers_;
};

[[nodiscard]] inline bool is(const StreamReader::Event& e, Stream stream, std::string_view name) {
  return e.stream == stream && e.envelope.value("event", "") == name;
}
[[nodiscard]] inline bool connection(const StreamReader::Event& e, Stream stream, bool connected) {
  if (!is(e, stream, "connection_status")) return false;
  const auto& d = e.envelope["data"];
  return d.is_object() && d.value("connected", !connected) == connected;
}

class Rig {
 public:
  virtual ~Rig() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual quennovar_backend::adapters::BrokerKind kind() const = 0;
  // Starts the fake program and the back end and signs in; yields once both feeds report
  // themselves connected on their streams. Errors: what failed, as a text.
  [[nodiscard]] virtual std::expected<void, std::string> start(
      foundation::runtime::Runtime& rt) = 0;
  [[nodiscard]] virtual quennovar_backend::adapters::BrokerRuntime& backend() = 0;
  // Gives the runtime up (for the stop scenario).
  [[nodiscard]] virtual quennovar_backend::adapters::BrokerRuntime release() = 0;

  // Drops the broker's connection behind `stream` (the back end reconnects on its own).
  virtual std::expected<void, std::string> drop_feed(Stream stream) = 0;
  // The events by which the back end tells a stream's clients, after that feed came back, to
  // reload what may have changed in the gap (any one of them will do).
  [[nodiscard]] virtual std::vector<std::string> reconnect_news(Stream stream) const = 0;
  // Whether the back end announces the feed connected only once that news is out (the
  // reconnect's reload done first, so that "connected" means the stream is true again): the news
  // then comes between the drop's announcement and the reconnect's.
  [[nodiscard]] virtual bool news_before_connected(Stream) const { return false; }
  // How soon after the feed is back that news comes at the latest.
  [[nodiscard]] virtual std::chrono::milliseconds reconnect_news_limit(Stream) const {
    return std::chrono::seconds(15);
  }

  // Instruments whose quotes the fake sends the back end now (what it subscribed there).
  [[nodiscard]] virtual std::expected<std::vector<std::uint32_t>, std::string>
  quoted_instruments() = 0;
  // One message of quotes from the fake's market feed, one per (instrument, price), at once.
  virtual std::expected<void, std::string> push_quotes(
      const std::vector<std::pair<std::uint32_t, double>>& quotes) = 0;

  // Every order placement the fake has been sent so far, in arrival order.
  struct Placement {
    std::string side;  // "BUY" or "SELL"
    std::int64_t quantity = 0;
    double at_ms = 0;  // when it reached the fake, on the steady clock both processes share
  };
  [[nodiscard]] virtual std::expected<std::vector<Placement>, std::string> placements() = 0;
  // Every cancellation the fake took: when it was asked for and when it took effect (none while
  // the exchange has not confirmed it).
  struct Cancellation {
    std::string order_id;
    double asked_ms = 0;
    std::optional<double> effective_ms;
  };
  [[nodiscard]] virtual std::expected<std::vector<Cancellation>, std::string> cancellations() = 0;

  // Whether the back end takes orders now: one whose trading gate shuts while it reconciles
  // after a fill says so here, so that a scenario does not take that pause for the refusal it
  // looks for.
  [[nodiscard]] virtual bool ready_for_orders() { return true; }
  // The events the back end carries by design that no page reads (so the page has no schema of
  // them), each with the reason; the schema rule checks every other event.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> unread_events() const {
    return {};
  }

  // What the back end answers the same exit clicked again while the first one's outcome is
  // unknown: the text by which its record of that exit refuses it.
  [[nodiscard]] virtual std::string unknown_exit_refusal() const = 0;

  // Order-level fault switches of the fake:
  // the next placement is taken by the broker, then its connection closes without an answer;
  virtual std::expected<void, std::string> lose_next_placement_reply() = 0;
  // the order fills `filled` of its quantity, reported so, then the rest is rejected for margin
  // in the broker's own words, reported so;
  virtual std::expected<void, std::string> fill_part_then_refuse_for_margin(
      const std::string& order_id, std::int64_t filled) = 0;
  // from now on a cancellation is acknowledged at once but takes effect (and is reported) only
  // `delay` later, as the exchange confirms it.
  virtual std::expected<void, std::string> confirm_cancellations_after(
      std::chrono::milliseconds delay) = 0;

  // Why a rule does not apply to this back end (its own behaviour differs by design); nothing
  // when it applies.
  [[nodiscard]] virtual std::optional<std::string> not_applicable(Scenario) const { return {}; }
};

// A SELL LIMIT price no fake market reaches: an order at it rests until a test moves it on.
inline constexpr double kRestingSellPrice = 99999.95;

// The rigs, each with the paths of its fake program.
[[nodiscard]] std::unique_ptr<Rig> zerodha_rig();
[[nodiscard]] std::unique_ptr<Rig> kotak_rig();
[[nodiscard]] std::unique_ptr<Rig> dhan_rig();
[[nodiscard]] std::unique_ptr<Rig> fyers_rig();

// Where the suite writes what it read from every back end's streams, one JSON line an event
// ({"broker", "stream", "event", "data"}), for the schema check that runs after it.
[[nodiscard]] std::string recording_path();

}  // namespace contract
