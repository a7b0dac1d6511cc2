// The register of the generated header-alone units: each adds the header it compiled.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace hz_header_alone {

inline std::set<std::string>& compiled() {
  static std::set<std::string> headers;
  return headers;
}

inline bool add(const char* header) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  compiled().insert(header);
  return true;
}

}  // namespace hz_header_alone
