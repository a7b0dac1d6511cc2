// What the Dhan front-door benchmarks share: a Dhan back end behind the front door on a loopback
// port, signed in to the fake Dhan (its default account and generated scrip master) with its
// market feed and order feed on the fake's, and the back end's data folder (its `charts.sqlite`) on
// this machine's disk.
//
// Thread safety: built and torn down by the benchmark's thread; the runtime runs the back end.
#pragma once

#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"
#include "quennovar-backend/src/adapters/dhan.h"
#include "quennovar-backend/src/api/local_server.h"
#include "testing/fakes/dhan/fake_dhan.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

namespace dhan_bench {

class DhanFrontDoor {
 public:
  // Starts the back end in a fresh folder named after `folder_prefix` under the temp directory.
  DhanFrontDoor(std::string session_token, std::string_view folder_prefix)
      : token_(std::move(session_token)) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(folder_prefix) + "-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto listener = foundation::net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    if (!listener) std::abort();
    port_ = listener->port();
    const auto a = dhan_.account();
    auto settings =
        dhan_backend::lib::dhan_config_from_credentials(a.client_id, a.pin, a.totp_secret, dir_)
            .value();
    settings.login_url = dhan_.login_url();
    settings.rest_base_url = dhan_.rest_base_url();
    settings.scrip_master_url = dhan_.scrip_master_url();
    settings.market_feed_url = dhan_.market_feed_url();
    settings.order_update_url = dhan_.order_feed_url();
    run_ = foundation::runtime::spawn(
        runtime_.executor(),
        quennovar_backend::api::run_local_server(
            *listener, token_,
            quennovar_backend::adapters::make_dhan_adapter(std::move(settings), nullptr), cancel_));
  }
  // Stops the back end and removes its folder.
  ~DhanFrontDoor() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Stops the back end (20 s at the most), its recorders drained; the folder stays.
  void stop() {
    using namespace std::chrono_literals;
    cancel_.cancel();
    if (run_.valid()) (void)runtime_.block_on(foundation::runtime::timeout(20s, run_.join()));
    run_ = {};
  }
  DhanFrontDoor(const DhanFrontDoor&) = delete;
  DhanFrontDoor& operator=(const DhanFrontDoor&) = delete;

  // The front door's stream at `path` ("/ws/market", "/ws/trading"), signed with the session.
  [[nodiscard]] std::expected<foundation::net::WebSocket, std::string> stream(
      std::string_view path) {
    auto ws = runtime_.block_on(foundation::net::connect_websocket(
        "ws://127.0.0.1:" + std::to_string(port_) + std::string(path) + "?session=" + token_));
    if (!ws) return std::unexpected(ws.error().message);
    return std::move(*ws);
  }

  [[nodiscard]] foundation::runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] testing::fakes::dhan::FakeDhan& dhan() { return dhan_; }
  // The account's `charts.sqlite`.
  [[nodiscard]] std::filesystem::path chart_store() const {
    return dir_ / "accounts" / dhan_.account().client_id / "charts.sqlite";
  }

 private:
  std::string token_;
  std::filesystem::path dir_;
  // Declared first among the running parts: it outlives the fake and the back end.
  foundation::runtime::Runtime runtime_{3};
  testing::fakes::dhan::FakeDhan dhan_;
  foundation::runtime::CancellationToken cancel_;
  foundation::runtime::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
};

}  // namespace dhan_bench
