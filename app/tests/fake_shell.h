// Test helpers of the desktop program's commands: a window shell that records what the program
// asks of it, and the calls the dispatcher would make.
#pragma once

#include "app/src/app.h"
#include "app/src/dispatcher.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace app::testing {

// Stands in for the window shell and for a page while commands are tested. FakeShell answers from
// public fields that a test sets beforehand and records zooms, events and restarts in others that
// the test reads afterwards. RecordingPage parses and stores the text posted to it, and lets a
// test block until enough messages or one given reply have come. Both guard their records with a
// mutex, because commands may report from runtime threads.
class FakeShell final : public platform::shell::AppHandle {
 public:
  explicit FakeShell(foundation::runtime::Runtime& runtime) : runtime_(runtime) {}

  platform::shell::ShellKind kind() const override { return platform::shell::ShellKind::kWindow; }
  // "main" depends on the has_main flag alone; other labels are looked up in `opened`, which the
  // test fills itself.
  bool has_window(std::string_view label) const override {
    if (label == "main") return has_main;
    return std::find(opened.begin(), opened.end(), label) != opened.end();
  }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    if (has_main) out.emplace_back("main");
    out.insert(out.end(), opened.begin(), opened.end());
    return out;
  }
  std::vector<std::string> page_origins() const override { return {"halvex://localhost"}; }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  // With zoom_error set the call fails before anything is stored, so `zooms` lists only the
  // accepted changes, in call order.
  std::expected<void, std::string> set_zoom(std::string_view label, double factor) override {
    std::lock_guard lk(mu);
    if (zoom_error) return std::unexpected(*zoom_error);
    zooms.emplace_back(std::string(label), factor);
    return {};
  }
  // Only broadcasts are kept. emit_to drops its event, so a targeted event does not show up in
  // emitted().
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  // The callback is discarded and the id is 0 each time, so a listener registered here is not
  // called by emit.
  platform::shell::ListenId listen(
      std::string, std::function<void(const nlohmann::json&, std::string_view)>) override {
    return 0;
  }
  void unlisten(platform::shell::ListenId) override {}
  // Runs `fn` on the calling thread before returning, so its effects can be checked at once. The
  // mutex is not held here, which lets `fn` call emit or set_zoom.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_restart() override {
    std::lock_guard lk(mu);
    ++restarts;
  }
  void request_exit(int) override {}
  foundation::runtime::Executor executor() override { return runtime_.executor(); }

  [[nodiscard]] int restart_count() {
    std::lock_guard lk(mu);
    return restarts;
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads still
  // emit.
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> emitted() {
    std::lock_guard lk(mu);
    return events;
  }

  std::mutex mu;
  bool has_main = true;
  std::vector<std::string> opened;  // windows the pages had the shell create
  std::optional<std::string> zoom_error;
  std::vector<std::pair<std::string, double>> zooms;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  int restarts = 0;

 private:
  // Held by reference: the runtime must outlive the shell.
  foundation::runtime::Runtime& runtime_;
};

// A page that keeps what it is sent; replies may arrive from runtime threads. Waits are bounded
// by the given limit.
class RecordingPage final : public platform::shell::Page {
 public:
  RecordingPage() : Page("main") {}
  // On a timeout this returns what has arrived so far, so the result can be shorter than `n`; it
  // can also be longer.
  std::vector<nlohmann::json> wait_for(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return texts_.size() >= n; });
    return texts_;
  }
  // The reply to request `id`, once it has come.
  nlohmann::json reply_to(std::uint64_t id,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::unique_lock lk(mu_);
    // This string stays the result on a timeout, so a comparison with the expected reply fails and
    // prints it.
    nlohmann::json found = "no reply";
    cv_.wait_for(lk, limit, [&] {
      for (const auto& t : texts_) {
        if (t.value("kind", "") == "reply" && t.value("id", 0u) == id) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 protected:
  void post(std::string text) override {
    {
      std::lock_guard lk(mu_);
      texts_.push_back(*foundation::json::parse(text));
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex straight away.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> texts_;
};

// A command call from `window` with these named arguments.
inline CommandCall make_call(platform::shell::AppHandle* app, std::string window,
                             nlohmann::json args = nlohmann::json::object()) {
  return CommandCall{app, std::move(window),
                     CommandArgs(std::make_shared<nlohmann::json>(std::move(args)), {})};
}

}  // namespace app::testing
