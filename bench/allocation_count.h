// Counts the program's heap allocations by replacing the global operator new, for benchmarks that
// report allocations per operation.
//
// The replacements below are definitions: include this header from exactly one file of a
// benchmark program (each benchmark here is one file).
//
// Thread safety: the count is atomic; read it from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_support {

inline std::atomic<std::uint64_t> g_allocations{0};

// Heap allocations made so far by the whole program.
inline std::uint64_t allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

inline thread_local std::uint64_t t_allocations = 0;

// Heap allocations made so far by the calling thread.
inline std::uint64_t thread_allocations() {
  return t_allocations;
}

inline void* counted_allocation(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace bench_support

void* operator new(std::size_t n) {
  return bench_support::counted_allocation(n);
}
void* operator new[](std::size_t n) {
  return bench_support::counted_allocation(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
