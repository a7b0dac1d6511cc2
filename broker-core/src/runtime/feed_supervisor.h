// broker_core::runtime feed supervisor: the one loop that keeps a broker feed's socket open.
//
// A feed connects, authenticates, subscribes again to what it had, reads until the socket is
// lost, says so, pauses and tries again, for as long as it runs: it never gives up after an
// outage. The loop is the same for every broker; what differs is behind the ports a back end
// hands in (`FeedPorts`): how a socket is opened and authenticated, how one frame is read and
// what is done with it, how the subscriptions are replayed on a new socket, how one command is
// applied, and the broker's own texts and events on a connect, a loss and a failed attempt.
//
// The pause before an attempt follows `ReconnectSchedule` (reconnect.h) on the given clock and
// ends at once when the feed's wake signal moves (a connect request), which also starts a new
// round. A supervisor that starts without a socket makes its first attempt at once; that
// attempt is the connect itself, so its failure is not counted in the schedule. A success
// starts the schedule again at round 0.
//
// Commands, when the feed has a queue of them, are served while connected (raced with the read
// through `select_first`, so a frame or a command taken by the losing branch is kept for the
// next wait), during the pause, and while an attempt opens and authenticates (the attempt then
// runs as a task of its own that no command interrupts). They are not served while the ports
// replay the subscriptions or handle a frame.
//
// The supervisor ends when a port yields `FeedStep::End`, when a failed attempt's port says so,
// or when its stop token is cancelled; a task that aborts it ends it as well. An attempt still
// opening is then aborted.
//
// Thread safety: the loop runs in one task and calls every port from it, one at a time; the
// ports' own state needs no lock against the loop. The wake signal may be moved from any task.
#pragma once

#include "broker-core/src/runtime/reconnect.h"
#include "foundation/src/runtime/abort_on_exit.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/select.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace broker_core::runtime {

// What a port yields: go on, the socket is lost (reconnect), or the feed ends.
enum class FeedStep { Go, Lost, End };

// The command type of a feed without commands.
struct NoFeedCommand {};

// Whether the supervisor starts on a socket the caller opened, or opens one at once.
enum class FeedStart { Connected, Connecting };

template <class Connection, class Error, class Frame, class Command = NoFeedCommand>
struct FeedPorts {
  // Opens a socket and authenticates it. Its error goes to `attempt_failed`.
  std::function<foundation::runtime::Task<std::expected<Connection, Error>>()> open;
  // Takes the new socket in place of the old one and replays the subscriptions: false (the port
  // has said why) counts as a failed attempt.
  std::function<foundation::runtime::Task<bool>(Connection)> install;
  // Waits for the next frame. Cancelling it loses nothing (the socket keeps what it read).
  std::function<foundation::runtime::Task<Frame>()> receive;
  // Does what the frame asks.
  std::function<foundation::runtime::Task<FeedStep>(Frame)> handle;
  // Applies one command, connected or not; none when the queue closed. Lost while not connected
  // means nothing more.
  std::function<foundation::runtime::Task<FeedStep>(std::optional<Command>)> apply;
  // After every connect the supervisor made (not the caller's first one).
  std::function<void()> connected;
  // After every loss, before the first pause.
  std::function<void()> lost;
  // After a failed attempt, with the pause that comes next: false ends the feed.
  std::function<bool(const Error&, foundation::runtime::Duration next_pause)> attempt_failed;
  // Once per failed round (1 for the first of an outage), with the pause that comes next.
  std::function<void(std::uint64_t round, foundation::runtime::Duration next_pause)> round_failed;
};

struct FeedOptions {
  ReconnectPolicy policy;
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
      foundation::runtime::steady_monotonic_clock();
  // Moved by a connect request; none: only the pause's end starts an attempt.
  std::shared_ptr<foundation::runtime::Notify> wake;
  // Ends the supervisor when cancelled; none: only an End or an abort does.
  std::optional<foundation::runtime::CancellationToken> stop;
};

namespace detail {

template <class Connection, class Error, class Frame, class Command>
class FeedLoop {
 public:
  using Ports = FeedPorts<Connection, Error, Frame, Command>;
  using Queue = foundation::runtime::mpsc::Receiver<Command>;
  using Item = std::optional<Command>;  // none: the queue closed

  FeedLoop(Ports ports, FeedOptions options, std::optional<Queue> commands)
      : ports_(std::move(ports)),
        options_(std::move(options)),
        commands_(std::move(commands)),
        schedule_(options_.policy) {}

  foundation::runtime::Task<void> run(FeedStart start) {
    seen_ = wake_epoch();
    bool connected = start == FeedStart::Connected;
    if (!connected) {
      const auto first = co_await attempt(false);
      if (first == Outcome::End) co_return;
      connected = first == Outcome::Connected;
    }
    for (;;) {
      if (connected) {
        const FeedStep step = co_await serve_connected();
        if (step == FeedStep::End) co_return;
        if (step == FeedStep::Go) continue;
        // Read before the loss is announced: a wake that follows the announcement ends the
        // pause at once.
        seen_ = wake_epoch();
        if (ports_.lost) ports_.lost();
        connected = false;
      }
      const bool go_on = co_await pause();
      if (!go_on) co_return;
      const auto outcome = co_await attempt(true);
      if (outcome == Outcome::End) co_return;
      connected = outcome == Outcome::Connected;
    }
  }

 private:
  enum class Outcome { Connected, Failed, End };
  using Opened = std::expected<Connection, Error>;
  using OpenJoin = std::expected<Opened, foundation::runtime::JoinError>;

  [[nodiscard]] std::uint64_t wake_epoch() const {
    return options_.wake ? options_.wake->epoch() : 0;
  }

  // The next command, or what `other` (a branch that wins with alternative 1) waited for. A
  // command a losing branch took comes first on the next call.
  template <class Other, class Branch>
  foundation::runtime::Task<std::variant<Item, Other>> command_or(Branch other) {
    namespace rt = foundation::runtime;
    using Out = std::variant<Item, Other>;
    if (pending_) {
      Out out(std::in_place_index<0>, std::move(*pending_));
      pending_.reset();
      co_return out;
    }
    auto take = [this]() -> rt::Task<Item> {
      auto c = co_await commands_->recv();
      co_return c;
    };
    auto command = rt::item_branch<0, Out, Item>(pending_, std::move(take));
    co_return co_await rt::select_first<Out>(std::move(command), std::move(other));
  }

  // One frame or one command while connected. A frame the losing read took is handled before
  // the command that won, so the frames keep their order and a lost socket is seen first.
  foundation::runtime::Task<FeedStep> serve_connected() {
    namespace rt = foundation::runtime;
    if (!commands_) {
      Frame frame = co_await ports_.receive();
      const FeedStep step = co_await ports_.handle(std::move(frame));
      co_return step;
    }
    using Out = std::variant<Item, Frame>;
    auto read = rt::item_branch<1, Out, Frame>(pending_frame_, [this] { return ports_.receive(); });
    auto next = co_await command_or<Frame>(std::move(read));
    if (next.index() == 1) {
      const FeedStep step = co_await ports_.handle(std::move(std::get<1>(next)));
      co_return step;
    }
    FeedStep read_step = FeedStep::Go;
    if (pending_frame_) {
      Frame frame = std::move(*pending_frame_);
      pending_frame_.reset();
      read_step = co_await ports_.handle(std::move(frame));
    }
    const FeedStep step = co_await ports_.apply(std::move(std::get<0>(next)));
    if (step == FeedStep::End || read_step == FeedStep::End) co_return FeedStep::End;
    if (step == FeedStep::Lost || read_step == FeedStep::Lost) co_return FeedStep::Lost;
    co_return FeedStep::Go;
  }

  // The pause before an attempt, serving commands: false when the feed must end.
  foundation::runtime::Task<bool> pause() {
    namespace rt = foundation::runtime;
    const auto deadline = options_.clock->now() + schedule_.next_delay();
    for (;;) {
      bool woken = false;
      if (!commands_) {
        woken = co_await pause_until_woken(*options_.clock, options_.wake.get(), seen_, deadline);
      } else {
        using Out = std::variant<Item, bool>;
        auto until = [this, deadline](rt::Selection<Out>& s) -> rt::Task<void> {
          const bool w =
              co_await pause_until_woken(*options_.clock, options_.wake.get(), seen_, deadline);
          s.finish(Out(std::in_place_index<1>, w));
        };
        auto next = co_await command_or<bool>(std::move(until));
        if (next.index() == 0) {
          const FeedStep step = co_await ports_.apply(std::move(std::get<0>(next)));
          if (step == FeedStep::End) co_return false;
          continue;
        }
        woken = std::get<1>(next);
      }
      // Woken by a connect request: an attempt at once, and a new round.
      if (woken) schedule_.reset();
      // A request during the attempt below ends the next pause at once.
      seen_ = wake_epoch();
      co_return true;
    }
  }

  // How an open ended: `end` when the feed must end (the open was stopped and what it opened
  // dropped); else its result, none when the open's task broke (a failed attempt of no known
  // cause).
  struct OpenEnd {
    bool end = false;
    std::optional<Opened> opened;
  };

  // The open, serving commands while it runs in a task of its own.
  foundation::runtime::Task<OpenEnd> open_serving() {
    namespace rt = foundation::runtime;
    if (!commands_) {
      Opened opened = co_await ports_.open();
      co_return OpenEnd{false, std::move(opened)};
    }
    auto ex = co_await rt::asio::this_coro::executor;
    // The port's copy is kept alive by the task, which may outlive this loop by a moment.
    auto opening = rt::spawn(ex, ports_.open);
    // A supervisor aborted meanwhile takes its attempt with it.
    const rt::AbortOnExit stop_opening(opening);
    using Out = std::variant<Item, OpenJoin>;
    rt::Pending<OpenJoin> done;
    while (!done) {
      auto finished = rt::item_branch<1, Out, OpenJoin>(done, [opening] { return opening.join(); });
      auto next = co_await command_or<OpenJoin>(std::move(finished));
      if (next.index() == 1) {
        done.emplace(std::move(std::get<1>(next)));
        break;
      }
      const FeedStep step = co_await ports_.apply(std::move(std::get<0>(next)));
      if (step == FeedStep::End) {
        opening.abort();
        (void)co_await opening.join();
        co_return OpenEnd{true, std::nullopt};
      }
    }
    OpenJoin joined = std::move(*done);
    if (!joined) co_return OpenEnd{};
    co_return OpenEnd{false, std::move(*joined)};
  }

  // One attempt; `counted`: its failure counts in the schedule.
  foundation::runtime::Task<Outcome> attempt(bool counted) {
    OpenEnd opened = co_await open_serving();
    if (opened.end) co_return Outcome::End;
    bool ready = false;
    std::optional<Error> error;
    if (opened.opened && *opened.opened) {
      ready = co_await ports_.install(std::move(**opened.opened));
    } else if (opened.opened) {
      error.emplace(std::move(opened.opened->error()));
    }
    if (ready) {
      schedule_.reset();
      if (ports_.connected) ports_.connected();
      co_return Outcome::Connected;
    }
    const std::optional<std::uint64_t> round =
        counted ? schedule_.failed() : std::optional<std::uint64_t>();
    if (error && ports_.attempt_failed && !ports_.attempt_failed(*error, schedule_.next_delay())) {
      co_return Outcome::End;
    }
    if (round && ports_.round_failed) ports_.round_failed(*round, schedule_.next_delay());
    co_return Outcome::Failed;
  }

  Ports ports_;
  FeedOptions options_;
  std::optional<Queue> commands_;
  ReconnectSchedule schedule_;
  std::uint64_t seen_ = 0;
  // What a wait took after another branch had won; the next wait yields it first.
  foundation::runtime::Pending<Item> pending_;
  foundation::runtime::Pending<Frame> pending_frame_;
};

}  // namespace detail

// Runs the feed (see the top) until it ends. `commands`: the feed's command queue, none for a
// feed without commands. `start`: Connected when the caller has opened the first socket (and
// announced it), Connecting to open it here.
template <class Connection, class Error, class Frame, class Command = NoFeedCommand>
foundation::runtime::Task<void> supervise_feed(
    FeedPorts<Connection, Error, Frame, Command> ports, FeedOptions options, FeedStart start,
    std::optional<foundation::runtime::mpsc::Receiver<Command>> commands = std::nullopt) {
  namespace rt = foundation::runtime;
  auto stop = options.stop;
  detail::FeedLoop<Connection, Error, Frame, Command> loop(std::move(ports), std::move(options),
                                                           std::move(commands));
  if (!stop) {
    co_await loop.run(start);
    co_return;
  }
  using Out = std::monostate;
  auto stopped = [&stop](rt::Selection<Out>& s) -> rt::Task<void> {
    co_await stop->cancelled();
    s.finish(Out{});
  };
  auto running = [&loop, start](rt::Selection<Out>& s) -> rt::Task<void> {
    co_await loop.run(start);
    s.finish(Out{});
  };
  (void)co_await rt::select_first<Out>(std::move(stopped), std::move(running));
}

}  // namespace broker_core::runtime
