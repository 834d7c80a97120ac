#pragma once
// The one UTF-8 check every reader of outside text uses: strict RFC 3629
// (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrella_core {

// Length of the well-formed sequence that starts at text[at] (1 for ASCII),
// or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Whether all of the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view text) noexcept;

// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrella_core
