#pragma once
// UTF-8 checks for text that comes from the system (paths, tool output).

#include <string>
#include <string_view>

namespace macos_process_info::detail {

bool is_valid_utf8(std::string_view bytes);
// Each invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace macos_process_info::detail
