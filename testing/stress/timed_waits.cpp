// Stress of every timed wait the back ends rely on: many waits whose deadline must fire (nothing
// is ever sent to what they wait on), from tasks inside the runtime and through block_on from
// threads of their own, while the machine and the runtime are kept busy: threads spinning on
// every core, a second runtime, timers firing all around, handlers that hold runtime threads
// for milliseconds, waits cancelled in flight and channels with traffic of their own.
//
// Reports, per kind of wait, how many ran, how many overran their deadline by more than 1 s, and
// the longest overrun; a wait still pending well after its deadline when the run ends counts as
// an overrun (a deadline that never fired). Exits 1 on any overrun or on a wait that ended with
// something other than its deadline.
//
//   timed_waits_stress [seconds, default 30] [--threads N] [--spinners N]
#include "broker-core/src/runtime/reconnect.h"
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/select.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kOverrun = 1s;  // a wait later than this past its deadline is a fault

enum Kind : std::size_t {
  kNotify,
  kBroadcast,
  kMpscRecv,
  kMpscSend,
  kOneshot,
  kWsClient,
  kWsServer,
  kTimeout,
  kSelect,
  kInterval,
  kPause,
  kSleep,
  kKinds,
};

constexpr std::array<const char*, kKinds> kKindNames = {
    "Notify::wait_until", "broadcast recv_until", "mpsc recv_until",   "mpsc send_until",
    "oneshot recv_until", "ws receive_until",     "ws receive (srv)",  "timeout",
    "select_first timer", "Interval tick",        "pause_until_woken", "sleep_until",
};

struct KindStats {
  std::atomic<long> waits{0};
  std::atomic<long> overruns{0};
  std::atomic<long> wrong{0};
  std::atomic<long> late_ns{0};  // the longest overrun past the deadline
};

// One waiter's wait in flight, for the check at the end: a deadline that never fired leaves its
// wait pending here.
struct Slot {
  std::atomic<long> deadline_ns{0};  // 0 while no wait is in flight
  std::atomic<int> kind{0};
};

struct Shared {
  std::array<KindStats, kKinds> stats;
  std::atomic<bool> stop{false};
  std::mutex slots_mu;
  std::vector<std::shared_ptr<Slot>> slots;

  std::shared_ptr<Slot> slot() {
    auto s = std::make_shared<Slot>();
    std::lock_guard lk(slots_mu);
    slots.push_back(s);
    return s;
  }
};

long ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void begin(Slot& slot, Kind kind, Clock::time_point deadline) {
  slot.kind.store(static_cast<int>(kind));
  slot.deadline_ns.store(ns_of(deadline));
}

// Records one wait that ended at `end`; `fired` is false when it ended with anything but its
// deadline.
void record(Shared& sh, Slot& slot, Kind kind, Clock::time_point deadline, bool fired) {
  const auto end = Clock::now();
  slot.deadline_ns.store(0);
  auto& st = sh.stats[kind];
  st.waits.fetch_add(1);
  // Sockets close under the waits as the run ends; only a wait that ended otherwise before
  // then is wrong.
  if (!fired && !sh.stop.load()) st.wrong.fetch_add(1);
  const long late = ns_of(end) - ns_of(deadline);
  if (late > std::chrono::duration_cast<std::chrono::nanoseconds>(kOverrun).count()) {
    st.overruns.fetch_add(1);
  }
  long seen = st.late_ns.load();
  while (late > seen && !st.late_ns.compare_exchange_weak(seen, late)) {
  }
}

// A deadline 5 to 200 ms ahead.
Clock::time_point next_deadline(std::minstd_rand& gen) {
  return Clock::now() + std::chrono::milliseconds(5 + gen() % 196);
}

// What one waiter waits on; nothing is ever sent to any of it.
struct Quiet {
  rt::Notify notify;
  std::pair<rt::broadcast::Sender<int>, rt::broadcast::Receiver<int>> broadcast =
      rt::broadcast::channel<int>(16);
  std::pair<rt::mpsc::Sender<int>, rt::mpsc::Receiver<int>> queue = rt::mpsc::channel<int>(16);
  // A queue of one, kept full: send_until waits for room.
  std::pair<rt::mpsc::Sender<int>, rt::mpsc::Receiver<int>> full = rt::mpsc::channel<int>(1);
  std::pair<rt::oneshot::Sender<int>, rt::oneshot::Receiver<int>> oneshot =
      rt::oneshot::channel<int>();
  rt::CancellationToken never;
  std::optional<net::WebSocket> ws;

  Quiet() { (void)full.first.try_send(0); }
};

using SelectOutcome = std::variant<std::optional<int>, std::monostate>;

// One timed wait of `kind` on `q`, ending by `deadline`: true when it ended with its deadline.
rt::Task<bool> wait_once(Quiet& q, Kind kind, Clock::time_point deadline) {
  switch (kind) {
    case kNotify: {
      const auto r = co_await q.notify.wait_until(q.notify.epoch(), deadline);
      co_return r == rt::Notify::WaitResult::Elapsed;
    }
    case kBroadcast: {
      auto r = co_await q.broadcast.second.recv_until(deadline);
      co_return !r && r.error().kind == rt::broadcast::RecvError::Kind::Elapsed;
    }
    case kMpscRecv: {
      auto r = co_await q.queue.second.recv_until(deadline);
      co_return !r && r.error() == rt::TimedRecvError::Elapsed;
    }
    case kMpscSend: {
      auto r = co_await q.full.first.send_until(1, deadline);
      co_return !r;
    }
    case kOneshot: {
      auto r = co_await q.oneshot.second.recv_until(deadline);
      co_return !r && r.error() == rt::TimedRecvError::Elapsed;
    }
    case kWsClient: {
      if (!q.ws) co_return false;
      auto r = co_await q.ws->receive_until(deadline);
      co_return !r && r.error().kind == net::WsError::Kind::Elapsed;
    }
    case kTimeout: {
      auto r = co_await rt::timeout(deadline - Clock::now(), q.never.cancelled());
      co_return !r.has_value();
    }
    case kSelect: {
      rt::Pending<std::optional<int>> pending;
      auto take = [&q]() -> rt::Task<std::optional<int>> {
        co_return co_await q.queue.second.recv();
      };
      auto item = rt::item_branch<0, SelectOutcome, std::optional<int>>(pending, take);
      auto timer = [deadline](rt::Selection<SelectOutcome>& s) -> rt::Task<void> {
        co_await rt::sleep_until(deadline);
        (void)s.finish(SelectOutcome(std::in_place_index<1>));
      };
      auto r = co_await rt::select_first<SelectOutcome>(std::move(item), std::move(timer));
      co_return r.index() == 1;
    }
    case kInterval: {
      // The second tick of an interval is due one period after the first.
      rt::Interval interval(deadline - Clock::now());
      co_await interval.tick();
      co_await interval.tick();
      co_return true;
    }
    case kPause: {
      const bool woken =
          co_await broker_core::runtime::pause_until_woken(q.notify, q.notify.epoch(), deadline);
      co_return !woken;
    }
    case kSleep:
      co_await rt::sleep_until(deadline);
      co_return true;
    default:
      co_return false;
  }
}

Kind pick_kind(std::minstd_rand& gen, bool with_ws) {
  for (;;) {
    const auto k = static_cast<Kind>(gen() % kKinds);
    if (k == kWsServer) continue;  // waited only by the server's own sessions
    if (k == kWsClient && !with_ws) continue;
    return k;
  }
}

// A waiter task inside the runtime: timed waits of every kind, one after the other, until stop.
rt::Task<void> waiter_task(Shared& sh, std::shared_ptr<Quiet> q, unsigned seed) {
  std::minstd_rand gen(seed);
  auto slot = sh.slot();
  while (!sh.stop.load()) {
    const Kind kind = pick_kind(gen, q->ws.has_value());
    const auto deadline = next_deadline(gen);
    begin(*slot, kind, deadline);
    const bool fired = co_await wait_once(*q, kind, deadline);
    record(sh, *slot, kind, deadline, fired);
  }
}

// A waiter that is cancelled in flight now and then: long waits aborted at a random moment, so
// cancellations keep arriving while the timers above arm and fire. Not measured.
rt::Task<void> cancelled_waits(Shared& sh, unsigned seed) {
  std::minstd_rand gen(seed);
  auto q = std::make_shared<Quiet>();
  auto ex = co_await rt::asio::this_coro::executor;
  while (!sh.stop.load()) {
    const auto kind = static_cast<Kind>(gen() % kKinds);
    if (kind == kWsClient || kind == kWsServer || kind == kInterval) continue;
    auto h = rt::spawn(ex, [q, kind]() -> rt::Task<void> {
      (void)co_await wait_once(*q, kind, Clock::now() + 10s);
    });
    co_await rt::sleep(std::chrono::microseconds(gen() % 3000));
    h.abort();
    (void)co_await h.join();
  }
}

// Handlers that hold a runtime thread for up to 2 ms at a time, and short timers firing all
// around, as a loaded back end's stream workers and schedulers do.
rt::Task<void> busy_noise(std::atomic<bool>& stop, unsigned seed) {
  std::minstd_rand gen(seed);
  while (!stop.load()) {
    const auto hold = std::chrono::microseconds(gen() % 2000);
    const auto until = Clock::now() + hold;
    while (Clock::now() < until) {
    }
    co_await rt::sleep(std::chrono::microseconds(gen() % 1500));
  }
}

// A channel with traffic: receivers woken by sends just before their deadlines, and handlers
// posted in bursts, so Notify's wake-ups race its timers on every side.
rt::Task<void> traffic_noise(std::atomic<bool>& stop, unsigned seed) {
  std::minstd_rand gen(seed);
  auto [tx, rx] = rt::broadcast::channel<int>(64);
  auto ex = co_await rt::asio::this_coro::executor;
  auto sender = rt::spawn(ex, [&stop, tx = tx, seed]() -> rt::Task<void> {
    std::minstd_rand g(seed + 1);
    while (!stop.load()) {
      co_await rt::sleep(std::chrono::microseconds(g() % 4000));
      for (int i = 0, n = static_cast<int>(g() % 8); i < n; ++i) (void)tx.send(i);
    }
  });
  while (!stop.load()) {
    auto r = co_await rx.recv_until(Clock::now() + std::chrono::microseconds(gen() % 4000));
    (void)r;
  }
  (void)co_await sender.join();
}

void spin(std::atomic<bool>& stop) {
  volatile unsigned long x = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; ++i) x = x + 1;
  }
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

void print_report(Shared& sh, int seconds, unsigned threads, unsigned spinners, double load) {
  std::printf("timed waits under load: %d s, runtime threads %u, spinning threads %u, load %.1f\n",
              seconds, threads, spinners, load);
  std::printf("%-22s %10s %10s %8s %14s\n", "wait", "waits", "overruns", "wrong", "longest late");
  long waits = 0, overruns = 0, wrong = 0, late = 0;
  for (std::size_t k = 0; k < kKinds; ++k) {
    auto& st = sh.stats[k];
    std::printf("%-22s %10ld %10ld %8ld %11.1f ms\n", kKindNames[k], st.waits.load(),
                st.overruns.load(), st.wrong.load(), static_cast<double>(st.late_ns.load()) / 1e6);
    waits += st.waits.load();
    overruns += st.overruns.load();
    wrong += st.wrong.load();
    late = std::max(late, st.late_ns.load());
  }
  std::printf("%-22s %10ld %10ld %8ld %11.1f ms\n", "all", waits, overruns, wrong,
              static_cast<double>(late) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  unsigned threads = 0;
  unsigned spinners = std::max(2u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--spinners") == 0 && i + 1 < argc) {
      spinners = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      seconds = std::atoi(argv[i]);
    }
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [--threads N] [--spinners N]\n", argv[0]);
    return 2;
  }

  Shared sh;
  std::atomic<bool> noise_stop{false};
  std::vector<std::thread> spinning;
  for (unsigned i = 0; i < spinners; ++i) spinning.emplace_back([&] { spin(noise_stop); });

  auto runtime = std::make_unique<rt::Runtime>(threads);
  auto noise = std::make_unique<rt::Runtime>(4);
  const unsigned used_threads = threads ? threads
                                        : std::clamp(std::thread::hardware_concurrency(), 2u,
                                                     rt::Runtime::kMaxDefaultThreads);

  // A server whose sessions only wait (on the runtime's I/O shards), and clients that only wait.
  auto listener = net::Listener::bind(runtime->executor(), "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().message.c_str());
    return 2;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(listener->port()) + "/quiet";
  net::Router router;
  std::atomic<unsigned> session_seed{1000};
  router.get("/quiet", net::websocket_route([&sh, &session_seed](
                                                net::Request, net::WebSocket ws) -> rt::Task<void> {
               std::minstd_rand gen(session_seed.fetch_add(1));
               auto slot = sh.slot();
               while (!sh.stop.load()) {
                 const auto deadline = next_deadline(gen);
                 begin(*slot, kWsServer, deadline);
                 auto r = co_await ws.receive_until(deadline);
                 const bool fired = !r && r.error().kind == net::WsError::Kind::Elapsed;
                 record(sh, *slot, kWsServer, deadline, fired);
                 if (!r && r.error().kind != net::WsError::Kind::Elapsed) co_return;
               }
             }));
  rt::CancellationToken server_stop;
  auto server = rt::spawn(runtime->executor(), net::serve(*listener, router.handler(),
                                                          net::ServerOptions(), server_stop));

  auto connect = [&]() -> std::optional<net::WebSocket> {
    auto ws = runtime->block_on(net::connect_websocket(url));
    if (!ws) {
      std::fprintf(stderr, "connect: %s\n", ws.error().message.c_str());
      return std::nullopt;
    }
    return *ws;
  };

  std::vector<rt::JoinHandle<void>> tasks;
  for (unsigned i = 0; i < 4; ++i) {
    tasks.push_back(rt::spawn(noise->executor(), busy_noise(noise_stop, 10 + i)));
    tasks.push_back(rt::spawn(noise->executor(), traffic_noise(noise_stop, 20 + i)));
    tasks.push_back(rt::spawn(runtime->executor(), busy_noise(noise_stop, 30 + i)));
    tasks.push_back(rt::spawn(runtime->executor(), traffic_noise(noise_stop, 40 + i)));
    tasks.push_back(rt::spawn(runtime->executor(), cancelled_waits(sh, 50 + i)));
  }
  for (unsigned i = 0; i < 48; ++i) {
    auto q = std::make_shared<Quiet>();
    if (i % 3 == 0) {
      q->ws = connect();
      if (!q->ws) return 2;
    }
    tasks.push_back(rt::spawn(runtime->executor(), waiter_task(sh, q, 100 + i)));
  }
  // Threads of their own, each waiting through block_on as a benchmark's reader or main() does.
  std::vector<std::thread> foreign;
  for (unsigned i = 0; i < 8; ++i) {
    auto q = std::make_shared<Quiet>();
    if (i % 2 == 0) {
      q->ws = connect();
      if (!q->ws) return 2;
    }
    foreign.emplace_back([&sh, &runtime, q, i] {
      std::minstd_rand gen(500 + i);
      auto slot = sh.slot();
      while (!sh.stop.load()) {
        const Kind kind = pick_kind(gen, q->ws.has_value());
        const auto deadline = next_deadline(gen);
        begin(*slot, kind, deadline);
        const bool fired = runtime->block_on(wait_once(*q, kind, deadline));
        record(sh, *slot, kind, deadline, fired);
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double load = load_average();
  sh.stop.store(true);

  // Every wait in flight had a deadline at most 200 ms ahead: a wait still pending 5 s after its
  // deadline never fired.
  const auto grace_end = Clock::now() + 5s;
  std::vector<std::pair<int, long>> hung;
  for (;;) {
    hung.clear();
    const long now = ns_of(Clock::now());
    std::lock_guard lk(sh.slots_mu);
    for (auto& s : sh.slots) {
      const long d = s->deadline_ns.load();
      if (d != 0 &&
          now - d > std::chrono::duration_cast<std::chrono::nanoseconds>(kOverrun).count()) {
        hung.emplace_back(s->kind.load(), now - d);
      }
    }
    bool pending = false;
    for (auto& s : sh.slots) pending = pending || s->deadline_ns.load() != 0;
    if (!pending || Clock::now() > grace_end) break;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& [kind, late] : hung) {
    auto& st = sh.stats[static_cast<std::size_t>(kind)];
    st.overruns.fetch_add(1);
    long seen = st.late_ns.load();
    while (late > seen && !st.late_ns.compare_exchange_weak(seen, late)) {
    }
  }

  noise_stop.store(true);
  for (auto& t : spinning) t.join();
  print_report(sh, seconds, used_threads, spinners, load);
  long overruns = 0, wrong = 0;
  for (auto& st : sh.stats) {
    overruns += st.overruns.load();
    wrong += st.wrong.load();
  }
  if (!hung.empty()) {
    std::printf("FAILED: %zu waits never reached their deadline's end\n", hung.size());
    std::fflush(stdout);
    std::_Exit(1);  // their tasks may never end: do not wait for them
  }
  for (auto& t : foreign) t.join();
  server_stop.cancel();
  for (auto& t : tasks) (void)runtime->block_on(t.join());
  (void)runtime->block_on(server.join());
  if (overruns > 0 || wrong > 0) {
    std::printf("FAILED: %ld overruns past %lld ms, %ld waits that ended otherwise\n", overruns,
                static_cast<long long>(std::chrono::milliseconds(kOverrun).count()), wrong);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
