// What the Kotak front-door benchmarks share: a Kotak back end behind the front door on a loopback
// port, signed in to a fake Kotak that serves its published samples and the head of the published
// nse_cm scrip master, with the back end's data folder (its `ticks.db`) on this machine's disk.
//
// Thread safety: built and torn down by the benchmark's thread; the runtime runs the back end.
#pragma once

#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"
#include "quennovar-backend/src/adapters/kotak.h"
#include "quennovar-backend/src/api/local_server.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_scrip_master.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kotak_bench {

class KotakFrontDoor {
 public:
  // Starts the back end in a fresh folder named after `folder_prefix` under the temp directory.
  KotakFrontDoor(std::string session_token, std::string_view folder_prefix)
      : token_(std::move(session_token)) {
    namespace fk = testing::fakes::kotak;
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(folder_prefix) + "-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    kotak_.use_published_samples();
    // After the samples, whose file list names Kotak's own host.
    files_ = std::make_unique<fk::FakeScripMaster>(kotak_);
    files_->serve_csv("/p/nse_cm.csv", fk::fixture("scrip_master_nse_cm_head.csv"));
    files_->list_files({"/p/nse_cm.csv"});

    auto listener = foundation::net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    if (!listener) std::abort();
    port_ = listener->port();
    const auto& a = kotak_.account();
    auto config = revud_iri_diradad::desktop_kotak_config(a.consumer_key, a.mobile_number, a.ucc,
                                                          a.totp_secret, a.mpin, dir_, port_);
    config.login_base_url = kotak_.base_url();
    config.base_url_override = kotak_.base_url();
    run_ = foundation::runtime::spawn(
        runtime_.executor(),
        quennovar_backend::api::run_local_server(
            *listener, token_, quennovar_backend::adapters::make_kotak_adapter(config, nullptr),
            cancel_));
  }
  // Stops the back end (20 s at the most) and removes its folder.
  ~KotakFrontDoor() {
    using namespace std::chrono_literals;
    cancel_.cancel();
    (void)runtime_.block_on(foundation::runtime::timeout(20s, run_.join()));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  KotakFrontDoor(const KotakFrontDoor&) = delete;
  KotakFrontDoor& operator=(const KotakFrontDoor&) = delete;

  // The front door's stream at `path` ("/ws/market", "/ws/trading"), signed with the session.
  [[nodiscard]] std::expected<foundation::net::WebSocket, std::string> stream(
      std::string_view path) {
    auto ws = runtime_.block_on(foundation::net::connect_websocket(
        "ws://127.0.0.1:" + std::to_string(port_) + std::string(path) + "?session=" + token_));
    if (!ws) return std::unexpected(ws.error().message);
    return std::move(*ws);
  }

  [[nodiscard]] foundation::runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] testing::fakes::kotak::FakeKotak& kotak() { return kotak_; }

 private:
  std::string token_;
  std::filesystem::path dir_;
  // Declared first among the running parts: it outlives the fake and the back end.
  foundation::runtime::Runtime runtime_{3};
  testing::fakes::kotak::FakeKotak kotak_;
  std::unique_ptr<testing::fakes::kotak::FakeScripMaster> files_;
  foundation::runtime::CancellationToken cancel_;
  foundation::runtime::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
};

}  // namespace kotak_bench
