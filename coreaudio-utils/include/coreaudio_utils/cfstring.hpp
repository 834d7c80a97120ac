#pragma once
// Conversion between CoreFoundation strings and owned UTF-8 strings.

#include <expected>
#include <string>
#include <string_view>

#include "platform/core_foundation.h"

namespace coreaudio_utils::cfstring {

// Takes ownership of `string` and always releases it. Fails with
// "CFString has zero length", "Failed to convert CFString to C string" or
// "Invalid UTF-8 in CFString: {}" (the decoder's description).
std::expected<std::string, std::string> cfstring_to_string(CFStringRef string);

// A new string the caller owns and must release. Fails with
// "String contains null byte" (nothing is created) or "Failed to create CFString".
std::expected<CFStringRef, std::string> string_to_cfstring(std::string_view text);

// Where `bytes` stops being valid UTF-8, described as the decoder does
// ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte
// sequence from index 3"); empty when the text is valid.
std::string utf8_error(std::string_view bytes);

}  // namespace coreaudio_utils::cfstring
