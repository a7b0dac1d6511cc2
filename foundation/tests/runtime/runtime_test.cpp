#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>

namespace foundation::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnJoinAndAbort) {
  Runtime rt(4);
  auto v = rt.block_on([&]() -> Task<int> {
    auto h = spawn(rt.executor(), []() -> Task<int> { co_return 7; }());
    auto r = co_await h.join();
    co_return r.value();
  }());
  EXPECT_EQ(v, 7);

  std::atomic<bool> after{false};
  auto err = rt.block_on([&]() -> Task<JoinError> {
    auto h = spawn(rt.executor(), [&]() -> Task<void> {
      co_await sleep(10s);
      after = true;
    }());
    co_await sleep(5ms);
    h.abort();
    auto r = co_await h.join();
    co_return r.error();
  }());
  EXPECT_TRUE(err.cancelled());
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace foundation::runtime
