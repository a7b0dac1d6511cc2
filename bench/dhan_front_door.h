// What the Dhan front-door benchmarks share: a Dhan back end behind the front door on a loopback
// port, signed in to the fake Dhan (its default account and generated scrip master) with its
// market feed and order feed on the fake's, and the back end's data folder (its `charts.sqlite`) on
// this machine's disk.
//
// Thread safety: built and torn down by the benchmark's thread; the runtime runs the back end.
#pragma once

#include "bench/front_door.h"
#include "dhan-backend/src/lib/settings.h"
#include "quennovar-backend/src/adapters/dhan.h"
#include "testing/fakes/dhan/fake_dhan.h"

#include <expected>
#include <filesystem>
#include <string>

namespace dhan_bench {

class DhanFrontDoor {
 public:
  // Starts the back end in a fresh folder named after `folder_prefix` under the temp directory.
  DhanFrontDoor(std::string session_token, std::string_view folder_prefix)
      : door_(std::move(session_token), folder_prefix) {
    const auto a = dhan_.account();
    auto settings = dhan_backend::lib::dhan_config_from_credentials(a.client_id, a.pin,
                                                                    a.totp_secret, door_.dir())
                        .value();
    settings.login_url = dhan_.login_url();
    settings.rest_base_url = dhan_.rest_base_url();
    settings.scrip_master_url = dhan_.scrip_master_url();
    settings.market_feed_url = dhan_.market_feed_url();
    settings.order_update_url = dhan_.order_feed_url();
    door_.serve(quennovar_backend::adapters::make_dhan_adapter(std::move(settings), nullptr));
  }
  // Stops the back end before the fake goes.
  ~DhanFrontDoor() { door_.stop(); }
  // Stops the back end (20 s at the most), its recorders drained; the folder stays.
  void stop() { door_.stop(); }
  DhanFrontDoor(const DhanFrontDoor&) = delete;
  DhanFrontDoor& operator=(const DhanFrontDoor&) = delete;

  // The front door's stream at `path` ("/ws/market", "/ws/trading"), signed with the session.
  [[nodiscard]] std::expected<foundation::net::WebSocket, std::string> stream(
      std::string_view path) {
    return door_.stream(path);
  }

  [[nodiscard]] foundation::runtime::Runtime& runtime() { return door_.runtime(); }
  [[nodiscard]] std::uint16_t port() const { return door_.port(); }
  [[nodiscard]] testing::fakes::dhan::FakeDhan& dhan() { return dhan_; }
  // The account's `charts.sqlite`.
  [[nodiscard]] std::filesystem::path chart_store() const {
    return door_.dir() / "accounts" / dhan_.account().client_id / "charts.sqlite";
  }

 private:
  // Declared first: its runtime outlives the fake.
  bench_front_door::FrontDoor door_;
  testing::fakes::dhan::FakeDhan dhan_;
};

}  // namespace dhan_bench
