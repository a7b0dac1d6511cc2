// Helpers shared by the Zerodha back end's tests.
#pragma once

#include "foundation/src/log/log.h"
#include "foundation/src/net/http.h"
#include "testing/support/temp_dir.h"
#include "zerodha-backend/src/logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace zerodha_backend::testing {

using ::testing_support::TempDir;

// The whole content of a file ("" when it does not exist).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the process-wide logging up once, in a folder of its own, with mirroring off, the way the
// desktop shell does before any back end starts. Yields that folder.
inline const std::filesystem::path& global_logs_dir() {
  static TempDir* const dir = new TempDir();  // kept: the logger writes until the process ends
  static const bool ready = [] {
    auto r = logging::init_backend_logging(dir->path() / "logs", false);
    if (!r) ADD_FAILURE() << r.error();
    return r.has_value();
  }();
  (void)ready;
  static const std::filesystem::path logs = dir->path() / "logs";
  return logs;
}

// Captures every event of every level while alive, then hands the process-wide logger back to
// the back end's sink.
class CaptureLogs {
 public:
  CaptureLogs() : sink_(std::make_shared<foundation::log::CaptureSink>()) {
    (void)global_logs_dir();
    foundation::log::logger().install(sink_,
                                      foundation::log::Filter(foundation::log::Level::Trace));
  }
  ~CaptureLogs() {
    foundation::log::logger().install(logging::backend_sink(), logging::default_log_filter());
  }
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  [[nodiscard]] std::vector<foundation::log::CaptureSink::Event> events() const {
    return sink_->events();
  }
  // The events with this message.
  [[nodiscard]] std::vector<foundation::log::CaptureSink::Event> with_message(
      std::string_view message) const {
    std::vector<foundation::log::CaptureSink::Event> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<foundation::log::CaptureSink> sink_;
};

// A request as a local browser page would send it.
inline foundation::net::Request local_request(std::string method, std::string target) {
  foundation::net::Request r(std::move(method), std::move(target));
  r.headers.add("Host", "127.0.0.1:3210");
  return r;
}

}  // namespace zerodha_backend::testing
