/*
 * Collects the events of the backend's market and trading streams into one list that a test can
 * copy, count or wait on. The constructor subscribes to both streams and spawns a task for each;
 * the tasks append to shared state under one mutex and signal a condition variable. Waiting scans
 * that list by index, so a caller can resume from a known position. The destructor stops and joins
 * both tasks, so the runtime must outlive the reader.
 */
#include "testing/contract/rig.h"

#include <atomic>

namespace contract {

namespace rt = foundation::runtime;
namespace events = broker_core::events;

struct StreamReader::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  // Missed events leave no entry in the list; only this total shows that some were dropped.
  std::uint64_t lagged = 0;
  std::atomic<bool> done{false};

  void add(Stream stream, nlohmann::json envelope) {
    {
      std::lock_guard lk(mu);
      events.push_back({stream, std::move(envelope), std::chrono::steady_clock::now()});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    cv.notify_all();
  }
};

namespace {

// Reads one stream as a front-door client: the snapshot first, then every event until the reader
// ends. The receiver is made before the snapshot is asked for, so nothing falls between them.
rt::Task<void> read_stream(std::shared_ptr<StreamReader::Shared> s, Stream stream,
                           events::EnvelopeReceiver rx, events::SnapshotProvider snapshot) {
  const auto id = stream == Stream::Market ? events::Stream::Market : events::Stream::Trading;
  for (auto& e : co_await snapshot(id)) s->add(stream, std::move(e));
  while (!s->done) {
    // The 100 ms limit bounds how long a quiet stream can keep the loop from looking at done
    // again.
    auto next = co_await rx.recv_for(std::chrono::milliseconds(100));
    if (next) {
      if (*next) s->add(stream, **next);
      continue;
    }
    if (next.error().kind == rt::broadcast::RecvError::Kind::Lagged) {
      std::lock_guard lk(s->mu);
      s->lagged += next.error().missed;
    } else if (next.error().kind == rt::broadcast::RecvError::Kind::Closed) {
      break;
    }
  }
}

}  // namespace

StreamReader::StreamReader(rt::Runtime& rt, quennovar_backend::adapters::BrokerRuntime& backend)
    : s_(std::make_shared<Shared>()), rt_(rt) {
  readers_.push_back(
      rt::spawn(rt.executor(), read_stream(s_, Stream::Market, backend.market_events.subscribe(),
                                           backend.snapshot_provider)));
  readers_.push_back(
      rt::spawn(rt.executor(), read_stream(s_, Stream::Trading, backend.trading_events.subscribe(),
                                           backend.snapshot_provider)));
}

StreamReader::~StreamReader() {
  // Set before the joins, since a task whose stream stays open ends only once it sees this flag.
  s_->done = true;
  for (auto& r : readers_) (void)rt_.block_on(r.join());
}

std::vector<StreamReader::Event> StreamReader::events() const {
  std::lock_guard lk(s_->mu);
  return s_->events;
}

std::size_t StreamReader::size() const {
  std::lock_guard lk(s_->mu);
  return s_->events.size();
}

std::uint64_t StreamReader::lagged() const {
  std::lock_guard lk(s_->mu);
  return s_->lagged;
}

// Returns the index of the first match at or after from. The predicate runs with the mutex held,
// so it must not call this reader's own methods.
std::optional<std::size_t> StreamReader::wait_for(std::size_t from,
                                                  const std::function<bool(const Event&)>& wanted,
                                                  std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  std::size_t at = from;
  // One fixed deadline, so wakeups for unwanted events don't extend the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; at < s_->events.size(); ++at) {
      if (wanted(s_->events[at])) return at;
    }
    // After a timeout the search gives up only if each stored event has been tested; one that
    // arrived at the last moment still gets its turn.
    if (s_->cv.wait_until(lk, end) == std::cv_status::timeout && at == s_->events.size()) {
      return std::nullopt;
    }
  }
}

}  // namespace contract
