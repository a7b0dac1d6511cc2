// broker_core::charts error: what the chart store refuses. Each back end shows the text, and may
// map the two kinds onto its own error type (the Zerodha back end's Input and Storage).
//
// Thread safety: plain value.
#pragma once

#include <string>
#include <utility>

namespace broker_core::charts {

class ChartError {
 public:
  // Input: the caller's value (a day, a record time) is refused. Storage: the database, the file
  // system or the JSON reader failed, or the recorded history has a gap.
  enum class Kind { Input, Storage };

  [[nodiscard]] static ChartError input(std::string text) {
    return ChartError(Kind::Input, std::move(text));
  }
  [[nodiscard]] static ChartError storage(std::string text) {
    return ChartError(Kind::Storage, std::move(text));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const ChartError&, const ChartError&) = default;

 private:
  ChartError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The error's display text.
[[nodiscard]] inline const std::string& api_error_text(const ChartError& error) {
  return error.text();
}

}  // namespace broker_core::charts
