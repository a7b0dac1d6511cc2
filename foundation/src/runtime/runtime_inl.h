// Template definitions of runtime.h; not to be included directly.
#pragma once

#include <random>

namespace foundation::runtime {

namespace detail {

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wraps a task so that it yields a value even when it is void.
template <class T>
Task<Slot<T>> as_value(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(t);
  }
}

template <class A, class B>
Task<std::variant<Slot<A>, Slot<B>>> race_impl(Task<A> a, Task<B> b, bool swap) {
  auto ex = co_await asio::this_coro::executor;
  using VA = Slot<A>;
  using VB = Slot<B>;
  std::optional<VA> ra;
  std::optional<VB> rb;
  std::exception_ptr ea, eb;
  auto run_a = [&]() -> Task<void> { ra.emplace(co_await as_value<A>(std::move(a))); };
  auto run_b = [&]() -> Task<void> { rb.emplace(co_await as_value<B>(std::move(b))); };
  if (!swap) {
    auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(ex, run_a(), asio::deferred),
                               asio::co_spawn(ex, run_b(), asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    ea = e0;
    eb = e1;
    if (order[0] == 0 && ra) co_return std::variant<VA, VB>(std::in_place_index<0>, std::move(*ra));
    if (order[0] == 1 && rb) co_return std::variant<VA, VB>(std::in_place_index<1>, std::move(*rb));
  } else {
    auto [order, e1, e0] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(ex, run_b(), asio::deferred),
                               asio::co_spawn(ex, run_a(), asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    ea = e0;
    eb = e1;
    if (order[0] == 1 && ra) co_return std::variant<VA, VB>(std::in_place_index<0>, std::move(*ra));
    if (order[0] == 0 && rb) co_return std::variant<VA, VB>(std::in_place_index<1>, std::move(*rb));
  }
  // The winner finished by throwing (typically because this race itself was cancelled).
  if (ra) co_return std::variant<VA, VB>(std::in_place_index<0>, std::move(*ra));
  if (rb) co_return std::variant<VA, VB>(std::in_place_index<1>, std::move(*rb));
  std::rethrow_exception(ea ? ea : eb);
}

bool random_bit();

}  // namespace detail

template <class A, class B>
auto race(Task<A> a, Task<B> b) {
  return detail::race_impl<A, B>(std::move(a), std::move(b), false);
}

template <class A, class B>
auto race_fair(Task<A> a, Task<B> b) {
  return detail::race_impl<A, B>(std::move(a), std::move(b), detail::random_bit());
}

template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> task) {
  auto r = co_await race(std::move(task), sleep(d));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, Elapsed>{};
  } else {
    co_return std::expected<T, Elapsed>(std::move(std::get<0>(r)));
  }
}

}  // namespace foundation::runtime
