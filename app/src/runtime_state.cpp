/*
 * Keeps the desktop program's view of its back end and starts or stops runs of it. A start moves
 * from the saved broker choice to its profile, then to a listening loopback socket, and hands all
 * of them to a spawned task in one BackendRun. Retry and status commands and the sign-in reporters
 * meet in the shared last error, which is how a failed start reaches the page. Small mutexes guard
 * the separate parts of the state, while running_mu spans a whole start.
 */
#include "app/src/runtime_state.h"

#include "app/src/automation/state.h"
#include "app/src/backend_task.h"
#include "app/src/broker_profile_store.h"
#include "desktop-gateway/src/session_gate.h"
#include "quennovar-backend/src/adapters/zerodha.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace app {

namespace rt = foundation::runtime;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// The loopback socket

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& o) noexcept {
  // Moving a socket onto itself must do nothing, as close() would otherwise shut the descriptor
  // about to be kept. In other cases the old descriptor is closed before the new one is taken, so
  // it does not leak.
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  close();
}

// Asks the system for the bound address, which is the only way to learn the number after binding
// port 0. The port arrives in network byte order, hence ntohs.
std::optional<std::uint16_t> LoopbackSocket::local_port() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

// Leaves -1 behind, so the destructor of the emptied object closes nothing and the receiver
// becomes the sole owner.
int LoopbackSocket::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void LoopbackSocket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<LoopbackSocket, std::string> bind_loopback_listener(std::uint16_t port) {
  const std::string bind_failed = "Unable to allocate the local backend port";
  // The descriptor gets its owner at once, so the early returns below close it without further
  // code.
  LoopbackSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(bind_failed);
  // Lets a later run bind the same port while connections of the earlier one linger in
  // TIME_WAIT; a second listener on the port is still refused.
  const int on = 1;
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(socket.fd(), SOMAXCONN) != 0) {
    return std::unexpected(bind_failed);
  }
  // The current flags are read first so that O_NONBLOCK is added to them and does not replace
  // them.
  const int flags = ::fcntl(socket.fd(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("Unable to configure the local backend socket"));
  }
  return socket;
}

// The first call binds port 0 and keeps both the listener and its number. If the system picks
// 50123, later calls answer 50123 from `port`, even after a start has moved the socket away. The
// number is stored last, so a failed call leaves nothing reserved and the next one tries again.
std::expected<std::uint16_t, std::string> reserve_backend_port(ReservedListener& reserved) {
  if (reserved.port) return *reserved.port;
  auto socket = bind_loopback_listener(0);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const auto port = socket->local_port();
  if (!port) return std::unexpected(std::string("Unable to read the backend port"));
  reserved.socket = std::move(*socket);
  reserved.port = *port;
  return *port;
}

// ---------------------------------------------------------------------------------------------
// RuntimeState

std::string new_session_token() {
  auto token = desktop_gateway::new_session_token();
  // The random source does not fail on a working system; a process without one cannot keep
  // its local API private, so it must not start one.
  if (!token) std::abort();
  return std::move(*token);
}

namespace {

rt::watch::Sender<bool> new_shutdown_signal() {
  auto [sender, first_receiver] = rt::watch::channel(false);
  (void)first_receiver;  // dropped: only back-end runs listen
  // A structured binding is not moved implicitly on return, so the move is written out. With the
  // first receiver gone, receiver_count() in stop_backend stays at zero until a run subscribes.
  return std::move(sender);
}

}  // namespace

RuntimeState::RuntimeState() : session_token(new_session_token()), shutdown(new_shutdown_signal()) {
  launch.zerodha = [](zerodha_backend::app::ZerodhaSettings settings) {
    return std::unique_ptr<quennovar_backend::adapters::BrokerAdapter>(
        std::make_unique<quennovar_backend::adapters::ZerodhaAdapter>(std::move(settings)));
  };
}

void RuntimeState::set_error(std::optional<std::string> text) {
  std::lock_guard lk(last_error_mu);
  last_error = std::move(text);
}

std::optional<std::string> RuntimeState::error() {
  std::lock_guard lk(last_error_mu);
  return last_error;
}

bool RuntimeState::is_running() {
  std::lock_guard lk(running_mu);
  return running;
}

// The lock is held during the emit, so detach_shell cannot return while another thread is still
// using the pointer.
void RuntimeState::emit_backend_log(const std::string& text) {
  std::lock_guard lk(shell_mu);
  if (shell) shell->emit("backend-log", json(text));
}

void RuntimeState::detach_shell() {
  std::lock_guard lk(shell_mu);
  shell = nullptr;
}

std::shared_ptr<RuntimeState> new_runtime_state() {
  return std::make_shared<RuntimeState>();
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void start_backend(App& app, const std::shared_ptr<RuntimeState>& state_ptr) {
  RuntimeState& state = *state_ptr;
  // Held until the function returns, so two starts at the same time cannot both find `running`
  // false. The second waits, then sees the first one's result.
  std::lock_guard running_lock(state.running_mu);
  if (state.running) return;
  if (!app.shell) return;  // nothing to run a back end on
  if (app.local_data_dir.empty()) {
    state.set_error(std::string("Unable to locate local app data."));
    return;
  }
  auto folder = broker_profiles_dir(app.local_data_dir);
  if (!folder) {
    state.set_error(folder.error());
    return;
  }
  auto active = read_active_broker(*folder);
  if (!active) {
    state.set_error(active.error());
    return;
  }
  // The outer value tells whether the choice could be read, the inner one whether there is a
  // choice. Having none is not a failure, so the last error stays as it was.
  if (!*active) return;  // no back end until a broker is selected
  const Broker broker = **active;
  auto profile = load_broker_profile(*folder, broker);
  if (!profile) {
    state.set_error(profile.error());
    return;
  }
  if (!*profile) {
    state.set_error(std::string("Enter credentials for the selected broker."));
    return;
  }

  state.running = true;
  LoopbackSocket socket;
  {
    // A start takes the reserved listener if it is still held. Once an earlier run has taken it,
    // only the number is left, and a new listener is bound to that same port.
    std::lock_guard lk(state.reserved_mu);
    auto port = reserve_backend_port(state.reserved);
    std::optional<std::string> failed;
    if (!port) {
      failed = port.error();
    } else if (state.reserved.socket.valid()) {
      socket = std::move(state.reserved.socket);
    } else {
      auto bound = bind_loopback_listener(*port);
      if (bound) {
        socket = std::move(*bound);
      } else {
        failed = bound.error();
      }
    }
    // `running` was set before the port was obtained, so this path must clear it again, or later
    // starts would return at once.
    if (failed) {
      state.running = false;
      state.set_error(std::move(failed));
      return;  // the profile is released (and wiped) here
    }
  }
  // Read here because the socket is moved into the run below.
  const auto port = socket.local_port().value_or(0);

  // A run gets a token of its own, since one cancelled for an earlier run would stop it at once.
  // The state keeps a copy for stop_backend to cancel.
  rt::CancellationToken cancel;
  {
    std::lock_guard lk(state.cancel_mu);
    state.backend_cancel = cancel;
  }
  // The old error is cleared only here, after the last early return, so a failed start never wipes
  // its own message.
  state.set_error(std::nullopt);
  {
    std::lock_guard lk(state.shell_mu);
    state.shell = app.shell;
  }

  // The application's automation state is used when one is registered; otherwise this run gets a
  // new one.
  auto automation = app.states.get<automation::Automation>();
  if (!automation) automation = automation::new_automation_state();
  BackendRun run{.state = state_ptr,
                 .session_token = state.session_token,
                 .local_data_dir = app.local_data_dir,
                 .broker = broker,
                 .profile = std::move(**profile),
                 .automation = std::move(automation),
                 .socket = std::move(socket),
                 .port = port,
                 .cancel = cancel,
                 .shutdown = state.shutdown.subscribe()};
  // The run owns a shared pointer to the state, its socket and the profile, so the task does not
  // depend on this function's locals.
  rt::spawn(app.shell->executor(), run_broker_backend(std::move(run)));
}

void stop_backend(RuntimeState& state) {
  {
    std::lock_guard lk(state.cancel_mu);
    state.backend_cancel.cancel();
  }
  // `running` is left alone here, so a start called while it is still set returns without doing
  // anything.
  if (state.shutdown.receiver_count() > 0) state.shutdown.send(true);
}

// ---------------------------------------------------------------------------------------------
// Commands

CommandResult backend_retry(App& app, const CommandCall& call,
                            const std::shared_ptr<RuntimeState>& state) {
  if (call.window != "main") return std::unexpected(std::string(kRetryFromMainWindow));
  auto folder = broker_profiles_dir(app.local_data_dir);
  if (!folder) return std::unexpected(folder.error());
  auto active = read_active_broker(*folder);
  if (!active) return std::unexpected(active.error());
  if (*active && **active != Broker::Zerodha && state->is_running()) {
    // Those back ends sign in once per process: a new process signs in afresh.
    if (call.app) call.app->request_restart();
    return json(nullptr);
  }
  // A failed start is not returned to the caller: the command still answers null, and the reason
  // is read through backend_get_status.
  start_backend(app, state);
  return json(nullptr);
}

json backend_get_status(RuntimeState& state) {
  // The error is copied once under its lock, so the null test and the text sent come from the same
  // moment.
  const auto error = state.error();
  return json{{"error", error ? json(*error) : json(nullptr)}};
}

// ---------------------------------------------------------------------------------------------
// Sign-in reporters

std::string_view sign_in_failure_text(Broker broker) {
  switch (broker) {
    case Broker::Fyers:
      return "Fyers sign-in failed. Verify your Fyers app settings and sign in again in your "
             "browser.";
    case Broker::Dhan:
      return "Dhan sign-in failed. Check saved client ID, PIN, TOTP setup key and system clock "
             "in broker settings, then retry.";
    case Broker::Kotak:
      return "Kotak sign-in failed. Check your saved credentials and system clock, then retry.";
    case Broker::Zerodha:
      break;
  }
  // Zerodha has no sentence here, so it yields empty text.
  return {};
}

void SignInReporter::report(bool success) const {
  // The reporter holds only a weak pointer, so it does not keep the state alive. An outcome that
  // arrives after the state is gone is dropped.
  auto state = state_.lock();
  if (!state) return;
  if (success) {
    state->set_error(std::nullopt);
  } else {
    state->set_error(std::string(sign_in_failure_text(broker_)));
  }
}

void report_kotak_sign_in(const std::shared_ptr<RuntimeState>& state, bool success) {
  SignInReporter(Broker::Kotak, state).report(success);
}

void report_dhan_sign_in(const std::shared_ptr<RuntimeState>& state, bool success) {
  SignInReporter(Broker::Dhan, state).report(success);
}

void report_fyers_sign_in(const std::shared_ptr<RuntimeState>& state, bool success) {
  SignInReporter(Broker::Fyers, state).report(success);
}

}  // namespace app
