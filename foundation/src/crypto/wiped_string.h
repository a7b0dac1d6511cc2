// foundation/crypto: a text for secrets (keys, PINs, tokens) that wipes its bytes when it is
// destroyed, overwritten or moved from.
//
// `WipedString` is a `std::string` in every way callers read it (it converts to
// `const std::string&` and `std::string_view` and compares like one), so records that
// hold credentials declare their secret fields with it and nothing else changes. Its own
// buffer, including the short-string space inside the object, is zeroed before it is freed or
// reused. A copy taken out of it as a plain `std::string` is the caller's to wipe.
//
// Thread safety: as `std::string`.
#pragma once

#include "foundation/src/crypto/crypto.h"

#include <string>
#include <utility>

namespace foundation::crypto {

class WipedString : public std::string {
 public:
  WipedString() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a secret field is set from a plain text.
  WipedString(std::string text) noexcept : std::string(std::move(text)) { wipe(text); }
  // NOLINTNEXTLINE(google-explicit-constructor)
  WipedString(const char* text) : std::string(text) {}
  WipedString(const WipedString& o) : std::string(o) {}
  WipedString(WipedString&& o) noexcept : std::string(std::move(static_cast<std::string&>(o))) {
    wipe(o);
  }
  WipedString& operator=(const WipedString& o) {
    if (this != &o) {
      wipe(*this);
      std::string::assign(o);
    }
    return *this;
  }
  WipedString& operator=(WipedString&& o) noexcept {
    if (this != &o) {
      wipe(*this);
      std::string::operator=(std::move(static_cast<std::string&>(o)));
      wipe(o);
    }
    return *this;
  }
  WipedString& operator=(std::string text) noexcept {
    wipe(*this);
    std::string::operator=(std::move(text));
    wipe(text);
    return *this;
  }
  WipedString& operator=(const char* text) {
    wipe(*this);
    std::string::assign(text);
    return *this;
  }
  ~WipedString() { wipe(*this); }
};

}  // namespace foundation::crypto
