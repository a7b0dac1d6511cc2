#include "revud-iri-diradad/src/lib/config.h"

#include <cstdlib>

namespace revud_iri_diradad {

namespace rt = foundation::runtime;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string s(v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

KotakEndpoints kotak_endpoints_from_environment() {
  KotakEndpoints e;
  e.login_base_url = env_text("HALVEX_KOTAK_LOGIN_URL");
  e.base_url_override = env_text("HALVEX_KOTAK_API_URL");
  if (auto s = env_text("HALVEX_KOTAK_SFEED_URL")) e.sfeed_url = std::move(*s);
  e.order_feed_url_override = env_text("HALVEX_KOTAK_ORDER_FEED_URL");
  return e;
}

KotakConfig desktop_kotak_config(std::string consumer_key, std::string mobile_number,
                                 std::string ucc, std::string totp_secret, std::string mpin,
                                 const std::filesystem::path& local_data_dir, std::uint16_t port) {
  KotakConfig c;
  c.consumer_key = std::move(consumer_key);
  c.mobile_number = std::move(mobile_number);
  c.ucc = std::move(ucc);
  c.totp_secret = std::move(totp_secret);
  c.mpin = std::move(mpin);
  c.data_dir = local_data_dir / "data" / "kotak";
  c.api_port = port;
  c.ws_port = port;
  auto endpoints = kotak_endpoints_from_environment();
  c.login_base_url = std::move(endpoints.login_base_url);
  c.base_url_override = std::move(endpoints.base_url_override);
  c.default_sfeed_url = std::move(endpoints.sfeed_url);
  c.order_feed.url_override = std::move(endpoints.order_feed_url_override);
  return c;
}

// --- the lock

void AsyncRwLock::State::release_read() {
  {
    std::lock_guard lk(mu);
    --readers;
  }
  notify.notify_all();
}

void AsyncRwLock::State::release_write() {
  {
    std::lock_guard lk(mu);
    writer = false;
  }
  notify.notify_all();
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

rt::Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() const {
  auto s = s_;
  for (;;) {
    auto seen = s->notify.epoch();
    {
      std::lock_guard lk(s->mu);
      if (!s->writer && s->writers_waiting == 0) {
        ++s->readers;
        co_return ReadGuard(s);
      }
    }
    co_await rt::detail::wait_or_unwind(s->notify, seen);
  }
}

rt::Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() const {
  // Counts this writer as waiting until it holds the lock; a cancelled wait takes the count
  // back and wakes the readers it held back.
  struct Waiting {
    std::shared_ptr<State> s;
    bool granted = false;
    explicit Waiting(std::shared_ptr<State> st) : s(std::move(st)) {
      std::lock_guard lk(s->mu);
      ++s->writers_waiting;
    }
    Waiting(const Waiting&) = delete;
    ~Waiting() {
      if (granted) return;
      {
        std::lock_guard lk(s->mu);
        --s->writers_waiting;
      }
      s->notify.notify_all();
    }
  };
  Waiting waiting(s_);
  for (;;) {
    auto seen = waiting.s->notify.epoch();
    {
      std::lock_guard lk(waiting.s->mu);
      if (!waiting.s->writer && waiting.s->readers == 0) {
        --waiting.s->writers_waiting;
        waiting.s->writer = true;
        waiting.granted = true;
        co_return WriteGuard(waiting.s);
      }
    }
    co_await rt::detail::wait_or_unwind(waiting.s->notify, seen);
  }
}

// --- the cell

rt::Task<KotakSessionCell::Read> KotakSessionCell::read() const {
  auto guard = co_await lock_.read();
  co_return Read(std::move(guard), &session_);
}

rt::Task<KotakSession> KotakSessionCell::snapshot() const {
  auto guard = co_await lock_.read();
  KotakSession copy = session_;
  guard.unlock();
  co_return copy;
}

rt::Task<void> KotakSessionCell::store(KotakSession session) {
  auto guard = co_await lock_.write();
  session_ = std::move(session);
}

SharedKotakSession new_kotak_session_cell() {
  return std::make_shared<KotakSessionCell>();
}

}  // namespace revud_iri_diradad
