// foundation/crypto base64: the RFC 4648 codec, in its two alphabets.
//
// Standard (section 4, `+` and `/`): the encoder always pads with `=` to a multiple of four; the
// decoder wants that padded form exactly (no line breaks, no blanks, nothing after the padding).
// URL-safe (section 5, `-` and `_`): the encoder pads only when asked; the decoder takes the text
// with or without its padding and refuses a last character whose bits beyond the data are not
// zero, so every byte string has exactly one accepted unpadded form (what signed tokens need).
//
// Thread safety: every function is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation::crypto {

// Standard base64 of `data`, padded.
[[nodiscard]] std::string base64_encode(std::string_view data);
// The bytes of a padded standard base64 text; nothing for any other text.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// URL-safe base64 of `data`, padded only when `pad` is true.
[[nodiscard]] std::string base64url_encode(std::string_view data, bool pad = false);
// The bytes of a URL-safe base64 text, padded or not; nothing for another character, a length
// no encoding has (one character past a multiple of four), padding that does not fit the length
// or non-zero leftover bits in the last character.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace foundation::crypto
