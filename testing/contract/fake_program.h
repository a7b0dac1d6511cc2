// A fake broker program (fake-kite, fake-kotak) started beside the test as a child process: the
// addresses it prints on its first lines, and its end when the test lets go of it (its standard
// input closed, as the programs expect; killed when it has not ended after 3 s).
//
// Thread safety: one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace contract {

class FakeProgram {
 public:
  // Starts `path` with `args` and reads `lines` lines of its standard output (within `limit`).
  // Errors: a text naming the program and what failed.
  [[nodiscard]] static std::expected<FakeProgram, std::string> start(
      const std::string& path, const std::vector<std::string>& args, std::size_t lines,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  FakeProgram(FakeProgram&& other) noexcept;
  FakeProgram& operator=(FakeProgram&&) = delete;
  FakeProgram(const FakeProgram&) = delete;
  ~FakeProgram();

  // The first lines it printed, without their line ends.
  [[nodiscard]] const std::vector<std::string>& printed() const { return printed_; }

 private:
  FakeProgram() = default;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::vector<std::string> printed_;
};

}  // namespace contract
