// platform/shell main loop: the browser shell's event loop on the main thread, a queue of
// functions run one at a time in the order they were posted.
//
// Thread safety: post() and quit() may be called from any thread; run() from one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::shell {

class MainLoop {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Runs posted functions until quit(); functions posted before quit() still run.
  void run() {
    {
      std::lock_guard lk(mu_);
      owner_ = std::this_thread::get_id();
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  void quit() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool on_loop_thread() const {
    std::lock_guard lk(mu_);
    return owner_ == std::this_thread::get_id();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace platform::shell
