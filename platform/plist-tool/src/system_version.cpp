/*
 * Finds a version text and cuts it down to three numbers. system_version takes the text from
 * product_version, which reads the property list, and falls back to the kernel release when that
 * text does not start with a digit. Both sources go through three_part_version.
 */
#include "platform/system_version.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "plist_tool/plist.hpp"

namespace platform {

namespace {

// A version file is a few hundred bytes; anything larger is not read.
constexpr std::streamsize kMaxPlistBytes = 64 * 1024;

}  // namespace

std::string product_version() {
  std::ifstream in(map_path("/System/Library/CoreServices/SystemVersion.plist"), std::ios::binary);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(kMaxPlistBytes) + 1, '\0');
  // One byte more than the limit is requested, which tells a file of exactly 64 KiB from a larger
  // one. A shorter file sets the stream's fail state, so gcount is what counts.
  in.read(bytes.data(), kMaxPlistBytes + 1);
  if (in.gcount() > kMaxPlistBytes) return {};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const auto parsed = plist_tool::parse_xml(bytes);
  if (!parsed || parsed->kind != plist_tool::Value::Kind::Dict) return {};
  const auto* value = parsed->find("ProductVersion");
  if (value == nullptr || value->kind != plist_tool::Value::Kind::String) return {};
  return value->text;
}

std::string three_part_version(const std::string& text) {
  unsigned long parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) break;
    unsigned long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Digits after the ninth are consumed but ignored, so the value cannot overflow even a
      // 32-bit long.
      if (value < 100000000UL) value = value * 10 + static_cast<unsigned long>(text[i] - '0');
      ++i;
    }
    parts[part] = value;
    // "6.1.0-18-amd64" ends here at the '-'.
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  std::ostringstream out;
  out << parts[0] << '.' << parts[1] << '.' << parts[2];
  return out.str();
}

std::string system_version() {
  const std::string product = product_version();
  if (!product.empty() && std::isdigit(static_cast<unsigned char>(product.front()))) {
    return three_part_version(product);
  }
  struct utsname name {};
  if (::uname(&name) != 0) return "0.0.0";
  return three_part_version(name.release);
}

}  // namespace platform
