// Feeds arbitrary bytes through the daemon socket's line handling.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrella_daemon/network/framing.hpp"

// Gives each input its own framer, fed in one piece, then trims the resulting lines and classifies
// those not left empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace client = kestrella_daemon::network::client;
  client::LineFramer framer(64 * 1024);
  framer.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  framer.finish();
  while (auto line = framer.next()) {
    // An engaged result may still hold no line, which must not be dereferenced below.
    if (!*line) break;
    const auto trimmed = client::trim_line(**line);
    if (!trimmed.empty()) (void)client::classify_line(trimmed);
  }
  return 0;
}
