// What the Kotak front-door benchmarks share: a Kotak back end behind the front door on a loopback
// port, signed in to a fake Kotak that serves its published samples and the head of the published
// nse_cm scrip master, with the back end's data folder (its `ticks.db`) on this machine's disk.
//
// Thread safety: built and torn down by the benchmark's thread; the runtime runs the back end.
#pragma once

#include "bench/front_door.h"
#include "quennovar-backend/src/adapters/kotak.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_scrip_master.h"

#include <expected>
#include <memory>
#include <string>

namespace kotak_bench {

class KotakFrontDoor {
 public:
  // Starts the back end in a fresh folder named after `folder_prefix` under the temp directory.
  KotakFrontDoor(std::string session_token, std::string_view folder_prefix)
      : door_(std::move(session_token), folder_prefix) {
    namespace fk = testing::fakes::kotak;
    kotak_.use_published_samples();
    // After the samples, whose file list names Kotak's own host.
    files_ = std::make_unique<fk::FakeScripMaster>(kotak_);
    files_->serve_csv("/p/nse_cm.csv", fk::fixture("scrip_master_nse_cm_head.csv"));
    files_->list_files({"/p/nse_cm.csv"});

    const auto& a = kotak_.account();
    auto config = revud_iri_diradad::desktop_kotak_config(
        a.consumer_key, a.mobile_number, a.ucc, a.totp_secret, a.mpin, door_.dir(), door_.port());
    config.login_base_url = kotak_.base_url();
    config.base_url_override = kotak_.base_url();
    door_.serve(quennovar_backend::adapters::make_kotak_adapter(config, nullptr));
  }
  // Stops the back end (20 s at the most) before the fake goes; the folder is removed.
  ~KotakFrontDoor() { door_.stop(); }
  KotakFrontDoor(const KotakFrontDoor&) = delete;
  KotakFrontDoor& operator=(const KotakFrontDoor&) = delete;

  // The front door's stream at `path` ("/ws/market", "/ws/trading"), signed with the session.
  [[nodiscard]] std::expected<foundation::net::WebSocket, std::string> stream(
      std::string_view path) {
    return door_.stream(path);
  }

  [[nodiscard]] foundation::runtime::Runtime& runtime() { return door_.runtime(); }
  [[nodiscard]] testing::fakes::kotak::FakeKotak& kotak() { return kotak_; }

 private:
  // Declared first: its runtime outlives the fakes.
  bench_front_door::FrontDoor door_;
  testing::fakes::kotak::FakeKotak kotak_;
  std::unique_ptr<testing::fakes::kotak::FakeScripMaster> files_;
};

}  // namespace kotak_bench
