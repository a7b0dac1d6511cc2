// app runtime state: what the desktop program knows of its back end, and the operations that
// drive the back end's lifecycle from the program's side.
//
// `RuntimeState` (one per process, a managed state): the session token the page presents to
// the local API (64 lower-case hex digits from two random v4 UUIDs, fixed for the process), the
// shutdown signal every back-end run listens to, the last back-end error (`backend_get_status`),
// the loopback port reserved once per process, the current run's cancellation token, the profile
// lock the broker commands hold, and whether a run is going.
//
// `start_backend` reads the active broker and its saved profile (without the profile lock: the
// store's writes are atomic renames), reserves the port, makes a new cancellation token and
// spawns the back-end task (backend_task.h); every failure goes to `last_error`. With no broker
// selected it does nothing. `stop_backend` cancels the current token and signals shutdown when a
// run listens; it waits for nothing. The back-end port is bound once (by the first start or an
// earlier `broker_info`) and every later run binds the same port again, so the page keeps the
// address it learned.
//
// Lock order: `running` is held for a whole start and nests `reserved`, `backend_cancel` and
// `last_error` one at a time; the back-end task takes `last_error` then `running`, never nested;
// the broker commands take the profile lock first.
//
// Thread safety: every member is guarded as its comment says; the functions may be called from
// any thread (commands call them on the main thread).
#pragma once

#include "app/src/app.h"
#include "app/src/broker_credentials.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "quennovar-backend/src/api/local_server.h"
#include "zerodha-backend/src/app/state.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app {

// The log target of the back-end lifecycle's events.
inline constexpr std::string_view kBackendLogTarget = "halvex_zurove_lib::desktop_broker";

// A TCP socket bound to 127.0.0.1 and listening, in non-blocking mode. Closed when released.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  LoopbackSocket(LoopbackSocket&& o) noexcept : fd_(o.release()) {}
  LoopbackSocket& operator=(LoopbackSocket&& o) noexcept;
  ~LoopbackSocket();
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // The bound port, nothing when the address cannot be read.
  [[nodiscard]] std::optional<std::uint16_t> local_port() const;
  // Hands the descriptor over.
  int release() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Binds 127.0.0.1:`port` (0: the system chooses) and listens. Errors: "Unable to allocate the
// local backend port", "Unable to configure the local backend socket".
[[nodiscard]] std::expected<LoopbackSocket, std::string> bind_loopback_listener(std::uint16_t port);

struct ReservedListener {
  LoopbackSocket socket;  // waiting to be taken by the next start
  std::optional<std::uint16_t> port;
};

// The reserved port, binding one the first time. Errors: those of bind_loopback_listener,
// "Unable to read the backend port". The caller holds the reserved-listener lock.
[[nodiscard]] std::expected<std::uint16_t, std::string> reserve_backend_port(
    ReservedListener& reserved);

// How a run starts its broker: the built-in Zerodha back end and the application's callback
// port by default; tests plug in their own.
struct BackendLaunch {
  std::function<std::unique_ptr<quennovar_backend::adapters::BrokerAdapter>(
      zerodha_backend::app::ZerodhaSettings)>
      zerodha;
  quennovar_backend::api::LocalServerOptions server;
};

struct RuntimeState {
  RuntimeState();

  const std::string session_token;
  // The application's shutdown signal; each run holds a receiver.
  foundation::runtime::watch::Sender<bool> shutdown;

  std::mutex last_error_mu;
  std::optional<std::string> last_error;

  std::mutex reserved_mu;
  ReservedListener reserved;

  std::mutex cancel_mu;
  foundation::runtime::CancellationToken backend_cancel;

  // Serialises the broker commands' work on the profile store.
  std::mutex profile_lock;

  std::mutex running_mu;
  bool running = false;

  BackendLaunch launch;

  // Where the `backend-log` window event goes; cleared when the event loop ends.
  std::mutex shell_mu;
  platform::shell::AppHandle* shell = nullptr;

  void set_error(std::optional<std::string> text);
  [[nodiscard]] std::optional<std::string> error();
  [[nodiscard]] bool is_running();
  // Sends `backend-log` with `text` to every window; nothing once the shell is gone.
  void emit_backend_log(const std::string& text);
  void detach_shell();
};

// A fresh token made of two random v4 UUIDs (64 lower-case hex digits).
[[nodiscard]] std::string new_session_token();
[[nodiscard]] std::shared_ptr<RuntimeState> new_runtime_state();

// See the top. `app.shell` must be set (its runtime runs the task).
void start_backend(App& app, const std::shared_ptr<RuntimeState>& state);
void stop_backend(RuntimeState& state);

// The desktop commands. `backend_retry` serves only the main window.
[[nodiscard]] CommandResult backend_retry(App& app, const CommandCall& call,
                                          const std::shared_ptr<RuntimeState>& state);
[[nodiscard]] nlohmann::json backend_get_status(RuntimeState& state);

inline constexpr std::string_view kRetryFromMainWindow =
    "Retry the broker backend from the main window.";

// How the Kotak, Dhan and Fyers back ends report their login outcome: success clears
// `last_error`, failure sets the broker's sentence.
class SignInReporter {
 public:
  SignInReporter(Broker broker, std::weak_ptr<RuntimeState> state)
      : broker_(broker), state_(std::move(state)) {}
  void report(bool success) const;
  [[nodiscard]] Broker broker() const { return broker_; }

 private:
  Broker broker_;
  std::weak_ptr<RuntimeState> state_;
};

// The sentence a failed sign-in leaves for `backend_get_status` (Kotak, Dhan, Fyers).
[[nodiscard]] std::string_view sign_in_failure_text(Broker broker);

void report_kotak_sign_in(const std::shared_ptr<RuntimeState>& state, bool success);
void report_dhan_sign_in(const std::shared_ptr<RuntimeState>& state, bool success);
void report_fyers_sign_in(const std::shared_ptr<RuntimeState>& state, bool success);

}  // namespace app
