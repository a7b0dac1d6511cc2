/*
 * Runs one back end from start to stop: the broker starts first, its router is wrapped in the
 * front router and the session gate, and the callback port is opened before the main listener
 * serves. One cancellation token ties these together, ending both servers and the broker. The gate
 * state and that token also feed the body-limit callback, which picks a refusal from the request
 * head alone. Each early return closes the main listener and marks the guard finished, so the
 * guard cancels only when the run is torn down midway.
 */
#include "quennovar-backend/src/api/local_server.h"

#include "foundation/src/net/router.h"
#include "quennovar-backend/src/api/pipeline.h"

namespace quennovar_backend::api {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using adapters::BrokerKind;

namespace {

// 2 MiB, or 2,097,152 bytes; it applies to requests that is_order_request does not claim.
constexpr std::size_t kMaxOtherBodyBytes = 2 * 1024 * 1024;

// Cancels the token when the run is dropped before it finished.
class CancelUnlessFinished {
 public:
  explicit CancelUnlessFinished(rt::CancellationToken token) : token_(std::move(token)) {}
  ~CancelUnlessFinished() {
    // Each return in run_local_server calls finished() first, so this fires when the coroutine is
    // destroyed while suspended or is left by an exception.
    if (!finished_) token_.cancel();
  }
  CancelUnlessFinished(const CancelUnlessFinished&) = delete;
  CancelUnlessFinished& operator=(const CancelUnlessFinished&) = delete;
  void finished() { finished_ = true; }

 private:
  rt::CancellationToken token_;
  bool finished_ = false;
};

}  // namespace

std::string callback_port_occupied_text(BrokerKind kind, std::uint16_t port) {
  return std::string(kind == BrokerKind::Fyers ? "Fyers" : "Kite") + " login callback port " +
         std::to_string(port) + " is occupied. Close the application using that port and retry.";
}

// The checks run in a fixed order: gate, preflight, stopping, then size. A request without a
// session therefore gets the gate's refusal even while the back end is stopping.
net::ServerOptions front_server_options(desktop_gateway::SessionGateState gate, FrontApiState api) {
  net::ServerOptions options;
  options.body_limit = [gate = std::move(gate), api = std::move(api)](
                           const net::Request& head) -> std::optional<net::BodyLimit> {
    // The gate check works on a copy, so the head the server goes on using stays as it was.
    net::Request probe = head;
    if (auto refusal = desktop_gateway::admit_session(gate, probe)) {
      // A limit of 0 admits no body bytes, so the refusal goes out without the body being read.
      return net::BodyLimit{0, std::move(*refusal)};
    }
    if (head.method == "OPTIONS") return std::nullopt;  // the CORS layer answers it
    const auto origin = head.headers.get("origin");
    // These replies are made outside the CORS layer, so the CORS fields must be added here for a
    // page to be able to read the error.
    auto refuse = [&origin](std::size_t limit, net::Response r) {
      add_front_cors_fields(origin, r);
      return net::BodyLimit{limit, std::move(r)};
    };
    if (api.cancel.is_cancelled()) return refuse(0, front_error_response(503, kStoppingText));
    if (is_order_request(head.method, head.path())) {
      return refuse(kMaxOrderBodyBytes, front_error_response(400, kOrderTooLargeText));
    }
    return refuse(kMaxOtherBodyBytes, net::Response::text(413, "Request body is too large"));
  };
  return options;
}

rt::Task<std::expected<void, std::string>> run_local_server(
    net::Listener listener, std::string session_token,
    std::unique_ptr<adapters::BrokerAdapter> adapter, rt::CancellationToken cancel,
    LocalServerOptions options) {
  // Declared before the runtime, so on a drop the runtime is released first and the guard cancels
  // the token afterwards.
  CancelUnlessFinished guard(cancel);
  if (!adapter) {
    listener.close();
    guard.finished();
    co_return std::unexpected(std::string("No broker backend was selected."));
  }

  // 1.
  const BrokerKind kind = adapter->kind();
  // Kind and port are read now because the adapter is moved into start_broker just below.
  const std::optional<std::uint16_t> callback_port =
      kind == BrokerKind::Zerodha ? std::optional<std::uint16_t>(options.kite_callback_port)
                                  : adapter->callback_port();

  // 2.
  auto started =
      co_await adapters::start_broker(std::move(adapter), adapters::new_shutdown_handle(cancel));
  if (!started) {
    listener.close();
    guard.finished();
    co_return std::unexpected(std::move(started.error()));
  }
  adapters::BrokerRuntime runtime = std::move(*started);

  // 3.
  FrontSocketState sockets{runtime.market_events, runtime.trading_events, runtime.snapshot_provider,
                           cancel, options.relay};
  // The same gate state is used for the wrapper and for the body limits, so both judge a request
  // by one session token.
  desktop_gateway::SessionGateState gate{std::move(session_token), false};
  // The router is copied, not moved, because the callback listener needs it as well.
  net::Handler front = build_front_router(kind, runtime.router, std::move(sockets));
  net::Handler gated = net::wrap(desktop_gateway::session_gate(gate), std::move(front));

  // 4.
  auto ex = co_await rt::asio::this_coro::executor;
  std::optional<rt::JoinHandle<void>> callback_task;
  if (callback_port) {
    auto callback_listener = net::Listener::bind(ex, "127.0.0.1", *callback_port);
    if (!callback_listener) {
      // The broker is already running at this point, so it is stopped and awaited before the error
      // is returned; otherwise its tasks would outlive the failed run.
      co_await adapters::stop_broker_runtime(std::move(runtime));
      listener.close();
      guard.finished();
      co_return std::unexpected(callback_port_occupied_text(kind, *callback_port));
    }
    net::Router callback_router;
    callback_router.any(
        kind == BrokerKind::Fyers ? adapters::kFyersCallbackPath : adapters::kKiteCallbackPath,
        runtime.router);
    net::ServerOptions callback_options;
    callback_options.shutdown_grace = options.shutdown_grace;
    // Runs beside the main server and watches the same token, so one cancel ends both.
    callback_task = rt::spawn(ex, net::serve(*callback_listener, callback_router.handler(),
                                             std::move(callback_options), cancel));
  }

  // 5-6.
  net::ServerOptions server_options = front_server_options(gate, FrontApiState{cancel, kind});
  server_options.shutdown_grace = options.shutdown_grace;
  co_await net::serve(listener, std::move(gated), std::move(server_options), cancel);
  listener.close();

  // 7-8.
  cancel.cancel();
  // The token is cancelled just before this even if serving ended for another reason; without that
  // the callback server would keep running and the join below would not return.
  co_await adapters::stop_broker_runtime(std::move(runtime));

  // 9.
  if (callback_task) (void)co_await callback_task->join();
  guard.finished();
  co_return std::expected<void, std::string>{};
}

}  // namespace quennovar_backend::api
