// Helpers for the Kite link's tests: a fake Kite, a session store and a client pointed at it, a
// runtime to run them on.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kite/fake_kite.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zerodha_backend::kite_testing {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using error::ApiError;
using ::testing::fakes::kite::FakeKite;
using ::testing::fakes::kite::KiteFault;

// Polls `pred` until it holds or `limit` passes (generous: it only matters when a test fails).
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A spawned task that is aborted and awaited when the guard goes, so that a test which ends early
// (a failed assertion) never leaves it running on the test's locals. Declare it after them.
template <class T>
class ScopedTask {
 public:
  ScopedTask(rt::Runtime& runtime, rt::JoinHandle<T> handle)
      : runtime_(runtime), handle_(std::move(handle)) {}
  ~ScopedTask() {
    handle_.abort();
    (void)runtime_.block_on(handle_.join());
  }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  [[nodiscard]] const rt::JoinHandle<T>& handle() const { return handle_; }

 private:
  rt::Runtime& runtime_;
  rt::JoinHandle<T> handle_;
};

struct RigOptions {
  // A hand-driven clock for the store and the pacer; the steady clock when false.
  bool manual_clock = false;
  std::chrono::milliseconds http_timeout{5000};
  std::optional<std::string> api_key = std::string("fake_kite_api_key");
  std::optional<std::string> api_secret = std::string("fake_kite_api_secret");
  foundation::fs::FileSystem* file_system = nullptr;
};

// A fake Kite with a store and a client of ours in front of it.
struct KiteRig {
  explicit KiteRig(RigOptions o = {}) : options(std::move(o)) {
    std::filesystem::create_directories(session_dir());
    if (options.manual_clock) manual = std::make_shared<kite::ManualMonotonicClock>();
    store = make_store();
    client_.emplace(make_client(store));
  }

  [[nodiscard]] kite::KiteClient& client() { return *client_; }

  [[nodiscard]] std::filesystem::path session_dir() const { return dir.path() / "sessions"; }
  [[nodiscard]] std::filesystem::path key_file() const { return dir.path() / "user-data.key"; }
  [[nodiscard]] std::filesystem::path session_file() const {
    return session_dir() / "kite-session.bin";
  }
  [[nodiscard]] std::shared_ptr<const kite::MonotonicClock> clock() const {
    if (manual) return manual;
    return kite::steady_monotonic_clock();
  }
  [[nodiscard]] auth::SessionFileOptions file_options() const {
    return auth::SessionFileOptions{key_file(), options.file_system};
  }

  // A store as a fresh start of the back end makes it (same folder, same user key).
  [[nodiscard]] std::shared_ptr<auth::KiteSessionStore> make_store(
      std::optional<std::string> api_key) const {
    auth::KiteSessionStore::Options o;
    o.login_base_url = fake.base_url();
    o.clock = clock();
    o.file = file_options();
    return auth::new_kite_session_store(std::move(api_key), session_dir(), std::move(o));
  }
  [[nodiscard]] std::shared_ptr<auth::KiteSessionStore> make_store() const {
    return make_store(options.api_key);
  }
  [[nodiscard]] kite::KiteClient make_client(
      std::shared_ptr<auth::KiteSessionStore> s,
      std::optional<std::string> secret_override = {}) const {
    kite::KiteClientOptions o;
    o.http.use_environment_proxy = false;
    o.http.timeout = options.http_timeout;
    o.clock = clock();
    auto c = kite::new_kite_client(options.api_key,
                                   secret_override ? secret_override : options.api_secret,
                                   std::move(s), fake.base_url(), std::move(o));
    if (!c) {
      ADD_FAILURE() << c.error();
      std::abort();
    }
    return std::move(*c);
  }

  // Makes a session current as a finished browser login would, with a token the fake issued.
  std::uint64_t log_in() {
    auto started = store->begin_kite_login();
    EXPECT_TRUE(started.has_value());
    auto generation = store->claim_login_state(started->state, "request-token", std::nullopt);
    EXPECT_TRUE(generation.has_value());
    token = fake.create_session();
    auto installed = store->install_kite_session(
        *generation, kite::KiteSession{token, fake.options().user_id, fake.options().user_name});
    EXPECT_TRUE(installed.has_value());
    return store->generation();
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  RigOptions options;
  FakeKite fake;
  zerodha_backend::testing::TempDir dir;
  std::shared_ptr<kite::ManualMonotonicClock> manual;
  std::shared_ptr<auth::KiteSessionStore> store;
  std::string token;
  rt::Runtime runtime{2};

 private:
  std::optional<kite::KiteClient> client_;
};

// The text of an error, for failure messages.
inline std::string describe(const ApiError& e) {
  return error::api_error_debug(e);
}

}  // namespace zerodha_backend::kite_testing
