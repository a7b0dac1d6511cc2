/*
 * Runs coroutine tasks on one shared io_context, with single-thread shard contexts beside it. A
 * mark registered as an Asio service leads from an executor back to its context, and from there to
 * the shards, the home executor and the count of outside jobs. Spawned tasks and race branches end
 * in completions that record the outcome in a shared state under its mutex, then wake or resume
 * the waiter. Teardown is staged: join the threads, run stop hooks, wait for outside jobs, drop
 * queued handlers, destroy the shards. Cancellation tokens form a tree of weakly held children.
 */
#include "foundation/src/runtime/runtime.h"

#include "foundation/src/runtime/select.h"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace foundation::runtime {

namespace detail {

// The I/O shards of one runtime (see next_io_shard), started on first use.
class IoShards {
 public:
  IoShards(unsigned count, Executor home, std::shared_ptr<BlockingJobs> blocking)
      : count_(count), home_(std::move(home)), blocking_(std::move(blocking)) {}

  // The first call starts all count_ shards at once; later calls only rotate. With 3 shards, next_
  // values 0, 1, 2, 3 pick shards 0, 1, 2, 0.
  Executor next() {
    std::lock_guard lk(mu_);
    if (shards_.empty() && !stopped_) {
      for (unsigned i = 0; i < count_; ++i) {
        auto shard = std::make_unique<Shard>(home_, blocking_);
        // The thread gets a plain pointer, which stays valid as shards_ grows because each Shard
        // is its own heap object. Its work guard already exists, so run() does not return for lack
        // of work.
        Shard* raw = shard.get();
        shard->thread = std::thread([raw] { raw->ctx.run(); });
        shards_.push_back(std::move(shard));
      }
    }
    if (shards_.empty()) return home_;  // stopped before any was made
    return shards_[next_++ % shards_.size()]->ctx.get_executor();
  }

  // Setting stopped_ keeps a later next() from starting threads that nobody would join. The joins
  // happen without mu_, since a handler still running on a shard may be inside next() waiting for
  // it. All shards are told to stop before the first join, so they wind down together.
  void stop() {
    std::vector<Shard*> all;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      for (auto& s : shards_) all.push_back(s.get());
    }
    for (Shard* s : all) {
      s->work.reset();
      s->ctx.stop();
    }
    for (Shard* s : all) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

  void shut_down_services() {
    std::lock_guard lk(mu_);
    for (auto& s : shards_) s->ctx.shut_down_services();
  }

 private:
  struct Shard {
    Shard(const Executor& home, std::shared_ptr<BlockingJobs> blocking)
        : ctx(1), work(asio::make_work_guard(ctx)) {
      ctx.home = home;
      ctx.blocking = std::move(blocking);
    }
    // The guard is built from ctx and so must be declared after it. The thread must be joined
    // through stop() before a Shard is destroyed, as destroying a joinable std::thread terminates
    // the process.
    RuntimeContext ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
  };

  const unsigned count_;
  const Executor home_;
  const std::shared_ptr<BlockingJobs> blocking_;
  std::mutex mu_;
  bool stopped_ = false;
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<Shard>> shards_;
};

namespace {
// Marks a context as a RuntimeContext, so that one can be found from any executor on it.
struct ContextMark : asio::execution_context::service {
  using key_type = ContextMark;
  static asio::execution_context::id id;
  explicit ContextMark(asio::execution_context& ctx, RuntimeContext* o = nullptr)
      : service(ctx), owner(o) {}
  void shutdown() override {}
  RuntimeContext* owner;
};
asio::execution_context::id ContextMark::id;

// The runtime context under an executor with its strands taken off, or null.
RuntimeContext* runtime_context(const Executor& inner) {
  if (!inner) return nullptr;
  auto& ctx = asio::query(inner, asio::execution::context_as<asio::execution_context&>);
  // Checked first because use_service would otherwise add a mark with a null owner to a context
  // that is not ours.
  if (!asio::has_service<ContextMark>(ctx)) return nullptr;
  return asio::use_service<ContextMark>(ctx).owner;
}

// Peels one layer per pass: a strand<Executor> around a strand of an io_context executor takes the
// first branch, then the second, and yields the bare io_context executor. An executor that is no
// strand comes back unchanged.
Executor strip_strands(const Executor& ex) {
  Executor inner = ex;
  for (;;) {
    if (const auto* s = inner.target<asio::strand<Executor>>()) {
      // s points into inner, so it must not be used once inner is assigned.
      Executor next = s->get_inner_executor();  // may itself be a strand
      inner = std::move(next);
      continue;
    }
    if (const auto* s = inner.target<asio::strand<asio::io_context::executor_type>>()) {
      return s->get_inner_executor();
    }
    return inner;
  }
}
}  // namespace

RuntimeContext::RuntimeContext(int concurrency_hint) : asio::io_context(concurrency_hint) {
  asio::make_service<ContextMark>(*this, this);
}

void BlockingJobs::add() {
  std::lock_guard lk(mu_);
  ++count_;
}

// Pairs with exactly one add(). count_ is unsigned, so an extra call at 0 would wrap and leave
// wait_idle() blocked.
void BlockingJobs::done() {
  std::lock_guard lk(mu_);
  if (--count_ == 0) idle_.notify_all();
}

void BlockingJobs::wait_idle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return count_ == 0; });
}

// After stop() the hook runs right here, on the caller's thread and before the id is returned.
// That id then matches no stored hook, so removing it later does nothing.
std::uint64_t BlockingJobs::add_stop_hook(std::function<void()> hook) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_hook_++;
    if (!stopped_) {
      hooks_.emplace_back(id, std::move(hook));
      return id;
    }
  }
  hook();  // the runtime is already going
  return id;
}

// A hook that stop() has already swapped out is not found here and may still run after this
// returns.
void BlockingJobs::remove_stop_hook(std::uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(hooks_, [id](const auto& h) { return h.first == id; });
}

// The swap makes each stored hook run once, even if stop() is called again. They run without mu_,
// so a hook may itself end a job or remove a hook.
void BlockingJobs::stop() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    hooks.swap(hooks_);
  }
  for (auto& [id, hook] : hooks) hook();
}

BlockingHold::BlockingHold(const Executor& ex, std::function<void()> on_runtime_stop) {
  if (auto* ctx = runtime_context(strip_strands(ex)); ctx && ctx->blocking) {
    jobs_ = ctx->blocking;
    // Counted before the hook is registered, because the hook may run during registration and the
    // job must already hold the runtime open.
    jobs_->add();
    if (on_runtime_stop) hook_ = jobs_->add_stop_hook(std::move(on_runtime_stop));
  }
}

}  // namespace detail

Runtime::Runtime(unsigned threads)
    : ctx_(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), work_(asio::make_work_guard(ctx_)) {
  ctx_.blocking = std::make_shared<detail::BlockingJobs>();
  if (threads == 0) {
    // With 16 hardware threads this gives 4; with 1, or with 0 when the count is unknown, it gives
    // 2. A nonzero argument is used as it is.
    threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxDefaultThreads);
  }
  shards_ = std::make_unique<detail::IoShards>(threads, ctx_.get_executor(), ctx_.blocking);
  ctx_.shards = shards_.get();
  threads_.reserve(threads);
  // Started last, so that no handler can see ctx_ before its blocking and shards fields are set.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  // A blocking job or transfer still running posts its result here when it ends: ask what can
  // end early to do so, then wait until every outside thread has let go of this runtime (what
  // it posted is dropped with the queues below).
  ctx_.blocking->stop();
  // Can block for as long as the slowest outside job, since a job without a stop hook runs to its
  // end.
  ctx_.blocking->wait_idle();
  // Handlers still queued on one context may hold objects of another (a connection's coroutine
  // on a shard holds strands of the runtime's context, a task's waiter a shard's strand): every
  // context drops them first, while all of them still exist.
  shards_->shut_down_services();
  ctx_.shut_down_services();
  shards_.reset();
}

// get() rethrows on the calling thread whatever exception the task ended with.
void Runtime::block_on_void(Task<void> task) {
  asio::co_spawn(make_task_strand(executor()), std::move(task), asio::use_future).get();
}

// A second caller arriving meanwhile waits in call_once until the joins are done. Call it from
// outside the runtime's own threads, as a thread cannot join itself. Handlers not yet run stay
// queued until the destructor drops them.
void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    work_.reset();
    ctx_.stop();
    shards_->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  });
}

Executor io_executor(const Executor& ex) {
  Executor inner = detail::strip_strands(ex);
  if (auto* ctx = detail::runtime_context(inner); ctx && ctx->home) return *ctx->home;
  return inner;
}

Executor next_io_shard(const Executor& ex) {
  // Mapping a shard to its home first matters: only the runtime's own context has shards set, so a
  // call made from a shard still reaches the rotation.
  Executor inner = io_executor(ex);
  if (auto* ctx = detail::runtime_context(inner); ctx && ctx->shards) return ctx->shards->next();
  return inner;
}

bool is_io_shard(const Executor& ex) {
  auto* ctx = detail::runtime_context(ex);
  return ctx && ctx->home.has_value();
}

asio::strand<Executor> make_task_strand(const Executor& ex) {
  return asio::make_strand(io_executor(ex));
}

asio::thread_pool& blocking_pool() {
  // Leaked on purpose: blocking work may still be running while static objects are destroyed.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

namespace detail {

// e must not be null. The system_error clause has to precede std::exception, its base. An
// operation_aborted that escapes the task counts as Cancelled even when nobody called abort().
JoinError join_error_from(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) {
      return JoinError{JoinError::Kind::Cancelled, "task cancelled"};
    }
    return JoinError{JoinError::Kind::Failed, se.what()};
  } catch (const std::exception& ex) {
    return JoinError{JoinError::Kind::Failed, ex.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::Failed, "unknown exception"};
  }
}

namespace {

// Move-only, so one object at a time is responsible for ending the task; a moved-from one has a
// null s_ and its destructor does nothing.
class SpawnCompletion {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  explicit SpawnCompletion(std::shared_ptr<JoinStateBase> s) : s_(std::move(s)) {}
  SpawnCompletion(SpawnCompletion&&) noexcept = default;
  SpawnCompletion& operator=(SpawnCompletion&&) = delete;
  SpawnCompletion(const SpawnCompletion&) = delete;
  ~SpawnCompletion() {
    if (s_) end(*s_, JoinError{JoinError::Kind::Cancelled, "runtime stopped"});
  }

  [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
    return s_->signal.slot();
  }

  void operator()(std::exception_ptr e) {
    // Emptying s_ keeps the destructor from ending the task a second time.
    auto s = std::move(s_);
    end(*s,
        e ? join_error_from(e) : JoinError{JoinError::Kind::Failed, "task ended without a result"});
    // Comes after end() has set finished and released mu, so a woken joiner finds the outcome in
    // place.
    s->done.notify_all();
  }

 private:
  // `unless_stored` is the outcome when the body stored none (it stores its own, even a failure).
  static void end(JoinStateBase& s, JoinError unless_stored) {
    s.signal.slot().clear();
    // Declared outside the locked block so that the task's strand is destroyed after mu is
    // released. From then on abort() finds no strand and posts nothing.
    std::optional<asio::strand<Executor>> strand;
    {
      std::lock_guard lk(s.mu);
      s.fail_unless_stored(std::move(unless_stored));
      s.finished = true;
      strand.swap(s.strand);
    }
  }

  std::shared_ptr<JoinStateBase> s_;
};

}  // namespace

void spawn_joined(asio::strand<Executor> strand, Task<void> body,
                  std::shared_ptr<JoinStateBase> state) {
  asio::co_spawn(strand, std::move(body), SpawnCompletion(std::move(state)));
}

bool random_bit() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

// The first branch to arrive wins and later calls change nothing. Branches are numbered 0 and 1,
// so 1 - branch is the other one: a win by 0 cancels 1.
void RaceState::finish_with_value(int branch) {
  {
    std::lock_guard lk(mu);
    if (winner >= 0) return;
    winner = branch;
  }
  // emit() calls the other branch's cancellation handler directly, so mu is already released here.
  signals[1 - branch].emit(asio::cancellation_type::all);
}

// Each branch reports here whether it won, lost or threw, but only the last one resumes the
// caller. A race therefore never resumes while a branch is still running.
void RaceState::branch_done(int branch, std::exception_ptr e) {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lk(mu);
    errors[branch] = std::move(e);
    if (--running > 0) return;
    // Moved out under the lock and called after it, so the state no longer owns the waiting
    // handler when that handler is resumed.
    resume = std::move(complete);
  }
  resume();
}

namespace {

// The completion of one race branch's co_spawn: counts the branch as ended.
struct BranchDone {
  std::shared_ptr<RaceState> st;
  int branch;
  void operator()(std::exception_ptr e) const { st->branch_done(branch, std::move(e)); }
};

}  // namespace

Task<void> run_race(Executor ex, std::shared_ptr<RaceState> st, Task<void> a, Task<void> b,
                    bool swap) {
  auto start = [ex = std::move(ex), st = std::move(st), a = std::move(a), b = std::move(b),
                swap](auto handler) mutable {
    // The race's own cancellation reaches both branches.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([st](asio::cancellation_type type) {
        st->signals[0].emit(type);
        st->signals[1].emit(type);
      });
    }
    // Must be set before either branch starts, because a branch may end at once. Resuming through
    // a post puts the caller back on its own executor instead of inside the last branch's
    // completion.
    st->complete = [h = std::move(handler)]() mutable {
      auto hex = asio::get_associated_executor(h);
      asio::post(hex, [h = std::move(h)]() mutable {
        // Clears the handler that refers to st before the caller continues and reuses the slot for
        // its next await.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)();
      });
    };
    const auto start_branch = [&](int branch, Task<void>& body) {
      asio::co_spawn(
          ex, std::move(body),
          asio::bind_cancellation_slot(st->signals[branch].slot(), BranchDone{st, branch}));
    };
    // Only the starting order changes; a stays branch 0 and b stays branch 1, so the winner's
    // index keeps its meaning.
    if (swap) {
      start_branch(1, b);
      start_branch(0, a);
    } else {
      start_branch(0, a);
      start_branch(1, b);
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start),
                                                                      asio::use_awaitable);
}

// Yields an index from 0 to n - 1, so 0, 1 or 2 for n = 3. n must be at least 1, because n - 1
// wraps around for 0.
std::size_t random_rotation(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace detail

// --- CancellationToken

struct CancellationTokenState {
  std::mutex mu;
  bool cancelled = false;
  Notify notify;
  // Weak, so a parent does not keep its children alive.
  std::vector<std::weak_ptr<CancellationTokenState>> children;
  std::uint64_t next_callback = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;

  // Lists are taken under mu and used after it is released, so a callback may query this token or
  // drop a registration without deadlock. The flag is set before the notification, so woken
  // waiters see it. A repeated call returns at once, possibly while the first is still running
  // callbacks.
  void cancel() {
    std::vector<std::weak_ptr<CancellationTokenState>> kids;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      run.swap(callbacks);
    }
    notify.notify_all();
    for (auto& [_, f] : run) f();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }
};

CancellationToken::Registration::Registration(Registration&& o) noexcept
    : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the old registration and removes its callback when this block ends.
    Registration gone(std::move(*this));
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  auto s = s_.lock();
  if (!s || id_ == 0) return;
  // Locals are destroyed in reverse order, so lk unlocks before the callback and its captures go.
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lk(s->mu);
  auto it = std::find_if(s->callbacks.begin(), s->callbacks.end(),
                         [this](const auto& c) { return c.first == id_; });
  if (it != s->callbacks.end()) {
    dropped = std::move(it->second);
    s->callbacks.erase(it);
  }
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) return {};
  // Pre-increment makes the first id 1, leaving 0 to mean an empty registration.
  const auto id = ++s_->next_callback;
  s_->callbacks.emplace_back(id, std::move(callback));
  return Registration(s_, id);
}

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      // Drop children that are gone so that a long-lived parent does not accumulate them.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      // Added under the same lock that checked the flag, so a concurrent cancel() either takes
      // this child along or is seen here.
      s_->children.push_back(c);
      return CancellationToken(std::move(c));
    }
  }
  // A cancelled parent has already handed out its list of children, so the new child starts
  // cancelled instead of joining it. No lock is needed, as nobody else has c yet.
  c->cancelled = true;
  return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const {
  s_->cancel();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
  auto s = s_;
  for (;;) {
    // The epoch is read before the flag, so that a cancel() landing between the check and the wait
    // is not missed.
    auto seen = s->notify.epoch();
    {
      std::lock_guard lk(s->mu);
      if (s->cancelled) co_return;
    }
    co_await detail::wait_or_unwind(s->notify, seen);
  }
}

// --- time

Task<void> sleep(Duration d) {
  // An awaitable starts only when awaited, so d counts from that moment and not from the call to
  // sleep().
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

Task<void> sleep_until(TimePoint t) {
  // The timer lives in the coroutine frame and uses the awaiting task's executor. A time already
  // past completes without delay; a cancelled wait throws operation_aborted and so unwinds the
  // task.
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace foundation::runtime
