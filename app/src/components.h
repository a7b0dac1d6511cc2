// app components: what this build provides to the start-up (app.h `Components`).
//
// The broker back end is not part of this build yet: the program starts with it stopped, and
// `backend_get_status` says so; `backend_retry` (main window only) tries the start again.
//
// Thread safety: the state may be read and written from any thread.
#pragma once

#include "app/src/app.h"

#include <mutex>
#include <optional>
#include <string>

namespace app {

// The text `backend_get_status` reports while no back end can run.
inline constexpr std::string_view kBackendUnavailable =
    "The broker back end is not available in this build yet.";

// What the program knows of its back end.
struct BackendStatus {
  mutable std::mutex mu;
  std::optional<std::string> last_error;
  [[nodiscard]] std::optional<std::string> error() const {
    std::lock_guard lk(mu);
    return last_error;
  }
  void set_error(std::optional<std::string> text) {
    std::lock_guard lk(mu);
    last_error = std::move(text);
  }
};

}  // namespace app
