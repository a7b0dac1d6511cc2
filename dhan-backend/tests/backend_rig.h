// A Dhan back end started for real in a temporary data folder, with a manual wall clock.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/lib/start.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace dhan_backend::tests {

namespace fs = std::filesystem;
namespace rt = foundation::runtime;
using namespace std::chrono_literals;

inline constexpr std::string_view kClientId = "1000000001";
inline constexpr std::string_view kSetupKey = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

using StartResult = std::expected<lib::DhanBrokerRuntime, std::string>;

// An instant written as RFC 3339 UTC ("2027-01-20T04:00:00Z").
inline rt::SystemTime at(std::string_view utc) {
  return foundation::time::parse_rfc3339(utc).value();
}

class DhanRig : public ::testing::Test {
 public:
  DhanRig()
      : root_(fs::temp_directory_path() /
              ("dhan-rig-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~DhanRig() override { fs::remove_all(root_); }

  lib::DhanSettings settings() const {
    return lib::dhan_config_from_credentials(kClientId, "123456", kSetupKey, root_ / "dhan")
        .value();
  }
  fs::path account_dir() const { return root_ / "dhan" / "accounts" / std::string(kClientId); }

  void write_file(const fs::path& path, std::string_view bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void write_catalog(const std::vector<catalog::Instrument>& records) const {
    write_file(catalog::dhan_catalog_path(account_dir()),
               catalog::dhan_serialize_instruments(records));
  }

  lib::DhanStartOptions options() const {
    lib::DhanStartOptions o;
    o.clock = clock_;
    return o;
  }
  StartResult start(lib::DhanStartOptions o) {
    return runtime_.block_on(lib::start_dhan_backend(
        settings(), broker_core::limiter::RateLimiter(front_token_), nullptr, std::move(o)));
  }
  StartResult start() { return start(options()); }

  broker_core::runtime::StopReport stop(lib::DhanBrokerRuntime runtime) {
    return runtime_.block_on(broker_core::runtime::stop_backend(std::move(runtime)));
  }

  fs::path root_;
  std::shared_ptr<rt::ManualClock> clock_ =
      std::make_shared<rt::ManualClock>(at("2027-01-20T04:00:00Z"));
  rt::CancellationToken front_token_;
  rt::Runtime runtime_{3};
};

}  // namespace dhan_backend::tests
