// What the front-door benchmarks share: the front door on a loopback port with one broker back
// end behind it, its data folder fresh under the temp directory, and its signed streams.
//
// Thread safety: built and torn down by the benchmark's thread; the runtime runs the back end.
#pragma once

#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"
#include "quennovar-backend/src/api/local_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bench_front_door {

class FrontDoor {
 public:
  // Binds the port and makes a fresh folder named after `folder_prefix`; `serve` starts it.
  FrontDoor(std::string session_token, std::string_view folder_prefix)
      : token_(std::move(session_token)) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(folder_prefix) + "-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto listener = foundation::net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    if (!listener) std::abort();
    port_ = listener->port();
    listener_.emplace(std::move(*listener));
  }
  // Stops the back end and removes its folder.
  ~FrontDoor() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Runs the front door with `adapter` behind it.
  void serve(std::unique_ptr<quennovar_backend::adapters::BrokerAdapter> adapter) {
    run_ = foundation::runtime::spawn(
        runtime_.executor(), quennovar_backend::api::run_local_server(std::move(*listener_), token_,
                                                                      std::move(adapter), cancel_));
    listener_.reset();
  }
  // Stops the back end (20 s at the most), its recorders drained; the folder stays.
  void stop() {
    using namespace std::chrono_literals;
    cancel_.cancel();
    if (run_.valid()) (void)runtime_.block_on(foundation::runtime::timeout(20s, run_.join()));
    run_ = {};
  }

  // The front door's stream at `path` ("/ws/market", "/ws/trading"), signed with the session.
  [[nodiscard]] std::expected<foundation::net::WebSocket, std::string> stream(
      std::string_view path) {
    auto ws = runtime_.block_on(foundation::net::connect_websocket(
        "ws://127.0.0.1:" + std::to_string(port_) + std::string(path) + "?session=" + token_));
    if (!ws) return std::unexpected(ws.error().message);
    return std::move(*ws);
  }

  [[nodiscard]] foundation::runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  std::string token_;
  std::filesystem::path dir_;
  foundation::runtime::Runtime runtime_{3};
  std::optional<foundation::net::Listener> listener_;
  foundation::runtime::CancellationToken cancel_;
  foundation::runtime::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
};

}  // namespace bench_front_door
