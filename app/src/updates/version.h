// updates version: semantic versions (major.minor.patch, optional pre-release and build parts)
// as release versions are written, with their ordering.
//
// Ordering follows semantic-versioning precedence: numbers compare numerically, a version with a
// pre-release part is below the same version without one, pre-release identifiers compare one
// by one (numeric ones numerically and below alphanumeric ones); the build part does not take
// part in the order. Equality (`==`) compares all five parts, build included.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // "" when none ("beta.2")
  std::string build;  // "" when none

  friend bool operator==(const Version&, const Version&) = default;
  [[nodiscard]] std::string to_string() const;
};

// Reads a semantic version. Errors name the first problem ("unexpected character 'x' after
// major version number", "empty string, expected a semver version", ...).
[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence (build parts ignored).
[[nodiscard]] std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace app::updates
