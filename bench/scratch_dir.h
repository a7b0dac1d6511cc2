// A fresh folder for a benchmark's files, beside the build folder: on the machine's disk, so that
// file work costs what it costs. The benchmark removes it when it is done.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench_support {

// `<parent>/<prefix>-XXXXXX` (the current folder by default), created; aborts when it cannot be.
inline std::filesystem::path make_scratch_dir(
    std::string_view prefix,
    const std::filesystem::path& parent = std::filesystem::current_path()) {
  std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return std::filesystem::path(tmpl);
}

}  // namespace bench_support
