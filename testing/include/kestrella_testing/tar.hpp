#pragma once
// Tar archives written byte by byte, for tests that hand a reader what a
// well-behaved writer never makes: members twice, links, devices and FIFOs,
// a header that claims more bytes than follow.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrella_testing {

// A ustar header for `name`; a size beyond the octal field is written in
// base 256, as GNU tar does. `type` is the type flag ('0' file, '1' hard
// link, '2' symbolic link, '3' character device, '5' folder, '6' FIFO).
inline std::string tar_header(const std::string& name, std::uint64_t size, char type = '0', unsigned mode = 0644,
                              const std::string& link = {}) {
  std::string h(512, '\0');
  name.copy(h.data(), std::min<std::size_t>(name.size(), 99));
  std::snprintf(h.data() + 100, 8, "%07o", mode & 07777);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  if (size < 077777777777ull) {
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 99));
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// A whole member: its header and its data, padded to the block.
inline std::string tar_member(const std::string& name, const std::string& data, char type = '0', unsigned mode = 0644,
                              const std::string& link = {}) {
  std::string out = tar_header(name, data.size(), type, mode, link) + data;
  out.resize(out.size() + (512 - data.size() % 512) % 512, '\0');
  return out;
}

// The end of an archive: two empty blocks.
inline std::string tar_end() { return std::string(1024, '\0'); }

}  // namespace kestrella_testing
